/*
 * Checks the functions that turn schemas and records into view settings and file text, and back
 * again. Records are assembled into Markdown with front matter and read back, either from a string
 * or from a file in a temporary folder. Neighbouring tests cover what hangs on that data: default
 * views, the clean-up after removed fields, display names, file suffixes and JSON output. No
 * project, database or commit is involved.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "formats/collections.hpp"
#include "formats/wiki.hpp"
#include "support/pg.hpp"
#include "util/yaml.hpp"

namespace pelko::collections {
namespace record_file_test {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Holds two url fields and several select fields so that taking the first of a kind can be told
// from taking another. Link is a string despite its name, which shows that the type decides.
const Json SCHEMA = Json::parse(R"({"fields": [
    {"name": "Link", "type": "string"}, {"name": "Cover", "type": "url"}, {"name": "Photo", "type": "url"},
    {"name": "Status", "type": "select", "options": [{"value": "Open"}]}, {"type": "select"},
    {"name": "Stage", "type": "select"}]})");

// Plain Json keeps object keys sorted, so the result is in byte order whatever order they were
// inserted in.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(DefaultViewConfig, EachTypeTakesItsKeysFromTheFirstFieldOfItsKind) {
    // A table starts with no visible fields listed, even though the schema has some.
    EXPECT_EQ(default_view_config("table", "All", SCHEMA),
              Json::parse(R"({"name": "All", "type": "table", "visibleFields": []})"));
    EXPECT_EQ(default_view_config("kanban", "Board", SCHEMA),
              Json::parse(R"({"cardFields": [], "groupBy": "Status", "name": "Board", "type": "kanban"})"));
    EXPECT_EQ(
        default_view_config("gallery", "Wall", SCHEMA),
        Json::parse(R"({"coverField": "Cover", "name": "Wall", "subtitleField": "", "type": "gallery"})"));

    // Without a field of the kind: no groupBy key, an empty coverField.
    Json bare = Json::parse(R"({"fields": "none"})");
    // Here fields is a string, which counts as having no fields. Comparing the keys shows that
    // groupBy is absent, whereas coverField is present but empty.
    EXPECT_EQ(keys_of(default_view_config("kanban", "B", bare)), (Names{"cardFields", "name", "type"}));
    EXPECT_EQ(default_view_config("gallery", "G", bare)["coverField"], "");
}

TEST(PruneFields, RemovedNamesLeaveEveryReferenceAndOthersStay) {
    // Each kind of reference is cleared in its own way: lists drop the name, single-field keys
    // become "", and filters and sort lose the entry. Values of an unexpected type, such as 3, 7
    // or "wide", stay. The view's own name is "A" too, but it refers to no field and is kept.
    Json config = Json::parse(R"({
        "visibleFields": ["A", "B", 3, "A"], "cardFields": ["C"], "groupBy": "A", "titleField": "Z",
        "coverField": "B", "subtitleField": 7, "filters": {"A": 1, "Z": 2}, "sort": {"B": "desc"},
        "columnWidths": "wide", "name": "A"})");
    EXPECT_TRUE(prune_fields_from_config(config, {"A", "B"}));
    EXPECT_EQ(config, Json::parse(R"({
        "visibleFields": [3], "cardFields": ["C"], "groupBy": "", "titleField": "Z", "coverField": "",
        "subtitleField": 7, "filters": {"Z": 2}, "sort": {}, "columnWidths": "wide", "name": "A"})"));

    // Nothing left to prune, nothing named, or no mapping at all: unchanged.
    EXPECT_FALSE(prune_fields_from_config(config, {"A", "B"}));
    EXPECT_FALSE(prune_fields_from_config(config, {}));
    Json list = Json::array({"A"});
    EXPECT_FALSE(prune_fields_from_config(list, {"A"}));
    EXPECT_EQ(list, Json::array({"A"}));
}

TEST(RemovedFieldNames, OldNamesMissingFromTheNewSchemaInFileOrder) {
    fs::path dir = test::temp_dir("removed");
    std::ofstream(dir / "_collection.yaml") << "fields:\n  - name: Due\n  - name: Owner\n  - type: x\n"
                                               "  - name: Effort\n";
    // Owner is in both schemas and the third old entry has no name, which leaves Due and Effort. A
    // rename from Effort to Estimate thus counts as the removal of Effort.
    Json renamed = Json::parse(R"({"fields": [{"name": "Owner"}, {"name": "Estimate"}]})");
    EXPECT_EQ(removed_field_names(dir / "_collection.yaml", renamed), (Names{"Due", "Effort"}));

    // A missing, broken or field-less old file removes nothing.
    std::ofstream(dir / "broken.yaml") << "fields: [unclosed\n";
    std::ofstream(dir / "scalar.yaml") << "fields: 3\n";
    for (const char* name : {"missing.yaml", "broken.yaml", "scalar.yaml"}) {
        // The new schema is empty, so any name read from the old file would be reported; an empty
        // result means that none was read.
        EXPECT_EQ(removed_field_names(dir / name, Json::object()), Names{}) << name;
    }
}

TEST(AssembleRecord, KeysComeOutInByteOrderWithDisplayKeysTrimmed) {
    // The keys title, type and props are not written from the data; the title comes from its own
    // argument.
    Json data =
        Json::parse(R"({"effort": 3, "Due": "2026-06-20", "title": "ignored", "type": "x", "props": []})");
    std::string text =
        assemble_record("01JABCDEFGHJKMNPQRSTVWXYZ0", data, "Body\n\n\n", "  Plan  ", " star ", "", true);
    // Upper case sorts before lower case, so Due precedes archived. The date is quoted to remain a
    // string in YAML, the empty icon colour is left out, and the three line breaks ending the body
    // shrink to one.
    EXPECT_EQ(
        text,
        "---\nDue: '2026-06-20'\narchived: true\neffort: 3\nicon: star\nid: 01JABCDEFGHJKMNPQRSTVWXYZ0\n"
        "title: Plan\n---\n\nBody\n");

    // A new record: only its id, and an empty body after the blank line.
    EXPECT_EQ(assemble_record("01X", Json::array({1}), "", std::nullopt, "  ", std::nullopt, false),
              "---\nid: 01X\n---\n\n\n");
    // Leading line breaks of a body are its own.
    EXPECT_EQ(
        assemble_record("01X", Json::object(), "\n\nText", std::nullopt, std::nullopt, std::nullopt, false),
        "---\nid: 01X\n---\n\n\n\nText\n");
}

TEST(AssembleRecord, AwkwardValuesReadBackAsWritten) {
    // Many of these strings would change meaning if written bare: "true" would become a boolean,
    // "~" a null, and "a: b" a mapping. The real number, null and booleans are there to show that
    // they are not turned into strings in return.
    Json data = Json::parse(R"({
        "yes": "true", "tilde": "~", "float": "1e3", "empty": "", "dash": "- x", "colon": "a: b",
        "lines": "first\nsecond\n", "hash": "# not a comment", "number": 1e3, "null": null,
        "list": ["true", 1, false], "nested": {"k": "null"}})");
    // The title is awkward as well, since YAML 1.1 reads a bare On as a boolean.
    std::string text = assemble_record("01Y", data, "", "On", std::nullopt, std::nullopt, false);
    RecordText back = read_record_text(text);
    // Equality with the input also shows that id and title are kept out of the data when the text
    // is read.
    EXPECT_EQ(back.frontmatter.data, data);
    EXPECT_EQ(back.frontmatter.title, "On");
    EXPECT_FALSE(back.archived);
}

TEST(ReadRecordText, UnreadableFrontMatterReadsAsAnEmptyRecord) {
    // The list is never closed, so the YAML does not parse. The data is given up but the body
    // survives, without its final line break.
    RecordText broken = read_record_text("---\ntitle: [open\n---\n\nKept body\n");
    EXPECT_EQ(broken.frontmatter.data, Json::object());
    EXPECT_EQ(broken.frontmatter.title, std::nullopt);
    EXPECT_EQ(broken.body, "Kept body");

    RecordText plain = read_record_text("no front matter\n");
    // With no front matter the whole text is the body and keeps its final line break, unlike the
    // body above.
    EXPECT_EQ(plain.body, "no front matter\n");
    EXPECT_FALSE(read_record_text("---\narchived: false\nid: 1\n---\n").archived);
    EXPECT_TRUE(read_record_text("---\narchived: true\nid: 1\n---\n").archived);
}

TEST(RecordMeta, DisplayKeysAndArchivedFromTheFileOrNothing) {
    fs::path dir = test::temp_dir("meta");
    // The quotes preserve the spaces around Weekly through YAML parsing, so the trimmed result is
    // the work of record_meta.
    std::ofstream(dir / "r.md")
        << "---\nid: 1\ntitle: ' Weekly '\nicon: bell\narchived: true\nx: 1\n---\n\nB\n";
    RecordMeta meta = record_meta(dir / "r.md");
    EXPECT_EQ(meta.title, "Weekly");
    EXPECT_EQ(meta.icon, "bell");
    EXPECT_EQ(meta.icon_color, std::nullopt);
    EXPECT_TRUE(meta.archived);

    std::ofstream(dir / "plain.md") << "just text\n";
    // A missing file and one without front matter both give empty metadata rather than an error,
    // so a caller cannot tell the two apart from it.
    for (const char* name : {"missing.md", "plain.md"}) {
        RecordMeta none = record_meta(dir / name);
        EXPECT_EQ(none.title, std::nullopt) << name;
        EXPECT_FALSE(none.archived) << name;
    }
}

TEST(MemberDisplayName, TitleThenTheFirstNonBlankTextInKeyOrder) {
    struct Case {
        std::optional<std::string> title;
        const char* data;
        std::optional<std::string> name;
    };
    // A list offers its first string, and if that is blank the search moves on to the next key. In
    // the third case a is a number, b offers "" and is passed over despite "later", and c skips 1
    // and offers " Cy ", trimmed to "Cy". Keys are tried in sorted order, not as written, so the
    // second case tries a before b.
    const Case cases[] = {
        {" Ada ", R"({"a": "x"})", "Ada"},
        {"  ", R"({"b": " Bob ", "a": "  "})", "Bob"},
        {std::nullopt, R"({"a": 5, "b": ["", "later"], "c": [1, " Cy "]})", "Cy"},
        {std::nullopt, R"({"a": [" "], "b": "B"})", "B"},
        {std::nullopt, R"({"a": 1})", std::nullopt},
        {std::nullopt, R"(["x"])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(member_display_name(c.title, Json::parse(c.data)), c.name);
    }
}

TEST(ShortSuffix, FourLowerCaseCrockfordCharacters) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string suffix = wiki::short_suffix();
        ASSERT_EQ(suffix.size(), 4u);
        // The 32 permitted characters leave out i, l, o and u.
        EXPECT_EQ(suffix.find_first_not_of("0123456789abcdefghjkmnpqrstvwxyz"), std::string::npos) << suffix;
        seen.insert(suffix);
    }
    // Four characters out of 32 give 1,048,576 suffixes, so 50 draws rarely repeat. Asking for
    // more than 40 different ones tolerates a chance repeat yet fails a generator that keeps
    // returning the same few.
    EXPECT_GT(seen.size(), 40u);
}

TEST(RecordJson, KeysFollowTheFieldOrder) {
    RecordDetail detail{"01R", Json::object(), "b", std::nullopt, "i", std::nullopt, false};
    // The ordered type keeps insertion order, which plain Json and therefore keys_of would lose,
    // so the keys are collected by a loop here. The result is held in a variable because items()
    // refers to the object it is called on.
    json::OrderedJson detail_json = detail.to_json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : detail_json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (Names{"rec_id", "data", "body", "title", "icon", "icon_color", "archived"}));
    // An absent title is still written, as null, so the set of keys stays the same for this
    // record.
    EXPECT_TRUE(detail_json["title"].is_null());

    RecordRow row{"01R", Json::object(), true, std::nullopt, false, "c/records/01R.md"};
    json::OrderedJson row_json = row.to_json();
    keys.clear();
    for (const auto& [key, value] : row_json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (Names{"rec_id", "data", "valid", "title", "archived", "rel_path"}));
}

}  // namespace record_file_test
}  // namespace pelko::collections
