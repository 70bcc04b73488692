#include "util/record_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "util/json.hpp"

namespace pelko::record {
namespace {

using json::TextWriter;

struct Badge {
    std::string label;
    std::optional<std::string> colour;

    static constexpr auto FIELDS = std::tuple{
        field("label", &Badge::label),
        field("colour", &Badge::colour).omit_empty(),
    };
    nlohmann::ordered_json to_json() const { return write(*this); }
};

// One member of each kind a record holds, with the policies that change what is written.
struct Entry {
    std::string name;
    std::optional<std::string> note;     // written as null
    std::optional<std::string> removed;  // left out when empty
    std::int64_t offset = 0;
    std::uint32_t count = 0;
    double weight = 0;
    bool pinned = false;
    json::Json extra;  // an object of std::map: its keys come sorted
    std::optional<json::Json> data;
    std::optional<Badge> badge;
    std::vector<Badge> badges;
    std::vector<std::string> aliases;
    std::string internal;  // only a row holds it

    static constexpr auto FIELDS = std::tuple{
        field("name", &Entry::name),
        field("note", &Entry::note),
        field("removed", &Entry::removed).omit_empty(),
        field("offset", &Entry::offset),
        field("count", &Entry::count),
        field("weight", &Entry::weight),
        field("pinned", &Entry::pinned),
        field("extra", &Entry::extra),
        field("data", &Entry::data),
        field("badge", &Entry::badge),
        field("badges", &Entry::badges),
        field("aliases", &Entry::aliases),
        field("internal", &Entry::internal, "internal").only_in_rows(),
    };
    nlohmann::ordered_json to_json() const { return write(*this); }
};

// Texts that each escape differently: quotes, backslashes (one already before an escape), every
// kind of control character, NUL, DEL, UTF-8 of two to four bytes, and the empty text.
const std::string HOSTILE[] = {
    "",
    "say \"hi\"",
    R"(C:\temp\"x\"\\)",
    std::string("nul\0inside", 10),
    "\b\f\n\r\t\x01\x1f\x7f",
    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x85",
    "\\u0041 is not A",
};

std::vector<Entry> fixture() {
    std::vector<Entry> entries;
    entries.push_back(Entry{});
    for (const std::string& text : HOSTILE) {
        entries.push_back(Entry{.name = text,
                                .note = text,
                                .removed = text,
                                .offset = -9007199254740993,
                                .count = 4294967295u,
                                .weight = 0.1,
                                .pinned = true,
                                .extra = {{"z", text}, {"a", {1, 2.5, nullptr}}},
                                .data = json::Json(nullptr),
                                .badge = Badge{text, text},
                                .badges = {Badge{text, std::nullopt}, Badge{"b", "red"}},
                                .aliases = {text, "x"},
                                .internal = "never written"});
    }
    entries.push_back(Entry{.weight = 1e300, .data = json::Json::object(), .badges = {}});
    entries.push_back(Entry{.weight = -2.0, .data = json::Json::array({"\"", "\\"})});
    return entries;
}

TEST(RecordText, WritesTheBytesDumpWritesOfTheTree) {
    const std::vector<Entry> entries = fixture();
    const std::string expected = json::array_of(entries).dump();
    EXPECT_EQ(dump(entries), expected);
    EXPECT_EQ(dump(std::vector<Entry>{}), "[]");

    // The quoted form is that text escaped as a string's content, as a message carrying it needs.
    std::string quoted;
    json::append_quoted(quoted, expected);
    EXPECT_EQ("\"" + dump(entries, TextWriter::Form::Quoted) + "\"", quoted);
}

// Plain runs are passed eight bytes at a time, so each byte that escapes, or that only the UTF-8
// check has to see, is put at every place of texts longer and shorter than a word.
TEST(RecordText, EveryByteThatMattersIsSeenWhereverItStandsInAText) {
    const std::string bytes_that_matter[] = {"\"",   "\\", std::string(1, '\0'), "\x1f",        "\n",
                                             "\x7f", " ",  "\xc3\xa9",           "\xe2\x82\xac"};
    std::vector<Badge> badges;
    for (const std::string& byte : bytes_that_matter) {
        for (std::size_t length = 0; length <= 20; ++length) {
            for (std::size_t at = 0; at <= length; ++at) {
                std::string text(length, 'a');
                text.insert(at, byte);
                badges.push_back(Badge{text, text + text});
            }
        }
    }
    const std::string expected = json::array_of(badges).dump();
    EXPECT_EQ(dump(badges), expected);
    std::string quoted;
    json::append_quoted(quoted, expected);
    EXPECT_EQ("\"" + dump(badges, TextWriter::Form::Quoted) + "\"", quoted);

    for (std::size_t at = 0; at <= 20; ++at) {
        std::string text(20, 'a');
        text.insert(at, "\x80");
        const std::vector<Badge> bad{Badge{text, std::nullopt}};
        EXPECT_EQ(dump(bad), json::array_of(bad).dump(-1, ' ', false, json::Json::error_handler_t::replace))
            << "a stray continuation byte at " << at;
    }
}

// A text that is not UTF-8 is written with U+FFFD in place of each bad sequence, never failing the
// listing that carries it; in either form it reads back as the mended text.
TEST(RecordText, TextThatIsNotUtf8IsWrittenMended) {
    for (const TextWriter::Form form : {TextWriter::Form::Plain, TextWriter::Form::Quoted}) {
        const std::vector<Entry> entries = {Entry{.name = "ok"}, Entry{.name = "a\x80"}};
        std::string text = dump(entries, form);
        if (form == TextWriter::Form::Quoted)
            text = json::parse_strict("\"" + text + "\"").get<std::string>();
        EXPECT_EQ(json::parse_strict(text)[1]["name"], "a\xEF\xBF\xBD");
    }
}

}  // namespace
}  // namespace pelko::record
