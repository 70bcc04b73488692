#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/db.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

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

// ---- View configurations kept in step with the schema ----

// A new view's configuration: "type" and "name", then by type: "gallery" takes the first "url"
// field as "coverField" (else "") and an empty "subtitleField"; "kanban" the first "select"
// field as "groupBy" (no key without one) and empty "cardFields"; any other type empty
// "visibleFields".
Json default_view_config(std::string_view type, std::string_view name, const Json& schema);

// The field names of the `_collection.yaml` at `schema_path` that the new schema no longer has,
// in file order. A file that is missing, unreadable or not YAML has no fields. Never fails.
std::vector<std::string> removed_field_names(const std::filesystem::path& schema_path,
                                             const Json& new_schema);

// Drops every reference to the removed fields from a view configuration; true when anything
// changed. A configuration that is no object is left alone.
bool prune_fields_from_config(Json& config, const std::vector<std::string>& removed);

// ---- Record files ----

// The text of a record file: "---", the front matter (keys in byte order: `id`, the trimmed
// `title`, `icon` and `icon_color` when not blank, `archived` only as true, and every
// non-reserved entry of `data` when it is an object), "---", an empty line, the body without its
// trailing line breaks and one final line break.
std::string assemble_record(const std::string& rec_id, const Json& data, std::string_view body,
                            const std::optional<std::string>& title, const std::optional<std::string>& icon,
                            const std::optional<std::string>& icon_color, bool archived);

// A record file's text read back: its display keys, its field values, its archived flag and its
// body. A text without a front matter that parses reads as an empty mapping.
struct RecordText {
    RecordFrontmatter frontmatter;
    bool archived = false;
    std::string body;
};
RecordText read_record_text(std::string_view text);

// A record's display keys and archived flag as its file holds them; a file that cannot be read
// or has no front matter that parses gives none and false. Never fails.
struct RecordMeta {
    std::optional<std::string> title;
    std::optional<std::string> icon;
    std::optional<std::string> icon_color;
    bool archived = false;
};
RecordMeta record_meta(const std::filesystem::path& path);

// The name a member shows: its trimmed title, else the first non-blank text (or first text
// element of a list) among its values in key order; none otherwise.
std::optional<std::string> member_display_name(const std::optional<std::string>& title, const Json& data);

// ---- Records answered to the front end ----
// Each is read from a result row by column name; keys are written in the order of the fields.

// One `collections` row: id, rel_path, name, schema, valid, owner_doc, archived.
struct Collection {
    std::string id;
    std::string rel_path;
    std::string name;
    Json schema = Json::object();
    bool valid = true;
    std::optional<std::string> owner_doc;
    bool archived = false;

    static constexpr std::string_view NAME = "Collection";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &Collection::id, "id"),
        record::field("rel_path", &Collection::rel_path, "rel_path"),
        record::field("name", &Collection::name, "name"),
        record::field("schema", &Collection::schema, "schema"),
        record::field("valid", &Collection::valid, "valid"),
        record::field("owner_doc", &Collection::owner_doc, "owner_doc"),
        record::field("archived", &Collection::archived, "archived"),
    };
    static Collection from_row(const db::Result& result, int row);
    json::OrderedJson to_json() const { return record::write(*this); }
};

// One `views` row: rel_path, name, type, config.
struct View {
    std::string rel_path;
    std::string name;
    std::string type;
    Json config = Json::object();

    static constexpr std::string_view NAME = "View";
    static constexpr auto FIELDS = std::tuple{
        record::field("rel_path", &View::rel_path, "rel_path"),
        record::field("name", &View::name, "name"),
        record::field("type", &View::type, "type"),
        record::field("config", &View::config, "config"),
    };
    static View from_row(const db::Result& result, int row);
    json::OrderedJson to_json() const { return record::write(*this); }
};

// One member as indexed: rec_id, data, valid, title, archived, rel_path.
struct RecordRow {
    std::string rec_id;
    Json data = Json::object();
    bool valid = true;
    std::optional<std::string> title;
    bool archived = false;
    std::string rel_path;

    static constexpr std::string_view NAME = "RecordRow";
    static constexpr auto FIELDS = std::tuple{
        record::field("rec_id", &RecordRow::rec_id, "rec_id"),
        record::field("data", &RecordRow::data, "data"),
        record::field("valid", &RecordRow::valid, "valid"),
        record::field("title", &RecordRow::title, "title"),
        record::field("archived", &RecordRow::archived, "archived"),
        record::field("rel_path", &RecordRow::rel_path, "rel_path"),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

// One record as its file holds it: rec_id, data, body, title, icon, icon_color, archived.
struct RecordDetail {
    std::string rec_id;
    Json data = Json::object();
    std::string body;
    std::optional<std::string> title;
    std::optional<std::string> icon;
    std::optional<std::string> icon_color;
    bool archived = false;

    static constexpr std::string_view NAME = "RecordDetail";
    static constexpr auto FIELDS = std::tuple{
        record::field("rec_id", &RecordDetail::rec_id),
        record::field("data", &RecordDetail::data),
        record::field("body", &RecordDetail::body),
        record::field("title", &RecordDetail::title),
        record::field("icon", &RecordDetail::icon),
        record::field("icon_color", &RecordDetail::icon_color),
        record::field("archived", &RecordDetail::archived),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

// A member promoted into a sub-document: rel_path, title, doc_id.
struct PromotedSubdoc {
    std::string rel_path;
    std::string title;
    std::string doc_id;

    static constexpr std::string_view NAME = "PromotedSubdoc";
    static constexpr auto FIELDS = std::tuple{
        record::field("rel_path", &PromotedSubdoc::rel_path),
        record::field("title", &PromotedSubdoc::title),
        record::field("doc_id", &PromotedSubdoc::doc_id),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

}  // namespace pelko::collections
