/*
 * Accepts connections on a listening socket, gathers each one's request head as its bytes arrive,
 * and answers it before closing it. serve() runs one poll loop that owns the list of pending
 * connections; head_end() tells it when a head is whole, and answer() then takes that head through
 * parse_head(), the caller's handler and send_reply(). All of this happens on the calling thread,
 * so a slow handler delays the other connections while their time limits go on running. When the
 * loop ends, connections still pending are dropped without a reply.
 */
#include "net/loopback.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <system_error>

#include "net/http_client.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/percent.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace pelko::loopback {
namespace {

constexpr std::string_view TARGET = "pelko_lib::loopback";

// Connections read side by side at most; a further one sends the oldest away, so a flood of
// silent connections cannot keep the real redirect out for longer than it takes to open them.
constexpr std::size_t PENDING_LIMIT = 32;
// How long a reply may take to leave: a peer that reads nothing must not hold up the others.
constexpr std::chrono::milliseconds SEND_LIMIT{2000};
// What a page quotes of a failure.
constexpr std::size_t DETAIL_BYTES = 2048;
// What is read of a request body still arriving when its reply is sent, so that closing the
// connection does not reset it before the peer has read the reply.
constexpr std::size_t DRAIN_BYTES = 256 * 1024;

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// Never negative, because poll() takes a negative time-out as no limit at all. The upper bound,
// about 12 days, keeps the value within an int; a wait cut short by it just takes serve() round
// its loop again.
int milliseconds_until(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

struct Pending {
    UniqueFd fd;
    // All that has arrived so far, which may run past the head when a body follows it.
    std::string head;
    // Set once, when the connection is accepted: bytes that trickle in do not extend it.
    Clock::time_point until;
};

// Works byte by byte, which leaves UTF-8 sequences intact since their bytes are all 0x80 or above.
// Quotes are replaced too, so the result also fits inside an attribute value.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

Reply refusal(int status, std::string_view why) {
    return html_page(status, http_client::status_text(static_cast<std::uint16_t>(status)), why);
}

bool is_token_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The request the head reads as, or the answer to a head that is no HTTP/1.x request.
struct Parsed {
    // When this is empty, `refused` holds the reply to send; otherwise `refused` means nothing.
    std::optional<Request> request;
    Reply refused;
};

// The first check that fails decides the reply, and the method is compared with GET last: a
// malformed POST gets 400, a well-formed one 405. The views in `lines` point into the caller's
// head, while the Request built at the end holds copies.
Parsed parse_head(std::string_view head) {
    Parsed parsed;
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const std::size_t newline = head.find('\n');
        std::string_view line = head.substr(0, newline);
        head = newline == std::string_view::npos ? std::string_view() : head.substr(newline + 1);
        // A bare LF ends a line as well as CRLF does, in agreement with head_end().
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A head that begins with an empty line leaves `lines` empty and is refused as an empty
        // request.
        if (line.empty()) break;
        lines.push_back(line);
    }
    if (lines.empty()) {
        parsed.refused = refusal(400, "The request is empty.");
        return parsed;
    }

    const std::string_view line = lines.front();
    const std::size_t first = line.find(' ');
    // Exactly two spaces are accepted: "GET / HTTP/1.1" passes, while "GET /a b HTTP/1.1" has a
    // third and is refused.
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        parsed.refused = refusal(400, "The request line is not \"method target version\".");
        return parsed;
    }
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(),
                                       [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
        parsed.refused = refusal(400, "The request's method is not a word.");
        return parsed;
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        parsed.refused = refusal(400, "The request is not HTTP/1.x.");
        return parsed;
    }
    // A browser sends a path with everything beyond printable ASCII percent-encoded.
    if (target.empty() || target.front() != '/' ||
        !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7F; })) {
        parsed.refused = refusal(400, "The request's target is not a path of printable ASCII.");
        return parsed;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view header = lines[i];
        const std::size_t colon = header.find(':');
        const std::string_view name = header.substr(0, colon);
        // A continuation line, which begins with a space or tab, fails here because neither is a
        // token character.
        const bool name_ok = colon != std::string_view::npos && !name.empty() &&
                             std::all_of(name.begin(), name.end(),
                                         [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
        // Must stay behind name_ok: without a colon the start of the range would lie outside the
        // header. Bytes from 0x80 up are let through in a value.
        const bool value_ok = name_ok && std::all_of(header.begin() + colon + 1, header.end(), [](char c) {
                                  const auto byte = static_cast<unsigned char>(c);
                                  return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
                              });
        if (!value_ok) {
            parsed.refused = refusal(400, "A header of the request is malformed.");
            return parsed;
        }
    }
    if (method != "GET") {
        parsed.refused = refusal(405, "Only the browser's redirect is served here.");
        return parsed;
    }

    Request request;
    request.method = std::string(method);
    // The fragment goes first, so that neither the path nor the query can pick it up: "/cb?a=1#x"
    // becomes "/cb?a=1".
    request.target = std::string(target.substr(0, target.find('#')));
    const std::size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    std::string_view query = question == std::string::npos
                                 ? std::string_view()
                                 : std::string_view(request.target).substr(question + 1);
    // Pairs are split before they are decoded, so an encoded "&" or "=" stays part of its name or
    // value. "a=1&&b&c=x=y" gives (a, "1"), (b, "") and (c, "x=y"): empty pairs are skipped and
    // only the first "=" separates.
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t equals = pair.find('=');
        request.query.emplace_back(
            percent::form_decode(pair.substr(0, equals)),
            equals == std::string_view::npos ? std::string() : percent::form_decode(pair.substr(equals + 1)));
    }
    parsed.request = std::move(request);
    return parsed;
}

