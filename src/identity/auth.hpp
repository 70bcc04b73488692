#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/loopback.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

// Sign-in with the identity provider and the stored sessions: one session per
// organisation plus one unscoped session, kept in the desktop's secret store (or, for
// development, in plain files), the active-organisation pointer that says which one the
// back end acts for, and the one serialised way of refreshing an access token.
//
// Every operation here is plain blocking code; callers on the worker pool may block.
namespace pelko::auth {

// ---------------------------------------------------------------------------------
// Records

// The identity provider's user.
struct WorkosUser {
    std::string id;
    std::string email;
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;

    static constexpr std::string_view NAME = "WorkosUser";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &WorkosUser::id),
        record::field("email", &WorkosUser::email),
        record::field("first_name", &WorkosUser::first_name),
        record::field("last_name", &WorkosUser::last_name),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
    static WorkosUser from_json(const json::Json& value) { return record::read<WorkosUser>(value); }
};

// The fields of the stored sign-in state, which the authenticate endpoint answers too.
template <class SessionLike>
constexpr auto SESSION_FIELDS = std::tuple{
    record::field("access_token", &SessionLike::access_token),
    record::field("refresh_token", &SessionLike::refresh_token),
    record::field("user", &SessionLike::user),
};

// The stored sign-in state.
struct Session {
    std::string access_token;
    std::string refresh_token;
    WorkosUser user;

    static constexpr std::string_view NAME = "Session";
    static constexpr auto FIELDS = SESSION_FIELDS<Session>;
};

// The answer of the identity provider's authenticate endpoint: the same three fields.
struct AuthenticateResponse {
    std::string access_token;
    std::string refresh_token;
    WorkosUser user;

    static constexpr std::string_view NAME = "AuthenticateResponse";
    static constexpr auto FIELDS = SESSION_FIELDS<AuthenticateResponse>;

    Session into_session() const { return Session{access_token, refresh_token, user}; }
};

// Written with the keys in record order, an absent name as null.
nlohmann::ordered_json to_json(const WorkosUser& user);
nlohmann::ordered_json to_json(const Session& session);
// The stored form: compact JSON, no whitespace.
std::string to_compact_json(const Session& session);

// Strict readers: keys in any order, unknown keys ignored, "missing field `x`",
// "duplicate field `x`", "invalid type: …, expected struct Session"; the JSON reader's
// position (" at line L column C") follows the reason. Throw json::ReadError.
Session parse_session(std::string_view text);
AuthenticateResponse parse_authenticate_response(std::string_view text);
WorkosUser parse_workos_user(std::string_view text);

// The name the cloud service is told: the e-mail without a first name, the first name
// without a last name, else first and last name joined by one space.
std::string display_name(const WorkosUser& user);

// ---------------------------------------------------------------------------------
// Organisation ids

// Organisation ids from any source (IPC, the cloud's answers, token claims, the pointer
// file) become part of file names and secret-store accounts, so only ids of ASCII
// letters, digits, "_" and "-" (1 to 128 characters) are taken; anything else counts
// as no organisation.
bool valid_org_id(std::string_view id);
// The id when valid, else nothing.
std::optional<std::string> checked_org_id(std::optional<std::string> id);

// ---------------------------------------------------------------------------------
// Session stores

// One stored session. A store is built for one use and dropped; it caches nothing.
// Every failure throws Error with the store's text.
class SessionStore {
public:
    virtual ~SessionStore() = default;
    virtual void save(const Session& session) = 0;
    virtual std::optional<Session> load() = 0;
    virtual void clear() = 0;
};

// A generic secret in the desktop's Secret Service, service "ai.pelko.desktop".
class KeychainStore : public SessionStore {
public:
    explicit KeychainStore(std::string account) : account_(std::move(account)) {}
    const std::string& account() const { return account_; }

    void save(const Session& session) override;
    std::optional<Session> load() override;
    void clear() override;

private:
    std::string account_;
};

// The development alternative: the session as a plain JSON file of mode 0600.
class FileStore : public SessionStore {
public:
    explicit FileStore(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }

    void save(const Session& session) override;
    std::optional<Session> load() override;
    void clear() override;

    // $HOME/.pelko/dev-session.json (the temporary folder without a home folder).
    static std::filesystem::path dev_default_path();
    // No organisation: `path`; else <stem>.<org>.<extension> beside it.
    static std::filesystem::path for_org(const std::filesystem::path& path,
                                         const std::optional<std::string>& org_id);

private:
    std::filesystem::path path_;
};

// The secret-store account of an organisation: "workos-session" or "workos-session:<org>".
std::string keychain_account(const std::optional<std::string>& org_id);

// The store of an organisation (an invalid id counts as none), chosen by
// PELKO_SESSION_STORE through the configuration gate: "file", "file:<path>", else the
// secret store.
std::unique_ptr<SessionStore> session_store_for(const std::optional<std::string>& org_id);
// The store of the active organisation.
std::unique_ptr<SessionStore> session_store();

