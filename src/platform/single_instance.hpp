#pragma once

#include <filesystem>
#include <optional>

// One running program per user: an flock on a file in the app data directory. The
// kernel drops the lock with the process, so a killed process never blocks the next
// start.
namespace pelko::single_instance {

class Lock {
public:
    // Takes the lock without waiting; nullopt when another process holds it.
    // Throws Error when the lock file cannot be opened.
    static std::optional<Lock> try_acquire(const std::filesystem::path& path);

    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&& other) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();

private:
    explicit Lock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace pelko::single_instance
