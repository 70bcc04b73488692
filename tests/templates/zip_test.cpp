/*
 * Checks the archives that templates::zip_dir writes by reading them back with libzip instead of
 * with the program's own reader. Each test builds a small folder tree in a temporary directory of
 * its own, packs it, and compares the names, contents, modes and dates of the entries. The tests
 * hold the packer to output that depends on names and contents alone, so that file modes, file
 * times, links and empty folders do not show. The last test covers the calls that must fail and
 * the text they fail with.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "templates/templates.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;

// One entry as libzip reads it back.
struct Entry {
    // The mode is the Unix one, type bits included, and the time is in local time.
    std::string content;
    std::uint16_t method = 0;
    std::uint32_t mode = 0;
    std::tm time{};
};

// The archive's entries by name in archive order, read with libzip; fails the test when the file
// is no archive.
std::vector<std::pair<std::string, Entry>> read_back(const fs::path& zip) {
    std::vector<std::pair<std::string, Entry>> entries;
    int code = 0;
    // ZIP_CHECKCONS has libzip check the archive's structure more strictly and refuse one that is
    // inconsistent, so opening it is a test in itself.
    zip_t* archive = zip_open(zip.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and the
    // list returned empty.
    EXPECT_NE(archive, nullptr) << "libzip error " << code;
    if (archive == nullptr) return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        const auto at = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_index(archive, at, 0, &stat);
        Entry entry;
        entry.method = stat.comp_method;
        const std::time_t mtime = stat.mtime;
        // Zip dates carry no time zone and libzip reads them as local time; turning them back with
        // localtime gives the date as stored, wherever the test runs.
        localtime_r(&mtime, &entry.time);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive, at, 0, &system, &attributes);
        EXPECT_EQ(system, ZIP_OPSYS_UNIX);
        // For Unix entries the mode sits in the upper 16 bits of the external attributes.
        entry.mode = attributes >> 16;
        entry.content.resize(stat.size);
        zip_file_t* file = zip_fopen_index(archive, at, 0);
        EXPECT_EQ(zip_fread(file, entry.content.data(), stat.size), static_cast<zip_int64_t>(stat.size));
        zip_fclose(file);
        entries.emplace_back(stat.name, entry);
    }
    zip_close(archive);
    return entries;
}

std::vector<std::string> names(const std::vector<std::pair<std::string, Entry>>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.first);
    return out;
}

// A package folder "pkg" and the place for its zip beside it.
class ZipDir : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run side by side apart.
        base_ = fs::temp_directory_path() / ("tavlin-zip-test-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        source_ = base_ / "pkg";
        // Beside the source and not in it, or the archive could end up among the files to pack.
        zip_ = base_ / "pkg.zip";
        fs::create_directories(source_);
    }
    void TearDown() override { fs::remove_all(base_); }

    fs::path base_;
    fs::path source_;
    fs::path zip_;
};

TEST_F(ZipDir, EveryEntryIsDeflated0644AndDated1980WhateverTheFile) {
    write_file(source_ / "template.json", "{\"slug\": \"notes\"}");
    write_file(source_ / "content" / "notes" / "a.md", std::string(10'000, 'a'));
    // An executable file and one dated 400 days ahead: a packer that copied modes or times would
    // show it below.
    fs::permissions(source_ / "content" / "notes" / "a.md", fs::perms(0755));
    fs::last_write_time(source_ / "template.json",
                        fs::file_time_type::clock::now() + std::chrono::hours(24 * 400));
    templates::zip_dir(source_, zip_);
    const auto entries = read_back(zip_);
    EXPECT_EQ(names(entries), (std::vector<std::string>{"template.json", "content/notes/a.md"}));
    for (const auto& [name, entry] : entries) {
        EXPECT_EQ(entry.method, ZIP_CM_DEFLATE) << name;
        // 0100000 marks a regular file, and 0644 is its permissions.
        EXPECT_EQ(entry.mode, 0100644u) << name;
        // tm_year counts from 1900 and tm_mon from 0, so this is 1 January 1980, the earliest date
        // a zip can hold.
        EXPECT_EQ(entry.time.tm_year, 80) << name;
        EXPECT_EQ(entry.time.tm_mon, 0) << name;
        EXPECT_EQ(entry.time.tm_mday, 1) << name;
        EXPECT_EQ(entry.time.tm_hour + entry.time.tm_min + entry.time.tm_sec, 0) << name;
    }
    EXPECT_EQ(entries[0].second.content, "{\"slug\": \"notes\"}");
    EXPECT_EQ(entries[1].second.content, std::string(10'000, 'a'));
}

TEST_F(ZipDir, FoldersLinksAndEmptinessLeaveNoTrace) {
    write_file(source_ / "a.txt", "a");
    fs::create_directories(source_ / "empty" / "deeper");
    write_file(base_ / "outside" / "secret.txt", "secret");
    fs::create_symlink(base_ / "outside" / "secret.txt", source_ / "file-link");
    fs::create_symlink(base_ / "outside", source_ / "folder-link");
    // A link to nothing must be passed over as well, not end the call with an error.
    fs::create_symlink(base_ / "nowhere", source_ / "dangling");
    templates::zip_dir(source_, zip_);
    EXPECT_EQ(names(read_back(zip_)), std::vector<std::string>{"a.txt"});

    const fs::path empty = base_ / "bare";
    fs::create_directories(empty);
    // A folder without files still gives a readable archive, with no entries.
    templates::zip_dir(empty, base_ / "bare.zip");
    EXPECT_TRUE(read_back(base_ / "bare.zip").empty());
    EXPECT_TRUE(fs::exists(base_ / "bare.zip"));
}

TEST_F(ZipDir, AnExistingFileIsReplacedAndTwoRunsAgree) {
    write_file(zip_, std::string(100'000, 'z'));
    write_file(source_ / "template.json", "{}");
    write_file(source_ / "content" / "b" / "x.md", "x");
    write_file(source_ / "content" / "a" / "y.md", "y");
    templates::zip_dir(source_, zip_);
    const auto first = read_back(zip_);
    EXPECT_EQ(first.size(), 3u);
    // The old file was 100,000 bytes long; a smaller result shows that none of it is left behind
    // the new archive.
    EXPECT_LT(fs::file_size(zip_), 100'000u);
    templates::zip_dir(source_, base_ / "again.zip");
    const auto second = read_back(base_ / "again.zip");
    ASSERT_EQ(names(first), names(second));
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(std::mktime(const_cast<std::tm*>(&first[i].second.time)),
                  std::mktime(const_cast<std::tm*>(&second[i].second.time)));
    }
    // A folder's files come before its sub-folders'.
    EXPECT_EQ(names(first).front(), "template.json");
}

TEST_F(ZipDir, FailuresEndTheCallWithTheirReason) {
    write_file(source_ / "a.txt", "a");
    EXPECT_THAT(error_message([&] { templates::zip_dir(source_, base_ / "no-such-folder" / "pkg.zip"); }),
                ::testing::HasSubstr((base_ / "no-such-folder" / "pkg.zip").string() + ": "));
    // Two names that the UTF-8 replacement makes equal: the writer's refusal passes through.
    write_file(base_ / "twins" / "\xff", "one");
    // Neither byte is valid UTF-8, so both names become U+FFFD and the second entry clashes with
    // the first.
    write_file(base_ / "twins" / "\xfe", "two");
    EXPECT_THAT(error_message([&] { templates::zip_dir(base_ / "twins", base_ / "twins.zip"); }),
                ::testing::StartsWith("zip \uFFFD: "));
    // Too large for a zip without its large-file extension: refused before it is read.
    write_file(source_ / "content" / "huge.bin", "");
    // 4,294,967,296 is 2^32, one more than 32 bits can hold and so the smallest size that must be
    // refused.
    fs::resize_file(source_ / "content" / "huge.bin", 4'294'967'296);
    EXPECT_EQ(error_message([&] { templates::zip_dir(source_, zip_); }),
              "zip content/huge.bin: file is larger than 4294967295 bytes");
}

}  // namespace
}  // namespace pelko::test
