#include "platform/desktop_notifier.hpp"

#include <libnotify/notify.h>

#include "util/error.hpp"

namespace pelko::desktop_notifier {

DesktopNotifier::DesktopNotifier() {
    if (!notify_is_initted()) notify_init("Tavlin");
}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::show(const std::string& title, const std::string& body) {
    NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    gboolean shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (!shown) {
        std::string message = error != nullptr ? error->message : "the notification service refused it";
        if (error != nullptr) g_error_free(error);
        throw Error(message);
    }
}

}  // namespace pelko::desktop_notifier
