/*
 * Pins down the wiki's document format: splitting a text into front matter and body, reading the
 * front matter into typed fields and free properties, writing it back, and the naming helpers for
 * slugs and paths. Most tests are tables of input and exact result. The reading tests also compare
 * the different entry points with one another, since they must agree on the same text, and the
 * writing tests feed assembled documents back into the readers.
 */
#include "formats/wiki.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <tuple>

namespace pelko::wiki {
namespace {

TEST(WikiSplitDoc, CutsFrontMatterAndBodyByTheLineRules) {
    struct Case {
        const char* name;
        std::string text;
        // No value means the text has no front matter; an empty string means it has one with
        // nothing in it.
        std::optional<std::string> front;
        std::string body;
    };
    // The opening and closing lines must be exactly "---", with CRLF accepted as a line end. One
    // blank line after the closing line and one final line end are not part of the body: "x\n\n\n"
    // leaves "x\n\n". If either line is missing, the whole text is the body, unchanged. A last
    // "---\r" without a line feed does not close the front matter.
    const Case cases[] = {
        {"bom and lf", "\xEF\xBB\xBF---\ntitle: A\n---\nBody\n", "title: A\n", "Body"},
        {"crlf and blank line", "---\r\ntitle: A\r\n---\r\n\r\nBody\r\n", "title: A\n", "Body"},
        {"no closing line", "---\ntitle: A\nBody\n", std::nullopt, "---\ntitle: A\nBody\n"},
        {"closing with blank", "---\ntitle: A\n--- \nBody\n", std::nullopt, "---\ntitle: A\n--- \nBody\n"},
        {"empty front matter", "---\n---\n", "", ""},
        {"no final lf", "---\na: 1\n---", "a: 1\n", ""},
        {"empty first line", "\n---\na: 1\n---\n", std::nullopt, "\n---\na: 1\n---\n"},
        {"rules in body", "---\na: 1\n---\nx\n---\ny\n", "a: 1\n", "x\n---\ny"},
        {"blank-only line stays", "---\n---\n\n  \nx\n", "", "  \nx"},
        {"empty text", "", std::nullopt, ""},
        {"plain doc keeps cr", "# T\r\n", std::nullopt, "# T\r\n"},
        {"final cr piece", "---\na: 1\n---\r", std::nullopt, "---\na: 1\n---\r"},
        {"blank lines end the body", "---\na: 1\n---\nx\n\n\n", "a: 1\n", "x\n\n"},
        {"opening line only", "---", std::nullopt, "---"},
        {"opening line and lf", "---\n", std::nullopt, "---\n"},
        {"blank line in front matter", "---\na: 1\n\nb: 2\n---\nx", "a: 1\n\nb: 2\n", "x"},
        {"cr inside a line", "---\na: 1\n---\nx\ry\n", "a: 1\n", "x\ry"},
    };
    for (const auto& c : cases) {
        SplitDoc got = split_doc(c.text);
        EXPECT_EQ(got.frontmatter, c.front) << c.name;
        EXPECT_EQ(got.body, c.body) << c.name;
        // The body-only reader has to follow the same rules as the full split.
        EXPECT_EQ(split_body(c.text), c.body) << c.name;
    }
}

TEST(WikiFrontmatter, ReadsTextFieldsFromAnyScalar) {
    // Text fields keep the scalar as it was written: 1.50 must stay "1.50" and not pass through a
    // number as 1.5. A tilde counts as absent, keys the record does not know are skipped, and
    // booleans are accepted in several letter cases.
    Frontmatter fm = read_frontmatter(
        "id: 01ABC\ntitle: 2024\ntype: 1.50\nicon: true\nicon_color: 'red'\ncreated: ~\n"
        "aliases: [a, 2, 'b']\narchived: True\nother: [1, 2]\nnested: {x: 1}\n");
    EXPECT_EQ(fm.id, "01ABC");
    EXPECT_EQ(fm.title, "2024");
    EXPECT_EQ(fm.type, "1.50");
    EXPECT_EQ(fm.icon, "true");
    EXPECT_EQ(fm.icon_color, "red");
    EXPECT_EQ(fm.created, std::nullopt);
    EXPECT_EQ(fm.aliases, (std::vector<std::string>{"a", "2", "b"}));
    EXPECT_EQ(fm.archived, true);
    // A key with nothing after it gives an empty list, while an explicit null for aliases is
    // refused, as the next test shows.
    EXPECT_EQ(read_frontmatter("aliases:\narchived:\n").aliases.size(), 0u);
    EXPECT_EQ(read_frontmatter("archived: FALSE\n").archived, false);
    EXPECT_FALSE(read_frontmatter("# comment only\n").title.has_value());
    EXPECT_FALSE(read_frontmatter("").id.has_value());
}

TEST(WikiFrontmatter, BrokenFrontMatterFailsWithTheReadersMessage) {
    struct Case {
        const char* yaml;
        const char* message_part;
    };
    // Only a part of each message is compared. Duplicates are refused even for keys outside the
    // record, such as x, and a boolean field takes neither 1, yes nor a quoted 'true'.
    const Case cases[] = {
        {"title: a\ntitle: b\n", "duplicate field `title`"},
        {"archived: yes\n", "expected a boolean"},
        {"archived: 1\n", "invalid type: integer `1`, expected a boolean"},
        {"archived: 'true'\n", "invalid type: string \"true\", expected a boolean"},
        {"aliases: one\n", "expected a sequence"},
        {"aliases: ~\n", "expected a sequence"},
        {"aliases: null\n", "expected a sequence"},
        {"aliases: {a: 1}\n", "expected a sequence"},
        {"aliases: [[a]]\n", "expected a string"},
        {"title: [a]\n", "invalid type: sequence, expected a string"},
        {"icon: {a: 1}\n", "invalid type: map, expected a string"},
        {"- a\n- b\n", "invalid type: sequence, expected struct Frontmatter"},
        {"just text\n", "expected struct Frontmatter"},
        {"title: [unclosed\n", "line"},
        {"x: 1\nx: 2\n", "duplicate key `x`"},
    };
    for (const auto& c : cases) {
        try {
            read_frontmatter(c.yaml);
            ADD_FAILURE() << "accepted " << c.yaml;
        } catch (const FrontmatterError& e) {
            EXPECT_NE(e.message().find(c.message_part), std::string::npos) << c.yaml << " -> " << e.message();
        }
        // The same YAML as a whole document: the lenient reader turns the failure into no value,
        // while the strict one throws, so that a caller about to rewrite the document can stop.
        std::string doc = std::string("---\n") + c.yaml + "---\nbody\n";
        EXPECT_FALSE(parse_frontmatter(doc).has_value()) << c.yaml;
        try {
            parse_frontmatter_strict(doc);
            ADD_FAILURE() << "strict accepted " << c.yaml;
        } catch (const FrontmatterError& e) {
            // A search from the end limited to position 0 succeeds only if the message starts with
            // this text, so the result is 0 or npos.
            EXPECT_EQ(e.message().rfind(
                          "doc frontmatter did not parse — refusing to rewrite and lose the id/title: ", 0),
                      0u);
        }
    }
}

TEST(WikiFrontmatter, DocumentsWithoutFrontMatterAreNoError) {
    EXPECT_FALSE(parse_frontmatter("# Just a body\n").has_value());
    // Even the strict reader accepts a document with no front matter, since there is no id or
    // title to lose. It throws only when front matter is present and cannot be read.
    EXPECT_FALSE(parse_frontmatter_strict("# Just a body\n").has_value());
    EXPECT_FALSE(frontmatter_value("# Just a body\n").has_value());
    EXPECT_FALSE(frontmatter_value("---\na: [\n---\n").has_value());
    Props p = extract_props("no front matter");
    // The defaults are an empty list and an empty map, not null, so callers can go through them
    // without a check.
    EXPECT_EQ(p.props, Json::array());
    EXPECT_EQ(p.prop_data, Json::object());
}

// The quick reading of flat front matter must give exactly what loading the YAML whole gives:
// the typed record, the properties and the value, or the same refusal. `flat` says whether the
// quick reading takes the text at all, so the shapes the wiki writes are known to go through it.
TEST(WikiFrontmatter, FlatFrontMatterReadsAsTheWholeYamlReadsIt) {
    struct Case {
        std::string yaml;
        bool flat;
    };
    // Takes its text from the writer itself, so a change to how documents are written is tried
    // against the quick reading too.
    const std::string written =
        split_doc(assemble("01ID", "note", "true", {"Alias one", "2"}, true, "star", "#ff0000", "c", "u",
                           Json::array(), Json{{"A", "007"}, {"_x", true}, {"b", nullptr}, {"c", "x: y"}},
                           "Body"))
            .frontmatter.value();
    // The flag says which reader takes the text, not whether the text is valid. "title: a, b" is
    // sound YAML but is marked false, and "archived: 1" is marked true although the typed record
    // refuses it. Both still go through every comparison below that applies to them.
    const Case cases[] = {
        {written, true},
        {"id: DOC1\ntype: note\ntitle: Document 1\naliases: [d1]\ncreated: 2024-01-01T00:00:00Z\n"
         "updated: 2024-01-02T00:00:00Z\ntags: [bench, f0]\n",
         true},
        {"id: DOC10\ntitle: Document 10\nstatus: open\nestimate: 2\n", true},
        {"id: 123\ntitle: 1.50\ntype: true\nicon: ~\nicon_color: NULL\ncreated:\narchived: FALSE\n", true},
        {"n: 12\nneg: -7\nf: -1.5e3\nh: 0x1F\no: 0o17\ninf: -.inf\nbig: 123456789012345678901\nt: TRUE\n"
         "f2: False\nz: ~\ne:\nq: 'it''s'\nempty: ''\nm: {}\nl: []\nurl: http://x.y/z?a=b\ntime: 12:30\n"
         "word: a:b\nu: \xC3\xA9t\xC3\xA9 \xE2\x9C\x93\nspaced:   x  y  \nitems: [~, 1, a b, -2, .5]\n"
         "blank: [ ]\n",
         true},
        {"aliases:\n  - a\n  - 'b, c'\n  - 3\nlist:\n  - ~\n  - 'x'\nafter: 1\n", true},
        {"aliases:\ntitle: T\n", true},
        // Taken quickly, refused by the typed record as before.
        {"aliases: ~\n", true},
        {"aliases: null\n", true},
        {"aliases: one\n", true},
        {"aliases: [a, ~]\n", true},
        {"aliases:\n  - Null\n", true},
        {"aliases: {}\n", true},
        {"archived: 'true'\n", true},
        {"archived: yes\n", true},
        {"archived: 1\n", true},
        {"archived: []\n", true},
        {"title: [a]\n", true},
        {"id: {}\n", true},
        // Left to the whole YAML.
        {"title: a\ntitle: b\n", false},
        {"title: a, b\n", false},
        {"title: a # note\n", false},
        {"title: 'x' # note\n", false},
        {"title: \"dq \\u00e9\"\n", false},
        {"title: >\n  folded\n", false},
        {"title: two\n  lines\n", false},
        {"title: 'two\n  lines'\n", false},
        {"nested:\n  a: 1\n", false},
        {"aliases:\n- a\n", false},
        {"aliases:\n  -  a\n", false},
        {"aliases:\n  - [a]\n", false},
        {"title: x\n  - a\n", false},
        {"# comment\nid: x\n", false},
        {"id: x\n\ntitle: y\n", false},
        {"id: &a x\nt: *a\n", false},
        {"t: !!str 5\n", false},
        {"tags: [a: b]\n", false},
        {"tags: [a?b]\n", false},
        {"tags: [a, [b]]\n", false},
        {"tags: ['q']\n", false},
        {"tags: [a,]\n", false},
        {"tags: [a] x\n", false},
        {"id: x\t\n", false},
        {"null: 1\n", false},
        {"Null: 1\n", false},
        {"? complex\n: v\n", false},
        {"", false},
        {"key:value\n", false},
        {"k: a: b\n", false},
        {"x: -\n", false},
        {"x: - a\n", false},
        {"x: ---\n", false},
        {"title: ...\n", false},
        {"t: |\n  lit\n", false},
        {"t: @x\n", false},
        {"t: %x\n", false},
        {"t: x\xC2\x85y\n", false},
        {"t: \xEF\xBB\xBFx\n", false},
        {"t: \xFF\n", false},
        {"props:\n  - name: status\n    type: select\n", false},
        {"- a\n- b\n", false},
        {"just text\n", false},
        {"-x: 1\n", false},
    };
    // Ties the fields into a tuple of references so that one comparison covers them all. A field
    // added to the record must be added here as well, or a difference in it goes unnoticed.
    auto typed = [](const Frontmatter& fm) {
        return std::tie(fm.id, fm.type, fm.title, fm.aliases, fm.archived, fm.icon, fm.icon_color, fm.created,
                        fm.updated);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yaml);
        EXPECT_EQ(yaml::read_flat(c.yaml).has_value(), c.flat);
        // Each YAML text that is not empty ends with a line feed, which puts the closing line on a
        // line of its own.
        const std::string doc = "---\n" + c.yaml + "---\n\nbody\n";

        // A refusal is kept as an empty optional, so it can be compared like a result.
        std::optional<Frontmatter> whole_front;
        try {
            whole_front = read_frontmatter(c.yaml);
        } catch (const FrontmatterError&) {
        }
        // Kept apart from the typed result because the two can differ: "archived: 1" loads as a
        // value but gives no typed record.
        std::optional<Json> whole_value;
        try {
            whole_value = yaml::parse_json(c.yaml);
        } catch (const yaml::ParseError&) {
        }

        // Stands before the early continue so that texts the typed record refuses are compared
        // too.
        EXPECT_EQ(frontmatter_value(doc), whole_value);
        std::optional<ReadDoc> read = read_doc(doc);
        ASSERT_EQ(read.has_value(), whole_front.has_value());
        if (!read) continue;
        EXPECT_EQ(typed(read->front), typed(*whole_front));
        const Json value = whole_value.value_or(Json::object());
        Json props = Json::array();
        Json prop_data = Json::object();
        // Builds the expected properties straight from the loaded value: props is taken as it
        // stands, and other keys count unless they are reserved. A value that is not a map leaves
        // both at their empty defaults.
        if (value.is_object()) {
            if (value.contains("props")) props = value["props"];
            for (auto it = value.begin(); it != value.end(); ++it)
                if (!is_reserved_key(it.key())) prop_data[it.key()] = it.value();
        }
        EXPECT_EQ(read->props.props, props);
        EXPECT_EQ(read->props.prop_data, prop_data);
        EXPECT_EQ(read->body, "body");
    }
}

TEST(WikiProps, SeparatesPropertyKeysFromReservedOnes) {
    // Reserved keys match by exact case, so "Title" is an ordinary property. The date and the word
    // yes stay text, and props is passed on even when it is not a list.
    Props p = extract_props(
        "---\nid: X\ntitle: T\nprops: text\nzeta: 1\nTitle: case\nwhen: 2024-01-02\nflag: yes\n---\n");
    EXPECT_EQ(p.props, "text");
    EXPECT_EQ(p.prop_data, (Json{{"zeta", 1}, {"Title", "case"}, {"when", "2024-01-02"}, {"flag", "yes"}}));
    // A list at the top level has no keys, so it yields no properties and no error.
    EXPECT_EQ(extract_props("---\n- a\n---\n").prop_data, Json::object());
}

TEST(WikiAssemble, MinimalDocumentHasSevenLinesBeforeTheBody) {
    std::string doc =
        assemble("01ID", "doc", "Title", {}, false, std::nullopt, std::nullopt, "2024-01-01T00:00:00Z",
                 "2024-01-02T00:00:00Z", Json::array(), Json::object(), "Body\n\n\n");
    // The three line feeds at the end of the body come out as one.
    EXPECT_EQ(doc,
              "---\nid: 01ID\ntype: doc\ntitle: Title\ncreated: 2024-01-01T00:00:00Z\nupdated: "
              "2024-01-02T00:00:00Z\n"
              "---\n\nBody\n");
    std::string empty = assemble("01ID", "doc", "T", {}, false, std::nullopt, std::nullopt, "c", "u",
                                 Json::array(), Json::object(), "");
    // The three line feeds are the end of the closing line, the blank separator line and the end
    // of the empty body.
    EXPECT_TRUE(empty.ends_with("---\n\n\n"));
}

TEST(WikiAssemble, WritesOptionalKeysInOrderAndDropsReservedProperties) {
    Json props = Json::array({Json{{"name", "status"}, {"type", "select"}}});
    // The title and props entries must not be written: a second title key would make the document
    // unreadable as a duplicate field. The remaining keys come out sorted as A, _x, b, whatever
    // order they are given in here.
    Json data = Json{{"title", "ignored"}, {"props", "ignored"}, {"b", nullptr}, {"A", "007"}, {"_x", true}};
    std::string doc = assemble("01ID", "note", "true", {"Alias one", "2"}, true, "star", "#ff0000", "c", "u",
                               props, data, "Body");
    // Text that would read back as another type or as a comment is quoted, as with 'true', '2',
    // '007' and '#ff0000', while a real boolean or null is written bare.
    EXPECT_EQ(doc,
              "---\nid: 01ID\ntype: note\ntitle: 'true'\naliases:\n  - Alias one\n  - '2'\narchived: true\n"
              "icon: star\nicon_color: '#ff0000'\ncreated: c\nupdated: u\nprops:\n  - name: status\n    "
              "type: select\n"
              "A: '007'\n_x: true\nb: null\n---\n\nBody\n");
    // Props that are not a list are left out, and property data that is not a map must not make
    // the call fail.
    std::string map_props = assemble("i", "doc", "t", {}, false, std::nullopt, std::nullopt, "c", "u",
                                     Json{{"a", 1}}, Json("not a map"), "x");
    EXPECT_EQ(map_props.find("props"), std::string::npos);
}

TEST(WikiAssemble, AssembledDocumentsReadBack) {
    // The values are picked to be hard to write: text over several lines, a null inside a list, an
    // empty map inside a map, and below, a title and an alias that contain a colon and a space.
    Json props = Json::array({Json{{"name", "n"}}});
    Json data = Json{{"multi", "line one\nline two\n"},
                     {"num", 1.5},
                     {"list", Json::array({1, "x", nullptr})},
                     {"obj", Json{{"z", 1}, {"a", Json::object()}}}};
    std::string doc =
        assemble("01ID", "doc", "A title: with colon", {"x: y"}, false, std::nullopt, std::nullopt,
                 "2024-01-01T00:00:00.5Z", "u", props, data, "\n\nfirst\r\nsecond\n\n");
    auto fm = parse_frontmatter_strict(doc);
    ASSERT_TRUE(fm.has_value());
    EXPECT_EQ(fm->title, "A title: with colon");
    EXPECT_EQ(fm->aliases, std::vector<std::string>{"x: y"});
    // False is not written at all, so it reads back as absent and not as false.
    EXPECT_FALSE(fm->archived.has_value());
    Props p = extract_props(doc);
    EXPECT_EQ(p.props, props);
    EXPECT_EQ(p.prop_data, data);
    // Writing turns CRLF into LF and drops the blank lines around the body, so the body does not
    // come back byte for byte.
    EXPECT_EQ(split_doc(doc).body, "first\nsecond");
}

TEST(WikiTime, NowIsRfc3339WithoutTrailingZeros) {
    // The fraction may be missing; if present it has one to nine digits and ends in a non-zero
    // one. "00.5Z" matches, "00.50Z" and "00.0Z" do not.
    static const std::regex re(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z)");
    // Repeated because the fraction depends on the clock, and a single reading would seldom meet
    // one with zeros to drop.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(now_rfc3339(), re)) << now_rfc3339();
}

TEST(WikiSlug, SlugifyTable) {
    struct Case {
        const char* title;
        const char* slug;
    };
    // Each run of other characters becomes one hyphen, and none is left at the ends. CON and COM1
    // are device names on Windows and cannot serve as folder names there, so they get "-1"; com10
    // is not one of them and stays.
    const Case cases[] = {
        {"Hello, World!", "hello-world"},
        {"  Über  Café 42  ", "über-café-42"},
        {"a--b", "a-b"},
        {"CON", "con-1"},
        {"Com1", "com1-1"},
        {"com10", "com10"},
        {"日本語のメモ", "日本語のメモ"},
        {"snake_case", "snake-case"},
        {"ÉTÉ", "été"},
        // A letter goes in as its whole lower-case form, a combining dot included: existing home
        // project folders are found under that name.
        {"İstanbul", "i\u0307stanbul"},
    };
    for (const auto& c : cases) EXPECT_EQ(slugify(c.title), c.slug) << c.title;
    // The lower-case ULID alphabet, which leaves out i, l, o and u, at its fixed length of 26.
    static const std::regex ulid("[0-9a-hjkmnp-tv-z]{26}");
    for (const char* t : {"", "---", "!!!", "😀"}) EXPECT_TRUE(std::regex_match(slugify(t), ulid)) << t;
    // Titles with no letter or digit get a new id on each call, so two such titles do not share a
    // slug.
    EXPECT_NE(slugify(""), slugify(""));
}

TEST(WikiPaths, NamingAndPathHelpers) {
    static const std::regex four("[0-9a-z]{4}");
    auto tail = [](const std::string& s, std::size_t n) { return s.substr(s.size() - n); };
    std::string s = with_suffix("notes/a.tar.gz");
    // The suffix goes before the last extension only. The first 12 characters are "notes/a.tar-",
    // the next four are the suffix, and ".gz" follows.
    EXPECT_EQ(s.substr(0, 12), "notes/a.tar-");
    EXPECT_TRUE(std::regex_match(s.substr(12, 4), four)) << s;
    EXPECT_EQ(tail(s, 3), ".gz");
    // The leading dot of ".env" does not start an extension, so the suffix goes at the end.
    EXPECT_EQ(with_suffix("notes/.env").substr(0, 11), "notes/.env-");
    EXPECT_EQ(with_suffix("README").size(), std::string("README-xxxx").size());

    // Slashes at both ends of the folder are dropped, and an empty folder adds none, so the result
    // stays relative.
    EXPECT_EQ(join_rel("/a/b/", "c.md"), "a/b/c.md");
    EXPECT_EQ(join_rel("", "c.md"), "c.md");
    EXPECT_EQ(join_rel("/", "c.md"), "c.md");
    EXPECT_EQ(dir_of("a/b/c.md"), "a/b");
    EXPECT_EQ(dir_of("c.md"), "");
    EXPECT_EQ(dir_of("/c.md"), "");

    EXPECT_EQ(parent_dir_name("team/skills/triage/SKILL.md"), "triage");
    EXPECT_EQ(parent_dir_name("SKILL.md"), std::nullopt);
    EXPECT_EQ(parent_dir_name("/SKILL.md"), std::nullopt);
    // Empty segments are passed over: the doubled slash still gives "a", whereas a file at the top
    // has no parent name.
    EXPECT_EQ(parent_dir_name("a//b.md"), "a");
}

TEST(WikiPaths, SanitizeUploadNameTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Only the last path segment is kept, then each unsuitable character becomes one underscore
    // without merging, so " (" gives two. The count goes by characters and not bytes: the emoji
    // takes four bytes in UTF-8 but gives a single underscore. Accented letters stay, and a
    // segment that is empty or only dots becomes "attachment".
    const Case cases[] = {
        {"Quarterly report (final).pdf", "Quarterly_report__final_.pdf"},
        {"/tmp/in/été 2024.png", "été_2024.png"},
        {"__init__.py", "__init__.py"},
        {"...", "attachment"},
        {"..", "attachment"},
        {"", "attachment"},
        {"/", "attachment"},
        {"photos/", "photos"},
        {"a/..", "attachment"},
        {"😀.txt", "_.txt"},
        {"x\ty", "x_y"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_upload_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pelko::wiki
