#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/record.hpp"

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

    static constexpr std::string_view NAME = "ConnectionView";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &ConnectionView::id),
        record::field("toolkit", &ConnectionView::toolkit),
        record::field("name", &ConnectionView::name),
        record::field("label", &ConnectionView::label).or_default(),
        record::field("status", &ConnectionView::status),
        record::field("enabled", &ConnectionView::enabled),
        record::field("broken", &ConnectionView::broken).or_default(),
        record::field("isDefault", &ConnectionView::is_default).or_default(),
        record::field("createdAt", &ConnectionView::created_at),
    };
    static ConnectionView from_json(const json::Json& value) { return record::read<ConnectionView>(value); }
    json::OrderedJson to_json() const { return record::write(*this); }
};

// One input an app needs to be connected with typed credentials.
struct AuthField {
    std::string name;
    std::string display_name;
    std::optional<std::string> description;
    std::optional<std::string> type;
    bool required = false;

    static constexpr std::string_view NAME = "AuthField";
    static constexpr auto FIELDS = std::tuple{
        record::field("name", &AuthField::name),
        record::field("displayName", &AuthField::display_name),
        record::field("description", &AuthField::description),
        record::field("type", &AuthField::type),
        record::field("required", &AuthField::required),
    };
    static AuthField from_json(const json::Json& value) { return record::read<AuthField>(value); }
    json::OrderedJson to_json() const { return record::write(*this); }
};

// How an app is connected: "oauth" in the browser or "credential", and the fields to fill.
struct ConnectInfo {
    std::string mode;
    std::vector<AuthField> fields;

    static constexpr std::string_view NAME = "ConnectInfo";
    static constexpr auto FIELDS = std::tuple{
        record::field("mode", &ConnectInfo::mode),
        record::field("fields", &ConnectInfo::fields).or_default(),
    };
    static ConnectInfo from_json(const json::Json& value) { return record::read<ConnectInfo>(value); }
    json::OrderedJson to_json() const { return record::write(*this); }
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

    // Every member, in the order above.
    static constexpr std::string_view NAME = "CatalogApp";
    static constexpr auto FIELDS = std::tuple{
        record::field("slug", &CatalogApp::slug),
        record::field("name", &CatalogApp::name),
        record::field("description", &CatalogApp::description),
        record::field("logo", &CatalogApp::logo),
        record::field("categories", &CatalogApp::categories).or_default(),
        record::field("connected", &CatalogApp::connected),
        record::field("connectionCount", &CatalogApp::connection_count).or_default(),
        record::field("authMode", &CatalogApp::auth_mode).or_default(),
    };
    static CatalogApp from_json(const json::Json& value) { return record::read<CatalogApp>(value); }
    json::OrderedJson to_json() const { return record::write(*this); }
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
