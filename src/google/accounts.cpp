// The connect flow of a Google account, the account rows and the disconnect.

#include <fmt/format.h>

#include <functional>
#include <future>
#include <optional>

#include "core/app.hpp"
#include "core/opener.hpp"
#include "core/record_row.hpp"
#include "core/runtime.hpp"
#include "core/unit_marks.hpp"
#include "google/calendar_sync.hpp"
#include "google/google.hpp"
#include "identity/auth.hpp"
#include "net/http_client.hpp"
#include "net/outcome.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"

namespace pelko::google {
namespace {

constexpr std::string_view TARGET = "pelko_lib::google";

// The requests of the connect flow, each failing the flow with its reason (the user asks again),
// and the revocation of a disconnect, a courtesy whose failure removes the account all the same.
constexpr http_client::RequestKind CODE_EXCHANGE{"google oauth code exchange", "connect"};
constexpr http_client::RequestKind CONNECT_USERINFO{"google userinfo of a connect", "connect"};
constexpr http_client::RequestKind REVOKE{"google oauth revoke", "disconnect"};

constexpr const char* NO_CALENDAR_GRANT =
    "Google connected WITHOUT the Calendar permission \xE2\x80\x94 on the consent screen, tick the 'Google "
    "Calendar' checkbox (granular consent leaves it unchecked) and make sure the scope is added under Data "
    "Access in the Cloud Console.";
constexpr const char* NO_GMAIL_GRANT =
    "Google connected WITHOUT the Gmail permission \xE2\x80\x94 on the consent screen, tick the 'Gmail' "
    "checkbox (granular consent leaves it unchecked) and make sure the gmail.modify scope is added under "
    "Data "
    "Access in the Cloud Console, with the Gmail API enabled for the project.";

constexpr const char* ACCOUNT_COLUMNS =
    "email, connected_at, last_sync_at, sync_error, gmail_enabled, gmail_last_sync_at, gmail_sync_error";

// A form body of the pairs in their order.
std::string form(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
    std::string body;
    for (const auto& [name, value] : pairs) {
        if (!body.empty()) body += '&';
        body += percent::form_encode(name);
        body += '=';
        body += percent::form_encode(value);
    }
    return body;
}

http_client::Outcome post_form(const http_client::RequestKind& kind, const std::string& url,
                               std::string body) {
    http_client::Request request;
    request.method = "POST";
    request.url = url;
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.body = std::move(body);
    request.timeout = exchange_timeout();
    return http_client::exchange(kind, request);
}

// Granted scopes are compared as whole space-separated tokens, so a narrower scope whose URL
// merely begins with the wanted one ("…/auth/calendar.readonly") does not count as the grant.
bool granted(std::string_view scopes, std::string_view wanted) {
    while (!scopes.empty()) {
        auto space = scopes.find(' ');
        std::string_view token = scopes.substr(0, space);
        if (token == wanted) return true;
        if (space == std::string_view::npos) break;
        scopes.remove_prefix(space + 1);
    }
    return false;
}

// The account of the code the browser brings back to the loopback receiver, made by `take` while
// the browser waits for its page; the wait runs on the blocking pool.
GoogleAccountDto await_account(auth::LoopbackReceiver receiver, const std::string& state,
                               std::chrono::milliseconds wait,
                               const std::function<GoogleAccountDto(const std::string& code)>& take) {
    auto task = std::make_shared<std::packaged_task<GoogleAccountDto()>>(
        [receiver = std::make_shared<auth::LoopbackReceiver>(std::move(receiver)), state, wait,
         &take]() mutable {
            std::optional<GoogleAccountDto> account;
            auth::wait_on_server(
                std::move(*receiver), state, [&](const std::string& code) { account = take(code); }, wait);
            return std::move(*account);
        });
    std::future<GoogleAccountDto> account = task->get_future();
    runtime::spawn_blocking([task] { (*task)(); });
    try {
        return account.get();
    } catch (const std::future_error& e) {
        throw Error(e.what());
    }
}

GoogleAccountDto read_account(db::Connection& connection, const std::string& email) {
    db::Result result = connection.exec(
        fmt::format("select {} from google_accounts where email = $1", ACCOUNT_COLUMNS), {db::param(email)});
    if (result.rows() != 1)
        throw Error(fmt::format("expected one google_accounts row for the account, found {}", result.rows()),
                    Error::Origin::Database);
    return record::read_row<GoogleAccountDto>(result, 0);
}

}  // namespace

std::string scopes_for(bool mail_wanted) {
    std::string scopes = "openid email " + std::string(CALENDAR_SCOPE);
    if (mail_wanted) scopes += " " + std::string(GMAIL_MODIFY_SCOPE);
    return scopes;
}

std::string authorize_url(const std::string& client_id, const std::string& redirect_uri,
                          const std::string& code_challenge, const std::string& state,
                          const std::string& scope, const std::optional<std::string>& login_hint) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs = {
        {"client_id", client_id}, {"redirect_uri", redirect_uri},     {"response_type", "code"},
        {"scope", scope},         {"access_type", "offline"},         {"include_granted_scopes", "true"},
        {"prompt", "consent"},    {"code_challenge", code_challenge}, {"code_challenge_method", "S256"},
        {"state", state},
    };
    if (login_hint) pairs.emplace_back("login_hint", *login_hint);
    return endpoint(AUTH_ORIGIN, "/o/oauth2/v2/auth") + "?" + form(pairs);
}

