#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelko {

namespace notify {
class Notifier;
}

// The application handle: the managed state placed by the setup hook, the event
// emitter that every transport listens to, and the platform services the shell
// provides (notifications, window focus). One per process; code without a handle of
// its own reaches it through notify::APP.
class App {
public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Managed state: one instance per type, placed once and never replaced.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        state_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        std::lock_guard lock(state_mutex_);
        auto it = state_.find(std::type_index(typeid(T)));
        if (it == state_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // Events to the front end: every listener gets every event.
    using Listener = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;
    // Gives an id for unlisten().
    int listen(Listener listener);
    void unlisten(int id);
    // Payloads keep their key order on every transport.
    void emit(const std::string& event, const nlohmann::ordered_json& payload = nullptr);

    // The system notification service; headless, one that writes to the log.
    notify::Notifier& notifier();
    void set_notifier(std::unique_ptr<notify::Notifier> notifier);

    // The shell's windows; without a display there are none.
    class Windows {
    public:
        virtual ~Windows() = default;
        // Whether the window with this label has the keyboard focus; nullopt when there
        // is no such window. Throws when the question fails.
        virtual std::optional<bool> focused(const std::string& label) = 0;
        // Posts a print request for the window's page; throws Error when it cannot.
        virtual void print(const std::string& label) = 0;
    };
    Windows& windows();
    void set_windows(std::unique_ptr<Windows> windows);

private:
    mutable std::mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> state_;

    mutable std::mutex listeners_mutex_;
    std::map<int, std::shared_ptr<Listener>> listeners_;
    int next_listener_ = 1;

    mutable std::mutex platform_mutex_;
    std::unique_ptr<notify::Notifier> notifier_;
    std::unique_ptr<Windows> windows_;
};

}  // namespace pelko
