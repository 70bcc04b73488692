/*
 * Shows and hides the real panel on an X display and compares where it appears, and what it saves,
 * with expected values. The main thread runs the main loop while a second thread writes the saved
 * file, calls show and hide and polls the screen through xdotool. That thread collects its
 * findings in vectors which the main thread reads only after the join.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/lib.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "meetings/circles_hud.hpp"
#include "platform/process.hpp"
#include "platform/shell/shell.hpp"
#include "support/desktop_program.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"

namespace pelko::shell {
namespace circle_hud_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

process::Result xdotool(const std::vector<std::string>& args) {
    process::Spec spec;
    spec.argv = {"/usr/bin/xdotool"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    return process::run(spec, 30s);
}

// "x,y" of the shown panel's top left corner, as xdotool finds it on the screen.
std::optional<std::string> shown_hud_place() {
    auto found = xdotool({"search", "--onlyvisible", "--name", "^Circle$"});
    // No match counts as no panel, which is also how the wait after a hide learns that the panel
    // is gone.
    if (!found.succeeded() || found.out.empty()) return std::nullopt;
    const std::string geometry =
        xdotool({"getwindowgeometry", found.out.substr(0, found.out.find('\n'))}).out;
    // The match points into geometry, so that string has to be a named variable that outlives it.
    std::smatch place;
    if (!std::regex_search(geometry, place, std::regex("Position: (-?[0-9]+,-?[0-9]+) ")))
        return std::nullopt;
    return place[1].str();
}

// A missing file reads as empty text, so it shows up as a mismatch in the comparison.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CircleHud, ThePanelComesBackWhereItWasLeftWhenThatStillFitsAMonitor) {
    if (!test::display_name() || !display_available())
        GTEST_SKIP() << "the window tests run under xvfb-run with a session bus";
    // The environment is set before the App exists and before the data path is computed, so both
    // see the temporary directories.
    auto home = test::temp_dir("hud");
    test::ScopedEnv data("XDG_DATA_HOME", (home / "d").c_str());
    test::ScopedEnv cache("XDG_CACHE_HOME", (home / "k").c_str());
    App app;
    auto desktop = Desktop::start(app, std::make_shared<ipc::Dispatcher>(app, lib::build_registry()), {});
    const fs::path file = paths::app_data_dir() / "circles" / "hud_position.json";

    struct Show {
        std::string name;
        std::optional<std::string> saved;  // the file's text before the show; none: no file
        std::string place;
    };
    // One 1280 x 1024 screen: the default place keeps 16 points to the right edge and has its top
    // 144 points above the bottom edge.
    const std::vector<Show> shows = {
        {"no file", std::nullopt, "944,880"},
        {"touching the edges", R"({"x": 960, "y": 968.0})", "960,968"},
        {"one point out", R"({"x": 961, "y": 968})", "944,880"},
        {"only x", R"({"x": 10})", "944,880"},
        {"inside", R"({"x": 100.0, "y": 200.0, "other": true}  )", "100,200"},
    };
    bool no_file_before_creation = false;
    std::vector<std::optional<std::string>> places;
    std::vector<std::string> files;
    std::atomic<bool> steps_done{false};
    std::thread steps([&] {
        // Hiding a panel that was never shown must not save a place.
        circles_hud::hide(app);
        no_file_before_creation = !fs::exists(file);
        for (const Show& show : shows) {
            fs::remove(file);
            if (show.saved) {
                fs::create_directories(file.parent_path());
                std::ofstream(file, std::ios::binary) << *show.saved;
            }
            circles_hud::show(app);
            std::optional<std::string> place;
            // The lambda stores each reading in place, so after a timeout the last position seen
            // is what gets reported.
            test::eventually([&] { return (place = shown_hud_place()) == show.place; }, 30s);
            places.push_back(place);
            circles_hud::hide(app);
            // Two successive rows expect 944,880, so a panel still on screen from one would
            // satisfy the next.
            test::eventually([] { return !shown_hud_place().has_value(); }, 30s);
            files.push_back(read(file));
        }
        // Set before the quit: otherwise the main thread could see false, enter the loop again and
        // have nobody left to end it.
        steps_done = true;
        runtime::quit_main_loop();
    });
    do {
        runtime::run_main_loop();
    } while (!steps_done);
    steps.join();

    EXPECT_TRUE(no_file_before_creation);
    ASSERT_EQ(places.size(), shows.size());
    for (std::size_t i = 0; i < shows.size(); ++i) {
        EXPECT_EQ(places[i], shows[i].place) << shows[i].name;
        // "944,880" splits into 944 and 880, and the file must then hold {"x":944.0,"y":880.0},
        // even where the saved text had been rejected.
        const std::string x = shows[i].place.substr(0, shows[i].place.find(','));
        const std::string y = shows[i].place.substr(shows[i].place.find(',') + 1);
        // The hide writes the place it was shown at, compactly.
        EXPECT_EQ(files[i], R"({"x":)" + x + R"(.0,"y":)" + y + ".0}") << shows[i].name;
    }
    // Runs what the teardown left pending, without blocking, while the App still exists.
    desktop.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace circle_hud_test
}  // namespace pelko::shell
