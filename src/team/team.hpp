#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

// The organisation module's own path to the cloud service: the active organisation's
// bearer token, one resend with a refreshed token after 401, and one error text for
// every other status outside 2xx. It retries nothing else, waits for nothing and
// reports nothing to the cloud health.
namespace pelko::team {

// One request to the cloud base URL followed by `path`, with "Authorization: Bearer
// {token}", a 20 s limit and, when a body is given, its compact JSON as
// "application/json". Any status is an answer; throws when no answer arrives.
http_client::Response send(std::string_view method, std::string_view path, const std::string& access_token,
                           const std::optional<nlohmann::json>& body);

// The stored access token of the active organisation, as stored; "auth: no session"
// when nothing is stored, the store's own error when it cannot be read.
std::string workos_token();

// The access token of the session a refresh gives back; "auth: {}" on failure.
std::string refreshed_workos_token();

// The body text of a 2xx answer to the request (one resend after 401), else the error
// "cloud {path} returned {status}: {body}".
std::string cloud_call_text(std::string_view method, std::string_view path,
                            const std::optional<nlohmann::json>& body);

// The answer of cloud_call_text parsed as JSON and read by `read`; an answer that is not
// JSON or does not fit fails with "error decoding response body".
template <class F>
auto cloud_call(std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body,
                F&& read) -> decltype(read(json::Json())) {
    std::string text = cloud_call_text(method, path, body);
    try {
        return read(json::parse_strict(text));
    } catch (const std::exception& e) {
        throw Error("error decoding response body", {e.what()});
    }
}

// The signed-in user's own profile as the cloud service keeps it. Read leniently: every key
// may be missing or null (both give none), unknown keys are skipped, a repeated key or a
// value of the wrong type is a decoding error.
struct Profile {
    std::optional<std::string> brell_color;
    std::optional<nlohmann::json> brell_config;
    std::optional<std::string> attribution_source;
    std::optional<std::string> attribution_detail;
    std::optional<std::string> onboarded_at;
    std::optional<bool> telemetry_opt_out;
    std::optional<std::string> title;
    std::optional<std::string> timezone;
    std::optional<std::string> locale;

    static Profile from_json(const nlohmann::json& value);
    // All nine keys in order, none written as null.
    nlohmann::ordered_json to_json() const;
};

// GET "/me/profile".
Profile get_profile();

// GET "/me/organization": the active organisation's display name, or none when the
// answer is null. Every failure of the call is an error.
std::optional<std::string> active_org_name();

// POST "/me/ensure-org" with the user's name and e-mail: the ids of the user's
// organisations in the cloud's order; the first is the canonical one.
std::vector<std::string> ensure_org_of_one(const std::string& name, const std::string& email);

}  // namespace pelko::team
