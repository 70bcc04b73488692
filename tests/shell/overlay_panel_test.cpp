#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "app/lib.hpp"
#include "core/runtime.hpp"
#include "dictation/overlay.hpp"
#include "platform/process.hpp"
#include "platform/shell/shell.hpp"
#include "support/desktop_program.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"

namespace pelko::shell {
namespace overlay_panel_test {

using namespace std::chrono_literals;

// xdotool from the test's second thread: the main loop runs on the first one meanwhile, so
// nothing here may run the main context itself.
process::Result xdotool(const std::vector<std::string>& args) {
    process::Spec spec;
    spec.argv = {"/usr/bin/xdotool"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    return process::run(spec, 30s);
}

// The X window of the shown pill, as xdotool finds it among every window of the screen.
std::optional<std::string> shown_pill() {
    auto found = xdotool({"search", "--onlyvisible", "--name", "^Dictation$"});
    if (!found.succeeded() || found.out.empty()) return std::nullopt;
    return found.out.substr(0, found.out.find('\n'));
}

TEST(OverlayPanel, ThePillShowsAtItsPlaceWithoutTheFocusAndGoesAfterTheHide) {
    if (!test::display_name() || !display_available())
        GTEST_SKIP() << "the window tests run under xvfb-run with a session bus";
    auto home = test::temp_dir("ov");
    test::ScopedEnv data("XDG_DATA_HOME", (home / "d").c_str());
    test::ScopedEnv cache("XDG_CACHE_HOME", (home / "k").c_str());
    App app;
    auto desktop = Desktop::start(app, std::make_shared<ipc::Dispatcher>(app, lib::build_registry()), {});
    dictation::overlay::init(app);
    std::atomic<bool> page_ready{false};
    app.listen([&](const std::string& event, const nlohmann::ordered_json&) {
        if (event == "dictation://overlay-ready") page_ready = true;
    });

    std::optional<std::string> pill;
    std::string geometry;
    bool pill_took_no_focus = false;
    bool ready = false;
    bool gone = false;
    std::atomic<bool> steps_done{false};
    std::thread steps([&] {
        xdotool({"mousemove", "700", "500"});
        dictation::overlay::show_state(app, "recording");
        test::eventually([&] { return (pill = shown_pill()).has_value(); }, 30s);
        if (pill) geometry = xdotool({"getwindowgeometry", *pill}).out;
        ready = test::eventually([&] { return page_ready.load(); }, 30s);
        // The panel never takes the focus: the focused window of the screen is another.
        auto active = xdotool({"getwindowfocus"});
        pill_took_no_focus = !pill || active.out.substr(0, active.out.find('\n')) != *pill;
        dictation::overlay::hide(app);
        gone = test::eventually([] { return !shown_pill().has_value(); }, 30s);
        steps_done = true;
        runtime::quit_main_loop();
    });
    // A window closed by an earlier test may have asked the loop to end before it ran: such a
    // stale request ends this loop at once, and the loop runs again.
    do {
        runtime::run_main_loop();
    } while (!steps_done);
    steps.join();

    ASSERT_TRUE(pill.has_value());
    // One 1280 x 1024 screen: centred, its lower edge 15 points above the bottom.
    EXPECT_TRUE(std::regex_search(geometry, std::regex("Position: 512,963 ")));
    EXPECT_TRUE(std::regex_search(geometry, std::regex("Geometry: 256x46")));
    EXPECT_TRUE(ready) << "the page never said it had loaded";
    EXPECT_TRUE(pill_took_no_focus);
    EXPECT_TRUE(gone);
    desktop.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace overlay_panel_test
}  // namespace pelko::shell
