#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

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

namespace {

// A name beside `name` that no other file holds at this moment, created 0600 (so the content is
// never readable by others before the final mode is set) and opened for writing; EEXIST only
// after many draws that all met an existing file.
UniqueFd create_temporary(int folder, const std::string& name, std::string& temporary) {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    const std::string::size_type slash = name.rfind('/');
    const std::string folder_part = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    const std::string file_part = slash == std::string::npos ? name : name.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix(6, ' ');
        for (char& c : suffix) c = LETTERS[random() % (sizeof LETTERS - 1)];
        temporary = folder_part + "." + file_part + "." + suffix;
        UniqueFd fd(
            ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return UniqueFd();
}

std::optional<Failure> replace_in(int folder, const std::string& name, std::string_view bytes,
                                  const Options& options) {
    mode_t mode = 0644;
    if (options.mode) {
        mode = *options.mode;
    } else if (!options.keep_existing) {
        // lstat, so that a link at the path lends the new file neither its target's mode nor
        // anything else: the link itself is what the rename replaces. A file that is kept
        // when it exists lends nothing either, as it is never replaced.
        struct ::stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            mode = info.st_mode & 07777;
    }

    std::string temporary;
    UniqueFd fd = create_temporary(folder, name, temporary);
    if (!fd) return Failure{Failure::Step::Create, errno, temporary};
    auto fail = [&](Failure::Step step, int code) {
        fd.reset();
        ::unlinkat(folder, temporary.c_str(), 0);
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
    const unsigned flags = options.keep_existing ? RENAME_NOREPLACE : 0;
    if (::renameat2(folder, temporary.c_str(), folder, name.c_str(), flags) != 0)
        return fail(Failure::Step::Install, errno);
    return std::nullopt;
}

}  // namespace

std::optional<Failure> try_replace(const std::filesystem::path& path, std::string_view bytes,
                                   const Options& options) {
    return replace_in(AT_FDCWD, path.string(), bytes, options);
}

std::optional<Failure> try_replace_at(int folder, const std::string& name, std::string_view bytes,
                                      const Options& options) {
    return replace_in(folder, name, bytes, options);
}

void replace_contents(const std::filesystem::path& path, std::string_view bytes) {
    // The reason goes in the message itself, so a caller that passes on only the message still
    // says why the write failed.
    if (auto failure = try_replace(path, bytes))
        throw Error("write " + path.string() + ": " + std::strerror(failure->code));
}

}  // namespace pelko::atomic_file
