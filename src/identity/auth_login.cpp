// The sign-in through the system browser: the loopback receiver of the redirect, the
// wait for it, the generic flow and the `login` command's scoping to the canonical
// organisation.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <system_error>

#include "core/config.hpp"
#include "core/opener.hpp"
#include "core/runtime.hpp"
#include "identity/auth.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"
#include "util/unique_fd.hpp"

namespace pelko::auth {
namespace {

constexpr std::string_view TARGET = "pelko_lib::auth";

constexpr const char* LOGIN_PAGE = "Login complete. You can close this tab and return to Tavlin.";
// A refused consent or a redirect that is not this sign-in's: the browser must not claim success.
constexpr const char* LOGIN_FAILED_PAGE =
    "Login failed. You can close this tab and return to Tavlin to try again.";
// A browser sends its request at once; a connection that says nothing for this long
// is dropped so that it cannot hold up the wait.
constexpr std::chrono::milliseconds REQUEST_READ_LIMIT{10000};
constexpr std::size_t REQUEST_HEAD_LIMIT = 64 * 1024;

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// The request line's target of one HTTP request on `fd`, or nothing when the peer sent
// no complete request head in time.
std::optional<std::string> read_request_target(int fd, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
        if (head.size() > REQUEST_HEAD_LIMIT) return std::nullopt;
        pollfd entry{fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    std::string_view line(head);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto first = line.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(first + 1, second - first - 1));
}

void answer_page(int fd, const std::string& body) {
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    const char* data = response.data();
    std::size_t left = response.size();
    while (left > 0) {
        ssize_t sent = ::send(fd, data, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        // The browser may have gone already; the answer is a courtesy.
        if (sent <= 0) return;
        data += sent;
        left -= static_cast<std::size_t>(sent);
    }
}

struct Redirect {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
};

// The query pairs of the target: the last `code` and `state` win, the first `error`.
Redirect read_redirect(std::string_view target) {
    Redirect redirect;
    auto question = target.find('?');
    if (question == std::string_view::npos) return redirect;
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto equals = pair.find('=');
        std::string name = percent::form_decode(pair.substr(0, equals));
        std::string value =
            equals == std::string_view::npos ? std::string() : percent::form_decode(pair.substr(equals + 1));
        if (name == "code") {
            redirect.code = std::move(value);
        } else if (name == "state") {
            redirect.state = std::move(value);
        } else if (name == "error" && !redirect.error) {
            redirect.error = std::move(value);
        }
    }
    return redirect;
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

std::optional<std::string> LoopbackReceiver::next_target(
    std::chrono::milliseconds wait, const std::function<std::string(std::string_view target)>& page) {
    const Error closed("loopback closed without receiving the callback");
    if (fd_ < 0) throw closed;
    const auto deadline = Clock::now() + wait;
    while (true) {
        pollfd entry{fd_, POLLIN, 0};
        int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw closed;
        }
        if (ready == 0) return std::nullopt;
        if (entry.revents & (POLLERR | POLLNVAL)) throw closed;
        UniqueFd connection(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            throw closed;
        }
        auto limit =
            std::min(REQUEST_READ_LIMIT, std::chrono::milliseconds(std::max(remaining_ms(deadline), 1)));
        auto target = read_request_target(connection.get(), limit);
        if (!target) {
            if (remaining_ms(deadline) == 0) return std::nullopt;
            continue;
        }
        answer_page(connection.get(), page ? page(*target) : std::string(LOGIN_PAGE));
        return target;
    }
}

std::string wait_on_server(LoopbackReceiver receiver, const std::string& expected_state,
                           std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (true) {
        int left = remaining_ms(deadline);
        if (left == 0) {
            // Worded for a sign-in whose address no tab was opened for (no desktop session) as well.
            throw Error(
                "timed out waiting for the browser to return \xE2\x80\x94 open the sign-in address in a "
                "browser, finish the sign-in there, then try again");
        }
        // What the request means is settled before the browser is answered, so that the page it
        // shows says whether the sign-in went through.
        std::optional<std::string> code;
        std::optional<std::string> failure;
        auto target = receiver.next_target(std::chrono::milliseconds(left), [&](std::string_view target) {
            Redirect redirect = read_redirect(target);
            if (!redirect.code) {
                // Something else, such as the browser asking for an icon.
                if (redirect.error) failure = "Google returned an error: " + *redirect.error;
            } else if (!redirect.state || *redirect.state != expected_state) {
                failure = "invalid state (possible CSRF)";
            } else {
                code = *redirect.code;
            }
            return std::string(failure ? LOGIN_FAILED_PAGE : LOGIN_PAGE);
        });
        if (!target) continue;
        if (failure) throw Error(*failure);
        if (code) return *code;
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

    // The wait may take minutes: it runs on the blocking pool, never on a worker.
    auto task = std::make_shared<std::packaged_task<std::string()>>(
        [receiver = std::make_shared<LoopbackReceiver>(std::move(receiver)), state, wait]() mutable {
            return wait_on_server(std::move(*receiver), state, wait);
        });
    std::future<std::string> code_future = task->get_future();
    runtime::spawn_blocking([task] { (*task)(); });
    std::string code;
    try {
        code = code_future.get();
    } catch (const std::future_error& e) {
        throw Error(e.what());
    }

    AuthenticateResponse answer = exchange_code(client_id, code, pkce.verifier);
    Session session = answer.into_session();
    store.save(session);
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
