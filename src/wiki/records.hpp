#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/db.hpp"
#include "util/record.hpp"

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

    static constexpr std::string_view NAME = "FolderMeta";
    static constexpr auto FIELDS = std::tuple{
        record::field("path", &FolderMeta::path),
        record::field("icon", &FolderMeta::icon),
        record::field("icon_color", &FolderMeta::icon_color),
        record::field("archived", &FolderMeta::archived),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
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

    static constexpr std::string_view NAME = "PageEntry";
    static constexpr auto FIELDS = std::tuple{
        record::field("doc_id", &PageEntry::doc_id, "doc_id"),
        record::field("rel_path", &PageEntry::rel_path, "rel_path"),
        record::field("title", &PageEntry::title, "title"),
        record::field("aliases", &PageEntry::aliases, "aliases"),
        record::field("type", &PageEntry::type, "doc_type"),
        record::field("valid", &PageEntry::valid, "valid"),
        record::field("archived", &PageEntry::archived, "archived"),
        record::field("icon", &PageEntry::icon, "icon"),
        record::field("icon_color", &PageEntry::icon_color, "icon_color"),
        record::field("updated", &PageEntry::updated, "updated"),
        record::field("synced", &PageEntry::synced, "synced"),
        record::field("conflicted", &PageEntry::conflicted, "conflicted"),
        record::field("collection_id", &PageEntry::collection_id, "collection_id"),
        record::field("collection_name", &PageEntry::collection_name, "collection_name"),
        record::field("owner_doc", &PageEntry::owner_doc, "owner_doc"),
    };
    static PageEntry from_row(const db::Result& result, int row);
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// A link that points at a document: src_doc_id, src_title, rel_path (of the source), context,
// prop_key (null for a link in the body).
struct Backlink {
    std::string src_doc_id;
    std::optional<std::string> src_title;
    std::string rel_path;
    std::optional<std::string> context;
    std::optional<std::string> prop_key;

    static constexpr std::string_view NAME = "Backlink";
    static constexpr auto FIELDS = std::tuple{
        record::field("src_doc_id", &Backlink::src_doc_id, "src_doc_id"),
        record::field("src_title", &Backlink::src_title, "src_title"),
        record::field("rel_path", &Backlink::rel_path, "rel_path"),
        record::field("context", &Backlink::context, "context"),
        record::field("prop_key", &Backlink::prop_key, "prop_key"),
    };
    static Backlink from_row(const db::Result& result, int row);
    nlohmann::ordered_json to_json() const { return record::write(*this); }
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

    static constexpr std::string_view NAME = "TreeOrder";
    static constexpr auto FIELDS = std::tuple{
        record::field("item_key", &TreeOrder::item_key, "item_key"),
        record::field("position", &TreeOrder::position, "position"),
        record::field("section_id", &TreeOrder::section_id, "section_id"),
        record::field("bookmarked", &TreeOrder::bookmarked, "bookmarked"),
        record::field("full_width", &TreeOrder::full_width, "full_width"),
        record::field("fav_position", &TreeOrder::fav_position, "fav_position"),
        record::field("archived", &TreeOrder::archived, "archived"),
    };
    static TreeOrder from_row(const db::Result& result, int row);
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// A band of the sidebar: a `sections` row.
struct Section {
    std::string id;
    std::string name;
    std::int32_t position = 0;

    static constexpr std::string_view NAME = "Section";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &Section::id, "id"),
        record::field("name", &Section::name, "name"),
        record::field("position", &Section::position, "position"),
    };
    static Section from_row(const db::Result& result, int row);
    nlohmann::ordered_json to_json() const { return record::write(*this); }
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

    static constexpr std::string_view NAME = "NoteType";
    static constexpr auto FIELDS = std::tuple{
        record::field("slug", &NoteType::slug),   record::field("name", &NoteType::name),
        record::field("icon", &NoteType::icon),   record::field("icon_color", &NoteType::icon_color),
        record::field("props", &NoteType::props), record::field("template", &NoteType::template_body),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// The links a document's move would affect: "outgoing" (its links that resolved to a document)
// and "backlinks" (links that point at it).
struct MoveLinkWarn {
    std::int64_t outgoing = 0;
    std::int64_t backlinks = 0;

    static constexpr std::string_view NAME = "MoveLinkWarn";
    static constexpr auto FIELDS = std::tuple{
        record::field("outgoing", &MoveLinkWarn::outgoing),
        record::field("backlinks", &MoveLinkWarn::backlinks),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// An item moved into another project: "project_id", "rel_path".
struct MovedItem {
    std::string project_id;
    std::string rel_path;

    static constexpr std::string_view NAME = "MovedItem";
    static constexpr auto FIELDS = std::tuple{
        record::field("project_id", &MovedItem::project_id),
        record::field("rel_path", &MovedItem::rel_path),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// The project holding an absolute path and the path below its folder: "projectId", "relPath".
struct LocatedProjectFile {
    std::string project_id;
    std::string rel_path;

    static constexpr std::string_view NAME = "LocatedProjectFile";
    static constexpr auto FIELDS = std::tuple{
        record::field("projectId", &LocatedProjectFile::project_id),
        record::field("relPath", &LocatedProjectFile::rel_path),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

}  // namespace pelko::wiki
