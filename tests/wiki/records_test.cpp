/*
 * Pins how wiki records cross three borders: YAML text, JSON answers and database rows. Front
 * matter and folder appearance are read, refused or written as YAML, and the writers are checked
 * by reading their text back. The JSON part compares serialized text, so key order counts as much
 * as the values. The last part builds rows in a PostgreSQL database and maps them through the
 * from_row functions, first with good rows and then with columns that are missing or of the wrong
 * type.
 */
#include "wiki/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "formats/wiki.hpp"
#include "support/errors.hpp"
#include "support/pg.hpp"
#include "util/json.hpp"
#include "wiki/docs.hpp"

namespace pelko::wiki {
namespace {

// Every message expected from parse_frontmatter_strict starts with this text, followed by the
// reason and its position.
const std::string STRICT = "doc frontmatter did not parse — refusing to rewrite and lose the id/title: ";

// ---- Front matter ----

TEST(WikiFrontmatterRecord, NullsAndScalarsReadByTheValueRules) {
    struct Case {
        const char* yaml;
        std::optional<std::string> title;
    };
    // Only the plain spellings ~, null, Null, NULL and an empty value count as absent; a quoted
    // 'null' and the odd nULL are text. Scalars keep their spelling, so 1.50 does not become 1.5
    // and 0x1F does not become 31.
    const Case cases[] = {
        {"title:\n", std::nullopt},      {"title: ~\n", std::nullopt},
        {"title: null\n", std::nullopt}, {"title: Null\n", std::nullopt},
        {"title: NULL\n", std::nullopt}, {"title: 'null'\n", "null"},
        {"title: 1.50\n", "1.50"},       {"title: 2024\n", "2024"},
        {"title: true\n", "true"},       {"title: \"a: b\"\n", "a: b"},
        {"title: 0x1F\n", "0x1F"},       {"title: |\n  two\n  lines\n", "two\nlines\n"},
        {"title: nULL\n", "nULL"},       {"title: ''\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(read_frontmatter(c.yaml).title, c.title) << c.yaml;

    // A type left empty is the default type.
    EXPECT_FALSE(read_frontmatter("type:\n").type.has_value());
    // Empty front matter is a valid record with nothing set, unlike an empty folder file, which is
    // refused further down.
    const Frontmatter empty = read_frontmatter("");
    EXPECT_FALSE(empty.id || empty.type || empty.title || empty.archived || empty.icon || empty.icon_color ||
                 empty.created || empty.updated);
    EXPECT_TRUE(empty.aliases.empty());
    // An alias list left empty is no list; a written null, wherever it stands, is no list either.
    for (const char* empty_list : {"aliases:\n", "aliases:\ntitle: T\n", "aliases: # none\nnull: 1\n",
                                   "aliases:\n# null\nNULL_key: 2\n", "aliases:\n\n"}) {
        // In these texts "null: 1" and "NULL_key: 2" begin the next entry and "# null" is a
        // comment, so none of them is the value of aliases. A reader that only looked for the word
        // after the colon would refuse them.
        EXPECT_TRUE(read_frontmatter(empty_list).aliases.empty()) << empty_list;
    }
    for (const char* written : {"aliases: ~\n", "aliases: NULL # gone\ntitle: T\n", "aliases:\n  null\n",
                                "aliases:\n  ~ # none\ntitle: T\n"}) {
        // rfind with position 0 matches only at the start, which makes this a prefix test and
        // leaves the position at the end of the message open.
        EXPECT_EQ(
            test::error_message([&] { read_frontmatter(written); }).rfind("aliases: invalid type: null", 0),
            0u)
            << written;
    }
    // A null archived is absent, which is distinct from a written false.
    EXPECT_EQ(read_frontmatter("archived: ~\n").archived, std::nullopt);
    EXPECT_EQ(read_frontmatter("archived: False\n").archived, false);
}

// The same fault has two outcomes: parse_frontmatter answers no value, while
// parse_frontmatter_strict throws, so a caller about to rewrite the file stops before the id and
// title are lost.
TEST(WikiFrontmatterRecord, AnUnreadableFrontMatterReadsAsNoneAndStopsARewrite) {
    // The words yes and on are strings here, not booleans, and a lone string is not taken as a
    // list of one alias. A repeated key is an error rather than a case of the last one winning.
    const std::pair<std::string, std::string> cases[] = {
        {"id: X\ntitle: T\narchived: yes\n", "archived: invalid type: string \"yes\", expected a boolean"},
        {"id: X\ntitle: A\ntitle: B\n", "duplicate field `title`"},
        {"aliases: foo\n", "aliases: invalid type: string \"foo\", expected a sequence"},
        {"archived: on\n", "archived: invalid type: string \"on\", expected a boolean"},
        {"- a\n", "invalid type: sequence, expected struct Frontmatter"},
    };
    for (const auto& [yaml, reason] : cases) {
        const std::string doc = "---\n" + yaml + "---\nBody\n";
        EXPECT_FALSE(parse_frontmatter(doc).has_value()) << yaml;
        const std::string message = test::error_message([&] { parse_frontmatter_strict(doc); });
        // Compares only the start, since the message goes on with the line and column.
        EXPECT_EQ(message.rfind(STRICT + reason, 0), 0u) << message;
    }
}

// The refusal names the line of the file, which holds the opening "---" (and any byte-order mark)
// before the front matter, so that the user finds the fault where the editor shows it.
TEST(WikiFrontmatterRecord, ARefusalNamesTheLineOfTheFile) {
    const std::pair<std::string, std::string> cases[] = {
        {"---\nid: X\ntitle: [unclosed\n---\n\nBody\n",
         "flow sequence without a closing bracket at line 4, column 1"},
        {"\xEF\xBB\xBF---\r\nid: X\r\nkey: \"unclosed\r\nother: 1\r\n---\r\nBody\r\n",
         "wrongly indented double-quoted scalar at line 3, column 6"},
        {"---\nid: X\nm:\n  c: 1\n  c: 2\n---\nBody\n", "duplicate key `c` at line 5, column 3"},
        {"---\nid: X\n\narchived: yes\n---\nBody\n",
         "archived: invalid type: string \"yes\", expected a boolean at line 4, column 11"},
        // A fault after a flow collection over lines is named at its own line.
        {"---\nk: { ?a: 1,\n  b: 2 }\nl: [\"x\" y]\n---\nBody\n",
         "missing comma in flow sequence at line 4, column 9"},
        {"---\nk: { a # c\n  : 1 }\nl: [\"x\" y]\n---\nBody\n",
         "missing comma in flow sequence at line 4, column 9"},
    };
    for (const auto& [doc, reason] : cases) {
        EXPECT_FALSE(parse_frontmatter(doc).has_value()) << doc;
        // The whole message is compared, so a change to the wording or to the counting of lines
        // and columns shows up here.
        EXPECT_EQ(test::error_message([&] { parse_frontmatter_strict(doc); }), STRICT + reason) << doc;
    }
}

// Quotes appear where the plain text would read back as something else: a boolean, a null, a
// number, a comment or a mapping. Texts with line breaks become literal blocks.
TEST(WikiFrontmatterRecord, TextsAreWrittenSoThatTheyReadBackTheSame) {
    struct Case {
        std::string title;
        std::string line;  // the "title" entry as written
    };
    // The block header records the final break: "|-" for a text that ends without one, "|" for a
    // text that ends in one.
    const Case cases[] = {
        {"true", "title: 'true'\n"},
        {"False", "title: 'False'\n"},
        {"null", "title: 'null'\n"},
        {"~", "title: '~'\n"},
        {"", "title: ''\n"},
        {"42", "title: '42'\n"},
        {"1e3", "title: '1e3'\n"},
        {"007", "title: '007'\n"},
        {"-1.5", "title: '-1.5'\n"},
        {".inf", "title: '.inf'\n"},
        {"Meeting notes", "title: Meeting notes\n"},
        {"line one\nline two", "title: |-\n  line one\n  line two\n"},
        {"ends in a break\n", "title: |\n  ends in a break\n"},
        {"#hash", "title: '#hash'\n"},
        {"key: value", "title: 'key: value'\n"},
    };
    for (const Case& c : cases) {
        // The empty alias list and the three absent values leave no line in the output, so the
        // title entry stands directly between type and created.
        FrontmatterOut out{"01ID", "doc", c.title, {}, std::nullopt, std::nullopt, std::nullopt, "c", "u"};
        const std::string yaml = write_frontmatter(out);
        EXPECT_EQ(yaml, "id: 01ID\ntype: doc\n" + c.line + "created: c\nupdated: u\n") << c.title;
        // Reading the written text back is the real requirement; the exact line above only fixes
        // which of the possible spellings is used.
        EXPECT_EQ(read_frontmatter(yaml).title, c.title) << yaml;
    }
}

TEST(WikiFrontmatterRecord, PropertiesComeBackSortedAfterTheTypedKeysAndDefinitions) {
    // The keys are out of order on purpose: rating comes before id, and type comes after props.
    // The output below shows that the order of the source file is not kept.
    const std::string doc =
        "---\nrating: 5\nid: 01ID\ntitle: T\nprops:\n  - name: rating\n    type: number\ntype: doc\n"
        "created: c\nupdated: u\n---\nBody\n";
    const Frontmatter fm = *parse_frontmatter(doc);
    // Splits what the typed record does not cover: the list under "props" becomes the definitions,
    // and rating becomes a value, kept as the number 5 and not as text.
    const Props props = extract_props(doc);
    EXPECT_EQ(props.prop_data, (Json{{"rating", 5}}));
    // An archived flag of false writes no line. The body is set off by a blank line and gets a
    // final line break, although "Body" was passed without one.
    EXPECT_EQ(assemble(*fm.id, *fm.type, *fm.title, fm.aliases, false, fm.icon, fm.icon_color, *fm.created,
                       *fm.updated, props.props, props.prop_data, "Body"),
              "---\nid: 01ID\ntype: doc\ntitle: T\ncreated: c\nupdated: u\nprops:\n  - name: rating\n"
              "    type: number\nrating: 5\n---\n\nBody\n");

    // Cuts out what lies between the updated line, the last of the typed keys, and the closing
    // "---". The 11 is the length of "updated: u\n"; change both together.
    const auto keys_after_updated = [](const Json& props_value, const Json& prop_data) {
        const std::string text = assemble("01ID", "doc", "T", {}, false, std::nullopt, std::nullopt, "c", "u",
                                          props_value, prop_data, "");
        const std::size_t start = text.find("updated: u\n") + 11;
        return text.substr(start, text.find("---\n", start) - start);
    };
    // Keys in byte order: digits, capitals, "_", small letters; a reserved key never written.
    EXPECT_EQ(keys_after_updated(Json::array(),
                                 Json{{"title", "X"}, {"b", 1}, {"a", 2}, {"Z", 3}, {"_u", 4}, {"9", 5}}),
              "'9': 5\nZ: 3\n_u: 4\na: 2\nb: 1\n");
    // Values that are not an object, such as null or a list, add no entries and raise no error.
    EXPECT_EQ(keys_after_updated(Json::array(), nullptr), "");
    EXPECT_EQ(keys_after_updated(Json::array(), Json::array({1, 2})), "");
    // Reserved keys are dropped even when their value differs from the typed one: archived is true
    // here but false in the call, and no line appears.
    EXPECT_EQ(keys_after_updated(Json::array(), Json{{"id", "X"}, {"archived", true}}), "");
    // A null value is still written, since the key itself is information. The key is quoted, like
    // the '9' above, and an empty object for the definitions gives no props entry.
    EXPECT_EQ(keys_after_updated(Json::object(), Json{{"n", nullptr}}), "'n': null\n");
}

// ---- Folder appearance ----

TEST(WikiFolderMeta, ReadsTheFileByTheFrontMattersRules) {
    struct Case {
        const char* yaml;
        FolderMeta meta;
    };
    // Unknown keys are skipped whatever their shape, be it text, map or list. A number given as
    // icon or colour is kept as written, so 42 becomes "42", and an empty path becomes an empty
    // string.
    const Case cases[] = {
        {"icon: star\nicon_color: '#f00'\narchived: true\n", {"", "star", "#f00", true}},
        {"archived: true\n", {"", std::nullopt, std::nullopt, true}},
        {"archived: FALSE\nicon: ~\n", {"", std::nullopt, std::nullopt, false}},
        {"path: other/folder\nicon: 42\n", {"other/folder", "42", std::nullopt, std::nullopt}},
        {"path:\nicon_color: 1.50\n", {"", std::nullopt, "1.50", std::nullopt}},
        {"colour: red\nnested: {a: [1]}\nlist: [1, 2]\nicon: x\n", {"", "x", std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        const FolderMeta got = read_folder_meta_yaml(c.yaml);
        // Comparing the JSON covers all four members at once and keeps an absent archived (null)
        // apart from a written false.
        EXPECT_EQ(got.to_json(), c.meta.to_json()) << c.yaml;
    }
}

TEST(WikiFolderMeta, AFileThatSaysNothingOrBreaksARuleIsNoAppearance) {
    // The second text is a fragment that the message must contain. A repeated known key is called
    // a field and a repeated unknown one a key, so unknown keys are skipped only after the check
    // for duplicates. A quoted 'true' is a string and is refused as a boolean.
    const std::pair<const char*, const char*> cases[] = {
        {"", "no YAML mapping"},
        {"# only a comment\n", "no YAML mapping"},
        {"~\n", "no YAML mapping"},
        {"icon: a\nicon: b\n", "duplicate field `icon`"},
        {"path: a\npath: b\n", "duplicate field `path`"},
        {"other: 1\nother: 2\n", "duplicate key `other`"},
        {"archived: yes\n", "archived: invalid type: string \"yes\", expected a boolean"},
        {"archived: 'true'\n", "expected a boolean"},
        {"icon: [a]\n", "icon: invalid type: sequence, expected a string"},
        {"path: {a: 1}\n", "path: invalid type: map, expected a string"},
        {"- icon\n", "invalid type: sequence, expected struct FolderMeta"},
        {"just text\n", "expected struct FolderMeta"},
        {"icon: [unclosed\n", "line"},
    };
    for (const auto& [yaml, part] : cases) {
        // Only FrontmatterError is caught, so an exception of another type fails the test. Without
        // the ADD_FAILURE a text that is wrongly accepted would pass unnoticed.
        try {
            read_folder_meta_yaml(yaml);
            ADD_FAILURE() << "accepted " << yaml;
        } catch (const FrontmatterError& e) {
            EXPECT_NE(e.message().find(part), std::string::npos) << yaml << " -> " << e.message();
        }
    }
}

TEST(WikiFolderMeta, WritesOnlyWhatItHasAndReadsBack) {
    struct Case {
        FolderMetaOut out;
        std::string yaml;
    };
    // An archived value of false is treated like an absent one and writes nothing, so the second
    // row holds only the icon. The colour "true" is quoted to stay a string when read back.
    const Case cases[] = {
        {{"star", "#f00", true}, "icon: star\nicon_color: '#f00'\narchived: true\n"},
        {{"star", std::nullopt, false}, "icon: star\n"},
        {{std::nullopt, "true", std::nullopt}, "icon_color: 'true'\n"},
        {{std::nullopt, std::nullopt, true}, "archived: true\n"},
        {{"two\nlines", std::nullopt, std::nullopt}, "icon: |-\n  two\n  lines\n"},
        // Nothing to say: no file is written at all.
        {{std::nullopt, std::nullopt, false}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(write_folder_meta_yaml(c.out), c.yaml);
        // Empty text has to be skipped, because the reader refuses it with "no YAML mapping".
        if (c.yaml.empty()) continue;
        const FolderMeta back = read_folder_meta_yaml(c.yaml);
        EXPECT_EQ(back.icon, c.out.icon);
        EXPECT_EQ(back.icon_color, c.out.icon_color);
        // False cannot survive the round trip: it was not written, so it comes back as absent.
        // Only true is expected to return.
        EXPECT_EQ(back.archived, c.out.archived.value_or(false) ? std::optional<bool>(true) : std::nullopt);
    }
}

// ---- JSON answers ----

// Each record's JSON as the front end receives it, byte for byte: keys in order, absent values
// as null, free-form maps with their keys in ascending byte order.
TEST(WikiRecordJson, AnswersKeepTheirKeyOrderAndWriteNulls) {
    // Shows the defaults: the type is "doc", the property list is an empty array and the property
    // data an empty object, not null.
    Doc empty;
    // The keys are given as zeta, Alpha, _x and must come out as Alpha, _x, zeta, because capitals
    // sort before the underscore and small letters after it. The inner map is sorted too.
    Doc full{"01HZX",
             "notes/a.md",
             "meeting",
             "A \"title\"",
             "body\n",
             true,
             "star",
             "#f00",
             nlohmann::json::array({{{"name", "status"}, {"type", "select"}}}),
             nlohmann::json{{"zeta", 1}, {"Alpha", nullptr}, {"_x", {{"b", 1}, {"a", 2}}}}};
    PageEntry page{"01P",  "a/b.md", "T",  {"x", "y z"}, "meeting", false,    true,      "i",
                   "#0f0", "u",      true, false,        "c1",      "People", "01PARENT"};
    // With only id and path given, valid is true while the other flags are false.
    PageEntry bare{"01Q", "q.md"};
    NoteType type{"meeting",    "Meeting", std::nullopt, "#00f", nlohmann::json::array({{{"name", "when"}}}),
                  "## Agenda\n"};
    // ordered_json keeps the keys in the order to_json added them; a plain nlohmann::json would
    // sort them and hide a wrong order. The size 18446744073709551615 is the largest unsigned
    // 64-bit number, so it must not pass through a signed type or a double. A fav_position of 0 is
    // a real position and must not turn into null.
    const std::pair<nlohmann::ordered_json, std::string> cases[] = {
        {empty.to_json(),
         R"({"doc_id":"","rel_path":"","type":"doc","title":"","body":"","archived":false,"icon":null,)"
         R"("icon_color":null,"props":[],"prop_data":{}})"},
        {full.to_json(),
         R"({"doc_id":"01HZX","rel_path":"notes/a.md","type":"meeting","title":"A \"title\"","body":"body\n",)"
         R"("archived":true,"icon":"star","icon_color":"#f00","props":[{"name":"status","type":"select"}],)"
         R"("prop_data":{"Alpha":null,"_x":{"a":2,"b":1},"zeta":1}})"},
        {FileInfo{}.to_json(), R"({"size":0,"modified":null})"},
        {FileInfo{18446744073709551615u, "2026-01-02T03:04:05.123+00:00"}.to_json(),
         R"({"size":18446744073709551615,"modified":"2026-01-02T03:04:05.123+00:00"})"},
        {FolderMeta{"a/b", std::nullopt, std::nullopt, true}.to_json(),
         R"({"path":"a/b","icon":null,"icon_color":null,"archived":true})"},
        {FolderMeta{"x", "i", "c", std::nullopt}.to_json(),
         R"({"path":"x","icon":"i","icon_color":"c","archived":null})"},
        {page.to_json(),
         R"({"doc_id":"01P","rel_path":"a/b.md","title":"T","aliases":["x","y z"],"type":"meeting",)"
         R"("valid":false,"archived":true,"icon":"i","icon_color":"#0f0","updated":"u","synced":true,)"
         R"("conflicted":false,"collection_id":"c1","collection_name":"People","owner_doc":"01PARENT"})"},
        {bare.to_json(),
         R"({"doc_id":"01Q","rel_path":"q.md","title":null,"aliases":[],"type":null,"valid":true,)"
         R"("archived":false,"icon":null,"icon_color":null,"updated":null,"synced":false,"conflicted":false,)"
         R"("collection_id":null,"collection_name":null,"owner_doc":null})"},
        {Backlink{"01S", std::nullopt, "s.md", std::nullopt, std::nullopt}.to_json(),
         R"({"src_doc_id":"01S","src_title":null,"rel_path":"s.md","context":null,"prop_key":null})"},
        {Backlink{"01S", "S", "s.md", "see [[T]]", "owner"}.to_json(),
         R"({"src_doc_id":"01S","src_title":"S","rel_path":"s.md","context":"see [[T]]","prop_key":"owner"})"},
        {TreeOrder{"doc:01P", -2, std::nullopt, false, true, std::nullopt, false}.to_json(),
         R"({"item_key":"doc:01P","position":-2,"section_id":null,"bookmarked":false,"full_width":true,)"
         R"("fav_position":null,"archived":false})"},
        {TreeOrder{"file:a.png", 3, "s1", true, false, 0, true}.to_json(),
         R"({"item_key":"file:a.png","position":3,"section_id":"s1","bookmarked":true,"full_width":false,)"
         R"("fav_position":0,"archived":true})"},
        {Section{"s1", "Work", 6}.to_json(), R"({"id":"s1","name":"Work","position":6})"},
        {type.to_json(),
         R"({"slug":"meeting","name":"Meeting","icon":null,"icon_color":"#00f","props":[{"name":"when"}],)"
         R"("template":"## Agenda\n"})"},
        {NoteType{"t", "t"}.to_json(),
         R"({"slug":"t","name":"t","icon":null,"icon_color":null,"props":[],"template":""})"},
        {MoveLinkWarn{}.to_json(), R"({"outgoing":0,"backlinks":0})"},
        {MoveLinkWarn{3, 12}.to_json(), R"({"outgoing":3,"backlinks":12})"},
        {MovedItem{"5f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01", "in/a.md"}.to_json(),
         R"({"project_id":"5f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01","rel_path":"in/a.md"})"},
        {LocatedProjectFile{"5f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01", "uploads/x.png"}.to_json(),
         R"({"projectId":"5f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01","relPath":"uploads/x.png"})"},
        {json::array_of(std::vector<Section>{{"b", "B", 1}, {"a", "A", 0}}),
         R"([{"id":"b","name":"B","position":1},{"id":"a","name":"A","position":0}])"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(value.dump(), text);
}

// ---- Rows of the index ----

// A project whose index holds pages, links, sidebar rows and sections as the write path and the
// sidebar commands leave them.
class WikiRowsTest : public ::testing::Test {
protected:
    // Members are initialized in the order they are declared: the project needs the workspace id,
    // and both need the pool. Moving one of them up would use a member before it exists.
    // GoogleTest builds a new fixture object for each test, so this setup runs every time.
    db::Pool pool = db::connect(test::fresh_database_url("wiki_rows"));
    std::string workspace =
        scalar("insert into workspaces (name, root_path) values ('W', '/w') returning id");
    std::string project =
        scalar("insert into projects (workspace_id, name, slug) values ($1, 'P', 'p') returning id",
               {db::param(workspace)});

    // Answers the first column of the first row. A NULL becomes the text "<null>", so it can be
    // told from an empty string.
    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }
    db::Result query(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params);
    }
    // A page with its files row, as the indexer writes them; every other column at its default.
    std::string page(const std::string& doc_id, const std::string& rel_path,
                     const db::Param& synced_commit = std::nullopt) {
        // The last commit is fixed at 'c1', so a page counts as synced in the listing only when
        // 'c1' is passed as synced_commit; the default NULL leaves it unsynced.
        const std::string file = scalar(
            "insert into files (project_id, rel_path, content_hash, last_commit, synced_commit) "
            "values ($1, $2, 'h', 'c1', $3) returning id",
            {db::param(project), db::param(rel_path), synced_commit});
        // The files row has to come first because the page refers to its id. The answer is the id
        // of the pages row, not the doc_id, and the updates in the tests select by it.
        return scalar(
            "insert into pages (file_id, project_id, doc_id, rel_path) values ($1, $2, $3, $4) returning id",
            {db::param(file), db::param(project), db::param(doc_id), db::param(rel_path)});
    }
};

// The columns of a page as the listings select them.
constexpr const char* PAGES_SQL = R"(
    select p.doc_id, p.rel_path, p.title, p.aliases, p.type as doc_type, p.valid, p.archived, p.icon,
           p.icon_color, p.doc_updated as updated,
           f.synced_commit is not distinct from f.last_commit as synced,
           exists (select 1 from sync_conflicts s where s.project_id = p.project_id and s.rel_path = p.rel_path)
               as conflicted,
           p.collection_id, c.name as collection_name, d.parent_doc_id as owner_doc
    from pages p
    join files f on f.id = p.file_id
    left join collections c on c.id = p.collection_id
    left join doc_parent d on d.project_id = p.project_id and d.child_doc_id = p.doc_id
    where p.project_id = $1
    order by p.rel_path)";

TEST_F(WikiRowsTest, PageEntriesReadFromRealRows) {
    const std::string collection = scalar(
        "insert into collections (project_id, rel_path, name, schema) values ($1, 'people', 'People', '{}') "
        "returning id",
        {db::param(project)});
    const std::string alpha = page("01A", "a.md", "c1");
    // The aliases are chosen to strain the array syntax of PostgreSQL: a comma, a quote, a
    // backslash, braces, a space, a letter outside ASCII and the word NULL, which must stay text.
    query(
        "update pages set title = 'Alpha', aliases = $2::text[], type = 'meeting', valid = false, "
        "archived = true, icon = 'star', icon_color = '#f00', doc_updated = '2026-01-02T03:04:05Z' where id "
        "= $1",
        {db::param(alpha), db::text_array_param(std::vector<std::string>{
                               "x", "y z", "a,b", "q\"t", "back\\slash", "NULL", "{br}", "é"})});
    // This page has the opposite of the first one's state: not synced, in a collection, owned by
    // 01A and in conflict. Its title and type stay NULL.
    const std::string member = page("01B", "people/b.md");
    query("update pages set collection_id = $2 where id = $1", {db::param(member), db::param(collection)});
    query("insert into doc_parent (project_id, child_doc_id, parent_doc_id) values ($1, '01B', '01A')",
          {db::param(project)});
    query("insert into sync_conflicts (project_id, rel_path) values ($1, 'people/b.md')",
          {db::param(project)});

    // The left joins keep the first page, which has neither collection nor parent. The "is not
    // distinct from" test gives false, not NULL, when synced_commit is NULL, so the boolean can
    // always be read.
    const db::Result rows = query(PAGES_SQL, {db::param(project)});
    const std::vector<PageEntry> pages = db::map_rows(rows, PageEntry::from_row);
    // ASSERT ends the test here if the count is wrong; the checks below index both rows.
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(
        pages[0].to_json().dump(),
        R"({"doc_id":"01A","rel_path":"a.md","title":"Alpha","aliases":["x","y z","a,b","q\"t",)"
        R"("back\\slash","NULL","{br}","é"],"type":"meeting","valid":false,"archived":true,"icon":"star",)"
        R"("icon_color":"#f00","updated":"2026-01-02T03:04:05Z","synced":true,"conflicted":false,)"
        R"("collection_id":null,"collection_name":null,"owner_doc":null})");
    // The database makes the collection id, so it is spliced into the expected text.
    EXPECT_EQ(
        pages[1].to_json().dump(),
        R"({"doc_id":"01B","rel_path":"people/b.md","title":null,"aliases":[],"type":null,"valid":true,)"
        R"("archived":false,"icon":null,"icon_color":null,"updated":null,"synced":false,"conflicted":true,)"
        R"("collection_id":")" +
            collection + R"(","collection_name":"People","owner_doc":"01A"})");
}

TEST_F(WikiRowsTest, BacklinksTreeOrderAndSectionsReadFromRealRows) {
    query("update pages set title = 'Source' where id = $1", {db::param(page("01SRC", "src.md"))});
    // Both links join the same source and target, one with a context and one with a property key.
    // They must stay two separate answers.
    query(
        "insert into links (project_id, src_doc_id, raw_target, dst_doc_id, context, prop_key) values "
        "($1, '01SRC', 'T', '01T', 'see [[T]]', null), ($1, '01SRC', 'T', '01T', null, 'owner')",
        {db::param(project)});
    // "nulls first" is needed for a fixed order: PostgreSQL puts NULL last in an ascending sort,
    // which would turn the two rows round.
    const std::vector<Backlink> links =
        db::map_rows(query(R"(select l.src_doc_id, p.title as src_title, p.rel_path, l.context, l.prop_key
                 from links l join pages p on p.project_id = l.project_id and p.doc_id = l.src_doc_id
                 where l.project_id = $1 and l.dst_doc_id = '01T'
                 order by l.prop_key nulls first, p.rel_path)",
                           {db::param(project)}),
                     Backlink::from_row);
    EXPECT_EQ(json::array_of(links).dump(),
              R"([{"src_doc_id":"01SRC","src_title":"Source","rel_path":"src.md","context":"see [[T]]",)"
              R"("prop_key":null},{"src_doc_id":"01SRC","src_title":"Source","rel_path":"src.md",)"
              R"("context":null,"prop_key":"owner"}])");

    const std::string section =
        scalar("insert into sections (project_id, name, position) values ($1, 'Work', 5) returning id",
               {db::param(project)});
    query(
        "insert into tree_order (project_id, item_key, position, section_id, bookmarked, full_width, "
        "fav_position, archived) values ($1, 'doc:01SRC', 0, $2, true, true, 1, false), "
        "($1, 'file:a.png', -1, null, false, false, null, true)",
        {db::param(project), db::param(section)});
    // Columns are found by name, so "select *" may bring others such as project_id. Descending
    // order puts position 0 before -1, so the document comes before the file.
    const std::vector<TreeOrder> order = db::map_rows(
        query("select * from tree_order where project_id = $1 order by position desc", {db::param(project)}),
        TreeOrder::from_row);
    EXPECT_EQ(json::array_of(order).dump(),
              R"([{"item_key":"doc:01SRC","position":0,"section_id":")" + section +
                  R"(","bookmarked":true,"full_width":true,"fav_position":1,"archived":false},)"
                  R"({"item_key":"file:a.png","position":-1,"section_id":null,"bookmarked":false,)"
                  R"("full_width":false,"fav_position":null,"archived":true}])");

    const std::vector<Section> sections = db::map_rows(
        query("select * from sections where project_id = $1", {db::param(project)}), Section::from_row);
    EXPECT_EQ(json::array_of(sections).dump(), R"([{"id":")" + section + R"(","name":"Work","position":5}])");
}

