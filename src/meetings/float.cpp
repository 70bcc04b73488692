#include "meetings/float.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>

#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "meetings/meetings.hpp"
#include "meetings/panel_position.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace pelko::meetings::float_bar {
namespace {

using Point = App::Windows::Point;
using Monitor = App::Windows::Monitor;

constexpr std::string_view TARGET = "pelko_lib::meetings::float";
constexpr const char* STATE_EVENT = "meetings://session-state";
constexpr const char* LEVELS_EVENT = "meetings://levels";
constexpr const char* READY_EVENT = "meetings://float-ready";

// The state and its generation change together under this lock, and the page hears of each
// change in the same order.
std::mutex state_mutex;
FloatState current;
std::uint64_t generation = 0;

// Where the bar was last put; the panel is never moved by anything else.
std::mutex place_mutex;
std::optional<Point> placed;

// A reading as the page should see it: the shortest decimal that gives the same 32-bit float.
double shortest(float value) { return std::strtod(fmt::format("{}", value).c_str(), nullptr); }

// The desktop's geometry is in logical points already, so nothing is divided by a scale here.
Point bottom_right(const Monitor& monitor) {
    return Point{monitor.x + monitor.width - WIDTH - MARGIN, monitor.y + monitor.height - HEIGHT - MARGIN};
}

void emit_state(App& app, const FloatState& state) {
    try {
        app.windows().emit_to(LABEL, STATE_EVENT, state.to_json());
    } catch (const std::exception&) {
        // The page asks for the state again when it loads.
    }
}

// "hidden" unless `expected` names a generation that has since been passed.
void hide_unless_superseded(App& app, std::optional<std::uint64_t> expected) {
    std::uint64_t hidden = 0;
    {
        std::lock_guard lock(state_mutex);
        if (expected && generation != *expected) return;
        FLOAT_ENABLED.store(false);
        current = FloatState{};
        hidden = ++generation;
        emit_state(app, current);
    }
    // Asked on the main thread, after any show handed over before: a panel that a late show is
    // about to create is hidden all the same. A state set since the lock was let go (a start
    // whose show reached the main thread before this) keeps the bar: only the hidden state's own
    // generation hides it.
    runtime::post_main([&app, hidden] {
        {
            std::lock_guard lock(state_mutex);
            if (generation != hidden) return;
        }
        App::Windows& windows = app.windows();
        if (!windows.exists(LABEL)) return;
        persist_position(app);
        windows.hide_panel(LABEL);
    });
}

void show_native(App& app) {
    if (!app.windows().show_panel(LABEL)) {
        log::error(TARGET, "Meeting floating bar panel not available to show: {}",
                   fmt::format("there is no panel {}", LABEL));
    }
}

// The main thread's part of a show; answers the failure's message, or nothing.
std::optional<std::string> show_on_main(App& app) {
    if (!ensure_float(app)) return std::string("could not create the meeting floating bar");
    App::Windows& windows = app.windows();
    if (windows.exists(LABEL)) {
        std::optional<Point> corner = restore_position(app);
        if (!corner) {
            std::optional<Monitor> primary = windows.primary_monitor();
            if (!primary) return std::string("no monitor available for the meeting floating bar");
            corner = bottom_right(*primary);
        }
        windows.move(LABEL, *corner);
        std::lock_guard lock(place_mutex);
        placed = corner;
    }
    show_native(app);
    emit_state(app, FloatState{"recording", std::nullopt, false});
    return std::nullopt;
}

}  // namespace

nlohmann::ordered_json FloatState::to_json() const {
    nlohmann::ordered_json out;
    out["state"] = state;
    if (progress) out["progress"] = shortest(*progress);
    out["mic_only"] = mic_only;
    return out;
}

nlohmann::ordered_json Levels::to_json() const {
    nlohmann::ordered_json out;
    out["mic"] = shortest(mic);
    out["system"] = shortest(system);
    return out;
}

FloatState current_state() {
    std::lock_guard lock(state_mutex);
    return current;
}

std::uint64_t state_generation() {
    std::lock_guard lock(state_mutex);
    return generation;
}

