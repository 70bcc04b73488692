#include "wiki/records.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "util/json.hpp"
#include "util/yaml.hpp"
#include "wiki/docs.hpp"
#include "wiki/wiki.hpp"

namespace pelko::wiki {

namespace {

constexpr std::array<std::string_view, 4> FOLDER_FIELDS = {"path", "icon", "icon_color", "archived"};

std::int32_t int32_at(const db::Result& result, int row, std::string_view name) {
    const std::int64_t value = result.int64(row, name);
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        throw Error(fmt::format("column \"{}\" of row {} is not a 32-bit integer: {}", name, row, value));
    return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> optional_int32_at(const db::Result& result, int row, std::string_view name) {
    if (!result.get(row, name)) return std::nullopt;
    return int32_at(result, row, name);
}

}  // namespace

// ---- Folder appearance ----

FolderMeta read_folder_meta_yaml(std::string_view yaml_text) {
    const YAML::Node root = load_record(yaml_text, "struct FolderMeta", FOLDER_FIELDS);
    if (yaml::is_null(root)) throw FrontmatterError("the folder metadata holds no YAML mapping");
    FolderMeta meta;
    for (auto it = root.begin(); it != root.end(); ++it) {
        // Copies, not references: the iterator hands out a temporary pair of handles.
        const YAML::Node key_node = it->first;
        const YAML::Node value = it->second;
        const std::string key = key_node.IsScalar() ? key_node.Scalar() : std::string();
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
    if (out.archived.value_or(false)) mapping["archived"] = true;
    if (mapping.empty()) return {};
    return yaml::emit(mapping);
}

nlohmann::ordered_json FolderMeta::to_json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["path"] = path;
    value["icon"] = json::or_null(icon);
    value["icon_color"] = json::or_null(icon_color);
    value["archived"] = json::or_null(archived);
    return value;
}

// ---- Rows of the index ----

PageEntry PageEntry::from_row(const db::Result& result, int row) {
    PageEntry page;
    page.doc_id = result.text(row, "doc_id");
    page.rel_path = result.text(row, "rel_path");
    page.title = result.get(row, "title");
    page.aliases = result.text_array(row, "aliases");
    page.type = result.get(row, "doc_type");
    page.valid = result.boolean(row, "valid");
    page.archived = result.boolean(row, "archived");
    page.icon = result.get(row, "icon");
    page.icon_color = result.get(row, "icon_color");
    page.updated = result.get(row, "updated");
    page.synced = result.boolean(row, "synced");
    page.conflicted = result.boolean(row, "conflicted");
    page.collection_id = result.get(row, "collection_id");
    page.collection_name = result.get(row, "collection_name");
    page.owner_doc = result.get(row, "owner_doc");
    return page;
}

nlohmann::ordered_json PageEntry::to_json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["doc_id"] = doc_id;
    value["rel_path"] = rel_path;
    value["title"] = json::or_null(title);
    value["aliases"] = json::array_of(aliases);
    value["type"] = json::or_null(type);
    value["valid"] = valid;
    value["archived"] = archived;
    value["icon"] = json::or_null(icon);
    value["icon_color"] = json::or_null(icon_color);
    value["updated"] = json::or_null(updated);
    value["synced"] = synced;
    value["conflicted"] = conflicted;
    value["collection_id"] = json::or_null(collection_id);
    value["collection_name"] = json::or_null(collection_name);
    value["owner_doc"] = json::or_null(owner_doc);
    return value;
}

Backlink Backlink::from_row(const db::Result& result, int row) {
    return Backlink{result.text(row, "src_doc_id"), result.get(row, "src_title"),
                    result.text(row, "rel_path"), result.get(row, "context"), result.get(row, "prop_key")};
}

nlohmann::ordered_json Backlink::to_json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["src_doc_id"] = src_doc_id;
    value["src_title"] = json::or_null(src_title);
    value["rel_path"] = rel_path;
    value["context"] = json::or_null(context);
    value["prop_key"] = json::or_null(prop_key);
    return value;
}

TreeOrder TreeOrder::from_row(const db::Result& result, int row) {
    return TreeOrder{result.text(row, "item_key"),      int32_at(result, row, "position"),
                     result.get(row, "section_id"),     result.boolean(row, "bookmarked"),
                     result.boolean(row, "full_width"), optional_int32_at(result, row, "fav_position"),
                     result.boolean(row, "archived")};
}

nlohmann::ordered_json TreeOrder::to_json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["item_key"] = item_key;
    value["position"] = position;
    value["section_id"] = json::or_null(section_id);
    value["bookmarked"] = bookmarked;
    value["full_width"] = full_width;
    value["fav_position"] = json::or_null(fav_position);
    value["archived"] = archived;
    return value;
}

Section Section::from_row(const db::Result& result, int row) {
    return Section{result.text(row, "id"), result.text(row, "name"), int32_at(result, row, "position")};
}

nlohmann::ordered_json Section::to_json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["id"] = id;
    value["name"] = name;
    value["position"] = position;
    return value;
}

// ---- Answers ----

nlohmann::ordered_json NoteType::to_json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["slug"] = slug;
    value["name"] = name;
    value["icon"] = json::or_null(icon);
    value["icon_color"] = json::or_null(icon_color);
    value["props"] = props;
    value["template"] = template_body;
    return value;
}

nlohmann::ordered_json MoveLinkWarn::to_json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["outgoing"] = outgoing;
    value["backlinks"] = backlinks;
    return value;
}

nlohmann::ordered_json MovedItem::to_json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["project_id"] = project_id;
    value["rel_path"] = rel_path;
    return value;
}

nlohmann::ordered_json LocatedProjectFile::to_json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["projectId"] = project_id;
    value["relPath"] = rel_path;
    return value;
}

nlohmann::ordered_json Doc::to_json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["doc_id"] = doc_id;
    value["rel_path"] = rel_path;
    value["type"] = type;
    value["title"] = title;
    value["body"] = body;
    value["archived"] = archived;
    value["icon"] = json::or_null(icon);
    value["icon_color"] = json::or_null(icon_color);
    value["props"] = props;
    value["prop_data"] = prop_data;
    return value;
}

nlohmann::ordered_json FileInfo::to_json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["size"] = size;
    value["modified"] = json::or_null(modified);
    return value;
}

}  // namespace pelko::wiki
