#include "util/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <string>
#include <string_view>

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

// Lower-casing straight through ICU, as every text took before ASCII text got its own path.
std::string icu_lower(std::string_view text) {
    icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

TEST(UnicodeCase, LowerCaseGivesWhatIcuGivesForAsciiAndOtherTexts) {
    std::string every_ascii_byte;
    for (int c = 0; c < 0x80; ++c) every_ascii_byte += static_cast<char>(c);
    const std::string cases[] = {
        every_ascii_byte,
        std::string("NUL\0INSIDE", 10),
        "Weekly-Planning_Q3 [[Notes/Plan.MD]]",
        "already lower",
        "",
        "ÉCOLE Ünter",
        "ΣΟΦΟΣ and ASCII",
        "A\xFF",
        "İstanbul",
    };
    for (const std::string& text : cases) EXPECT_EQ(to_lower(text), icu_lower(text)) << text;
}

TEST(UnicodeText, ReplaceNulPutsTheReplacementCharacterInPlaceOfEachNul) {
    EXPECT_EQ(replace_nul(std::string("a\0b\0\0", 5)), "a\uFFFDb\uFFFD\uFFFD");
    EXPECT_EQ(replace_nul("no nul: é"), "no nul: é");
    EXPECT_EQ(replace_nul(""), "");
}

TEST(UnicodeText, Utf8PrefixCutsOnlyBetweenCharacters) {
    struct Case {
        std::string text;
        std::size_t max_bytes;
        std::string prefix;
    };
    const Case cases[] = {
        {"abcdef", 4, "abcd"}, {"abc", 10, "abc"}, {"abc", 3, "abc"},
        {"abé", 3, "ab"},                                          // é is two bytes; the cut would split it
        {"abé", 4, "abé"},     {"a日b", 2, "a"},                   // 日 is three bytes
        {"a日b", 3, "a"},      {"a日b", 4, "a日"}, {"😀x", 3, ""},  // four bytes
        {"😀x", 4, "😀"},        {"é", 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8_prefix(c.text, c.max_bytes), c.prefix) << c.text << " " << c.max_bytes;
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

// Every reader of bytes that may not be UTF-8 (file names, child output, error texts) decodes
// through these two, so a broken sequence reads the same everywhere: one U+FFFD per maximal
// ill-formed part, a NUL a character like any other.
TEST(UnicodeText, ValidatesAndDecodesLossilyAsOneTable) {
    struct Case {
        std::string_view bytes;
        bool valid;
        std::string_view lossy;
    };
    const Case cases[] = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
        {std::string_view("a\0b", 3), true, std::string_view("a\0b", 3)},
        {"\xFF", false, "\xEF\xBF\xBD"},
        {"a\x80z", false, "a\xEF\xBF\xBDz"},
        // A sequence cut short counts once.
        {"x\xE2\x82", false, "x\xEF\xBF\xBD"},
        {"\xF0\x9F\x98", false, "\xEF\xBF\xBD"},
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(decode_lossy(c.bytes), c.lossy) << testing::PrintToString(std::string(c.bytes));
    }
}

// The end of a text is read backwards while it is ASCII and forwards from the start of the
// trimmed text otherwise: both ways must find the same end, broken sequences included.
TEST(UnicodeText, TrimmingTakesUnicodeWhiteSpaceOffBothEnds) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"\xE3\x80\x80\xC2\xA0 ", ""},
        {"plain", "plain"},
        {"  a b  ", "a b"},
        {"\xE2\x80\x83x\xE2\x80\xA8", "x"},
        {" caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xC3\xA9 \xE3\x80\x80 ", "\xC3\xA9"},
        {"x\xE3\x80\x80\xC2\xA0", "x"},
        // An invalid byte is no white space; a cut sequence before an ASCII byte leaves it whole.
        {" \xFF ", "\xFF"},
        {"a\xE2\x80 ", "a\xE2\x80"},
        {"\xE2\x80z\xE3\x80\x80", "\xE2\x80z"},
        {"\xC2 \xC2\xA0", "\xC2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim_white_space(c.text), c.trimmed) << testing::PrintToString(std::string(c.text));
}

TEST(UnicodeText, AlphanumericCoversLettersAndNumbersOfEveryScript) {
    for (char32_t cp : {U'a', U'Z', U'é', U'日', U'٣', U'Ⅻ', U'½', U'7'})
        EXPECT_TRUE(is_alphanumeric(cp)) << static_cast<std::uint32_t>(cp);
    for (char32_t cp : {U' ', U'-', U'_', U'.', U'!', U'€', U'😀'})
        EXPECT_FALSE(is_alphanumeric(cp)) << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(encode(U'é'), "é");
    EXPECT_EQ(encode(U'😀'), "😀");
}

// Whatever bytes come in, what comes out is valid UTF-8 without NUL, within its bound, cut at a
// character and naming the whole length; a clean short text passes as it is.
TEST(UnicodeExcerpt, IsValidBoundedAndNamesTheWholeLength) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", 16, "plain"},
        {"caf\xC3\xA9", 16, "caf\xC3\xA9"},
        {std::string("a\0b", 3), 16,
         "a\xEF\xBF\xBD"
         "b"},
        {"last read: '\xC3'", 64, "last read: '\xEF\xBF\xBD'"},
        {"\xFA\xFB", 64, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // The cut falls inside the two bytes of é: it steps back before it.
        {"abcd\xC3\xA9"
         "fgh",
         5, "abcd\u2026 (9 bytes)"},
        {std::string(100, 'x'), 10, std::string(10, 'x') + "\u2026 (100 bytes)"},
    };
    for (const Case& c : cases) {
        const std::string out = excerpt(c.text, c.max);
        EXPECT_EQ(out, c.expected) << testing::PrintToString(c.text);
        EXPECT_TRUE(is_valid_utf8(out));
    }
}

}  // namespace
}  // namespace pelko::unicode
