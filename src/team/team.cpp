#include "team/team.hpp"

#include "cloud/cloud.hpp"
#include "core/config.hpp"

namespace pelko::team {
namespace {

// The organisation's JSON requests and its raw uploads (an avatar, an attachment): a failure of
// either costs the one call or upload its caller made.
constexpr http_client::RequestKind TEAM_CALL{"cloud organisation call", "call"};
constexpr http_client::RequestKind TEAM_UPLOAD{"cloud organisation upload", "upload"};

http_client::Header bearer(const std::string& access_token) {
    return {"Authorization", "Bearer " + access_token, true};
}

}  // namespace

std::string enc_segment(std::string_view text) { return cloud::encode_path_segment(text); }

bool header_text(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
    }
    return true;
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

std::string status_line(std::uint16_t status) {
    std::string text = http_client::status_text(status);
    if (text == std::to_string(status)) text += " <unknown status code>";
    return text;
}

http_client::Response send(std::string_view method, std::string_view path, const std::string& access_token,
                           const std::optional<nlohmann::json>& body) {
    http_client::Request request;
    request.method = std::string(method);
    request.url = config::cloud_base_url() + std::string(path);
    request.headers.push_back(bearer(access_token));
    if (body) {
        request.headers.push_back({"Content-Type", "application/json", false});
        request.body = body->dump();
    }
    request.timeout = cloud::time_limits().call;
    return cloud::send_request(TEAM_CALL, request, path);
}

http_client::Response with_token_refresh(
    const std::function<http_client::Response(const std::string& access_token)>& send_once) {
    http_client::Response response = send_once(cloud::workos_token());
    if (response.status == 401) response = send_once(cloud::refreshed_workos_token());
    return response;
}

http_client::Response post_bytes(std::string_view path, const std::vector<http_client::Header>& headers,
                                 const std::string& bytes) {
    const std::string url = config::cloud_base_url() + std::string(path);
    return with_token_refresh([&](const std::string& token) {
        http_client::Request request;
        request.method = "POST";
        request.url = url;
        request.headers.push_back(bearer(token));
        request.headers.insert(request.headers.end(), headers.begin(), headers.end());
        request.body = bytes;
        request.timeout = cloud::time_limits().upload;
        return cloud::send_request(TEAM_UPLOAD, request, path);
    });
}

std::string cloud_call_text(std::string_view method, std::string_view path,
                            const std::optional<nlohmann::json>& body) {
    http_client::Response response =
        with_token_refresh([&](const std::string& token) { return send(method, path, token, body); });
    if (!success(response.status)) {
        std::string text = response.body_error ? std::string() : http_client::body_prefix(response.body);
        throw cloud::answer_failed(
            "cloud " + std::string(path) + " returned " + status_line(response.status) + ": " + text,
            response);
    }
    if (response.body_error) throw *response.body_error;
    return response.body;
}

json::Json cloud_call_value(std::string_view method, std::string_view path,
                            const std::optional<nlohmann::json>& body) {
    return cloud_call(method, path, body, [](const json::Json& value) { return value; });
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

Profile get_profile() {
    return cloud_call("GET", "/me/profile", std::nullopt,
                      [](const json::Json& value) { return Profile::from_json(value); });
}

}  // namespace pelko::team
