#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "formats/wiki.hpp"
#include "support/yaml_suite.hpp"
#include "util/yaml.hpp"

// Every case of the public YAML test suite that can stand as a document's front matter, read
// through the readers of documents (read_doc, which the index and the panels use) and records
// (frontmatter_value), and through the flat fast path where it takes the text.
namespace pelko::wiki {
namespace {

using Json = nlohmann::json;

std::string document(const std::string& front) { return "---\n" + front + "---\n\nBody\n"; }

Json without_reserved(const Json& value) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
        if (!is_reserved_key(it.key())) out[it.key()] = it.value();
    return out;
}

// What is wrong with the reading of a case that must be refused; empty when every reader refuses
// it, the strict one with the line where it stopped.
std::string refusal_fault(const std::string& text) {
    if (std::optional<Json> value = frontmatter_value(text))
        return "the records' reader took it as " + value->dump();
    if (read_doc(text)) return "read_doc took it";
    try {
        parse_frontmatter_strict(text);
        return "the strict reader took it";
    } catch (const FrontmatterError& e) {
        if (std::string(e.what()).find("line ") == std::string::npos)
            return std::string("the refusal names no line: ") + e.what();
    }
    return {};
}

// What is wrong with the reading of a mapping; empty when every reader gives its value.
std::string mapping_fault(const test::FrontMatterCase& plan, const std::string& text) {
    const std::optional<Json> value = frontmatter_value(text);
    if (value != std::optional<Json>(plan.expected))
        return "the records' reader gave " + (value ? value->dump() : std::string("nothing"));
    const std::optional<ReadDoc> doc = read_doc(text);
    if (!doc) return "read_doc gave nothing";
    if (doc->props.prop_data != without_reserved(plan.expected) || doc->body != "Body")
        return "read_doc gave " + doc->props.prop_data.dump();
    if (std::optional<std::vector<yaml::FlatEntry>> flat = yaml::read_flat(plan.front);
        flat && yaml::flat_json(*flat) != plan.expected)
        return "the fast path gave " + yaml::flat_json(*flat).dump();
    return {};
}

TEST(YamlSuite, EveryMappingReadsAsItsJsonAndEveryInvalidTextIsRefused) {
    const std::vector<test::YamlSuiteCase> cases = test::yaml_suite_cases();
    ASSERT_FALSE(cases.empty());
    std::map<std::string, std::vector<std::string>> skipped;
    std::size_t mappings = 0;
    std::size_t refused = 0;
    for (const test::YamlSuiteCase& c : cases) {
        SCOPED_TRACE(c.name + ":\n" + c.yaml);
        const test::FrontMatterCase plan = test::front_matter_case(c);
        const std::string text = document(plan.front);
        if (plan.kind == test::FrontMatterCase::Kind::Skipped) {
            skipped[plan.reason].push_back(c.name);
            continue;
        }
        const bool invalid = plan.kind == test::FrontMatterCase::Kind::Refused;
        const std::string fault = invalid ? refusal_fault(text) : mapping_fault(plan, text);
        if ((invalid ? test::YAML_SUITE_INVALID_YET_TAKEN : test::YAML_SUITE_VALID_YET_REFUSED)
                .contains(c.name)) {
            EXPECT_NE(fault, "") << "now read right: take it off its list";
            skipped[invalid ? "an invalid text the layer still takes (listed above)"
                            : "a mapping the layer still refuses (listed above)"]
                .push_back(c.name);
            continue;
        }
        EXPECT_EQ(fault, "");
        ++(invalid ? refused : mappings);
    }
    std::string summary = std::to_string(mappings) + " mappings read, " + std::to_string(refused) +
                          " invalid texts refused, skipped:\n";
    for (const auto& [reason, names] : skipped) {
        summary += "  " + std::to_string(names.size()) + " as " + reason + ":";
        for (const std::string& name : names) summary += " " + name;
        summary += "\n";
    }
    std::cout << summary;
}

}  // namespace
}  // namespace pelko::wiki
