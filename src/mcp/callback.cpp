#include "mcp/callback.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string_view>
#include <system_error>

#include "net/http_client.hpp"
#include "util/error.hpp"
#include "util/percent.hpp"
#include "util/unicode.hpp"

namespace pelko::mcp_oauth {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_BUFFER_BYTES = 8192;

constexpr std::string_view SUCCESS_PAGE =
    "<html><body style=\"font-family: sans-serif; padding: 40px\"><h3>Connected</h3>"
    "<p>You can close this window and return to Tavlin.</p></body></html>";
constexpr std::string_view DECLINED_REPLY =
    "HTTP/1.1 200 OK\r\nContent-Length: 22\r\nConnection: close\r\n\r\nAuthorization declined";
constexpr std::string_view NOT_FOUND_REPLY =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// A failure to send is ignored: the browser may be gone, and the outcome stands either way.
void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// The request target of the first line: its second whitespace-separated word, else "/".
std::string request_target(std::string_view request) {
    std::string_view line = request.substr(0, request.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view SPACE = " \t\v\f\r";
    std::size_t at = line.find_first_not_of(SPACE);
    for (int word = 0; at != std::string_view::npos; ++word) {
        const std::size_t end = std::min(line.find_first_of(SPACE, at), line.size());
        if (word == 1) return std::string(line.substr(at, end - at));
        at = line.find_first_not_of(SPACE, end);
    }
    return "/";
}

// The query of the target, percent-decoded; a name given twice keeps its last value, and a
// target that is no URL path gives nothing.
std::map<std::string, std::string> query_of(const std::string& target) {
    std::map<std::string, std::string> params;
    if (!http_client::url_parts("http://127.0.0.1" + target)) return params;
    const std::size_t question = target.find('?');
    if (question == std::string::npos) return params;
    std::string_view query(target);
    query = query.substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t equals = pair.find('=');
        std::string value =
            equals == std::string_view::npos ? "" : percent::form_decode(pair.substr(equals + 1));
        params[percent::form_decode(pair.substr(0, equals))] = std::move(value);
    }
    return params;
}

// One read of whatever the peer sent within `limit`; nothing when it sent nothing in time.
std::optional<std::string> read_request(int fd, std::chrono::milliseconds limit) {
    pollfd entry{fd, POLLIN, 0};
    const Clock::time_point until = Clock::now() + limit;
    for (;;) {
        const int ready = ::poll(&entry, 1, milliseconds_until(until));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        break;
    }
    char buffer[READ_BUFFER_BYTES];
    ssize_t got;
    do {
        got = ::recv(fd, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    // A failed read counts as an empty request.
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace

CallbackListener CallbackListener::bind_loopback() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw Error("binding the OAuth callback listener", {os_error(errno)});
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 16) != 0)
        throw Error("binding the OAuth callback listener", {os_error(errno)});
    socklen_t length = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw Error(os_error(errno));
    return CallbackListener(std::move(fd), ntohs(address.sin_port));
}

std::optional<CallbackParams> wait_for_callback(const CallbackListener& listener, Clock::time_point deadline,
                                                std::chrono::milliseconds connection_limit) {
    for (;;) {
        pollfd entry{listener.fd(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, milliseconds_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) throw Error("accepting the OAuth callback", {os_error(errno)});
        if (ready == 0) return std::nullopt;
        UniqueFd connection(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            throw Error("accepting the OAuth callback", {os_error(errno)});
        }
        // A browser's spare connection that never sends must not hold the one-at-a-time
        // receiver until the whole wait is over.
        const auto limit =
            std::min(connection_limit, std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::max(deadline - Clock::now(), Clock::duration(0))));
        const std::optional<std::string> request = read_request(connection.get(), limit);
        if (!request) continue;
        std::map<std::string, std::string> params = query_of(request_target(unicode::decode_lossy(*request)));
        auto code = params.find("code");
        auto state = params.find("state");
        if (code != params.end() && state != params.end()) {
            send_all(connection.get(),
                     fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
                                 "{}\r\nConnection: close\r\n\r\n{}",
                                 SUCCESS_PAGE.size(), SUCCESS_PAGE));
            return CallbackParams{std::move(code->second), std::move(state->second)};
        }
        if (auto error = params.find("error"); error != params.end()) {
            send_all(connection.get(), DECLINED_REPLY);
            auto description = params.find("error_description");
            throw Error(fmt::format("the server declined authorization: {} {}", error->second,
                                    description == params.end() ? "" : description->second));
        }
        send_all(connection.get(), NOT_FOUND_REPLY);
    }
}

}  // namespace pelko::mcp_oauth
