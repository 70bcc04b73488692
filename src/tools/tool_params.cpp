/*
 * Each builder moves its name and description into a SchemaField beside a JSON type and a fixed
 * default. Reader supplies the fallback separately when a key is absent, so a default changed here
 * needs the matching fallback changed there.
 */
#include "tools/tool_params.hpp"

namespace pelko::mcp_native::params {

SchemaField text_field(std::string name, std::string description) {
    return SchemaField{std::move(name), {{"type", "string"}}, std::move(description), json::OrderedJson("")};
}

SchemaField text_list(std::string name, std::string description) {
    return SchemaField{std::move(name),
                       {{"type", "array"}, {"items", {{"type", "string"}}}},
                       std::move(description),
                       json::OrderedJson::array()};
}

SchemaField flag(std::string name, std::string description) {
    return SchemaField{
        std::move(name), {{"type", "boolean"}}, std::move(description), json::OrderedJson(false)};
}

}  // namespace pelko::mcp_native::params
