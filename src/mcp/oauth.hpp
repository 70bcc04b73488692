#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "mcp/oauth_store.hpp"
#include "util/error.hpp"

// OAuth 2.1 sign-in to the user's remote tool servers and the access tokens handed to them:
// the authorization manager (metadata discovery, dynamic client registration, PKCE, the code
// exchange and the refresh grant), the sign-in that drives it through the browser, and the
// token fetched when a server is made ready for use.
namespace pelko::mcp_oauth {

// A failure of the authorization manager. Its message is the whole text a user sees
// ("Registration failed: …"); it names endpoints, HTTP statuses and the authorization
// server's own `error` and `error_description`, never a token, a code or a verifier.
class AuthError : public Error {
public:
    enum class Kind { Internal, AuthorizationRequired, Metadata, Registration, TokenExchange, Url, Insecure };
    AuthError(Kind kind, std::string_view detail);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The program's error value of a manager failure: its display text as the one message.
Error auth_err(const AuthError& error);

// Every HTTP request of the manager (discovery, registration, token requests) is limited to this.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{30};
// The limit in use: REQUEST_TIMEOUT unless a test set a shorter one (zero restores it).
std::chrono::milliseconds request_timeout();
void set_request_timeout(std::chrono::milliseconds timeout);
// Sent with every metadata discovery request.
inline constexpr std::string_view DISCOVERY_PROTOCOL_VERSION = "2024-11-05";
// A token with fewer seconds of validity left than this is renewed before use.
inline constexpr std::int64_t RENEWAL_MARGIN_SECONDS = 30;

// What discovery learnt of the authorization server (RFC 8414), as far as it is used.
struct ServerMetadata {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::optional<std::string> registration_endpoint;
    // What a sign-in that names no scopes asks for: those the tool server's 401 challenge
    // names, else those the protected resource publishes (with "offline_access" when the
    // authorization server lists it), else the authorization server's own.
    std::vector<std::string> default_scopes;
};

// The client registered for one server, as the registration answer (or the stored record) gives
// it: a public client authenticates with "none", a confidential one with its secret, in the
// Authorization header ("client_secret_basic") or the form ("client_secret_post").
struct RegisteredClient {
    std::string id;
    std::optional<std::string> secret;
    std::string auth_method = "none";
};

// The OAuth client of one remote tool server. Built per use and dropped afterwards; it keeps
// only what one sign-in or one token fetch needs, and reads and writes the server's
// credential record only through the store it is given.
class AuthorizationManager {
public:
    // Throws AuthError(Url) unless `server_url` is an absolute http(s) URL.
    explicit AuthorizationManager(std::string server_url);

    void set_credential_store(KeychainCredentialStore store);

    // Discovers the authorization server, registers a new client for `redirect_uri` and
    // prepares the authorization URL (state, PKCE S256, the resource indicator). No
    // `scopes` lets the server's published ones be chosen.
    void start_authorization(const std::vector<std::string>& scopes, const std::string& redirect_uri,
                             const std::string& client_name);
    // The URL of the authorization started above; throws AuthError(Internal) before that.
    const std::string& authorization_url() const;
    // The state of that authorization, which its redirect must bring back.
    const std::string& authorization_state() const;
    // Checks `state` against the started authorization, exchanges `code` and saves the record.
    void handle_callback(const std::string& code, const std::string& state);

    // From the stored record: false when there is none or it holds no token; otherwise the
    // client is configured from the record's client. The metadata is discovered anew only when a
    // renewal needs the token endpoint, so a fresh token costs the tool server no extra requests.
    bool initialize_from_store();
    // The stored access token, renewed first (and saved) when fewer than 30 seconds of
    // validity are left. Throws AuthError.
    std::string get_access_token();

private:
    ServerMetadata discover() const;
    // The stored record when it holds a token.
    std::optional<StoredCredentials> stored_tokens() const;
    // The stored record; without a token the user has to sign in again.
    StoredCredentials load_record() const;
    void save_record(const StoredCredentials& record) const;
    std::string refresh();

    std::string server_url_;
    std::optional<KeychainCredentialStore> store_;
    std::optional<ServerMetadata> metadata_;
    std::optional<RegisteredClient> client_;
    // The authorization in progress.
    struct Pending {
        std::string state;
        std::string verifier;
        std::string redirect_uri;
        std::string url;
    };
    std::optional<Pending> pending_;
};

// The server's current access token: nothing when the server holds no usable credentials
// (no record, or a record without a token). Throws Error; a failed renewal carries the
// context "refreshing the access token".
std::optional<std::string> access_token(const std::string& server_id, const std::string& url);

// How long a sign-in waits for the browser's redirect.
inline constexpr std::chrono::seconds BROWSER_WAIT{300};
// The wait in use: BROWSER_WAIT unless a test set a shorter one (zero restores it).
std::chrono::milliseconds browser_wait();
void set_browser_wait(std::chrono::milliseconds wait);

// The events a sign-in sends: the authorization URL, and why the browser did not open on it.
inline constexpr std::string_view AUTH_URL_EVENT = "mcp://auth-url";
inline constexpr std::string_view OPEN_FAILED_EVENT = "mcp://open-failed";

// Signs in to the remote server with this id through the user's browser (or one the events
// stream's client opens on the authorization URL) and marks the row connected. Throws Error whose whole chain
// says where the sign-in stopped.
void connect(const db::Pool& pool, const std::string& server_id);
// Forgets the server's credential record and marks the row not connected; an unknown id or a
// server that was never connected succeeds.
void disconnect(const db::Pool& pool, const std::string& server_id);

}  // namespace pelko::mcp_oauth
