#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "net/http_client.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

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

// Every value placed into a request path or query, written as one percent-encoded segment:
// only ASCII letters, digits, "-", ".", "_" and "~" stay, so no value can add a path level
// or a query.
std::string enc_segment(std::string_view text);

// The status as the cloud error texts show it: "404 Not Found", and "599 <unknown status
// code>" for a number without a standard phrase.
std::string status_line(std::uint16_t status);

// True when the text may stand as a header value as received: visible ASCII (space to "~")
// and tabs only; an empty text counts.
bool header_text(std::string_view text);

// True for 200-299.
bool success(std::uint16_t status);

// The request path's token rule around one request: `send_once` with the stored token, and
// once more with a refreshed token when the first answer is 401. The second answer stands
// whatever its status; there is never a third send.
http_client::Response with_token_refresh(
    const std::function<http_client::Response(const std::string& access_token)>& send_once);

// A raw upload to the base URL followed by `path`: POST with the bearer token, the given
// headers and the bytes unchanged, under the token rule of with_token_refresh, allowed 60 s as
// the cloud's other uploads are.
http_client::Response post_bytes(std::string_view path, const std::vector<http_client::Header>& headers,
                                 const std::string& bytes);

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

// cloud_call with any JSON as the answer: for requests whose answer is parsed and dropped, so
// that an empty 2xx body still fails with "error decoding response body".
json::Json cloud_call_value(std::string_view method, std::string_view path,
                            const std::optional<nlohmann::json>& body);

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

    static constexpr std::string_view NAME = "Profile";
    static constexpr auto FIELDS = std::tuple{
        record::field("brellColor", &Profile::brell_color),
        record::field("brellConfig", &Profile::brell_config),
        record::field("attributionSource", &Profile::attribution_source),
        record::field("attributionDetail", &Profile::attribution_detail),
        record::field("onboardedAt", &Profile::onboarded_at),
        record::field("telemetryOptOut", &Profile::telemetry_opt_out),
        record::field("title", &Profile::title),
        record::field("timezone", &Profile::timezone),
        record::field("locale", &Profile::locale),
    };
    static Profile from_json(const nlohmann::json& value) { return record::read<Profile>(value); }
    // All nine keys in order, none written as null.
    nlohmann::ordered_json to_json() const { return record::write(*this); }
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
