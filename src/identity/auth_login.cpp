// The sign-in through the system browser: the loopback receiver of the redirect, the
// wait for it, the generic flow and the `login` command's scoping to the canonical
// organisation.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <future>
#include <system_error>

#include "core/config.hpp"
#include "core/opener.hpp"
#include "core/runtime.hpp"
#include "identity/auth.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace pelko::auth {
namespace {

constexpr std::string_view TARGET = "pelko_lib::auth";

constexpr const char* LOGIN_PAGE = "Login complete. You can close this tab and return to Tavlin.";
constexpr const char* TRY_AGAIN = "You can close this tab and return to Tavlin to try again.";
// A redirect left from an earlier sign-in, or forged: it is no reason to stop waiting for this one's.
constexpr const char* OTHER_SIGN_IN_PAGE =
    "This address is not the one of the sign-in Tavlin is waiting for (it may be left from an earlier "
    "attempt). Finish the sign-in in the tab Tavlin opened.";

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

using Clock = std::chrono::steady_clock;

loopback::Reply text_page(int status, std::string body) {
    return loopback::Reply{status, "text/plain; charset=UTF-8", std::move(body)};
}

}  // namespace

// ---------------------------------------------------------------------------------
// Loopback receiver

LoopbackReceiver LoopbackReceiver::listen(std::uint16_t port) {
    auto fail = [port](int code) {
        if (port == 0) return Error("failed to bring up the loopback: " + os_error(code));
        return Error("failed to bring up the loopback at 127.0.0.1:" + std::to_string(port) + ": " +
                     os_error(code));
    };
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw fail(errno);
    // Lets a new sign-in bind while connections of the last one linger in TIME_WAIT; a
    // second listener on the port is still refused.
    int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw fail(errno);
    if (::listen(fd.get(), 16) != 0) throw fail(errno);
    if (port == 0) {
        // The system chose the port: ask the socket which one.
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
            bound.sin_family != AF_INET || ntohs(bound.sin_port) == 0)
            throw Error("unexpected loopback address");
        port = ntohs(bound.sin_port);
    }
    return LoopbackReceiver(fd.release(), port);
}

LoopbackReceiver::~LoopbackReceiver() {
    if (fd_ >= 0) ::close(fd_);
}

LoopbackReceiver::LoopbackReceiver(LoopbackReceiver&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackReceiver& LoopbackReceiver::operator=(LoopbackReceiver&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        port_ = other.port_;
    }
    return *this;
}

