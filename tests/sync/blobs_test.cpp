#include "sync/blobs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelko::blobs {
namespace {

const std::string DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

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
    std::string text = prefix + std::string(256 - prefix.size() - 3, '0') + "42\n";
    ASSERT_EQ(text.size(), 256u);
    ASSERT_TRUE(BlobPointer::parse(text));
    EXPECT_EQ(BlobPointer::parse(text)->size, 42u);
    std::string longer = prefix + std::string(256 - prefix.size() - 2, '0') + "42\n";
    ASSERT_EQ(longer.size(), 257u);
    EXPECT_FALSE(BlobPointer::parse(longer));
}

}  // namespace
}  // namespace pelko::blobs
