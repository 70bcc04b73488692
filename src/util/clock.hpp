#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// The program's one injectable clock: the waits of loops and retries (a 429 back-off, a cache's
// age, a 180 s wait for a window, a flush interval) and the wall clock behind token expiry go
// through it, so a test can run them in milliseconds and at a chosen time.
namespace pelko::clock {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    // The monotonic time, for ages and deadlines.
    virtual TimePoint now() = 0;
    // The wall clock in whole seconds since the Unix epoch.
    virtual std::int64_t unix_seconds() = 0;
    // Waits under `lock` until `done` holds (checked whenever `condition` is notified) or
    // `timeout` of this clock's time has passed; gives done().
    virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                          std::chrono::milliseconds timeout, const std::function<bool()>& done) = 0;
};

// The clock in use: the system's unless a test installed another.
std::shared_ptr<Clock> current();
// Installs a clock; nullptr restores the system's.
void set(std::shared_ptr<Clock> clock);

// Waits `duration` of `clock`'s time, with nothing to end the wait early.
void sleep_for(Clock& clock, std::chrono::milliseconds duration);

// Installs a clock for the scope's life and restores the system's afterwards.
class Scoped {
public:
    explicit Scoped(std::shared_ptr<Clock> clock) { set(std::move(clock)); }
    ~Scoped() { set(nullptr); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
};

// The clock tests set: its time moves only by advance() and by the waits made on it. Each wait
// records its time-out and ends at once (or after at most `real_limit` of real time, while
// something may still answer), then advances the clock by the whole time-out. The wall clock
// starts at the real time of construction (or the time given to set_unix_seconds) and moves
// with it.
class ManualClock : public Clock {
public:
    explicit ManualClock(std::chrono::milliseconds real_limit = std::chrono::milliseconds(0));

    TimePoint now() override;
    std::int64_t unix_seconds() override;
    bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                  std::chrono::milliseconds timeout, const std::function<bool()>& done) override;

    void advance(std::chrono::milliseconds by);
    // Makes the wall clock read `seconds` now; later advances move it on from there.
    void set_unix_seconds(std::int64_t seconds);
    // The time-outs of the waits made so far, in order.
    std::vector<std::chrono::milliseconds> waits() const;

private:
    std::chrono::milliseconds real_limit_;
    mutable std::mutex mutex_;
    TimePoint start_;
    std::chrono::system_clock::time_point unix_start_;
    std::chrono::milliseconds offset_{0};
    std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace pelko::clock
