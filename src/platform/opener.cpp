#include "platform/opener.hpp"

#include <gio/gio.h>

#include <optional>

#include "util/error.hpp"

namespace pelko::opener {
namespace {

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::string file_uri(const std::filesystem::path& path) {
    GError* raw = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &raw);
    ErrorPtr error(raw);
    if (uri == nullptr)
        throw Error("make a file URI of " + path.string(), {error ? error->message : "unknown error"});
    std::string text(uri);
    g_free(uri);
    return text;
}

void launch_default(const std::string& uri) {
    GError* raw = nullptr;
    gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!launched) throw Error(error ? error->message : "no application opens " + uri);
}

// Asks the file manager to show the file selected; gives the bus's error otherwise.
std::optional<std::string> show_items(const std::string& uri) {
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (bus == nullptr) return error ? error->message : "no session bus";
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &raw);
    error.reset(raw);
    g_object_unref(bus);
    if (reply == nullptr) return error ? error->message : "ShowItems failed";
    g_variant_unref(reply);
    return std::nullopt;
}

}  // namespace

void DesktopOpener::reveal(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) throw Error("reveal " + path.string(), {error.message()});
    auto refused = show_items(file_uri(canonical));
    if (!refused) return;
    // No file manager implements the interface: open the folder instead.
    try {
        launch_default(file_uri(canonical.parent_path()));
    } catch (const Error& e) {
        throw Error("reveal " + canonical.string(), {*refused, e.message()});
    }
}

void DesktopOpener::open_url(const std::string& url) {
    with_context("open " + url, [&] { launch_default(url); });
}

void DesktopOpener::open_path(const std::filesystem::path& path) {
    with_context("open " + path.string(), [&] { launch_default(file_uri(std::filesystem::absolute(path))); });
}

}  // namespace pelko::opener
