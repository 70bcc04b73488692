#include "util/yaml.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "support/errors.hpp"

namespace pelko::yaml {
namespace {

struct ScalarCase {
    const char* text;
    Json expected;
};

TEST(YamlScalars, PlainScalarsResolveByTheCoreSchema) {
    const ScalarCase cases[] = {
        {"v: true", true},
        {"v: True", true},
        {"v: TRUE", true},
        {"v: false", false},
        {"v: FALSE", false},
        {"v: yes", "yes"},
        {"v: no", "no"},
        {"v: on", "on"},
        {"v: off", "off"},
        {"v: y", "y"},
        {"v: tRUE", "tRUE"},
        {"v: ~", nullptr},
        {"v: null", nullptr},
        {"v: Null", nullptr},
        {"v: NULL", nullptr},
        {"v:", nullptr},
        {"v: nULL", "nULL"},
        {"v: 42", 42},
        {"v: -7", -7},
        {"v: +3", 3},
        {"v: 007", 7},
        {"v: 0o17", 15},
        {"v: 0x1F", 31},
        {"v: 1.5", 1.5},
        {"v: 1e3", 1000.0},
        {"v: .5", 0.5},
        {"v: -2.", -2.0},
        {"v: 1_000", "1_000"},
        {"v: 0b101", "0b101"},
        {"v: 12:30", "12:30"},
        {"v: 2024-01-02", "2024-01-02"},
        {"v: 1.2.3", "1.2.3"},
        {"v: hello world", "hello world"},
    };
    for (const auto& c : cases) {
        Json v = parse_json(c.text);
        EXPECT_EQ(v.at("v"), c.expected) << c.text;
        EXPECT_EQ(v.at("v").type(), c.expected.type()) << c.text;
    }
}

TEST(YamlScalars, QuotedBlockAndStrTaggedScalarsAreAlwaysText) {
    const ScalarCase cases[] = {
        {"v: 'true'", "true"},
        {"v: \"42\"", "42"},
        {"v: ''", ""},
        {"v: '~'", "~"},
        {"v: \"null\"", "null"},
        {"v: !!str 5", "5"},
        {"v: |\n  true\n", "true\n"},
        {"v: >-\n  1.5\n", "1.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).at("v"), c.expected) << c.text;
}

TEST(YamlScalars, SpecialFloatsAndHugeIntegers) {
    Json v = parse_json("a: .inf\nb: -.Inf\nc: .nan\nd: 18446744073709551615\n");
    EXPECT_TRUE(std::isinf(v["a"].get<double>()) && v["a"].get<double>() > 0);
    EXPECT_TRUE(std::isinf(v["b"].get<double>()) && v["b"].get<double>() < 0);
    EXPECT_TRUE(std::isnan(v["c"].get<double>()));
    EXPECT_TRUE(v["d"].is_number_unsigned());
    EXPECT_EQ(v["d"].get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_EQ(parse_json("v: -9223372036854775808")["v"].get<std::int64_t>(), INT64_MIN);
    // Past 64 bits an integer keeps its digits as written, and the writer quotes them so that
    // another reader takes the same text, never a rounded double.
    const std::string huge[] = {"99999999999999999999999", "-18446744073709551616", "+18446744073709551616",
                                "0x1FFFFFFFFFFFFFFFFF"};
    for (const std::string& digits : huge) {
        SCOPED_TRACE(digits);
        const Json read = parse_json("v: " + digits);
        EXPECT_EQ(read["v"], digits);
        const std::optional<std::vector<FlatEntry>> flat = read_flat("v: " + digits + "\n");
        ASSERT_TRUE(flat.has_value());
        EXPECT_EQ(flat_json(*flat), read);
        EXPECT_EQ(parse_json(emit(read)), read) << emit(read);
    }
}

TEST(YamlDuplicates, RepeatedKeysAreRefusedAtAnyDepth) {
    struct Case {
        const char* text;
        const char* key;
        int depth;
    };
    const Case cases[] = {
        {"a: 1\na: 2\n", "a", 0},
        {"a: 1\nb:\n  c: 1\n  c: 2\n", "c", 1},
        {"l:\n  - x: 1\n    x: 2\n", "x", 2},
        {"1: a\n'1': b\n", "1", 0},  // different YAML keys, the same JSON key
        {"{a: 1, a: 1}", "a", 0},
    };
    for (const auto& c : cases) {
        try {
            load(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const DuplicateKeyError& e) {
            EXPECT_EQ(e.key(), c.key) << c.text;
            EXPECT_EQ(e.depth(), c.depth) << c.text;
            EXPECT_NE(e.message().find("duplicate key `" + std::string(c.key) + "`"), std::string::npos);
            EXPECT_NE(e.message().find("line"), std::string::npos) << e.message();
        }
    }
}

TEST(YamlParse, BrokenTextFailsWithItsPosition) {
    for (const char* text :
         {"a: [1, 2\n", "a: b: c\n", "- a\nb: 1\n", "a: *missing\n", "a: 1\n---\nb: 2\n"}) {
        try {
            load(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const DuplicateKeyError&) {
            ADD_FAILURE() << "reported as duplicate: " << text;
        } catch (const ParseError& e) {
            EXPECT_FALSE(e.message().empty());
        }
    }
    try {
        load("a: 1\nb: [1, 2\n");
        ADD_FAILURE();
    } catch (const ParseError& e) {
        EXPECT_NE(e.message().find("at line"), std::string::npos) << e.message();
    }
}

TEST(YamlParse, EmptyAndCommentOnlyTextIsNull) {
    EXPECT_TRUE(parse_json("").is_null());
    EXPECT_TRUE(parse_json("# only a comment\n").is_null());
}

TEST(YamlParse, OrderedJsonKeepsTheFileOrderAndJsonSortsByBytes) {
    const char* text = "b: 1\nZ: 2\n_: 3\na: 4\n";
    OrderedJson ordered = parse_ordered_json(text);
    std::string keys;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys += it.key();
    EXPECT_EQ(keys, "bZ_a");
    Json sorted = parse_json(text);
    keys.clear();
    for (auto it = sorted.begin(); it != sorted.end(); ++it) keys += it.key();
    EXPECT_EQ(keys, "Z_ab");
}

TEST(YamlEmit, WritesTheStableBlockForm) {
    OrderedJson v =
        OrderedJson::parse(R"({"b": 1, "a": [1, "x", {"k": true, "m": null}, [2]], "e": {}, "f": [],
        "n": {"deep": {"x": 1.0}}})");
    EXPECT_EQ(emit(v),
              "b: 1\n"
              "a:\n"
              "  - 1\n"
              "  - x\n"
              "  - k: true\n"
              "    m: null\n"
              "  - - 2\n"
              "e: {}\n"
              "f: []\n"
              "'n':\n"
              "  deep:\n"
              "    x: 1.0\n");
}

TEST(YamlEmit, TextsThatWouldReadAsSomethingElseAreQuoted) {
    const char* texts[] = {"true",
                           "True",
                           "null",
                           "~",
                           "",
                           "42",
                           "007",
                           "1e3",
                           "-1.5",
                           ".inf",
                           ".nan",
                           "0x1F",
                           "0o7",
                           "- item",
                           "key: value",
                           "a #comment",
                           "#tag",
                           "*alias",
                           "&anchor",
                           "!tag",
                           "[x]",
                           "{x}",
                           "a, b",
                           "it's",
                           "'quoted'",
                           "\"dq\"",
                           " lead",
                           "trail ",
                           "ends:",
                           "---",
                           "...",
                           "|",
                           ">",
                           "%x",
                           "@x",
                           "`x",
                           "?",
                           "tab\there",
                           "bell\x07",
                           "nel\xC2\x85x",
                           "line\xE2\x80\xA8sep",
                           "\xEF\xBB\xBF"
                           "bom",
                           "back\\slash"};
    for (const char* t : texts) {
        std::string out = emit(Json{{"v", t}});
        Json back = parse_json(out);
        EXPECT_EQ(back.at("v"), Json(t)) << out;
        EXPECT_TRUE(back.at("v").is_string()) << out;
    }
    EXPECT_EQ(emit(Json{{"v", "true"}}), "v: 'true'\n");
    EXPECT_EQ(emit(Json{{"v", "007"}}), "v: '007'\n");
    EXPECT_EQ(emit(Json{{"v", "plain text"}}), "v: plain text\n");
}

TEST(YamlEmit, MultiLineTextsRoundTripAsLiteralBlocks) {
    const char* texts[] = {"a\nb",      "a\nb\n",   "a\n\nb\n\n\n", "x\n  indented\n",  "first\n\n",
                           "\nleading", " lead\nx", "a\r\nb",       "k: v\n- x\n---\n", "tab\tin\nblock"};
    for (const char* t : texts) {
        std::string out = emit(Json{{"v", t}, {"w", 1}});
        Json back = parse_json(out);
        EXPECT_EQ(back.at("v"), Json(t)) << out;
        EXPECT_EQ(back.at("w"), 1) << out;
    }
    EXPECT_EQ(emit(Json{{"v", "a\nb"}}), "v: |-\n  a\n  b\n");
    // Block scalars inside sequences take the item's indentation.
    Json list = Json{{"l", Json::array({"one\ntwo", "x"})}};
    EXPECT_EQ(parse_json(emit(list)), list);
}

TEST(YamlEmit, ValuesRoundTripThroughEmitAndParse) {
    const char* docs[] = {
        R"({"n": 0, "neg": -12, "big": 9223372036854775807, "u": 18446744073709551615, "f": 0.1, "g": 1e300,
            "h": -0.0, "whole": 3.0})",
        R"({"nested": {"list": [[], {}, [[1, [2]]], {"a": {"b": {"c": ["d"]}}}], "t": "über ✓ 日本"}})",
        R"({"keys": {"true": 1, "1": 2, "": 3, "a: b": 4, "- x": 5, "#": 6}})",
    };
    for (const char* d : docs) {
        Json v = Json::parse(d);
        EXPECT_EQ(parse_json(emit(v)), v) << emit(v);
    }
}

TEST(YamlEmit, LoneScalarsEndInALineFeed) {
    EXPECT_EQ(emit(Json(5)), "5\n");
    EXPECT_EQ(emit(Json("true")), "'true'\n");
    EXPECT_EQ(emit(Json::object()), "{}\n");
    EXPECT_EQ(parse_json(emit(Json("two\nlines"))), Json("two\nlines"));
}

// A YAML text is UTF-8 (or UTF-16 or UTF-32, which the bytes of a UTF-16 byte-order mark would
// announce): bytes that are not, as the fuzzer found, are refused at their line rather than read as
// other characters or, in a plain scalar, as no text at all.
TEST(YamlParse, TextsThatAreNotUtf8AreRefusedAtTheirLine) {
    const std::pair<std::string, const char*> cases[] = {
        {std::string("\n\xFE\xFF\xFF\xD6\x37", 6), "line 2, column 1"},
        {"a: x\nb: \xFF\xFEx\n", "line 2, column 4"},
        {"a: 'caf\xE9'\n", "line 1, column 8"},
        {"- ok\n- \xED\xA0\x80\n", "line 2, column 3"},
    };
    for (const auto& [text, where] : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        try {
            load(text);
            ADD_FAILURE() << "read";
        } catch (const ParseError& e) {
            EXPECT_NE(std::string(e.what()).find("not UTF-8"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(where), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(parse_json("k: caf\xC3\xA9 \xF0\x9F\x99\x82\n")["k"], "caf\xC3\xA9 \xF0\x9F\x99\x82");
}

// Nested anchors where each level holds ten aliases to the one before: `levels` levels
// expand to 10^levels leaves in a text of a few hundred bytes.
std::string laughs(int levels) {
    std::string text = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (int level = 1; level < levels; ++level) {
        std::string previous = "*l" + std::to_string(level - 1);
        std::string name = "l" + std::to_string(level);
        text += name + ": &" + name + " [";
        for (int i = 0; i < 10; ++i) text += (i ? ", " : "") + previous;
        text += "]\n";
    }
    return text;
}

void expect_refused(const std::function<void()>& run, const std::string& fragment) {
    try {
        run();
        ADD_FAILURE() << "expected a ParseError mentioning " << fragment;
    } catch (const ParseError& e) {
        EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
    }
}

TEST(YamlBudget, AliasBombIsRefusedAsInvalidYaml) {
    std::string bomb = laughs(9);
    ASSERT_LT(bomb.size(), 1000u);
    const std::string message = "expands to more than " + std::to_string(NODE_BUDGET) + " nodes";
    expect_refused([&] { parse_ordered_json(bomb); }, message);
}

TEST(YamlBudget, SelfReferencingAnchorIsRefusedInsteadOfRecursingForever) {
    for (const char* text : {"a: &x [1, *x]", "a: &x {k: *x}"}) {
        expect_refused([&] { load(text); }, "nests deeper than 2000 levels");
    }
}

TEST(YamlBudget, AliasesWithinTheBudgetExpandIntoEveryUse) {
    Json v =
        parse_json("base: &base {x: 1, y: [a, b]}\nfirst: *base\nnested: {inner: *base, list: [*base]}\n");
    Json base = {{"x", 1}, {"y", Json::array({"a", "b"})}};
    EXPECT_EQ(v.at("base"), base);
    EXPECT_EQ(v.at("first"), base);
    EXPECT_EQ(v.at("nested").at("inner"), base);
    EXPECT_EQ(v.at("nested").at("list"), Json::array({base}));

    // Five levels expand to 100,000 leaves: large, yet within the budget.
    Json big = parse_json(laughs(5));
    ASSERT_EQ(big.at("l4").size(), 10u);
    EXPECT_EQ(big.at("l4")[9][9][9][9][9], "lol");
}

TEST(YamlBudget, LargePlainDocumentConvertsWhole) {
    // Five nodes an item: about 250,000 in all, most of the budget.
    const int items = 50'000;
    std::string text = "items:\n";
    for (int i = 0; i < items; ++i)
        text += "  - name: item " + std::to_string(i) + "\n    n: " + std::to_string(i) + "\n";
    OrderedJson v = parse_ordered_json(text);
    ASSERT_EQ(v.at("items").size(), static_cast<std::size_t>(items));
    EXPECT_EQ(v.at("items")[items - 1].at("name"), "item 49999");
    EXPECT_EQ(v.at("items")[items - 1].at("n"), items - 1);
}

// Twenty kilobytes: one anchored text of 19,000 bytes behind five levels of ten aliases,
// which would expand to 100,000 copies of it, 1.9 GB.
std::string anchored_text_bomb() {
    std::string text = "t: &l0 \"" + std::string(19'000, 'x') + "\"\n";
    for (int level = 1; level <= 5; ++level) {
        std::string name = "l" + std::to_string(level);
        text += name + ": &" + name + " [";
        for (int i = 0; i < 10; ++i) text += (i ? ", *l" : "*l") + std::to_string(level - 1);
        text += "]\n";
    }
    return text;
}

// Texts from outside that once hung the reader, overflowed its stack or filled memory: each
// now ends at once in a ParseError mentioning `fragment`, or reads as `value`.
TEST(YamlHostile, TextsThatOnceHungOrCrashedGiveAnErrorOrTheirValue) {
    const std::string digits(26'000, '7');
    struct Case {
        std::string name;
        std::string text;
        std::string fragment;  // empty: the text is valid and reads as `value`
        Json value = nullptr;
    };
    const Case cases[] = {
        {"lone comma", ",", "at line 1, column 1"},
        {"lone closing bracket", "]", "at line 1"},
        {"comma after a document", "a: 1\n,\n", "at line"},
        {"comma after a list", "- a\n- b\n,", "at line"},
        {"comma after a document marker", "---\n,", "at line"},
        {"long plain integer", "v: " + digits, "", {{"v", digits}}},
        {"long negative integer", "v: -" + digits, "", {{"v", "-" + digits}}},
        {"long plain float", "v: 0." + digits, "", {{"v", 7.0 / 9.0}}},
        {"long exponent", "v: 1e-" + digits, "", {{"v", 0.0}}},
        {"long text of digits and dots",
         "v: " + digits + "." + digits + ".",
         "",
         {{"v", digits + "." + digits + "."}}},
        {"anchored text behind aliases", anchored_text_bomb(), "bytes of text with its aliases"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fragment.empty()) {
            EXPECT_EQ(parse_json(c.text), c.value);
            continue;
        }
        expect_refused([&] { parse_json(c.text); }, c.fragment);
    }
    expect_refused([&] { load(anchored_text_bomb()); }, "bytes of text with its aliases");
}

// A document of one 300,000-byte anchored text and a list of `count` aliases to it.
std::string large_text_used(int count) {
    std::string text = "t: &t " + std::string(300'000, 'x') + "\nuses: [";
    for (int i = 0; i < count; ++i) text += i ? ", *t" : "*t";
    return text + "]\n";
}

TEST(YamlBudget, LargeTextsWithinTheByteBudgetExpandIntoEveryUse) {
    Json v = parse_json(large_text_used(10));
    ASSERT_EQ(v.at("uses").size(), 10u);
    EXPECT_EQ(v.at("uses")[9], std::string(300'000, 'x'));
    expect_refused([] { parse_json(large_text_used(15)); }, "bytes of text with its aliases");
}

TEST(YamlHostile, SeveralDocumentsAreStillCounted) {
    expect_refused([] { load("a: 1\n---\nb: 2\n---\nc: 3\n"); }, "expected one YAML document, found 3");
    EXPECT_EQ(parse_json("---\na: 1\n...\n"), Json({{"a", 1}}));
}

// A random value of the kinds a front matter holds, keys and texts drawn from those that a
// careless writer gets wrong: look-alikes of other scalars, indicators, line breaks, and keys
// past the length YAML allows an implicit key.
class ValueGenerator {
public:
    explicit ValueGenerator(unsigned seed) : random_(seed) {}

    OrderedJson value(int depth) {
        switch (pick(depth > 3 ? 6 : 8)) {
            case 0:
                return nullptr;
            case 1:
                return pick(2) == 0;
            case 2:
                return static_cast<std::int64_t>(random_()) - static_cast<std::int64_t>(random_());
            case 3:
                return std::ldexp(static_cast<double>(random_()), static_cast<int>(pick(80)) - 40);
            case 4:
            case 5:
                return text();
            case 6: {
                OrderedJson list = OrderedJson::array();
                for (std::size_t i = pick(4); i > 0; --i) list.push_back(value(depth + 1));
                return list;
            }
            default: {
                OrderedJson object = OrderedJson::object();
                for (std::size_t i = pick(4); i > 0; --i) object[text()] = value(depth + 1);
                return object;
            }
        }
    }

private:
    std::size_t pick(std::size_t n) { return random_() % n; }

    std::string text() {
        static const char* pieces[] = {"a",
                                       " ",
                                       "1",
                                       ".",
                                       "e5",
                                       "-",
                                       ":",
                                       ": ",
                                       "#",
                                       " #",
                                       "'",
                                       "\"",
                                       "\\",
                                       "\n",
                                       "\t",
                                       "[",
                                       "]",
                                       "{",
                                       "}",
                                       ",",
                                       "?",
                                       "&",
                                       "*",
                                       "!",
                                       "|",
                                       ">",
                                       "%",
                                       "@",
                                       "`",
                                       "~",
                                       "null",
                                       "true",
                                       "0x1F",
                                       "0o7",
                                       ".inf",
                                       ".nan",
                                       "---",
                                       "...",
                                       "\xC2\x85",
                                       "\xE2\x80\xA8",
                                       "\xEF\xBB\xBF",
                                       "\x01",
                                       "ü",
                                       "日本"};
        if (pick(10) == 0) return std::string(1'000 + pick(1'500), "kx:'\""[pick(5)]);
        std::string out;
        for (std::size_t i = pick(6); i > 0; --i) out += pieces[pick(std::size(pieces))];
        return out;
    }

    std::mt19937 random_;
};

TEST(YamlEmit, GeneratedValuesRoundTrip) {
    ValueGenerator generator(20261217);
    for (int i = 0; i < 2'000; ++i) {
        OrderedJson v = OrderedJson::object();
        v["v"] = generator.value(0);
        const std::string text = emit(v);
        OrderedJson back;
        try {
            back = parse_ordered_json(text);
        } catch (const ParseError& e) {
            FAIL() << e.what() << "\n" << text;
        }
        ASSERT_EQ(back, v) << text;
    }
}

TEST(YamlEmit, KeysPastTheImplicitKeyLimitReadBack) {
    for (std::size_t length : {1'000u, 1'024u, 1'025u, 5'000u}) {
        for (const std::string& key : {std::string(length, 'k'), std::string(length, '\'')}) {
            SCOPED_TRACE(std::to_string(length) + key.substr(0, 1));
            OrderedJson v = {{key, {{"inner", "x"}}}, {"list", {{{key, 1}}}}, {"short", key}};
            EXPECT_EQ(parse_ordered_json(emit(v)), v) << emit(v);
        }
    }
}

TEST(YamlQuoted, QuotedScalarsReadAsYaml12DefinesThem) {
    const ScalarCase cases[] = {
        // Each escape is a character of its own, written back as UTF-8.
        {"v: \"\\N\\_\\L\\P\"", "\xC2\x85\xC2\xA0\xE2\x80\xA8\xE2\x80\xA9"},
        {"v: !!str \"a\\_b\"",
         "a\xC2\xA0"
         "b"},
        {"\"k\\N\": 1", Json::object()},  // checked below by key
        // Only line breaks: the first folds away, each further one stays.
        {"e: '\n\n  '", "\n"},
        {"e: \"\n\n \"", "\n"},
        {"e: '\n '", " "},
        {"v: 'a\n  b'", "a b"},
        {"v: 'a  \n\n  b  '", "a\nb  "},
        {"v: \"a\\\n  b\"", "ab"},
        {"v: \"a \\\n\n  b\"", "a \nb"},
        {"v: \"\\t\\x41\\u00e9\\U0001F600\"", "\tA\xC3\xA9\xF0\x9F\x98\x80"},
        // JSON writers give a character past the basic plane as a surrogate pair.
        {"{\"v\": \"\\ud83d\\ude00\"}", "\xF0\x9F\x98\x80"},
        {"v: 'it''s'", "it's"},
        {"v: ['a\n  b', \"c\\_\"]", Json::array({"a b", "c\xC2\xA0"})},
        // Single-quoted scalars are read from their text as written: doubled quotes in a row,
        // blanks and tabs around breaks of every kind, a break just before the closing quote.
        {"v: ''''''''''''", "'''''"},
        {"v: 'x''''''''y'", "x''''y"},
        {"v: ' a\t\r\n \t b \r\n\r\n  c '", " a b\nc "},
        {"v: 'a\r b'", "a b"},
        {"v: 'a\n '", "a "},
        {"v: 'a\n \n '", "a\n"},
        {"v: '  \n  b'", " b"},
        {"v: '#''\n  ''#'", "#' '#"},
    };
    for (const ScalarCase& c : cases) {
        Json doc = parse_json(c.text);
        if (c.expected.is_object()) {
            EXPECT_EQ(doc, Json({{"k\xC2\x85", 1}})) << c.text;
            continue;
        }
        EXPECT_EQ(doc["v"].is_null() ? doc["e"] : doc["v"], c.expected) << c.text;
    }
    const Json tagged = parse_json("v: !!float 1\n")["v"];
    EXPECT_TRUE(tagged.is_number_float());
    EXPECT_EQ(tagged, 1.0);
    // A long run of doubled quotes reads whole (a fuzzer's run checks that none of it leaks).
    EXPECT_EQ(parse_json("v: '" + std::string(20000, '\'') + "'\n")["v"], std::string(10000, '\''));
    EXPECT_EQ(parse_json("{'k''': 'v''', '': ''}"), Json({{"k'", "v'"}, {"", ""}}));
    // An alias to an escaped scalar shares its corrected value.
    EXPECT_EQ(parse_json("a: &x \"\\N\"\nb: *x\n"), Json({{"a", "\xC2\x85"}, {"b", "\xC2\x85"}}));
    // Every value read is UTF-8, so it can be written back.
    EXPECT_EQ(parse_json(emit(parse_json("v: \"\\N\\_\"\n"))), parse_json("v: \"\\N\\_\"\n"));
}

// Folded block scalars as YAML 1.2 folds and chomps them (python3-yaml reads each alike): keep
// chomping keeps every line break where empty lines follow the content, and a last line of
// indentation alone, at the end of the text with no line break, folds into nothing.
TEST(YamlFolded, FoldedScalarsFoldAndChompAsYaml12DefinesThem) {
    const ScalarCase cases[] = {
        // Keep chomping keeps every line break after the content.
        {"k: >+\n  x\n\nm: 1\n", "x\n\n"},
        {"k: >+\n  x\n\n", "x\n\n"},
        {"k: >+\n  x\n\n\n\nm: 1\n", "x\n\n\n\n"},
        {"k: >+2\n   x\n\nm: 1\n", " x\n\n"},
        {"k: >2+\n   x\n\nm: 1\n", " x\n\n"},
        {"k: >+\n  a\n  b\n\n\n  c\n\nm: 1\n", "a b\n\nc\n\n"},
        {"k: >+\n  a\n   b\n\nm: 1\n", "a\n b\n\n"},
        {"k: >+\n  a\n  \n \n\nm: 1\n", "a\n\n\n\n"},
        // A less indented comment ends the scalar: the empty lines after it are not its own.
        {"k: >+\n  a\n\n # comment\n\nm: 1\n", "a\n\n"},
        {"k: >+ # c\n  a\r\n\r\nm: 1\r\n", "a\n\n"},
        {"k: >+\n\nm: 1\n", "\n"},
        // Lines of text fold, an empty line between them is a break, and more indented lines
        // keep the breaks around them.
        {"k: >\n  a\n  b\n\n  c\n\nm: 1\n", "a b\nc\n"},
        {"k: >-\n  a\n   b\n\n  c\n\nm: 1\n", "a\n b\n\nc"},
        {"k: >\n  a\n\n   b\n   c\n\n  d\n", "a\n\n b\n c\n\nd\n"},
        {"k: >\n  foo \n \n  \t bar\n\n  baz\n", "foo \n\n\t bar\n\nbaz\n"},
        {"k: >\n\n  a\n  b\n", "\na b\n"},
        {"k: >\n  a\n   \n  b\n", "a\n \nb\n"},
        // A last line of indentation alone at the end of the text holds nothing; one more
        // indented holds its extra space.
        {"k: >\n  a\n  ", "a\n"},
        {"k: >-\n  a\n  b\n  ", "a b"},
        {"k: >+\n  a\n\n  ", "a\n\n"},
        {"k: >\n  a\n   ", "a\n "},
    };
    for (const ScalarCase& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            EXPECT_EQ(parse_json(c.text)["k"], c.expected);
        } catch (const ParseError& e) {
            ADD_FAILURE() << e.what();
        }
    }
    // Inside collections, under an anchor, with an indentation indicator past a nested "-", and as a key.
    const std::pair<const char*, const char*> nested[] = {
        {"- >+\n  x\n\n- y\n", R"(["x\n\n", "y"])"},
        {"k: &x >+\n  a\n\nm: *x\n", R"({"k": "a\n\n", "m": "a\n\n"})"},
        {"a:\n  k: >+\n    x\n\n  m: 1\n", R"({"a": {"k": "x\n\n", "m": 1}})"},
        {"a:\n  - >1+\n     x\n\n  - y\n", R"({"a": ["  x\n\n", "y"]})"},
        {"? >+\n  x\n\n: v\n", R"({"x\n\n": "v"})"},
        {"k: !!map\n  j: >+\n    x\n\n", R"({"k": {"j": "x\n\n"}})"},
    };
    for (const auto& [text, expected] : nested) {
        SCOPED_TRACE(text);
        try {
            EXPECT_EQ(parse_json(text), Json::parse(expected));
        } catch (const ParseError& e) {
            ADD_FAILURE() << e.what();
        }
    }
    // What is read is what the writer writes back.
    const Json kept = parse_json("k: >+\n  a\n  b\n\n\nm: 1\n");
    EXPECT_EQ(kept["k"], "a b\n\n\n");
    EXPECT_EQ(parse_json(emit(kept)), kept);
}

// Texts YAML refuses, each beside a valid one of the same shape.
TEST(YamlParse, TextsYamlRefusesAreRefusedBesideTheirValidTwins) {
    const char* refused[] = {
        "foo:\n  bar\ninvalid\n",  // a plain line with no ":" after a block collection
        "key:\n - a\ninvalid\n",
        "q: \"a\nb\"\n",              // a quoted scalar's line not indented past its key
        "q: \"a\n\tb\"\n",            // a tab is no indentation
        "- k: \"a\n  b\"\n",          // the key of a compact mapping stands at column 2
        "key: \"value\"# comment\n",  // a comment touching the closing quote
        "k: [a, b]#c\n",              // or a flow indicator
        "k: [a,#c\n  b]\n",
        "k: [a, , b]\n",  // an empty entry of a flow collection
        "k: {, a: b}\n",
        "k: [-]\n",  // a lone "-" in one
        "k: [a, - b]\n",
        "k: >#c\n  x\n",       // a comment touching a block scalar's header
        "k: [a,\nb]\n",        // a flow collection's line not indented past its key
        "k: {a: \"x\ny\"}\n",  // a flow scalar's line not indented past the key of its collection
        "- [a,\n\tb]\n",       // or past its "-", where a tab is no indentation
        "k: {\na: b\n}\n",
        "%YAML 1.2\n",  // a directive with no "---" after it
        "%YAML 1.2\n...\n",
        "[a\n  : b]\n",  // a flow sequence's implicit key ending before its ":"
        "[\"a\"\n  :b]\n",
        "k:\n&x\n- a\n",  // an anchor or a tag not indented past its key
        "k: &x\n!!map\n  a: b\n",
        "k: |\n\t\nl: 1\n",     // a tab in a block scalar's indentation
        "k: >\n \n   \n  x\n",  // an empty line past the first line of a block scalar
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_THROW(load(text), ParseError);
    }
    const std::pair<const char*, Json> read[] = {
        {"q: \"a\n b\"\n", {{"q", "a b"}}},
        {"q: \"a\n  \tb\"\n", {{"q", "a b"}}},
        {"- k: \"a\n   b\"\n", Json::array({{{"k", "a b"}}})},
        {"key : v\n", {{"key", "v"}}},
        {"? a\n: b\n", {{"a", "b"}}},
        {"k: {a: \"x\n y\"}\n", {{"k", {{"a", "x y"}}}}},
        // A comment line needs no indentation, inside a flow collection too (as the suite's 7TMG).
        {"k: [a\n# c\n  , b]\n", {{"k", {"a", "b"}}}},
        {"key: \"value\" # comment\n", {{"key", "value"}}},
        {"k: [a, b,] # c\n", {{"k", {"a", "b"}}}},
        {"k: [a, # c\n  b#c, -1, 'x,y']\n", {{"k", {"a", "b#c", -1, "x,y"}}}},
        {"k: {a: [], b: {c: d}}\n", {{"k", {{"a", Json::array()}, {"b", {{"c", "d"}}}}}}},
        {"k: >- #c\n  x\n", {{"k", "x"}}},
        {"k: [a,\n b\n ]\n", {{"k", {"a", "b"}}}},
        {"- [a,\n  \tb]\n", Json::array({Json::array({"a", "b"})})},
        {"k: {\n a\n : b\n }\n", {{"k", {{"a", "b"}}}}},
        {"[? a\n  : b]\n", Json::array({{{"a", "b"}}})},
        {"{\"a\"\n: b}\n", {{"a", "b"}}},
        {"k:\n &x\n - a\nl: *x\n", {{"k", {"a"}}, {"l", {"a"}}}},
        {"k: &x\n  !!map\n  a: b\n", {{"k", {{"a", "b"}}}}},
        {"k: &x\n- a\n", {{"k", {"a"}}}},
        {"k: |\n \t\nl: 1\n", {{"k", "\t\n"}, {"l", 1}}},
        {"k: >\n \n  \n  x\n", {{"k", "\n\nx\n"}}},
        {"k: >2\n   \n  x\n", {{"k", " \nx\n"}}},
    };
    for (const auto& [text, value] : read) EXPECT_EQ(parse_json(text), value) << text;
}

TEST(YamlQuoted, AnUnclosedQuoteIsRefusedAtItsLine) {
    for (const char* text :
         {"title: x\nkey: \"unclosed\nother: 1\n", "title: x\nkey: 'unclosed\nother: 1\n"}) {
        try {
            parse_json(text);
            ADD_FAILURE() << text;
        } catch (const ParseError& e) {
            EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(parse_json("v: \"\\q\"\n"), ParseError);
}

// Texts that some common reader, YAML 1.1 or 1.2, takes for a boolean, number, date, null,
// merge or value key when written plain.
const char* const AMBIGUOUS_TEXTS[] = {
    "yes",
    "no",
    "on",
    "off",
    "y",
    "n",
    "Y",
    "N",
    "Yes",
    "NO",
    "On",
    "OFF",
    "true",
    "False",
    "null",
    "Null",
    "~",
    "1:20",
    "12:30:45",
    "-1:20",
    "1_000",
    "0b1010",
    "0o17",
    "0x1F",
    "017",
    "2001-12-14",
    "2001-12-14t21:59:43.10-05:00",
    "2001-12-14 21:59:43.10 -5",
    "=",
    "<<",
    ".inf",
    "-.inf",
    "+.INF",
    ".nan",
    ".NaN",
    "1e3",
    "1.5",
    ".5",
    "+1",
    "-0",
    "1.",
    "190:20:30.15",
    "6.8523015e+5",
    "685_230.15",
    "0.",
    "1.2.3",
    "2001-1-2",
    "1__0",
    "+0x_1",
};

TEST(YamlEmit, TextsNoReaderTakesForAnotherTypeStayPlain) {
    for (const char* text : {"01J0000000000000000000DOC1", "1st", "v1.2", "plain text", "0b", "1:60",
                             "2001-12", "12-30", "2024-01-01T00:00:00Z", "yes please", "0x", "1e", "ON AIR"})
        EXPECT_EQ(emit(Json{{"v", text}}), "v: " + std::string(text) + "\n") << text;
}

// The value python3-yaml's safe_load gives for `text`, as JSON with each scalar's Python type
// name beside it, or none when python3-yaml is not installed.
std::optional<std::string> python_reading(const std::string& text) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("yaml_test_" + std::to_string(::getpid()) + ".yaml");
    std::ofstream(file, std::ios::binary) << text;
    const std::string command =
        "python3 -c 'import sys,json,yaml\n"
        "def t(v):\n"
        "  if isinstance(v, dict): return [[t(k), t(x)] for k, x in v.items()]\n"
        "  return [type(v).__name__, str(v)]\n"
        "print(json.dumps(t(yaml.safe_load(open(sys.argv[1], encoding=\"utf-8\")))))' " +
        file.string() + " 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        if (::pclose(pipe) != 0) out = "failed: " + out;
    }
    std::filesystem::remove(file);
    if (out.find("No module named") != std::string::npos) return std::nullopt;
    return out;
}

TEST(YamlEmit, AmbiguousTextsReadBackAsTextInAYaml11Reader) {
    OrderedJson doc = OrderedJson::object();
    Json expected = Json::array();
    for (const char* text : AMBIGUOUS_TEXTS) {
        doc[text] = text;
        expected.push_back(Json::array({Json::array({"str", text}), Json::array({"str", text})}));
    }
    const std::string written = emit(doc);
    EXPECT_EQ(parse_ordered_json(written), doc) << written;
    std::optional<std::string> python = python_reading(written);
    if (!python) GTEST_SKIP() << "python3-yaml is not installed (scripts/setup installs it)";
    EXPECT_EQ(Json::parse(*python, nullptr, false), expected) << written << "\n" << *python;
}

// Values a writer gets wrong for one reader or another: characters outside YAML's printable set,
// which a reader refuses raw anywhere in the text, words and numbers a YAML 1.1 reader takes for
// another type, and numbers that must stay numbers. Each is written in one document, which both
// python3-yaml (a YAML 1.1 reader) and this layer read back to the same value.
TEST(YamlEmit, HostileValuesReadBackEqualInAYaml11ReaderAndHere) {
    struct HostileCase {
        const char* name;
        Json value;
        // The Python type and text python3-yaml gives.
        const char* python_type;
        std::string python_text;
    };
    const std::string big = "18446744073709551616";
    const HostileCase cases[] = {
        {"nul", std::string("a\0b", 3), "str", std::string("a\0b", 3)},
        {"c0", "\x01\x1F", "str", "\x01\x1F"},
        {"del", "a\x7F", "str", "a\x7F"},
        {"c1",
         "\xC2\x80"
         "c1",
         "str",
         "\xC2\x80"
         "c1"},
        {"c1_last", "\xC2\x9F", "str", "\xC2\x9F"},
        {"nel",
         "a\xC2\x85"
         "b",
         "str",
         "a\xC2\x85"
         "b"},
        {"fffe", "\xEF\xBF\xBE", "str", "\xEF\xBF\xBE"},
        {"ffff", "x\xEF\xBF\xBF", "str", "x\xEF\xBF\xBF"},
        {"yes", "yes", "str", "yes"},
        {"no", "No", "str", "No"},
        {"on", "on", "str", "on"},
        {"off", "OFF", "str", "OFF"},
        {"octal", "0o12", "str", "0o12"},
        {"leading_zero", "012", "str", "012"},
        {"underscores", "1_000", "str", "1_000"},
        {"sexagesimal", "1:20", "str", "1:20"},
        {"tilde", "~", "str", "~"},
        {"inf_text", ".inf", "str", ".inf"},
        {"date", "2001-12-14", "str", "2001-12-14"},
        {"spaces", "  both  ", "str", "  both  "},
        {"big", big, "int", big},
        {"negative_big", "-" + big, "int", "-" + big},
        {"exponent", 1e16, "float", "1e+16"},
        {"small_exponent", 1.5e-300, "float", "1.5e-300"},
        {"infinity", std::numeric_limits<double>::infinity(), "float", "inf"},
        {"integer", 12, "int", "12"},
    };
    OrderedJson doc = OrderedJson::object();
    Json expected = Json::array();
    for (const HostileCase& c : cases) {
        doc[c.name] = c.value;
        expected.push_back(
            Json::array({Json::array({"str", c.name}), Json::array({c.python_type, c.python_text})}));
    }
    const std::string written = emit(doc);
    EXPECT_EQ(parse_ordered_json(written), doc) << written;
    std::optional<std::string> python = python_reading(written);
    if (!python) GTEST_SKIP() << "python3-yaml is not installed (scripts/setup installs it)";
    const Json read = Json::parse(*python, nullptr, false);
    ASSERT_TRUE(read.is_array()) << written << "\n" << *python;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(read.at(i), expected.at(i)) << cases[i].name << " written as:\n" << written;
}

// What the reader refuses outright, at the line where it stands: a raw NUL, which the parser would
// take for the end of the text, and an escape of a lone surrogate, which is no character.
TEST(YamlParse, ANulAndALoneSurrogateAreRefusedAtTheirLine) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string("a: 1\nb: x\0y\n", 12), "NUL"},
        {std::string("a: 1\nb: \"x\0y\"\n", 14), "NUL"},
        {"a: 1\nb: \"\\ud800\"\n", ""},
    };
    for (const auto& [text, fragment] : cases) {
        try {
            load(text);
            ADD_FAILURE() << "taken: " << text;
        } catch (const ParseError& e) {
            ASSERT_TRUE(e.where()) << e.what();
            EXPECT_EQ(e.where()->line, 2) << e.what();
            EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
        }
    }
}

TEST(YamlParse, FlowMappingsOverLinesAndBlankLinesOfTabsRead) {
    const std::pair<const char*, const char*> cases[] = {
        {"{\"foo\"\n: \"bar\"}\n", R"({"foo": "bar"})"},
        {"{\"foo\"\n: bar}\n", R"({"foo": "bar"})"},
        {"{foo\n: bar}\n", R"({"foo": "bar"})"},
        {"{ \"foo\"\n  :bar }\n", R"({"foo": "bar"})"},
        {"{ \"foo\" # comment\n  :foo }\n", R"({"foo": "foo"})"},
        {"k: {\n k\n :\n v\n }\n", R"({"k": {"k": "v"}})"},
        {"foo: 1\n\t\nbar: 2\n", R"({"foo": 1, "bar": 2})"},
        {"id: a\n\t\ntitle: b\n", R"({"id": "a", "title": "b"})"},
    };
    for (const auto& [text, expected] : cases) {
        try {
            EXPECT_EQ(parse_json(text), Json::parse(expected)) << text;
        } catch (const ParseError& e) {
            ADD_FAILURE() << text << ": " << e.what();
        }
    }
}

// Each text also holds a flow collection whose key has its ":" on a later line, while a block scalar, or a
// plain scalar of block context, holds what looks like a flow collection's "[" or "{", a comment or a ":"
// line: that text is the scalar's and reads unchanged. The values are python3-yaml's for the same text with
// the flow key's ":" moved to its line (it refuses it on the next one); "?z" stays the plain scalar YAML 1.2
// reads, where python3-yaml reads a key indicator.
TEST(YamlParse, BlockAndPlainScalarsKeepTheirTextBesideAFlowCollectionOverLines) {
    const std::pair<const char*, const char*> read[] = {
        {"k: |\n  [x\n  # note\n  : y\nm: {a\n  : b}\n", R"({"k": "[x\n# note\n: y\n", "m": {"a": "b"}})"},
        {"k: |-\n  a {\n  # note\n\n  : y\nm: {a\n  : b}\n",
         R"({"k": "a {\n# note\n\n: y", "m": {"a": "b"}})"},
        {"k: >+\n  x [y\n  : z\n  # note\nm: {a\n  : b}\n", R"({"k": "x [y : z # note\n", "m": {"a": "b"}})"},
        {"k: |2\n   [x\n  # note\n  : y\nm: {a\n  : b}\n", R"({"k": " [x\n# note\n: y\n", "m": {"a": "b"}})"},
        {"k:\n  |1\n   [x\n   # c\nm: {a\n : b}\n", R"({"k": "  [x\n  # c\n", "m": {"a": "b"}})"},
        {"- |\n  {x\n  # c\n- {a\n  : b}\n", R"(["{x\n# c\n", {"a": "b"}])"},
        {"m: {a\n  : b}\nk: !!str &t |\n  [x\n  # note\n  : y\nl: *t\n",
         R"({"m": {"a": "b"}, "k": "[x\n# note\n: y\n", "l": "[x\n# note\n: y\n"})"},
        // A "[" or "{" in a plain scalar of block context opens nothing either.
        {"k: a [b\n  c\nm: {x\n  : y}\nn: |\n  # note\n  : z\n",
         R"({"k": "a [b c", "m": {"x": "y"}, "n": "# note\n: z\n"})"},
        {"k: x {y\nm: {a\n  : b}\nn: >\n  #c\n", R"({"k": "x {y", "m": {"a": "b"}, "n": "#c\n"})"},
        // Nor does a quote inside one.
        {"k: rock 'n roll\nm: {x\n : y}\nn: 'q'\n", R"({"k": "rock 'n roll", "m": {"x": "y"}, "n": "q"})"},
        // Only a double-quoted scalar holds escapes: a surrogate pair's escape stays text in a
        // block or plain scalar.
        {"k: |\n  \\ud83d\\ude00 [a\n  # b\np: \\ud83d\\ude00\nj: \"\\ud83d\\ude00\"\n",
         R"({"k": "\\ud83d\\ude00 [a\n# b\n", "p": "\\ud83d\\ude00", "j": "\ud83d\ude00"})"},
        // The flow collections after a block scalar, or beside one, read as well.
        {"- a: >-\n    [x,\n    # c\n  b: {y\n   : z}\n", R"([{"a": "[x, # c", "b": {"y": "z"}}])"},
        {"k: |\n    [x\n  # trailing\nm: {a # c\n  : b}\n", R"({"k": "[x\n", "m": {"a": "b"}})"},
        {"k: [a, # c\n  b]\nn: |\n  [x\n  # y\nm: { ?z\n : 1 }\n",
         R"({"k": ["a", "b"], "n": "[x\n# y\n", "m": {"?z": 1}})"},
    };
    for (const auto& [text, expected] : read) {
        try {
            EXPECT_EQ(parse_json(text), Json::parse(expected)) << text;
        } catch (const ParseError& e) {
            ADD_FAILURE() << text << ": " << e.what();
        }
    }
}

// Inside a flow collection a "?" with no blank after it belongs to a plain scalar; with a blank
// after it, it opens an explicit key.
TEST(YamlParse, AQuestionMarkInAFlowCollectionIsTextUnlessItOpensAnExplicitKey) {
    const std::pair<const char*, const char*> read[] = {
        {"{ ?foo: bar }\n", R"({"?foo": "bar"})"},
        {"{?foo: bar,\nbar: 42\n}\n", R"({"?foo": "bar", "bar": 42})"},
        {"k: [?a, b?c, ?-1, a ? b]\n", R"({"k": ["?a", "b?c", "?-1", "a ? b"]})"},
        {"{ ?: x, ??: y }\n", R"({"?": "x", "??": "y"})"},
        {"[ ?foo\n  bar, x ]\n", R"(["?foo bar", "x"])"},
        {"{ &x ?foo: bar, y: *x, z: !!str ?q }\n", R"({"?foo": "bar", "y": "?foo", "z": "?q"})"},
        // Text that holds the character standing in for a hidden "?" keeps it.
        {"{ ?a: $b, '?c': \"$?d\" }\n", R"({"?a": "$b", "?c": "$?d"})"},
        // Explicit keys, as before.
        {"{ ? foo : bar }\n", R"({"foo": "bar"})"},
        {"{ ? a : b, ?c: d }\n", R"({"a": "b", "?c": "d"})"},
        {"? foo\n: bar\n", R"({"foo": "bar"})"},
        {"?foo: bar\n", R"({"?foo": "bar"})"},
        // A block scalar or a plain one whose text only looks like a flow collection keeps its "?".
        {"k: |\n  [?x]\nm: { ?y: 1 }\n", R"({"k": "[?x]\n", "m": {"?y": 1}})"},
        {"k: a [?b\nm: { ?y: 1 }\n", R"({"k": "a [?b", "m": {"?y": 1}})"},
    };
    for (const auto& [text, expected] : read) {
        try {
            EXPECT_EQ(parse_json(text), Json::parse(expected)) << text;
        } catch (const ParseError& e) {
            ADD_FAILURE() << text << ": " << e.what();
        }
    }
    // In block context "? foo : bar" is the key {foo: bar}, which no JSON key holds.
    EXPECT_EQ(test::error_message([] { load("? foo : bar\n"); }),
              "mapping keys must be scalars at line 1, column 3");
    for (const char* refused : {"[ \"a\" ?b ]\n", "{ ?foo: bar\n", "{ ?foo: bar }}\n", "[ ?a, , b ]\n"}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(load(refused), ParseError);
    }
    // A fault after such a "?" is named at its own line.
    try {
        load("{ ?a: 1,\n  b: 2 }\nk: [\"x\" y]\n");
        ADD_FAILURE() << "accepted";
    } catch (const ParseError& e) {
        ASSERT_TRUE(e.where());
        EXPECT_EQ(e.where()->line, 3) << e.what();
    }
}

}  // namespace
}  // namespace pelko::yaml
