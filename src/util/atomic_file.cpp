#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <utility>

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

constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// A temporary file is named "." + the file's name + TEMPORARY_MARK + six letters, a form no other
// writer gives a file, so the watchers skip it and a later run can take one left by a kill.
constexpr std::string_view TEMPORARY_MARK = ".pelko-";
constexpr std::size_t RANDOM_LETTERS = 6;
// The longest name the file system takes (NAME_MAX).
constexpr std::size_t MAX_NAME_BYTES = 255;

std::int64_t nanoseconds(const struct ::timespec& time) {
    return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

std::int64_t realtime_ns() {
    struct ::timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

// When this process started, on the clock that dates files, taken before main. The kernel
// stamps files from a clock that can lag the one read here by a tick, so a file written by this
// run is never dated before it less this margin.
const std::int64_t PROCESS_START_NS = realtime_ns() - 20'000'000;

// The temporary files this process is writing, by device and inode: whatever the clock does
// meanwhile (a step back dates new files before the start), none of them is taken for one a
// kill left.
struct InFlight {
    std::mutex lock;
    std::set<std::pair<dev_t, ino_t>> files;
};

InFlight& in_flight() {
    // Never destroyed: a detached task may still be writing while the process exits.
    static auto* files = new InFlight;
    return *files;
}

// Marks the open temporary file as being written for the mark's life.
class Writing {
public:
    explicit Writing(int fd) {
        struct ::stat info {};
        if (::fstat(fd, &info) != 0) return;
        key_ = {info.st_dev, info.st_ino};
        std::lock_guard guard(in_flight().lock);
        in_flight().files.insert(*key_);
    }
    ~Writing() {
        if (!key_) return;
        std::lock_guard guard(in_flight().lock);
        in_flight().files.erase(*key_);
    }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

private:
    std::optional<std::pair<dev_t, ino_t>> key_;
};

// The file's name as the temporary's name carries it: whole, or cut at a character boundary
// where the whole name with the mark and letters would be longer than a name may be.
std::string_view temporary_stem(std::string_view file) {
    const std::size_t room = MAX_NAME_BYTES - 1 - TEMPORARY_MARK.size() - RANDOM_LETTERS;
    if (file.size() <= room) return file;
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(file[cut]) & 0xC0) == 0x80) --cut;
    return file.substr(0, cut);
}

// A temporary name beside `name` ("." + its name + the mark + six letters), drawn at random.
std::string temporary_beside(const std::string& name) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    const std::string::size_type slash = name.rfind('/');
    const std::string folder_part = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    const std::string_view file_part = temporary_stem(
        slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1));
    std::string suffix(RANDOM_LETTERS, ' ');
    for (char& c : suffix) c = LETTERS[random() % (sizeof LETTERS - 1)];
    return folder_part + "." + std::string(file_part) + std::string(TEMPORARY_MARK) + suffix;
}

// A name beside `name` that no other file holds at this moment, created 0600 (so the content is
// never readable by others before the final mode is set) and opened for writing; EEXIST only
// after many draws that all met an existing file.
UniqueFd create_temporary(int folder, const std::string& name, std::string& temporary) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = temporary_beside(name);
        UniqueFd fd(
            ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return UniqueFd();
}

// Writes the temporary's content; gives 0, or the system's error code of a write that failed.
using Writer = std::function<int(int fd)>;

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return written < 0 ? errno : EIO;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// The folder part of `name` for openat ("." for a bare name).
std::string folder_of(const std::string& name) {
    const std::string::size_type slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

// A new file that must not take the place of anything is written unnamed in its folder and
// linked in under its name once whole: the folder gains one entry, where a temporary's name and
// a rename over the path make and search it three times, and a kill leaves nothing behind to
// sweep. Gives none where the folder's file system has no unnamed files (the caller then goes
// the temporary's way), else how it ended: no failure, or the step that failed.
std::optional<std::optional<Failure>> create_unnamed(int folder, const std::string& name, mode_t mode,
                                                     const Writer& write, const Options& options) {
    UniqueFd fd(::openat(folder, folder_of(name).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
        return Failure{Failure::Step::Create, errno, {}};
    }
    if (::fchmod(fd.get(), mode) != 0) return Failure{Failure::Step::Write, errno, {}};
    // A writer that throws leaves nothing: the unnamed file goes with its descriptor.
    if (const int written = write(fd.get()); written != 0) return Failure{Failure::Step::Write, written, {}};
    if (options.durability == Durability::Synced && ::fsync(fd.get()) != 0)
        return Failure{Failure::Step::Install, errno, {}};
    // Linked through its /proc name: a link from the descriptor itself (AT_EMPTY_PATH) takes a
    // privilege this program does not hold. The link fails where anything stands at the path.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        // Without /proc the descriptor has no name to link from.
        if (errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) return std::nullopt;
        return Failure{Failure::Step::Install, errno, {}};
    }
    // The state once linked: the link itself moves the file's change time.
    if (options.installed != nullptr && ::fstat(fd.get(), options.installed) != 0) {
        const int code = errno;
        ::unlinkat(folder, name.c_str(), 0);
        return Failure{Failure::Step::Install, code, {}};
    }
    // The file systems that have unnamed files report a failed write at the write, not only at
    // close; one that did report it here has its file taken away again.
    if (::close(fd.release()) != 0) {
        const int code = errno;
        ::unlinkat(folder, name.c_str(), 0);
        return Failure{Failure::Step::Install, code, {}};
    }
    return std::optional<Failure>();
}

std::optional<Failure> replace_in(int folder, const std::string& name, const Writer& write,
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

    if (options.keep_existing) {
        if (std::optional<std::optional<Failure>> made = create_unnamed(folder, name, mode, write, options))
            return *made;
    }

    std::string temporary;
    UniqueFd fd = create_temporary(folder, name, temporary);
    if (!fd) return Failure{Failure::Step::Create, errno, temporary};
    const Writing writing(fd.get());
    auto fail = [&](Failure::Step step, int code) {
        fd.reset();
        ::unlinkat(folder, temporary.c_str(), 0);
        return Failure{step, code, temporary};
    };
    if (::fchmod(fd.get(), mode) != 0) return fail(Failure::Step::Write, errno);
    int written = 0;
    try {
        written = write(fd.get());
    } catch (...) {
        fail(Failure::Step::Write, 0);
        throw;
    }
    if (written != 0) return fail(Failure::Step::Write, written);
    if (options.durability == Durability::Synced && ::fsync(fd.get()) != 0)
        return fail(Failure::Step::Install, errno);
    // A file system may report a failed write only at close; renaming then would put a
    // truncated file over the user's document.
    if (::close(fd.release()) != 0) return fail(Failure::Step::Install, errno);
    const unsigned flags = options.keep_existing ? RENAME_NOREPLACE : 0;
    if (::renameat2(folder, temporary.c_str(), folder, name.c_str(), flags) != 0)
        return fail(Failure::Step::Install, errno);
    if (options.installed != nullptr &&
        ::fstatat(folder, name.c_str(), options.installed, AT_SYMLINK_NOFOLLOW) != 0)
        return Failure{Failure::Step::Install, errno, temporary};
    return std::nullopt;
}

Writer bytes_writer(std::string_view bytes) {
    return [bytes](int fd) { return write_all(fd, bytes); };
}

}  // namespace

