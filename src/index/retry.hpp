#pragma once

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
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

// The reason a file could not be staged because another writer changed it meanwhile; it passes
// once that writer is done.
inline constexpr std::string_view FILE_CHANGED_WHILE_READ = "the file changed while it was being read";

// Sorts an error of the write path by the texts of its whole chain.
Failure classify_failure(const std::exception& error);

// Whether the error is git's lock file held by someone else, after the commit step already
// waited for it a while.
bool lock_held(const std::exception& error);

// The wait before the attempt after `attempt` failed ones (1 for the first retry): doubling from
// 25 ms, at most `cap`.
std::chrono::milliseconds backoff_delay(int attempt,
                                        std::chrono::milliseconds cap = std::chrono::milliseconds(1000));

// Runs `body`, and again after backoff_delay(attempt, cap) while `retried` holds for its failure,
// at most `attempts` times in all; the last failure, or one not retried, is rethrown.
template <class F, class Retried>
auto retry_failures(F&& body, int attempts, std::chrono::milliseconds cap, Retried retried)
    -> decltype(body()) {
    for (int attempt = 1;; ++attempt) {
        try {
            return body();
        } catch (const std::exception& error) {
            if (attempt >= attempts || !retried(error)) throw;
        }
        std::this_thread::sleep_for(backoff_delay(attempt, cap));
    }
}

// How many attempts in all a transient failure gets on the synchronous paths (the sweeps): a
// few seconds of back-off, long enough for a `git status` or a busy moment of the database.
inline constexpr int SYNC_ATTEMPTS = 10;

// Runs `body`, and again after a back-off while it fails transiently (a full disk included), at
// most SYNC_ATTEMPTS times in all; the last failure, or a lasting one, is rethrown. A held lock
// of git is rethrown at once: the commit step has waited for it already.
template <class F>
auto retry_transient(F&& body) -> decltype(body()) {
    return retry_failures(std::forward<F>(body), SYNC_ATTEMPTS, std::chrono::milliseconds(1000),
                          [](const std::exception& error) {
                              return !lock_held(error) && classify_failure(error) != Failure::Lasting;
                          });
}

// How long one operation waits for a lock file that another process holds: a `git status`
// or `git commit` of the user or of an agent holds `.git/index.lock` for milliseconds, a
// large checkout for a few seconds.
// The pauses start short, since such a lock is usually gone within milliseconds: 5 ms doubling
// to 200 ms, about seven seconds in all.
inline constexpr int LOCK_ATTEMPTS = 40;
inline constexpr std::chrono::milliseconds LOCK_FIRST_PAUSE{5};
inline constexpr std::chrono::milliseconds LOCK_LONGEST_PAUSE{200};

// Runs `operation`, and again after a pause while another process holds one of git's lock files
// (lock_held), at most LOCK_ATTEMPTS times in all; any other failure, or the last one, is
// rethrown. `operation` must be idempotent.
template <class F>
auto while_lock_held(F&& operation) -> decltype(operation()) {
    for (int attempt = 1;; ++attempt) {
        try {
            return operation();
        } catch (const std::exception& error) {
            if (attempt >= LOCK_ATTEMPTS || !lock_held(error)) throw;
        }
        std::this_thread::sleep_for(
            std::min(LOCK_LONGEST_PAUSE, LOCK_FIRST_PAUSE * (1 << std::min(attempt - 1, 10))));
    }
}

// How many attempts in all a command's write gets while its failure passes, a held lock of git
// included: each attempt of the commit step waits some seconds for the lock itself, so the
// command waits about a minute, as long as the watcher's queue gives a change, before it fails.
inline constexpr int COMMAND_ATTEMPTS = 8;

// Runs `body`, and again after a back-off while it fails for a passing cause (another process
// holding git's lock, a busy database), at most COMMAND_ATTEMPTS times in all; the last failure,
// or a lasting one, is rethrown. A full disk is rethrown at once: a command does not wait for
// the user to free space. `body` must be idempotent, as every step of the write path is.
template <class F>
auto retry_while_passing(F&& body) -> decltype(body()) {
    return retry_failures(
        std::forward<F>(body), COMMAND_ATTEMPTS, std::chrono::milliseconds(2000),
        [](const std::exception& error) { return classify_failure(error) == Failure::Transient; });
}

}  // namespace pelko::watcher