TEST_F(WikiRowsTest, AMissingColumnOrAValueOfAnotherTypeFailsTheRead) {
    // Holds every column a page entry reads except owner_doc, so the first check fails on that one
    // alone.
    const std::string page_columns =
        "'01A' as doc_id, 'a.md' as rel_path, null as title, '{}'::text[] as aliases, null as doc_type, "
        "true as valid, false as archived, null as icon, null as icon_color, null as updated, true as "
        "synced, "
        "false as conflicted, null as collection_id, null as collection_name";
    const auto page_failure = [&](const std::string& columns) {
        return test::error_message([&] { PageEntry::from_row(query("select " + columns), 0); });
    };
    EXPECT_EQ(page_failure(page_columns), "the result has no column `owner_doc`");
    // "<no error>" is what the helper gives when nothing was thrown. Adding the column is enough,
    // even as NULL, since an owner is optional.
    EXPECT_EQ(page_failure(page_columns + ", null as owner_doc"), "<no error>");

    // Each row stops at its faulty column. The message names that column and not a missing later
    // one, so the columns are read in this order and the first fault ends the read. A nested array
    // is refused as well, since aliases are a flat list.
    const std::pair<std::string, std::string> wrong[] = {
        {"'01A' as doc_id, 'a.md' as rel_path, null as title, 'x' as aliases",
         R"(column "aliases" of row 0 is not a text array: "x")"},
        {"'01A' as doc_id, 'a.md' as rel_path, null as title, '{{a},{b}}'::text[] as aliases",
         R"(column "aliases" of row 0 is not a text array: "{{a},{b}}")"},
        {"null as doc_id", R"(column "doc_id" of row 0 is NULL)"},
        {"'01A' as doc_id, 'a.md' as rel_path, null as title, '{}'::text[] as aliases, null as doc_type, "
         "'yes' as valid",
         R"(column "valid" of row 0 is not a boolean: "yes")"},
    };
    for (const auto& [columns, message] : wrong) EXPECT_EQ(page_failure(columns), message) << columns;

    EXPECT_EQ(test::error_message([&] {
                  // 3000000000 is above 2147483647, the largest signed 32-bit value, and must be
                  // refused rather than wrapped to a negative position.
                  TreeOrder::from_row(query("select 'k' as item_key, 3000000000::bigint as position"), 0);
              }),
              R"(column "position" of row 0 is not a 32-bit integer: 3000000000)");
    EXPECT_EQ(test::error_message([&] {
                  // The position column is held to 32 bits, but fav_position is read as a 64-bit
                  // number, as the message shows. The missing archived column is not reported,
                  // because the read ends before it.
                  TreeOrder::from_row(query("select 'k' as item_key, 1 as position, null as section_id, "
                                            "false as bookmarked, false as full_width, 'x' as fav_position"),
                                      0);
              }),
              R"(column "fav_position" of row 0 is not a 64-bit integer: "x")");
    EXPECT_EQ(test::error_message(
                  [&] { Section::from_row(query("select gen_random_uuid() as id, 'n' as name"), 0); }),
              "the result has no column `position`");
    // The NULL title passes because it is optional, and the read fails at the next column,
    // rel_path.
    EXPECT_EQ(test::error_message(
                  [&] { Backlink::from_row(query("select '01S' as src_doc_id, null as src_title"), 0); }),
              "the result has no column `rel_path`");
}

}  // namespace
}  // namespace pelko::wiki
