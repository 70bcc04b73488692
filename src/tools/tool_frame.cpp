#include "tools/tool_frame.hpp"

#include <cctype>

#include "agent/agent.hpp"
#include "core/runtime.hpp"
#include "util/unicode.hpp"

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
std::optional<std::string> home_project_of(const PelkoTools& tools, const std::string& thread_id) {
    try {
        return agent::get_thread(tools.pool, thread_id).home_project_id;
    } catch (const std::exception& e) {
        throw ToolFailure(ToolError{INTERNAL_ERROR, full_message(e)});
    }
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// The 32 digits of a UUID in any usual form, or none.
std::optional<std::string> uuid_digits(std::string_view text) {
    if (starts_with_ignoring_case(text, "urn:uuid:")) text.remove_prefix(9);
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
            if (hyphen_place != (text[i] == '-')) return std::nullopt;
            if (!hyphen_place) digits.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        digits = std::string(text);
    } else {
        return std::nullopt;
    }
    for (char& c : digits) {
        if (!is_hex(c)) return std::nullopt;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return digits;
}

}  // namespace

std::shared_ptr<const json::OrderedJson> empty_input_schema() {
    static const auto schema = std::make_shared<const json::OrderedJson>(
        json::OrderedJson{{"type", "object"}, {"properties", json::OrderedJson::object()}});
    return schema;
}

json::OrderedJson build_schema(const SchemaRecord& record) {
    json::OrderedJson schema = json::OrderedJson::object();
    schema["$schema"] = DRAFT_2020_12;
    schema["title"] = record.title;
    json::OrderedJson body = object_schema(record);
    for (auto& [key, value] : body.items()) schema[key] = std::move(value);
    if (!record.defs.empty()) {
        json::OrderedJson defs = json::OrderedJson::object();
        for (const SchemaRecord* nested : record.defs) defs[nested->title] = object_schema(*nested);
        schema["$defs"] = std::move(defs);
    }
    return schema;
}

ToolHandler blocking_tool(BlockingBody body) {
    return [body = std::move(body)](const PelkoTools& tools, ToolCall call, Done done) {
        runtime::spawn([body, tools, call = std::move(call), done = std::move(done)] {
            ToolOutcome outcome = ToolError{};
            try {
                outcome = json_result(body(tools, call));
            } catch (const ToolFailure& failure) {
                outcome = failure.error();
            } catch (const std::exception& e) {
                outcome = domain(e);
            }
            done(std::move(outcome));
        });
    };
}

ToolOutcome json_result(const json::OrderedJson& value) {
    try {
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
    std::optional<std::string> digits = uuid_digits(unicode::trim_white_space(raw));
    if (!digits) {
        throw ToolFailure(
            ToolError{INVALID_PARAMS, "invalid uuid for " + std::string(name) + ": " + std::string(raw)});
    }
    const std::string& d = *digits;
    return d.substr(0, 8) + "-" + d.substr(8, 4) + "-" + d.substr(12, 4) + "-" + d.substr(16, 4) + "-" +
           d.substr(20);
}

const SessionCtx& require_session(const ToolCall& call) {
    if (!call.session) throw ToolFailure(ToolError{INTERNAL_ERROR, "missing session context"});
    return *call.session;
}

std::string resolve_org(const PelkoTools& tools, const SessionCtx& session) {
    try {
        db::Result rows = tools.pool.acquire()->exec("select organization_id from workspaces where id = $1",
                                                     {db::param(session.workspace_id)});
        if (rows.rows() == 0) {
            throw Error("no rows returned by a query that expected to return at least one row",
                        Error::Origin::Database);
        }
        return rows.text(0, 0);
    } catch (const ToolFailure&) {
        throw;
    } catch (const std::exception& e) {
        throw ToolFailure(ToolError{INTERNAL_ERROR, e.what()});
    }
}

SessionScope session_scope(const PelkoTools& tools, const ToolCall& call) {
    const SessionCtx& session = require_session(call);
    if (!session.thread_id) return SessionScope{"person", std::nullopt};
    std::optional<std::string> home = home_project_of(tools, *session.thread_id);
    if (home) return SessionScope{"project", home};
    return SessionScope{"person", std::nullopt};
}

std::string resolve_home_project(const PelkoTools& tools, const ToolCall& call,
                                 std::string_view explicit_id) {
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

}  // namespace pelko::mcp_native
