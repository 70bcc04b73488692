#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/db.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

// Agent conversations: the one vocabulary of events and items that both engines, the tool
// server and the event pump speak, and the store of threads, their final events and the
// machine's engine defaults.
//
// Every record is written as compact JSON with camelCase keys in the order its fields are
// declared, an absent optional as null (no key is ever left out), and tagged unions with
// their tag first. The same JSON goes to the front end, into the `payload` column and to the
// cloud sinks, so the field lists below are the only place that form is declared.
namespace pelko::agent {

using OrderedJson = nlohmann::ordered_json;

// The token usage of one turn.
struct TokenUsage {
    std::int64_t total_tokens = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_write_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    std::optional<std::string> model;
    // A value that is not a finite number is written as null.
    std::optional<double> reported_cost_usd;

    static constexpr auto FIELDS = std::tuple{
        record::field("totalTokens", &TokenUsage::total_tokens),
        record::field("inputTokens", &TokenUsage::input_tokens),
        record::field("outputTokens", &TokenUsage::output_tokens),
        record::field("cacheWriteTokens", &TokenUsage::cache_write_tokens),
        record::field("cacheReadTokens", &TokenUsage::cache_read_tokens),
        record::field("model", &TokenUsage::model),
        record::field("reportedCostUsd", &TokenUsage::reported_cost_usd),
    };
    OrderedJson to_json() const;
    // One turn's usage from two cumulative readings (this one and `previous`): each counter
    // clamped at 0, the total the sum of the four, model and cost this reading's.
    TokenUsage delta_since(const TokenUsage& previous) const;
};

struct FileChangeEntry {
    std::string path;
    std::string kind;
    std::string diff;
    static constexpr auto FIELDS = std::tuple{
        record::field("path", &FileChangeEntry::path),
        record::field("kind", &FileChangeEntry::kind),
        record::field("diff", &FileChangeEntry::diff),
    };
    OrderedJson to_json() const { return record::write(*this); }
};

struct TodoEntry {
    std::string content;
    std::string status;
    static constexpr auto FIELDS = std::tuple{
        record::field("content", &TodoEntry::content),
        record::field("status", &TodoEntry::status),
    };
    OrderedJson to_json() const { return record::write(*this); }
    // An entry of an engine's to-do list: a missing or non-string "content" or "status"
    // gives the empty string.
    static TodoEntry from_engine(const json::Json& entry);
};

// An approval card. Readable back from stored payloads and command arguments, as an object
// or as an array of its fields in order; keys not listed are ignored.
struct ApprovalRequest {
    std::string id;
    std::string request_type;
    std::string item_id;
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    std::optional<std::string> reason;
    std::optional<std::string> grant_root;

    static constexpr std::string_view NAME = "ApprovalRequest";
    static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &ApprovalRequest::id),
        record::field("requestType", &ApprovalRequest::request_type),
        record::field("itemId", &ApprovalRequest::item_id),
        record::field("command", &ApprovalRequest::command),
        record::field("cwd", &ApprovalRequest::cwd),
        record::field("reason", &ApprovalRequest::reason),
        record::field("grantRoot", &ApprovalRequest::grant_root),
    };
    OrderedJson to_json() const { return record::write(*this); }
    static ApprovalRequest from_json(const json::Json& value) { return record::read<ApprovalRequest>(value); }
};

// The question cards, readable back as objects or as arrays of their fields in order, as the
// approval card is.
struct QuestionOption {
    std::string label;
    std::optional<std::string> description;

    static constexpr std::string_view NAME = "QuestionOption";
    static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{
        record::field("label", &QuestionOption::label),
        record::field("description", &QuestionOption::description),
    };
    OrderedJson to_json() const { return record::write(*this); }
    static QuestionOption from_json(const json::Json& value) { return record::read<QuestionOption>(value); }
};

struct Question {
    std::string question;
    std::string header;
    std::vector<QuestionOption> options;
    bool multi_select = false;

    static constexpr std::string_view NAME = "Question";
    static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{
        record::field("question", &Question::question),
        record::field("header", &Question::header),
        record::field("options", &Question::options),
        record::field("multiSelect", &Question::multi_select),
    };
    OrderedJson to_json() const { return record::write(*this); }
    static Question from_json(const json::Json& value) { return record::read<Question>(value); }
};

