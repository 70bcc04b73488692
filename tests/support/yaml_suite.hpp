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
};

// Every case, in the package's order of ids. Fails the calling test when the package is missing.
std::vector<YamlSuiteCase> yaml_suite_cases();

// How a case stands as a document's front matter: a mapping to read, a text every reader must
// refuse, or one that cannot stand between the "---" lines of a document (with the reason).
struct FrontMatterCase {
    enum class Kind { Mapping, Refused, Skipped };
    Kind kind = Kind::Skipped;
    // The text between the document's "---" lines.
    std::string front;
    // The value the suite gives for a mapping.
    nlohmann::json expected;
    std::string reason;
};

FrontMatterCase front_matter_case(YamlSuiteCase c);

// Cases the YAML layer still reads wrong, each set apart with why: the parser under it (yaml-cpp
// 0.7) reads them wrong, and no check or mending of this layer puts them right yet. A case that
// comes to read right fails the test until it is taken off its list.
inline const std::set<std::string> YAML_SUITE_INVALID_YET_TAKEN = {};
inline const std::set<std::string> YAML_SUITE_VALID_YET_REFUSED = {};

}  // namespace pelko::test
