#include "platform/desktop_notifier.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/env.hpp"
#include "support/secret_service.hpp"

namespace pelko::desktop_notifier {
namespace {

constexpr const char* ON_OWN_BUS = "PELKO_TEST_NOTIFIER_BUS";

constexpr const char* INTERFACE_XML = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
</interface></node>)";

// A notification server on the session bus of the test's own, answering on a thread of its own
// (the notifier's call waits for the answer) and keeping the summary and body of each
// notification, as a server that renders body markup receives them.
class NotificationServer {
public:
    NotificationServer() {
        std::promise<bool> ready;
        std::future<bool> started = ready.get_future();
        thread_ = std::thread([this, &ready] { serve(ready); });
        started_ = started.get();
    }
    ~NotificationServer() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool started() const { return started_; }
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void serve(std::promise<bool>& ready) {
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(INTERFACE_XML, &error) : nullptr;
        static const GDBusInterfaceVTable VTABLE = {&NotificationServer::on_call, nullptr, nullptr, {}};
        const guint registered =
            node ? g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                                     node->interfaces[0], &VTABLE, this, nullptr, &error)
                 : 0;
        GVariant* owned =
            registered ? g_dbus_connection_call_sync(
                             bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                             G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
                       : nullptr;
        if (error) ADD_FAILURE() << error->message;
        g_clear_error(&error);
        ready.set_value(owned != nullptr);
        if (owned) {
            g_variant_unref(owned);
            g_main_loop_run(loop_);
        }
        if (registered) g_dbus_connection_unregister_object(bus, registered);
        if (node) g_dbus_node_info_unref(node);
        if (bus) g_object_unref(bus);
        g_main_context_pop_thread_default(context_);
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* server = static_cast<NotificationServer*>(self);
        const std::string name = method;
        if (name == "Notify") {
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            g_variant_get_child(parameters, 3, "&s", &summary);
            g_variant_get_child(parameters, 4, "&s", &body);
            {
                std::lock_guard lock(server->mutex_);
                server->received_.push_back(std::string(summary) + ": " + body);
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        } else if (name == "GetCapabilities") {
            const gchar* caps[] = {"body", "body-markup", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
        }
    }

    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    std::thread thread_;
    bool started_ = false;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

// Names from the cloud reach the notification server as text: its markup is escaped, the
// summary is left as it is.
TEST(DesktopNotifications, TheBodyReachesTheServerEscaped) {
    if (std::getenv(ON_OWN_BUS) == nullptr) {
        const std::optional<std::string> dbus_run_session = test::find_program("dbus-run-session");
        if (!dbus_run_session) GTEST_SKIP() << "needs dbus-run-session (Debian package dbus-daemon)";
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        test::ScopedEnv marked(ON_OWN_BUS, "1");
        const pid_t pid = test::spawn_process(
            {*dbus_run_session, "--", std::filesystem::read_symlink("/proc/self/exe").string(),
             std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
        ASSERT_GT(pid, 0);
        EXPECT_EQ(test::wait_exit(pid), 0) << "the run under dbus-run-session failed (its output is above)";
        return;
    }
    NotificationServer server;
    ASSERT_TRUE(server.started());
    DesktopNotifier notifier;
    notifier.show("New <i>direct</i> message", "<b>Ana</b> & Bo");
    EXPECT_EQ(server.received(),
              std::vector<std::string>{"New <i>direct</i> message: &lt;b&gt;Ana&lt;/b&gt; &amp; Bo"});
}

}  // namespace
}  // namespace pelko::desktop_notifier
