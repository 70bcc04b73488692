#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

// The records that pass between the wiki's files, its index rows and the front end. Every JSON
// answer has all of its keys, in the order of the fields, an absent value written as null; a
// list of records is answered in the order it was produced (json::array_of).
namespace pelko::wiki {

// ---- Folder appearance ----

// A folder's appearance as the front end reads it: "path", "icon", "icon_color", "archived".
struct FolderMeta {
    std::string path;
    std::optional<std::string> icon;
    std::optional<std::string> icon_color;
    std::optional<bool> archived;

    nlohmann::ordered_json to_json() const;
};

// Reads the text of a `.folder.yaml` by the front matter's value rules: "icon" and "icon_color"
// from any scalar, "archived" a YAML boolean, "path" as the file gives it (empty when absent;
// the folder's own path replaces it), other keys skipped. A text without a mapping (an empty
// one included: such a file says nothing), one of the four keys given twice ("duplicate field
// `{}`") or a value of the wrong kind throws FrontmatterError.
FolderMeta read_folder_meta_yaml(std::string_view yaml_text);

// A folder's appearance as written: each key only when it has a value, "archived" only as true.
struct FolderMetaOut {
    std::optional<std::string> icon;
    std::optional<std::string> icon_color;
    std::optional<bool> archived;
};

// The `.folder.yaml` text, keys in the order "icon", "icon_color", "archived"; one block
// mapping ending in a line feed, empty when there is nothing to say.
std::string write_folder_meta_yaml(const FolderMetaOut& out);

// ---- Rows of the index ----
// Each is read from a result row by column name; a missing column, or a value that does not
// decode as the field's type, throws the database layer's error.

// An indexed page. Columns doc_id, rel_path, title, aliases (text[]), doc_type, valid,
// archived, icon, icon_color, updated, synced, conflicted, collection_id, collection_name,
// owner_doc; the JSON key of doc_type is "type".
struct PageEntry {
    std::string doc_id;
    std::string rel_path;
    std::optional<std::string> title;
    std::vector<std::string> aliases;
    std::optional<std::string> type;
    bool valid = true;
    bool archived = false;
    std::optional<std::string> icon;
    std::optional<std::string> icon_color;
    std::optional<std::string> updated;
    bool synced = false;
    bool conflicted = false;
    std::optional<std::string> collection_id;
    std::optional<std::string> collection_name;
    std::optional<std::string> owner_doc;

    static PageEntry from_row(const db::Result& result, int row);
    nlohmann::ordered_json to_json() const;
};

// A link that points at a document: src_doc_id, src_title, rel_path (of the source), context,
// prop_key (null for a link in the body).
struct Backlink {
    std::string src_doc_id;
    std::optional<std::string> src_title;
    std::string rel_path;
    std::optional<std::string> context;
    std::optional<std::string> prop_key;

    static Backlink from_row(const db::Result& result, int row);
    nlohmann::ordered_json to_json() const;
};

// How the user placed one sidebar item: a `tree_order` row.
struct TreeOrder {
    std::string item_key;
    std::int32_t position = 0;
    std::optional<std::string> section_id;
    bool bookmarked = false;
    bool full_width = false;
    std::optional<std::int32_t> fav_position;
    bool archived = false;

    static TreeOrder from_row(const db::Result& result, int row);
    nlohmann::ordered_json to_json() const;
};

// A band of the sidebar: a `sections` row.
struct Section {
    std::string id;
    std::string name;
    std::int32_t position = 0;

    static Section from_row(const db::Result& result, int row);
    nlohmann::ordered_json to_json() const;
};

// ---- Answers ----

// A document type, the file `.pelko/types/<slug>.md`: "slug", "name", "icon", "icon_color",
// "props", "template".
struct NoteType {
    std::string slug;
    std::string name;
    std::optional<std::string> icon;
    std::optional<std::string> icon_color;
    nlohmann::json props = nlohmann::json::array();
    std::string template_body;

    nlohmann::ordered_json to_json() const;
};

// The links a document's move would affect: "outgoing" (its links that resolved to a document)
// and "backlinks" (links that point at it).
struct MoveLinkWarn {
    std::int64_t outgoing = 0;
    std::int64_t backlinks = 0;

    nlohmann::ordered_json to_json() const;
};

// An item moved into another project: "project_id", "rel_path".
struct MovedItem {
    std::string project_id;
    std::string rel_path;

    nlohmann::ordered_json to_json() const;
};

// The project holding an absolute path and the path below its folder: "projectId", "relPath".
struct LocatedProjectFile {
    std::string project_id;
    std::string rel_path;

    nlohmann::ordered_json to_json() const;
};

}  // namespace pelko::wiki
