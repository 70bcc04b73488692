#include "meetings/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <variant>

#include "core/state.hpp"
#include "meetings/float.hpp"
#include "meetings/history.hpp"
#include "meetings/meetings.hpp"
#include "meetings/settings.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace pelko::meetings::session {
namespace {

namespace fs = std::filesystem;
using capture::recorder::RecordingSession;

constexpr std::string_view TARGET = "pelko_lib::meetings::session";

struct Reply {
    std::optional<StartInfo> info;
    std::optional<std::string> error;
};

struct Msg {
    enum class Kind { Start, Stop, Discard };
    Kind kind = Kind::Stop;
    std::string project_id;
    std::optional<std::string> event_id;
    std::optional<std::string> event_title;
    channel::Sender<Reply> reply;
};

// The cells other threads read; each lock is held only for one read or write.
struct Cells {
    mutable std::mutex active_mutex;
    std::optional<std::string> active;
    mutable std::mutex triggers_mutex;
    std::set<std::string> triggers;
};

struct Active {
    RecordingSession recording;
    fs::path audio_dir;
    std::string id;
};

struct Started {
    Active active;
    std::set<std::string> triggers;
    StartInfo info;
};

const db::Pool& pool(App& app) {
    std::shared_ptr<AppState> state = app.try_state<AppState>();
    if (!state) throw Error("App state is not available");
    return state->pool;
}

// Hides the bar (unless a transcription keeps it) and tells the front end the list changed, on
// every way out of a stop or discard.
class FinishGuard {
public:
    explicit FinishGuard(App& app) : app_(app) {}
    ~FinishGuard() {
        if (!keep_bar) float_bar::hide(app_);
        history::emit_changed(app_);
    }
    FinishGuard(const FinishGuard&) = delete;
    FinishGuard& operator=(const FinishGuard&) = delete;
    bool keep_bar = false;

private:
    App& app_;
};

std::string default_title() {
    const std::time_t now = static_cast<std::time_t>(clock::current()->unix_seconds());
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return std::string("Meeting \u2014 ") + text;
}

bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

Started start_session(App& app, const Hooks& hooks, const Msg& message) {
    const db::Pool& db = pool(app);
    const std::string id = uuid::random_v4();
    const fs::path dir = recordings_dir() / id;
    const std::string title =
        message.event_title && !blank(*message.event_title) ? *message.event_title : default_title();

    std::set<std::string> triggers;
    try {
        if (hooks.list_apps) {
            for (const detect::DetectedApp& found : hooks.list_apps()) triggers.insert(found.id);
        }
    } catch (const std::exception&) {
        // A start does not depend on naming the meeting's programs.
    }

    float_bar::show_recording(app);
    try {
        history::insert_recording(db, id, message.project_id, message.event_id, title, dir.string());
    } catch (const std::exception& e) {
        float_bar::hide(app);
        throw Error(fmt::format("Could not create the meeting session: {}", e.what()));
    }

    std::optional<RecordingSession> recording;
    try {
        auto levels = [&app](float mic, float system) { float_bar::emit_levels(app, {mic, system}); };
        recording.emplace(RecordingSession::start(dir, levels, hooks.sides));
    } catch (const std::exception& e) {
        try {
            history::remove(db, id);
        } catch (const std::exception& removal) {
            log::warn(TARGET, "meetings: could not remove the aborted session row: {}", removal.what());
        }
        history::remove_audio_dir(dir);
        float_bar::hide(app);
        throw Error(fmt::format("Could not start recording: {}", full_message(e)));
    }

    const std::optional<std::string> system_error = recording->system_audio_error();
    log::info(TARGET, "meetings: session {} recording into {} (system audio: {})", id, dir.string(),
              !system_error.has_value());
    if (system_error) float_bar::set_mic_only(app);
    history::emit_changed(app);
    try {
        settings::update(
            [&](settings::MeetingsSettings& value) { value.last_project_id = message.project_id; });
    } catch (const std::exception& e) {
        log::warn(TARGET, "meetings: could not persist the last-used project: {}", full_message(e));
    }
    StartInfo info{id, !system_error.has_value(), system_error};
    return Started{Active{std::move(*recording), dir, id}, std::move(triggers), std::move(info)};
}

void stop_session(App& app, const Hooks& hooks, Active active) {
    FinishGuard guard(app);
    const db::Pool& db = pool(app);
    std::optional<std::string> finalization;
    std::uint64_t duration = 0;
    try {
        capture::recorder::RecordingOutput output = active.recording.stop();
        duration = output.duration_ms;
        log::info(TARGET, "meetings: session {} stopped ({} ms, {} dropped system samples)", active.id,
                  output.duration_ms, output.system_dropped_samples);
    } catch (const std::exception& e) {
        log::error(TARGET, "meetings: session {} stop failed: {}", active.id, full_message(e));
        finalization = fmt::format("Recording finalization failed: {}", full_message(e));
    }
    const auto capped = static_cast<std::int32_t>(std::min<std::uint64_t>(
        duration, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
    bool changed = false;
    try {
        changed = history::mark_recorded(db, active.id, capped);
    } catch (const std::exception& e) {
        throw Error(fmt::format("Could not finalize the meeting session: {}", e.what()));
    }
    if (!changed) log::warn(TARGET, "meetings: session {} row vanished before the stop update", active.id);
    if (finalization) throw Error(*finalization);

    const std::optional<std::string> not_started =
        hooks.begin_transcription
            ? hooks.begin_transcription(app, active.id)
            : std::optional<std::string>("meeting transcription is not available in this build");
    if (not_started) {
        log::warn(TARGET, "meetings: auto-transcription of {} did not start: {}", active.id, *not_started);
    } else {
        guard.keep_bar = true;
    }
}

void discard_session(App& app, Active active) {
    FinishGuard guard(app);
    const db::Pool& db = pool(app);
    const fs::path dir = active.audio_dir;
    const std::string id = active.id;
    {
        // Dropped without a stop: its threads are told to end and are joined.
        Active dropped = std::move(active);
    }
    try {
        history::remove(db, id);
    } catch (const std::exception& e) {
        history::remove_audio_dir(dir);
        throw Error(fmt::format("Could not remove the discarded session: {}", e.what()));
    }
    history::remove_audio_dir(dir);
    log::info(TARGET, "meetings: session {} discarded", id);
}

void answer(const channel::Sender<Reply>& reply, Reply value) {
    // A caller that went away is not waited for.
    reply.send(std::move(value));
}

void run(App& app, const Hooks& hooks, channel::Receiver<Msg> inbox, const std::shared_ptr<Cells>& cells) {
    if (hooks.recover_after.valid()) hooks.recover_after.wait();
    if (std::shared_ptr<AppState> state = app.try_state<AppState>()) history::recover_orphans(state->pool);
    std::optional<Active> active;
    while (std::optional<Msg> message = inbox.recv()) {
        if (message->kind == Msg::Kind::Start) {
            if (active) {
                answer(message->reply, Reply{std::nullopt, "A meeting recording is already running"});
                continue;
            }
            try {
                Started started = start_session(app, hooks, *message);
                {
                    std::lock_guard lock(cells->active_mutex);
                    cells->active = started.active.id;
                }
                {
                    std::lock_guard lock(cells->triggers_mutex);
                    cells->triggers = std::move(started.triggers);
                }
                active.emplace(std::move(started.active));
                answer(message->reply, Reply{std::move(started.info), std::nullopt});
            } catch (const std::exception& e) {
                answer(message->reply, Reply{std::nullopt, std::string(e.what())});
            }
            continue;
        }
        if (!active) {
            answer(message->reply, Reply{std::nullopt, "No meeting recording is running"});
            continue;
        }
        Active taken = std::move(*active);
        active.reset();
        {
            std::lock_guard lock(cells->active_mutex);
            cells->active.reset();
        }
        {
            std::lock_guard lock(cells->triggers_mutex);
            cells->triggers.clear();
        }
        try {
            if (message->kind == Msg::Kind::Stop) {
                stop_session(app, hooks, std::move(taken));
            } else {
                discard_session(app, std::move(taken));
            }
            answer(message->reply, Reply{});
        } catch (const std::exception& e) {
            answer(message->reply, Reply{std::nullopt, std::string(e.what())});
        }
    }
    log::info(TARGET, "meetings: session controller exited");
}

}  // namespace

struct SessionController::Shared {
    channel::Sender<Msg> inbox;
    std::shared_ptr<Cells> cells;

    Reply ask(Msg message) {
        auto [reply, answered] = channel::bounded<Reply>(1);
        message.reply = std::move(reply);
        if (!inbox.send(std::move(message))) throw Error("The meeting session controller is gone");
        std::optional<Reply> got = answered.recv();
        if (!got) throw Error("The meeting session controller did not answer");
        if (got->error) throw Error(*got->error);
        return std::move(*got);
    }
};

nlohmann::ordered_json StartInfo::to_json() const {
    nlohmann::ordered_json out;
    out["session_id"] = session_id;
    out["system_audio"] = system_audio;
    out["system_audio_error"] = system_audio_error ? nlohmann::ordered_json(*system_audio_error) : nullptr;
    return out;
}

SessionController SessionController::spawn(App& app, Hooks hooks) {
    auto [sender, receiver] = channel::bounded<Msg>(std::numeric_limits<std::size_t>::max());
    auto cells = std::make_shared<Cells>();
    std::thread([&app, hooks = std::move(hooks), inbox = std::move(receiver), cells]() mutable {
        run(app, hooks, std::move(inbox), cells);
    }).detach();
    return SessionController(std::make_shared<Shared>(Shared{std::move(sender), std::move(cells)}));
}

StartInfo SessionController::start(const std::string& project_id, const std::optional<std::string>& event_id,
                                   const std::optional<std::string>& event_title) {
    Msg message;
    message.kind = Msg::Kind::Start;
    message.project_id = project_id;
    message.event_id = event_id;
    message.event_title = event_title;
    return std::move(*shared_->ask(std::move(message)).info);
}

void SessionController::stop() { shared_->ask(Msg{Msg::Kind::Stop, {}, {}, {}, {}}); }

void SessionController::discard() { shared_->ask(Msg{Msg::Kind::Discard, {}, {}, {}, {}}); }

std::optional<std::string> SessionController::active_id() const {
    std::lock_guard lock(shared_->cells->active_mutex);
    return shared_->cells->active;
}

std::set<std::string> SessionController::trigger_apps() const {
    std::lock_guard lock(shared_->cells->triggers_mutex);
    return shared_->cells->triggers;
}

void SessionController::add_trigger_apps(const std::vector<std::string>& ids) {
    std::lock_guard lock(shared_->cells->triggers_mutex);
    shared_->cells->triggers.insert(ids.begin(), ids.end());
}

void SessionController::add_trigger_apps(const std::vector<detect::DetectedApp>& apps) {
    std::vector<std::string> ids;
    for (const detect::DetectedApp& found : apps) ids.push_back(found.id);
    add_trigger_apps(ids);
}

std::vector<std::string> SessionController::remove_trigger_apps(const std::vector<std::string>& ids) {
    std::lock_guard lock(shared_->cells->triggers_mutex);
    std::vector<std::string> removed;
    for (const std::string& id : ids) {
        if (shared_->cells->triggers.erase(id) > 0) removed.push_back(id);
    }
    return removed;
}

}  // namespace pelko::meetings::session