std::uint64_t set_state(App& app, const FloatState& state) {
    std::lock_guard lock(state_mutex);
    current = state;
    ++generation;
    emit_state(app, current);
    return generation;
}

void finish_with(App& app, std::string_view state, std::chrono::milliseconds linger) {
    const std::uint64_t armed = set_state(app, FloatState{std::string(state), std::nullopt, false});
    after(linger, [&app, armed] { hide_unless_superseded(app, armed); });
}

void show_recording(App& app) {
    set_state(app, FloatState{"recording", std::nullopt, false});
    // The waiter may give up before the main thread answers; the answer's slot outlives both.
    auto reply = std::make_shared<std::promise<std::optional<std::string>>>();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    std::future<std::optional<std::string>> answered = reply->get_future();
    runtime::post_main([&app, reply, abandoned] {
        // A start that gave up waiting has hidden the bar; showing it now would leave a bar
        // without a recording.
        if (abandoned->load()) return;
        try {
            reply->set_value(show_on_main(app));
        } catch (const std::exception& e) {
            reply->set_value(std::string(e.what()));
        }
    });
    if (answered.wait_for(SHOW_TIMEOUT) != std::future_status::ready) {
        abandoned->store(true);
        hide(app);
        throw Error("timed out waiting for the meeting floating bar");
    }
    if (std::optional<std::string> failure = answered.get()) {
        set_state(app, FloatState{});
        throw Error(*failure);
    }
    FLOAT_ENABLED.store(true);
}

void set_mic_only(App& app) {
    std::lock_guard lock(state_mutex);
    if (current.state != "recording") return;
    current.mic_only = true;
    emit_state(app, current);
}

std::uint64_t show_ended_confirm(App& app) {
    std::lock_guard lock(state_mutex);
    current = FloatState{"ended", std::nullopt, current.mic_only};
    ++generation;
    emit_state(app, current);
    return generation;
}

bool resume_recording_if_ended(App& app) {
    std::lock_guard lock(state_mutex);
    if (current.state != "ended") return false;
    current = FloatState{"recording", std::nullopt, current.mic_only};
    ++generation;
    emit_state(app, current);
    return true;
}

void hide(App& app) { hide_unless_superseded(app, std::nullopt); }

void emit_levels(App& app, const Levels& levels) {
    if (!FLOAT_ENABLED.load()) return;
    try {
        app.windows().emit_to(LABEL, LEVELS_EVENT, levels.to_json());
    } catch (const std::exception&) {
        // A lost reading is replaced by the next one 100 ms later.
    }
}

void preload(App& app) {
    runtime::post_main([&app] { ensure_float(app); });
}

bool ensure_float(App& app) {
    App::Windows& windows = app.windows();
    if (windows.exists(LABEL)) return true;
    // Without a display no panel is ever made; the start said so once.
    if (windows.without_display()) return false;
    std::optional<Monitor> primary = windows.primary_monitor();
    if (!primary) {
        log::error(TARGET, "Could not determine a monitor for the meeting floating bar");
        return false;
    }
    try {
        windows.open_panel(
            App::Windows::PanelConfig{LABEL, PAGE, "Meeting", WIDTH, HEIGHT, bottom_right(*primary)});
    } catch (const std::exception& e) {
        log::error(TARGET, "Failed to create the meeting floating bar panel: {}", e.what());
        return false;
    }
    log::debug(TARGET, "Meeting floating bar panel created");
    return true;
}

std::filesystem::path position_file() { return paths::app_data_dir() / "meetings" / "float_position.json"; }

std::optional<Point> restore_position(App& app) {
    return panel_position::restore(app, position_file(), WIDTH, HEIGHT);
}

void persist_position(App& app) {
    if (!app.windows().exists(LABEL)) return;
    std::optional<Point> corner;
    {
        std::lock_guard lock(place_mutex);
        corner = placed;
    }
    if (!corner) return;
    panel_position::save(position_file(), *corner, "meeting bar", TARGET);
}

void init(App& app) {
    app.listen([&app](const std::string& event, const nlohmann::ordered_json&) {
        if (event != READY_EVENT) return;
        emit_state(app, current_state());
    });
}

}  // namespace pelko::meetings::float_bar
