/*
 * Checks that a notification's body arrives escaped while its summary stays literal. The test runs
 * itself twice: the outer run starts this same binary under dbus-run-session, filtered to this one
 * test, and judges it by its exit status; the inner run does the real check on a session bus of
 * its own.
 */
#include "platform/services/desktop_notifier.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/notification_server.hpp"
#include "support/secret_service.hpp"

namespace pelko::desktop_notifier {
namespace {

constexpr const char* ON_OWN_BUS = "PELKO_TEST_NOTIFIER_BUS";

// Names from the cloud reach the notification server as text: its markup is escaped, the
// summary is left as it is.
TEST(DesktopNotifications, TheBodyReachesTheServerEscaped) {
    if (std::getenv(ON_OWN_BUS) == nullptr) {
        const std::optional<std::string> dbus_run_session = test::find_program("dbus-run-session");
        if (!dbus_run_session) GTEST_SKIP() << "needs dbus-run-session (Debian package dbus-daemon)";
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Has to be set before the spawn so that the child inherits it: an inner run without the
        // marker would start yet another one.
        test::ScopedEnv marked(ON_OWN_BUS, "1");
        const pid_t pid = test::spawn_process(
            {*dbus_run_session, "--", std::filesystem::read_symlink("/proc/self/exe").string(),
             std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
        ASSERT_GT(pid, 0);
        EXPECT_EQ(test::wait_exit(pid), 0) << "the run under dbus-run-session failed (its output is above)";
        return;
    }
    test::NotificationServer server;
    ASSERT_TRUE(server.started());
    DesktopNotifier notifier;
    notifier.show("New <i>direct</i> message", "<b>Ana</b> & Bo");
    EXPECT_EQ(server.received(),
              std::vector<std::string>{"New <i>direct</i> message: &lt;b&gt;Ana&lt;/b&gt; &amp; Bo"});
}

}  // namespace
}  // namespace pelko::desktop_notifier
