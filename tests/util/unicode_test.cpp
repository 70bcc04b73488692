#include "util/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace pelko::unicode {
namespace {

TEST(UnicodeCase, MapsAndFoldsWithFullUnicodeRules) {
    struct Case {
        const char* in;
        const char* lower;
        const char* upper;
        const char* folded;
    };
    const Case cases[] = {
        {"Hello", "hello", "HELLO", "hello"},
        {"Straße", "straße", "STRASSE", "strasse"},
        {"ÜBER Café", "über café", "ÜBER CAFÉ", "über café"},
        {"ΣΟΦΟΣ", "σοφος", "ΣΟΦΟΣ", "σοφοσ"},
        {"İ", "i̇", "İ", "i̇"},
        {"日本", "日本", "日本", "日本"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
        EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
        EXPECT_EQ(fold_case(c.in), c.folded) << c.in;
    }
    EXPECT_EQ(fold_case("STRASSE"), fold_case("straße"));
}

TEST(UnicodeNormalisation, ComposesAndFoldsCompatibilityForms) {
    const std::string decomposed = "e\xCC\x81";  // e + combining acute
    EXPECT_EQ(nfc(decomposed), "é");
    EXPECT_EQ(nfc("é"), "é");
    EXPECT_EQ(nfkc("ﬁ"), "fi");
    EXPECT_EQ(nfc("ﬁ"), "ﬁ");
    EXPECT_EQ(nfkc("①"), "1");
}

TEST(UnicodeText, InvalidBytesReadAsReplacementCharacters) {
    EXPECT_FALSE(
        is_valid_utf8("a\xFF"
                      "b"));
    EXPECT_TRUE(is_valid_utf8("ok ✓"));
    EXPECT_EQ(to_lower("A\xFF"), "a\xEF\xBF\xBD");
    std::u32string cps;
    for_each_code_point("aé\xC3", [&](char32_t cp, std::size_t, std::size_t) { cps += cp; });
    EXPECT_EQ(cps, U"aé\uFFFD");
}

TEST(UnicodeText, AlphanumericCoversLettersAndNumbersOfEveryScript) {
    for (char32_t cp : {U'a', U'Z', U'é', U'日', U'٣', U'Ⅻ', U'½', U'7'})
        EXPECT_TRUE(is_alphanumeric(cp)) << static_cast<std::uint32_t>(cp);
    for (char32_t cp : {U' ', U'-', U'_', U'.', U'!', U'€', U'😀'})
        EXPECT_FALSE(is_alphanumeric(cp)) << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(encode(U'é'), "é");
    EXPECT_EQ(encode(U'😀'), "😀");
}

}  // namespace
}  // namespace pelko::unicode
