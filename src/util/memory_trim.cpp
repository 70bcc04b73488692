#include "util/memory_trim.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace pelko::memory {

namespace {

// How long no call must have come before the freed memory is handed back: a burst of commits
// closes its repositories many times a second, and one trim at its end does the work.
constexpr std::chrono::seconds TRIM_QUIET{2};

// The pending hand-back: when the last call came, or nothing since the last trim.
struct Trim {
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<std::chrono::steady_clock::time_point> asked;
};

// Hands the allocator's free pages back once calls have stopped for TRIM_QUIET. glibc keeps
// what a thread frees in that thread's arena for its next allocations, and every pool thread
// that parsed and rewrote an index of thousands of entries leaves megabytes there; without a
// trim they stay resident until the program ends.
[[noreturn]] void trim_quietly(Trim& trim) {
    std::unique_lock lock(trim.mutex);
    for (;;) {
        trim.wake.wait(lock, [&] { return trim.asked.has_value(); });
        const auto due = *trim.asked + TRIM_QUIET;
        if (std::chrono::steady_clock::now() < due) {
            trim.wake.wait_until(lock, due);
            continue;
        }
        trim.asked.reset();
        lock.unlock();
        malloc_trim(0);
        lock.lock();
    }
}

Trim& pending_trim() {
    // Never destroyed, as its thread never ends: a call may come while the process exits.
    static Trim* trim = [] {
        auto* made = new Trim;
        std::thread([made] { trim_quietly(*made); }).detach();
        return made;
    }();
    return *trim;
}

}  // namespace

void trim_when_quiet() {
    Trim& trim = pending_trim();
    bool idle = false;
    {
        std::lock_guard guard(trim.mutex);
        idle = !trim.asked;
        trim.asked = std::chrono::steady_clock::now();
    }
    // A thread already waiting for the calls to go quiet looks at the latest one when it wakes.
    if (idle) trim.wake.notify_one();
}

void trim_now() { malloc_trim(0); }

}  // namespace pelko::memory
