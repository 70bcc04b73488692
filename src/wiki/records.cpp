#include "util/json.hpp"
#include "wiki/docs.hpp"

// The JSON answers of the wiki's commands: every key always present, in the record's order,
// an absent value written as null.
namespace pelko::wiki {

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
