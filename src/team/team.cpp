#include "team/team.hpp"

#include "core/config.hpp"
#include "identity/auth.hpp"

namespace pelko::team {
namespace {

constexpr std::chrono::seconds SEND_TIMEOUT{20};

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// "404 Not Found"; a status without a standard phrase reads "599 <unknown status code>".
std::string status_with_phrase(std::uint16_t status) {
    std::string text = http_client::status_text(status);
    if (text == std::to_string(status)) text += " <unknown status code>";
    return text;
}

}  // namespace

http_client::Response send(std::string_view method, std::string_view path, const std::string& access_token,
                           const std::optional<nlohmann::json>& body) {
    http_client::Request request;
    request.method = std::string(method);
    request.url = config::cloud_base_url() + std::string(path);
    request.headers.push_back({"Authorization", "Bearer " + access_token, true});
    if (body) {
        request.headers.push_back({"Content-Type", "application/json", false});
        request.body = body->dump();
    }
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(SEND_TIMEOUT);
    return http_client::client().send(request);
}

std::string workos_token() {
    auto session = auth::session_store()->load();
    if (!session) throw Error("auth: no session");
    return session->access_token;
}

std::string refreshed_workos_token() {
    std::string client_id = auth::workos_client_id();
    auto store = auth::session_store();
    try {
        return auth::refresh_session(client_id, *store).access_token;
    } catch (const std::exception& e) {
        throw prefixed("auth: ", e);
    }
}

std::string cloud_call_text(std::string_view method, std::string_view path,
                            const std::optional<nlohmann::json>& body) {
    std::string token = workos_token();
    http_client::Response response = send(method, path, token, body);
    if (response.status == 401) {
        token = refreshed_workos_token();
        response = send(method, path, token, body);
    }
    if (!success(response.status)) {
        std::string text = response.body_error ? std::string() : http_client::body_prefix(response.body);
        throw Error("cloud " + std::string(path) + " returned " + status_with_phrase(response.status) + ": " +
                    text);
    }
    if (response.body_error) throw *response.body_error;
    return response.body;
}

std::optional<std::string> active_org_name() {
    return cloud_call("GET", "/me/organization", std::nullopt,
                      [](const json::Json& value) -> std::optional<std::string> {
                          if (value.is_null()) return std::nullopt;
                          return json::ObjectReader(value, "Org").field<std::string>("name");
                      });
}

std::vector<std::string> ensure_org_of_one(const std::string& name, const std::string& email) {
    nlohmann::json body = {{"name", name}, {"email", email}};
    return cloud_call("POST", "/me/ensure-org", body, [](const json::Json& value) {
        if (!value.is_array()) json::invalid_type(value, "a sequence");
        std::vector<std::string> ids;
        for (const json::Json& item : value)
            ids.push_back(json::ObjectReader(item, "OrgRef").field<std::string>("id"));
        return ids;
    });
}

Profile Profile::from_json(const nlohmann::json& value) {
    const json::ObjectReader record(value, "Profile");
    Profile profile;
    profile.brell_color = record.optional<std::string>("brellColor");
    profile.brell_config = record.optional<json::Json>("brellConfig");
    profile.attribution_source = record.optional<std::string>("attributionSource");
    profile.attribution_detail = record.optional<std::string>("attributionDetail");
    profile.onboarded_at = record.optional<std::string>("onboardedAt");
    profile.telemetry_opt_out = record.optional<bool>("telemetryOptOut");
    profile.title = record.optional<std::string>("title");
    profile.timezone = record.optional<std::string>("timezone");
    profile.locale = record.optional<std::string>("locale");
    return profile;
}

nlohmann::ordered_json Profile::to_json() const {
    const auto value = [](const auto& optional) -> nlohmann::ordered_json {
        if (!optional) return nullptr;
        return nlohmann::ordered_json(*optional);
    };
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["brellColor"] = value(brell_color);
    json["brellConfig"] = brell_config ? nlohmann::ordered_json::parse(brell_config->dump()) : nullptr;
    json["attributionSource"] = value(attribution_source);
    json["attributionDetail"] = value(attribution_detail);
    json["onboardedAt"] = value(onboarded_at);
    json["telemetryOptOut"] = value(telemetry_opt_out);
    json["title"] = value(title);
    json["timezone"] = value(timezone);
    json["locale"] = value(locale);
    return json;
}

Profile get_profile() {
    return cloud_call("GET", "/me/profile", std::nullopt,
                      [](const json::Json& value) { return Profile::from_json(value); });
}

}  // namespace pelko::team
