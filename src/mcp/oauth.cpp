// The sign-in to a remote tool server through the browser, its undoing, and the access token
// attached to the server's launch description whenever it is made ready for use.

#include "mcp/oauth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "core/opener.hpp"
#include "mcp/callback.hpp"
#include "mcp/mcp.hpp"
#include "util/log.hpp"

namespace pelko::mcp_oauth {

namespace {

std::atomic<std::int64_t> browser_wait_ms{0};

void set_connected(const db::Pool& pool, const std::string& server_id, bool connected) {
    pool.acquire()->exec(R"(update mcp_servers set oauth = $2, updated_at = now() where id = $1)",
                         {db::param(server_id), db::param(connected)});
}

}  // namespace

std::chrono::milliseconds browser_wait() {
    const std::int64_t set = browser_wait_ms.load();
    return set > 0 ? std::chrono::milliseconds(set) : std::chrono::milliseconds(BROWSER_WAIT);
}

void set_browser_wait(std::chrono::milliseconds wait) { browser_wait_ms.store(wait.count()); }

std::optional<std::string> access_token(const std::string& server_id, const std::string& url) {
    // Only whether a record exists matters here; the manager reads it through its store.
    if (!mcp::oauth_secret_get(server_id)) return std::nullopt;
    try {
        AuthorizationManager manager(url);
        manager.set_credential_store(KeychainCredentialStore(server_id));
        if (!manager.initialize_from_store()) return std::nullopt;
        try {
            return manager.get_access_token();
        } catch (const AuthError& e) {
            throw Error("refreshing the access token", {auth_err(e).message()});
        }
    } catch (const AuthError& e) {
        throw auth_err(e);
    }
}

void connect(const db::Pool& pool, const std::string& server_id) {
    db::Result row = pool.acquire()->exec(
        R"(select url from mcp_servers where id = $1 and type = 'remote_http')", {db::param(server_id)});
    const std::optional<std::string> url = row.rows() == 0 ? std::nullopt : row.get(0, 0);
    if (!url) throw Error("OAuth applies to remote servers only");
    // The record is written only once the user has finished in the browser: a store that cannot
    // take it ends the sign-in before anything is registered or a consent is asked for.
    try {
        mcp::oauth_secret_check_writable();
    } catch (const Error& e) {
        throw e.context("the tool server's credentials cannot be stored");
    }

    // Bound first: the redirect URI, port included, goes into the client registration.
    const CallbackListener listener = CallbackListener::bind_loopback();
    const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener.port());

    std::optional<AuthorizationManager> manager;
    try {
        manager.emplace(*url);
    } catch (const AuthError& e) {
        throw auth_err(e);
    }
    manager->set_credential_store(KeychainCredentialStore(server_id));
    try {
        manager->start_authorization({}, redirect_uri, "Tavlin");
    } catch (const AuthError& e) {
        throw Error("starting authorization (metadata discovery + client registration)",
                    {auth_err(e).message()});
    }
    std::string authorization_url;
    std::string state;
    try {
        authorization_url = manager->authorization_url();
        state = manager->authorization_state();
    } catch (const AuthError& e) {
        throw auth_err(e);
    }

    // Named, as two sign-ins may wait at once and a client must tell their pages apart.
    opener::show_sign_in_page(authorization_url, std::string(AUTH_URL_EVENT), std::string(OPEN_FAILED_EVENT),
                              {{"server_id", server_id}});

    // The exchange and the record are done while the browser waits, so that its page says whether
    // the server was connected.
    const bool answered = wait_for_callback(
        listener, state,
        [&](const std::string& code) {
            try {
                manager->handle_callback(code, state);
            } catch (const AuthError& e) {
                throw Error("exchanging the authorization code", {auth_err(e).message()});
            }
            set_connected(pool, server_id, true);
        },
        std::chrono::steady_clock::now() + browser_wait());
    if (!answered) throw Error("timed out waiting for the browser authorization");
}

void disconnect(const db::Pool& pool, const std::string& server_id) {
    mcp::oauth_secret_delete(server_id);
    set_connected(pool, server_id, false);
}

}  // namespace pelko::mcp_oauth

namespace pelko::mcp {

void inject_oauth_header(McpServerSpec& spec, const std::string& server_id) {
    HttpServer* server = std::get_if<HttpServer>(&spec);
    if (server == nullptr) return;
    const auto is_authorization = [](const HttpHeader& header) {
        constexpr std::string_view NAME = "authorization";
        if (header.name.size() != NAME.size()) return false;
        for (std::size_t i = 0; i < NAME.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(header.name[i])) != NAME[i]) return false;
        return true;
    };
    // A header the user configured wins, and the record is not even read.
    if (std::any_of(server->headers.begin(), server->headers.end(), is_authorization)) return;

    std::optional<std::string> token;
    try {
        token = mcp_oauth::access_token(server_id, server->url);
    } catch (const std::exception& e) {
        log::to_stderr(fmt::format("tavlin: mcp oauth token for {}: {}", server->name, full_message(e)));
        return;
    }
    if (!token) return;

    // A stored secret header that was left out keeps its position, so the next position's
    // variable may already be taken by a later header.
    std::size_t n = server->headers.size();
    const auto taken = [&](const std::string& name) {
        return std::any_of(server->headers.begin(), server->headers.end(),
                           [&](const HttpHeader& header) { return header.env_var == name; });
    };
    while (taken(header_env_var(server->name, n))) ++n;
    server->headers.push_back({"Authorization", header_env_var(server->name, n), "Bearer " + *token});
}

}  // namespace pelko::mcp
