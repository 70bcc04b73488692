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

// Agent conversations: the one vocabulary of events and items that both engines, the tool
// server and the event pump speak, and the store of threads, their final events and the
// machine's engine defaults.
//
// Every record is written as compact JSON with camelCase keys in the order its fields are
// declared, an absent optional as null (no key is ever left out), and tagged unions with
// their tag first. The same JSON goes to the front end, into the `payload` column and to the
// cloud sinks, so the writers below are the only place that form is made.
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

    OrderedJson to_json() const;
    // One turn's usage from two cumulative readings (this one and `previous`): each counter
    // clamped at 0, the total the sum of the four, model and cost this reading's.
    TokenUsage delta_since(const TokenUsage& previous) const;
};

struct FileChangeEntry {
    std::string path;
    std::string kind;
    std::string diff;
    OrderedJson to_json() const;
};

struct TodoEntry {
    std::string content;
    std::string status;
    OrderedJson to_json() const;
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
    OrderedJson to_json() const;
    static ApprovalRequest from_json(const json::Json& value);
};

struct QuestionOption {
    std::string label;
    std::optional<std::string> description;
    OrderedJson to_json() const;
    static QuestionOption from_json(const json::Json& value);
};

struct Question {
    std::string question;
    std::string header;
    std::vector<QuestionOption> options;
    bool multi_select = false;
    OrderedJson to_json() const;
    static Question from_json(const json::Json& value);
};

struct QuestionRequest {
    std::string id;
    std::vector<Question> questions;
    OrderedJson to_json() const;
    static QuestionRequest from_json(const json::Json& value);
};

struct QuestionAnswer {
    std::string header;
    std::vector<std::string> response;
    OrderedJson to_json() const;
    static QuestionAnswer from_json(const json::Json& value);
};

// The units of work inside a turn, tagged by "type".
namespace item {
struct AgentMessage {
    std::string id;
    std::string text;
};
struct Reasoning {
    std::string id;
    std::vector<std::string> summary;
};
struct Command {
    std::string id;
    std::string command;
    std::string cwd;
    std::string status;
    std::optional<std::string> output;
    std::optional<std::int32_t> exit_code;
};
struct FileChange {
    std::string id;
    std::string status;
    std::vector<FileChangeEntry> changes;
};
struct WebSearch {
    std::string id;
    std::string query;
    std::string status;
};
struct McpToolCall {
    std::string id;
    std::string server;
    std::string tool;
    std::string status;
};
struct Explore {
    std::string id;
    std::string action;
    std::string target;
};
struct Todos {
    std::string id;
    std::vector<TodoEntry> items;
};
struct Task {
    std::string id;
    std::string description;
};
struct Other {
    std::string id;
    std::string item_type;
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
struct UserMessage {
    std::string text;
    std::vector<std::string> images;
    bool hidden = false;
};
struct ThreadStatus {
    std::string status;
    std::optional<std::string> error;
};
struct TurnStarted {
    std::string turn_id;
};
struct TurnCompleted {
    std::string turn_id;
    std::string status;
    std::optional<TokenUsage> usage;
};
struct TextDelta {
    std::string turn_id;
    std::string item_id;
    std::string delta;
};
struct ReasoningDelta {
    std::string turn_id;
    std::string item_id;
    std::string delta;
};
struct CommandOutputDelta {
    std::string turn_id;
    std::string item_id;
    std::string delta;
};
struct ItemStarted {
    std::string turn_id;
    AgentItem item;
};
struct ItemUpdated {
    std::string turn_id;
    AgentItem item;
};
struct ItemCompleted {
    std::string turn_id;
    AgentItem item;
};
struct ApprovalRequested {
    std::string turn_id;
    ApprovalRequest request;
};
struct ApprovalResolved {
    std::string request_id;
    std::string decision;
};
struct QuestionAsked {
    std::string turn_id;
    QuestionRequest request;
};
struct QuestionAnswered {
    std::string request_id;
    std::vector<QuestionAnswer> answers;
};
struct QuestionExpired {
    std::string request_id;
};
struct Usage {
    std::string turn_id;
    TokenUsage usage;
};
struct Error {
    std::string message;
    std::optional<std::string> turn_id;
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
    OrderedJson to_json() const;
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
    OrderedJson to_json() const;
};

struct DriverInfo {
    std::string kind;
    std::string label;
    bool available = false;
    AgentCapabilities capabilities;
    OrderedJson to_json() const;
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

    OrderedJson to_json() const;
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

    OrderedJson to_json() const;
    static AgentEventRow from_row(const db::Result& result, int row);
};

// The engine, model and mode for new sessions on this machine; null means "fall back".
struct AgentDefaults {
    std::optional<std::string> driver;
    std::optional<std::string> model;
    std::optional<std::string> mode;
    OrderedJson to_json() const;
    // As an argument each key may be absent or null; other keys are ignored.
    static AgentDefaults from_json(const json::Json& value);
};

// A timestamptz column's text (the pool's sessions run on UTC) in RFC 3339 form.
std::string rfc3339_of_timestamp(std::string_view text);

// The thread, or an Error when no row has that id.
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