struct QuestionRequest {
    std::string id;
    std::vector<Question> questions;

    static constexpr std::string_view NAME = "QuestionRequest";
    static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &QuestionRequest::id),
        record::field("questions", &QuestionRequest::questions),
    };
    OrderedJson to_json() const { return record::write(*this); }
    static QuestionRequest from_json(const json::Json& value) { return record::read<QuestionRequest>(value); }
};

struct QuestionAnswer {
    std::string header;
    std::vector<std::string> response;

    static constexpr std::string_view NAME = "QuestionAnswer";
    static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{
        record::field("header", &QuestionAnswer::header),
        record::field("response", &QuestionAnswer::response),
    };
    OrderedJson to_json() const { return record::write(*this); }
    static QuestionAnswer from_json(const json::Json& value) { return record::read<QuestionAnswer>(value); }
};

// The units of work inside a turn, tagged by "type"; each writes its id first.
namespace item {
struct AgentMessage {
    std::string id;
    std::string text;
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &AgentMessage::id),
        record::field("text", &AgentMessage::text),
    };
};
struct Reasoning {
    std::string id;
    std::vector<std::string> summary;
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &Reasoning::id),
        record::field("summary", &Reasoning::summary),
    };
};
struct Command {
    std::string id;
    std::string command;
    std::string cwd;
    std::string status;
    std::optional<std::string> output;
    std::optional<std::int32_t> exit_code;
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &Command::id),         record::field("command", &Command::command),
        record::field("cwd", &Command::cwd),       record::field("status", &Command::status),
        record::field("output", &Command::output), record::field("exitCode", &Command::exit_code),
    };
};
struct FileChange {
    std::string id;
    std::string status;
    std::vector<FileChangeEntry> changes;
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &FileChange::id),
        record::field("status", &FileChange::status),
        record::field("changes", &FileChange::changes),
    };
};
struct WebSearch {
    std::string id;
    std::string query;
    std::string status;
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &WebSearch::id),
        record::field("query", &WebSearch::query),
        record::field("status", &WebSearch::status),
    };
};
struct McpToolCall {
    std::string id;
    std::string server;
    std::string tool;
    std::string status;
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &McpToolCall::id),
        record::field("server", &McpToolCall::server),
        record::field("tool", &McpToolCall::tool),
        record::field("status", &McpToolCall::status),
    };
};
struct Explore {
    std::string id;
    std::string action;
    std::string target;
    // How the read or search ended where the engine says ("declined" for one the approval gate
    // refused); none where only the request is known.
    std::optional<std::string> status;
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &Explore::id),
        record::field("action", &Explore::action),
        record::field("target", &Explore::target),
        record::field("status", &Explore::status),
    };
};
struct Todos {
    std::string id;
    std::vector<TodoEntry> items;
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &Todos::id),
        record::field("items", &Todos::items),
    };
};
struct Task {
    std::string id;
    std::string description;
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &Task::id),
        record::field("description", &Task::description),
    };
};
struct Other {
    std::string id;
    std::string item_type;
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &Other::id),
        record::field("itemType", &Other::item_type),
    };
};
}  // namespace item

struct AgentItem {
    std::variant<item::AgentMessage, item::Reasoning, item::Command, item::FileChange, item::WebSearch,
                 item::McpToolCall, item::Explore, item::Todos, item::Task, item::Other>
        value;

    // The "type" tag.
    std::string_view type() const;
    const std::string& id() const;
    OrderedJson to_json() const;
};

