/*
 * Picks and checks the folder for private files, writes new files into place, and clears leftovers
 * by name. The folder under the runtime base is used only if that base passes its own check;
 * otherwise the fallback is taken, and either one must then pass the full check or an Error is
 * thrown. The writer does not check the folder, so callers get the path from runtime_dir first.
 * Clean-up works the other way round: it skips what it cannot examine.
 */
#include "util/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "build_config.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace pelko::private_dir {

namespace {

namespace fs = std::filesystem;

constexpr mode_t PRIVATE_FOLDER = 0700;

// Reads errno when called, so it must run before any clean-up call that could overwrite it.
Error system_error(std::string what) {
    return Error(std::move(what), {std::strerror(errno)}, Error::Origin::Io);
}

// Whether `path` is a folder of this user's, mode 0700, reached without a link.
bool is_own_private_folder(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & 0777) == PRIVATE_FOLDER;
}

// An unset, empty, relative or unsuitable value yields nothing rather than an error, which sends
// the caller to its fallback.
std::optional<fs::path> runtime_base() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path base(value);
    if (!base.is_absolute() || !is_own_private_folder(base)) return std::nullopt;
    return base;
}

void ensure_private_folder(const fs::path& dir) {
    if (dir.has_parent_path()) {
        std::error_code error;
        fs::create_directories(dir.parent_path(), error);
        if (error)
            throw Error("create the folder above " + dir.string(), {error.message()}, Error::Origin::Io);
    }
    if (::mkdir(dir.c_str(), PRIVATE_FOLDER) == 0) {
        // The file-creation mask may have taken bits away.
        if (::chmod(dir.c_str(), PRIVATE_FOLDER) != 0)
            throw system_error("make the private folder " + dir.string() + " 0700");
    } else if (errno != EEXIST) {
        // EEXIST is no failure here: a folder from an earlier run goes on to the check below.
        throw system_error("create the private folder " + dir.string());
    }
    struct stat info {};
    // An existing folder is judged, not repaired: one with mode 0755 is refused rather than
    // tightened. lstat reports a link itself instead of its target.
    if (::lstat(dir.c_str(), &info) != 0) throw system_error("check the private folder " + dir.string());
    std::string fault;
    if (S_ISLNK(info.st_mode)) {
        fault = "it is a symbolic link";
    } else if (!S_ISDIR(info.st_mode)) {
        fault = "it is not a folder";
    } else if (info.st_uid != ::getuid()) {
        fault = "it belongs to another user";
    } else if ((info.st_mode & 0777) != PRIVATE_FOLDER) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 0777));
        fault = std::string("its mode is ") + mode + ", not 0700";
    }
    if (!fault.empty()) throw Error("the private folder " + dir.string() + " is not safe", {fault});
}

bool is_session_file(std::string_view name) {
    for (std::string_view prefix : SESSION_FILE_PREFIXES)
        if (name.starts_with(prefix)) return true;
    return false;
}

}  // namespace

fs::path runtime_dir(const fs::path& fallback) {
    const auto base = runtime_base();
    const fs::path dir = base ? *base / build::APP_IDENTIFIER : fallback;
    ensure_private_folder(dir);
    return dir;
}

void write_exclusive(const fs::path& path, std::string_view contents) {
    // O_EXCL makes an existing name fail, so the unlinks below only concern a file this call
    // created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw system_error("create " + path.string());
    UniqueFd file(fd);
    auto fail = [&](const std::string& what) {
        // The error is built before the descriptor is closed and the file removed, while errno
        // still tells of the failed call.
        Error error = system_error(what + " " + path.string());
        file.reset();
        ::unlink(path.c_str());
        return error;
    };
    // The file-creation mask may have taken bits away.
    if (::fchmod(fd, 0600) != 0) throw fail("make 0600");
    while (!contents.empty()) {
        const ssize_t written = ::write(fd, contents.data(), contents.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw fail("write");
        }
        // A write may take only part: if 4 of 10 bytes went out, the next round offers the
        // remaining 6.
        contents.remove_prefix(static_cast<std::size_t>(written));
    }
    // Closing can report a write error that came late, so its result counts. Release gives up
    // ownership first, so the descriptor is not closed a second time.
    if (::close(file.release()) != 0) {
        Error error = system_error("write " + path.string());
        ::unlink(path.c_str());
        throw error;
    }
}

void clear_stale(const fs::path& dir) {
    std::error_code error;
    // Paths are gathered first and removed after the walk, so the folder does not change under the
    // iterator.
    std::vector<fs::path> stale;
    for (fs::directory_iterator entry(dir, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // The entry's own type is taken, so a link to a folder does not count as a folder.
        const auto status = entry->symlink_status(error);
        if (error) {
            // Cleared so that one unreadable entry does not end the loop, whose condition stops on
            // an error.
            error.clear();
            continue;
        }
        if (name.starts_with(SKILLS_PLUGIN_PREFIX) || (is_session_file(name) && !fs::is_directory(status)) ||
            (name.starts_with(IMPORT_SCRATCH_PREFIX) && fs::is_directory(status)))
            stale.push_back(entry->path());
    }
    // A plugin folder holds links: removing it never follows them.
    for (const fs::path& path : stale) fs::remove_all(path, error);
}

}  // namespace pelko::private_dir
