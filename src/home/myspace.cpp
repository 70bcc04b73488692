/*
 * Builds an external tool call's request body; ordered_json keeps insertion order, so the
 * statement order is the order sent.
 */
#include "home/myspace.hpp"

namespace pelko::myspace {

nlohmann::ordered_json ExecuteBody::to_json() const {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["args"] = args;
    if (confirmed) body["confirmed"] = true;
    // A set but empty list is still sent, as [], unlike an unset one.
    if (allowed_toolkits) body["allowedToolkits"] = *allowed_toolkits;
    if (!fields.empty()) body["fields"] = fields;
    if (!connections.empty()) {
        nlohmann::ordered_json map = nlohmann::ordered_json::object();
        for (const auto& [slug, connection] : connections) map[slug] = connection;
        body["connections"] = std::move(map);
    }
    return body;
}

}  // namespace pelko::myspace
