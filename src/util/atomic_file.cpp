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

std::optional<Failure> try_replace(const std::filesystem::path& path, std::string_view bytes,
                                   const Options& options) {
    mode_t mode = 0644;
    if (options.mode) {
        mode = *options.mode;
    } else {
        // lstat, so that a link at the path lends the new file neither its target's mode nor
        // anything else: the link itself is what the rename replaces.
        struct ::stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) mode = info.st_mode & 07777;
    }

    // mkostemp creates the file 0600 under a name no other writer can hold, so the content is
    // never readable by others before the final mode is set.
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return Failure{Failure::Step::Create, errno, temporary};
    auto fail = [&](Failure::Step step, int code) {
        fd.reset();
        ::unlink(temporary.c_str());
        return Failure{step, code, temporary};
    };
    if (::fchmod(fd.get(), mode) != 0) return fail(Failure::Step::Write, errno);
    while (!bytes.empty()) {
        ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return fail(Failure::Step::Write, written < 0 ? errno : EIO);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (options.durability == Durability::Synced && ::fsync(fd.get()) != 0)
        return fail(Failure::Step::Install, errno);
    // A file system may report a failed write only at close; renaming then would put a
    // truncated file over the user's document.
    if (::close(fd.release()) != 0) return fail(Failure::Step::Install, errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(Failure::Step::Install, errno);
    return std::nullopt;
}

void replace_contents(const std::filesystem::path& path, std::string_view bytes) {
    // The reason goes in the message itself, so a caller that passes on only the message still
    // says why the write failed.
    if (auto failure = try_replace(path, bytes))
        throw Error("write " + path.string() + ": " + std::strerror(failure->code));
}

}  // namespace pelko::atomic_file
