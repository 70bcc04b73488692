#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

// Collections: folders whose `_collection.yaml` declares a schema (an ordered list of typed
// fields) and whose records are Markdown documents carrying the field values in their front
// matter. Validation is advisory: it yields messages for the index to store, it never refuses
// a file.
namespace pelko::collections {

using Json = json::Json;

// A compiled format pattern of the vocabulary; its engine stays inside the module.
struct Pattern;

// One entry of the built-in field-type vocabulary.
struct FieldType {
    // "string", "number", "boolean" or "array": the JSON kind a value of this type must have.
    std::string json_kind = "string";
    // The format a string value must match, anchored by the pattern itself.
    std::shared_ptr<const Pattern> pattern;
    // The value must be one of the field's options.
    bool from_options = false;
    // Every item of the (array) value must be one of the field's options.
    bool items_from_options = false;
};

// The vocabulary, by type name; loaded once from the built-in `field-types.json` and shared
// read-only by every thread.
const std::map<std::string, FieldType>& field_types();

// The built-in `field-types.json` text that the front end carries too.
std::string_view field_types_json();

// Whether a string matches the type's pattern (true for a type without one).
bool matches_pattern(const FieldType& type, std::string_view value);

// The ten names that neither a field nor a record value may take (compared exactly).
bool is_reserved_field_name(std::string_view name);

// The reserved names among the `name` texts of a schema's `fields` array, in schema order.
std::vector<std::string> reserved_field_names(const Json& fields);

// The option values of one field: the text `value` of each object in its `options` array.
std::vector<std::string> field_options(const Json& field);

// The messages about a schema, empty when it is valid.
std::vector<std::string> validate_schema(const Json& schema);

// The messages about a record's field values against a schema, empty when they are valid.
std::vector<std::string> validate_record(const Json& schema, const Json& data);

// The text of a `_collection.yaml` (or of a view file) as a JSON value; a text that is not
// valid YAML counts as an empty mapping, as the index stores it.
Json parse_collection_yaml(std::string_view text);

// A record's front matter split into its display keys and its field values.
struct RecordFrontmatter {
    std::optional<std::string> title;
    std::optional<std::string> icon;
    std::optional<std::string> icon_color;
    // Every non-reserved key of the front matter with its value.
    Json data = Json::object();
};

RecordFrontmatter split_record_frontmatter(const Json& frontmatter);

}  // namespace pelko::collections
