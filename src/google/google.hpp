#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

// Google accounts of an organisation: the OAuth connect flow in the system browser, the refresh
// tokens in the secret store (or, for development, in a file of the home folder), the short-lived
// access tokens every Google call takes, and the account rows the front end lists.
//
// Every operation here is plain blocking code; callers on the worker pool may block.
namespace pelko::google {

// ---------------------------------------------------------------------------------
// Google's addresses

// Google's published origins. While the configuration gate is open, GOOGLE_API_URL replaces
// the origin of every one of them (the paths stay), so tests reach a fake; plain http is taken
// only for a loopback host.
inline constexpr std::string_view AUTH_ORIGIN = "https://accounts.google.com";
inline constexpr std::string_view OAUTH_ORIGIN = "https://oauth2.googleapis.com";
inline constexpr std::string_view USERINFO_ORIGIN = "https://openidconnect.googleapis.com";
inline constexpr std::string_view API_ORIGIN = "https://www.googleapis.com";

// `path` on `origin`, or on the overriding origin. Throws Error when GOOGLE_API_URL is no
// https URL and no http URL of a loopback host.
std::string endpoint(std::string_view origin, std::string_view path);

// The scope URLs asked for.
inline constexpr std::string_view CALENDAR_SCOPE = "https://www.googleapis.com/auth/calendar";
inline constexpr std::string_view GMAIL_MODIFY_SCOPE = "https://www.googleapis.com/auth/gmail.modify";

// GOOGLE_OAUTH_CLIENT_ID / GOOGLE_OAUTH_CLIENT_SECRET through the gate, else the built-in values.
std::string client_id();
std::string client_secret();

// The whole exchange of one request to Google's OAuth endpoints: 60 s unless a test set a
// shorter one (zero restores it).
std::chrono::milliseconds exchange_timeout();
void set_exchange_timeout(std::chrono::milliseconds timeout);

// ---------------------------------------------------------------------------------
// Records

// The reply of the token endpoint.
struct TokenResponse {
    std::string access_token;
    std::int64_t expires_in = 0;
    std::optional<std::string> refresh_token;
    std::optional<std::string> scope;

    static constexpr std::string_view NAME = "TokenResponse";
    static constexpr auto FIELDS = std::tuple{
        record::field("access_token", &TokenResponse::access_token),
        record::field("expires_in", &TokenResponse::expires_in),
        record::field("refresh_token", &TokenResponse::refresh_token),
        record::field("scope", &TokenResponse::scope),
    };
    // Throws json::ReadError with the JSON reader's text.
    static TokenResponse parse(std::string_view text);
};

// What the connect flow reads of the OpenID Connect userinfo reply.
struct UserInfo {
    std::string email;
    std::optional<std::string> hd;

    static constexpr std::string_view NAME = "UserInfo";
    static constexpr auto FIELDS = std::tuple{
        record::field("email", &UserInfo::email),
        record::field("hd", &UserInfo::hd),
    };
    static UserInfo parse(std::string_view text);
};

// One row of google_accounts as the front end sees it; every key written, absent values as null.
struct GoogleAccountDto {
    std::string email;
    std::string connected_at;
    std::optional<std::string> last_sync_at;
    std::optional<std::string> sync_error;
    bool gmail_enabled = false;
    std::optional<std::string> gmail_last_sync_at;
    std::optional<std::string> gmail_sync_error;

