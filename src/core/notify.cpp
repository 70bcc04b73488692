/*
 * Sends notifications through the App's notifier unless the DND flag is set, and keeps one
 * process-wide App pointer in an atomic. notify_if_unfocused asks for the main window's focus and
 * then goes through notify, so the flag silences both.
 */
#include "core/notify.hpp"

#include <cstdio>

#include "util/log.hpp"

namespace pelko::notify {
namespace {

std::atomic<App*> app_cell{nullptr};

}  // namespace

std::atomic<bool> DND{false};

void LogNotifier::show(const std::string& title, const std::string& body) {
    log::info("pelko_lib::notify", "notification: {}: {}", title, body);
}

void set_app(App* value) {
    App* expected = nullptr;
    // The exchange succeeds only while the cell is null, so a later call changes nothing. Its
    // release pairs with the acquire in app().
    app_cell.compare_exchange_strong(expected, value, std::memory_order_acq_rel);
}

App* app() { return app_cell.load(std::memory_order_acquire); }

void notify(App& app, const std::string& title, const std::string& body) {
    if (DND.load(std::memory_order_relaxed)) return;
    try {
        app.notifier().show(title, body);
    } catch (const std::exception& e) {
        // A failed notification ends here, so the caller's work goes on.
        log::to_stderr(fmt::format("[notify] failed to show '{}': {}", title, e.what()));
    }
}

void notify_if_unfocused(App& app, const std::string& title, const std::string& body) {
    // A focus question that cannot be answered counts as not focused.
    std::optional<bool> focused;
    try {
        focused = app.windows().focused("main");
    } catch (const std::exception&) {
        focused = false;
    }
    if (focused.value_or(false)) return;
    notify(app, title, body);
}

}  // namespace pelko::notify
