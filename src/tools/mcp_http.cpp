// The HTTP layer of the native tool server: connections on the one I/O thread, the bearer-token,
// Host and Origin checks, and the two routes. A response that waits (an approval, a tool call, an
// event stream) holds no thread: its connection stays parked until a completion posted to the
// I/O thread finishes it.

#include <fcntl.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/runtime.hpp"
#include "tools/gate.hpp"
#include "tools/mcp_http_internal.hpp"
#include "tools/mcp_transport_internal.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::mcp_native::detail {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Hook bodies carry whole tool inputs (a file an engine is about to write), so the limit is
// generous; a body past it is refused, never buffered without bound.
constexpr std::uint64_t BODY_LIMIT = 32ull * 1024 * 1024;
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
constexpr std::size_t MAX_PENDING = 16;

struct Io {
    net::io_context context{1};
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(context);
};

constexpr std::string_view LOG_TARGET = "pelko_lib::mcp_native";

Io& io() {
    static Io* instance = [] {
        auto* made = new Io;
        std::thread([made] {
            // The last guard: every request is answered inside its own boundary, but a handler
            // that throws all the same must not end the one thread that serves every connection
            // of every engine. The loop takes up its work again where it stopped.
            for (;;) {
                try {
                    made->context.run();
                    return;
                } catch (...) {
                    log::to_stderr("tavlin mcp: a handler failed: " + failure_text());
                }
            }
        }).detach();
        return made;
    }();
    return *instance;
}

std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 202:
            return "Accepted";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        default:
            return "Internal Server Error";
    }
}

std::string chunk(std::string_view data) {
    char size[32];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out(size, static_cast<std::size_t>(n));
    out.append(data);
    out.append("\r\n");
    return out;
}

bool equals_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
    return true;
}

bool all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "localhost", "127.0.0.1" or "::1" (bracketed or not), with or without a port.
bool loopback_authority(std::string_view authority) {
    std::string_view name = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        name = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else if (std::size_t colon = authority.find(':');
               colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos) {
        name = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (!all_digits(port)) return false;
    return equals_lower(name, "localhost") || name == "127.0.0.1" || name == "::1";
}

// A browser page names its origin; only pages served from this machine's loopback may talk to
// the server, so a web site the user visits cannot drive the engine's tools.
bool loopback_origin(std::string_view origin) {
    std::size_t scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string_view scheme = origin.substr(0, scheme_end);
    if (!equals_lower(scheme, "http") && !equals_lower(scheme, "https")) return false;
    std::string_view authority = origin.substr(scheme_end + 3);
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos)
        authority = authority.substr(0, slash);
    return loopback_authority(authority);
}

// The first "Authorization" field of the raw head, its value exactly as sent after the colon
// and the optional white space there. Parsers trim trailing white space from field values, and
// a token followed by a space must not match, so the value is taken from the raw bytes.
std::optional<std::string> raw_authorization(std::string_view head) {
    std::size_t line_start = head.find("\r\n");
    while (line_start != std::string_view::npos) {
        line_start += 2;
        std::size_t line_end = head.find("\r\n", line_start);
        if (line_end == std::string_view::npos || line_end == line_start) return std::nullopt;
        std::string_view line = head.substr(line_start, line_end - line_start);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equals_lower(line.substr(0, colon), "authorization")) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            return std::string(value);
        }
        line_start = line_end;
    }
    return std::nullopt;
}

// The bearer-token layer: every refusal is the bare 401, and nothing is logged.
std::optional<SessionCtx> authorise(const SessionRegistry& registry,
                                    const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    for (char c : *value) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
    }
    constexpr std::string_view SCHEME = "Bearer ";
    if (value->compare(0, SCHEME.size(), SCHEME) != 0) return std::nullopt;
    return registry.get(value->substr(SCHEME.size()));
}

}  // namespace

namespace {

TransportSettings& settings_cell() {
    static TransportSettings settings;
    return settings;
}

}  // namespace

const TransportSettings& transport_settings() { return settings_cell(); }

void set_transport_settings(const TransportSettings& settings) {
    std::promise<void> applied;
    net::post(io_context(), [&] {
        settings_cell() = settings;
        applied.set_value();
    });
    applied.get_future().wait();
}

net::io_context& io_context() { return io().context; }

// ---- Connection ----

Connection::Connection(tcp::socket socket, std::shared_ptr<ServerState> state)
    : socket_(std::move(socket)), state_(std::move(state)), keep_alive_(socket_.get_executor()) {}

void Connection::start() { read(); }

void Connection::read() {
    if (closed_ || reading_stopped_ || reading_) return;
    // A client that sends requests faster than they are answered waits for them.
    if (pending_.size() >= MAX_PENDING) return;
    reading_ = true;
    socket_.async_read_some(net::buffer(chunk_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                self->reading_ = false;
                                if (ec) {
                                    self->close();
                                    return;
                                }
                                self->in_.append(self->chunk_.data(), n);
                                self->parse();
                                self->read();
                            });
}