// The events of a thread, tagged by "kind", in the variant order of the vocabulary.
namespace event {

// The fields that several events share under the same keys.
template <class Delta>
constexpr auto DELTA_FIELDS = std::tuple{
    record::field("turnId", &Delta::turn_id),
    record::field("itemId", &Delta::item_id),
    record::field("delta", &Delta::delta),
};
template <class ItemEvent>
constexpr auto ITEM_FIELDS = std::tuple{
    record::field("turnId", &ItemEvent::turn_id),
    record::field("item", &ItemEvent::item),
};
template <class CardEvent>
constexpr auto CARD_FIELDS = std::tuple{
    record::field("turnId", &CardEvent::turn_id),
    record::field("request", &CardEvent::request),
};

struct UserMessage {
    std::string text;
    std::vector<std::string> images;
    bool hidden = false;
    static constexpr auto FIELDS = std::tuple{
        record::field("text", &UserMessage::text),
        record::field("images", &UserMessage::images),
        record::field("hidden", &UserMessage::hidden),
    };
};
struct ThreadStatus {
    std::string status;
    std::optional<std::string> error;
    static constexpr auto FIELDS = std::tuple{
        record::field("status", &ThreadStatus::status),
        record::field("error", &ThreadStatus::error),
    };
};
struct TurnStarted {
    std::string turn_id;
    static constexpr auto FIELDS = std::tuple{record::field("turnId", &TurnStarted::turn_id)};
};
struct TurnCompleted {
    std::string turn_id;
    std::string status;
    std::optional<TokenUsage> usage;
    static constexpr auto FIELDS = std::tuple{
        record::field("turnId", &TurnCompleted::turn_id),
        record::field("status", &TurnCompleted::status),
        record::field("usage", &TurnCompleted::usage),
    };
};
struct TextDelta {
    std::string turn_id;
    std::string item_id;
    std::string delta;
    static constexpr auto FIELDS = DELTA_FIELDS<TextDelta>;
};
struct ReasoningDelta {
    std::string turn_id;
    std::string item_id;
    std::string delta;
    static constexpr auto FIELDS = DELTA_FIELDS<ReasoningDelta>;
};
struct CommandOutputDelta {
    std::string turn_id;
    std::string item_id;
    std::string delta;
    static constexpr auto FIELDS = DELTA_FIELDS<CommandOutputDelta>;
};
struct ItemStarted {
    std::string turn_id;
    AgentItem item;
    static constexpr auto FIELDS = ITEM_FIELDS<ItemStarted>;
};
struct ItemUpdated {
    std::string turn_id;
    AgentItem item;
    static constexpr auto FIELDS = ITEM_FIELDS<ItemUpdated>;
};
struct ItemCompleted {
    std::string turn_id;
    AgentItem item;
    static constexpr auto FIELDS = ITEM_FIELDS<ItemCompleted>;
};
struct ApprovalRequested {
    std::string turn_id;
    ApprovalRequest request;
    static constexpr auto FIELDS = CARD_FIELDS<ApprovalRequested>;
};
struct ApprovalResolved {
    std::string request_id;
    std::string decision;
    static constexpr auto FIELDS = std::tuple{
        record::field("requestId", &ApprovalResolved::request_id),
        record::field("decision", &ApprovalResolved::decision),
    };
};
struct QuestionAsked {
    std::string turn_id;
    QuestionRequest request;
    static constexpr auto FIELDS = CARD_FIELDS<QuestionAsked>;
};
struct QuestionAnswered {
    std::string request_id;
    std::vector<QuestionAnswer> answers;
    static constexpr auto FIELDS = std::tuple{
        record::field("requestId", &QuestionAnswered::request_id),
        record::field("answers", &QuestionAnswered::answers),
    };
};
struct QuestionExpired {
    std::string request_id;
    static constexpr auto FIELDS = std::tuple{record::field("requestId", &QuestionExpired::request_id)};
};
struct Usage {
    std::string turn_id;
    TokenUsage usage;
    static constexpr auto FIELDS = std::tuple{
        record::field("turnId", &Usage::turn_id),
        record::field("usage", &Usage::usage),
    };
};
struct Error {
    std::string message;
    std::optional<std::string> turn_id;
    static constexpr auto FIELDS = std::tuple{
        record::field("message", &Error::message),
        record::field("turnId", &Error::turn_id),
    };
};
}  // namespace event

struct AgentEvent {
    std::variant<event::UserMessage, event::ThreadStatus, event::TurnStarted, event::TurnCompleted,
                 event::TextDelta, event::ReasoningDelta, event::CommandOutputDelta, event::ItemStarted,
                 event::ItemUpdated, event::ItemCompleted, event::ApprovalRequested, event::ApprovalResolved,
                 event::QuestionAsked, event::QuestionAnswered, event::QuestionExpired, event::Usage,
                 event::Error>
        value;

    // The "kind" tag, which is also the event's storage kind.
    std::string_view kind() const;
    // The turn the event is stored under: none for userMessage, threadStatus and the answers
    // and expiry of cards, and for an error without a turn.
    std::optional<std::string> turn_id() const;
    OrderedJson to_json() const;
    // Compact JSON text, as the front end receives it.
    std::string to_text() const;
};

