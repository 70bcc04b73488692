#include "util/git_index_file.hpp"

#include <fcntl.h>
#include <git2/sys/index.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/big_endian.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace pelko::git {

namespace {

// The fixed part of an entry on disk (times, stat fields, id and flags) before its path.
constexpr std::size_t ENTRY_FIXED = 62;

[[noreturn]] void fail(const std::string& what, int code) {
    throw Error(what + ": " + std::strerror(code), Error::Origin::Io);
}

void write_all(int fd, const std::string& bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) fail("failed to write " + path, errno);
        if (written == 0) fail("failed to write " + path, ENOSPC);
        done += static_cast<std::size_t>(written);
    }
}

// Whether an entry may hide a change its stat does not show: git and libgit2 trust an entry's
// stat only when the index file was written after the entry's time, and libgit2's writer looks
// again at the content of each such entry (truncate_racily_clean) and clears the size of a changed
// one, or the newer file would make git take the change for clean. Entries staged since the file
// was read or written are known to be up to date. libgit2 compares with the time of the file it
// last read or wrote, which is the one on disk unless someone wrote it since; without a file it
// is not known, and every entry not staged since is left to libgit2.
bool racily_clean_entries(git_index& index, const char* path, std::size_t count) {
    struct ::stat info {};
    const bool found = ::stat(path, &info) == 0;
    const auto seconds = static_cast<std::int32_t>(info.st_mtim.tv_sec);
    const auto nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
    for (std::size_t at = 0; at < count; ++at) {
        const git_index_entry* entry = git_index_get_byindex(&index, at);
        if (entry == nullptr || (entry->flags_extended & GIT_INDEX_ENTRY_UPTODATE) != 0) continue;
        if (!found || seconds < entry->mtime.seconds ||
            (seconds == entry->mtime.seconds && nanoseconds <= entry->mtime.nanoseconds))
            return true;
    }
    return false;
}

}  // namespace

bool write_index_file(git_index& index) {
    const unsigned int version = git_index_version(&index);
    if (version != 2 && version != 3) return false;
    if (git_index_reuc_entrycount(&index) != 0 || git_index_name_entrycount(&index) != 0) return false;
    if ((git_index_caps(&index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) != 0) return false;
    const char* path = git_index_path(&index);
    if (path == nullptr) return false;
    const std::size_t count = git_index_entrycount(&index);
    if (count > UINT32_MAX || racily_clean_entries(index, path, count)) return false;

    std::string bytes;
    bytes.reserve(12 + count * 96 + SHA_DIGEST_LENGTH);
    bytes += "DIRC";
    // Version 3 only adds the extended flags, which no entry here has: libgit2 writes such an index
    // as version 2 whatever version it was read as, and so does this.
    big_endian::append<std::uint32_t>(bytes, 2);
    big_endian::append<std::uint32_t>(bytes, static_cast<std::uint32_t>(count));
    for (std::size_t at = 0; at < count; ++at) {
        const git_index_entry* entry = git_index_get_byindex(&index, at);
        if (entry == nullptr || entry->path == nullptr) return false;
        if ((entry->flags_extended & GIT_INDEX_ENTRY_EXTENDED_FLAGS) != 0) return false;
        const std::size_t length = std::strlen(entry->path);
        big_endian::append<std::uint32_t>(bytes, static_cast<std::uint32_t>(entry->ctime.seconds));
        big_endian::append<std::uint32_t>(bytes, entry->ctime.nanoseconds);
        big_endian::append<std::uint32_t>(bytes, static_cast<std::uint32_t>(entry->mtime.seconds));
        big_endian::append<std::uint32_t>(bytes, entry->mtime.nanoseconds);
        big_endian::append<std::uint32_t>(bytes, entry->dev);
        big_endian::append<std::uint32_t>(bytes, entry->ino);
        big_endian::append<std::uint32_t>(bytes, entry->mode);
        big_endian::append<std::uint32_t>(bytes, entry->uid);
        big_endian::append<std::uint32_t>(bytes, entry->gid);
        big_endian::append<std::uint32_t>(bytes, entry->file_size);
        bytes.append(reinterpret_cast<const char*>(entry->id.id), GIT_OID_RAWSZ);
        // The name's length as far as the flags can hold it; a longer one ends at its NUL.
        const auto name_length =
            static_cast<std::uint16_t>(length < GIT_INDEX_ENTRY_NAMEMASK ? length : GIT_INDEX_ENTRY_NAMEMASK);
        big_endian::append<std::uint16_t>(
            bytes,
            static_cast<std::uint16_t>(
                (entry->flags & ~(GIT_INDEX_ENTRY_NAMEMASK | GIT_INDEX_ENTRY_EXTENDED)) | name_length));
        bytes.append(entry->path, length);
        // At least one NUL, up to a multiple of eight bytes for the whole entry.
        const std::size_t size = (ENTRY_FIXED + length + 8) & ~std::size_t{7};
        bytes.append(size - ENTRY_FIXED - length, '\0');
    }
    unsigned char checksum[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), checksum);
    bytes.append(reinterpret_cast<const char*>(checksum), sizeof checksum);

    const std::string target = path;
    const std::string lock = target + ".lock";
    UniqueFd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
        const int code = errno;
        if (code == EEXIST)
            throw Error("failed to lock file '" + lock + "' for writing: the index is locked");
        fail("failed to lock file '" + lock + "' for writing", code);
    }
    try {
        write_all(fd.get(), bytes, lock);
        if (::close(fd.release()) != 0) fail("failed to write " + lock, errno);
        if (::rename(lock.c_str(), target.c_str()) != 0) fail("failed to rename " + lock, errno);
    } catch (...) {
        ::unlink(lock.c_str());
        throw;
    }
    // As libgit2's writer does: an entry staged before this file was written is racily clean when
    // the file is no newer than it, which the next write must look at (racily_clean_entries).
    for (std::size_t at = 0; at < count; ++at) {
        auto* entry = const_cast<git_index_entry*>(git_index_get_byindex(&index, at));
        entry->flags_extended &= static_cast<std::uint16_t>(~GIT_INDEX_ENTRY_UPTODATE);
    }
    return true;
}

}  // namespace pelko::git
