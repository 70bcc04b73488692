/*
 * Pins down the rules for fenced `pelko` blocks at three levels: the registry that describes the
 * block types, the check of one parsed block, and the check of a whole document. Each level leans
 * on the one before: the schemas supply the rules for a single block, and the document check finds
 * the fences, parses their YAML and reports the problems of each block with its position. Most
 * tests are tables of cases that compare the complete list of messages, so an extra message or
 * another order fails as well.
 */
#include "formats/blocks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "util/yaml.hpp"

namespace pelko::blocks {
namespace {

using json::Json;

// The message the YAML layer gives for a text, as a block problem quotes it.
std::string yaml_error(std::string_view text) {
    // The expected text comes from the YAML layer itself, so the tables below do not depend on the
    // wording of the parser's messages.
    try {
        yaml::load(text);
    } catch (const yaml::ParseError& e) {
        return "invalid YAML: " + e.message();
    }
    // No block problem reads like this, so a case whose text turns out to be valid YAML fails
    // instead of passing unnoticed.
    return "(parsed)";
}

// The search goes on behind the inserted text. With "\n" replaced by "\r\n", "a\nb" has its match
// at 1 and resumes at 3, behind the new line feed; resuming at 1 would find that same line feed
// again and never end. `from` must not be empty, since an empty text is found at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Adding or changing a block type means changing this table too. `required` is a JSON array, so
// its order counts, and that order is also the one in which missing fields are reported.
TEST(BlocksRegistry, HoldsExactlyTheThreeBlockTypesWithTheirRules) {
    Json registry = json::parse_strict(registry_json());
    EXPECT_EQ(registry["version"], 1);
    ASSERT_TRUE(registry["comment"].is_string());

    struct Expected {
        const char* name;
        Json required;
        Json properties;
    };
    const Expected expected[] = {
        {"callout",
         {"type", "variant", "body"},
         {{"type", {{"const", "callout"}}},
          {"variant", {{"enum", {"info", "warn", "success", "neutral"}}}},
          {"title", {{"type", "string"}}},
          {"body", {{"type", "string"}}}}},
        {"embed",
         {"type", "collection"},
         {{"type", {{"const", "embed"}}},
          {"collection", {{"type", "string"}}},
          {"view", {{"type", "string"}}},
          {"view_type", {{"enum", {"table", "kanban", "gallery"}}}}}},
        {"toggle",
         {"type", "summary"},
         {{"type", {{"const", "toggle"}}},
          {"summary", {{"type", "string"}}},
          {"open", {{"type", "boolean"}}},
          {"body", {{"type", "string"}}}}},
    };
    // Comparing the counts first rules out additional types in the registry text or in the
    // schemas; the loop then only has to look up the expected names.
    ASSERT_EQ(registry["blocks"].size(), std::size(expected));
    ASSERT_EQ(schemas().size(), std::size(expected));
    for (const auto& e : expected) {
        const Json& entry = registry["blocks"][e.name];
        // Looking up an absent name gives null, whose size is 0, so this stops the test before the
        // schema is read. It also holds each entry to the single key `schema`.
        ASSERT_EQ(entry.size(), 1u) << e.name;
        const Json& schema = entry["schema"];
        EXPECT_EQ(schema["$schema"], "http://json-schema.org/draft-07/schema#") << e.name;
        EXPECT_EQ(schema["type"], "object") << e.name;
        EXPECT_EQ(schema["required"], e.required) << e.name;
        EXPECT_EQ(schema["properties"], e.properties) << e.name;
        EXPECT_EQ(schema["additionalProperties"], false) << e.name;
        ASSERT_TRUE(schemas().contains(e.name)) << e.name;
        // The schemas that the code works with must equal those in the published text, or the two
        // would describe different rules.
        EXPECT_EQ(schemas().at(e.name), schema) << e.name;
    }
}

// The text built into the program has to match the file byte for byte. It is opened in binary mode
// so that no platform translates its line ends before the comparison.
TEST(BlocksRegistry, CompiledTextIsTheRepositoryFile) {
    std::ifstream file(std::string(PELKO_SOURCE_DIR) + "/src/formats/blocks-registry.json", std::ios::binary);
    ASSERT_TRUE(file) << "blocks-registry.json is missing";
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(registry_json(), text.str());
}

// A value that is no object, a missing or non-text type, and an unknown type each end the check
// with one message; `type: chart` with an extra field reports only the type. For a known type the
// missing fields come first, then fields that are not allowed, then wrong values. Wrong values do
// not follow the order in the block: the callout with three problems names title before variant
// although variant is written first.
TEST(BlocksValidateBlock, ReportsEachRuleInItsOrder) {
    struct Case {
        const char* name;
        const char* yaml;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"list", "- a\n- b\n", {"block is not an object"}},
        {"bare string", "just words\n", {"block is not an object"}},
        {"empty", "", {"block is not an object"}},
        {"no type", "summary: x\n", {"block without `type`"}},
        {"numeric type", "type: 3\nsummary: x\n", {"block without `type`"}},
        {"null type", "type: ~\n", {"block without `type`"}},
        {"unknown type", "type: chart\nextra: 1\n", {"unknown block type: chart"}},
        {"type name is case-sensitive", "type: Callout\n", {"unknown block type: Callout"}},
        {"callout with only its type",
         "type: callout\n",
         {"missing required field: variant", "missing required field: body"}},
        {"callout breaking three rules",
         "type: callout\nbody: b\nvariant: loud\ncolor: red\ntitle: 5\n",
         {"field not allowed: color", "title: expected type string", "variant: value not in enum"}},
        {"null value counts as present",
         "type: callout\nvariant: info\nbody: ~\n",
         {"body: expected type string"}},
        {"valid callout", "type: callout\nvariant: warn\ntitle: Careful\nbody: text\n", {}},
        {"toggle open as a number", "type: toggle\nsummary: s\nopen: 1\n", {"open: expected type boolean"}},
        // YAML 1.2: "yes" is text, not a boolean.
        {"toggle open as yes", "type: toggle\nsummary: s\nopen: yes\n", {"open: expected type boolean"}},
        {"toggle open as a boolean", "type: toggle\nsummary: s\nopen: True\nbody: b\n", {}},
        {"quoted boolean is text",
         "type: toggle\nsummary: s\nopen: 'true'\n",
         {"open: expected type boolean"}},
        {"number as summary", "type: toggle\nsummary: 12\n", {"summary: expected type string"}},
        {"embed view type outside its enum",
         "type: embed\ncollection: tasks\nview_type: timeline\n",
         {"view_type: value not in enum"}},
        {"embed with every field", "type: embed\ncollection: c\nview: v\nview_type: kanban\n", {}},
        {"enum value of another kind",
         "type: callout\nvariant: [info]\nbody: b\n",
         {"variant: value not in enum"}},
        {"missing and not allowed together",
         "type: embed\nZ: 1\na: 2\n",
         {"missing required field: collection", "field not allowed: Z", "field not allowed: a"}},
    };
    for (const auto& c : cases) {
        // Each text in this table has to be valid YAML, as a parse error would end the test here;
        // broken YAML is covered by the document cases below.
        Json block = yaml::parse_json(c.yaml);
        EXPECT_EQ(validate_block(block), c.messages) << c.name;
    }
}

// Values are built directly here, without YAML, to show that the check itself copes with a bare
// number and with an object that has no fields.
TEST(BlocksValidateBlock, AnyJsonValueGetsAVerdict) {
    EXPECT_EQ(validate_block(Json(42)), std::vector<std::string>{"block is not an object"});
    EXPECT_EQ(validate_block(Json::object()), std::vector<std::string>{"block without `type`"});
    // The parsed-integer form of a value is kept: a float is no string and no boolean either.
    EXPECT_EQ(validate_block(Json{{"type", "toggle"}, {"summary", "s"}, {"open", 1.0}}),
              std::vector<std::string>{"open: expected type boolean"});
}

// Each problem pairs a block's position in the document, counted from 0, with its message. One
// block can appear several times, and a valid block takes up a position without appearing.
struct DocCase {
    const char* name;
    std::string text;
    std::vector<std::pair<int, std::string>> problems;
};

// The text is passed apart from the case so that the same expected problems can be held against a
// version with other line ends.
void expect_verdict(const DocCase& c, const std::string& text, const char* line_ends) {
    auto [valid, problems] = validate_doc(text);
    Json expected = Json::array();
    for (const auto& [block, message] : c.problems)
        expected.push_back(Json{{"block", block}, {"message", message}});
    EXPECT_EQ(problems, expected) << c.name << " (" << line_ends << ")";
    // A document is valid exactly when its list of problems is empty.
    EXPECT_EQ(valid, c.problems.empty()) << c.name << " (" << line_ends << ")";
}

TEST(BlocksValidateDoc, FindsFencedBlocksByTheLineRules) {
    // This body is wrong on purpose. If its fence opens and closes, one problem is reported; if
    // the fence does not open, there is none. An empty list therefore proves that the lines were
    // left alone, which a valid body could not show.
    const std::string toggle_without_summary = "type: toggle\n";
    // Opening and closing lines may end in blanks, including ones outside ASCII, but not in other
    // text. Inside a block only a line of exactly three backticks closes it, so "````" becomes
    // part of the YAML, and a block still open at the end of the document is not reported at all.
    const DocCase cases[] = {
        {"no fence", "---\ntitle: T\n---\n\n# Heading\n\nText.\n", {}},
        {"fence with trailing blanks opens",
         "```pelko \t\n" + toggle_without_summary + "```\n",
         {{0, "missing required field: summary"}}},
        {"fence with trailing no-break space opens",
         "```pelko\xC2\xA0\n" + toggle_without_summary + "```\xE3\x80\x80\n",
         {{0, "missing required field: summary"}}},
        {"indented fence does not open", "  ```pelko\n" + toggle_without_summary + "```\n", {}},
        {"fence with more text does not open", "```pelko callout\n" + toggle_without_summary + "```\n", {}},
        {"other languages are ignored", "```yaml\ntype: toggle\n```\n", {}},
        {"four backticks do not close", "```pelko\ntype: toggle\n````\n", {}},
        {"block runs on to a line of exactly three backticks",
         "```pelko\ntype: chart\n````\n```\n",
         {{0, yaml_error("type: chart\n````\n")}}},
        {"opening fence inside another language's fence still opens",
         "```js\n```pelko\ntype: nope\n```\n",
         {{0, "unknown block type: nope"}}},
        {"block open at the end is dropped", "```pelko\ntype: toggle\n", {}},
        {"opening line inside a block is block text",
         "```pelko\n```pelko\n```\n",
         {{0, yaml_error("```pelko\n")}}},
        {"empty block is not an object", "```pelko\n```\n", {{0, "block is not an object"}}},
        {"last line without a line feed closes", "```pelko\ntype: embed\ncollection: c\n```", {}},
        {"bad YAML then toggle without summary",
         "```pelko\ntype: [callout\n```\ntext\n```pelko\ntype: toggle\n```\n",
         {{0, yaml_error("type: [callout\n")}, {1, "missing required field: summary"}}},
        {"valid blocks keep their position",
         "```pelko\ntype: callout\nvariant: info\nbody: ok\n```\n\n```pelko\ntype: callout\n```\n"
         "```pelko\n- x\n```\n",
         {{1, "missing required field: variant"},
          {1, "missing required field: body"},
          {2, "block is not an object"}}},
        {"repeated key is a YAML problem",
         "```pelko\ntype: toggle\ntype: toggle\nsummary: s\n```\n",
         {{0, yaml_error("type: toggle\ntype: toggle\nsummary: s\n")}}},
        {"two YAML documents in one block",
         "```pelko\ntype: toggle\n---\ntype: toggle\n```\n",
         {{0, yaml_error("type: toggle\n---\ntype: toggle\n")}}},
    };
    for (const auto& c : cases) {
        expect_verdict(c, c.text, "LF");
        // The expected YAML messages were worked out from text with LF, so this also demands that
        // CRLF line ends leave the messages and the positions unchanged.
        expect_verdict(c, replace_all(c.text, "\n", "\r\n"), "CRLF");
    }
}

// The prefix is spelled out here rather than taken from yaml_error, which ties the format of the
// message to a literal text.
TEST(BlocksValidateDoc, InvalidYamlProblemQuotesTheParser) {
    auto [valid, problems] = validate_doc("```pelko\ntype: [callout\n```\n");
    EXPECT_FALSE(valid);
    // The test stops here if the list is empty, because the lines below read its first entry.
    ASSERT_EQ(problems.size(), 1u);
    const std::string message = problems[0]["message"].get<std::string>();
    // With a start position of 0, rfind can only match at the very beginning, so this tests for a
    // prefix.
    EXPECT_EQ(message.rfind("invalid YAML: ", 0), 0u) << message;
    EXPECT_GT(message.size(), std::string("invalid YAML: ").size());
    // The whole serialized problem is compared: block as a plain number, then message, and no
    // further keys. The message goes through dump as well, so that its quotes and line breaks are
    // escaped the same way on both sides.
    EXPECT_EQ(problems[0].dump(), R"({"block":0,"message":)" + Json(message).dump() + "}");
}

}  // namespace
}  // namespace pelko::blocks
