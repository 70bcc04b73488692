#include "support/hostile_loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace pelko::test {
namespace {

using namespace std::string_literals;

UniqueFd connect_to(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " refused");
    return fd;
}

// Stops at the first failure: the peer may stop reading once it has answered.
void send_quietly(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

}  // namespace

std::vector<HostileRequest> hostile_loopback_requests(const std::string& state) {
    const std::string end = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string forged = "/callback?code=forged&state=";
    const std::string big(100 * 1024, 'x');
    std::string many = "/callback?";
    for (int i = 0; i < 1000; ++i) many += "a=" + std::to_string(i) + "&";
    return {
        // Redirects that are not this sign-in's.
        {"another state", "GET " + forged + "not-" + state + end, 400},
        {"no state", "GET /callback?code=forged" + end, 400},
        {"the state twice, the last another", "GET /callback?state=" + state + "&code=forged&state=x" + end,
         400},
        {"the state with a NUL", "GET " + forged + state + "%00" + end, 400},
        {"the state with an escape that is not UTF-8", "GET " + forged + state + "%C3" + end, 400},
        {"bad percent escapes", "GET /callback?code=%zz%&state=%G1%" + end, 400},
        {"a refusal of another state", "GET /callback?error=access_denied&state=x" + end, 400},
        {"a thousand parameters", "GET " + many + "code=forged&state=x" + end, 400},
        // Requests for something else.
        {"an icon", "GET /favicon.ico" + end, 404},
        {"another path", "GET /some/where?x=1" + end, 404},
        {"lines ended by LF alone", "GET /favicon.ico HTTP/1.1\nHost: 127.0.0.1\n\n", 404},
        {"a header value that is not UTF-8", "GET /favicon.ico HTTP/1.1\r\nX-A: \xFF\xC3(\r\n\r\n", 404},
        {"HEAD of the redirect", "HEAD " + forged + state + end, 405},
        {"POST of the redirect",
         "POST /callback HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(18 + state.size()) + "\r\n\r\ncode=forged&state=" + state,
         405},
        // Heads that are not HTTP.
        {"garbage", "garbage\r\n\r\n", 400},
        {"no version", "GET " + forged + state + "\r\n\r\n", 400},
        {"HTTP/2", "GET " + forged + state + " HTTP/2.0\r\n\r\n", 400},
        {"an absolute target", "GET http://127.0.0.1" + forged + state + end, 400},
        {"two spaces", "GET  " + forged + state + end, 400},
        {"an empty line first", "\r\nGET " + forged + state + end, 400},
        {"a NUL in the request line", "GET /callback\0?code=forged&state="s + state + end, 400},
        {"a header without a colon", "GET /favicon.ico HTTP/1.1\r\nno colon here\r\n\r\n", 400},
        {"a header with a NUL", "GET /favicon.ico HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s, 400},
        {"a folded header", "GET /favicon.ico HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", 400},
        {"a bare CR in a header", "GET /favicon.ico HTTP/1.1\r\nX-A: a\rb\r\n\r\n", 400},
        {"a header name that is not UTF-8", "GET /favicon.ico HTTP/1.1\r\nX-\xC3: a\r\n\r\n", 400},
        // Bytes that are not UTF-8, or UTF-8 where only ASCII belongs, at each place of the line.
        {"not UTF-8 in the method", "G\xFFT " + forged + state + end, 400},
        {"not UTF-8 in the path", "GET /\xFF\xFE" + forged.substr(1) + state + end, 400},
        {"not UTF-8 before the query", "GET /callback\xC3?code=forged&state=" + state + end, 400},
        {"not UTF-8 in the code", "GET /callback?code=\xFE&state=" + state + end, 400},
        {"a cut character at the end", "GET " + forged + state + "\xE2\x82" + end, 400},
        {"not UTF-8 in the version", "GET " + forged + state + " HTTP/1.1\xC3\r\n\r\n", 400},
        {"UTF-8 in the path", "GET /caf\xC3\xA9?code=forged&state=" + state + end, 400},
        {"UTF-8 in the code", "GET /callback?code=\xC3\xA9&state=" + state + end, 400},
        // Heads that never end well.
        {"an empty request", "", 400},
        {"a head cut short", "GET " + forged + state + " HTTP/1.1\r\nHost: 1", 400},
        {"a 100 KiB header", "GET /favicon.ico HTTP/1.1\r\nX-A: " + big + "\r\n\r\n", 431},
        {"a 100 KiB target", "GET /favicon.ico?" + big + end, 431},
        {"50 MB of header", "GET /favicon.ico HTTP/1.1\r\nX-A: ", 431, 50u << 20, 0, true},
        // Connections that say nothing must not keep the redirect out.
        {"a connection that says nothing", "", 0, 0, 1},
        {"forty connections that say nothing", "", 0, 0, 40},
        {"an icon behind a silent connection", "GET /favicon.ico" + end, 404, 0, 1},
    };
}

HostileVisit::HostileVisit(int port, const HostileRequest& request) {
    for (int i = 0; i < request.silent; ++i) held_.push_back(connect_to(port));
    if (request.silent > 0 && request.bytes.empty() && request.filler == 0) return;
    UniqueFd fd = connect_to(port);
    std::thread sender([&] {
        send_quietly(fd.get(), request.bytes);
        const std::string chunk(64 * 1024, 'y');
        for (std::size_t left = request.filler; left > 0;) {
            const std::size_t size = std::min(left, chunk.size());
            const ssize_t sent = ::send(fd.get(), chunk.data(), size, MSG_NOSIGNAL);
            if (sent <= 0) break;
            left -= static_cast<std::size_t>(sent);
        }
        ::shutdown(fd.get(), SHUT_WR);
    });
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            if (answer_.empty()) status_ = -1;
            break;
        }
        if (got == 0) break;
        answer_.append(buffer, static_cast<std::size_t>(got));
    }
    sender.join();
    if (status_ == 0) status_ = status_of(answer_);
}

int status_of(const std::string& answer) {
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

}  // namespace pelko::test
