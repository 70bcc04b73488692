#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/http_client.hpp"
#include "net/outcome.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

// The authenticated client of the cloud service. The JSON calls (call_json,
// call_json_body) carry the standard rules: the active organisation's bearer token,
// one resend with a refreshed token after 401, up to four waits on 429, a report to
// the cloud health and the standard error text. The raw-body calls (send_binary,
// call_binary*) and call_json_body_http resend once after 401 but neither wait on 429
// nor report. send is the one request underneath and judges no status.
//
// Every operation blocks the calling thread (run them on the worker pool) and may be
// abandoned through a cancel token, which also ends a wait between attempts.
namespace pelko::cloud {

using Json = nlohmann::json;

// ---- access tokens ---------------------------------------------------------------

// The stored access token of the active organisation's session, unchanged (no lock,
// no expiry test). "auth: no session" when nothing is stored; the store's own error
// when it cannot be read; OTHER_ORG for a session of another organisation than the one
// the thread acts for (ActingFor).
std::string workos_token();

// The access token of a usable session through the session refresh (a new one when
// the stored one is within 30 s of its expiry). "auth: {}" with the refresh error;
// OTHER_ORG as workos_token.
std::string refreshed_workos_token();

// ---- the organisation a thread acts for -----------------------------------------

// The text of a refusal to ask the cloud for another organisation than the signed-in one.
inline constexpr std::string_view OTHER_ORG = "the signed-in organization is not this workspace's";

// The identity provider's id of the organisation some work is done for (none: a workspace of no
// organisation); it may fail with its own error.
using OrgOf = std::function<std::optional<std::string>()>;

// While alive, the calling thread acts for the organisation `org_of` answers, asked anew at each
// token read: workos_token and refreshed_workos_token give only a token whose "org_id" claim is
// that organisation and otherwise fail with OTHER_ORG, so an agent session of one organisation
// sends nothing with the session of another that was signed in meanwhile. An empty `org_of`
// acts for whoever is signed in. Scopes nest: the previous one is back when this one is dropped.
class ActingFor {
public:
    explicit ActingFor(OrgOf org_of);
    ~ActingFor();
    ActingFor(const ActingFor&) = delete;
    ActingFor& operator=(const ActingFor&) = delete;

private:
    OrgOf previous_;
};

// The calling thread's scope, for the work it hands to another thread to act in as well.
OrgOf acting_for();

// ---- paths -----------------------------------------------------------------------

// The cloud base URL: CLOUD_URL through the configuration gate, else the built-in one;
// resolved anew on every call. Request URLs are the base immediately followed by the path.
std::string base_url();

// One path segment: every byte but the unreserved ASCII letters, digits, "-", ".",
// "_" and "~" is written as %XX, so an id can never add a segment or a query. An empty id, one
// of white space alone and one of dots alone are refused: "invalid id: {quoted}".
std::string encode_path_segment(std::string_view text);

// A query value: every byte but ASCII letters and digits is written as %XX (upper-case
// hexadecimal), "-", ".", "_", "~", "/" and the space included.
std::string encode_query_value(std::string_view text);

// ---- whose rows a request names -------------------------------------------------

// What this machine knows of the row an id names: the organisation of the row (the identity
// provider's id; none for a workspace of no organisation) and the text that refuses the id, worded
// as an unknown id of its kind is ("project not found: {id}").
struct IdOwner {
    std::optional<std::string> workos_org_id;
    std::string refusal;
};

// The owners of those of `ids` a row on this machine has, keyed by the id as given; the others are
// left out. It may fail.
using IdOwners = std::function<std::map<std::string, IdOwner>(const std::vector<std::string>& ids)>;

// Registered at start-up by the registry, which sits above this client; until then (and in a
// process without a registry) no id is known and every request passes.
void set_id_owners(IdOwners owners);

// The ids a request names in the forms this machine's rows are named by: each UUID (in its
// hyphenated or its bare 32-digit form) and each ULID that stands alone (no letter or digit on
// either side) in its address after the base (percent-decoded), in a header's value (the
// Authorization header aside) and in a JSON body, each once, in order of appearance.
std::vector<std::string> named_ids(std::string_view address, const std::vector<http_client::Header>& headers,
                                   std::string_view json_body);

// The net under every command's and background step's own guard: a request to the cloud whose
// address, headers or JSON body names a row of another organisation than that of its bearer
// token (the token's "org_id" claim; none for a session scoped to none) fails with the refusal of
// the first such id, and nothing of it is sent. When the owners cannot be read the request fails
// too ("could not tell whose rows the request to cloud {path} names"). send_request holds every
// request to it; the git remote's credentials and the package download call it themselves.
void require_own_ids(const http_client::Request& request);
// The same for an address and the bearer token that goes with it (a git remote's).
void require_own_ids(std::string_view url, std::string_view access_token);

// ---- request bodies and decoding -------------------------------------------------

// A JSON request body, serialised once and sent as is on every attempt.
class JsonBody {
public:
    JsonBody(const nlohmann::json& value) : text_(value.dump()) {}
    JsonBody(const nlohmann::ordered_json& value) : text_(value.dump()) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// A record type decodes itself with `static T from_json(const Json&)`; every other type
// is read by the strict JSON reader (Json itself, strings, numbers, vectors, ...).
template <class T>
concept SelfDecoding = requires(const Json& value) {
    { T::from_json(value) } -> std::same_as<T>;
};

// The error of a 2xx answer that does not decode into the wanted type (an empty body
// included): "error decoding response body: {the reader's first reason}", the rest of the
// reader's chain beneath it.
Error decode_error(const std::exception& cause);

// Parses `body` strictly (duplicate keys refused) and reads T from it.
template <class T>
T decode_body(const std::string& body) {
    try {
        Json value = json::parse_strict(body);
        if constexpr (SelfDecoding<T>) {
            return T::from_json(value);
        } else {
            return json::read<T>(value);
        }
    } catch (const std::exception& e) {
        throw decode_error(e);
    }
}

// ---- one request -----------------------------------------------------------------

// How long one request to the cloud or its object store may take.
struct TimeLimits {
    // A request of `send` and the organisation's requests, the whole exchange.
    std::chrono::milliseconds call{20'000};
    // A raw-body request of `send_binary`, the whole exchange.
    std::chrono::milliseconds upload{60'000};
    // A transfer to or from the object store has no limit of its own (it may be of any length),
    // but ends once no byte moved for this long.
    std::chrono::seconds stall{60};
};
TimeLimits time_limits();

// While alive, every request of the process is held to `limits`; for tests of a service that
// stops answering, which would otherwise wait out the whole limits.
class ScopedTimeLimits {
public:
    explicit ScopedTimeLimits(TimeLimits limits);
    ~ScopedTimeLimits();
    ScopedTimeLimits(const ScopedTimeLimits&) = delete;
    ScopedTimeLimits& operator=(const ScopedTimeLimits&) = delete;

private:
    TimeLimits previous_;
};

// Sends the request of `kind` to the cloud (its URL the base followed by `path`) and gives the
// answer of any status. Throws the transport's error when no answer came, and sets the answer's
// body_error when its body did not arrive whole, each reworded to name the path where the
// transport names the whole address ("request for cloud /me timed out after 20 s"), and without
// the causes that name the service's host.
http_client::Response send_request(const http_client::RequestKind& kind, const http_client::Request& request,
                                   std::string_view path);

// The failure of an answer outside 2xx, whose message is `message`: its verdict and the pause
// it asks for are read from the answer as every outside request's are.
http_client::RequestFailed answer_failed(std::string message, const http_client::Response& response);

// One request with "Authorization: Bearer {token}", a 20 s time-out and, when a body is
// given, "Content-Type: application/json". Gives the response of any status; throws
// http_client::TransportError when nothing was answered. An answer longer than `max_body`
// comes back with its body_error set.
http_client::Response send(std::string_view method, std::string_view path, const std::string& access_token,
                           const JsonBody* body, const http_client::CancelToken& cancel = {},
                           std::size_t max_body = http_client::MAX_BODY_BYTES);

// ---- the standard JSON calls -----------------------------------------------------

// The loop behind call_json and call_json_body; gives the decoded JSON of a 2xx answer.
Json call_inner(std::string_view method, std::string_view path, const JsonBody* body,
                const http_client::CancelToken& cancel = {});

// The 2xx answer's body text, for call_inner's typed callers.
std::string call_inner_text(std::string_view method, std::string_view path, const JsonBody* body,
                            const http_client::CancelToken& cancel);

template <class T = Json>
T call_json(std::string_view method, std::string_view path, const http_client::CancelToken& cancel = {}) {
    return decode_body<T>(call_inner_text(method, path, nullptr, cancel));
}

template <class T = Json>
T call_json_body(std::string_view method, std::string_view path, const JsonBody& body,
                 const http_client::CancelToken& cancel = {}) {
    return decode_body<T>(call_inner_text(method, path, &body, cancel));
}

// The wait a 429 answer asks for in its Retry-After header: whole seconds, 0 to 10;
// none for anything but a plain decimal number (an HTTP date included).
std::optional<std::chrono::seconds> retry_after(const http_client::Response& response);

// The error of a failed answer: the body's "message" (a non-blank string, or the string
// items of an array joined with ", "), else "the cloud is unavailable right now ({})"
// with the bare status. Writes "cloud {} returned {}: {}" to standard error. The body,
// and a message taken from it, are repeated only up to http_client::body_prefix. Its verdict
// is the status's (a 401 asks for a new token, a 429 or 5xx to be asked again later after
// `retry_after`, any other refuses).
http_client::RequestFailed cloud_error(std::string_view path, std::uint16_t status, std::string_view body,
                                       std::optional<std::chrono::seconds> retry_after = std::nullopt);

// ---- cloud health ----------------------------------------------------------------

// Consecutive failed JSON calls, and whether the cloud counts as degraded (from the
// third failure in a row until the next success). In memory only.
extern std::atomic<std::uint32_t> CLOUD_FAILURES;
extern std::atomic<bool> CLOUD_DEGRADED;

// Reports one call's outcome; emits "cloud://health" {"degraded": ...} when the flag
// changes and the application handle exists.
void note_cloud_result(bool ok);

// ---- raw bodies and callers that judge the status themselves ---------------------

// One request with a raw body, its content type and extra headers (in order), allowed
// 60 s. Any status is a result.
http_client::Response send_binary(std::string_view method, std::string_view path,
                                  const std::string& access_token, std::string_view content_type,
                                  const std::vector<http_client::Header>& headers, const std::string& body,
                                  const http_client::CancelToken& cancel = {});

// A raw-body call whose 2xx answer is JSON: one resend after 401, no 429 waits, no
// health report; a non-2xx answer fails with cloud_error.
std::string call_binary_text(std::string_view method, std::string_view path, std::string_view content_type,
                             const std::string& body, const std::vector<http_client::Header>& headers,
                             const http_client::CancelToken& cancel);

// The raw bytes of a GET's 2xx answer: one resend after 401, no 429 waits, no health report;
// a non-2xx answer fails with cloud_error, one longer than `max_body` with the client's
// "response body from url (…) is larger than {max_body} bytes".
std::string fetch_bytes(std::string_view path, const http_client::CancelToken& cancel = {},
                        std::size_t max_body = http_client::MAX_BODY_BYTES);

template <class T = Json>
T call_binary_with_headers(std::string_view method, std::string_view path, std::string_view content_type,
                           const std::string& body, const std::vector<http_client::Header>& headers,
                           const http_client::CancelToken& cancel = {}) {
    return decode_body<T>(call_binary_text(method, path, content_type, body, headers, cancel));
}

template <class T = Json>
T call_binary(std::string_view method, std::string_view path, std::string_view content_type,
              const std::string& body, const http_client::CancelToken& cancel = {}) {
    return decode_body<T>(call_binary_text(method, path, content_type, body, {}, cancel));
}

// A non-2xx answer handed back to the caller of call_json_body_http.
struct FailedAnswer {
    std::uint16_t status = 0;
    std::string body;
};

// The 2xx answer's body text, or the failed answer.
std::variant<std::string, FailedAnswer> call_json_body_http_text(std::string_view method,
                                                                 std::string_view path, const JsonBody& body,
                                                                 const http_client::CancelToken& cancel);

// A JSON call with one resend after 401 that gives a non-2xx answer back as (status,
// body text) instead of failing; no 429 waits, no health report, nothing written.
template <class T = Json>
std::variant<T, FailedAnswer> call_json_body_http(std::string_view method, std::string_view path,
                                                  const JsonBody& body,
                                                  const http_client::CancelToken& cancel = {}) {
    auto answer = call_json_body_http_text(method, path, body, cancel);
    if (auto* failed = std::get_if<FailedAnswer>(&answer)) return std::move(*failed);
    return decode_body<T>(std::get<std::string>(answer));
}

// ---- account answer and organisation policy --------------------------------------

// Whether members pick their agents' access, or the organisation fixes it.
enum class Posture { MembersChoose, FullAccess, Sandboxed };
// Whether a member may approve an agent's request beyond the posture.
enum class Escalation { MembersCanApprove, Locked };

// The organisation's security policy, as the cloud's account answer carries it in its
// member "policy".
struct OrgPolicy {
    Posture posture = Posture::MembersChoose;               // "members_choose", "full_access" or "sandboxed"
    Escalation escalation = Escalation::MembersCanApprove;  // "members_can_approve" or "locked"
    bool require_sandbox = false;
    std::vector<std::string> allowed_domains;
    std::vector<std::string> allow_write_paths;

    static constexpr std::string_view NAME = "OrgPolicy";
    // After the two enumerations, which are read and written by hand from their words.
    static constexpr auto FIELDS = std::tuple{
        record::field("require_sandbox", &OrgPolicy::require_sandbox).or_default(),
        record::field("allowed_domains", &OrgPolicy::allowed_domains).or_default(),
        record::field("allow_write_paths", &OrgPolicy::allow_write_paths).or_default(),
    };
    // Every member optional with its default; a value of the wrong type or an unknown
    // enumeration word makes the whole record unreadable (ReadError).
    static OrgPolicy from_json(const nlohmann::json& value);
    // The members in the order above.
    nlohmann::ordered_json to_json() const;

    bool operator==(const OrgPolicy&) const = default;
};

// Names the signed-in account within its organisation; none when no session is stored
// for the active organisation (or the store cannot be read).
std::optional<std::string> active_account_key();

// GET "/me" through call_json, kept for 5 s per account key; a fresh answer with a key
// also remembers its "policy". Without a key nothing is cached.
Json me_cached(const std::optional<std::string>& account_key, const http_client::CancelToken& cancel = {});

// Keeps the policy in memory and in "policy-cache.json" (written only when it changed).
// Never fails.
void remember_policy(const std::string& account_key, const OrgPolicy& policy);

// The last known policy of the signed-in account, from memory or the file; never waits
// for the cloud and never fails.
std::optional<OrgPolicy> cached_org_policy();

}  // namespace pelko::cloud