void Connection::parse() {
    while (!closed_ && !reading_stopped_ && !in_.empty()) {
        if (!parser_) {
            parser_.emplace();
            parser_->header_limit(HEADER_LIMIT);
            parser_->body_limit(BODY_LIMIT);
            authorization_.reset();
            head_.clear();
        }
        bool had_header = parser_->is_header_done();
        boost::system::error_code ec;
        std::size_t used = parser_->put(net::buffer(in_), ec);
        bool header_now = !had_header && parser_->is_header_done();
        // The parser takes a head that came in several reads field by field, so the fields it
        // took before the last read are kept for the Authorization field.
        if (!had_header) head_.append(in_, 0, used);
        if (header_now) {
            authorization_ = raw_authorization(head_);
            head_.clear();
        }
        in_.erase(0, used);
        // curl holds back a larger body until it hears it is wanted; when another response is
        // still going out it sends the body after its own short wait instead.
        if (header_now && !ec && !parser_->is_done() && !busy_ && pending_.empty() &&
            equals_lower(to_std(parser_->get()[http::field::expect]), "100-continue"))
            write("HTTP/1.1 100 Continue\r\n\r\n");
        if (ec == http::error::need_more) return;
        if (ec) {
            // The framing is lost: answer once the current response is out, then close.
            reading_stopped_ = true;
            int status = ec == http::error::body_limit ? 413 : 400;
            pending_.push_back(Request{{}, std::nullopt, status});
            next();
            return;
        }
        if (parser_->is_done()) {
            pending_.push_back(Request{parser_->release(), std::move(authorization_), 0});
            parser_.reset();
            next();
        } else if (used == 0) {
            return;
        }
    }
}

void Connection::next() {
    if (busy_ || closed_ || pending_.empty()) return;
    Request request = std::move(pending_.front());
    pending_.pop_front();
    read();
    busy_ = true;
    keep_open_ = request.parse_error == 0 && request.message.keep_alive();
    if (request.parse_error != 0) {
        respond(request.parse_error, {}, "");
        return;
    }
    serve(std::move(request));
}

// The boundary of one HTTP request: whatever its route throws becomes its own 500 (on "/mcp" with
// a JSON-RPC -32603 that names no request), and the connection and the server go on.
void Connection::serve(Request request) {
    const std::string_view target = to_std(request.message.target());
    const bool mcp = target.substr(0, target.find('?')) == "/mcp";
    try {
        route(std::move(request));
    } catch (...) {
        const std::string text = failure_text();
        log::warn(LOG_TARGET, "a request failed: {}", text);
        fail(500, mcp ? rpc_error(nullptr, -32603, text) : std::string());
    }
}

void Connection::route(Request request) {
    std::optional<SessionCtx> ctx = authorise(*state_->registry, request.authorization);
    if (!ctx) {
        respond(401, {}, "");
        return;
    }
    if (!loopback_authority(to_std(request.message[http::field::host]))) {
        respond(403, {}, "");
        return;
    }
    if (auto origin = request.message.find(http::field::origin);
        origin != request.message.end() && !loopback_origin(to_std(origin->value()))) {
        respond(403, {}, "");
        return;
    }
    std::string_view target = to_std(request.message.target());
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/mcp") {
        serve_mcp(*state_, shared_from_this(), request.message, std::move(*ctx));
    } else if (path == "/agent-approve") {
        if (request.message.method() != http::verb::post) {
            respond(405, {{"allow", "POST"}}, "");
            return;
        }
        approve(std::move(*ctx), std::move(request.message.body()));
    } else {
        respond(404, {}, "");
    }
}

// The gate may read the database before it parks on a card, so it starts on the worker pool;
// its reply comes back to the I/O thread.
//
// A gate that fails before it replies is answered 500, so the hook never waits on a reply that
// is not coming; only the first of the two ever reaches the connection.
void Connection::approve(SessionCtx ctx, std::string body) {
    std::weak_ptr<Connection> weak = weak_from_this();
    auto replied = std::make_shared<std::atomic<bool>>(false);
    auto finish = [weak, replied](int status, std::string text) {
        if (replied->exchange(true)) return;
        net::post(io_context(), [weak, status, text = std::move(text)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            if (status == 200)
                self->respond(200, {{"content-type", "application/json"}}, std::move(text));
            else
                self->fail(status, {});
        });
    };
    runtime::spawn([finish, ctx = std::move(ctx), body = std::move(body)]() mutable {
        try {
            agent_approve(ctx, std::move(body), [finish](json::OrderedJson reply) {
                // The reply's reason may quote the engine's own bytes (a failure's text).
                finish(200, reply.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace));
            });
        } catch (...) {
            log::warn(LOG_TARGET, "agent approval failed: {}", failure_text());
            finish(500, {});
        }
    });
}

