#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

// Structured prose blocks of wiki documents: fenced sections opened by "```pelko" that hold a
// small YAML mapping of a closed vocabulary. Validation is advisory: it yields problems for the
// index to store and never refuses a file.
namespace pelko::blocks {

// The registry of block types, from the built-in `blocks-registry.json`: type name to its
// JSON Schema, ordered by name. Built once, on first use; read-only afterwards.
const std::map<std::string, json::Json>& schemas();

// The built-in `blocks-registry.json` text that the front end carries too.
std::string_view registry_json();

// The problem messages of one parsed block; empty when it is valid.
std::vector<std::string> validate_block(const json::Json& block);

// (valid, problems) of a whole document: problems is a JSON array of
// {"block": index, "message": text} in document order; valid exactly when it is empty.
std::pair<bool, json::Json> validate_doc(std::string_view text);

}  // namespace pelko::blocks
