// Google's addresses and client settings, the refresh-token stores and the one cache of
// access tokens.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "build_config.hpp"
#include "core/config.hpp"
#include "google/google.hpp"
#include "identity/auth.hpp"
#include "net/http_client.hpp"
#include "net/outcome.hpp"
#include "platform/secret_store.hpp"
#include "util/atomic_file.hpp"
#include "util/clock.hpp"
#include "util/percent.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace pelko::google {
namespace {

constexpr std::chrono::milliseconds EXCHANGE_TIMEOUT{60000};
std::atomic<std::int64_t> EXCHANGE_TIMEOUT_OVERRIDE{0};

// The refresh grant of an account's access token; its failure stops that account's sync.
constexpr http_client::RequestKind TOKEN_REFRESH{"google oauth token refresh", "account"};

// A cached token is handed out only while more than this much of its life remains; a reply
// that promises less counts as this long.
constexpr std::int64_t MIN_LIFETIME_SECONDS = 60;

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

struct CachedAccess {
    std::string access_token;
    // Unix seconds of the installed clock.
    std::int64_t expires_at = 0;
};

std::mutex ACCESS_CACHE_MUTEX;
std::optional<std::map<std::string, CachedAccess>> ACCESS_CACHE;

void ensure_private_folder(const std::filesystem::path& file) {
    if (!file.has_parent_path()) return;
    // Whoever made the folder (the session file beside this one is often first, with the
    // default mode), it is made the user's alone before a token goes into it.
    const std::filesystem::path folder = file.parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw Error(error.message(), Error::Origin::Io);
    if (::chmod(folder.c_str(), 0700) != 0) throw Error(os_error(errno), Error::Origin::Io);
}

// The lock of one change of `file`, held while the answer lives. Every change reads the whole
// file and writes it back, so two changes that interleave lose the earlier one's work. The file
// lies in the home folder, which two programs of one user (each with its own data folder) share,
// so the lock is the kernel's: an flock on a file beside it, one descriptor per change, which
// keeps this process's threads apart too and is dropped with a process that dies holding it.
// The token file itself cannot carry the lock, since each write replaces it by another.
UniqueFd lock_for_change(const std::filesystem::path& file) {
    ensure_private_folder(file);
    std::filesystem::path lock_path = file;
    lock_path += ".lock";
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) throw Error(os_error(errno), Error::Origin::Io);
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) throw Error(os_error(errno), Error::Origin::Io);
    }
    return fd;
}

