#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "util/error.hpp"

// The durable apps of My Space and of home projects as the back end reads them, the external
// tools such an app may call, and the one error form of those calls.
namespace pelko::myspace {

// One app's source as read from disk.
struct AppFile {
    std::string slug;
    std::string title;
    std::string content;

    // "slug", "title", "content".
    nlohmann::ordered_json to_json() const;
};

// The compact JSON text {"code","message"[,"toolkit"]}, members in that order, characters
// beyond ASCII written as they are.
std::string tool_error_envelope(std::string_view code, const std::optional<std::string>& toolkit,
                                std::string_view message);
// An error whose message is exactly the envelope text, so an app can branch on its code.
Error tool_error(std::string_view code, const std::optional<std::string>& toolkit, std::string_view message);

// The toolkits an app of this scope may use: none (no limit) for "workspace", the home
// project's active app grants for "project" (possibly an empty list); any other scope fails
// with "invalid app_state scope: {}", the scope quoted.
std::optional<std::vector<std::string>> external_allowed_toolkits(const db::Pool& pool, std::string_view scope,
                                                                  const std::string& owner_id);

// {"tools": [...]}: the cloud's tool objects, unchanged and in its order, that the scope may
// use. The home project id, when given, stands in for the owner when the grants are read. A
// failure to read the grants passes through; any failure of the cloud call becomes the
// envelope "cloud_unavailable".
nlohmann::json external_tools(const db::Pool& pool, std::string_view scope, const std::string& owner_id,
                              const std::optional<std::string>& home_project_id = std::nullopt);

}  // namespace pelko::myspace
