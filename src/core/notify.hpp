#pragma once

#include <atomic>
#include <string>

#include "core/app.hpp"

// System notifications that the user can silence, and the process-wide application
// handle for code that was not handed one.
namespace pelko::notify {

// The platform's notification service.
class Notifier {
public:
    virtual ~Notifier() = default;
    // Throws Error with the service's text when the notification cannot be shown.
    virtual void show(const std::string& title, const std::string& body) = 0;
};

// Without a display: notifications go to the log.
class LogNotifier : public Notifier {
public:
    void show(const std::string& title, const std::string& body) override;
};

// Set once by the setup hook; the first value stays.
void set_app(App* app);
// The handle, or null before the setup hook ran.
App* app();

// Do Not Disturb: off at every start, not stored anywhere.
extern std::atomic<bool> DND;

void notify(App& app, const std::string& title, const std::string& body);
// Only when the main window does not exist or is not focused.
void notify_if_unfocused(App& app, const std::string& title, const std::string& body);

}  // namespace pelko::notify
