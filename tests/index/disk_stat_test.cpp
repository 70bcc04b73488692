#include "index/disk_stat.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/db.hpp"
#include "support/pg.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

constexpr std::int64_t SECOND = 1'000'000'000;
const std::string HASH = "ab12";

struct ::timespec at(std::int64_t nanos) {
    return {static_cast<time_t>(nanos / SECOND), static_cast<long>(nanos % SECOND)};
}

// A regular file last written at `written` (both its times), as a stat gives it.
struct ::stat file_written_at(std::int64_t written) {
    struct ::stat info {};
    info.st_ino = 4242;
    info.st_mode = S_IFREG | 0644;
    info.st_size = 120;
    info.st_mtim = at(written);
    info.st_ctim = at(written);
    return info;
}

std::string fingerprint_of(const std::string& record) { return record.substr(0, record.rfind('@')); }

// Only times older than the horizon are trusted: a file written in the tick of the read (or
// after it) could be written again without its times moving, and a modification time set back
// (touch -d) says nothing while the change time is recent.
TEST(DiskStatRecord, IsKeptOnlyOfTimesOlderThanTheHorizon) {
    const std::int64_t horizon = 1'700'000'000 * SECOND;
    struct Case {
        const char* what;
        std::int64_t mtime;
        std::int64_t ctime;
        bool kept;
    };
    const Case cases[] = {
        {"both times well before", horizon - 10 * SECOND, horizon - 10 * SECOND, true},
        {"both a nanosecond before", horizon - 1, horizon - 1, true},
        {"written at the horizon", horizon, horizon, false},
        {"written after it", horizon + SECOND, horizon + SECOND, false},
        {"modification time set back, changed just now", horizon - 3600 * SECOND, horizon, false},
    };
    for (const Case& c : cases) {
        struct ::stat info = file_written_at(c.mtime);
        info.st_ctim = at(c.ctime);
        std::optional<std::string> record = watcher::disk_stat_record(info, horizon, HASH);
        EXPECT_EQ(record.has_value(), c.kept) << c.what;
        if (record) {
            EXPECT_TRUE(record->ends_with("@" + HASH)) << c.what;
        }
    }
}

// Every way a file can change keeps the stat from matching its record: a change the times of
// the same tick cannot show is kept out by the horizon above, not here.
TEST(DiskStatRecord, MatchesOnlyTheSameFileAsRead) {
    const std::int64_t written = 1'600'000'000 * SECOND + 123'456'789;
    const struct ::stat read = file_written_at(written);
    const std::string record = *watcher::disk_stat_record(read, written + 10 * SECOND, HASH);
    struct Case {
        const char* what;
        std::function<void(struct ::stat&)> change;
        bool matches;
    };
    const Case cases[] = {
        {"untouched", [](struct ::stat&) {}, true},
        {"grew", [](struct ::stat& s) { s.st_size += 1; }, false},
        {"rewritten a nanosecond later",
         [](struct ::stat& s) {
             s.st_mtim.tv_nsec += 1;
             s.st_ctim.tv_nsec += 1;
         },
         false},
        // Same size, the old modification time put back: only the change time tells.
        {"rewritten, modification time restored", [](struct ::stat& s) { s.st_ctim.tv_sec += 5; }, false},
        {"replaced by another file", [](struct ::stat& s) { s.st_ino += 1; }, false},
        {"made executable", [](struct ::stat& s) { s.st_mode |= 0100; }, false},
    };
    for (const Case& c : cases) {
        struct ::stat now = read;
        c.change(now);
        EXPECT_EQ(watcher::disk_stat_matches(now, fingerprint_of(record)), c.matches) << c.what;
    }
}

// A sweep trusts the fingerprint of a record only while the row still holds the content the record
// was taken of, and takes the part before that content's hash whatever characters the part holds.
TEST(RecordedDiskStats, GiveTheFingerprintOfRecordsOfTheRowsContentOnly) {
    const db::Pool pool = db::connect(test::fresh_database_url("disk_stats"));
    std::string workspace_id;
    {
        db::Lease connection = pool.acquire();
        workspace_id =
            connection
                ->exec(R"(insert into workspaces (name, root_path) values ('Stats', $1) returning id)",
                       {db::param(test::temp_dir("disk_stats").string())})
                .text(0, 0);
    }
    const std::string project_id = workspace::ensure_project(pool, workspace_id, "Stats", "stats").id;
    struct Case {
        const char* path;
        std::optional<std::string> record;
        std::optional<std::string> fingerprint;
    };
    const Case cases[] = {
        {"kept.md", "1:100644:5:7:8@" + HASH, "1:100644:5:7:8"},
        {"older-content.md", "1:100644:5:7:8@ff99", std::nullopt},
        {"hash-without-at.md", "1:100644:5:7:8x" + HASH, std::nullopt},
        {"shorter-than-hash.md", "b12", std::nullopt},
        {"only-the-hash.md", "@" + HASH, ""},
        {"wide-characters.md", "é:∞:𝄞@" + HASH, "é:∞:𝄞"},
        {"at-inside.md", "1@2@" + HASH, "1@2"},
        {"no-record.md", std::nullopt, std::nullopt},
    };
    static constexpr std::string_view INSERT_SQL =
        R"(insert into files (project_id, rel_path, content_hash, last_commit, disk_stat) values ($1, $2, $3, 'c0', $4))";
    {
        db::Lease connection = pool.acquire();
        for (const Case& c : cases) {
            connection->exec(INSERT_SQL, {db::param(project_id), db::param(std::string(c.path)),
                                          db::param(HASH), c.record ? db::param(*c.record) : db::Param()});
        }
    }
    const auto recorded = watcher::recorded_disk_stats(pool, project_id);
    for (const Case& c : cases) {
        const auto found = recorded.find(c.path);
        const std::optional<std::string> fingerprint =
            found != recorded.end() ? std::optional(found->second) : std::nullopt;
        EXPECT_EQ(fingerprint, c.fingerprint) << c.path;
    }
}

}  // namespace
}  // namespace pelko