// ---------------------------------------------------------------------------------
// Active organisation

// Raised by one on every successful write of the pointer and on every logout. Work
// begun under an older value drops its results.
extern std::atomic<std::uint64_t> ACTIVE_ORG_GENERATION;

std::filesystem::path active_org_pointer_path();
// The trimmed pointer content; nothing when missing, unreadable, blank or not a valid id.
std::optional<std::string> active_org_id();
// Writes the pointer (creating its folder) and raises the generation. Throws Error with
// the operating system's text; an invalid id is refused ("invalid organization id").
void set_active_org_id(const std::string& org_id);
// The user id / the "org_id" claim of the active organisation's stored session; a load
// error propagates, no session gives nothing.
std::optional<std::string> active_workos_user_id();
std::optional<std::string> session_workos_org_id();

// Whom the stored session of the active organisation acts for: nobody when none is stored
// (signed out), else the organisation of its "org_id" claim (none for an unscoped session).
struct SessionOrg {
    bool signed_in = false;
    std::optional<std::string> org_id;
};
// The same answer as a load of the active organisation's store, kept in memory until the
// pointer moves or a store is saved or cleared (a sign-in, switch, refresh or logout), so a
// check on every call does not read the secret store each time. A store that cannot be read
// throws its error, and nothing is kept.
SessionOrg session_org();

// ---------------------------------------------------------------------------------
// Identity provider settings

// WORKOS_CLIENT_ID through the configuration gate, else the built-in client id.
std::string workos_client_id();
// WORKOS_REDIRECT_URI through the gate, else "http://127.0.0.1:4280/callback".
std::string redirect_uri();
// WORKOS_API_URL through the gate, else the built-in base of the identity provider.
std::string workos_api_base();
// The fixed port of the loopback receiver.
inline constexpr std::uint16_t LOOPBACK_PORT = 4280;
// The port the sign-in listens on: LOOPBACK_PORT, unless WORKOS_REDIRECT_URI is
// overridden through the configuration gate as http://127.0.0.1:<port>/…, which lets
// tests that run side by side each use a port of their own.
std::uint16_t loopback_port();

// Overall time-out of the token grants and the code exchange, so that a stalled
// connection cannot hold the refresh lock forever.
inline constexpr std::chrono::seconds GRANT_TIMEOUT{30};
// The time-out in use: GRANT_TIMEOUT unless a test set a shorter one (zero restores it).
std::chrono::milliseconds grant_timeout();
void set_grant_timeout(std::chrono::milliseconds timeout);

// ---------------------------------------------------------------------------------
// Token claims. Read without verification: never use them for a local access decision.

// True when the token expires within 30 s or its "exp" cannot be read.
bool access_token_expired(std::string_view access_token);
bool access_token_expired(std::string_view access_token, std::int64_t now_unix_seconds);
// The claim's text, or nothing (also for a claim that is not a JSON string).
std::optional<std::string> token_org_id(std::string_view access_token);
std::optional<std::string> token_session_id(std::string_view access_token);
std::optional<std::string> token_role(std::string_view access_token);

// The wall clock in Unix seconds behind access_token_expired: that of the installed clock
// (clock::current()), which tests replace.
std::int64_t unix_now();

// ---------------------------------------------------------------------------------
// Refresh and the expired-session state

// True after the identity provider refused a refresh as an invalid grant, until the
// next sign-in or successful refresh.
extern std::atomic<bool> SESSION_EXPIRED;

// The process-wide lock that serialises refreshes.
std::mutex& refresh_lock();

// A failed refresh grant; invalid_grant tells whether the provider refused the token.
class RefreshError : public Error {
public:
    RefreshError(std::string message, bool invalid_grant)
        : Error(std::move(message)), invalid_grant_(invalid_grant) {}
    bool invalid_grant() const { return invalid_grant_; }

private:
    bool invalid_grant_;
};

// The one way to get a usable session: under the refresh lock, the stored session
// when its token is not expired, else a refresh grant (saved into `store`). An invalid
// grant marks the session expired. Throws Error.
Session refresh_session(const std::string& client_id, SessionStore& store);
// The plain refresh grant on the stored session, saved back; throws RefreshError.
Session exchange_refresh_token(const std::string& client_id, SessionStore& store);
// The refresh grant scoped to an organisation, saved into `store`; throws Error.
Session authenticate_with_organization(const std::string& client_id, const std::string& refresh_token,
                                       const std::string& org_id, SessionStore& store);

// Set / clear the expired state; the change (and only the change) emits
// "session://expired" / "session://restored" once the application handle exists.
void note_session_expired();
void clear_session_expired();

