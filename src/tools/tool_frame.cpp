/*
 * Supports the native tools from three sides: it builds the JSON schemas of their arguments, runs
 * their blocking bodies on the worker pool, and works out which organisation, project and author a
 * call stands for. A handler from blocking_tool or blocking_result_tool hands its call to
 * run_blocking, which turns the body's value or exception into one outcome and passes it to the
 * callback. The lookup helpers are meant to be called from inside such a body: they throw
 * ToolFailure, whose code and text reach the caller unchanged. posting_identity and emit_quietly
 * swallow failures instead, because they accompany work that should stand without them.
 */
#include "tools/tool_frame.hpp"

#include <cstdlib>

#include "agent/agent.hpp"
#include "cloud/cloud.hpp"
#include "core/argument_refusal.hpp"
#include "core/runtime.hpp"
#include "identity/identity.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"
#include "workspace/workspace.hpp"

namespace pelko::mcp_native {

namespace {

constexpr std::string_view DRAFT_2020_12 = "https://json-schema.org/draft/2020-12/schema";

// A record's object schema without the root's "$schema" and "title".
json::OrderedJson object_schema(const SchemaRecord& record) {
    json::OrderedJson schema = json::OrderedJson::object();
    if (record.description) schema["description"] = *record.description;
    schema["type"] = "object";
    json::OrderedJson properties = json::OrderedJson::object();
    json::OrderedJson required = json::OrderedJson::array();
    for (const SchemaField& field : record.fields) {
        json::OrderedJson property = field.type;
        if (field.description) property["description"] = *field.description;
        // Whether a default is set decides if the field is required, and a JSON null counts as
        // set. A nullable_text field gets "default": null and stays out of "required", while a
        // required_text field has no default and is listed there.
        if (field.default_value) {
            property["default"] = *field.default_value;
        } else {
            required.push_back(field.name);
        }
        properties[field.name] = std::move(property);
    }
    schema["properties"] = std::move(properties);
    if (!required.empty()) schema["required"] = std::move(required);
    return schema;
}

// A thread that cannot be read, a missing row included, is a failure of the system.
agent::AgentThreadRow thread_row(const PelkoTools& tools, const std::string& thread_id) {
    // Answered as INTERNAL_ERROR here rather than left to domain(), which would give
    // INVALID_PARAMS to an error of Program origin and so blame the caller's arguments.
    try {
        return agent::get_thread(tools.pool, thread_id);
    } catch (const std::exception& e) {
        throw ToolFailure(ToolError{INTERNAL_ERROR, full_message(e)});
    }
}

// An empty result means that the thread exists but has no Home project; a thread that cannot be
// read throws.
std::optional<std::string> home_project_of(const PelkoTools& tools, const std::string& thread_id) {
    return thread_row(tools, thread_id).home_project_id;
}

// The author id of a cloud post by the thread, when it has one.
std::optional<std::string> author_of(const db::Pool& pool, const agent::AgentThreadRow& thread) {
    // The scope is tested before the project, so a thread of this scope is never posted under a
    // project, even when it has a home_project_id.
    if (thread.scope == "copelko") {
        std::optional<identity::User> user = identity::current_user(pool);
        if (!user || !user->workos_user_id) return std::nullopt;
        return "brell:" + *user->workos_user_id;
    }
    if (!thread.home_project_id) return std::nullopt;
    db::Result rows = pool.acquire()->exec("select project_uid from home_projects where id = $1",
                                           {db::param(*thread.home_project_id)});
    if (rows.rows() == 0) return std::nullopt;
    std::optional<std::string> uid = rows.get(0, 0);
    if (!uid) return std::nullopt;
    return "agent:" + *uid;
}

}  // namespace

std::shared_ptr<const json::OrderedJson> empty_input_schema() {
    // A function-local static is initialised once even when threads race for it, and callers then
    // share the same immutable object.
    static const auto schema = std::make_shared<const json::OrderedJson>(
        json::OrderedJson{{"type", "object"}, {"properties", json::OrderedJson::object()}});
    return schema;
}

json::OrderedJson build_schema(const SchemaRecord& record) {
    json::OrderedJson schema = json::OrderedJson::object();
    schema["$schema"] = DRAFT_2020_12;
    schema["title"] = record.title;
    // The body is built apart so that "$schema" and "title" are set on the root alone; nested
    // records go through object_schema and carry neither.
    json::OrderedJson body = object_schema(record);
    for (auto& [key, value] : body.items()) schema[key] = std::move(value);
    if (!record.defs.empty()) {
        json::OrderedJson defs = json::OrderedJson::object();
        // The key is the nested record's title, so a field's "#/$defs/X" must use that exact
        // title. The defs of a nested record are not followed: whatever it refers to must be
        // listed in the root record's defs too.
        for (const SchemaRecord* nested : record.defs) defs[nested->title] = object_schema(*nested);
        schema["$defs"] = std::move(defs);
    }
    return schema;
}

SchemaField required_text(std::string name, std::optional<std::string> description) {
    // The doubled braces make an object holding one pair; {"type", "string"} alone would be read
    // as an array of two strings.
    return SchemaField{std::move(name), {{"type", "string"}}, std::move(description), std::nullopt};
}

SchemaField nullable_text(std::string name, std::optional<std::string> description) {
    // The last member is an optional holding JSON null, not an empty optional; with std::nullopt
    // the field would become required.
    return SchemaField{
        std::move(name), {{"type", {"string", "null"}}}, std::move(description), json::OrderedJson(nullptr)};
}

SchemaField nullable_int64(std::string name, std::optional<std::string> description) {
    return SchemaField{std::move(name),
                       {{"type", {"integer", "null"}}, {"format", "int64"}},
                       std::move(description),
                       json::OrderedJson(nullptr)};
}

SchemaField nullable_bool(std::string name, std::optional<std::string> description) {
    return SchemaField{
        std::move(name), {{"type", {"boolean", "null"}}}, std::move(description), json::OrderedJson(nullptr)};
}

SchemaField nullable_object(std::string name, std::optional<std::string> description) {
    return SchemaField{std::move(name),
                       {{"type", {"object", "null"}}, {"additionalProperties", true}},
                       std::move(description),
                       json::OrderedJson(nullptr)};
}

std::shared_ptr<const json::OrderedJson> shared_schema(const SchemaRecord& record) {
    const json::OrderedJson schema = build_schema(record);
    // A schema that is not an object is a fault of the program, never of a call.
    if (!schema.is_object()) std::abort();
    // Nothing is cached here, as each call builds a new schema. Sharing comes from the caller
    // keeping the returned pointer.
    return std::make_shared<const json::OrderedJson>(schema);
}

namespace {

// Runs the body on the worker pool, acting for the caller's organisation; its outcome, or its
// exception as a tool error, goes to `done`.
template <class Body>
void run_blocking(const PelkoTools& tools, ToolCall call, Done done, Body body) {
    // Everything is captured by value because the handler returns before the worker runs. The
    // organisation is read here, on the calling thread, where call_tool's scope is still in force,
    // and is set again on the worker. Only the App pointer is copied, so the App must outlive the
    // job.
    runtime::spawn([body = std::move(body), tools, call = std::move(call), done = std::move(done),
                    org_of = cloud::acting_for()] {
        const cloud::ActingFor acting(org_of);
        ToolOutcome outcome = ToolError{};
        try {
            outcome = body(tools, call);
        } catch (const ToolFailure& failure) {
            // Caught before std::exception, its base class, so that the code chosen by the body is
            // kept instead of being picked by domain().
            outcome = failure.error();
        } catch (const std::exception& e) {
            ToolError error = domain(e);
            // A value the database could not take is told by the argument that held it, as the
            // front end's commands tell it.
            if (std::optional<std::string> refusal = db::argument_refusal(call.arguments, e))
                error.message = std::move(*refusal);
            outcome = std::move(error);
        }
        // Called outside the try, so an exception thrown by the callback cannot lead to a second
        // answer for the same call.
        done(std::move(outcome));
    });
}

}  // namespace

ToolHandler blocking_tool(BlockingBody body) {
    return [body = std::move(body)](const PelkoTools& tools, ToolCall call, Done done) {
        // The body is copied into each run, not moved, because the route keeps this handler and
        // calls it again for later calls.
        run_blocking(tools, std::move(call), std::move(done),
                     [body](const PelkoTools& t, const ToolCall& c) { return json_result(body(t, c)); });
    };
}

ToolHandler blocking_result_tool(BlockingResultBody body) {
    return [body = std::move(body)](const PelkoTools& tools, ToolCall call, Done done) {
        run_blocking(tools, std::move(call), std::move(done),
                     [body](const PelkoTools& t, const ToolCall& c) { return ToolOutcome(body(t, c)); });
    };
}

std::string ToolResult::plain() const {
    if (!quoted) return text;
    // Putting the quotes back makes the text a complete JSON string, which the parser unescapes:
    // the four characters a\nb become three, with a real line break in the middle. Text that is
    // not validly escaped throws.
    return json::Json::parse("\"" + text + "\"").get<std::string>();
}

ToolOutcome json_result(const json::OrderedJson& value) {
    try {
        // dump() throws on a string that is not valid UTF-8; the catch turns that into an answer.
        return ToolResult{value.dump()};
    } catch (const std::exception& e) {
        return ToolError{INTERNAL_ERROR, e.what()};
    }
}

ToolError domain(const std::exception& error) {
    switch (origin_of(error)) {
        case Error::Origin::Database:
        case Error::Origin::Io:
        case Error::Origin::Http:
        case Error::Origin::Json:
            return ToolError{INTERNAL_ERROR, full_message(error)};
        case Error::Origin::Program:
            break;
    }
    return ToolError{INVALID_PARAMS, full_message(error)};
}

std::string parse_uuid(std::string_view raw, std::string_view name) {
    // Trimming applies to the parsing only; the error message below quotes the argument as it was
    // given, spaces included.
    std::optional<std::string> id = uuid::parse(unicode::trim_white_space(raw));
    if (!id) {
        throw ToolFailure(
            ToolError{INVALID_PARAMS, "invalid uuid for " + std::string(name) + ": " + std::string(raw)});
    }
    return *id;
}

// The reference points into the call, so it must not be kept longer than the call itself.
const SessionCtx& require_session(const ToolCall& call) {
    if (!call.session) throw ToolFailure(ToolError{INTERNAL_ERROR, "missing session context"});
    return *call.session;
}

std::string resolve_org(const PelkoTools& tools, const SessionCtx& session) {
    try {
        db::Result rows = tools.pool.acquire()->exec("select organization_id from workspaces where id = $1",
                                                     {db::param(session.workspace_id)});
        if (rows.rows() == 0)
            throw Error(workspace::workspace_not_found(session.workspace_id), Error::Origin::Database);
        return rows.text(0, 0);
    } catch (const ToolFailure&) {
        throw;
    } catch (const std::exception& e) {
        throw ToolFailure(ToolError{INTERNAL_ERROR, e.what()});
    }
}

SessionScope session_scope(const PelkoTools& tools, const ToolCall& call) {
    const SessionCtx& session = require_session(call);
    // A session without a thread is settled without touching the database.
    if (!session.thread_id) return SessionScope{"person", std::nullopt};
    std::optional<std::string> home = home_project_of(tools, *session.thread_id);
    if (home) return SessionScope{"project", home};
    return SessionScope{"person", std::nullopt};
}

std::string resolve_home_project(const PelkoTools& tools, const ToolCall& call,
                                 std::string_view explicit_id) {
    // An explicit id wins and needs no session. Text of white space alone counts as not given, so
    // "  " falls through to the session's project instead of failing as a bad UUID.
    if (!unicode::trim_white_space(explicit_id).empty()) return parse_uuid(explicit_id, "homeProjectId");
    const SessionCtx& session = require_session(call);
    if (!session.thread_id) {
        throw ToolFailure(
            ToolError{INVALID_PARAMS, "no homeProjectId given, and this is not a project session"});
    }
    std::optional<std::string> home = home_project_of(tools, *session.thread_id);
    if (!home) {
        throw ToolFailure(
            ToolError{INVALID_PARAMS,
                      "no homeProjectId given, and this session has no Home project (only available in "
                      "a project session)"});
    }
    return *home;
}

void emit_quietly(const PelkoTools& tools, const std::string& event, const json::OrderedJson& payload) {
    if (tools.app == nullptr) return;
    try {
        tools.app->emit(event, payload);
    } catch (const std::exception&) {
        // The change is made; a window that missed the event reloads on its next look.
    }
}

PostingIdentity posting_identity(const db::Pool& pool, const std::optional<std::string>& thread_id) {
    if (!thread_id) return {};
    try {
        const agent::AgentThreadRow thread = agent::get_thread(pool, *thread_id);
        PostingIdentity identity;
        // Set before the author is looked up, so a failure there costs the author alone: a thread
        // at depth 2 whose author query fails yields no author and 2, while an unreadable thread
        // yields no author and 0.
        identity.chain_depth = thread.chain_depth;
        try {
            identity.author_id = author_of(pool, thread);
        } catch (const std::exception&) {
            // The post goes out without an author rather than not at all.
        }
        return identity;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace pelko::mcp_native
