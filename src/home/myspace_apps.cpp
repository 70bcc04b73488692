/*
 * Reads an app's source, builds the JSON error text of tool calls and cuts the cloud's tool list
 * down to what a scope may use. For that list the owner is settled and the grants are read before
 * the cloud is called, so when either step fails no request is sent. The grants are read again on
 * each call, as nothing is kept here.
 */
#include "home/myspace_apps.hpp"

#include <algorithm>

#include "cloud/cloud.hpp"
#include "home/app_query.hpp"
#include "home/myspace.hpp"
#include "integrations/composio_session.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace pelko::myspace {

AppFile read_app_in(const std::filesystem::path& root, std::string_view slug) {
    validate_slug(slug);
    const std::string name(slug);
    if (through_link(root, slug)) throw Error("app not found: " + name);
    std::string content;
    try {
        content = atomic_file::read_contents(app_path_at(root, slug));
        // Thrown inside the try on purpose: bad encoding then gets the same "app not found"
        // wrapping as a failed read, with this text as its cause.
        if (!unicode::is_valid_utf8(content)) throw Error("stream did not contain valid UTF-8");
    } catch (const std::exception& e) {
        throw caused_by("app not found: " + name, e);
    }
    return AppFile{name, title_from_slug(slug), std::move(content)};
}

std::string tool_error_envelope(std::string_view code, const std::optional<std::string>& toolkit,
                                std::string_view message) {
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["code"] = code;
    envelope["message"] = message;
    // Without a toolkit the member is left out, not written as null.
    if (toolkit) envelope["toolkit"] = *toolkit;
    // A message may carry bytes of an outside answer; a broken sequence must not lose the error.
    return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Error tool_error(std::string_view code, const std::optional<std::string>& toolkit, std::string_view message) {
    return Error(tool_error_envelope(code, toolkit, message));
}

std::optional<std::vector<std::string>> external_allowed_toolkits(const db::Pool& pool,
                                                                  std::string_view scope,
                                                                  const std::string& owner_id) {
    check_scope(scope);
    // check_scope has already refused other scopes, so past this line the scope is "project" and
    // the owner id names the project whose grants count.
    if (scope == "workspace") return std::nullopt;
    return composio::project_app_slugs(pool, owner_id);
}

nlohmann::json external_tools(const db::Pool& pool, std::string_view scope, const std::string& owner_id,
                              const std::optional<std::string>& home_project_id) {
    // Kept outside the try below, so that a database failure is not reported as
    // "cloud_unavailable".
    const std::optional<std::vector<std::string>> allowed =
        external_allowed_toolkits(pool, scope, external_call_owner(pool, scope, owner_id, home_project_id));
    nlohmann::json answer;
    try {
        answer = cloud::call_json("GET", "/composio/tools");
    } catch (const std::exception& e) {
        throw tool_error("cloud_unavailable", std::nullopt, "cloud unreachable: " + full_message(e));
    }
    nlohmann::json kept = nlohmann::json::array();
    // An answer without a "tools" array gives an empty list, not an error.
    if (answer.is_object() && answer.contains("tools") && answer["tools"].is_array()) {
        for (const nlohmann::json& tool : answer["tools"]) {
            // No restriction keeps every entry as it came, even one that is no object. With a
            // restriction, an entry lacking a text "toolkit" is dropped, since no grant can match
            // it; an empty grant list therefore keeps nothing. The comparison is exact, letter
            // case included.
            if (allowed) {
                const auto toolkit = tool.is_object() ? tool.find("toolkit") : tool.end();
                if (!tool.is_object() || toolkit == tool.end() || !toolkit->is_string()) continue;
                if (std::find(allowed->begin(), allowed->end(), toolkit->get<std::string>()) ==
                    allowed->end())
                    continue;
            }
            kept.push_back(tool);
        }
    }
    return nlohmann::json{{"tools", std::move(kept)}};
}

}  // namespace pelko::myspace
