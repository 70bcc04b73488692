#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

// Connections to outside tool services through Composio, reached only through the cloud
// service's "/composio" paths; nothing of them is stored on this machine.
namespace pelko::composio {

// One connected account of one app, as the cloud lists it.
struct ConnectionView {
    std::string id;
    std::string toolkit;
    std::string name;
    std::string label;
    std::string status;
    bool enabled = false;
    bool is_default = false;
    bool broken = false;
    std::optional<std::string> created_at;
    static ConnectionView from_json(const json::Json& value);
    json::OrderedJson to_json() const;
};

// One input an app needs to be connected with typed credentials.
struct AuthField {
    std::string name;
    std::string display_name;
    std::optional<std::string> description;
    std::optional<std::string> type;
    bool required = false;
    static AuthField from_json(const json::Json& value);
    json::OrderedJson to_json() const;
};

// How an app is connected: "oauth" in the browser or "credential", and the fields to fill.
struct ConnectInfo {
    std::string mode;
    std::vector<AuthField> fields;
    static ConnectInfo from_json(const json::Json& value);
    json::OrderedJson to_json() const;
};

// One app of the cloud's catalog.
struct CatalogApp {
    std::string slug;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> logo;
    std::vector<std::string> categories;
    bool connected = false;
    std::uint32_t connection_count = 0;
    std::string auth_mode = "oauth";
    static CatalogApp from_json(const json::Json& value);
    // Every member, in the order above: "slug", "name", "description", "logo", "categories",
    // "connected", "connectionCount", "authMode".
    json::OrderedJson to_json() const;
};

inline constexpr const char* TIMED_OUT =
    "Composio authorization timed out — finish it in the browser and try again";

// GET "/composio/catalog": every app of the catalog in the cloud's order; one app that does not
// read makes the whole answer unreadable.
std::vector<CatalogApp> catalog();
// GET "/composio/connections": the user's connections in the cloud's order.
std::vector<ConnectionView> connections();
// GET "/composio/connect/info/{slug}".
ConnectInfo connect_info(const std::string& slug);
// Starts the OAuth connection, opens the authorisation page in the browser (an https address
// only) and polls the new connection every 2 s until it is connected or 180 s have passed.
ConnectionView connect(const std::string& app_slug, const std::optional<std::string>& label,
                       const std::map<std::string, json::Json>& fields);
// The display name of a toolkit slug: "google_calendar" gives "Google Calendar".
std::string titleize(const std::string& slug);

}  // namespace pelko::composio
