#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/notify.hpp"

namespace pelko::test {

// A notifier that keeps every notification shown, as "title: body", for the stream's tests,
// whose notifications are raised on the stream's and the fake server's threads.
class RecordedNotifications : public notify::Notifier {
public:
    void show(const std::string& title, const std::string& body) override {
        std::lock_guard lock(mutex_);
        shown_.push_back(title + ": " + body);
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    // What was shown since the last call, forgotten.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(shown_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> shown_;
};

}  // namespace pelko::test
