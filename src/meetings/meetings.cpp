#include "meetings/meetings.hpp"

#include <atomic>
#include <thread>

#include "core/runtime.hpp"
#include "core/state.hpp"
#include "meetings/circles_note.hpp"
#include "meetings/float.hpp"
#include "meetings/history.hpp"
#include "meetings/note.hpp"
#include "meetings/notifwin.hpp"
#include "meetings/policy.hpp"
#include "meetings/session.hpp"
#include "meetings/settings.hpp"
#include "meetings/transcribe.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/periodic.hpp"

namespace pelko::meetings {
namespace {

constexpr std::string_view TARGET = "pelko_lib::meetings";
constexpr std::chrono::hours RETENTION_INTERVAL{6};

std::atomic<std::uint64_t> delayed_done{0};

// What the detection policy reaches of the controller and the two panels.
class Controls final : public policy::Controls {
public:
    Controls(App& app, session::SessionController controller)
        : app_(app), controller_(std::move(controller)) {}

    std::optional<std::string> active_id() override { return controller_.active_id(); }
    void add_trigger_apps(const std::vector<std::string>& ids) override { controller_.add_trigger_apps(ids); }
    std::vector<std::string> remove_trigger_apps(const std::vector<std::string>& ids) override {
        return controller_.remove_trigger_apps(ids);
    }
    std::set<std::string> trigger_apps() override { return controller_.trigger_apps(); }
    void stop() override { controller_.stop(); }
    std::uint64_t show_ended_confirm() override { return float_bar::show_ended_confirm(app_); }
    void resume_recording_if_ended() override { float_bar::resume_recording_if_ended(app_); }
    std::uint64_t state_generation() override { return float_bar::state_generation(); }
    void show_detected(const std::vector<detect::DetectedApp>& apps,
                       const std::optional<policy::EventHint>& event) override {
        notifwin::NotifyPayload payload{apps, std::nullopt, std::nullopt};
        if (event) {
            payload.event_title = event->title;
            payload.event_id = event->event_id;
        }
        notifwin::show(app_, payload);
    }

private:
    App& app_;
    session::SessionController controller_;
};

void sweep_once(App& app) {
    std::shared_ptr<AppState> state = app.try_state<AppState>();
    if (!state) return;
    history::sweep_expired_audio(
        &app, state->pool, settings::current().retention_days,
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

}  // namespace

void after(std::chrono::milliseconds delay, std::function<void()> task) {
    std::shared_ptr<clock::Clock> clock = clock::current();
    // Due from the moment of the call, not from whenever the thread gets to run.
    const clock::Clock::TimePoint due = clock->now() + delay;
    std::thread([clock = std::move(clock), due, task = std::move(task)] {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - clock->now());
        if (left.count() > 0) clock::sleep_for(*clock, left);
        task();
        delayed_done.fetch_add(1);
    }).detach();
}

std::uint64_t delayed_tasks_done() { return delayed_done.load(); }

void init(App& app, std::shared_future<void> settled, std::shared_future<void> after) {
    std::error_code error;
    std::filesystem::create_directories(recordings_dir(), error);
    if (error)
        log::warn(TARGET, "Could not create meetings data dir {}: {}", recordings_dir().string(),
                  error.message());
    float_bar::init(app);
    notifwin::init(app);
    // A transcription and a notes run show their progress on the recording bar; the circle note
    // reads the meeting notes' prompt.
    transcribe::set_bar(transcribe::Bar{
        [](App& bar_app, const std::string& state, std::optional<float> progress, bool mic_only) {
            float_bar::set_state(bar_app, float_bar::FloatState{state, progress, mic_only});
        },
        [](App& bar_app, const std::string& state, std::chrono::milliseconds hold) {
            float_bar::finish_with(bar_app, state, hold);
        }});
    circles_note::set_prompt_source(&note::resolve_prompt);
    // A stopped recording goes on to its transcript and note.
    session::Hooks hooks;
    hooks.begin_transcription = [](App& session_app,
                                   const std::string& session_id) -> std::optional<std::string> {
        try {
            transcribe::begin(session_app, session_id, true);
            return std::nullopt;
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    hooks.recover_after = settled;
    session::SessionController controller = session::SessionController::spawn(app, std::move(hooks));
    app.manage(std::make_shared<MeetingsState>(MeetingsState{controller}));
    app.manage(std::shared_ptr<policy::Controls>(std::make_shared<Controls>(app, controller)));
    const settings::MeetingsSettings current = settings::current();
    if (current.enabled && (current.auto_detect || current.auto_stop)) policy::ensure_started(app);
    // A pass at once, then every six hours for the life of the process.
    runtime::spawn([&app, after = std::move(after)] {
        if (after.valid()) after.wait();
        sweep_once(app);
        periodic::spawn(RETENTION_INTERVAL, [&app] { sweep_once(app); });
    });
}

}  // namespace pelko::meetings
