// The requests to the identity provider's token endpoint (the code exchange and the two
// refresh-token grants), the serialised refresh, the session-expired state and the
// account sync with the cloud service.

#include "core/notify.hpp"
#include "identity/auth.hpp"
#include "net/http_client.hpp"
#include "net/outcome.hpp"
#include "util/log.hpp"

namespace pelko::auth {
namespace {

constexpr std::string_view TARGET = "pelko_lib::auth";

// The grants read every status themselves: a refused refresh is told apart from a passing failure
// by its status and body, and the sign-in shows the provider's own answer.
constexpr http_client::RequestKind TOKEN_GRANT{"identity token grant", "session"};
constexpr http_client::RequestKind ACCOUNT_SYNC{"cloud account sync", "account"};

std::atomic<std::int64_t> grant_timeout_ms{0};

std::string token_endpoint() { return workos_api_base() + "/user_management/authenticate"; }

// One POST of a grant to the token endpoint on the shared client, bounded as a whole.
http_client::Response post_grant(const nlohmann::json& body) {
    http_client::Request request;
    request.method = "POST";
    request.url = token_endpoint();
    request.headers.push_back({"Content-Type", "application/json", false});
    request.body = body.dump();
    request.timeout = grant_timeout();
    return http_client::send(TOKEN_GRANT, request);
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The body of a failed answer as text; a body that could not be read counts as empty.
std::string body_text(const http_client::Response& response) {
    if (response.body_error) return "";
    return response.body;
}

// The body of a failed answer as its error message repeats it: a short prefix, so that a
// provider answering a whole page (or worse) cannot flood the message and the log.
std::string body_for_message(const http_client::Response& response) {
    return http_client::body_prefix(body_text(response));
}

// A 2xx answer of the token endpoint. A NUL in any of its texts makes it no answer the provider
// gave: such an id or token would be refused by every store and header it goes on to.
AuthenticateResponse answer_of(const http_client::Response& response) {
    if (response.body_error) throw *response.body_error;
    AuthenticateResponse answer;
    try {
        answer = parse_authenticate_response(response.body);
    } catch (const std::exception& e) {
        throw Error("error decoding response body", {e.what()});
    }
    const WorkosUser& user = answer.user;
    const std::string none;
    const std::initializer_list<const std::string*> texts = {&answer.access_token,
                                                             &answer.refresh_token,
                                                             &user.id,
                                                             &user.email,
                                                             user.first_name ? &*user.first_name : &none,
                                                             user.last_name ? &*user.last_name : &none};
    for (const std::string* text : texts)
        if (text->find('\0') != std::string::npos)
            throw Error("error decoding response body", {"a text of the answer holds a NUL character"});
    return answer;
}

// A 2xx answer of the token endpoint as a session.
Session session_from(const http_client::Response& response) { return answer_of(response).into_session(); }

void emit(const char* event) {
    App* app = notify::app();
    if (app == nullptr) return;
    log::best_effort(TARGET, std::string("emit ") + event, [&] { app->emit(event, nullptr); });
}

}  // namespace

std::atomic<bool> SESSION_EXPIRED{false};

std::chrono::milliseconds grant_timeout() {
    auto configured = grant_timeout_ms.load();
    if (configured > 0) return std::chrono::milliseconds(configured);
    return std::chrono::duration_cast<std::chrono::milliseconds>(GRANT_TIMEOUT);
}

void set_grant_timeout(std::chrono::milliseconds timeout) { grant_timeout_ms.store(timeout.count()); }

std::mutex& refresh_lock() {
    static std::mutex lock;
    return lock;
}

void note_session_expired() {
    if (!SESSION_EXPIRED.exchange(true)) emit("session://expired");
}

void clear_session_expired() {
    if (SESSION_EXPIRED.exchange(false)) emit("session://restored");
}

AuthenticateResponse exchange_code(const std::string& client_id, const std::string& code,
                                   const std::string& code_verifier) {
    nlohmann::json body = {
        {"client_id", client_id},
        {"grant_type", "authorization_code"},
        {"code", code},
        {"code_verifier", code_verifier},
    };
    http_client::Response response = post_grant(body);
    if (!success(response.status)) {
        throw Error("WorkOS authenticate failed (" + http_client::status_text(response.status) +
                    "): " + body_for_message(response));
    }
    return answer_of(response);
}

Session exchange_refresh_token(const std::string& client_id, SessionStore& store) {
    auto not_invalid = [](const Error& e) { return RefreshError(e.message(), false); };
    std::optional<Session> stored;
    try {
        stored = store.load();
    } catch (const Error& e) {
        throw RefreshError(e.message(), false);
    }
    if (!stored) throw RefreshError("no session to refresh", false);

    nlohmann::json body = {
        {"client_id", client_id},
        {"grant_type", "refresh_token"},
        {"refresh_token", stored->refresh_token},
    };
    http_client::Response response;
    try {
        response = post_grant(body);
    } catch (const Error& e) {
        throw not_invalid(e);
    }
    if (!success(response.status)) {
        std::string text = body_text(response);
        bool invalid_grant = response.status >= 400 && response.status <= 499 && response.status != 429 &&
                             text.find("invalid_grant") != std::string::npos;
        throw RefreshError("WorkOS refresh failed (" + http_client::status_text(response.status) +
                               "): " + http_client::body_prefix(text),
                           invalid_grant);
    }
    Session session;
    try {
        session = session_from(response);
        store.save(session);
    } catch (const Error& e) {
        throw not_invalid(e);
    }
    clear_session_expired();
    return session;
}

Session authenticate_with_organization(const std::string& client_id, const std::string& refresh_token,
                                       const std::string& org_id, SessionStore& store) {
    nlohmann::json body = {
        {"client_id", client_id},
        {"grant_type", "refresh_token"},
        {"refresh_token", refresh_token},
        {"organization_id", org_id},
    };
    http_client::Response response = post_grant(body);
    if (!success(response.status)) {
        throw Error("WorkOS org authentication failed (" + http_client::status_text(response.status) +
                    "): " + body_for_message(response));
    }
    Session session = session_from(response);
    store.save(session);
    return session;
}

Session refresh_session(const std::string& client_id, SessionStore& store) {
    // Held from before the load until after the save, so callers queued behind a
    // refresh find the freshly saved session and make no second grant.
    std::lock_guard lock(refresh_lock());
    std::optional<Session> stored = store.load();
    if (stored && !access_token_expired(stored->access_token)) return *stored;
    try {
        return exchange_refresh_token(client_id, store);
    } catch (const RefreshError& e) {
        if (e.invalid_grant()) note_session_expired();
        throw;
    }
}

void sync_with_cloud(const std::string& cloud_base_url, const Session& session) {
    std::string base = cloud_base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();

    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["name"] = display_name(session.user);
    body["email"] = session.user.email;

    http_client::Request request;
    request.method = "POST";
    request.url = base + "/me";
    request.headers.push_back({"Authorization", "Bearer " + session.access_token, true});
    request.headers.push_back({"Content-Type", "application/json", false});
    request.body = body.dump();
    // Bounded as a whole like the grants: a server that drips its answer would otherwise
    // hold the sign-in for as long as it drips.
    request.timeout = grant_timeout();
    http_client::Response response = http_client::send(ACCOUNT_SYNC, request);
    if (!success(response.status)) {
        throw Error("cloud /me returned " + http_client::status_text(response.status));
    }
    if (response.body_error) throw *response.body_error;
}

}  // namespace pelko::auth
