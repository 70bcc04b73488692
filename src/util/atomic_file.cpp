#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace pelko::atomic_file {

std::string read_contents(const std::filesystem::path& path) {
    auto fail = [&](int code) { return Error("read " + path.string(), {std::strerror(code)}); };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw fail(errno);
    std::string bytes;
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw fail(errno);
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

void replace_contents(const std::filesystem::path& path, std::string_view bytes) {
    // lstat, so that a link at the path lends the new file neither its target's mode nor
    // anything else: the link itself is what the rename replaces.
    mode_t mode = 0644;
    struct ::stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) mode = info.st_mode & 07777;

    // mkstemp creates the file 0600 under a name no other writer can hold, so the content is
    // never readable by others before the original mode is restored.
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkstemp(temporary.data()));
    if (!fd) throw Error("write " + path.string(), {std::strerror(errno)});
    auto fail = [&](int code) {
        fd.reset();
        ::unlink(temporary.c_str());
        throw Error("write " + path.string(), {std::strerror(code)});
    };
    if (::fchmod(fd.get(), mode) != 0) fail(errno);
    while (!bytes.empty()) {
        ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) fail(written < 0 ? errno : EIO);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // A file system may report a failed write only at close; renaming then would put a
    // truncated file over the user's document.
    if (::close(fd.release()) != 0) fail(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno);
}

}  // namespace pelko::atomic_file
