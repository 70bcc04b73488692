#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.hpp"

// The tools the desktop tests drive the X display with (xdotool for keys, the pointer and
// windows, xclip for the clipboard), run so that this process keeps serving the display
// meanwhile.
namespace pelko::test {

// Runs the default main context from the calling thread until `condition` holds; false at the
// time-out.
bool pump_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs the default main context from the calling thread until what was handed to the main thread
// so far (runtime::post_main) has run; false at the time-out.
bool settle_main();

// Runs /usr/bin/<tool> with `args` to its end (30 s at most) while the calling thread keeps the
// default main context running, so a tool that asks this process for something (the clipboard
// it owns) gets its answer.
process::Result run_x_tool(const std::string& tool, const std::vector<std::string>& args);

// Puts `data` on the clipboard as `target`, served by an xclip of its own until another owner
// takes the clipboard.
void put_on_clipboard(const std::string& target, const std::string& data);

// What the clipboard gives for `target` ("TARGETS" lists the forms it offers).
std::string read_clipboard(const std::string& target);

}  // namespace pelko::test
