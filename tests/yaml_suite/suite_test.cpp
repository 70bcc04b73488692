#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "formats/wiki.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/yaml_suite.hpp"
#include "util/unicode.hpp"
#include "util/yaml.hpp"

// Every case of the public YAML test suite: its text as a document's front matter through the
// readers of documents (read_doc, which the index and the panels use) and records
// (frontmatter_value), and through the flat fast path where it takes the text; a text that cannot
// stand between a document's "---" lines through the YAML layer on its own. Beside them, the
// events of the parser under the layer against the suite's own tree.
namespace pelko::wiki {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string document(const std::string& front) { return "---\n" + front + "---\n\nBody\n"; }

Json without_reserved(const Json& value) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
        if (!is_reserved_key(it.key())) out[it.key()] = it.value();
    return out;
}

// What is wrong with the strict reader's refusal of a text: empty when it refuses it and names
// the line where it stopped.
std::string strict_refusal_fault(const std::string& text) {
    try {
        parse_frontmatter_strict(text);
        return "the strict reader took it";
    } catch (const FrontmatterError& e) {
        if (std::string(e.what()).find("line ") == std::string::npos)
            return std::string("the refusal names no line: ") + e.what();
    }
    return {};
}

// What is wrong with the reading of a case that must be refused; empty when every reader refuses
// it, the strict one with the line where it stopped.
std::string refusal_fault(const std::string& text) {
    if (std::optional<Json> value = frontmatter_value(text))
        return "the records' reader took it as " + value->dump();
    if (read_doc(text)) return "read_doc took it";
    return strict_refusal_fault(text);
}

// What is wrong with the writer's text of a value: empty when it is UTF-8 and reads as the value.
std::string written_fault(const Json& value) {
    const std::string written = yaml::emit(value);
    if (!unicode::is_valid_utf8(written)) return "the writer wrote text that is not UTF-8: " + written;
    if (const Json reread = yaml::parse_json(written); reread != value)
        return "written as\n" + written + "it reads back as " + reread.dump();
    return {};
}

// What is wrong with the reading of a mapping; empty when every reader gives its value and the
// writer writes it back to the same.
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
    return written_fault(plan.expected);
}

// What is wrong with the reading of a value that is not a mapping: the records' reader gives it
// and the writer writes it back to the same,
// and the reader of documents refuses it (the strict one with its line), but for null, which is a
// front matter of no keys.
std::string value_fault(const test::FrontMatterCase& plan, const std::string& text) {
    const std::optional<Json> value = frontmatter_value(text);
    if (value != std::optional<Json>(plan.expected))
        return "the records' reader gave " + (value ? value->dump() : std::string("nothing"));
    if (std::string fault = written_fault(plan.expected); !fault.empty()) return fault;
    if (plan.expected.is_null()) {
        const std::optional<ReadDoc> doc = read_doc(text);
        if (!doc || !doc->props.prop_data.empty()) return "read_doc did not read an empty front matter";
        return {};
    }
    if (read_doc(text)) return "read_doc took a front matter that is no mapping";
    return strict_refusal_fault(text);
}

// A case whose value JSON cannot hold (a key that is a collection, say): refused with its line, or
// read alike by both readers.
std::string no_json_fault(const std::string& text) {
    const std::optional<Json> value = frontmatter_value(text);
    if (!value) return refusal_fault(text);
    const std::optional<ReadDoc> doc = read_doc(text);
    if (value->is_object() && !doc) return "the records' reader took it but read_doc did not";
    return {};
}

// A text read by the YAML layer on its own: refused with its line, or read as its JSON.
std::string standalone_fault(const test::YamlSuiteCase& c) {
    std::optional<Json> expected;
    bool refused = c.fail;
    if (!c.fail && c.json) {
        if (c.json->find_first_not_of(" \n") == std::string::npos) {
            expected = Json(nullptr);
        } else {
            try {
                expected = Json::parse(*c.json);
            } catch (const Json::parse_error&) {
                refused = true;  // several documents
            }
        }
    }
    try {
        const Json value = yaml::parse_json(c.yaml);
        if (refused) return "the layer took it as " + value.dump();
        if (expected && value != *expected) return "the layer gave " + value.dump();
    } catch (const yaml::ParseError& e) {
        if (!refused && expected) return std::string("the layer refused it: ") + e.what();
        if (!e.where()) return std::string("the refusal names no line: ") + e.what();
    }
    return {};
}

