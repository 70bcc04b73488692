#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "tools/mcp_native.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

// What every native tool shares: its descriptor and input schema, the reading of its
// arguments into its parameter record, its one text result, its errors, and the router that
// finds a tool by its exact name. The tool groups live with the areas whose data they touch, and
// each area registers its group here at start-up.
//
// Tools complete through a callback, so a tool that waits for the user (ask_user) parks
// without holding a thread; a tool whose body is plain blocking code runs it on the worker
// pool through blocking_tool().
namespace pelko::mcp_native {

inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

// The protocol's error object of a failed call: "code" and "message", no "data".
struct ToolError {
    int code = INTERNAL_ERROR;
    std::string message;
};

// A successful call: one text item holding the text, "isError" false, no structured content.
struct ToolResult {
    std::string text;
    // Whether `text` is held already escaped as the content of a JSON string (without its quotes),
    // the form the message that carries it needs: a long answer is written so, sparing the
    // transport a second pass over half a megabyte.
    bool quoted = false;
    // The text itself, in either form.
    std::string plain() const;
};

using ToolOutcome = std::variant<ToolResult, ToolError>;
// Called exactly once per call, from any thread.
using Done = std::function<void(ToolOutcome)>;

// The server object of one MCP session: what every tool body reaches.
struct PelkoTools {
    App* app = nullptr;
    db::Pool pool;
};

// One tools/call as a body receives it.
struct ToolCall {
    // Set by the bearer-token layer; absent on a request that carried none.
    std::optional<SessionCtx> session;
    // The call's "arguments" object; an empty object when the request had none.
    json::Json arguments = json::Json::object();
};

// The tool's record for tools/list.
struct ToolDescriptor {
    std::string name;
    std::string description;
    // Shared: a record's schema is generated once per process.
    std::shared_ptr<const json::OrderedJson> input_schema;
    bool read_only = false;
    // Before "inputSchema" and "annotations", which its writer adds.
    static constexpr auto FIELDS = std::tuple{
        record::field("name", &ToolDescriptor::name),
        record::field("description", &ToolDescriptor::description),
    };
    // {"name","description","inputSchema"[,"annotations":{"readOnlyHint":true}]}.
    json::OrderedJson to_json() const;
};

using ToolHandler = std::function<void(const PelkoTools& tools, ToolCall call, Done done)>;

struct Route {
    ToolDescriptor descriptor;
    ToolHandler handler;
};

class ToolRouter {
public:
    void add(Route route);
    // By exact, case-sensitive name.
    const Route* find(std::string_view name) const;
    // The descriptors sorted by name in ascending byte order.
    std::vector<ToolDescriptor> list() const;

private:
    std::vector<Route> routes_;
};

// A tool group of an area above the tool server: adds the area's routes to a router being built.
using ToolGroup = std::function<void(ToolRouter& router)>;

// How an area offers its tools: each group is registered once at start-up, before any session
// starts, and every router built afterwards holds it.
void register_tools(ToolGroup group);

// The server's own tools (ask_user, generate_ulid), then the routes of every registered group.
ToolRouter tool_router();

// Dispatches through a router built for the call: -32602 "tool not found" for an unknown
// name, else the tool's handler.
void call_tool(const PelkoTools& tools, const std::string& name, ToolCall call, Done done);

// The instructions sent in the initialize result.
std::string_view server_instructions();

// ---- Input schemas (JSON Schema draft 2020-12) ----

// {"type":"object","properties":{}}: the schema of a tool without arguments.
std::shared_ptr<const json::OrderedJson> empty_input_schema();

// One field of a parameter record as its schema describes it.
struct SchemaField {
    std::string name;
    // The property schema without "description" and "default": {"type":"string"},
    // {"type":["string","null"]}, {"type":"array","items":{"$ref":"#/$defs/X"}}, ...
    json::OrderedJson type;
    std::optional<std::string> description;
    // Set for a field that may be left out: its default value (null for a nullable field).
    std::optional<json::OrderedJson> default_value;
};

// A named record: its fields in declaration order, and the records it nests (put under
// "$defs").
struct SchemaRecord {
    std::string title;
    std::optional<std::string> description;
    std::vector<SchemaField> fields;
    std::vector<const SchemaRecord*> defs;
};

// The usual fields: a required text, and the nullable optional kinds (default null).
SchemaField required_text(std::string name, std::optional<std::string> description);
SchemaField nullable_text(std::string name, std::optional<std::string> description);
SchemaField nullable_int64(std::string name, std::optional<std::string> description);
SchemaField nullable_bool(std::string name, std::optional<std::string> description);
// A free-form object: any members.
SchemaField nullable_object(std::string name, std::optional<std::string> description);

// The record's schema, generated once per process and shared by every descriptor using it.
std::shared_ptr<const json::OrderedJson> shared_schema(const SchemaRecord& record);

// A nullable optional member that may also be given under a second name, which the agent is
// told to pass; the record's own name wins when both are given.
template <class T>
std::optional<T> optional_or_alias(const json::ObjectReader& reader, std::string_view name,
                                   std::string_view alias) {
    const json::Json* member = reader.find(name);
    if (member == nullptr || member->is_null()) member = reader.find(alias);
    if (member == nullptr || member->is_null()) return std::nullopt;
    return json::read<T>(*member);
}

// The draft 2020-12 root schema of the record: "$schema", "title", "type" "object",
// "properties", "required" (omitted when empty), "$defs" when it nests records.
json::OrderedJson build_schema(const SchemaRecord& record);

// ---- Reading arguments and answering ----

// A parameter record: `static T read(const json::Json& arguments)` throwing json::ReadError
// with the reader's message, and `static std::shared_ptr<const json::OrderedJson> schema()`
// cached once per process.
template <class T>
using TypedBody = std::function<void(const PelkoTools&, const ToolCall&, T, Done)>;

// Reads the arguments into T before the body runs; a reading failure answers -32602
// "failed to deserialize parameters: {}".
template <class T>
ToolHandler typed(TypedBody<T> body) {
    return [body = std::move(body)](const PelkoTools& tools, ToolCall call, Done done) {
        std::optional<T> args;
        try {
            args.emplace(T::read(call.arguments));
        } catch (const json::ReadError& e) {
            done(ToolError{INVALID_PARAMS, "failed to deserialize parameters: " + e.message()});
            return;
        }
        body(tools, call, std::move(*args), std::move(done));
    };
}

// Runs a blocking body on the worker pool: its value is answered with json_result, an
// exception through domain(), with the message of db::argument_refusal for a value of the
// call's arguments that the database could not take.
using BlockingBody = std::function<json::OrderedJson(const PelkoTools&, const ToolCall&)>;
ToolHandler blocking_tool(BlockingBody body);

// Reads the arguments into T, then runs the blocking body on the worker pool as blocking_tool.
template <class T>
using TypedBlockingBody = std::function<json::OrderedJson(const PelkoTools&, const ToolCall&, const T&)>;

namespace detail {
// Reads the arguments into T, then runs the body bound to them the way `on_pool` runs a body
// (blocking_tool or blocking_result_tool).
template <class T, class Answer>
ToolHandler typed_on_pool(std::function<Answer(const PelkoTools&, const ToolCall&, const T&)> body,
                          ToolHandler (*on_pool)(std::function<Answer(const PelkoTools&, const ToolCall&)>)) {
    return typed<T>(
        [body = std::move(body), on_pool](const PelkoTools& tools, const ToolCall& call, T args, Done done) {
            std::function<Answer(const PelkoTools&, const ToolCall&)> run =
                [body, args = std::move(args)](const PelkoTools& t, const ToolCall& c) {
                    return body(t, c, args);
                };
            on_pool(std::move(run))(tools, call, std::move(done));
        });
}
}  // namespace detail

template <class T>
ToolHandler typed_blocking(TypedBlockingBody<T> body) {
    return detail::typed_on_pool<T, json::OrderedJson>(std::move(body), &blocking_tool);
}

// A blocking body that writes its answer's text itself (a listing written straight from its
// records, too large to build as a tree first), run as blocking_tool runs a body.
using BlockingResultBody = std::function<ToolResult(const PelkoTools&, const ToolCall&)>;
ToolHandler blocking_result_tool(BlockingResultBody body);

template <class T>
using TypedBlockingResultBody = std::function<ToolResult(const PelkoTools&, const ToolCall&, const T&)>;
template <class T>
ToolHandler typed_blocking_result(TypedBlockingResultBody<T> body) {
    return detail::typed_on_pool<T, ToolResult>(std::move(body), &blocking_result_tool);
}

// One text item of the value's compact JSON; -32603 with the serialiser's message when it
// cannot be written.
ToolOutcome json_result(const json::OrderedJson& value);

// An error of the program as a tool error: the whole chain joined by ": ", -32603 when the
// innermost cause is a database, I/O, HTTP-client or JSON failure, else -32602.
ToolError domain(const std::exception& error);

// Thrown by bodies that answer a fixed protocol error (code and text as given).
class ToolFailure : public std::exception {
public:
    explicit ToolFailure(ToolError error) : error_(std::move(error)) {}
    const ToolError& error() const { return error_; }
    const char* what() const noexcept override { return error_.message.c_str(); }

private:
    ToolError error_;
};

// A UUID argument, trimmed and in any usual form, as lower-case hyphenated text; else
// ToolFailure -32602 "invalid uuid for {name}: {raw}".
std::string parse_uuid(std::string_view raw, std::string_view name);

// The session context, else ToolFailure -32603 "missing session context".
const SessionCtx& require_session(const ToolCall& call);

// The organisation of the session's workspace; ToolFailure -32603 with the database error's
// text when it cannot be read, or "workspace not found: {id}" when it has no row.
std::string resolve_org(const PelkoTools& tools, const SessionCtx& session);

// The capability scope of the calling session: kind "project" with its Home project, or
// "person" with none.
struct SessionScope {
    std::string kind;
    std::optional<std::string> home_project_id;
};
SessionScope session_scope(const PelkoTools& tools, const ToolCall& call);

// The Home project a call acts on: the explicit id when one is given, else the session's.
std::string resolve_home_project(const PelkoTools& tools, const ToolCall& call, std::string_view explicit_id);

// Sends an event to every window; a refused event changes nothing about the call's outcome.
void emit_quietly(const PelkoTools& tools, const std::string& event,
                  const json::OrderedJson& payload = nullptr);

// Who a cloud post of the session's thread is by: "brell:{WorkOS user id}" for the personal
// agent, "agent:{project uid}" for a Home project's agent, none otherwise; and how many
// agent-to-agent hops led to the thread. Never fails: what cannot be read is none and 0.
struct PostingIdentity {
    std::optional<std::string> author_id;
    std::int32_t chain_depth = 0;
};
PostingIdentity posting_identity(const db::Pool& pool, const std::optional<std::string>& thread_id);

}  // namespace pelko::mcp_native