// POST <base without trailing "/">/me with the user's name and e-mail; throws Error.
void sync_with_cloud(const std::string& cloud_base_url, const Session& session);

// ---------------------------------------------------------------------------------
// The account's organisations at the cloud service

// The organisation module asks the cloud about the account's organisations through its own
// request path. It sits above this module, so it registers its two calls at start-up.
struct OrgDirectory {
    // The ids of the user's organisations in the cloud's order; the first is the canonical one.
    std::function<std::vector<std::string>(const std::string& name, const std::string& email)>
        ensure_org_of_one;
    // The active organisation's display name; none when the cloud has none.
    std::function<std::optional<std::string>()> active_org_name;
};
void set_org_directory(OrgDirectory directory);

// The registered calls. Unregistered, the user has no organisation at the cloud and no
// organisation has a name there, so sign-in stays unscoped and an organisation keeps its id
// as its name.
std::vector<std::string> ensure_org_of_one(const std::string& name, const std::string& email);
std::optional<std::string> active_org_name();

// ---------------------------------------------------------------------------------
// Sign-in

struct Pkce {
    std::string verifier;   // 43 base64url characters
    std::string challenge;  // base64url SHA-256 of the verifier
    static Pkce generate();
};
// 16 random bytes, base64url: 22 characters.
std::string random_state();
std::string authorize_url(const std::string& client_id, const std::string& redirect_uri,
                          const std::string& code_challenge, const std::string& state);
// The identity provider's logout URL for a session id.
std::string logout_url(const std::string& session_id);

// The receiver of the browser's redirect, on 127.0.0.1.
class LoopbackReceiver {
public:
    // Throws Error("failed to bring up the loopback at 127.0.0.1:{port}: {reason}"). Port 0
    // binds a port the system chooses, which port() then gives; its failure reads "failed to
    // bring up the loopback: {reason}", or "unexpected loopback address" when the socket
    // cannot say which port it got.
    static LoopbackReceiver listen(std::uint16_t port);
    ~LoopbackReceiver();
    LoopbackReceiver(LoopbackReceiver&& other) noexcept;
    LoopbackReceiver& operator=(LoopbackReceiver&& other) noexcept;
    LoopbackReceiver(const LoopbackReceiver&) = delete;
    LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

    std::uint16_t port() const { return port_; }
    // Stops accepting: a wait in progress ends with "loopback closed without receiving
    // the callback".
    void close();

    // Serves requests with `handle` for at most `wait` (loopback::serve). Throws "loopback closed
    // without receiving the callback" when the receiver no longer accepts.
    loopback::Served serve(std::chrono::milliseconds wait, const loopback::Handler& handle);

private:
    LoopbackReceiver(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// How long the sign-in waits for the browser.
inline constexpr std::chrono::seconds BROWSER_WAIT{300};

// Waits for the redirect carrying `expected_state` and hands its code to `take` before the
// browser is answered, so that the page says whether the sign-in went through: what `take`
// throws is named on the page and then thrown from here. A redirect with another state, or none,
// is answered as not this sign-in's and the wait goes on. Takes the receiver over and closes it
// on return.
void wait_on_server(LoopbackReceiver receiver, const std::string& expected_state,
                    const std::function<void(const std::string& code)>& take,
                    std::chrono::milliseconds wait = BROWSER_WAIT);
// POSTs the authorization code to the token endpoint.
AuthenticateResponse exchange_code(const std::string& client_id, const std::string& code,
                                   const std::string& code_verifier);

// The generic sign-in: PKCE, state, the loopback receiver, `show_url` with the
// authorize URL, the wait, the exchange, the save into `store`.
Session login(const std::string& client_id, const std::string& redirect_uri, std::uint16_t port,
              SessionStore& store, const std::function<void(const std::string& url)>& show_url,
              std::chrono::milliseconds wait = BROWSER_WAIT);

// ---------------------------------------------------------------------------------
// The operations of the IPC commands. Each throws Error whose outermost message is
// the command's failure answer.

// `login`: the sign-in through the browser, then the canonical organisation (scoping
// the session to it and making it active) and the account sync with the cloud.
WorkosUser run_login();
// `switch_organization`: makes the organisation active, scoping a session to it at the
// identity provider when none is stored for it.
void switch_organization(const std::string& workos_org_id);
// `logout`: forgets the active and the unscoped session and the pointer, and ends the
// provider's session in the browser.
void logout();
// What a completed sign-in replaces: the session of the organisation active until then and the
// pointer naming it, as logout forgets them (a failed clear is only logged). Nothing when no
// organisation is active.
void forget_earlier_session();
// `circle_ws_token`: the active organisation's access token, refreshed when asked.
std::string circle_ws_token(bool refresh);
// `current_session`: the user of the active organisation's stored session.
std::optional<WorkosUser> current_session();

}  // namespace pelko::auth
