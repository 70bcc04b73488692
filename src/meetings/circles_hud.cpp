#include "meetings/circles_hud.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "meetings/panel_position.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace pelko::circles_hud {
namespace {

using Point = App::Windows::Point;
using Monitor = App::Windows::Monitor;

constexpr std::string_view TARGET = "pelko_lib::circles_hud";
// The panel's right edge keeps 16 points from the monitor's, and its top 144 points above the
// monitor's bottom, so it sits above the meeting bar's place.
constexpr double RIGHT_MARGIN = 16;
constexpr double BOTTOM_OFFSET = 112 + 32;

// Where the panel was last put. A panel window is never moved by the window manager, so the
// place it was put at is the place it stands.
std::mutex place_mutex;
std::optional<Point> placed;

// The desktop's geometry is in logical points already, so nothing is divided by a scale here.
Point default_corner(const Monitor& monitor) {
    return Point{monitor.x + monitor.width - WIDTH - RIGHT_MARGIN,
                 monitor.y + monitor.height - BOTTOM_OFFSET};
}

void show_native(App& app) {
    if (!app.windows().show_panel(LABEL)) {
        log::error(TARGET, "Circle HUD panel not available to show: {}",
                   fmt::format("there is no panel {}", LABEL));
    }
}

void show_on_main(App& app) {
    if (!ensure_hud(app)) return;
    App::Windows& windows = app.windows();
    if (windows.exists(LABEL)) {
        std::optional<Point> corner = restore_position(app);
        if (!corner) {
            if (std::optional<Monitor> primary = windows.primary_monitor()) corner = default_corner(*primary);
        }
        if (corner && windows.move(LABEL, *corner)) {
            std::lock_guard lock(place_mutex);
            placed = corner;
        }
    }
    show_native(app);
}

}  // namespace

void preload(App& app) {
    try {
        runtime::post_main([&app] { ensure_hud(app); });
    } catch (const std::exception& e) {
        log::error(TARGET, "Failed to preload the circle HUD: {}", e.what());
    }
}

void show(App& app) {
    try {
        runtime::post_main([&app] { show_on_main(app); });
    } catch (const std::exception& e) {
        log::error(TARGET, "Failed to show the circle HUD: {}", e.what());
    }
}

void hide(App& app) {
    if (!app.windows().exists(LABEL)) return;
    try {
        runtime::post_main([&app] {
            persist_position(app);
            app.windows().hide_panel(LABEL);
        });
    } catch (const std::exception& e) {
        log::error(TARGET, "Failed to hide the circle HUD: {}", e.what());
    }
}

bool ensure_hud(App& app) {
    App::Windows& windows = app.windows();
    if (windows.exists(LABEL)) return true;
    // Without a display no panel is ever made; the start said so once.
    if (windows.without_display()) return false;
    try {
        // No place is chosen here: the show places the panel.
        windows.open_panel(App::Windows::PanelConfig{LABEL, PAGE, "Circle", WIDTH, HEIGHT, Point{}});
    } catch (const std::exception& e) {
        log::error(TARGET, "Failed to create the circle HUD panel: {}", e.what());
        return false;
    }
    log::debug(TARGET, "Circle HUD panel created");
    return true;
}

std::optional<std::filesystem::path> position_file() {
    std::optional<std::filesystem::path> dir = paths::try_app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "circles" / "hud_position.json";
}

std::optional<Point> restore_position(App& app) {
    std::optional<std::filesystem::path> file = position_file();
    if (!file) return std::nullopt;
    return meetings::panel_position::restore(app, *file, WIDTH, HEIGHT);
}

void persist_position(App& app) {
    if (!app.windows().exists(LABEL)) return;
    std::optional<Point> corner;
    {
        std::lock_guard lock(place_mutex);
        corner = placed;
    }
    std::optional<std::filesystem::path> file = position_file();
    if (!corner || !file) return;
    meetings::panel_position::save(*file, *corner, "circle HUD", TARGET);
}

}  // namespace pelko::circles_hud
