#include "core/diagnostics.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "core/runtime.hpp"
#include "support/env.hpp"
#include "support/fake_cloud.hpp"

namespace pelko {
namespace {

using Json = nlohmann::json;
using test::FakeCloud;
using test::FakeResponse;
using test::ScopedEnv;

const std::string BUILT_IN_TEXT =
    "This version of Tavlin (0.2.4) is out of date. Version 9.0.0 or newer is required to continue. Please "
    "update "
    "to the latest version.";

TEST(VersionLt, ComparesDottedNumbersPartByPart) {
    struct Case {
        const char* a;
        const char* b;
        bool lower;
    };
    const Case cases[] = {
        {"0.2.4", "0.2.10", true},
        {"0.2.4", "0.2.4", false},
        {"0.2.4", "0.2", false},
        {"0.2", "0.2.1", true},
        {"1.0.0-beta", "1.0.0", false},
        {"0.2.4", "0.3.x", true},
        {"0.2.4", " 1.0.0", false},
        {"0.2.4", "+1.0", true},
        {"0.2.4", "1..0", true},
        {"0.10", "0.9", false},
        {"0.2.4", "0.2.4.1", true},
        {"0.2.4", "18446744073709551616.0", false},
        {"2", "10", true},
        {"", "0", false},
        {"0.2.4-rc.9", "0.2.4-rc.10", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " < " + c.b);
        EXPECT_EQ(diagnostics::version_lt(c.a, c.b), c.lower);
    }
}

// Runs the main loop, on a thread of its own as the program's main thread, until
// something quits it; false when a minute passed first (the loop is then ended by this
// guard). The test thread itself never becomes the main thread, so later tests that
// start a loop of their own see the runtime as they expect.
bool run_main_loop_until_quit() {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread loop([&] {
        runtime::run_main_loop();
        std::lock_guard lock(mutex);
        done = true;
        finished.notify_all();
    });
    bool quit;
    {
        std::unique_lock lock(mutex);
        quit = finished.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    }
    if (!quit) runtime::post_main([] { runtime::quit_main_loop(); });
    loop.join();
    return quit;
}

class MinVersionGate : public ::testing::Test {
protected:
    MinVersionGate() : gate_open("PELKO_UNSAFE_ENV", "1"), cloud_url("CLOUD_URL", cloud.base_url().c_str()) {}

    // The gate's decision and what it logged.
    std::pair<std::optional<std::string>, std::string> check() {
        testing::internal::CaptureStdout();
        auto decision = diagnostics::check_min_version();
        return {decision, testing::internal::GetCapturedStdout()};
    }

    FakeCloud cloud;
    ScopedEnv gate_open;
    ScopedEnv cloud_url;
};

TEST_F(MinVersionGate, DecidesFromTheServicesAnswer) {
    struct Case {
        const char* name;
        FakeResponse answer;
        std::optional<std::string> dialog;
        std::string log;  // a line the log must hold; empty: nothing logged
    };
    const std::string skipped = "min-version gate skipped (fail-open): ";
    const std::string blocking =
        "build 0.2.4 is below the required minimum 9.0.0 \xE2\x80\x94 blocking startup";
    const Case cases[] = {
        {"an empty object", FakeResponse::json(200, "{}"), {}, ""},
        {"a null minimum", FakeResponse::json(200, R"({"min_version":null,"message":"x"})"), {}, ""},
        {"a blank minimum", FakeResponse::json(200, R"({"min_version":"  "})"), {}, ""},
        {"the same version", FakeResponse::json(200, R"({"min_version":"0.2.4"})"), {}, ""},
        {"an older minimum", FakeResponse::json(200, R"({"min_version":"0.1.9","extra":1})"), {}, ""},
        {"a minimum with a leading space", FakeResponse::json(200, R"({"min_version":" 1.0.0"})"), {}, ""},
        {"a newer minimum", FakeResponse::json(200, R"({"min_version":"9.0.0"})"), BUILT_IN_TEXT, blocking},
        {"a blank message", FakeResponse::json(200, R"({"min_version":"9.0.0","message":" \t"})"),
         BUILT_IN_TEXT, blocking},
        {"a message of the service's",
         FakeResponse::json(200, R"({"min_version":"9.0.0","message":" Please update now. "})"),
         " Please update now. ", blocking},
        {"a 503",
         FakeResponse::json(503, R"({"min_version":"9.0.0"})"),
         {},
         skipped + "gate HTTP 503 Service Unavailable"},
        {"a body that is not JSON", FakeResponse::json(200, "<html>"), {}, skipped},
        {"a member given twice",
         FakeResponse::json(200, R"({"min_version":"9.0.0","min_version":"9.0.0"})"),
         {},
         skipped + "duplicate field `min_version`"},
        {"a minimum of the wrong type",
         FakeResponse::json(200, R"({"min_version":9})"),
         {},
         skipped + "invalid type: integer `9`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.http().on("GET", "/releases/gate", c.answer);
        auto [decision, log] = check();
        EXPECT_EQ(decision, c.dialog);
        if (c.log.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
    }
    // The gate is asked without credentials.
    for (const auto& request : cloud.http().requests("GET", "/releases/gate")) {
        EXPECT_EQ(request.header("authorization"), std::nullopt);
    }
}

TEST_F(MinVersionGate, FailsOpenWhenTheCloudIsDown) {
    std::string closed_url;
    {
        test::FakeHttp closed;
        closed_url = closed.base_url();
    }
    ScopedEnv down("CLOUD_URL", closed_url.c_str());
    auto [decision, log] = check();
    EXPECT_EQ(decision, std::nullopt);
    EXPECT_NE(log.find("[pelko_lib::diagnostics][WARN] min-version gate skipped (fail-open): "),
              std::string::npos)
        << log;
}

TEST_F(MinVersionGate, FailsOpenWhenTheCloudDoesNotAnswerWithinFourSeconds) {
    FakeResponse stalled = FakeResponse::json(200, R"({"min_version":"9.0.0"})");
    stalled.delay = std::chrono::seconds(30);
    cloud.http().on("GET", "/releases/gate", stalled);
    auto [decision, log] = check();
    EXPECT_EQ(decision, std::nullopt);
    EXPECT_NE(log.find("min-version gate skipped (fail-open): "), std::string::npos) << log;
}

TEST_F(MinVersionGate, AnOlderBuildShowsTheDialogThenEndsTheMainLoop) {
    cloud.set_gate(Json{{"min_version", "9.0.0"}});
    App app;

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    diagnostics::enforce_min_version(app);
    bool quit = run_main_loop_until_quit();
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(quit);
    // Without a display the dialog is printed and counts as dismissed.
    EXPECT_NE(err.find("pelko: Update required: " + BUILT_IN_TEXT), std::string::npos) << err;
}

TEST_F(MinVersionGate, TheShellsDialogIsShownWithItsTitle) {
    cloud.set_gate(Json{{"min_version", "9.0.0"}, {"message", "Time for a new version."}});
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> shown;
    diagnostics::set_update_dialog([&](const std::string& title, const std::string& text) {
        std::lock_guard lock(mutex);
        shown.emplace_back(title, text);
    });
    App app;
    testing::internal::CaptureStdout();
    diagnostics::enforce_min_version(app);
    EXPECT_TRUE(run_main_loop_until_quit());
    testing::internal::GetCapturedStdout();
    diagnostics::set_update_dialog(nullptr);
    std::lock_guard lock(mutex);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "Update required");
    EXPECT_EQ(shown[0].second, "Time for a new version.");
}

}  // namespace
}  // namespace pelko
