#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>

// Which failures of the write path pass by themselves, and how long to wait before trying again.
// A change that met a held lock, a busy database or a full disk is not lost: it is tried again
// once the cause may have gone, while a real failure (a link, a path outside the root, an
// oversized file) ends the change at the first try.
namespace pelko::watcher {

enum class Failure {
    // Tried again will fail again.
    Lasting,
    // A lock held by another process or thread, a pool without a free connection, a busy or
    // restarting database, a shortage of descriptors: gone within seconds.
    Transient,
    // The disk (or the quota) is full: gone once the user frees space, which may take long.
    NoSpace,
};

// Sorts an error of the write path by the texts of its whole chain.
Failure classify_failure(const std::exception& error);

// Whether the error is git's lock file held by someone else, after the commit step already
// waited for it a while.
bool lock_held(const std::exception& error);

// The wait before the attempt after `attempt` failed ones (1 for the first retry): doubling from
// 25 ms, at most `cap`.
std::chrono::milliseconds backoff_delay(int attempt,
                                        std::chrono::milliseconds cap = std::chrono::milliseconds(1000));

// How many attempts in all a transient failure gets on the synchronous paths (the sweeps): a
// few seconds of back-off, long enough for a `git status` or a busy moment of the database.
inline constexpr int SYNC_ATTEMPTS = 10;

// Runs `body`, and again after a back-off while it fails transiently (a full disk included), at
// most SYNC_ATTEMPTS times in all; the last failure, or a lasting one, is rethrown. A held lock
// of git is rethrown at once: the commit step has waited for it already.
template <class F>
auto retry_transient(F&& body) -> decltype(body()) {
    for (int attempt = 1;; ++attempt) {
        try {
            return body();
        } catch (const std::exception& error) {
            if (attempt >= SYNC_ATTEMPTS || lock_held(error) || classify_failure(error) == Failure::Lasting) {
                throw;
            }
        }
        std::this_thread::sleep_for(backoff_delay(attempt));
    }
}

}  // namespace pelko::watcher
