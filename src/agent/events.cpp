#include <cmath>
#include <type_traits>

#include "agent/agent.hpp"

namespace pelko::agent {

namespace {

// A streaming delta: the same three fields for reply text, reasoning and command output.
template <class Delta>
OrderedJson delta_fields(OrderedJson event, const Delta& delta) {
    event["turnId"] = delta.turn_id;
    event["itemId"] = delta.item_id;
    event["delta"] = delta.delta;
    return event;
}

template <class ItemEvent>
OrderedJson item_fields(OrderedJson event, const ItemEvent& item_event) {
    event["turnId"] = item_event.turn_id;
    event["item"] = item_event.item.to_json();
    return event;
}

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

OrderedJson TokenUsage::to_json() const {
    OrderedJson value = OrderedJson::object();
    value["totalTokens"] = total_tokens;
    value["inputTokens"] = input_tokens;
    value["outputTokens"] = output_tokens;
    value["cacheWriteTokens"] = cache_write_tokens;
    value["cacheReadTokens"] = cache_read_tokens;
    value["model"] = json::or_null(model);
    if (reported_cost_usd && std::isfinite(*reported_cost_usd)) {
        value["reportedCostUsd"] = *reported_cost_usd;
    } else {
        value["reportedCostUsd"] = nullptr;
    }
    return value;
}

TokenUsage TokenUsage::delta_since(const TokenUsage& previous) const {
    const auto clamped = [](std::int64_t current, std::int64_t before) {
        return current > before ? current - before : std::int64_t{0};
    };
    TokenUsage delta;
    delta.input_tokens = clamped(input_tokens, previous.input_tokens);
    delta.output_tokens = clamped(output_tokens, previous.output_tokens);
    delta.cache_write_tokens = clamped(cache_write_tokens, previous.cache_write_tokens);
    delta.cache_read_tokens = clamped(cache_read_tokens, previous.cache_read_tokens);
    delta.total_tokens =
        delta.input_tokens + delta.output_tokens + delta.cache_write_tokens + delta.cache_read_tokens;
    delta.model = model;
    delta.reported_cost_usd = reported_cost_usd;
    return delta;
}

OrderedJson FileChangeEntry::to_json() const {
    return OrderedJson{{"path", path}, {"kind", kind}, {"diff", diff}};
}

OrderedJson TodoEntry::to_json() const { return OrderedJson{{"content", content}, {"status", status}}; }

TodoEntry TodoEntry::from_engine(const json::Json& entry) {
    const auto text = [&](const char* key) -> std::string {
        if (!entry.is_object()) return {};
        const auto it = entry.find(key);
        return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return TodoEntry{text("content"), text("status")};
}

OrderedJson ApprovalRequest::to_json() const {
    OrderedJson value = OrderedJson::object();
    value["id"] = id;
    value["requestType"] = request_type;
    value["itemId"] = item_id;
    value["command"] = json::or_null(command);
    value["cwd"] = json::or_null(cwd);
    value["reason"] = json::or_null(reason);
    value["grantRoot"] = json::or_null(grant_root);
    return value;
}

ApprovalRequest ApprovalRequest::from_json(const json::Json& value) {
    const json::RecordReader record(value, "ApprovalRequest",
                                    {"id", "requestType", "itemId", "command", "cwd", "reason", "grantRoot"});
    return ApprovalRequest{
        .id = record.field<std::string>("id"),
        .request_type = record.field<std::string>("requestType"),
        .item_id = record.field<std::string>("itemId"),
        .command = record.optional<std::string>("command"),
        .cwd = record.optional<std::string>("cwd"),
        .reason = record.optional<std::string>("reason"),
        .grant_root = record.optional<std::string>("grantRoot"),
    };
}

OrderedJson QuestionOption::to_json() const {
    OrderedJson value = OrderedJson::object();
    value["label"] = label;
    value["description"] = json::or_null(description);
    return value;
}

QuestionOption QuestionOption::from_json(const json::Json& value) {
    const json::RecordReader record(value, "QuestionOption", {"label", "description"});
    return QuestionOption{record.field<std::string>("label"), record.optional<std::string>("description")};
}

OrderedJson Question::to_json() const {
    OrderedJson value = OrderedJson::object();
    value["question"] = question;
    value["header"] = header;
    value["options"] = json::array_of(options);
    value["multiSelect"] = multi_select;
    return value;
}

Question Question::from_json(const json::Json& value) {
    const json::RecordReader record(value, "Question", {"question", "header", "options", "multiSelect"});
    Question question;
    question.question = record.field<std::string>("question");
    question.header = record.field<std::string>("header");
    question.options = json::records_of<QuestionOption>(record.field<json::Json>("options"));
    question.multi_select = record.field<bool>("multiSelect");
    return question;
}

OrderedJson QuestionRequest::to_json() const {
    OrderedJson value = OrderedJson::object();
    value["id"] = id;
    value["questions"] = json::array_of(questions);
    return value;
}

QuestionRequest QuestionRequest::from_json(const json::Json& value) {
    const json::RecordReader record(value, "QuestionRequest", {"id", "questions"});
    QuestionRequest request;
    request.id = record.field<std::string>("id");
    request.questions = json::records_of<Question>(record.field<json::Json>("questions"));
    return request;
}

OrderedJson QuestionAnswer::to_json() const {
    OrderedJson value = OrderedJson::object();
    value["header"] = header;
    value["response"] = json::array_of(response);
    return value;
}

QuestionAnswer QuestionAnswer::from_json(const json::Json& value) {
    const json::RecordReader record(value, "QuestionAnswer", {"header", "response"});
    return QuestionAnswer{record.field<std::string>("header"),
                          record.field<std::vector<std::string>>("response")};
}

std::string_view AgentItem::type() const {
    static constexpr std::string_view TYPES[] = {"agentMessage", "reasoning",   "command", "fileChange",
                                                 "webSearch",    "mcpToolCall", "explore", "todos",
                                                 "task",         "other"};
    return TYPES[value.index()];
}

const std::string& AgentItem::id() const {
    return std::visit([](const auto& item) -> const std::string& { return item.id; }, value);
}

OrderedJson AgentItem::to_json() const {
    OrderedJson json = OrderedJson::object();
    json["type"] = type();
    json["id"] = id();
    std::visit(Overloaded{
                   [&](const item::AgentMessage& item) { json["text"] = item.text; },
                   [&](const item::Reasoning& item) { json["summary"] = json::array_of(item.summary); },
                   [&](const item::Command& item) {
                       json["command"] = item.command;
                       json["cwd"] = item.cwd;
                       json["status"] = item.status;
                       json["output"] = json::or_null(item.output);
                       json["exitCode"] = json::or_null(item.exit_code);
                   },
                   [&](const item::FileChange& item) {
                       json["status"] = item.status;
                       json["changes"] = json::array_of(item.changes);
                   },
                   [&](const item::WebSearch& item) {
                       json["query"] = item.query;
                       json["status"] = item.status;
                   },
                   [&](const item::McpToolCall& item) {
                       json["server"] = item.server;
                       json["tool"] = item.tool;
                       json["status"] = item.status;
                   },
                   [&](const item::Explore& item) {
                       json["action"] = item.action;
                       json["target"] = item.target;
                   },
                   [&](const item::Todos& item) { json["items"] = json::array_of(item.items); },
                   [&](const item::Task& item) { json["description"] = item.description; },
                   [&](const item::Other& item) { json["itemType"] = item.item_type; },
               },
               value);
    return json;
}

std::string_view AgentEvent::kind() const {
    static constexpr std::string_view KINDS[] = {
        "userMessage",   "threadStatus",     "turnStarted",        "turnCompleted",
        "textDelta",     "reasoningDelta",   "commandOutputDelta", "itemStarted",
        "itemUpdated",   "itemCompleted",    "approvalRequested",  "approvalResolved",
        "questionAsked", "questionAnswered", "questionExpired",    "usage",
        "error"};
    return KINDS[value.index()];
}

std::optional<std::string> AgentEvent::turn_id() const {
    return std::visit(
        [](const auto& event) -> std::optional<std::string> {
            using E = std::decay_t<decltype(event)>;
            if constexpr (std::is_same_v<E, event::UserMessage> || std::is_same_v<E, event::ThreadStatus> ||
                          std::is_same_v<E, event::ApprovalResolved> ||
                          std::is_same_v<E, event::QuestionAnswered> ||
                          std::is_same_v<E, event::QuestionExpired>) {
                return std::nullopt;
            } else {
                return event.turn_id;
            }
        },
        value);
}

OrderedJson AgentEvent::to_json() const {
    OrderedJson json = OrderedJson::object();
    json["kind"] = kind();
    std::visit(
        Overloaded{
            [&](const event::UserMessage& event) {
                json["text"] = event.text;
                json["images"] = json::array_of(event.images);
                json["hidden"] = event.hidden;
            },
            [&](const event::ThreadStatus& event) {
                json["status"] = event.status;
                json["error"] = json::or_null(event.error);
            },
            [&](const event::TurnStarted& event) { json["turnId"] = event.turn_id; },
            [&](const event::TurnCompleted& event) {
                json["turnId"] = event.turn_id;
                json["status"] = event.status;
                json["usage"] = event.usage ? event.usage->to_json() : OrderedJson(nullptr);
            },
            [&](const event::TextDelta& event) { json = delta_fields(std::move(json), event); },
            [&](const event::ReasoningDelta& event) { json = delta_fields(std::move(json), event); },
            [&](const event::CommandOutputDelta& event) { json = delta_fields(std::move(json), event); },
            [&](const event::ItemStarted& event) { json = item_fields(std::move(json), event); },
            [&](const event::ItemUpdated& event) { json = item_fields(std::move(json), event); },
            [&](const event::ItemCompleted& event) { json = item_fields(std::move(json), event); },
            [&](const event::ApprovalRequested& event) {
                json["turnId"] = event.turn_id;
                json["request"] = event.request.to_json();
            },
            [&](const event::ApprovalResolved& event) {
                json["requestId"] = event.request_id;
                json["decision"] = event.decision;
            },
            [&](const event::QuestionAsked& event) {
                json["turnId"] = event.turn_id;
                json["request"] = event.request.to_json();
            },
            [&](const event::QuestionAnswered& event) {
                json["requestId"] = event.request_id;
                json["answers"] = json::array_of(event.answers);
            },
            [&](const event::QuestionExpired& event) { json["requestId"] = event.request_id; },
            [&](const event::Usage& event) {
                json["turnId"] = event.turn_id;
                json["usage"] = event.usage.to_json();
            },
            [&](const event::Error& event) {
                json["message"] = event.message;
                json["turnId"] = json::or_null(event.turn_id);
            },
        },
        value);
    return json;
}

// Engines and tools may hand over text that is not UTF-8; it is written with U+FFFD in its
// place, because an event that cannot be written would be lost.
std::string AgentEvent::to_text() const {
    return to_json().dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

OrderedJson AgentEventEnvelope::to_json() const {
    OrderedJson json = OrderedJson::object();
    json["threadId"] = thread_id;
    json["eventId"] = json::or_null(event_id);
    json["event"] = event.to_json();
    return json;
}

namespace {
constexpr std::string_view PERMISSION_MODES[] = {"ask", "plan", "autoAccept", "bypass"};
}

std::string_view to_string(PermissionMode mode) { return PERMISSION_MODES[static_cast<int>(mode)]; }

std::optional<PermissionMode> parse_permission_mode(std::string_view text) {
    for (std::size_t index = 0; index < std::size(PERMISSION_MODES); ++index) {
        if (PERMISSION_MODES[index] == text) return static_cast<PermissionMode>(index);
    }
    return std::nullopt;
}

OrderedJson AgentCapabilities::to_json() const {
    OrderedJson modes = OrderedJson::array();
    for (PermissionMode mode : permission_modes) modes.push_back(to_string(mode));
    OrderedJson json = OrderedJson::object();
    json["permissionModes"] = std::move(modes);
    json["plan"] = plan;
    json["reasoningEfforts"] = json::array_of(reasoning_efforts);
    json["interrupt"] = interrupt;
    json["perActionApproval"] = per_action_approval;
    json["steer"] = steer;
    return json;
}

OrderedJson DriverInfo::to_json() const {
    OrderedJson json = OrderedJson::object();
    json["kind"] = kind;
    json["label"] = label;
    json["available"] = available;
    json["capabilities"] = capabilities.to_json();
    return json;
}

}  // namespace pelko::agent
