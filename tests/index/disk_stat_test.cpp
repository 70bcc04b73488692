#include "index/disk_stat.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pelko {
namespace {

constexpr std::int64_t SECOND = 1'000'000'000;
const std::string HASH = "ab12";

struct ::timespec at(std::int64_t nanos) { return {static_cast<time_t>(nanos / SECOND), static_cast<long>(nanos % SECOND)}; }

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
        {"rewritten a nanosecond later", [](struct ::stat& s) { s.st_mtim.tv_nsec += 1; s.st_ctim.tv_nsec += 1; }, false},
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

}  // namespace
}  // namespace pelko
