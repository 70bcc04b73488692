#include "index/retry.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/db.hpp"
#include "util/disk_space.hpp"
#include "util/error.hpp"

namespace pelko::watcher {

namespace {

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view needle) { return text.find(needle) != std::string::npos; });
}

}  // namespace

bool lock_held(const std::exception& error) {
    return contains_any(full_message(error), {"the index is locked", "failed to lock file"});
}

Failure classify_failure(const std::exception& error) {
    const std::string text = full_message(error);
    // The operating system's own words, as libgit2 and the file helpers pass them on.
    if (contains_any(text, {std::strerror(ENOSPC), std::strerror(EDQUOT), disk_space::FULL_DISK}))
        return Failure::NoSpace;
    // A `git status` of a user or an agent refreshes the index under `.git/index.lock` while
    // we commit; libgit2 reports the lock of a reference (HEAD, the branch) in its own words.
    if (lock_held(error)) return Failure::Transient;
    if (contains_any(text, {
                               db::POOL_TIMED_OUT,
                               // PostgreSQL under contention or while it restarts.
                               "deadlock detected",
                               "could not serialize access",
                               "could not obtain lock",
                               "canceling statement due to lock timeout",
                               "too many clients already",
                               "the database system is starting up",
                               "the database system is shutting down",
                               "the database system is in recovery mode",
                               "the database system is not yet accepting connections",
                               "server closed the connection unexpectedly",
                               "no connection to the server",
                               // The embedded server between its end and its restart.
                               std::strerror(ECONNREFUSED),
                               std::strerror(EMFILE),
                               std::strerror(ENFILE),
                               std::strerror(EAGAIN),
                               std::strerror(EINTR),
                               FILE_CHANGED_WHILE_READ,
                           })) {
        return Failure::Transient;
    }
    return Failure::Lasting;
}

std::chrono::milliseconds backoff_delay(int attempt, std::chrono::milliseconds cap) {
    const int doublings = std::clamp(attempt - 1, 0, 16);
    return std::min(cap, std::chrono::milliseconds(25) * (1 << doublings));
}

}  // namespace pelko::watcher
