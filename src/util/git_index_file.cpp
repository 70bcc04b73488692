#include "util/git_index_file.hpp"

#include <fcntl.h>
#include <git2/sys/index.h>
#include <openssl/sha.h>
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

}  // namespace

bool write_index_file(git_index& index) {
    const unsigned int version = git_index_version(&index);
    if (version != 2 && version != 3) return false;
    if (git_index_reuc_entrycount(&index) != 0) return false;
    if ((git_index_caps(&index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) != 0) return false;
    const char* path = git_index_path(&index);
    if (path == nullptr) return false;
    const std::size_t count = git_index_entrycount(&index);
    if (count > UINT32_MAX) return false;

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
        // The whole entry is sized first, its padding of at least one NUL up to a multiple of eight
        // bytes already zero, and each field stored in place: an index of 10,000 entries is written
        // on every commit, and appending its 110,000 fields one by one showed in a save's profile.
        const std::size_t start = bytes.size();
        bytes.resize(start + ((ENTRY_FIXED + length + 8) & ~std::size_t{7}));
        char* field_at = bytes.data() + start;
        const std::uint32_t stat_fields[] = {static_cast<std::uint32_t>(entry->ctime.seconds),
                                             entry->ctime.nanoseconds,
                                             static_cast<std::uint32_t>(entry->mtime.seconds),
                                             entry->mtime.nanoseconds,
                                             entry->dev,
                                             entry->ino,
                                             entry->mode,
                                             entry->uid,
                                             entry->gid,
                                             entry->file_size};
        for (const std::uint32_t field : stat_fields) {
            big_endian::store(field_at, field);
            field_at += sizeof field;
        }
        std::memcpy(field_at, entry->id.id, GIT_OID_RAWSZ);
        field_at += GIT_OID_RAWSZ;
        // The name's length as far as the flags can hold it; a longer one ends at its NUL.
        const auto name_length =
            static_cast<std::uint16_t>(length < GIT_INDEX_ENTRY_NAMEMASK ? length : GIT_INDEX_ENTRY_NAMEMASK);
        big_endian::store(field_at, static_cast<std::uint16_t>((entry->flags & ~(GIT_INDEX_ENTRY_NAMEMASK |
                                                                                 GIT_INDEX_ENTRY_EXTENDED)) |
                                                               name_length));
        std::memcpy(field_at + sizeof(std::uint16_t), entry->path, length);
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
    return true;
}

}  // namespace pelko::git
