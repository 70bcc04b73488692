#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "core/db.hpp"

// The Inbox: everything in a workspace that waits for the user (pending approvals and
// questions, threads stopped in error, sync conflicts, recent agent conversations, failed
// outgoing mail) and the history of past agent outcomes. It owns no table; every view is read
// anew on each call.
namespace pelko::inbox {

// An agent thread that may need attention: not archived, 'waiting_approval' or 'error', of the
// workspace. Decoded by column name.
struct AttentionThreadRow {
    std::string id;
    std::optional<std::string> home_project_id;
    std::optional<std::string> project_name;
    std::optional<std::string> agent_name;
    std::string title;
    std::string status;
    std::optional<std::string> last_error;
    std::string updated_at;

    static AttentionThreadRow from_row(const db::Result& result, int row);
};

// The newest unanswered asking event of one thread; `payload` holds the request under
// "request".
struct PendingApprovalRow {
    std::string thread_id;
    json::Json payload;
    std::string created_at;

    static PendingApprovalRow from_row(const db::Result& result, int row);
};

struct InboxApproval {
    std::string thread_id;
    std::optional<std::string> home_project_id;
    std::optional<std::string> project_name;
    std::optional<std::string> agent_name;
    std::string thread_title;
    agent::ApprovalRequest request;
    std::string requested_at;
    bool live = false;

    nlohmann::ordered_json to_json() const;
};

struct InboxQuestion {
    std::string thread_id;
    std::optional<std::string> home_project_id;
    std::optional<std::string> project_name;
    std::optional<std::string> agent_name;
    std::string thread_title;
    agent::QuestionRequest request;
    std::string asked_at;
    bool live = false;

    nlohmann::ordered_json to_json() const;
};

struct InboxErrorThread {
    std::string thread_id;
    std::optional<std::string> home_project_id;
    std::optional<std::string> project_name;
    std::optional<std::string> agent_name;
    std::string thread_title;
    std::optional<std::string> last_error;
    std::string at;

    nlohmann::ordered_json to_json() const;
};

// An unresolved conflict of one file of a storage project.
struct InboxConflict {
    std::string project_id;
    std::string project_name;
    std::string rel_path;
    std::string created_at;

    nlohmann::ordered_json to_json() const;
    static InboxConflict from_row(const db::Result& result, int row);
};

// A project thread whose last turn finished recently; always of a home project.
struct InboxRecentTurn {
    std::string thread_id;
    std::string home_project_id;
    std::string project_name;
    std::optional<std::string> agent_name;
    std::string thread_title;
    std::string at;

    nlohmann::ordered_json to_json() const;
    static InboxRecentTurn from_row(const db::Result& result, int row);
};

// An outgoing mail whose sending failed.
struct InboxOutboxItem {
    std::string id;
    std::string account_email;
    std::string subject;
    std::string status;
    std::optional<std::string> error;
    std::string send_after;

    nlohmann::ordered_json to_json() const;
    static InboxOutboxItem from_row(const db::Result& result, int row);
};

struct AttentionSnapshot {
    std::vector<InboxApproval> approvals;
    std::vector<InboxQuestion> questions;
    std::vector<InboxErrorThread> errors;
    std::vector<InboxConflict> conflicts;
    std::vector<InboxRecentTurn> recent_turns;
    std::vector<InboxOutboxItem> outbox_failed;

    nlohmann::ordered_json to_json() const;
};

// One past agent outcome (a finished turn, an answered approval, an error).
struct AgentHistoryItem {
    std::int64_t event_id = 0;
    std::string thread_id;
    std::optional<std::string> home_project_id;
    std::optional<std::string> project_name;
    std::optional<std::string> agent_name;
    std::string thread_title;
    std::string kind;
    // As stored, in the order the database gives its members.
    nlohmann::ordered_json payload;
    std::string at;

    nlohmann::ordered_json to_json() const;
    static AgentHistoryItem from_row(const db::Result& result, int row);
};

// The event kinds of the two gates: the asking kind and the kinds that answer it.
inline constexpr std::string_view APPROVAL_ASKED = "approvalRequested";
inline constexpr std::string_view APPROVAL_ANSWERED = "approvalResolved";
inline constexpr std::string_view QUESTION_ASKED = "questionAsked";
inline constexpr std::string_view QUESTION_ANSWERED = "questionAnswered";
inline constexpr std::string_view QUESTION_EXPIRED = "questionExpired";

// The statement behind pending_gates: $1 the thread ids and $3 the answering kinds as text
// arrays, $2 the asking kind. Public so that a measurement can run it alone.
extern const std::string_view PENDING_GATES_SQL;

// The newest pending gate of each of the threads: an event of `asking_kind` that no later
// event of its thread of one of `answering_kinds` answers (the answer's "requestId" equal to
// the request's id). At most one row per thread, in ascending thread id order; no query at all
// for an empty list.
std::vector<PendingApprovalRow> pending_gates(const db::Pool& pool,
                                              const std::vector<std::string>& thread_ids,
                                              std::string_view asking_kind,
                                              const std::vector<std::string_view>& answering_kinds);

// The five views the database holds for the workspace (all but the failed mail), with `live`
// set for the threads among `live_thread_ids`. Any failed query fails the whole snapshot.
AttentionSnapshot snapshot(const db::Pool& pool, const std::string& workspace_id,
                           const std::vector<std::string>& live_thread_ids);

// Every failed outgoing mail of every account, newest queued first: the send queue is not
// divided by workspace.
std::vector<InboxOutboxItem> failed_outbox(const db::Pool& pool);

// One page of the workspace's history, newest event first: below `before_id` when given, at
// most `limit` rows (50 when absent, kept within 1 to 200).
std::vector<AgentHistoryItem> agent_history(const db::Pool& pool, const std::string& workspace_id,
                                            std::optional<std::int64_t> before_id,
                                            std::optional<std::int64_t> limit);

// Sets a thread in 'error' back to 'idle'; any other thread, or none, is left as it is.
void dismiss_error(const db::Pool& pool, const std::string& thread_id);

}  // namespace pelko::inbox