// The payload of "agent://event".
struct AgentEventEnvelope {
    std::string thread_id;
    // The id of the stored `agent_events` row; null when the event was not stored.
    std::optional<std::int64_t> event_id;
    AgentEvent event;
    static constexpr auto FIELDS = std::tuple{
        record::field("threadId", &AgentEventEnvelope::thread_id),
        record::field("eventId", &AgentEventEnvelope::event_id),
        record::field("event", &AgentEventEnvelope::event),
    };
    OrderedJson to_json() const { return record::write(*this); }
};

// The name of the front-end event that carries AgentEventEnvelope.
inline constexpr const char* AGENT_EVENT = "agent://event";

// The collaboration mode of a session, written as a plain string.
enum class PermissionMode { Ask, Plan, AutoAccept, Bypass };
std::string_view to_string(PermissionMode mode);
// The mode of its word, or nullopt for any other text.
std::optional<PermissionMode> parse_permission_mode(std::string_view text);

struct AgentCapabilities {
    std::vector<PermissionMode> permission_modes;
    bool plan = false;
    std::vector<std::string> reasoning_efforts;
    bool interrupt = false;
    bool per_action_approval = false;
    bool steer = false;
    // After "permissionModes", which its writer puts first.
    static constexpr auto FIELDS = std::tuple{
        record::field("plan", &AgentCapabilities::plan),
        record::field("reasoningEfforts", &AgentCapabilities::reasoning_efforts),
        record::field("interrupt", &AgentCapabilities::interrupt),
        record::field("perActionApproval", &AgentCapabilities::per_action_approval),
        record::field("steer", &AgentCapabilities::steer),
    };
    OrderedJson to_json() const;
};

struct DriverInfo {
    std::string kind;
    std::string label;
    bool available = false;
    AgentCapabilities capabilities;
    static constexpr auto FIELDS = std::tuple{
        record::field("kind", &DriverInfo::kind),
        record::field("label", &DriverInfo::label),
        record::field("available", &DriverInfo::available),
        record::field("capabilities", &DriverInfo::capabilities),
    };
    OrderedJson to_json() const { return record::write(*this); }
};

// One row of `agent_threads`.
struct AgentThreadRow {
    std::string id;
    std::optional<std::string> project_id;
    std::optional<std::string> home_project_id;
    std::string scope;
    std::optional<std::string> workspace_id;
    std::string driver;
    std::string permission_mode;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> external_thread_id;
    std::string title;
    std::string status;
    std::optional<std::string> last_error;
    std::optional<std::string> channel_id;
    std::optional<std::string> root_message_id;
    std::optional<std::string> cloud_turn_id;
    std::optional<std::string> task_run_id;
    std::int32_t chain_depth = 0;
    // RFC 3339 in UTC.
    std::optional<std::string> archived_at;
    std::string created_at;
    std::string updated_at;

    static constexpr auto FIELDS = std::tuple{
        record::field("id", &AgentThreadRow::id, "id"),
        record::field("projectId", &AgentThreadRow::project_id, "project_id"),
        record::field("homeProjectId", &AgentThreadRow::home_project_id, "home_project_id"),
        record::field("scope", &AgentThreadRow::scope, "scope"),
        record::field("workspaceId", &AgentThreadRow::workspace_id, "workspace_id"),
        record::field("driver", &AgentThreadRow::driver, "driver"),
        record::field("permissionMode", &AgentThreadRow::permission_mode, "permission_mode"),
        record::field("reasoningEffort", &AgentThreadRow::reasoning_effort, "reasoning_effort"),
        record::field("externalThreadId", &AgentThreadRow::external_thread_id, "external_thread_id"),
        record::field("title", &AgentThreadRow::title, "title"),
        record::field("status", &AgentThreadRow::status, "status"),
        record::field("lastError", &AgentThreadRow::last_error, "last_error"),
        record::field("channelId", &AgentThreadRow::channel_id, "channel_id"),
        record::field("rootMessageId", &AgentThreadRow::root_message_id, "root_message_id"),
        record::field("cloudTurnId", &AgentThreadRow::cloud_turn_id, "cloud_turn_id"),
        record::field("taskRunId", &AgentThreadRow::task_run_id, "task_run_id"),
        record::field("chainDepth", &AgentThreadRow::chain_depth, "chain_depth"),
        record::field("archivedAt", &AgentThreadRow::archived_at, "archived_at").time(),
        record::field("createdAt", &AgentThreadRow::created_at, "created_at").time(),
        record::field("updatedAt", &AgentThreadRow::updated_at, "updated_at").time(),
    };
    OrderedJson to_json() const { return record::write(*this); }
    // Reads a row of `select * from agent_threads` by column name; a missing column fails.
    static AgentThreadRow from_row(const db::Result& result, int row);
};

