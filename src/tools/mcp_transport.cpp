// The MCP streamable HTTP transport behind "/mcp": stateful sessions named by the Mcp-Session-Id
// header, answers to POSTed requests as event streams, the session's own GET stream, DELETE, the
// protocol-version handshake and the session timers. Requests are JSON-RPC 2.0 messages.

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "build_config.hpp"
#include "tools/mcp_http_internal.hpp"
#include "tools/mcp_transport_internal.hpp"
#include "util/log.hpp"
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

bool supported_version(std::string_view version) {
    return std::find(PROTOCOL_VERSIONS.begin(), PROTOCOL_VERSIONS.end(), version) != PROTOCOL_VERSIONS.end();
}

OrderedJson error_object(int code, std::string_view message) {
    return OrderedJson{{"code", code}, {"message", message}};
}

std::string error_message(const json::Json& id, int code, std::string_view message) {
    return OrderedJson{{"jsonrpc", "2.0"}, {"id", id}, {"error", error_object(code, message)}}.dump();
}

std::string result_message(const json::Json& id, OrderedJson result) {
    return OrderedJson{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}.dump();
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
    for (auto& [serial, entry] : session->requests)
        if (auto stream = entry.second.lock()) stream->close_stream();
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
    out += OrderedJson(id).dump();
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
        std::shared_ptr<Connection> stream = entry->second.second.lock();
        session->requests.erase(entry);
        if (stream) {
            if (const auto* result = std::get_if<ToolResult>(&outcome))
                stream->stream_message(tool_result_message(id, *result));
            else {
                const auto& error = std::get<ToolError>(outcome);
                stream->stream_message(error_message(id, error.code, error.message));
            }
            stream->close_stream();
        }
    }
    arm(state, session);
}

void call(ServerState& state, const std::shared_ptr<McpSession>& session,
          const std::shared_ptr<Connection>& connection, const json::Json& id, const json::Json& params,
          SessionCtx ctx) {
    auto answer_now = [&](int code, std::string message) {
        connection->stream_message(error_message(id, code, message));
        connection->close_stream();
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
    session->requests.emplace(serial, std::make_pair(id.dump(), std::weak_ptr<Connection>(connection)));
    ++session->in_flight;
    arm(state, session);

    std::shared_ptr<const PelkoTools> tools = state.tools;
    // A tool that answers at once, on the I/O thread, finishes its request there and then, so
    // that its answer goes out in the same send as the stream's head; one answering from another
    // thread hands the answer to the I/O thread.
    Done done = [&state, weak = std::weak_ptr<McpSession>(session), serial, id, tools](ToolOutcome outcome) {
        net::dispatch(io_context(), [&state, weak, serial, id, outcome = std::move(outcome)] {
            if (auto session = weak.lock()) finish_request(state, session, serial, id, outcome);
        });
    };
    try {
        call_tool(*tools, params["name"].get<std::string>(), std::move(tool_call), done);
    } catch (const std::exception& e) {
        done(ToolError{INTERNAL_ERROR, e.what()});
    }
}

void handle_request(ServerState& state, const std::shared_ptr<McpSession>& session,
                    const std::shared_ptr<Connection>& connection, const json::Json& message,
                    SessionCtx ctx) {
    const json::Json& id = message["id"];
    const std::string method = message["method"].get<std::string>();
    static const json::Json no_params = json::Json::object();
    const json::Json& params = message.contains("params") ? message["params"] : no_params;

    connection->open_stream({});
    if (method == "tools/call") {
        call(state, session, connection, id, params, std::move(ctx));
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
    connection->stream_message(answer);
    connection->close_stream();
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
                if (it->second.first == wanted) {
                    if (auto stream = it->second.second.lock()) stream->close_stream();
                    it = session->requests.erase(it);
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
        refuse(connection, 400, -32000, "Bad Request: Unsupported protocol version: " + version);
        return nullptr;
    }
    return it->second;
}

void post(ServerState& state, const std::shared_ptr<Connection>& connection, const HttpRequest& request,
          SessionCtx ctx) {
    // A member named twice counts once, with its last value.
    json::Json message = json::Json::parse(request.body(), nullptr, false);
    if (message.is_discarded()) {
        refuse(*connection, 400, -32700, "Parse error: the body is not JSON");
        return;
    }
    if (!message.is_object() || message.value("jsonrpc", json::Json()) != "2.0") {
        refuse(*connection, 400, -32600, "Invalid Request: one JSON-RPC 2.0 message expected");
        return;
    }
    bool has_method = message.contains("method") && message["method"].is_string();
    bool has_id = message.contains("id") && (message["id"].is_string() || message["id"].is_number_integer());
    bool is_response = !has_method && has_id && (message.contains("result") || message.contains("error"));
    if (!has_method && !is_response) {
        refuse(*connection, 400, -32600, "Invalid Request: one JSON-RPC 2.0 message expected");
        return;
    }
    if (has_method && has_id && message["method"] == "initialize" && !request.count("mcp-session-id")) {
        initialize(state, connection, message);
        return;
    }

    std::shared_ptr<McpSession> session = named_session(state, *connection, request);
    if (!session) return;
    if (is_response) {
        // The server asks the client nothing, so a response answers nothing of ours.
        connection->respond(202, {}, "");
        arm(state, session);
    } else if (!has_id) {
        handle_notification(state, session, message);
        connection->respond(202, {}, "");
    } else {
        handle_request(state, session, connection, message, std::move(ctx));
    }
}

}  // namespace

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
