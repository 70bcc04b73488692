#pragma once

#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "meetings/capture/recorder.hpp"
#include "meetings/detect.hpp"

// The one meeting recording of the process. A single thread owns it and runs every start, stop
// and discard in turn; the commands and the detection policy's auto-stop reach it by message and
// wait for its answer. Besides the recording it keeps two cells other threads read: the id of the
// running session and the trigger apps (the programs whose microphone use the meeting belongs to).
namespace pelko::meetings::session {

// The answer of a start.
struct StartInfo {
    std::string session_id;
    bool system_audio = false;
    std::optional<std::string> system_audio_error;

    nlohmann::ordered_json to_json() const;
};

// What a recording is made of; tests put fakes in place of the real sides and listings.
struct Hooks {
    capture::recorder::CaptureSides sides;
    // The programs using the microphone when a recording starts; a failure counts as none.
    std::function<std::vector<detect::DetectedApp>()> list_apps = detect::list_mic_using_apps;
    // Starts the transcription of a stopped session with its progress on the bar: nothing when it
    // started, else why not. Until transcription exists there is none, and a stop ends with the
    // session 'recorded' and the bar hidden.
    std::function<std::optional<std::string>(App&, const std::string& session_id)> begin_transcription;
    // When valid, the controller waits for it before its recovery (and so before its first
    // message): the program's start lets its settling of the last run go first.
    std::shared_future<void> recover_after;
};

class SessionController {
public:
    // Starts the controller thread. Before its first message it recovers the sessions a crash
    // left in 'recording', so a recording started now is never taken for one of them.
    static SessionController spawn(App& app, Hooks hooks = {});

    // Each blocks until the controller answers; a refusal throws Error with its message.
    StartInfo start(const std::string& project_id, const std::optional<std::string>& event_id,
                    const std::optional<std::string>& event_title);
    void stop();
    void discard();

    std::optional<std::string> active_id() const;
    std::set<std::string> trigger_apps() const;
    void add_trigger_apps(const std::vector<std::string>& ids);
    void add_trigger_apps(const std::vector<detect::DetectedApp>& apps);
    // The given ids that were triggers, in the order given; each is removed.
    std::vector<std::string> remove_trigger_apps(const std::vector<std::string>& ids);

private:
    struct Shared;
    explicit SessionController(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace pelko::meetings::session

namespace pelko::meetings {

// Managed state placed by meetings start-up.
struct MeetingsState {
    session::SessionController controller;
};

}  // namespace pelko::meetings
