#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>

#include "core/app.hpp"

namespace pelko::meetings {

// The application data folder's "meetings/recordings": a session's audio lives in its id's
// folder below it. Nothing is created here.
std::filesystem::path recordings_dir();

// Meeting recording's start-up, once, from the setup hook: the audio root, the two panels'
// listeners, the session controller as managed state (with what the detection policy reaches of
// it), detection when the settings ask for it, and the retention sweep. Recovery of recordings cut
// off by a crash runs on the controller's thread before its first message. Never fails.
// The recovery waits for `settled` (when valid), the start's settling of what the last run left,
// and the sweep's first pass for `after` (when valid), the start of the program's background work
// after the first answer: the start keeps the database to itself until then instead of opening a
// connection of its own for each of their queries.
void init(App& app, std::shared_future<void> settled = {}, std::shared_future<void> after = {});

// Runs `task` on a short thread of its own once `delay` of the program's clock has passed: the
// delayed hides of the two panels.
void after(std::chrono::milliseconds delay, std::function<void()> task);
// How many of those tasks have run to their end, so a test can tell a hide that was skipped from
// one that has not run yet.
std::uint64_t delayed_tasks_done();

}  // namespace pelko::meetings
