#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// My Space: the user's own apps and their confirmed calls of external tools. For now
// only the records of one external tool execution at the cloud service.
namespace pelko::myspace {

// The request body of an external tool execution.
struct ExecuteBody {
    // The tool's arguments, as the app gave them.
    nlohmann::json args;
    // Sent (as true) only for a call the user confirmed.
    bool confirmed = false;
    // The toolkits granted to the home project; none means no restriction.
    std::optional<std::vector<std::string>> allowed_toolkits;
    // Sent only when not empty.
    std::vector<std::string> fields;
    // Toolkit slug to connection id; sent only when not empty.
    std::map<std::string, std::string> connections;

    // Members in the order "args", "confirmed", "allowedToolkits", "fields",
    // "connections", each optional one only when it applies.
    nlohmann::ordered_json to_json() const;
};

// The answer of an external tool execution: its "data" member (null when absent).
struct ExecuteResp {
    nlohmann::json data;

    // Anything but an object fails with "invalid type: …, expected struct ExecuteResp".
    static ExecuteResp from_json(const nlohmann::json& value);
};

}  // namespace pelko::myspace
