/*
 * Shows one desktop notification per call through libnotify, which the constructor sets up for the
 * whole process; a notification that cannot be shown becomes an Error.
 */
#include "platform/services/desktop_notifier.hpp"

#include <libnotify/notify.h>

#include "platform/services/desktop_library.hpp"
#include "util/error.hpp"
#include "util/glib.hpp"

namespace pelko::desktop_notifier {

DesktopNotifier::DesktopNotifier() {
    // libnotify's state is process-wide, so a second notifier finds it initialised and leaves it
    // alone.
    if (!notify_is_initted()) notify_init("Tavlin");
}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::show(const std::string& title, const std::string& body) {
    // Notification servers read the body as markup; names and texts from elsewhere show as
    // written.
    auto escaped = glib::take(g_markup_escape_text(body.c_str(), -1));
    auto notification = glib::take(notify_notification_new(title.c_str(), escaped.get(), nullptr));
    GError* raw = nullptr;
    gboolean shown = notify_notification_show(notification.get(), &raw);
    // Owned before the check, so the GError is freed even when the throw leaves.
    auto error = glib::take(raw);
    if (!shown) throw Error(glib::message_of(error, "the notification service refused it"));
}

}  // namespace pelko::desktop_notifier