void LoopbackReceiver::close() {
    // Shutting the listening socket down wakes a poll in progress; the descriptor
    // itself stays until the receiver is dropped.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

loopback::Served LoopbackReceiver::serve(std::chrono::milliseconds wait, const loopback::Handler& handle) {
    const Error closed("loopback closed without receiving the callback");
    if (fd_ < 0) throw closed;
    try {
        return loopback::serve(fd_, Clock::now() + wait, handle);
    } catch (const Error&) {
        // The serving loop lets no request's failure out: what comes out is the listener's own.
        throw closed;
    }
}

void wait_on_server(LoopbackReceiver receiver, const std::string& expected_state,
                    const std::function<void(const std::string& code)>& take,
                    std::chrono::milliseconds wait) {
    std::exception_ptr failure;
    // What the request means is settled, and the code taken, before the browser is answered, so
    // that the page it shows says whether the sign-in went through. The last code and state of a
    // redirect count, and its first error.
    const loopback::Served served =
        receiver.serve(wait, [&](const loopback::Request& request, loopback::Reply& reply) {
            const std::optional<std::string> code = request.last("code");
            const std::optional<std::string> error = request.first("error");
            if (!code && !error) {
                // Something else, such as the browser asking for an icon.
                reply = text_page(404, "Not found.");
                return loopback::Next::Wait;
            }
            if (request.last("state") != expected_state) {
                reply = text_page(400, OTHER_SIGN_IN_PAGE);
                return loopback::Next::Wait;
            }
            try {
                if (!code) throw Error("Google returned an error: " + *error);
                take(*code);
                reply = text_page(200, LOGIN_PAGE);
            } catch (const std::exception& e) {
                failure = std::current_exception();
                reply = text_page(
                    200, fmt::format("Login failed: {}\n\n{}", unicode::excerpt(e.what(), 2048), TRY_AGAIN));
            }
            return loopback::Next::End;
        });
    if (failure) std::rethrow_exception(failure);
    if (served == loopback::Served::TimedOut) {
        // Worded for a sign-in whose address no tab was opened for (no desktop session) as well.
        throw Error(
            "timed out waiting for the browser to return \xE2\x80\x94 open the sign-in address in a "
            "browser, finish the sign-in there, then try again");
    }
}

// ---------------------------------------------------------------------------------
// The flow

Session login(const std::string& client_id, const std::string& redirect_uri, std::uint16_t port,
              SessionStore& store, const std::function<void(const std::string& url)>& show_url,
              std::chrono::milliseconds wait) {
    Pkce pkce = Pkce::generate();
    std::string state = random_state();
    std::string url = authorize_url(client_id, redirect_uri, pkce.challenge, state);
    LoopbackReceiver receiver = LoopbackReceiver::listen(port);
    show_url(url);

    // The wait may take minutes: it runs on the blocking pool, never on a worker. The exchange
    // and the save run inside it, so that the browser's page says whether they went through.
    auto task = std::make_shared<std::packaged_task<Session()>>(
        [receiver = std::make_shared<LoopbackReceiver>(std::move(receiver)), state, wait, &client_id, &store,
         verifier = pkce.verifier]() mutable {
            std::optional<Session> session;
            wait_on_server(
                std::move(*receiver), state,
                [&](const std::string& code) {
                    Session received = exchange_code(client_id, code, verifier).into_session();
                    store.save(received);
                    session = std::move(received);
                },
                wait);
            return std::move(*session);
        });
    std::future<Session> session_future = task->get_future();
    runtime::spawn_blocking([task] { (*task)(); });
    Session session;
    try {
        session = session_future.get();
    } catch (const std::future_error& e) {
        throw Error(e.what());
    }
    clear_session_expired();
    return session;
}

WorkosUser run_login() {
    auto unscoped = session_store_for(std::nullopt);
    const std::string client_id = workos_client_id();
    const std::string redirect = redirect_uri();

    Session session = login(client_id, redirect, loopback_port(), *unscoped, [](const std::string& url) {
        opener::show_sign_in_page(url, "auth://url", "auth://open-failed");
    });

    // The new session replaces the earlier one everywhere: a token of the earlier sign-in kept
    // for the organisation that was active would otherwise go on being sent (the ensure-org
    // request first), even after the cloud stopped accepting it. Scoping below makes an
    // organisation active again.
    forget_earlier_session();

    const std::string name = display_name(session.user);

    std::optional<std::vector<std::string>> org_ids;
    try {
        org_ids = ensure_org_of_one(name, session.user.email);
    } catch (const std::exception& e) {
        log::to_stderr("warning: could not resolve the canonical organization: " + full_message(e));
    }

    // An id that could not name a store is no canonical organisation.
    std::optional<std::string> canonical;
    if (org_ids && !org_ids->empty()) canonical = checked_org_id(org_ids->front());
    if (canonical) {
        auto org_store = session_store_for(canonical);
        if (token_org_id(session.access_token) == canonical) {
            log::best_effort(TARGET, "pin the organization session", [&] {
                org_store->save(session);
                set_active_org_id(*canonical);
            });
        } else {
            try {
                session = authenticate_with_organization(workos_client_id(), session.refresh_token,
                                                         *canonical, *org_store);
                try {
                    set_active_org_id(*canonical);
                } catch (const std::exception& e) {
                    log::to_stderr("warning: could not pin the active org: " + full_message(e));
                }
            } catch (const std::exception& e) {
                log::to_stderr("warning: organization scoping failed: " + full_message(e));
            }
        }
    }

    if (!token_org_id(session.access_token)) {
        log::to_stderr(fmt::format(
            "ERROR: login finished UNSCOPED (no org) for {} \xE2\x80\x94 UI will show \"No organization\". "
            "Check the canonical-org warnings above (resolve / provision / scope).",
            session.user.email));
    }

    try {
        sync_with_cloud(config::cloud_base_url(), session);
    } catch (const std::exception& e) {
        log::to_stderr("warning: sync with the cloud failed: " + full_message(e));
    }
    return session.user;
}

}  // namespace pelko::auth