// A failure to send is the peer's: it may be gone, and the outcome of its request stands.
void send_reply(int fd, const Reply& reply) {
    std::string bytes =
        fmt::format("HTTP/1.1 {}\r\n", http_client::status_text(static_cast<std::uint16_t>(reply.status)));
    if (!reply.content_type.empty()) bytes += fmt::format("Content-Type: {}\r\n", reply.content_type);
    bytes += fmt::format("Content-Length: {}\r\nConnection: close\r\n", reply.body.size());
    if (reply.status == 405) bytes += "Allow: GET\r\n";
    bytes += "\r\n";
    bytes += reply.body;

    std::string_view left = bytes;
    // One limit for the whole reply, not for each send, so a peer that reads a few bytes at a time
    // gains no extra time.
    const Clock::time_point until = Clock::now() + SEND_LIMIT;
    while (!left.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would by default end the process. MSG_DONTWAIT leaves the waiting to the poll
        // below, which knows the limit.
        const ssize_t sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            left.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd entry{fd, POLLOUT, 0};
            if (::poll(&entry, 1, milliseconds_until(until)) > 0) continue;
        }
        return;
    }
    ::shutdown(fd, SHUT_WR);
    // The write side is shut first, so the peer sees the end of the reply. The loop then takes
    // only what has already arrived: with MSG_DONTWAIT it stops as soon as nothing is queued.
    char sink[16 * 1024];
    for (std::size_t drained = 0; drained < DRAIN_BYTES;) {
        const ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (got <= 0) break;
        drained += static_cast<std::size_t>(got);
    }
}

// The one place a request is turned into its answer: nothing it holds and nothing its handler
// throws goes further than this request's own reply.
Next answer(int fd, std::string_view head, const Handler& handle) {
    Reply reply;
    // Stays Wait for a refused head, so nothing but a handler's own answer can end the serving.
    Next next = Next::Wait;
    try {
        Parsed parsed = parse_head(head);
        if (parsed.request) {
            next = handle(*parsed.request, reply);
        } else {
            reply = std::move(parsed.refused);
        }
    } catch (const std::exception& e) {
        log::info(TARGET, "a request to the loopback failed: {}", full_message(e));
        // Replaces the whole reply, including anything the handler had filled in before it threw.
        reply = refusal(500, "Tavlin could not handle this request.");
        next = Next::Wait;
    } catch (...) {
        reply = refusal(500, "Tavlin could not handle this request.");
        next = Next::Wait;
    }
    // Sending comes before the return, so serve() gives Ended only after the last page has gone
    // out or its sending was given up.
    send_reply(fd, reply);
    return next;
}

// Where the head of `text` ends, looked for from `from` on; npos while it goes on.
std::size_t head_end(std::string_view text, std::size_t from) {
    // Looks for an LF followed by an empty line and gives the offset just past that line. In "GET
    // / HTTP/1.1\r\n\r\n" the first LF is at 15 and the result is 18.
    for (std::size_t at = text.find('\n', from); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        if (at + 1 < text.size() && text[at + 1] == '\n') return at + 2;
        if (at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n') return at + 3;
    }
    return std::string_view::npos;
}

}  // namespace

// Names are compared byte for byte after decoding. With the query "a=1&a=2", first("a") gives "1"
// and last("a") gives "2".
std::optional<std::string> Request::first(std::string_view name) const {
    for (const auto& [key, value] : query)
        if (key == name) return value;
    return std::nullopt;
}

std::optional<std::string> Request::last(std::string_view name) const {
    for (auto it = query.rbegin(); it != query.rend(); ++it)
        if (it->first == name) return it->second;
    return std::nullopt;
}

