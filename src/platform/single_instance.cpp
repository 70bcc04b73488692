#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/error.hpp"

namespace pelko::single_instance {

std::optional<Lock> Lock::try_acquire(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw Error("open the instance lock " + path.string(), {std::strerror(errno)});
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::nullopt;
        throw Error("take the instance lock " + path.string(), {std::strerror(error)});
    }
    return Lock(fd);
}

Lock::Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Lock& Lock::operator=(Lock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Lock::~Lock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace pelko::single_instance
