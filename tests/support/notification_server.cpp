#include "support/notification_server.hpp"

#include <gtest/gtest.h>

namespace pelko::test {
namespace {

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

}  // namespace

NotificationServer::NotificationServer() {
    std::promise<bool> ready;
    std::future<bool> started = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(ready); });
    started_ = started.get();
}

NotificationServer::~NotificationServer() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

std::vector<std::string> NotificationServer::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

void NotificationServer::serve(std::promise<bool>& ready) {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(INTERFACE_XML, &error) : nullptr;
    static const GDBusInterfaceVTable VTABLE = {&NotificationServer::on_call, nullptr, nullptr, {}};
    const guint registered =
        node ? g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                 &VTABLE, this, nullptr, &error)
             : 0;
    GVariant* owned = registered
                          ? g_dbus_connection_call_sync(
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

void NotificationServer::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                 gpointer self) {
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

}  // namespace pelko::test
