#include "index/binary_copy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelko::binary_copy {
namespace {

// A UUID field is its length (16, in network byte order) and its sixteen bytes; anything but a
// UUID's 32 digits leaves what was written before it untouched, a digit too many included; the
// bytes alone are read the same way.
TEST(BinaryCopy, UuidFieldIsWrittenOnlyForAUuid) {
    const std::string bytes("\x12\x3e\x45\x67\xe8\x9b\x12\xd3\xa4\x56\x42\x66\x14\x17\x40\x00", 16);
    const std::string field = std::string("\0\0\0\x10", 4) + bytes;
    struct Case {
        const char* text;
        bool taken;
    };
    const Case cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", true},
        {"123E4567-E89B-12D3-A456-426614174000", true},
        {"123e4567e89b12d3a456426614174000", true},
        {"123e4567-e89b-12d3-a456-4266141740", false},
        {"123e4567-e89b-12d3-a456-42661417400", false},
        {"123e4567-e89b-12d3-a456-4266141740000", false},
        {"123e4567-e89b-12d3-a456-42661417400000", false},
        {"123e4567-e89b-12d3-a456-42661417400g", false},
        {"", false},
    };
    for (const Case& c : cases) {
        std::string out = "before";
        EXPECT_EQ(uuid(out, c.text), c.taken) << c.text;
        EXPECT_EQ(out, c.taken ? "before" + field : "before") << c.text;
        EXPECT_EQ(uuid_bytes(c.text), c.taken ? std::optional<std::string>(bytes) : std::nullopt) << c.text;
    }
}

}  // namespace
}  // namespace pelko::binary_copy
