#include "index/disk_stat.hpp"

#include <time.h>

#include <array>
#include <charconv>
#include <string_view>

namespace pelko::watcher {

namespace {

constexpr std::int64_t NANOS = 1'000'000'000;

std::int64_t nanos_of(const struct ::timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * NANOS + static_cast<std::int64_t>(time.tv_nsec);
}

// Five numbers of at most 20 digits each (the mode's octal digits fewer), with their colons.
using Fingerprint = std::array<char, 5 * 21>;

// The fingerprint of a stat, written into `out` without an allocation: the sweep makes one for
// every file of a project.
std::string_view fingerprint_of(const struct ::stat& info, Fingerprint& out) {
    char* at = out.data();
    char* const end = out.data() + out.size();
    auto put = [&](auto number, int base) {
        at = std::to_chars(at, end, number, base).ptr;
        *at++ = ':';
    };
    put(static_cast<std::uint64_t>(info.st_ino), 10);
    put(static_cast<unsigned>(info.st_mode), 8);
    put(static_cast<std::int64_t>(info.st_size), 10);
    put(nanos_of(info.st_mtim), 10);
    put(nanos_of(info.st_ctim), 10);
    // The last colon is not part of it.
    return {out.data(), static_cast<std::size_t>(at - out.data() - 1)};
}

}  // namespace

std::int64_t trusted_before() {
    // The coarse clock is the one the kernel stamps file times from; a finer reading could lie
    // ahead of the stamp of a write that follows it.
    struct ::timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return nanos_of(now) - std::chrono::nanoseconds(RACY_WINDOW).count();
}

std::optional<std::string> disk_stat_record(const struct ::stat& info, std::int64_t horizon,
                                            const std::string& content_hash) {
    if (nanos_of(info.st_mtim) >= horizon || nanos_of(info.st_ctim) >= horizon) return std::nullopt;
    Fingerprint buffer;
    return std::string(fingerprint_of(info, buffer)) + "@" + content_hash;
}

bool disk_stat_matches(const struct ::stat& info, const std::string& fingerprint) {
    Fingerprint buffer;
    return fingerprint_of(info, buffer) == fingerprint;
}

std::unordered_map<std::string, std::string> recorded_disk_stats(const db::Pool& pool,
                                                                 const std::string& project_id) {
    // The record is split from its hash here rather than by the server, whose left() and right()
    // count characters: a pass over the record and the hash of every row of a large project at
    // every sweep. A record that ends in the bytes of '@' and the hash ends in those characters,
    // since no other character's encoding holds the byte of '@', and the bytes before them are the
    // characters left() keeps.
    static constexpr std::string_view SQL =
        R"(select rel_path, disk_stat, content_hash from files where project_id = $1 and disk_stat is not null and not local_only and blob_sha256 is null and last_commit is not null)";
    db::Lease connection = pool.acquire();
    db::Result result = connection->exec(SQL, {db::param(project_id)});
    std::unordered_map<std::string, std::string> fingerprints;
    fingerprints.reserve(static_cast<std::size_t>(result.rows()));
    for (int row = 0; row < result.rows(); ++row) {
        std::string record = result.text(row, 1);
        const std::string hash = result.text(row, 2);
        if (record.size() <= hash.size() || record[record.size() - hash.size() - 1] != '@' ||
            std::string_view(record).substr(record.size() - hash.size()) != hash)
            continue;
        record.resize(record.size() - hash.size() - 1);
        fingerprints.emplace(result.text(row, 0), std::move(record));
    }
    return fingerprints;
}

void record_disk_stats(const db::Pool& pool, const std::string& project_id,
                       const std::vector<DiskStatNote>& notes) {
    static constexpr std::string_view SQL =
        R"(update files f set disk_stat = noted.record from unnest($2::text[], $3::text[], $4::text[]) as noted (rel_path, content_hash, record) where f.project_id = $1 and f.rel_path = noted.rel_path and f.content_hash = noted.content_hash)";
    if (notes.empty()) return;
    std::vector<std::string> paths;
    std::vector<std::string> hashes;
    std::vector<std::string> records;
    paths.reserve(notes.size());
    hashes.reserve(notes.size());
    records.reserve(notes.size());
    for (const DiskStatNote& note : notes) {
        paths.push_back(note.rel_path);
        hashes.push_back(note.content_hash);
        records.push_back(note.record);
    }
    db::Lease connection = pool.acquire();
    connection->exec(SQL, {db::param(project_id), db::text_array_param(paths), db::text_array_param(hashes),
                           db::text_array_param(records)});
}

}  // namespace pelko::watcher
