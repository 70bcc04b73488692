#include "util/git_index_file.hpp"

#include <fcntl.h>
#include <git2/sys/index.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/big_endian.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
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

// Clears the size of each racily clean entry whose file changed, as libgit2's writer does before
// it writes (truncate_racily_clean), with the same diff of those entries against their files. git
// and libgit2 trust an entry's stat only when the index file was written after the entry's time;
// the new file is newer, so without this a change made within the moment the stat recorded would
// pass for clean. Racily clean is an entry not staged since the file was read or written (libgit2
// marks the ones staged since as up to date) whose time is not before the file's (a submodule's
// aside). libgit2 compares with the file it last read or wrote, which is the one on disk unless
// another process wrote it since. False, having changed nothing, when there is no file on disk to
// compare with while such entries are held: that is left to libgit2, which knows when it read.
bool smudge_racily_clean(git_index& index, const char* path, std::size_t count) {
    struct ::stat info {};
    const bool found = ::stat(path, &info) == 0;
    const auto seconds = static_cast<std::int32_t>(info.st_mtim.tv_sec);
    const auto nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
    std::vector<char*> racy;
    for (std::size_t at = 0; at < count; ++at) {
        const git_index_entry* entry = git_index_get_byindex(&index, at);
        if (entry == nullptr || (entry->flags_extended & GIT_INDEX_ENTRY_UPTODATE) != 0) continue;
        if (!found) return false;
        if (entry->mode == GIT_FILEMODE_COMMIT) continue;
        if (seconds < entry->mtime.seconds ||
            (seconds == entry->mtime.seconds && nanoseconds <= entry->mtime.nanoseconds))
            racy.push_back(const_cast<char*>(entry->path));
    }
    git_repository* repo = git_index_owner(&index);
    if (racy.empty() || repo == nullptr || git_repository_workdir(repo) == nullptr) return true;
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags |=
        GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_IGNORE_SUBMODULES | GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    options.pathspec.strings = racy.data();
    options.pathspec.count = racy.size();
    git_diff* raw = nullptr;
    // A diff that fails smudges nothing, and the write goes on, as libgit2's does.
    if (git_diff_index_to_workdir(&raw, repo, &index, &options) < 0) return true;
    git::Diff diff(raw);
    for (std::size_t at = 0; at < git_diff_num_deltas(diff.get()); ++at) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), at);
        // Only the entry of stage 0: a conflict's sides are looked at whatever their size.
        if (const git_index_entry* entry = git_index_get_bypath(&index, delta->old_file.path, 0))
            const_cast<git_index_entry*>(entry)->file_size = 0;
    }
    return true;
}

// The entry of `index` at `at`, or else the next of `added` in path order, in the order the file
// holds them, each entry of `index` at a path of `added` or `removed` passed over: gives false at
// the end.
class Merged {
public:
    Merged(git_index& index, std::span<const git_index_entry> added,
           std::span<const std::string_view> removed)
        : index_(index), count_(git_index_entrycount(&index)) {
        added_.reserve(added.size());
        for (const git_index_entry& entry : added) added_.push_back(&entry);
        const auto by_path = [](const git_index_entry* a, const git_index_entry* b) {
            return std::strcmp(a->path, b->path) < 0;
        };
        // A pull's entries come in the order of its tree already.
        if (!std::is_sorted(added_.begin(), added_.end(), by_path))
            std::sort(added_.begin(), added_.end(), by_path);
        removed_.assign(removed.begin(), removed.end());
        std::sort(removed_.begin(), removed_.end());
    }

    // Whether two of `added` name one path, which no index holds twice at one stage.
    bool added_twice() const {
        for (std::size_t at = 1; at < added_.size(); ++at) {
            if (std::strcmp(added_[at - 1]->path, added_[at]->path) == 0) return true;
        }
        return false;
    }

    const git_index_entry* next() {
        while (true) {
            const git_index_entry* held = at_ < count_ ? git_index_get_byindex(&index_, at_) : nullptr;
            if (held != nullptr && held->path == nullptr) return held;
            const git_index_entry* coming = next_added_ < added_.size() ? added_[next_added_] : nullptr;
            if (held == nullptr && coming == nullptr) return nullptr;
            const int order = held == nullptr     ? 1
                              : coming == nullptr ? -1
                                                  : std::strcmp(held->path, coming->path);
            if (order >= 0) {
                // An entry of `index` at the same path gives way to the one added.
                if (order == 0) ++at_;
                ++next_added_;
                return coming;
            }
            ++at_;
            while (next_removed_ < removed_.size() && removed_[next_removed_] < held->path) ++next_removed_;
            if (next_removed_ < removed_.size() && removed_[next_removed_] == held->path) continue;
            return held;
        }
    }

private:
    git_index& index_;
    std::size_t count_;
    std::size_t at_ = 0;
    std::vector<const git_index_entry*> added_;
    std::size_t next_added_ = 0;
    std::vector<std::string_view> removed_;
    std::size_t next_removed_ = 0;
};

}  // namespace

bool write_index_file(git_index& index) { return write_index_file(index, {}, {}); }

bool write_index_file(git_index& index, std::span<const git_index_entry> added,
                      std::span<const std::string_view> removed) {
    const unsigned int version = git_index_version(&index);
    if (version != 2 && version != 3) return false;
    if (git_index_reuc_entrycount(&index) != 0 || git_index_name_entrycount(&index) != 0) return false;
    if ((git_index_caps(&index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) != 0) return false;
    // A path of a conflict has more than one entry, which an entry added there would not replace.
    if ((!added.empty() || !removed.empty()) && git_index_has_conflicts(&index)) return false;
    const char* path = git_index_path(&index);
    if (path == nullptr) return false;
    const std::size_t held = git_index_entrycount(&index);
    if (held + added.size() > UINT32_MAX || !smudge_racily_clean(index, path, held)) return false;
    Merged entries(index, added, removed);
    if (entries.added_twice()) return false;

    std::string bytes;
    bytes.reserve(12 + (held + added.size()) * 96 + SHA_DIGEST_LENGTH);
    bytes += "DIRC";
    // Version 3 only adds the extended flags, which no entry here has: libgit2 writes such an index
    // as version 2 whatever version it was read as, and so does this.
    big_endian::append<std::uint32_t>(bytes, 2);
    // The count, stored once every entry is: entries of the index that give way are not counted.
    big_endian::append<std::uint32_t>(bytes, 0);
    std::uint32_t count = 0;
    for (const git_index_entry* entry = entries.next(); entry != nullptr; entry = entries.next(), ++count) {
        if (entry->path == nullptr) return false;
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
    big_endian::store(bytes.data() + 8, count);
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
    for (std::size_t at = 0; at < held; ++at) {
        auto* entry = const_cast<git_index_entry*>(git_index_get_byindex(&index, at));
        entry->flags_extended &= static_cast<std::uint16_t>(~GIT_INDEX_ENTRY_UPTODATE);
    }
    return true;
}

}  // namespace pelko::git
