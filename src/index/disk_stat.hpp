#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/db.hpp"

// What a files row remembers of its file on disk, so that a sweep over a project passes the
// files nobody touched with a stat each instead of reading and hashing every one. As git's index
// does, a file is trusted unread only while its inode, mode, size and modification and change
// times are all as they were when its bytes were last read, and only when those times were older
// than that read by more than a file system's timestamps can be coarse: a file changed again
// within the same tick of its clock would keep its times, so a file that recent is always read.
// The change time moves with every write and every change of the other times, and nothing can set
// it back, so a file rewritten and given its old modification time back is still read again.
namespace pelko::watcher {

// How much older than the moment of the stat a file's times must be for the stat to be trusted:
// the coarsest timestamps a local file system keeps are two seconds apart.
inline constexpr std::chrono::seconds RACY_WINDOW{2};

// The newest file times a stat taken right after this call may trust, on the clock the kernel
// stamps file times with, as nanoseconds since the epoch. Taken before the stat.
std::int64_t trusted_before();

// The record of a file whose bytes, read after `info` was taken, hash to `content_hash`; none when
// the file's times are not older than `horizon` (from trusted_before()).
std::optional<std::string> disk_stat_record(const struct ::stat& info, std::int64_t horizon,
                                            const std::string& content_hash);

// Whether the file as `info` shows it is the one a record describes. `fingerprint` is the record's
// part before the hash, as recorded_disk_stats() gives it.
bool disk_stat_matches(const struct ::stat& info, const std::string& fingerprint);

// The fingerprints of the project's committed rows of plain content (neither local-only nor
// offloaded) whose record was taken of the content the row holds now, by path.
std::unordered_map<std::string, std::string> recorded_disk_stats(const db::Pool& pool,
                                                                 const std::string& project_id);

// A file read and found to hold `content_hash`, with the record of its stat at that read.
struct DiskStatNote {
    std::string rel_path;
    std::string content_hash;
    std::string record;
};

// Writes the records, each only into a row that holds its note's hash: a row another change wrote
// since holds other content and keeps no record of this read.
void record_disk_stats(const db::Pool& pool, const std::string& project_id,
                       const std::vector<DiskStatNote>& notes);

}  // namespace pelko::watcher
