#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/capture_flags.hpp"
#include "meetings/detect.hpp"
#include "platform/process.hpp"
#include "util/clock.hpp"

namespace pelko {
class App;
namespace db {
class Pool;
}
}  // namespace pelko

// What meeting detection weighs before it offers to record: a program that keeps the microphone
// for a while becomes a detected meeting unless settings, dictation, a circle or Do Not Disturb
// say otherwise; during a recording, the programs that took the microphone are its triggers, and
// when they have all let it go the bar asks whether the meeting ended.
namespace pelko::meetings::policy {

// How long a program must keep the microphone before it is offered.
inline constexpr std::chrono::seconds CONFIRM_AFTER{15};
// After an offer the same program is not made pending again for this long.
inline constexpr std::chrono::seconds COOLDOWN{600};
// The policy thread looks for promotions at least this often.
inline constexpr std::chrono::seconds LOOP_WAKE_UP{1};
// A calendar event counts as at hand from this long before its start.
inline constexpr std::chrono::seconds CALENDAR_LEAD{120};
// The time the user has to answer the bar's question before the recording stops.
inline constexpr std::chrono::seconds AUTO_STOP_QUESTION{15};

using TimePoint = clock::Clock::TimePoint;

struct Pending {
    detect::DetectedApp app;
    TimePoint since;
};

// The pending programs and the cool-downs; owned by the policy thread alone.
class PolicyEngine {
public:
    std::map<std::string, Pending> pending;
    // The instant each program id was last promoted.
    std::map<std::string, TimePoint> cooldowns;
    std::chrono::seconds confirm_after = CONFIRM_AFTER;
    std::chrono::seconds cooldown = COOLDOWN;

    void on_mic_started(const std::vector<detect::DetectedApp>& apps, const std::set<std::string>& ignored,
                        TimePoint now);
    // The programs promoted now, each starting its cool-down.
    std::vector<detect::DetectedApp> tick(TimePoint now);
};

// The calendar event at hand.
struct EventHint {
    std::string title;
    std::string event_id;

    bool operator==(const EventHint&) const = default;
};

// What the policy reaches of the session controller, the floating bar and the meeting-detected
// panel. Meetings start-up places the real one as managed state; while none is managed, offers and
// auto-stops are dropped.
class Controls {
public:
    virtual ~Controls() = default;
    // The id of the recording session, when one is active.
    virtual std::optional<std::string> active_id() = 0;
    virtual void add_trigger_apps(const std::vector<std::string>& ids) = 0;
    // Removes these ids from the session's triggers; answers those that were triggers.
    virtual std::vector<std::string> remove_trigger_apps(const std::vector<std::string>& ids) = 0;
    virtual std::set<std::string> trigger_apps() = 0;
    // Stops the recording; throws Error when it cannot.
    virtual void stop() = 0;
    // Puts the bar into "ended" and answers its new state generation.
    virtual std::uint64_t show_ended_confirm() = 0;
    // Puts the bar back to "recording" if it shows "ended".
    virtual void resume_recording_if_ended() = 0;
    // The bar's state generation now.
    virtual std::uint64_t state_generation() = 0;
    // Shows the "Meeting detected" panel for these programs and the event at hand.
    virtual void show_detected(const std::vector<detect::DetectedApp>& apps,
                               const std::optional<EventHint>& event) = 0;
};

// Starts detection and the policy thread once per process; later calls return at once.
void ensure_started(App& app);

// Applies one event of the detector.
void handle_event(App& app, PolicyEngine& engine, const detect::DetectEvent& event);
// Offers the promoted programs to the user, unless something says not to.
void on_promoted(App& app, const std::vector<detect::DetectedApp>& apps);
// The auto-stop path of a stopped event; starts the thread that waits for the answer.
void handle_auto_stop(App& app, const detect::DetectEvent& event);

// The calendar event with a conference link that runs now or starts within the lead, taken at the
// clock's wall time; the one that started last wins. Throws Error when a query fails.
std::optional<EventHint> current_meeting_event(const db::Pool& pool);

// Runs a command to its end; the program is named as it would be looked up on PATH.
using CommandRunner = std::function<process::Result(const process::Spec&)>;
// Whether the desktop's notification banners are off (GNOME's Do Not Disturb); any failure to tell
// counts as off.
bool is_do_not_disturb(const CommandRunner& run);
bool is_do_not_disturb();

}  // namespace pelko::meetings::policy
