#include "util/clock.hpp"

namespace pelko::clock {

namespace {

class SystemClock : public Clock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    std::int64_t unix_seconds() override {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                  std::chrono::milliseconds timeout, const std::function<bool()>& done) override {
        return condition.wait_for(lock, timeout, done);
    }
};

std::mutex clock_mutex;

std::shared_ptr<Clock>& installed() {
    static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace

void sleep_for(Clock& clock, std::chrono::milliseconds duration) {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    clock.wait_for(lock, never, duration, [] { return false; });
}

std::shared_ptr<Clock> current() {
    std::lock_guard lock(clock_mutex);
    return installed();
}

void set(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(clock_mutex);
    installed() = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

ManualClock::ManualClock(std::chrono::milliseconds real_limit)
    : real_limit_(real_limit),
      start_(std::chrono::steady_clock::now()),
      unix_start_(std::chrono::system_clock::now()) {}

ManualClock::TimePoint ManualClock::now() {
    std::lock_guard lock(mutex_);
    return start_ + offset_;
}

std::int64_t ManualClock::unix_seconds() {
    std::lock_guard lock(mutex_);
    return std::chrono::duration_cast<std::chrono::seconds>((unix_start_ + offset_).time_since_epoch())
        .count();
}

bool ManualClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                           std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    {
        std::lock_guard own(mutex_);
        waits_.push_back(timeout);
    }
    bool finished = done();
    if (!finished && real_limit_.count() > 0) finished = condition.wait_for(lock, real_limit_, done);
    if (!finished) advance(timeout);
    return finished;
}

void ManualClock::advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    offset_ += by;
}

void ManualClock::set_unix_seconds(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    unix_start_ = std::chrono::system_clock::time_point(std::chrono::seconds(seconds)) - offset_;
}

std::vector<std::chrono::milliseconds> ManualClock::waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

}  // namespace pelko::clock
