#pragma once

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelko::test {

// A notification server on the session bus of the test's own, answering on a thread of its own
// (the notifier's call waits for the answer) and keeping the summary and body of each
// notification, as a server that renders body markup receives them.
class NotificationServer {
public:
    NotificationServer();
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    // Whether it owns org.freedesktop.Notifications on the bus.
    bool started() const { return started_; }
    // "summary: body" of every notification so far, in arrival order.
    std::vector<std::string> received();

private:
    void serve(std::promise<bool>& ready);
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    std::thread thread_;
    bool started_ = false;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

}  // namespace pelko::test
