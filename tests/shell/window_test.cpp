#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iostream>

#include "core/db.hpp"
#include "support/desktop_program.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Program;

#define SKIP_WITHOUT_DISPLAY()                                                \
    if (!test::display_name())                                                \
    GTEST_SKIP() << "no display: the window tests run under xvfb-run with a " \
                    "session bus"

fs::path log_file(const Program& program) {
    return program.home() / "s" / "ai.pelko.desktop" / "logs" / "tavlin.log";
}

bool log_has(const Program& program, const std::string& line) {
    return test::read_file(log_file(program)).find(line) != std::string::npos;
}

void write_png(const fs::path& path, int width, int height, guint32 rgba) {
    fs::create_directories(path.parent_path());
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, rgba);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
}

fs::path save_screenshot(const test::Screenshot& shot, const std::string& name) {
    auto path = test::output_dir() / (name + ".png");
    shot.save_png(path);
    std::cout << "screenshot: " << path.string() << std::endl;
    return path;
}

std::optional<pid_t> postmaster_pid(const Program& program) {
    std::ifstream file(program.app_data() / "pgdata" / "postmaster.pid");
    pid_t pid = 0;
    if (!(file >> pid)) return std::nullopt;
    return pid;
}

// The program with its window on a database of the test's own, with one project whose
// folder holds a picture and an HTML page written by someone else.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_DISPLAY();
        std::string url = test::fresh_database_url("window");
        auto pool = db::connect(url);
        workspace_ = test::temp_dir("ws");
        auto project = workspace_ / "demo";
        write_png(project / "assets" / "magenta dot.png", 64, 48, 0xff00ffff);
        // A picture too large to be held whole, so it reaches the page as a stream: the
        // bytes after its end are ignored by the decoder.
        write_png(project / "assets" / "large dot.png", 64, 48, 0xff00ffff);
        std::ofstream(project / "assets" / "large dot.png", std::ios::binary | std::ios::app)
            << std::string(3 << 20, '\0');
        std::ofstream(project / "agent.html") << R"html(<!doctype html>
<html><body><p>A page an agent wrote</p><script>
const forged = { id: 1, cmd: "plugin:log|log", args: { level: 3, message: "front end: hijacked" } };
parent.postMessage({ __tavlinIpc: forged }, "*");
try { window.webkit.messageHandlers.tavlin.postMessage(JSON.stringify(forged)); } catch (e) {}
try { top.__TAVLIN__.invoke("plugin:log|log", forged.args); } catch (e) {}
</script></body></html>)html";
        auto lease = pool.acquire();
        auto workspace_id = lease
                                ->exec(R"sql(
            insert into workspaces (name, root_path) values ('Workspace', $1) returning id
        )sql",
                                       {db::param(workspace_.string())})
                                .text(0, 0);
        project_id_ = lease
                          ->exec(R"sql(
            insert into projects (workspace_id, name, slug) values ($1, 'Demo', 'demo') returning id
        )sql",
                                 {db::param(workspace_id)})
                          .text(0, 0);
        program_ = std::make_unique<Program>(
            test::window_options({{"PELKO_UNSAFE_ENV", "1"}, {"DATABASE_URL", url}}));
        ASSERT_TRUE(program_->wait_ready()) << program_->err();
    }

    void TearDown() override {
        if (program_) program_->terminate();
    }

    // A second launch of the program with these arguments; it hands them over and ends.
    void launch_again(const std::vector<std::string>& args) {
        auto second = test::run_tavlin(args, program_->environment());
        EXPECT_EQ(second.exit_code, 0) << second.err;
    }

    fs::path workspace_;
    std::string project_id_;
    std::unique_ptr<Program> program_;
};

