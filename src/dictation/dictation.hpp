#pragma once

#include <future>
#include <memory>
#include <string>

#include "core/app.hpp"
#include "dictation/coordinator.hpp"
#include "dictation/engine.hpp"
#include "dictation/model.hpp"
#include "platform/keyboard.hpp"

// What every piece of dictation shares at run time, and the shortcut operations: the user's
// global hotkey, which feeds the coordinator, and the Escape shortcut that cancels a recording.
namespace pelko::dictation {

// Managed state, registered once by dictation start-up and looked up by type.
struct DictationState {
    coordinator::DictationCoordinator coordinator;
    // The one speech engine, shared with the pipeline and the idle unload.
    std::shared_ptr<engine::EngineSlot> engine = engine::make_slot(std::make_unique<engine::LocalWhisper>());
    std::shared_ptr<model::DownloadRegistry> downloads = std::make_shared<model::DownloadRegistry>();
};

// The speech model files: "dictation/models" in the app data directory. Nothing is created here.
std::filesystem::path models_dir();

// Dictation's start-up, once, from the setup hook: its folders, the settings, the engine slot
// with its idle unload, and the managed state. Never fails; each problem is logged. The speech
// engine's log is routed (engine::init_transcribe_backend) by the program's start once it has
// given its first answer; the engine itself runs in a process of its own, started at a model's
// load. The retention sweep's first pass waits for
// `after` (when valid), the start of the program's background work, so that the database's one
// connection is the start's own until the first answer is given.
void init(App& app, std::shared_future<void> after = {});

// The shortcut service the application holds, or the headless one when it holds none.
keyboard::GlobalShortcuts& shortcuts(App& app);

// Refuses text that does not parse ("'{}' is not a valid shortcut: {}") or that would capture a
// plain key everywhere ("'{}' would capture that key everywhere — …"). Throws Error.
void validate_hotkey(const std::string& text);

// Makes `text` the global dictation shortcut; a shortcut already held succeeds at once. Throws
// Error "'{}' is not a valid shortcut: {}" or "Could not register '{}' — it may already be in use
// by another app ({})".
void register_hotkey(App& app, const std::string& text);
// Never reports anything.
void unregister_hotkey(App& app, const std::string& text);

// Escape, held only while a recording runs; failures are logged, never reported.
void register_cancel_shortcut(App& app);
void unregister_cancel_shortcut(App& app);

}  // namespace pelko::dictation
