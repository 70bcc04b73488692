#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The public YAML test suite's cases, from the npm package that tests/yaml_suite pins (installed
// there by scripts/test with `npm ci`). Each case file of the package is a module whose default
// export is one JSON object, so the cases are read as JSON without running node.
namespace pelko::test {

struct YamlSuiteCase {
    // The suite's own name of the case: its id, and "/NN" (from 00) when the id holds several.
    std::string name;
    std::string yaml;
    // The text is no valid YAML and every reader must refuse it.
    bool fail = false;
    // The value the text holds as JSON (one JSON text per document); none where the suite gives
    // none (a failing text, or a value JSON cannot hold).
    std::optional<std::string> json;
    // The parser's events for the text in the suite's notation ("+MAP", "=VAL :a", ...), one a
    // line; none where the suite gives none.
    std::optional<std::string> tree;
};

// Every case, in the package's order of ids. Fails the calling test when the package is missing.
std::vector<YamlSuiteCase> yaml_suite_cases();

// How a case stands as a document's front matter: a mapping to read, a value of another type (or
// null) that only the records' reader takes, a text every reader must refuse (invalid, or several
// documents), one whose value JSON cannot hold, or one that cannot stand between the "---" lines
// of a document (with the reason), which is then read as a YAML text on its own.
struct FrontMatterCase {
    enum class Kind { Mapping, Value, Refused, NoJson, Skipped };
    Kind kind = Kind::Skipped;
    // The text between the document's "---" lines.
    std::string front;
    // The value the suite gives for a mapping or another value.
    nlohmann::json expected;
    std::string reason;
};

FrontMatterCase front_matter_case(YamlSuiteCase c);

// The events the YAML library's parser gives for a text, in the suite's notation, and whether it
// stopped at an error (the events before it are given then).
struct EventTree {
    std::string tree;
    bool error = false;
};
EventTree parser_event_tree(const std::string& yaml);

// A tree of the suite with the indentation of its lines dropped, as parser_event_tree writes it.
std::string flat_tree(const std::string& tree);

// Cases the YAML layer still reads wrong, each set apart with why. A case that comes to read right
// fails the test until it is taken off its list.
inline const std::set<std::string> YAML_SUITE_INVALID_YET_TAKEN = {};
inline const std::set<std::string> YAML_SUITE_VALID_YET_REFUSED = {};

}  // namespace pelko::test
