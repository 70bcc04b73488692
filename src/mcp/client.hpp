#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

// Our MCP client: JSON-RPC 2.0 sessions with a tool server over its standard input and output
// (a child process) or over the streamable HTTP transport, the initialisation handshake and the
// tool listing. Every error text this library writes begins with a tag naming where it arose
// ("[mcp_client::http] ..."), so a text shown to the user can be cleaned of them.
namespace pelko::mcp_client {

using Clock = std::chrono::steady_clock;
// Every blocking step of a session ends at its caller's deadline.
using Deadline = Clock::time_point;

// The protocol version offered in the handshake, and every version accepted in the answer.
inline constexpr std::string_view PROTOCOL_VERSION = "2025-06-18";
inline constexpr std::array<std::string_view, 3> SUPPORTED_VERSIONS = {"2025-06-18", "2025-03-26",
                                                                       "2024-11-05"};

// The start of every tag in this library's error texts.
inline constexpr std::string_view TAG_PREFIX = "[mcp_client::";

// The caller's deadline passed before the server answered.
class TimedOut : public Error {
public:
    TimedOut() : Error("[mcp_client::session] the deadline passed before the server answered") {}
};

// One tool as the server lists it: its name and description, and the whole definition it sent
// (title, schemas, annotations).
struct Tool {
    std::string name;
    std::optional<std::string> description;
    json::Json definition;
};

// What one listing of a server's tools keeps: the tools it could take, and for each listed item it
// could not (no object, a name no call could use, a description of another type, a definition
// nested too deep, a name listed before) why, by its place in the listing. A refused item costs
// only itself; the caller shows the reasons beside the tools.
struct ToolList {
    std::vector<Tool> tools;
    std::vector<std::string> refused;
};

// A tool's name the listing takes is a text of 1 to this many bytes, kept exactly as sent (it is
// what a call names), so one holding a NUL or a byte sequence read as U+FFFD is refused.
inline constexpr std::size_t MAX_TOOL_NAME_BYTES = 1024;
// A longer description is cut at a character boundary: it is only shown.
inline constexpr std::size_t MAX_TOOL_DESCRIPTION_BYTES = 64 * 1024;

// How deep one tool's definition may nest.
inline constexpr std::size_t MAX_TOOL_DEPTH = 64;
// What a listing reads a container nested past json::MAX_DEPTH as: an item holding one nests past
// MAX_TOOL_DEPTH by far, however deep in the message the item sits, and so is refused alone.
static_assert(MAX_TOOL_DEPTH + 8 < json::MAX_DEPTH);

// The most one message from a server may hold: a listing of a thousand tools with their schemas
// can pass the bound of other answers, and each of its items is bounded on its own as it is taken.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 64 * 1024 * 1024;

// A message text from a server as a value: bad bytes and lone surrogates read as U+FFFD (so they
// cost a text, not the message), a key sent twice keeps its last value, and a container nested
// past json::MAX_DEPTH is a discarded value in its place (so it costs the item holding it, not the
// message); fails on what is no JSON.
json::Json read_message(std::string_view text);

// How messages travel between the session and one server.
class Transport {
public:
    virtual ~Transport() = default;
    // Sends one message. What the server sends back (over HTTP, in the answer to this message)
    // arrives through receive().
    virtual void send(const json::Json& message, Deadline deadline) = 0;
    // The next message from the server. Throws TimedOut at the deadline.
    virtual json::Json receive(Deadline deadline) = 0;
    // The version the handshake settled on; HTTP sends it with every later request.
    virtual void set_protocol_version(const std::string& version) = 0;
    // Ends the connection: a child process is ended with its whole group, an HTTP session is
    // deleted. Never throws.
    virtual void close() noexcept = 0;
};

// A server to run as a child process: `command` is a path, or a name looked up in the PATH
// that `env` gives the child.
struct StdioParams {
    std::string command;
    std::vector<std::string> args;
    // Set on the child's environment in order, a later pair replacing an earlier one.
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> cwd;
};

// Starts the server in a process group of its own, its standard error drained. Throws when it
// cannot be started.
std::unique_ptr<Transport> spawn_stdio(const StdioParams& params);

// A server reached over HTTP; `headers` go with every request.
struct HttpParams {
    std::string url;
    std::vector<http_client::Header> headers;
};

// Nothing is sent before the first message.
std::unique_ptr<Transport> connect_http(HttpParams params);

// The messages of one event stream, fed in chunks as they arrive: the "data" of each event
// whose type is "message" (or not given), parsed as JSON; data that does not parse is passed over.
class EventStreamReader {
public:
    // The messages the chunk completes, in order.
    std::vector<json::Json> feed(std::string_view chunk);

private:
    void line(std::string_view text, std::vector<json::Json>& out);
    std::string pending_;
    // How much of pending_ is known to hold no line end.
    std::size_t scanned_ = 0;
    std::string data_;
    std::string event_;
    bool has_data_ = false;
};

// A session after its handshake. Closing it (or dropping it) closes its transport.
class Session {
public:
    // Sends "initialize" offering PROTOCOL_VERSION, checks the version of the answer and sends
    // "notifications/initialized".
    static Session initialize(std::unique_ptr<Transport> transport, Deadline deadline);

    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;
    ~Session();

    // Every tool of the server, following its cursors until the last page, in the order sent;
    // a cursor the server gave before ends the listing there, with a reason among the refused.
    ToolList list_all_tools(Deadline deadline);

    const std::string& protocol_version() const { return protocol_version_; }
    void close() noexcept;

private:
    explicit Session(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}
    // Sends the request and waits for its answer, answering what the server asks meanwhile.
    json::Json request(std::string_view method, json::Json params, Deadline deadline);
    void notify(std::string_view method, Deadline deadline);
    void answer_server_request(const json::Json& message, Deadline deadline);

    std::unique_ptr<Transport> transport_;
    std::int64_t next_id_ = 0;
    std::string protocol_version_;
};

}  // namespace pelko::mcp_client
