/*
 * Hands files and URLs to the desktop, with GLib's error text carried into the Error thrown.
 * Revealing asks the file manager over the session bus and launches the parent folder if that
 * fails; opening goes straight to the default application. Paths become file URIs first, as both
 * routes take URIs.
 */
#include "platform/services/opener.hpp"

#include <gio/gio.h>

#include <optional>

#include "util/error.hpp"
#include "util/glib.hpp"

namespace pelko::opener {
namespace {

using ErrorPtr = glib::GPtr<GError>;

// The path must be absolute, or g_filename_to_uri fails; it also escapes characters, so a space
// becomes %20.
std::string file_uri(const std::filesystem::path& path) {
    GError* raw = nullptr;
    auto uri = glib::take(g_filename_to_uri(path.c_str(), nullptr, &raw));
    ErrorPtr error(raw);
    if (!uri) throw Error("make a file URI of " + path.string(), {glib::message_of(error, "unknown error")});
    return uri.get();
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
    auto bus = glib::take(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!bus) return glib::message_of(error, "no session bus");
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    raw = nullptr;
    // Blocks the calling thread for at most 5000 ms. The call consumes the floating tuple, which
    // has taken the builder's contents, so neither is freed here.
    auto reply = glib::take(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
    error.reset(raw);
    if (!reply) return glib::message_of(error, "ShowItems failed");
    return std::nullopt;
}

}  // namespace

void DesktopOpener::reveal(const std::filesystem::path& path) {
    std::error_code error;
    // Resolves symlinks and fails on a missing path, so a link reveals its target in the target's
    // folder.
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
    // Unlike canonical, absolute keeps symlinks and accepts a missing file.
    with_context("open " + path.string(), [&] { launch_default(file_uri(std::filesystem::absolute(path))); });
}

}  // namespace pelko::opener