TEST(YamlSuite, EveryCaseReadsAsItsJsonOrIsRefusedWithItsLine) {
    const std::vector<test::YamlSuiteCase> cases = test::yaml_suite_cases();
    ASSERT_FALSE(cases.empty());
    std::map<std::string, std::size_t> counts;
    std::map<std::string, std::vector<std::string>> listed;
    for (const test::YamlSuiteCase& c : cases) {
        SCOPED_TRACE(c.name + ":\n" + c.yaml);
        const test::FrontMatterCase plan = test::front_matter_case(c);
        const std::string text = document(plan.front);
        std::string fault;
        std::string how;
        switch (plan.kind) {
            case test::FrontMatterCase::Kind::Mapping:
                fault = mapping_fault(plan, text);
                how = "mappings read as their JSON";
                break;
            case test::FrontMatterCase::Kind::Value:
                fault = value_fault(plan, text);
                how = "other values read as their JSON by the records' reader";
                break;
            case test::FrontMatterCase::Kind::Refused:
                fault = refusal_fault(text);
                how = "texts refused (invalid, or several documents)";
                break;
            case test::FrontMatterCase::Kind::NoJson:
                fault = no_json_fault(text);
                how = "values JSON cannot hold, read or refused";
                break;
            case test::FrontMatterCase::Kind::Skipped:
                fault = standalone_fault(c);
                how = "texts read on their own, as " + plan.reason;
                break;
        }
        const bool invalid = c.fail;
        if ((invalid ? test::YAML_SUITE_INVALID_YET_TAKEN : test::YAML_SUITE_VALID_YET_REFUSED)
                .contains(c.name)) {
            EXPECT_NE(fault, "") << "now read right: take it off its list";
            listed["listed above"].push_back(c.name);
            continue;
        }
        EXPECT_EQ(fault, "");
        ++counts[how];
    }
    std::string summary;
    for (const auto& [how, count] : counts) summary += "  " + std::to_string(count) + " " + how + "\n";
    for (const auto& [reason, names] : listed) {
        summary += "  " + std::to_string(names.size()) + " " + reason + ":";
        for (const std::string& name : names) summary += " " + name;
        summary += "\n";
    }
    std::cout << summary;
}

// Every value of the suite a front matter holds, as the writer writes it, reads back equal in a
// YAML 1.1 reader (python3-yaml), as our users' other tools read the files.
TEST(YamlSuite, EveryValueWrittenReadsBackEqualInAYaml11Reader) {
    Json written = Json::array();
    for (const test::YamlSuiteCase& c : test::yaml_suite_cases()) {
        const test::FrontMatterCase plan = test::front_matter_case(c);
        if (plan.kind == test::FrontMatterCase::Kind::Mapping ||
            plan.kind == test::FrontMatterCase::Kind::Value)
            written.push_back(
                {{"name", c.name}, {"text", yaml::emit(plan.expected)}, {"value", plan.expected}});
    }
    ASSERT_GT(written.size(), 200u);
    const fs::path file = test::temp_dir("suite-written") / "written.json";
    test::write_file(file, written.dump());
    // NaN equals nothing, so values are compared with it spelled out.
    const process::Result read = process::run(
        {.argv = {"/usr/bin/python3", "-c",
                  "import sys, json, math, yaml\n"
                  "def n(v):\n"
                  "    if isinstance(v, float) and math.isnan(v): return 'NaN'\n"
                  "    if isinstance(v, dict): return {str(k): n(x) for k, x in v.items()}\n"
                  "    if isinstance(v, list): return [n(x) for x in v]\n"
                  "    return v\n"
                  "for case in json.load(open(sys.argv[1], encoding='utf-8')):\n"
                  "    try: value = yaml.safe_load(case['text'])\n"
                  "    except Exception as e: print(case['name'], 'refused:', e); continue\n"
                  "    if n(value) != n(case['value']): print(case['name'], 'read as', repr(value))\n",
                  file.string()}},
        std::chrono::minutes(1));
    if (read.err.find("No module named") != std::string::npos)
        GTEST_SKIP() << "python3-yaml is not installed (scripts/setup installs it)";
    EXPECT_TRUE(read.succeeded()) << read.err;
    EXPECT_EQ(read.out, "");
}
// The parser under the layer gives every case the suite's own events, and stops at an error in
// every text the suite calls invalid.
TEST(YamlSuite, TheParserGivesEveryCaseTheSuitesEvents) {
    std::size_t compared = 0;
    for (const test::YamlSuiteCase& c : test::yaml_suite_cases()) {
        SCOPED_TRACE(c.name + ":\n" + c.yaml);
        const test::EventTree events = test::parser_event_tree(c.yaml);
        EXPECT_EQ(events.error, c.fail);
        if (c.fail || !c.tree) continue;
        EXPECT_EQ(events.tree, test::flat_tree(*c.tree));
        ++compared;
    }
    std::cout << "  " << compared << " event trees compared\n";
    EXPECT_GT(compared, 0u);
}

}  // namespace
}  // namespace pelko::wiki
