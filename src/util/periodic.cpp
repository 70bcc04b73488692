/*
 * Repeats a pass on the caller's thread or a detached one, with a wait that a stop request cuts
 * short; a pass already running is finished first.
 */
#include "util/periodic.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/clock.hpp"

namespace pelko::periodic {

void run(std::chrono::milliseconds interval, std::stop_token stop, const std::function<void()>& pass) {
    std::mutex mutex;
    std::condition_variable wake;
    // Taking the mutex keeps a stop from slipping in between the waiter's check and its sleep,
    // where the notification would be lost.
    std::stop_callback on_stop(stop, [&] {
        std::lock_guard lock(mutex);
        wake.notify_all();
    });
    const auto waits = clock::current();
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mutex);
            if (waits->wait_for(lock, wake, interval, [&] { return stop.stop_requested(); })) return;
        }
        pass();
    }
}

void spawn(std::chrono::milliseconds interval, std::function<void()> pass) {
    // A default stop_token can never be stopped.
    std::thread([interval, pass = std::move(pass)] { run(interval, std::stop_token(), pass); }).detach();
}

}  // namespace pelko::periodic
