/*
 * Turns folder appearance into YAML and back, and index rows into records. Reading is strict about
 * kinds and repeated keys, while writing leaves out whatever has nothing to say. The row readers
 * hold no column names of their own; these come from each record's FIELDS.
 */
#include "wiki/records.hpp"

#include <array>

#include "core/record_row.hpp"
#include "formats/wiki.hpp"
#include "util/json.hpp"
#include "util/yaml.hpp"
#include "wiki/docs.hpp"

namespace pelko::wiki {

namespace {

constexpr std::array<std::string_view, 4> FOLDER_FIELDS = {"path", "icon", "icon_color", "archived"};

}  // namespace

// ---- Folder appearance ----

FolderMeta read_folder_meta_yaml(std::string_view yaml_text) {
    const yaml::Node root = load_record(yaml_text, "struct FolderMeta", FOLDER_FIELDS);
    if (yaml::is_null(root)) throw FrontmatterError("the folder metadata holds no YAML mapping");
    FolderMeta meta;
    for (const auto& [key_node, value] : root.entries()) {
        // A key that is itself a list or mapping becomes the empty string, matches no branch and
        // is skipped like any other foreign key.
        const std::string key = key_node.is_scalar() ? key_node.text() : std::string();
        // A null path ends up as the empty string, the same as a missing one.
        if (key == "path")
            meta.path = read_text_field(key, value).value_or("");
        else if (key == "icon")
            meta.icon = read_text_field(key, value);
        else if (key == "icon_color")
            meta.icon_color = read_text_field(key, value);
        else if (key == "archived")
            meta.archived = read_bool_field(key, value);
    }
    return meta;
}

std::string write_folder_meta_yaml(const FolderMetaOut& out) {
    yaml::OrderedJson mapping = yaml::OrderedJson::object();
    if (out.icon) mapping["icon"] = *out.icon;
    if (out.icon_color) mapping["icon_color"] = *out.icon_color;
    // False is treated like absent, so a record holding only archived = false gives an empty text.
    if (out.archived.value_or(false)) mapping["archived"] = true;
    if (mapping.empty()) return {};
    return yaml::emit(mapping);
}

// ---- Rows of the index ----

PageEntry PageEntry::from_row(const db::Result& result, int row) {
    return record::read_row<PageEntry>(result, row);
}

Backlink Backlink::from_row(const db::Result& result, int row) {
    return record::read_row<Backlink>(result, row);
}

TreeOrder TreeOrder::from_row(const db::Result& result, int row) {
    return record::read_row<TreeOrder>(result, row);
}

Section Section::from_row(const db::Result& result, int row) {
    return record::read_row<Section>(result, row);
}

}  // namespace pelko::wiki