GoogleAccountDto connect(const db::Pool& pool, const std::string& organization_id, bool mail_wanted,
                         const std::optional<std::string>& login_hint,
                         std::chrono::milliseconds browser_wait) {
    const std::string id = client_id();
    const std::string secret = client_secret();
    auth::Pkce pkce = auth::Pkce::generate();
    std::string state = auth::random_state();

    auth::LoopbackReceiver receiver = auth::LoopbackReceiver::listen(0);
    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(receiver.port());
    opener::show_sign_in_page(
        authorize_url(id, redirect_uri, pkce.challenge, state, scopes_for(mail_wanted), login_hint),
        std::string(CONSENT_URL_EVENT), std::string(CONSENT_OPEN_FAILED_EVENT));
    // Everything up to the account's row is done while the browser waits, so that its page says
    // whether the account was connected.
    return await_account(std::move(receiver), state, browser_wait, [&](const std::string& code) {
        http_client::Outcome exchanged = post_form(CODE_EXCHANGE, endpoint(OAUTH_ORIGIN, "/token"),
                                                   form({{"client_id", id},
                                                         {"client_secret", secret},
                                                         {"grant_type", "authorization_code"},
                                                         {"code", code},
                                                         {"code_verifier", pkce.verifier},
                                                         {"redirect_uri", redirect_uri}}));
        if (!exchanged.taken())
            throw Error(fmt::format("Google code exchange failed: {}", exchanged.reason),
                        Error::Origin::Http);
        TokenResponse tokens;
        try {
            tokens = TokenResponse::parse(exchanged.response.body);
        } catch (const std::exception& e) {
            throw Error(fmt::format("Google code exchange failed: the answer was not a token ({})", e.what()),
                        Error::Origin::Http);
        }

        const std::string scopes = tokens.scope.value_or("");
        if (!granted(scopes, CALENDAR_SCOPE)) throw Error(NO_CALENDAR_GRANT);
        const bool mail_granted = granted(scopes, GMAIL_MODIFY_SCOPE);
        if (mail_wanted && !mail_granted) throw Error(NO_GMAIL_GRANT);
        if (!tokens.refresh_token) throw Error("Google did not return a refresh_token");

        http_client::Request who;
        who.url = endpoint(USERINFO_ORIGIN, "/v1/userinfo");
        who.headers.push_back({"Authorization", "Bearer " + tokens.access_token, true});
        who.timeout = exchange_timeout();
        http_client::Outcome answer = http_client::exchange(CONNECT_USERINFO, who);
        if (!answer.taken())
            throw Error(fmt::format("Google did not say whose account it is: {}", answer.reason),
                        Error::Origin::Http);
        UserInfo user;
        try {
            user = UserInfo::parse(answer.response.body);
        } catch (const std::exception& e) {
            throw Error(
                fmt::format("Google did not say whose account it is: the answer named no address ({})",
                            e.what()),
                Error::Origin::Http);
        }

        token_store()->save(user.email, *tokens.refresh_token);
        drop_cached_access(user.email);

        db::Lease connection = pool.acquire();
        db::transaction(*connection, [&](db::Connection& tx) {
            tx.exec(
                "insert into google_accounts (email, organization_id, workspace_domain, gmail_enabled) "
                "values ($1, $2::uuid, $3, $4) on conflict (email) do update set "
                "organization_id = excluded.organization_id, workspace_domain = excluded.workspace_domain, "
                "gmail_enabled = google_accounts.gmail_enabled or excluded.gmail_enabled, sync_error = null",
                {db::param(user.email), db::param(organization_id), db::param(user.hd.value_or("")),
                 db::param(mail_granted)});
            // A reconnect into another organisation takes the account's calendars along; the one that
            // was the old organisation's default stays so only where the new one has none.
            tx.exec(
                "update calendars c set organization_id = $2::uuid, updated_at = now(), is_default = "
                "c.is_default "
                "and not exists (select 1 from calendars d where d.organization_id = $2::uuid and "
                "d.is_default) "
                "where c.google_account_email = $1 and c.organization_id <> $2::uuid",
                {db::param(user.email), db::param(organization_id)});
        });
        return read_account(*connection, user.email);
    });
}

std::vector<GoogleAccountDto> list_accounts(const db::Pool& pool, const std::string& organization_id) {
    db::Result result = pool.acquire()->exec(
        fmt::format("select {} from google_accounts where organization_id = $1::uuid order by connected_at",
                    ACCOUNT_COLUMNS),
        {db::param(organization_id)});
    return record::read_rows<GoogleAccountDto>(result);
}

void disconnect(const db::Pool& pool, const std::string& email) {
    // The revocation is a courtesy to Google: the account goes locally whatever it answers.
    try {
        if (auto refresh_token = token_store()->load(email)) {
            http_client::Outcome revoked =
                post_form(REVOKE, endpoint(OAUTH_ORIGIN, "/revoke"), form({{"token", *refresh_token}}));
            if (!revoked.taken()) log::info(TARGET, "the revocation was not taken: {}", revoked.reason);
        }
    } catch (const std::exception& e) {
        log::info(TARGET, "the revocation failed: {}", e.what());
    }
    token_store()->clear(email);
    drop_cached_access(email);
    pool.acquire()->exec("delete from google_accounts where email = $1", {db::param(email)});
    // The mail store's marks of the account's threads ("gmail") go with it too: a later connect of
    // the same address starts from a seed of its own.
    for (const char* service : {CALENDAR_UNITS, ACCOUNT_UNITS, PUSH_UNITS, "gmail"})
        units::forget(pool, service, email);
}

}  // namespace pelko::google