std::optional<Failure> try_replace(const std::filesystem::path& path, std::string_view bytes,
                                   const Options& options) {
    return replace_in(AT_FDCWD, path.string(), bytes_writer(bytes), options);
}

std::optional<Failure> try_replace_with(const std::filesystem::path& path,
                                        const std::function<void(int fd)>& write, const Options& options) {
    return replace_in(
        AT_FDCWD, path.string(),
        [&](int fd) {
            write(fd);
            return 0;
        },
        options);
}

std::optional<Failure> try_replace_at(int folder, const std::string& name, std::string_view bytes,
                                      const Options& options) {
    return replace_in(folder, name, bytes_writer(bytes), options);
}

bool is_temporary_name(std::string_view name) {
    const std::size_t tail = TEMPORARY_MARK.size() + RANDOM_LETTERS;
    if (name.size() <= 1 + tail || name.front() != '.') return false;
    const std::string_view ending = name.substr(name.size() - tail);
    if (!ending.starts_with(TEMPORARY_MARK)) return false;
    return ending.substr(TEMPORARY_MARK.size()).find_first_not_of(LETTERS) == std::string_view::npos;
}

bool is_stale_temporary(const std::filesystem::path& path) {
    if (!is_temporary_name(path.filename().native())) return false;
    struct ::stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    {
        std::lock_guard guard(in_flight().lock);
        if (in_flight().files.contains({info.st_dev, info.st_ino})) return false;
    }
    // A second link is a kept file (KeptFile) whose save a kill cut short: it may share its file
    // with the path it kept, which others go on writing after this process started.
    return nanoseconds(info.st_mtim) < PROCESS_START_NS || info.st_nlink > 1;
}

std::optional<Failure> try_replace_with_link(const std::filesystem::path& path, const std::string& target) {
    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = temporary_beside(path.string());
        if (::symlink(target.c_str(), temporary.c_str()) == 0) break;
        if (errno != EEXIST || attempt == 99) return Failure{Failure::Step::Create, errno, temporary};
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return Failure{Failure::Step::Install, code, temporary};
    }
    return std::nullopt;
}

KeptFile::KeptFile(const std::filesystem::path& path) {
    struct ::stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    {
        // Marked before it is linked, so that no sweep takes the link for one a kill left.
        std::lock_guard guard(in_flight().lock);
        in_flight().files.insert({info.st_dev, info.st_ino});
    }
    device_ = info.st_dev;
    inode_ = info.st_ino;
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path link = temporary_beside(path.string());
        if (::link(path.c_str(), link.c_str()) == 0) {
            link_ = std::move(link);
            return;
        }
        const int code = errno;
        if (code == EEXIST && attempt < 99) continue;
        {
            std::lock_guard guard(in_flight().lock);
            in_flight().files.erase({device_, inode_});
        }
        if (code == ENOENT) return;
        throw Error("keep " + path.string(), {std::strerror(code)});
    }
}

KeptFile::KeptFile(KeptFile&& other) noexcept
    : link_(std::move(other.link_)), device_(other.device_), inode_(other.inode_) {
    other.link_.clear();
}

KeptFile::~KeptFile() {
    if (link_.empty()) return;
    ::unlink(link_.c_str());
    std::lock_guard guard(in_flight().lock);
    in_flight().files.erase({device_, inode_});
}

bool KeptFile::put_back(const std::filesystem::path& path) {
    if (link_.empty()) return false;
    if (::rename(link_.c_str(), path.c_str()) != 0)
        throw Error("put back " + path.string(), {std::strerror(errno)});
    link_.clear();
    std::lock_guard guard(in_flight().lock);
    in_flight().files.erase({device_, inode_});
    return true;
}

void replace_contents(const std::filesystem::path& path, std::string_view bytes) {
    // The reason goes in the message itself, so a caller that passes on only the message still
    // says why the write failed.
    if (auto failure = try_replace(path, bytes))
        throw Error("write " + path.string() + ": " + std::strerror(failure->code));
}

}  // namespace pelko::atomic_file
