// The MCP streamable HTTP transport behind "/mcp": stateful sessions named by the Mcp-Session-Id
// header, answers to POSTed requests as event streams, the session's own GET stream, DELETE, the
// protocol-version handshake and the session timers. Requests are JSON-RPC 2.0 messages.

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <variant>

#include "build_config.hpp"
#include "tools/mcp_http_internal.hpp"
#include "tools/mcp_transport_internal.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace pelko::mcp_native::detail {

namespace net = boost::asio;
namespace http = boost::beast::http;
using json::OrderedJson;

namespace {

constexpr std::string_view LOG_TARGET = "pelko_lib::mcp_native";

// Newest first: a client asking for one of these gets it, any other gets the newest.
constexpr std::array<std::string_view, 4> PROTOCOL_VERSIONS = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                               "2024-11-05"};

// The one revision whose servers must take JSON-RPC batches: the one before it has none and the
// next one took them out again, so a session of any other revision is sent single messages only.
constexpr std::string_view BATCH_VERSION = "2025-03-26";

bool supported_version(std::string_view version) {
    return std::find(PROTOCOL_VERSIONS.begin(), PROTOCOL_VERSIONS.end(), version) != PROTOCOL_VERSIONS.end();
}

// Every answer is written so: a text in it may quote outside bytes (a tool's message, a header
// echoed back), and the library's own writer would throw on one that is not UTF-8 instead.
std::string dump(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

OrderedJson error_object(int code, std::string_view message) {
    return OrderedJson{{"code", code}, {"message", message}};
}

std::string error_message(const json::Json& id, int code, std::string_view message) {
    return dump(OrderedJson{{"jsonrpc", "2.0"}, {"id", id}, {"error", error_object(code, message)}});
}

std::string result_message(const json::Json& id, OrderedJson result) {
    return dump(OrderedJson{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

// The id of a message, when it is one a JSON-RPC answer may name; null otherwise.
json::Json id_of(const json::Json& message) {
    if (!message.is_object()) return nullptr;
    const auto id = message.find("id");
    if (id == message.end() || !(id->is_string() || id->is_number_integer())) return nullptr;
    return *id;
}

// Every method of this server takes its params as an object, or none at all.
bool params_acceptable(const json::Json& message) {
    const auto params = message.find("params");
    return params == message.end() || params->is_object();
}

constexpr std::string_view PARAMS_NOT_AN_OBJECT = "Invalid params: params must be an object";

// Handles one message of a POST inside its own boundary: whatever its handling throws becomes
// the answer in its slot, so that neither the other messages of its batch nor the server go
// with it. A request answered before the failure keeps its answer.
template <class F>
void answer_alone(const std::shared_ptr<Reply>& reply, std::size_t slot, const json::Json& id, F&& step) {
    try {
        step();
    } catch (...) {
        const std::string text = failure_text();
        log::warn(LOG_TARGET, "request {}: {}", dump(id), text);
        if (reply) reply->answer(slot, error_message(id, INTERNAL_ERROR, text));
    }
}

// A transport-level refusal: the status with a JSON-RPC error that names no request.
void refuse(Connection& connection, int status, int code, std::string_view message) {
    connection.respond(status, {{"content-type", "application/json"}}, error_message(nullptr, code, message));
}

void close_session(ServerState& state, const std::shared_ptr<McpSession>& session) {
    if (session->closed) return;
    session->closed = true;
    session->timer.cancel();
    state.sessions.erase(session->id);
    if (auto stream = session->get_stream.lock()) stream->close_stream();
    for (auto& [serial, entry] : session->requests) entry.reply->close();
    session->requests.clear();
}

// Closes the session once it has been quiet for the idle time (or, before the client said it is
// initialised, once the initialisation wait has passed); never while a request is answered.
void arm(ServerState& state, const std::shared_ptr<McpSession>& session) {
    std::uint64_t generation = ++session->timer_generation;
    session->timer.cancel();
    if (session->closed || session->in_flight > 0) return;
    const TransportSettings& settings = transport_settings();
    if (session->initialized)
        session->timer.expires_after(settings.idle);
    else
        session->timer.expires_at(session->created + settings.init_wait);
    session->timer.async_wait(
        [&state, weak = std::weak_ptr<McpSession>(session), generation](boost::system::error_code ec) {
            auto session = weak.lock();
            if (ec || !session || session->timer_generation != generation || session->in_flight > 0) return;
            close_session(state, session);
        });
}

// The result of a successful tools/call, {"content":[{"type":"text","text":...}],"isError":false},
// in its JSON-RPC message, written straight out: the tool's answer is escaped once more into the
// envelope without a copy into a JSON tree, unless the tool wrote it escaped already.
std::string tool_result_message(const json::Json& id, const ToolResult& result) {
    std::string out;
    // The escapes make the text longer; one allocation holds most answers whole.
    out.reserve(result.text.size() + (result.quoted ? 0 : result.text.size() / 4) + 128);
    out += R"({"jsonrpc":"2.0","id":)";
    out += dump(id);
    out += R"(,"result":{"content":[{"type":"text","text":)";
    if (result.quoted) {
        out += '"';
        out += result.text;
        out += '"';
    } else {
        json::append_quoted(out, result.text);
    }
    out += R"(}],"isError":false}})";
    return out;
}

OrderedJson tools_list() {
    OrderedJson tools = OrderedJson::array();
    for (const ToolDescriptor& descriptor : tool_router().list()) tools.push_back(descriptor.to_json());
    return OrderedJson{{"tools", std::move(tools)}};
}

OrderedJson initialize_result(const std::string& version) {
    return OrderedJson{{"protocolVersion", version},
                       {"capabilities", {{"tools", OrderedJson::object()}}},
                       {"serverInfo", {{"name", "tavlin-native-tools"}, {"version", build::APP_VERSION}}},
                       {"instructions", server_instructions()}};
}

// The answer of a request that finished, on the I/O thread.
void finish_request(ServerState& state, const std::shared_ptr<McpSession>& session, std::uint64_t serial,
                    const json::Json& id, const ToolOutcome& outcome) {
    --session->in_flight;
    auto entry = session->requests.find(serial);
    if (entry != session->requests.end()) {
        PendingRequest pending = std::move(entry->second);
        session->requests.erase(entry);
        answer_alone(pending.reply, pending.slot, id, [&] {
            if (const auto* result = std::get_if<ToolResult>(&outcome)) {
                pending.reply->answer(pending.slot, tool_result_message(id, *result));
            } else {
                const auto& error = std::get<ToolError>(outcome);
                pending.reply->answer(pending.slot, error_message(id, error.code, error.message));
            }
        });
    }
    arm(state, session);
}

void call(ServerState& state, const std::shared_ptr<McpSession>& session, const std::shared_ptr<Reply>& reply,
          std::size_t slot, const json::Json& id, const json::Json& params, SessionCtx ctx) {
    auto answer_now = [&](int code, std::string message) {
        reply->answer(slot, error_message(id, code, message));
    };
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
        answer_now(INVALID_PARAMS, "invalid params: tools/call needs a tool name");
        return;
    }
    ToolCall tool_call;
    tool_call.session = std::move(ctx);
    if (auto arguments = params.find("arguments"); arguments != params.end() && !arguments->is_null()) {
        if (!arguments->is_object()) {
            answer_now(INVALID_PARAMS, "failed to deserialize parameters: invalid type: " +
                                           json::unexpected(*arguments) + ", expected a map");
            return;
        }
        tool_call.arguments = *arguments;
    }

    std::uint64_t serial = ++session->next_serial;
    session->requests.emplace(serial, PendingRequest{dump(id), reply, slot});
    ++session->in_flight;
    arm(state, session);

    std::shared_ptr<const PelkoTools> tools = state.tools;
    // A tool that answers at once, on the I/O thread, finishes its request there and then, so
    // that its answer goes out in the same send as the stream's head; one answering from another
    // thread hands the answer to the I/O thread.
    //
    // A body that throws after it answered must not finish its request twice: the session would
    // count one request fewer in flight than it has.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    Done done = [&state, weak = std::weak_ptr<McpSession>(session), serial, id, tools,
                 finished](ToolOutcome outcome) {
        if (finished->exchange(true)) return;
        net::dispatch(io_context(), [&state, weak, serial, id, outcome = std::move(outcome)] {
            if (auto session = weak.lock()) finish_request(state, session, serial, id, outcome);
        });
    };
    try {
        call_tool(*tools, params["name"].get<std::string>(), std::move(tool_call), done);
    } catch (const std::exception& e) {
        done(ToolError{INTERNAL_ERROR, unicode::excerpt(e.what())});
    } catch (...) {
        done(ToolError{INTERNAL_ERROR, failure_text()});
    }
}

void handle_request(ServerState& state, const std::shared_ptr<McpSession>& session,
                    const std::shared_ptr<Reply>& reply, std::size_t slot, const json::Json& message,
                    SessionCtx ctx) {
    const json::Json& id = message["id"];
    const std::string method = message["method"].get<std::string>();
    if (!params_acceptable(message)) {
        reply->answer(slot, error_message(id, INVALID_PARAMS, PARAMS_NOT_AN_OBJECT));
        arm(state, session);
        return;
    }
    static const json::Json no_params = json::Json::object();
    const json::Json& params = message.contains("params") ? message["params"] : no_params;

    if (method == "tools/call") {
        call(state, session, reply, slot, id, params, std::move(ctx));
        return;
    }
    std::string answer;
    if (method == "ping")
        answer = result_message(id, OrderedJson::object());
    else if (method == "tools/list")
        answer = result_message(id, tools_list());
    else if (method == "initialize")
        answer = error_message(id, -32600, "Invalid Request: Server already initialized");
    else
        answer = error_message(id, -32601, "Method not found");
    reply->answer(slot, std::move(answer));
    arm(state, session);
}

void handle_notification(ServerState& state, const std::shared_ptr<McpSession>& session,
                         const json::Json& message) {
    const std::string method = message["method"].get<std::string>();
    if (method == "notifications/initialized") {
        session->initialized = true;
        log::info(LOG_TARGET, "client initialized");
    } else if (method == "notifications/cancelled") {
        // The client no longer wants the answer: end its stream now and drop the answer when
        // the body finishes.
        const json::Json* params = message.contains("params") ? &message["params"] : nullptr;
        if (params && params->is_object() && params->contains("requestId")) {
            std::string wanted = (*params)["requestId"].dump();
            for (auto it = session->requests.begin(); it != session->requests.end();) {
                if (it->second.id_text == wanted) {
                    std::shared_ptr<Reply> reply = it->second.reply;
                    const std::size_t slot = it->second.slot;
                    it = session->requests.erase(it);
                    reply->answer(slot, std::nullopt);
                } else {
                    ++it;
                }
            }
        }
    }
    arm(state, session);
}

void initialize(ServerState& state, const std::shared_ptr<Connection>& connection,
                const json::Json& message) {
    auto session = std::make_shared<McpSession>(io_context().get_executor());
    session->id = uuid::random_v4();
    std::string asked;
    if (const json::Json& params = message.contains("params") ? message["params"] : json::Json();
        params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string())
        asked = params["protocolVersion"].get<std::string>();
    session->protocol_version = supported_version(asked) ? asked : std::string(PROTOCOL_VERSIONS.front());
    state.sessions.emplace(session->id, session);

    connection->open_stream({{"mcp-session-id", session->id}});
    connection->stream_message(result_message(message["id"], initialize_result(session->protocol_version)));
    connection->close_stream();
    arm(state, session);
}

std::string header(const HttpRequest& request, std::string_view name) {
    auto it = request.find(boost::beast::string_view(name.data(), name.size()));
    return it == request.end() ? std::string() : std::string(to_std(it->value()));
}

// The session a request names, or the refusal already sent.
std::shared_ptr<McpSession> named_session(ServerState& state, Connection& connection,
                                          const HttpRequest& request) {
    std::string id = header(request, "mcp-session-id");
    if (id.empty()) {
        refuse(connection, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
        return nullptr;
    }
    auto it = state.sessions.find(id);
    if (it == state.sessions.end()) {
        refuse(connection, 404, -32001, "Session not found");
        return nullptr;
    }
    std::string version = header(request, "mcp-protocol-version");
    if (!version.empty() && !supported_version(version)) {
        refuse(connection, 400, -32000,
               "Bad Request: Unsupported protocol version: " + unicode::excerpt(version));
        return nullptr;
    }
    return it->second;
}

enum class Kind { Request, Notification, Response };

// What a message is, or why it is no JSON-RPC 2.0 message (the text of its -32600).
std::variant<Kind, std::string> kind_of(const json::Json& message) {
    if (!message.is_object() || message.value("jsonrpc", json::Json()) != "2.0")
        return std::string("Invalid Request: one JSON-RPC 2.0 message expected");
    // An id of another type is no absent id: taken for a notification, the request would run
    // and its caller wait for an answer that never comes.
    const bool has_id = message.contains("id");
    if (has_id && !message["id"].is_string() && !message["id"].is_number_integer())
        return std::string("Invalid Request: the id must be a string or an integer");
    const bool has_method = message.contains("method") && message["method"].is_string();
    if (has_method) return has_id ? Kind::Request : Kind::Notification;
    if (has_id && (message.contains("result") || message.contains("error"))) return Kind::Response;
    return std::string("Invalid Request: one JSON-RPC 2.0 message expected");
}

// A batch: its requests are answered together, in their order, as one array in one event; its
// notifications and responses have no place there, and a batch of only those is answered 202.
// An element that is no message is answered in its place with -32600 under a null id.
void post_batch(ServerState& state, const std::shared_ptr<Connection>& connection, const HttpRequest& request,
                const json::Json& batch, const SessionCtx& ctx) {
    std::shared_ptr<McpSession> session = named_session(state, *connection, request);
    if (!session) return;
    if (session->protocol_version != BATCH_VERSION) {
        refuse(*connection, 400, -32600, "Invalid Request: one JSON-RPC 2.0 message expected");
        return;
    }
    if (batch.empty()) {
        refuse(*connection, 400, -32600, "Invalid Request: an empty batch");
        return;
    }
    std::vector<std::variant<Kind, std::string>> kinds;
    std::size_t slots = 0;
    for (const json::Json& element : batch) {
        kinds.push_back(kind_of(element));
        const Kind* kind = std::get_if<Kind>(&kinds.back());
        if (kind == nullptr || *kind == Kind::Request) ++slots;
    }
    std::shared_ptr<Reply> reply;
    if (slots > 0) {
        connection->open_stream({});
        reply = std::make_shared<Reply>(connection, slots, true);
    }
    std::size_t slot = 0;
    for (std::size_t at = 0; at < batch.size(); ++at) {
        if (const auto* refusal = std::get_if<std::string>(&kinds[at])) {
            reply->answer(slot++, error_message(nullptr, -32600, *refusal));
            continue;
        }
        switch (std::get<Kind>(kinds[at])) {
            case Kind::Request: {
                const std::size_t own = slot++;
                answer_alone(reply, own, batch[at]["id"],
                             [&] { handle_request(state, session, reply, own, batch[at], ctx); });
                break;
            }
            case Kind::Notification:
                answer_alone(nullptr, 0, nullptr, [&] { handle_notification(state, session, batch[at]); });
                break;
            case Kind::Response:
                arm(state, session);
                break;
        }
    }
    if (slots == 0) connection->respond(202, {}, "");
}

void post_message(ServerState& state, const std::shared_ptr<Connection>& connection,
                  const HttpRequest& request, const json::Json& message, SessionCtx ctx) {
    if (message.is_array()) {
        post_batch(state, connection, request, message, ctx);
        return;
    }
    const std::variant<Kind, std::string> classified = kind_of(message);
    if (const auto* refusal = std::get_if<std::string>(&classified)) {
        refuse(*connection, 400, -32600, *refusal);
        return;
    }
    const Kind kind = std::get<Kind>(classified);
    if (kind == Kind::Request && message["method"] == "initialize" && !request.count("mcp-session-id")) {
        // No session is opened for an initialize it cannot read.
        if (!params_acceptable(message)) {
            connection->respond(400, {{"content-type", "application/json"}},
                                error_message(message["id"], INVALID_PARAMS, PARAMS_NOT_AN_OBJECT));
            return;
        }
        initialize(state, connection, message);
        return;
    }

    std::shared_ptr<McpSession> session = named_session(state, *connection, request);
    if (!session) return;
    switch (kind) {
        case Kind::Response:
            // The server asks the client nothing, so a response answers nothing of ours.
            connection->respond(202, {}, "");
            arm(state, session);
            break;
        case Kind::Notification:
            handle_notification(state, session, message);
            connection->respond(202, {}, "");
            break;
        case Kind::Request: {
            connection->open_stream({});
            auto reply = std::make_shared<Reply>(connection, 1, false);
            answer_alone(reply, 0, message["id"],
                         [&] { handle_request(state, session, reply, 0, message, std::move(ctx)); });
            break;
        }
    }
}

// The boundary of one POST: a body that cannot be read is answered -32700, and whatever its
// handling throws outside the boundary of each message is answered -32603 under the message's id
// where it has one.
void post(ServerState& state, const std::shared_ptr<Connection>& connection, const HttpRequest& request,
          SessionCtx ctx) {
    // The socket's reader: a member named twice, a raw NUL or trailing text refuse the body, so
    // that both ways in read one request the same.
    json::Json message;
    try {
        message = json::parse_strict(request.body());
    } catch (const json::ReadError& e) {
        refuse(*connection, 400, -32700, "Parse error: " + e.message());
        return;
    }
    try {
        post_message(state, connection, request, message, std::move(ctx));
    } catch (...) {
        const std::string text = failure_text();
        log::warn(LOG_TARGET, "a POST failed: {}", text);
        connection->fail(500, error_message(id_of(message), INTERNAL_ERROR, text));
    }
}

}  // namespace

Reply::Reply(std::weak_ptr<Connection> stream, std::size_t slots, bool batch)
    : stream_(std::move(stream)), answers_(slots), answered_(slots, false), missing_(slots), batch_(batch) {}

void Reply::answer(std::size_t slot, std::optional<std::string> message) {
    if (done_ || slot >= answers_.size() || answered_[slot]) return;
    answered_[slot] = true;
    answers_[slot] = std::move(message);
    if (--missing_ > 0) return;
    done_ = true;
    std::shared_ptr<Connection> stream = stream_.lock();
    if (!stream) return;
    if (!batch_) {
        if (answers_[0]) stream->stream_message(*answers_[0]);
    } else {
        std::string array;
        for (const std::optional<std::string>& answer : answers_) {
            if (!answer) continue;
            array += array.empty() ? '[' : ',';
            array += *answer;
        }
        // A batch whose every request was cancelled has no answer to send, not even an empty array.
        if (!array.empty()) stream->stream_message(array + ']');
    }
    stream->close_stream();
}

void Reply::close() {
    if (done_) return;
    done_ = true;
    if (std::shared_ptr<Connection> stream = stream_.lock()) stream->close_stream();
}

std::string rpc_error(const json::Json& id, int code, std::string_view message) {
    return error_message(id, code, message);
}

std::string failure_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return "Internal error: " + unicode::excerpt(e.what());
    } catch (...) {
        return "Internal error";
    }
}

void serve_mcp(ServerState& state, const std::shared_ptr<Connection>& connection, const HttpRequest& request,
               SessionCtx ctx) {
    switch (request.method()) {
        case http::verb::post:
            post(state, connection, request, std::move(ctx));
            return;
        case http::verb::get: {
            std::shared_ptr<McpSession> session = named_session(state, *connection, request);
            if (!session) return;
            if (auto open = session->get_stream.lock(); open && open->streaming()) {
                refuse(*connection, 409, -32000, "Conflict: only one event stream is allowed per session");
                return;
            }
            // The server sends nothing of its own accord; the stream carries the keep-alives until
            // the session ends.
            session->get_stream = connection;
            connection->open_stream({{"mcp-session-id", session->id}});
            return;
        }
        case http::verb::delete_: {
            std::shared_ptr<McpSession> session = named_session(state, *connection, request);
            if (!session) return;
            close_session(state, session);
            connection->respond(200, {}, "");
            return;
        }
        default:
            connection->respond(405, {{"allow", "GET, POST, DELETE"}}, "");
    }
}

}  // namespace pelko::mcp_native::detail