    static constexpr auto FIELDS = std::tuple{
        record::field("email", &GoogleAccountDto::email, "email"),
        record::field("connectedAt", &GoogleAccountDto::connected_at, "connected_at").time(),
        record::field("lastSyncAt", &GoogleAccountDto::last_sync_at, "last_sync_at").time(),
        record::field("syncError", &GoogleAccountDto::sync_error, "sync_error"),
        record::field("gmailEnabled", &GoogleAccountDto::gmail_enabled, "gmail_enabled"),
        record::field("gmailLastSyncAt", &GoogleAccountDto::gmail_last_sync_at, "gmail_last_sync_at").time(),
        record::field("gmailSyncError", &GoogleAccountDto::gmail_sync_error, "gmail_sync_error"),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// ---------------------------------------------------------------------------------
// Refresh-token stores

// The refresh token of each account, keyed by its e-mail address. A store is made for one or
// two operations and dropped; every failure throws Error with the store's text.
class TokenStore {
public:
    virtual ~TokenStore() = default;
    virtual void save(const std::string& email, const std::string& refresh_token) = 0;
    virtual std::optional<std::string> load(const std::string& email) = 0;
    // An account without a token is no failure.
    virtual void clear(const std::string& email) = 0;
};

// One generic secret per account in the secret store: service "ai.pelko.desktop", account
// "google-oauth:{email}". Without a Secret Service, load finds nothing, clear succeeds and save
// fails with the secret store's message.
class KeychainTokenStore : public TokenStore {
public:
    void save(const std::string& email, const std::string& refresh_token) override;
    std::optional<std::string> load(const std::string& email) override;
    void clear(const std::string& email) override;

    static std::string account_of(const std::string& email);
};

// The development store: one compact JSON object of e-mail to refresh token, mode 0600 in a
// folder of mode 0700, replaced whole through a temporary file and a rename. A save or clear
// holds an flock on "<file>.lock" from its read to its write, so the changes of every thread
// and of every program sharing the file are made one after another.
class FileTokenStore : public TokenStore {
public:
    explicit FileTokenStore(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }

    void save(const std::string& email, const std::string& refresh_token) override;
    std::optional<std::string> load(const std::string& email) override;
    void clear(const std::string& email) override;

    // The map in the file; empty when there is no file. A file that does not parse fails, so
    // nothing ever overwrites it.
    std::map<std::string, std::string> read_map() const;
    void write_map(const std::map<std::string, std::string>& map) const;

    // $HOME/.pelko/dev-google-tokens.json (the temporary folder without a home folder).
    static FileTokenStore dev_default();

private:
    std::filesystem::path path_;
};

// The file store when PELKO_SESSION_STORE is exactly "file" through the gate, else the
// secret store. Read again at every call.
std::unique_ptr<TokenStore> token_store();

// ---------------------------------------------------------------------------------
// Access tokens

// A bearer token for the account: the cached one while more than 60 s of its life remain
// (on the installed clock), else a refresh grant with the stored refresh token. Throws Error.
std::string access_token(const std::string& email);
// Forgets the account's cached token; nothing when there is none.
void drop_cached_access(const std::string& email);

// ---------------------------------------------------------------------------------
// Connecting

// "openid email <calendar scope>" and, with mail, " <gmail.modify scope>".
std::string scopes_for(bool mail_wanted);

// The authorization page with its query pairs in order; the login hint last when there is one.
std::string authorize_url(const std::string& client_id, const std::string& redirect_uri,
                          const std::string& code_challenge, const std::string& state,
                          const std::string& scope, const std::optional<std::string>& login_hint);

// The events of the consent step: the authorization URL (a JSON string) before the desktop's
// browser is asked to open it, and the opener's error text when it could not; the flow waits for
// the redirect either way, so a client may open the URL in a browser of its own.
inline constexpr std::string_view CONSENT_URL_EVENT = "google://auth-url";
inline constexpr std::string_view CONSENT_OPEN_FAILED_EVENT = "google://open-failed";

// How long the connect flow waits for the browser.
inline constexpr std::chrono::seconds BROWSER_WAIT{300};

// Connects the account the user signs in with in the browser to the organisation: its refresh
// token into the token store, its row upserted into google_accounts. Gives the row as read back.
// Throws Error whose message is shown to the user.
GoogleAccountDto connect(const db::Pool& pool, const std::string& organization_id, bool mail_wanted,
                         const std::optional<std::string>& login_hint,
                         std::chrono::milliseconds browser_wait = BROWSER_WAIT);

// The organisation's accounts, oldest connection first.
std::vector<GoogleAccountDto> list_accounts(const db::Pool& pool, const std::string& organization_id);

// Revokes the account's refresh token at Google (its answer ignored), clears it from the token
// store (a failure ends here, the row kept), drops the cached token and deletes the row, which
// removes the account's calendars, events and mail cache with it.
void disconnect(const db::Pool& pool, const std::string& email);

}  // namespace pelko::google