bool loopback_host(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace

// ---------------------------------------------------------------------------------
// Addresses and settings

std::string endpoint(std::string_view origin, std::string_view path) {
    auto overridden = config::config_env("GOOGLE_API_URL");
    if (!overridden) return std::string(origin) + std::string(path);
    std::string base = *overridden;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto parts = http_client::url_parts(base);
    bool taken =
        parts && (parts->scheme == "https" || (parts->scheme == "http" && loopback_host(parts->host)));
    if (!taken) throw Error("GOOGLE_API_URL must be an https URL, or an http URL of a loopback host");
    return base + std::string(path);
}

std::string client_id() {
    return config::config_env("GOOGLE_OAUTH_CLIENT_ID").value_or(build::BUILTIN_GOOGLE_OAUTH_CLIENT_ID);
}

std::string client_secret() {
    return config::config_env("GOOGLE_OAUTH_CLIENT_SECRET")
        .value_or(build::BUILTIN_GOOGLE_OAUTH_CLIENT_SECRET);
}

std::chrono::milliseconds exchange_timeout() {
    auto value = EXCHANGE_TIMEOUT_OVERRIDE.load();
    return value > 0 ? std::chrono::milliseconds(value) : EXCHANGE_TIMEOUT;
}

void set_exchange_timeout(std::chrono::milliseconds timeout) { EXCHANGE_TIMEOUT_OVERRIDE = timeout.count(); }

// ---------------------------------------------------------------------------------
// Records

namespace {

// A bearer token goes into a header as it is: only the characters a token may hold (RFC 6750).
bool bearer_token(std::string_view token) {
    if (token.empty()) return false;
    for (char c : token) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace

TokenResponse TokenResponse::parse(std::string_view text) {
    TokenResponse out = record::read<TokenResponse>(json::parse_strict(text));
    if (!bearer_token(out.access_token)) throw Error("access_token is not a token", Error::Origin::Json);
    if (out.refresh_token &&
        (out.refresh_token->empty() || out.refresh_token->find('\0') != std::string::npos))
        throw Error("refresh_token is not a token", Error::Origin::Json);
    return out;
}

UserInfo UserInfo::parse(std::string_view text) {
    UserInfo out = record::read<UserInfo>(json::parse_strict(text));
    // The address keys the account's row and its stored token: it is taken only as Google sent it.
    if (out.email.empty() || !unicode::is_valid_utf8(out.email) ||
        std::any_of(out.email.begin(), out.email.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        throw Error("email is not an address", Error::Origin::Json);
    return out;
}

// ---------------------------------------------------------------------------------
// Secret store

std::string KeychainTokenStore::account_of(const std::string& email) { return "google-oauth:" + email; }

void KeychainTokenStore::save(const std::string& email, const std::string& refresh_token) {
    secret_store::current()->save(secret_store::SERVICE, account_of(email), refresh_token);
}

std::optional<std::string> KeychainTokenStore::load(const std::string& email) {
    return secret_store::current()->load(secret_store::SERVICE, account_of(email));
}

void KeychainTokenStore::clear(const std::string& email) {
    secret_store::current()->remove(secret_store::SERVICE, account_of(email));
}

// ---------------------------------------------------------------------------------
// Development file

std::map<std::string, std::string> FileTokenStore::read_map() const {
    std::error_code error;
    if (!std::filesystem::exists(path_, error)) {
        if (error) throw Error(error.message(), Error::Origin::Io);
        return {};
    }
    std::string text = atomic_file::read_contents(path_);
    return json::read<std::map<std::string, std::string>>(json::parse_strict(text));
}

void FileTokenStore::write_map(const std::map<std::string, std::string>& map) const {
    // The file holds live refresh tokens in plain text: the folder and the file are the user's
    // alone, and the file is replaced whole, so a crash never leaves half of it.
    ensure_private_folder(path_);
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [email, token] : map) object[email] = token;
    auto failure = atomic_file::try_replace(path_, object.dump(),
                                            {.mode = 0600, .durability = atomic_file::Durability::Synced});
    if (failure) throw Error(os_error(failure->code), Error::Origin::Io);
}

void FileTokenStore::save(const std::string& email, const std::string& refresh_token) {
    UniqueFd lock = lock_for_change(path_);
    auto map = read_map();
    map[email] = refresh_token;
    write_map(map);
}

std::optional<std::string> FileTokenStore::load(const std::string& email) {
    auto map = read_map();
    auto it = map.find(email);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

void FileTokenStore::clear(const std::string& email) {
    UniqueFd lock = lock_for_change(path_);
    auto map = read_map();
    map.erase(email);
    write_map(map);
}

FileTokenStore FileTokenStore::dev_default() {
    // Beside the development session files.
    return FileTokenStore(auth::FileStore::dev_default_path().parent_path() / "dev-google-tokens.json");
}

std::unique_ptr<TokenStore> token_store() {
    if (config::config_env("PELKO_SESSION_STORE") == "file")
        return std::make_unique<FileTokenStore>(FileTokenStore::dev_default());
    return std::make_unique<KeychainTokenStore>();
}

// ---------------------------------------------------------------------------------
// Access tokens

std::string access_token(const std::string& email) {
    {
        std::lock_guard lock(ACCESS_CACHE_MUTEX);
        if (ACCESS_CACHE) {
            auto it = ACCESS_CACHE->find(email);
            if (it != ACCESS_CACHE->end() &&
                it->second.expires_at - clock::current()->unix_seconds() > MIN_LIFETIME_SECONDS)
                return it->second.access_token;
        }
    }

    auto refresh_token = token_store()->load(email);
    if (!refresh_token)
        throw Error(fmt::format("no stored credentials for {} \xE2\x80\x94 reconnect the account", email));

    std::string body = "client_id=" + percent::form_encode(client_id()) +
                       "&client_secret=" + percent::form_encode(client_secret()) +
                       "&grant_type=refresh_token&refresh_token=" + percent::form_encode(*refresh_token);
    http_client::Request request;
    request.method = "POST";
    request.url = endpoint(OAUTH_ORIGIN, "/token");
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.body = std::move(body);
    request.timeout = exchange_timeout();
    http_client::Outcome outcome = http_client::exchange(TOKEN_REFRESH, request);
    // A refusal of the account's grant, or Google out of reach: either way the account's sync
    // stops here with the reason and is made again by the next cycle.
    if (!outcome.taken())
        throw Error(fmt::format("Google token refresh failed for {}: {}", email, outcome.reason));
    TokenResponse reply;
    try {
        reply = TokenResponse::parse(outcome.response.body);
    } catch (const std::exception& e) {
        throw Error(fmt::format("Google token refresh failed for {}: the answer was not a token ({})", email,
                                e.what()));
    }
    std::int64_t lifetime = std::max(reply.expires_in, MIN_LIFETIME_SECONDS);
    std::int64_t now = clock::current()->unix_seconds();
    // A lifetime beyond any clock's reach counts as the longest one that can be kept.
    std::int64_t expires_at = lifetime > INT64_MAX - now ? INT64_MAX : now + lifetime;

    std::lock_guard lock(ACCESS_CACHE_MUTEX);
    if (!ACCESS_CACHE) ACCESS_CACHE.emplace();
    (*ACCESS_CACHE)[email] = CachedAccess{reply.access_token, expires_at};
    return reply.access_token;
}

void drop_cached_access(const std::string& email) {
    std::lock_guard lock(ACCESS_CACHE_MUTEX);
    if (ACCESS_CACHE) ACCESS_CACHE->erase(email);
}

}  // namespace pelko::google