void Connection::respond(int status, const Headers& headers, std::string body) {
    if (closed_ || !busy_ || streaming_) return;
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += "content-length: " + std::to_string(body.size()) + "\r\n";
    if (!keep_open_) out += "connection: close\r\n";
    out += "\r\n";
    out += body;
    write(std::move(out));
    finish_response();
}

void Connection::fail(int status, std::string body) {
    if (closed_ || !busy_) return;
    if (streaming_) {
        if (!body.empty()) stream_message(body);
        keep_open_ = false;
        close_stream();
        return;
    }
    Headers headers;
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    respond(status, headers, std::move(body));
}

void Connection::open_stream(const Headers& headers) {
    if (closed_ || !busy_ || streaming_) return;
    streaming_ = true;
    std::string out = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += "transfer-encoding: chunked\r\n";
    if (!keep_open_) out += "connection: close\r\n";
    out += "\r\n";
    out += chunk("retry: " + std::to_string(transport_settings().retry_ms) + "\n\n");
    write(std::move(out));
    arm_keep_alive();
}

// The last chunk of an event stream.
constexpr std::string_view END_OF_STREAM = "0\r\n\r\n";

void Connection::stream_message(const std::string& json_text) {
    if (closed_ || !streaming_) return;
    // An answer can be half a megabyte: its chunk is put together in one allocation and one copy.
    constexpr std::string_view HEAD = "event: message\ndata: ";
    const std::size_t size = HEAD.size() + json_text.size() + 2;
    char prefix[32];
    const int n = std::snprintf(prefix, sizeof prefix, "%zx\r\n", size);
    std::string out;
    // With room for the stream's closing chunk, which follows an answer at once and is appended
    // to it while it waits for the socket.
    out.reserve(static_cast<std::size_t>(n) + size + 2 + END_OF_STREAM.size());
    out.append(prefix, static_cast<std::size_t>(n));
    out.append(HEAD);
    out.append(json_text);
    out.append("\n\n\r\n");
    write(std::move(out));
}

void Connection::close_stream() {
    if (closed_ || !streaming_) return;
    streaming_ = false;
    keep_alive_.cancel();
    write(std::string(END_OF_STREAM));
    finish_response();
}

void Connection::arm_keep_alive() {
    keep_alive_.expires_after(transport_settings().keep_alive);
    keep_alive_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || !self->streaming_ || self->closed_) return;
        self->write(chunk(": keep-alive\n\n"));
        self->arm_keep_alive();
    });
}

void Connection::finish_response() {
    busy_ = false;
    if (!keep_open_) {
        reading_stopped_ = true;
        close_after_write_ = true;
        if (!writing_) close();
        return;
    }
    net::post(socket_.get_executor(), [self = shared_from_this()] {
        self->next();
        self->parse();
    });
}

// Everything a handler writes goes out in one send: the head and the events of an answer that
// is ready at once reach the client together.
void Connection::write(std::string data) {
    if (closed_) return;
    if (out_.empty())
        out_ = std::move(data);
    else
        out_ += data;
    if (writing_) return;
    writing_ = true;
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->flush(); });
}

void Connection::flush() {
    if (closed_) return;
    if (out_.empty()) {
        writing_ = false;
        if (close_after_write_) close();
        return;
    }
    sending_ = std::move(out_);
    out_.clear();
    net::async_write(socket_, net::buffer(sending_),
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                         if (ec) {
                             self->close();
                             return;
                         }
                         self->flush();
                     });
}

void Connection::close() {
    if (closed_) return;
    closed_ = true;
    streaming_ = false;
    keep_alive_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

// ---- Serving ----

namespace {

void accept(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<ServerState> state) {
    acceptor->async_accept([acceptor, state](boost::system::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;
        if (!ec) {
            // The library accepts without the close-on-exec flag; a child spawned meanwhile
            // is covered by the spawn, which closes all but its standard streams.
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            socket.set_option(tcp::no_delay(true), ec);
            std::make_shared<Connection>(std::move(socket), state)->start();
            accept(acceptor, state);
            return;
        }
        // Out of descriptors or a similar pressure: try again shortly instead of spinning.
        auto pause =
            std::make_shared<net::steady_timer>(acceptor->get_executor(), std::chrono::milliseconds(100));
        pause->async_wait([acceptor, state, pause](boost::system::error_code) { accept(acceptor, state); });
    });
}

}  // namespace

void serve(tcp::acceptor acceptor, std::shared_ptr<SessionRegistry> registry, db::Pool pool, App& app) {
    auto state = std::make_shared<ServerState>();
    state->registry = std::move(registry);
    state->tools = std::make_shared<const PelkoTools>(PelkoTools{&app, std::move(pool)});
    auto shared_acceptor = std::make_shared<tcp::acceptor>(std::move(acceptor));
    net::post(io_context(), [shared_acceptor, state] { accept(shared_acceptor, state); });
}

}  // namespace pelko::mcp_native::detail