Reply html_page(int status, std::string_view heading, std::string_view detail) {
    Reply reply;
    reply.status = status;
    reply.content_type = "text/html; charset=UTF-8";
    // The texts are cut before they are escaped, so no entity is ever cut in half. The page may
    // therefore exceed DETAIL_BYTES, as one quote character grows to six.
    reply.body = fmt::format(
        "<html><body style=\"font-family: sans-serif; padding: 40px\"><h3>{}</h3><p>{}</p></body></html>",
        escaped(unicode::excerpt(heading, DETAIL_BYTES)), escaped(unicode::excerpt(detail, DETAIL_BYTES)));
    return reply;
}

Served serve(int fd, Clock::time_point deadline, const Handler& handle,
             std::chrono::milliseconds request_limit) {
    // A connection given up between the poll and the accept must not leave the accept waiting.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // New connections go to the back, so the front is the oldest. Erasing one leaves iterators to
    // the others valid.
    std::list<Pending> pending;
    std::vector<pollfd> entries;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return Served::TimedOut;
        // A connection whose head did not arrive in time is told so and closed.
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->until <= now) {
                send_reply(it->fd.get(), refusal(408, "The request did not arrive in time."));
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        // The poll wakes at the deadline or at the earliest limit of a pending connection,
        // whichever comes first, so a silent peer gets its 408 on time.
        Clock::time_point wake = deadline;
        // Entry 0 is the listening socket and the pending connections follow in list order. The
        // loop that reads them depends on this, so `pending` must not change between here and
        // there.
        entries.assign(1, pollfd{fd, POLLIN, 0});
        for (const Pending& connection : pending) {
            entries.push_back(pollfd{connection.fd.get(), POLLIN, 0});
            wake = std::min(wake, connection.until);
        }
        const int ready = ::poll(entries.data(), entries.size(), milliseconds_until(wake));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) throw Error("waiting for the browser's connection", {os_error(errno)});
        if (ready == 0) continue;

        std::size_t index = 1;
        // `index` moves on for an erased connection too, because erase() shortens the list but not
        // `entries`. If the second of three is erased, the third is still matched with entries[3].
        for (auto it = pending.begin(); it != pending.end(); ++index) {
            if (entries[index].revents == 0) {
                ++it;
                continue;
            }
            char buffer[16 * 1024];
            const ssize_t got = ::recv(it->fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                ++it;
                continue;
            }
            // The connection itself has failed, so there is nobody left to send a reply to.
            if (got < 0) {
                it = pending.erase(it);
                continue;
            }
            const std::size_t before = it->head.size();
            it->head.append(buffer, static_cast<std::size_t>(got));
            // The end of a head may be split over two reads with at most two of its bytes, LF and
            // CR, in the earlier one. Stepping back two bytes finds it without searching the rest
            // again: with 100 bytes held before, the search starts at 98.
            const std::size_t end = head_end(it->head, before >= 2 ? before - 2 : 0);
            // The limit applies to the head, not to what was read: a head of 65,000 bytes that
            // arrives with 2,000 bytes of body is still answered. One whose end lies past the
            // limit goes to the 431 branch.
            if (end != std::string::npos && end <= HEAD_LIMIT) {
                const Next next = answer(it->fd.get(), std::string_view(it->head).substr(0, end), handle);
                if (next == Next::End) return Served::Ended;
                it = pending.erase(it);
            } else if (it->head.size() > HEAD_LIMIT) {
                send_reply(it->fd.get(), refusal(431, "The request's head is too long."));
                it = pending.erase(it);
            } else if (got == 0) {
                // The peer stopped sending before its head was whole; it may still read.
                send_reply(it->fd.get(),
                           refusal(400, it->head.empty() ? "The request is empty."
                                                         : "The request ended inside its head."));
                it = pending.erase(it);
            } else {
                ++it;
            }
        }

        const short listening = entries[0].revents;
        if (listening & (POLLERR | POLLNVAL)) throw Error("the loopback no longer accepts connections");
        // New connections join the list only after the loop that pairs it with `entries`; their
        // first read waits for the next poll.
        if ((listening & (POLLIN | POLLHUP)) == 0) continue;
        // Everything queued is taken at once, so that silent connections cannot fill the queue of
        // the listening socket ahead of the redirect.
        for (;;) {
            UniqueFd connection(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!connection) {
                // ECONNABORTED concerns just the one connection that was given up while queued, so
                // the next is tried.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // The queue is empty. This is the normal way out, and it needs the non-blocking
                // flag set at the start.
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                throw Error("the loopback no longer accepts connections", {os_error(errno)});
            }
            if (pending.size() >= PENDING_LIMIT) {
                send_reply(pending.front().fd.get(), refusal(503, "Too many connections are open at once."));
                pending.pop_front();
            }
            pending.push_back(Pending{std::move(connection), {}, Clock::now() + request_limit});
        }
    }
}

}  // namespace pelko::loopback
