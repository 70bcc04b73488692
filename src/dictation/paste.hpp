#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/app.hpp"

// Delivering the finished dictation into the application the user works in: the text goes on
// the clipboard, a synthetic Control+V pastes it, and what the clipboard held before comes back.
namespace pelko::dictation::paste {

// Called once on the main thread when the paste has ended: nullopt on success, else the message
// of the step that failed.
using Done = std::function<void(std::optional<std::string> failure)>;

// Main thread only. Returns at once: the pauses between the steps are main-loop timers, since
// this process serves the clipboard only while the loop runs. Every target the clipboard offered
// before is offered again afterwards, unless one of this application's windows has the focus (the
// transcription then stays on the clipboard). Failure messages: the keyboard initialisation,
// "Failed to write to clipboard: {}", "Failed to press modifier key: {}", "Failed to click V
// key: {}", "Failed to release modifier key: {}".
void paste_text(App& app, std::string text, Done done);

// The file a paste keeps while it holds keys down in the X server: the display's name, then one
// keysym a line. X keeps a synthetic key down after the connection that pressed it has gone, so a
// run killed mid-chord would leave Control held for every later key, the hotkey's included.
std::filesystem::path held_keys_file();

// At start-up, and on the way out of a run (a quit can come between a paste's press and its
// release): releases the keys that a paste left held on this display and removes the file. A key
// that cannot be released is logged and the others are still released; a file of another display,
// or of one that cannot be reached now, is left for a start on it; without a display nothing is
// done. Never fails.
void release_keys_left_held();

}  // namespace pelko::dictation::paste
