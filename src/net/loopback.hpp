#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The serving loop of the small HTTP/1.1 listeners on 127.0.0.1 that receive a browser's redirect
// at the end of a sign-in. Whatever a request holds, it gets an answer of its own and the loop goes
// on, so a stray, malformed or forged request never ends the wait for the real redirect.
namespace pelko::loopback {

using Clock = std::chrono::steady_clock;

// One request whose head was read whole and reads as HTTP/1.x.
struct Request {
    std::string method;
    // As sent: the path and the query, never a fragment (a browser keeps that to itself).
    std::string target;
    std::string path;
    // The query's pairs in their order, form-decoded; the bytes are the peer's and may be any.
    std::vector<std::pair<std::string, std::string>> query;

    // The value of the first or the last pair named `name`.
    std::optional<std::string> first(std::string_view name) const;
    std::optional<std::string> last(std::string_view name) const;
};

struct Reply {
    int status = 200;
    // Left out of the answer when empty.
    std::string content_type;
    std::string body;
};

// A page for a browser to show: `heading` and `detail` HTML-escaped, the detail first made valid
// UTF-8 and bounded (it may quote a remote server).
Reply html_page(int status, std::string_view heading, std::string_view detail);

// What a handled request means for the wait.
enum class Next { Wait, End };

// Called for each request that reads as HTTP; fills the reply. Whatever it throws is that
// request's own failure: the peer gets a 500 and the wait goes on.
using Handler = std::function<Next(const Request& request, Reply& reply)>;

enum class Served { Ended, TimedOut };

// How long one connection may take to send its request head.
inline constexpr std::chrono::milliseconds REQUEST_LIMIT{5000};
// The longest request head read; a browser's redirect is a few kilobytes.
inline constexpr std::size_t HEAD_LIMIT = 64 * 1024;

// Serves the connections of the listening socket `fd` until a request's handler answers
// Next::End (Ended, once that request's reply is sent) or `deadline` passes (TimedOut).
// Connections are read side by side, so one that is slow or silent holds up no other; each gets
// its answer: a head that is not HTTP 400, one longer than HEAD_LIMIT 431, a method other than
// GET 405, one not sent whole within `request_limit` 408, a handler's failure 500.
// Throws Error when the socket no longer accepts connections.
Served serve(int fd, Clock::time_point deadline, const Handler& handle,
             std::chrono::milliseconds request_limit = REQUEST_LIMIT);

}  // namespace pelko::loopback