TEST_F(WindowTest, ThePageCallsCommandsReceivesEventsAndShowsProjectFiles) {
    // The page's first call goes through the bridge, and it logs the answer it got.
    ASSERT_TRUE(test::eventually(
        [&] {
            return log_has(
                *program_,
                "front end: greet answered \"Hello, Tavlin! You've been greeted from the Tavlin back end.\"");
        },
        60s))
        << test::read_file(log_file(*program_)) << program_->err();

    test::EventListener socket_events(program_->socket_path());
    // A page of the project in a frame of the app: it tries every way to the bridge.
    std::string page_link = "pelko://file/" + project_id_ + "/agent.html";
    launch_again({page_link});
    ASSERT_TRUE(test::eventually(
        [&] {
            return log_has(*program_,
                           "front end: frame loaded pelko-file://localhost/" + project_id_ + "/agent.html");
        },
        30s))
        << test::read_file(log_file(*program_));

    // A picture of the project through "pelko-file", named with an encoded space.
    std::string image_link = "pelko://file/" + project_id_ + "/assets/magenta%20dot.png";
    launch_again({image_link});
    std::string source = "pelko-file://localhost/" + project_id_ + "/assets/magenta%20dot.png";
    ASSERT_TRUE(test::eventually(
        [&] { return log_has(*program_, "front end: image loaded " + source + " 64x48"); }, 30s))
        << test::read_file(log_file(*program_));

    // The event reached the page and every other listener.
    EXPECT_TRUE(log_has(*program_, "front end: event deep-link://new-url [\"" + image_link + "\"]"));
    ASSERT_TRUE(socket_events.wait_for("deep-link://new-url", 10s));
    EXPECT_EQ(socket_events.events().front()["payload"], nlohmann::json::array({page_link}));
    // Nothing from the project's page reached the bridge.
    EXPECT_FALSE(log_has(*program_, "hijacked")) << test::read_file(log_file(*program_));

    test::Screen screen;
    ASSERT_EQ(screen.shown_windows("Tavlin").size(), 1u);
    // The 64 by 48 picture reaches the screen at its own size once the page has painted.
    test::Screenshot shot;
    bool shown = test::eventually(
        [&] {
            shot = screen.capture();
            return shot.count(0xff, 0x00, 0xff) >= 64u * 48u * 9 / 10;
        },
        20s);
    save_screenshot(shot, "window-with-project-picture");
    EXPECT_TRUE(shown) << shot.count(0xff, 0x00, 0xff) << " magenta pixels";

    std::string large = "pelko-file://localhost/" + project_id_ + "/assets/large%20dot.png";
    launch_again({"pelko://file/" + project_id_ + "/assets/large%20dot.png"});
    EXPECT_TRUE(test::eventually(
        [&] { return log_has(*program_, "front end: image loaded " + large + " 64x48"); }, 30s))
        << test::read_file(log_file(*program_));
}

TEST(WindowLifecycle, ASecondLaunchBringsTheWindowBackAndQuittingStopsTheDatabase) {
    SKIP_WITHOUT_DISPLAY();
    Program::Options options = test::window_options();
    options.home = test::home_with_cluster();
    Program first(options);
    ASSERT_TRUE(first.wait_ready()) << first.err();
    test::Screen screen;
    ASSERT_TRUE(test::eventually([&] { return screen.shown_windows("Tavlin").size() == 1; }, 30s));
    EXPECT_EQ(screen.size_of("Tavlin"), std::make_pair(1100, 720));
    auto server = postmaster_pid(first);
    ASSERT_TRUE(server);

    auto second = test::run_tavlin({}, first.environment());
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.err.find("starting embedded Postgres"), std::string::npos) << second.err;
    EXPECT_TRUE(first.running());
    EXPECT_EQ(postmaster_pid(first), server);
    EXPECT_TRUE(test::process_alive(*server));
    EXPECT_EQ(screen.shown_windows("Tavlin").size(), 1u);
    save_screenshot(screen.capture(), "window-after-second-launch");

    // Closing the window quits the program through its exit path.
    ASSERT_EQ(screen.request_close("Tavlin"), 1);
    ASSERT_TRUE(test::eventually([&] { return !first.running(); }, 60s)) << first.err();
    EXPECT_EQ(first.terminate(), 0);
    EXPECT_NE(first.err().find("pelko: embedded Postgres stopped"), std::string::npos) << first.err();
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(*server); }, 10s));
    EXPECT_FALSE(fs::exists(first.app_data() / "pgdata" / "postmaster.pid"));
}

TEST(WindowLifecycle, AFatalStartUpErrorShowsItsDialogAndQuitsWithOne) {
    SKIP_WITHOUT_DISPLAY();
    Program program(
        test::window_options({{"PELKO_UNSAFE_ENV", "1"},
                              {"DATABASE_URL", "postgresql://tavlin@127.0.0.1:1/nothing_listens_here"}}));
    test::Screen screen;
    ASSERT_TRUE(
        test::eventually([&] { return screen.shown_windows("Tavlin could not start").size() == 1; }, 60s))
        << program.err();
    save_screenshot(screen.capture(), "fatal-start-up-dialog");
    EXPECT_TRUE(program.running());

    // Closing the dialog is the same as choosing "Quit".
    ASSERT_EQ(screen.request_close("Tavlin could not start"), 1);
    ASSERT_TRUE(test::eventually([&] { return !program.running(); }, 30s));
    EXPECT_EQ(program.terminate(), 1);
    EXPECT_NE(program.err().find("pelko: FATAL: The local database failed to start.\n"), std::string::npos)
        << program.err();
    EXPECT_TRUE(fs::exists(program.app_data() / "logs" / "boot-failure.log"));
}

}  // namespace
}  // namespace pelko