// One row of `agent_events`; the payload goes back as stored.
struct AgentEventRow {
    std::int64_t id = 0;
    std::string thread_id;
    std::optional<std::string> turn_id;
    std::string kind;
    json::Json payload;
    std::string created_at;

    static constexpr auto FIELDS = std::tuple{
        record::field("id", &AgentEventRow::id, "id"),
        record::field("threadId", &AgentEventRow::thread_id, "thread_id"),
        record::field("turnId", &AgentEventRow::turn_id, "turn_id"),
        record::field("kind", &AgentEventRow::kind, "kind"),
        record::field("payload", &AgentEventRow::payload),
        record::field("createdAt", &AgentEventRow::created_at, "created_at").time(),
    };
    OrderedJson to_json() const { return record::write(*this); }
    static AgentEventRow from_row(const db::Result& result, int row);
};

// The engine, model and mode for new sessions on this machine; null means "fall back".
struct AgentDefaults {
    std::optional<std::string> driver;
    std::optional<std::string> model;
    std::optional<std::string> mode;

    static constexpr std::string_view NAME = "AgentDefaults";
    static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{
        record::field("driver", &AgentDefaults::driver, "driver"),
        record::field("model", &AgentDefaults::model, "model"),
        record::field("mode", &AgentDefaults::mode, "mode"),
    };
    OrderedJson to_json() const { return record::write(*this); }
    // As an argument each key may be absent or null; other keys are ignored.
    static AgentDefaults from_json(const json::Json& value) { return record::read<AgentDefaults>(value); }
};

// The thread, or an Error (workspace::thread_not_found) when no row has that id.
AgentThreadRow get_thread(const db::Pool& pool, const std::string& thread_id);

// A project thread with the defaults for everything else; fails on a duplicate id.
AgentThreadRow create_thread(const db::Pool& pool, const std::string& thread_id,
                             const std::string& project_id, const std::string& driver,
                             const std::string& title);

// A copelko thread of the workspace, with the defaults for everything else; fails on a
// duplicate id.
AgentThreadRow create_copelko_thread(const db::Pool& pool, const std::string& thread_id,
                                     const std::string& workspace_id, const std::string& driver,
                                     const std::string& title);

// Stores the event under its kind and turn and touches the thread's `updated_at`; gives the
// new event id. Fails for a thread that does not exist.
std::int64_t insert_event(const db::Pool& pool, const std::string& thread_id, const AgentEvent& event);

// Sets the status and always writes `last_error` (none clears it); touches `updated_at`.
void set_thread_status(const db::Pool& pool, const std::string& thread_id, const std::string& status,
                       const std::optional<std::string>& error);

// Stores the mode word without touching `updated_at`.
void set_permission_mode(const db::Pool& pool, const std::string& thread_id, const std::string& mode);

// Stores the effort without touching `updated_at`; it cannot be cleared this way.
void set_reasoning_effort(const db::Pool& pool, const std::string& thread_id, const std::string& effort);

// Never fails: a missing row or a database error gives three nulls.
AgentDefaults load_agent_defaults(const db::Pool& pool);

// The body of a notification that the thread needs the user; never fails.
std::string attention_body(const db::Pool& pool, const std::string& thread_id);

// The title of a thread started from `first_message`.
std::string derive_title(std::string_view first_message);

// The approval and question request ids still open, in the order they were raised.
struct DanglingCards {
    std::vector<std::string> approvals;
    std::vector<std::string> questions;
};
// `events` are the (kind, payload) pairs of a thread's card events in id order.
DanglingCards dangling_card_ids(const std::vector<std::pair<std::string, json::Json>>& events);

}  // namespace pelko::agent
