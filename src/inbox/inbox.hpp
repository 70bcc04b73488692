#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/agent.hpp"
#include "core/db.hpp"
#include "util/record.hpp"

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

    static constexpr std::string_view NAME = "AttentionThreadRow";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &AttentionThreadRow::id, "id"),
        record::field("home_project_id", &AttentionThreadRow::home_project_id, "home_project_id"),
        record::field("project_name", &AttentionThreadRow::project_name, "project_name"),
        record::field("agent_name", &AttentionThreadRow::agent_name, "agent_name"),
        record::field("title", &AttentionThreadRow::title, "title"),
        record::field("status", &AttentionThreadRow::status, "status"),
        record::field("last_error", &AttentionThreadRow::last_error, "last_error"),
        record::field("updated_at", &AttentionThreadRow::updated_at, "updated_at").time(),
    };
};

// The newest unanswered asking event of one thread; `payload` holds the request under
// "request".
struct PendingApprovalRow {
    std::string thread_id;
    json::Json payload;
    std::string created_at;

    static constexpr std::string_view NAME = "PendingApprovalRow";
    static constexpr auto FIELDS = std::tuple{
        record::field("thread_id", &PendingApprovalRow::thread_id, "thread_id"),
        record::field("payload", &PendingApprovalRow::payload),
        record::field("created_at", &PendingApprovalRow::created_at, "created_at").time(),
    };
    // Every row of a result of the gate search.
    static std::vector<PendingApprovalRow> from_rows(const db::Result& result);
};

// The five members every thread row of the Inbox starts with, in their order, with the columns
// of the agent thread they are read from where a row is read.
template <class R>
constexpr auto thread_head_fields() {
    return std::tuple{
        record::field("threadId", &R::thread_id, "id"),
        record::field("homeProjectId", &R::home_project_id, "home_project_id"),
        record::field("projectName", &R::project_name, "project_name"),
        record::field("agentName", &R::agent_name, "agent_name"),
        record::field("threadTitle", &R::thread_title, "title"),
    };
}

struct InboxApproval {
    std::string thread_id;
    std::optional<std::string> home_project_id;
    std::optional<std::string> project_name;
    std::optional<std::string> agent_name;
    std::string thread_title;
    agent::ApprovalRequest request;
    std::string requested_at;
    bool live = false;

    static constexpr std::string_view NAME = "InboxApproval";
    static constexpr auto FIELDS =
        std::tuple_cat(thread_head_fields<InboxApproval>(),
                       std::tuple{record::field("request", &InboxApproval::request),
                                  record::field("requestedAt", &InboxApproval::requested_at),
                                  record::field("live", &InboxApproval::live)});
    nlohmann::ordered_json to_json() const { return record::write(*this); }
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

    static constexpr std::string_view NAME = "InboxQuestion";
    static constexpr auto FIELDS = std::tuple_cat(
        thread_head_fields<InboxQuestion>(), std::tuple{record::field("request", &InboxQuestion::request),
                                                        record::field("askedAt", &InboxQuestion::asked_at),
                                                        record::field("live", &InboxQuestion::live)});
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

struct InboxErrorThread {
    std::string thread_id;
    std::optional<std::string> home_project_id;
    std::optional<std::string> project_name;
    std::optional<std::string> agent_name;
    std::string thread_title;
    std::optional<std::string> last_error;
    std::string at;

    static constexpr std::string_view NAME = "InboxErrorThread";
    static constexpr auto FIELDS =
        std::tuple_cat(thread_head_fields<InboxErrorThread>(),
                       std::tuple{record::field("lastError", &InboxErrorThread::last_error),
                                  record::field("at", &InboxErrorThread::at)});
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// An unresolved conflict of one file of a storage project.
struct InboxConflict {
    std::string project_id;
    std::string project_name;
    std::string rel_path;
    std::string created_at;

    static constexpr std::string_view NAME = "InboxConflict";
    static constexpr auto FIELDS = std::tuple{
        record::field("projectId", &InboxConflict::project_id, "project_id"),
        record::field("projectName", &InboxConflict::project_name, "name"),
        record::field("relPath", &InboxConflict::rel_path, "rel_path"),
        record::field("createdAt", &InboxConflict::created_at, "created_at").time(),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// A project thread whose last turn finished recently; always of a home project.
struct InboxRecentTurn {
    std::string thread_id;
    std::string home_project_id;
    std::string project_name;
    std::optional<std::string> agent_name;
    std::string thread_title;
    std::string at;

    static constexpr std::string_view NAME = "InboxRecentTurn";
    static constexpr auto FIELDS =
        std::tuple_cat(thread_head_fields<InboxRecentTurn>(),
                       std::tuple{record::field("at", &InboxRecentTurn::at, "updated_at").time()});
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// An outgoing mail whose sending failed.
struct InboxOutboxItem {
    std::string id;
    std::string account_email;
    std::string subject;
    std::string status;
    std::optional<std::string> error;
    std::string send_after;

    static constexpr std::string_view NAME = "InboxOutboxItem";
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &InboxOutboxItem::id, "id"),
        record::field("accountEmail", &InboxOutboxItem::account_email, "account_email"),
        record::field("subject", &InboxOutboxItem::subject, "subject"),
        record::field("status", &InboxOutboxItem::status, "status"),
        record::field("error", &InboxOutboxItem::error, "error"),
        record::field("sendAfter", &InboxOutboxItem::send_after, "send_after").time(),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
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

    static constexpr std::string_view NAME = "AgentHistoryItem";
    static constexpr auto FIELDS = std::tuple{
        record::field("eventId", &AgentHistoryItem::event_id, "event_id"),
        record::field("threadId", &AgentHistoryItem::thread_id, "thread_id"),
        record::field("homeProjectId", &AgentHistoryItem::home_project_id, "home_project_id"),
        record::field("projectName", &AgentHistoryItem::project_name, "project_name"),
        record::field("agentName", &AgentHistoryItem::agent_name, "agent_name"),
        record::field("threadTitle", &AgentHistoryItem::thread_title, "thread_title"),
        record::field("kind", &AgentHistoryItem::kind, "kind"),
        record::field("payload", &AgentHistoryItem::payload, "payload"),
        record::field("at", &AgentHistoryItem::at, "at").time(),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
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

// The six views of the workspace as inbox_attention answers them ("approvals", "questions",
// "errors", "conflicts", "recentTurns", "outboxFailed"), with `live` set for the threads among
// `live_thread_ids`. The failed mail is every account's, newest queued first: the send queue is
// not divided by workspace. Any failed query fails the whole snapshot.
nlohmann::ordered_json snapshot(const db::Pool& pool, const std::string& workspace_id,
                                const std::vector<std::string>& live_thread_ids);

// One page of the workspace's history, newest event first: below `before_id` when given, at
// most `limit` rows (50 when absent, kept within 1 to 200).
std::vector<AgentHistoryItem> agent_history(const db::Pool& pool, const std::string& workspace_id,
                                            std::optional<std::int64_t> before_id,
                                            std::optional<std::int64_t> limit);

// Sets a thread in 'error' back to 'idle'; any other thread, or none, is left as it is.
void dismiss_error(const db::Pool& pool, const std::string& thread_id);

}  // namespace pelko::inbox
