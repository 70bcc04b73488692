#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

// The one HTTP client of the process, on libcurl: every outside call (cloud service,
// identity provider, Google, downloads) goes through it, so they share one connection
// pool, one set of time-outs and one place where request headers are checked.
namespace pelko::http_client {

// A failure before any response arrived: the request could not be built, the
// connection failed, the time-out passed or the caller abandoned the request.
class TransportError : public Error {
public:
    enum class Kind { Build, Connect, Timeout, Cancelled, Other };
    TransportError(Kind kind, std::string message, std::vector<std::string> causes = {})
        : Error(std::move(message), std::move(causes), Origin::Http), kind_(kind) {}
    Kind kind() const { return kind_; }
    // Whether the answer's status and headers had arrived: a failure of its body (cut short, too
    // large, stalled), kept as Response::body_error or thrown on by a caller.
    bool in_body() const { return in_body_; }
    TransportError& set_in_body() {
        in_body_ = true;
        return *this;
    }

private:
    Kind kind_;
    bool in_body_ = false;
};

// A way for a caller to abandon a request (and any wait between attempts) from
// another thread, or after a deadline of its own. Copies share one state; a default
// token can be cancelled too. Checked from libcurl's progress callback, so an
// abandoned transfer stops within about a second even while no byte moves.
class CancelToken {
public:
    CancelToken();
    // A token that also counts as cancelled once `deadline` has passed.
    static CancelToken with_deadline(std::chrono::steady_clock::time_point deadline);

    void cancel() const;
    bool cancelled() const;

    // cancel() notifies this condition under this mutex, so a wait between attempts
    // can end at once.
    std::mutex& mutex() const { return state_->mutex; }
    std::condition_variable& condition() const { return state_->condition; }
    std::optional<std::chrono::steady_clock::time_point> deadline() const { return state_->deadline; }

private:
    struct State {
        std::atomic<bool> cancelled{false};
        std::optional<std::chrono::steady_clock::time_point> deadline;
        std::mutex mutex;
        std::condition_variable condition;
    };
    std::shared_ptr<State> state_;
};

// The most an answer read into memory may hold unless its request allows otherwise. Every
// such answer is a JSON document, far smaller than this; a broken or hostile server that
// streams without end is cut off here instead of filling the memory.
inline constexpr std::size_t MAX_BODY_BYTES = 32 * 1024 * 1024;
// The most a failed answer (a status outside 2xx) read into memory may hold: it is only
// searched for a message and written to the log, so a large one is no use to anybody.
inline constexpr std::size_t MAX_ERROR_BODY_BYTES = 64 * 1024;
// The whole exchange of an answer read into memory when its request sets no time-out.
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{60};
// How much of an answer's body an error message or a log line repeats.
inline constexpr std::size_t BODY_PREFIX_BYTES = 512;

// The body as messages and logs repeat it: whole when it is short, else its first
// BODY_PREFIX_BYTES (never cut inside a UTF-8 sequence) followed by "…".
std::string body_prefix(std::string_view body);

struct Header {
    std::string name;
    std::string value;
    // Kept out of the client's debug output (bearer tokens, secrets).
    bool sensitive = false;
};

// A floor under a transfer's speed: fewer than `bytes_per_second` for the whole of `period`
// ends it as a Timeout.
struct LowSpeed {
    std::size_t bytes_per_second = 1;
    std::chrono::seconds period{60};
};

// A request body read while it is sent, never held whole: `length` bytes in all (announced
// as Content-Length), taken from `read`, which fills at most `capacity` bytes of `buffer` and
// gives how many it wrote (0 only at the end). An exception thrown by `read` abandons the
// transfer and comes out of Client::send unchanged.
struct BodySource {
    std::uint64_t length = 0;
    std::function<std::size_t(char* buffer, std::size_t capacity)> read;
};

struct Response;

struct Request {
    std::string method = "GET";  // any method, extension methods included
    std::string url;
    std::vector<Header> headers;
    // Without a body no body and no content type are sent.
    std::optional<std::string> body;
    // A streamed body instead of `body` (large uploads). Such a request has no time-out of its
    // own unless it sets one: its length says nothing about how long it may take.
    std::optional<BodySource> body_source;
    // The whole exchange. Zero means none of its own: DEFAULT_TIMEOUT for an answer read
    // into memory, none at all for one handed to on_chunk.
    std::chrono::milliseconds timeout{0};
    // When set, the response body is handed over chunk by chunk instead of being kept
    // (server-sent events, downloads); returning false abandons the transfer.
    std::function<bool(std::string_view chunk)> on_chunk;
    // Called once with the status and headers of the final answer, before any of its body
    // reaches on_chunk, so a receiver can tell what kind of body it is about to read.
    std::function<void(const Response& head)> on_head;
    // The largest body kept in memory (at most MAX_ERROR_BODY_BYTES of a failed answer);
    // a longer one ends the transfer with Response::body_error. Not applied to on_chunk.
    std::size_t max_body = MAX_BODY_BYTES;
    // The most bytes handed to on_chunk (a download's announced size); a longer body ends the
    // transfer with Response::body_error, as max_body does for a body kept in memory.
    std::optional<std::uint64_t> max_streamed;
    // A request without a time-out of its own (a download of any length) still ends when the
    // server stops sending; the wait for the status line counts too.
    std::optional<LowSpeed> low_speed;
    CancelToken cancel;
};

struct Response {
    std::uint16_t status = 0;
    // Header names in lower case, in the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    // Empty when the body was streamed through on_chunk.
    std::string body;
    // Set when the status line and headers arrived but reading the body failed (its
    // time-out and its size limit included): the status stands, the body is incomplete.
    std::optional<TransportError> body_error;

    // The first header of this name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
};

// Throws TransportError of kind Build unless the name is an HTTP token and the value
// holds no CR, LF or NUL.
void validate_header(std::string_view name, std::string_view value);

class Client {
public:
    struct Settings {
        std::chrono::milliseconds connect_timeout{15000};
        // An idle pooled connection is not reused after this long.
        std::chrono::seconds pool_idle_timeout{90};
    };

    explicit Client(Settings settings);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends and waits for the response, whatever its status; throws TransportError.
    // Redirects are not followed. Safe to call from any number of threads at once.
    Response send(const Request& request) const;

private:
    struct Shared;
    Settings settings_;
    std::unique_ptr<Shared> shared_;
};

// The process-wide client (connect time-out 15 s, pool idle time-out 90 s), built on
// first use and never replaced.
Client& client();

// The absolute URL that `reference` (a Location header's value, absolute or relative) names
// when read against the absolute URL `base`. Throws TransportError of kind Build when either
// does not parse.
std::string resolve_url(const std::string& base, const std::string& reference);

// The scheme (in lower case), the host (an IPv6 address without its brackets) and the port of
// an absolute URL; none when it does not parse.
struct UrlParts {
    std::string scheme;
    std::string host;
    // The port as written, else the scheme's default ("443" for https).
    std::string port;
    // Whether a user name or a password stands before the host ("https://user:pw@host").
    bool user_info = false;
};
std::optional<UrlParts> url_parts(const std::string& url);

// The address as messages and logs name it: without its query, which may carry a signature or
// values of the caller's, and without a user name or password before its host.
std::string shown_url(const std::string& url);

// "503 Service Unavailable"; the bare number for a status without a standard phrase.
std::string status_text(std::uint16_t status);

}  // namespace pelko::http_client
