#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

// The loop of the background passes that ship an outbox: wait one interval on the program's
// clock, run one pass, start over.
namespace pelko::periodic {

// Runs `pass` every `interval` of the program's clock (the one installed when the loop starts)
// until `stop` is requested. The first pass comes one interval after the start, and each wait
// begins when the previous pass has ended, so passes never overlap. `pass` handles its own
// failures: the loop has no one to report them to.
void run(std::chrono::milliseconds interval, std::stop_token stop, const std::function<void()>& pass);

// The same loop on a thread of its own for the life of the process.
void spawn(std::chrono::milliseconds interval, std::function<void()> pass);

}  // namespace pelko::periodic
