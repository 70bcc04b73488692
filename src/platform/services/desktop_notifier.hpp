#pragma once

#include <string>

#include "core/notify.hpp"

// System notifications through the desktop's notification service (libnotify on
// org.freedesktop.Notifications): a title and a body, everything else the service's
// default.
namespace pelko::desktop_notifier {

class DesktopNotifier : public notify::Notifier {
public:
    DesktopNotifier();
    ~DesktopNotifier() override;
    // Throws Error with the service's text when it refuses or is not there.
    void show(const std::string& title, const std::string& body) override;
};

}  // namespace pelko::desktop_notifier
