#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/tool_frame.hpp"

// The connection and MCP session types shared by the HTTP layer and the MCP transport. All of
// it lives on the I/O thread: completions from other threads are posted there first.
namespace pelko::mcp_native::detail {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct McpSession;

// Beast's views are Boost's own type in this Boost version.
inline std::string_view to_std(boost::beast::string_view view) { return {view.data(), view.size()}; }

struct ServerState {
    std::shared_ptr<SessionRegistry> registry;
    // One object serves every MCP session: it holds nothing but the app handle and the pool.
    std::shared_ptr<const PelkoTools> tools;
    std::unordered_map<std::string, std::shared_ptr<McpSession>> sessions;
};

struct Request {
    HttpRequest message;
    // The raw value of the first Authorization field.
    std::optional<std::string> authorization;
    // Set when the request could not be read: the status to answer before closing.
    int parse_error = 0;
};

// One TCP connection. Requests on it are answered in order; each response is either complete
// at once or an event stream that stays open until close_stream().
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state);
    void start();

    void respond(int status, const Headers& headers, std::string body);
    void open_stream(const Headers& headers);
    // One "message" event holding the JSON text.
    void stream_message(const std::string& json_text);
    void close_stream();
    bool streaming() const { return streaming_ && !closed_; }
    // Ends the request being answered after its handling failed: a response not yet begun is
    // `status` with `body` (JSON when not empty); an event stream already open gets `body` as its
    // last message, and the connection then closes, so that nothing the failed request left
    // behind can write into an answer to the next one. A request answered already is left alone.
    void fail(int status, std::string body);

private:
    void read();
    void parse();
    void next();
    void route(Request request);
    void serve(Request request);
    void approve(SessionCtx ctx, std::string body);
    void arm_keep_alive();
    void finish_response();
    void write(std::string data);
    void flush();
    void close();

    boost::asio::ip::tcp::socket socket_;
    std::shared_ptr<ServerState> state_;
    boost::asio::steady_timer keep_alive_;
    std::array<char, 16 * 1024> chunk_{};
    std::string in_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::optional<std::string> authorization_;
    // The part of the head the parser has taken so far, while the head is not yet complete.
    std::string head_;
    std::deque<Request> pending_;
    // Written but not yet sent, and the text of the send in progress.
    std::string out_;
    std::string sending_;
    bool reading_ = false;
    bool reading_stopped_ = false;
    bool busy_ = false;
    bool keep_open_ = true;
    bool streaming_ = false;
    bool writing_ = false;
    bool close_after_write_ = false;
    bool closed_ = false;
};

// Where the answers of one POST go: a request's answer as the one message of its event stream,
// or the answers of a batch gathered into one array, sent once the last one is in. Once it has
// finished it never touches the connection again, which may by then answer its next request.
class Reply {
public:
    // `slots` answers are awaited; a single request has one and is answered without the array.
    Reply(std::weak_ptr<Connection> stream, std::size_t slots, bool batch);
    // The answer in `slot`; none for a request whose caller no longer wants it, which a single
    // request's stream then ends without and a batch's array leaves out. Only a slot's first
    // answer counts: a request whose handling failed after it was answered keeps that answer.
    void answer(std::size_t slot, std::optional<std::string> message);
    // The session ended: the stream ends without the answers still missing.
    void close();

private:
    std::weak_ptr<Connection> stream_;
    std::vector<std::optional<std::string>> answers_;
    std::vector<bool> answered_;
    std::size_t missing_;
    bool batch_;
    bool done_ = false;
};

// A request being answered: the text of its JSON-RPC id, which a cancellation names, and the
// place of its answer.
struct PendingRequest {
    std::string id_text;
    std::shared_ptr<Reply> reply;
    std::size_t slot = 0;
};

// One MCP session of the streamable HTTP transport, named by its Mcp-Session-Id.
struct McpSession {
    explicit McpSession(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}

    std::string id;
    std::string protocol_version;
    bool initialized = false;
    bool closed = false;
    std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
    // Requests still being answered; while any is, the session is never idle.
    int in_flight = 0;
    // Requests whose answer is still wanted, by serial.
    std::map<std::uint64_t, PendingRequest> requests;
    std::uint64_t next_serial = 0;
    std::weak_ptr<Connection> get_stream;
    boost::asio::steady_timer timer;
    // Bumped on every re-arm, so a wake-up already queued for an older deadline is ignored.
    std::uint64_t timer_generation = 0;
};

// A JSON-RPC error message, written so that a text quoting outside bytes still makes valid JSON.
std::string rpc_error(const json::Json& id, int code, std::string_view message);

// Inside a catch block: what was thrown, as a request's error answer and the log name it
// ("Internal error: ..."), valid UTF-8 and bounded whatever the exception held.
std::string failure_text();

// "/mcp": POST messages, GET the session's event stream, DELETE the session.
void serve_mcp(ServerState& state, const std::shared_ptr<Connection>& connection, const HttpRequest& request,
               SessionCtx ctx);

}  // namespace pelko::mcp_native::detail
