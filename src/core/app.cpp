#include "core/app.hpp"

#include "core/notify.hpp"
#include "util/error.hpp"

namespace pelko {

namespace {

class NoWindows : public App::Windows {
public:
    std::optional<bool> focused(const std::string&) override { return std::nullopt; }
    void print(const std::string& label) override { throw Error("there is no window " + label + " to print"); }
};

}  // namespace

App::App() : notifier_(std::make_unique<notify::LogNotifier>()), windows_(std::make_unique<NoWindows>()) {}

App::~App() = default;

int App::listen(Listener listener) {
    std::lock_guard lock(listeners_mutex_);
    int id = next_listener_++;
    listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
    return id;
}

void App::unlisten(int id) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.erase(id);
}

void App::emit(const std::string& event, const nlohmann::ordered_json& payload) {
    // Listeners run outside the lock, so one may unlisten (or emit) from its callback.
    std::vector<std::shared_ptr<Listener>> targets;
    {
        std::lock_guard lock(listeners_mutex_);
        targets.reserve(listeners_.size());
        for (const auto& [id, listener] : listeners_) targets.push_back(listener);
    }
    for (const auto& listener : targets) (*listener)(event, payload);
}

notify::Notifier& App::notifier() {
    std::lock_guard lock(platform_mutex_);
    return *notifier_;
}

void App::set_notifier(std::unique_ptr<notify::Notifier> notifier) {
    std::lock_guard lock(platform_mutex_);
    notifier_ = std::move(notifier);
}

App::Windows& App::windows() {
    std::lock_guard lock(platform_mutex_);
    return *windows_;
}

void App::set_windows(std::unique_ptr<Windows> windows) {
    std::lock_guard lock(platform_mutex_);
    windows_ = std::move(windows);
}

}  // namespace pelko
