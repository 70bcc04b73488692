/*
 * Checks the text form of a blob pointer, how one is read from disk, and the hashing that yields
 * one. text() writes a single exact form while parse() takes a few looser spellings, so going from
 * pointer to text and back keeps the value, but going from text to pointer and back may change the
 * bytes. read_pointer() applies the same form to a file and gives an empty result for whatever
 * does not fit, whereas sha256_file() throws when it cannot open or read.
 */
#include "sync/blobs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "index/watcher_commit.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"

namespace pelko::blobs {
namespace {

// The SHA-256 of the four bytes "test", as the first hashing check below confirms. The pointer
// tests pair it with unrelated sizes, because parsing checks form and not content.
const std::string DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The lengths follow from the fixed parts: 15 bytes of header line, 72 of digest line (7 + 64 + 1)
// and 6 around the number. One digit gives 94, and the 20 digits of UINT64_MAX give 113.
TEST(BlobPointer, TextIsThreeLinesEachEndedByALineFeed) {
    BlobPointer pointer{DIGEST, 7340032};
    EXPECT_EQ(pointer.text(), "tavlin-blob v1\nsha256 " + DIGEST + "\nsize 7340032\n");
    EXPECT_EQ((BlobPointer{DIGEST, 0}.text().size()), 94u);
    EXPECT_EQ((BlobPointer{DIGEST, UINT64_MAX}.text().size()), 113u);
    EXPECT_EQ(BlobPointer::parse(pointer.text()), pointer);
}

TEST(BlobPointer, ParseAcceptsOnlyThePointerForm) {
    const std::string head = "tavlin-blob v1\n";
    const std::string sha = "sha256 " + DIGEST + "\n";
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::uint64_t> size;
    };
    // Several refused rows would get past a weaker check. 63 digits behind an extra space still
    // make 64 characters, 18446744073709551616 is one more than UINT64_MAX and would wrap to 0,
    // and a carriage return is dropped just before a line feed but spoils the number when it
    // stands alone.
    const Case cases[] = {
        {"exact form", head + sha + "size 12\n", 12},
        {"no final line feed", head + sha + "size 12", 12},
        {"carriage returns before line feeds", "tavlin-blob v1\r\nsha256 " + DIGEST + "\r\nsize 12\r\n", 12},
        {"plus sign", head + sha + "size +12\n", 12},
        {"leading zeros", head + sha + "size 0012\n", 12},
        {"largest size", head + sha + "size 18446744073709551615\n", UINT64_MAX},
        {"size beyond 64 bits", head + sha + "size 18446744073709551616\n", std::nullopt},
        {"negative size", head + sha + "size -1\n", std::nullopt},
        {"two signs", head + sha + "size ++1\n", std::nullopt},
        {"sign alone", head + sha + "size +\n", std::nullopt},
        {"empty size", head + sha + "size \n", std::nullopt},
        {"space after size", head + sha + "size 12 \n", std::nullopt},
        {"carriage return without line feed", head + sha + "size 12\r", std::nullopt},
        {"empty fourth line", head + sha + "size 12\n\n", std::nullopt},
        {"fourth line", head + sha + "size 12\nextra\n", std::nullopt},
        {"two lines", head + sha, std::nullopt},
        {"empty text", "", std::nullopt},
        {"header with trailing space", "tavlin-blob v1 \n" + sha + "size 12\n", std::nullopt},
        {"other version", "tavlin-blob v2\n" + sha + "size 12\n", std::nullopt},
        {"upper-case digest", head + "sha256 " + std::string(64, 'A') + "\nsize 12\n", std::nullopt},
        {"short digest", head + "sha256 " + DIGEST.substr(1) + "\nsize 12\n", std::nullopt},
        {"long digest", head + "sha256 " + DIGEST + "0\nsize 12\n", std::nullopt},
        {"two spaces before digest", head + "sha256  " + DIGEST.substr(1) + "\nsize 12\n", std::nullopt},
        {"lines swapped", head + "size 12\n" + sha, std::nullopt},
        {"not UTF-8", head + sha + "size 12\n\xff", std::nullopt},
        {"over 256 bytes", head + sha + "size " + std::string(200, '0') + "12\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<BlobPointer> pointer = BlobPointer::parse(c.text);
        // A mismatch ends the test here, because the size below is read through c.size, which may
        // be empty.
        ASSERT_EQ(pointer.has_value(), c.size.has_value());
        if (pointer) {
            EXPECT_EQ(pointer->sha256, DIGEST);
            EXPECT_EQ(pointer->size, *c.size);
        }
    }
}

TEST(BlobPointer, ParseTakesTextUpTo256Bytes) {
    // Leading zeros pad the size line so the whole text is exactly 256 bytes.
    std::string prefix = "tavlin-blob v1\nsha256 " + DIGEST + "\nsize ";
    // The prefix is 92 bytes, so 161 zeros and the three bytes of "42\n" reach 256. The longer
    // text has one more zero and the same number, which leaves its length as the reason for
    // refusal.
    std::string text = prefix + std::string(256 - prefix.size() - 3, '0') + "42\n";
    ASSERT_EQ(text.size(), 256u);
    ASSERT_TRUE(BlobPointer::parse(text));
    EXPECT_EQ(BlobPointer::parse(text)->size, 42u);
    std::string longer = prefix + std::string(256 - prefix.size() - 2, '0') + "42\n";
    ASSERT_EQ(longer.size(), 257u);
    EXPECT_FALSE(BlobPointer::parse(longer));
}

namespace fs = std::filesystem;

using test::write_file;

TEST(ReadPointer, FindsAPointerOnlyInASmallRegularFile) {
    const fs::path dir = test::temp_dir("read_pointer");
    const std::string text = BlobPointer{DIGEST, 42}.text();
    write_file(dir / "pointer", text);
    write_file(dir / "crlf", "tavlin-blob v1\r\nsha256 " + DIGEST + "\r\nsize 42");
    // Leading zeros pad the size line to reach exactly 256 and 257 bytes.
    const std::string prefix = "tavlin-blob v1\nsha256 " + DIGEST + "\nsize ";
    write_file(dir / "exactly-256", prefix + std::string(256 - prefix.size() - 3, '0') + "42\n");
    write_file(dir / "over-256", prefix + std::string(257 - prefix.size() - 3, '0') + "42\n");
    write_file(dir / "text", "hello\n");
    fs::create_directories(dir / "folder");
    fs::create_symlink(dir / "pointer", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // A plain blocking open for reading waits on a FIFO that has no writer, so a read_pointer()
    // that opened it that way would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        bool pointer;
    };
    // A link counts as the file it leads to. The names "nowhere" and "missing" are not created,
    // and both must give an empty result, not an exception.
    const Case cases[] = {
        {"pointer", true}, {"crlf", true},    {"link", true},      {"exactly-256", true}, {"over-256", false},
        {"text", false},   {"folder", false}, {"dangling", false}, {"missing", false},    {"fifo", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<BlobPointer> pointer = read_pointer(dir / c.name);
        EXPECT_EQ(pointer.has_value(), c.pointer);
        if (pointer) {
            EXPECT_EQ(*pointer, (BlobPointer{DIGEST, 42}));
        }
    }
}

TEST(Sha256File, HashesEveryByteAcrossChunks) {
    const fs::path dir = test::temp_dir("sha256_file");
    write_file(dir / "test", "test");
    write_file(dir / "empty", "");
    // One byte past two whole chunks, so the last read is short.
    std::string long_text;
    for (std::size_t i = 0; i < 2 * HASH_CHUNK_SIZE + 1; ++i) long_text += static_cast<char>('a' + i % 26);
    write_file(dir / "long", long_text);

    EXPECT_EQ(sha256_file(dir / "test"), (BlobPointer{DIGEST, 4}));
    EXPECT_EQ(sha256_file(dir / "empty"),
              (BlobPointer{"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0}));
    // The digest of the bytes hashed in one piece by the commit path's own helper.
    EXPECT_EQ(sha256_file(dir / "long"),
              (BlobPointer{watcher::hash_content(long_text), 2 * HASH_CHUNK_SIZE + 1}));
}

// Opening a directory for reading succeeds on Linux and the read then fails with EISDIR, so the
// second half reaches the read error, whose text carries no path.
TEST(Sha256File, OpenFailureNamesThePathAndReadFailureIsTheSystemError) {
    const fs::path dir = test::temp_dir("sha256_fail");
    try {
        sha256_file(dir / "missing");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.full(),
                  "open for hashing: " + (dir / "missing").string() + ": No such file or directory");
    }
    try {
        sha256_file(dir);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.full(), "Is a directory");
    }
}

}  // namespace
}  // namespace pelko::blobs
