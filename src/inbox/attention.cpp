#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "core/record_row.hpp"
#include "inbox/inbox.hpp"
#include "util/json.hpp"

namespace pelko::inbox {
namespace {

// A thread belongs to the workspace through its home project, or, for the personal agent, by
// its own workspace.
constexpr std::string_view ATTENTION_THREADS_SQL = R"(
    select t.id, t.home_project_id, hp.name as project_name, nullif(pac.name, '') as agent_name, t.title,
           t.status, t.last_error, t.updated_at
    from agent_threads t
    left join home_projects hp on hp.id = t.home_project_id
    left join project_agent_cache pac on pac.home_project_id = t.home_project_id
    where t.archived_at is null and t.status in ('waiting_approval', 'error')
      and (hp.workspace_id = $1 or (t.scope = 'copelko' and t.workspace_id = $1))
    order by t.updated_at desc)";

constexpr std::string_view CONFLICTS_SQL = R"(
    select c.project_id, p.name, c.rel_path, c.created_at
    from sync_conflicts c join projects p on p.id = c.project_id
    where p.workspace_id = $1
    order by c.created_at desc)";

// Threads bound to a channel, a thread root, a cloud turn or a task run have their own views.
constexpr std::string_view RECENT_TURNS_SQL = R"(
    select t.id, t.home_project_id, hp.name as project_name, nullif(pac.name, '') as agent_name, t.title,
           t.updated_at
    from agent_threads t
    join home_projects hp on hp.id = t.home_project_id
    left join project_agent_cache pac on pac.home_project_id = t.home_project_id
    where t.archived_at is null and t.status = 'idle' and hp.workspace_id = $1
      and t.channel_id is null and t.root_message_id is null and t.cloud_turn_id is null
      and t.task_run_id is null and t.updated_at > now() - interval '48 hours'
    order by t.updated_at desc
    limit 20)";

constexpr std::string_view FAILED_OUTBOX_SQL = R"(
    select id, account_email, coalesce(compose_json->>'subject', '') as subject, status, error, send_after
    from email_outbox
    where status = 'failed'
    order by created_at desc)";

constexpr std::string_view HISTORY_SQL = R"(
    select e.id as event_id, t.id as thread_id, t.home_project_id, hp.name as project_name,
           nullif(pac.name, '') as agent_name, t.title as thread_title, e.kind, e.payload, e.created_at as at
    from agent_events e
    join agent_threads t on t.id = e.thread_id
    left join home_projects hp on hp.id = t.home_project_id
    left join project_agent_cache pac on pac.home_project_id = t.home_project_id
    where e.kind in ('turnCompleted', 'approvalResolved', 'error')
      and (hp.workspace_id = $1 or (t.scope = 'copelko' and t.workspace_id = $1))
      and ($2::bigint is null or e.id < $2)
    order by e.id desc
    limit $3)";

constexpr std::int64_t HISTORY_DEFAULT_LIMIT = 50;
constexpr std::int64_t HISTORY_MAX_LIMIT = 200;

// The request under the asking event's "request" member; none when it is missing or does not
// read as `Request`.
template <class Request>
std::optional<Request> request_of(const json::Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    const auto member = payload.find("request");
    if (member == payload.end()) return std::nullopt;
    try {
        return Request::from_json(*member);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Builds one view's rows from its pending gates, in the gates' order: each gate whose request
// reads as the row's request and whose thread is among `threads`. Both views' rows hold the
// thread's fields, the request, the asking time and whether a session is live, in that order.
template <class Row>
std::vector<Row> gate_rows(const std::vector<PendingApprovalRow>& gates,
                           const std::map<std::string, const AttentionThreadRow*>& threads,
                           const std::set<std::string>& live) {
    std::vector<Row> rows;
    for (const PendingApprovalRow& gate : gates) {
        auto request = request_of<decltype(Row::request)>(gate.payload);
        if (!request) continue;
        const auto found = threads.find(gate.thread_id);
        if (found == threads.end()) continue;
        const AttentionThreadRow& thread = *found->second;
        rows.push_back(Row{thread.id, thread.home_project_id, thread.project_name, thread.agent_name,
                           thread.title, std::move(*request), gate.created_at, live.contains(thread.id)});
    }
    return rows;
}

// The gate search as a statement of a pipeline.
db::Statement gate_search(const std::vector<std::string>& thread_ids, std::string_view asking_kind,
                          const std::vector<std::string_view>& answering_kinds) {
    const std::vector<std::string> answering(answering_kinds.begin(), answering_kinds.end());
    return db::Statement{
        std::string(PENDING_GATES_SQL),
        {db::text_array_param(thread_ids), db::param(asking_kind), db::text_array_param(answering)}};
}

}  // namespace

// An answer closes only a request that came before it: Codex numbers its requests per process,
// so a later session may ask again under the id of a request answered long ago.
const std::string_view PENDING_GATES_SQL = R"(
    select distinct on (e.thread_id) e.thread_id, e.payload, e.created_at
    from agent_events e
    where e.thread_id = any($1::text[]) and e.kind = $2
      and not exists (
          select 1 from agent_events r
          where r.thread_id = e.thread_id and r.kind = any($3::text[]) and r.id > e.id
            and r.payload->>'requestId' = e.payload->'request'->>'id')
    order by e.thread_id, e.id desc)";

std::vector<PendingApprovalRow> pending_gates(const db::Pool& pool,
                                              const std::vector<std::string>& thread_ids,
                                              std::string_view asking_kind,
                                              const std::vector<std::string_view>& answering_kinds) {
    if (thread_ids.empty()) return {};
    const db::Statement search = gate_search(thread_ids, asking_kind, answering_kinds);
    return PendingApprovalRow::from_rows(pool.acquire()->exec(search.sql, search.params));
}

AttentionSnapshot snapshot(const db::Pool& pool, const std::string& workspace_id,
                           const std::vector<std::string>& live_thread_ids) {
    const std::vector<AttentionThreadRow> threads = record::read_rows<AttentionThreadRow>(
        pool.acquire()->exec(ATTENTION_THREADS_SQL, {db::param(workspace_id)}));

    // An 'error' thread may still hold an unanswered request; only waiting threads are searched,
    // so it shows in the errors view alone.
    std::vector<std::string> waiting;
    std::map<std::string, const AttentionThreadRow*> waiting_by_id;
    for (const AttentionThreadRow& thread : threads) {
        if (thread.status != "waiting_approval") continue;
        waiting.push_back(thread.id);
        waiting_by_id.emplace(thread.id, &thread);
    }
    // The gate searches and the views that need nothing from them go in one round trip.
    std::vector<db::Statement> statements;
    if (!waiting.empty()) {
        statements.push_back(gate_search(waiting, APPROVAL_ASKED, {APPROVAL_ANSWERED}));
        statements.push_back(gate_search(waiting, QUESTION_ASKED, {QUESTION_ANSWERED, QUESTION_EXPIRED}));
    }
    statements.push_back(db::Statement{std::string(CONFLICTS_SQL), {db::param(workspace_id)}});
    statements.push_back(db::Statement{std::string(RECENT_TURNS_SQL), {db::param(workspace_id)}});
    const std::vector<db::Result> results = pool.acquire()->exec_pipeline(statements);
    std::vector<PendingApprovalRow> approval_gates;
    std::vector<PendingApprovalRow> question_gates;
    if (!waiting.empty()) {
        approval_gates = PendingApprovalRow::from_rows(results[0]);
        question_gates = PendingApprovalRow::from_rows(results[1]);
    }
    const db::Result& conflicts = results[results.size() - 2];
    const db::Result& recent_turns = results[results.size() - 1];

    const std::set<std::string> live(live_thread_ids.begin(), live_thread_ids.end());

    AttentionSnapshot views;
    views.approvals = gate_rows<InboxApproval>(approval_gates, waiting_by_id, live);
    // The approval is what holds the engine now; the thread's question waits behind it.
    std::set<std::string_view> approved;
    for (const InboxApproval& approval : views.approvals) approved.insert(approval.thread_id);
    std::map<std::string, const AttentionThreadRow*> without_approval;
    for (const auto& [id, thread] : waiting_by_id) {
        if (!approved.contains(id)) without_approval.emplace_hint(without_approval.end(), id, thread);
    }
    views.questions = gate_rows<InboxQuestion>(question_gates, without_approval, live);

    for (const AttentionThreadRow& thread : threads) {
        if (thread.status != "error") continue;
        views.errors.push_back(InboxErrorThread{thread.id, thread.home_project_id, thread.project_name,
                                                thread.agent_name, thread.title, thread.last_error,
                                                thread.updated_at});
    }
    views.conflicts = record::read_rows<InboxConflict>(conflicts);
    views.recent_turns = record::read_rows<InboxRecentTurn>(recent_turns);
    return views;
}

std::vector<InboxOutboxItem> failed_outbox(const db::Pool& pool) {
    return record::read_rows<InboxOutboxItem>(pool.acquire()->exec(FAILED_OUTBOX_SQL));
}

std::vector<AgentHistoryItem> agent_history(const db::Pool& pool, const std::string& workspace_id,
                                            std::optional<std::int64_t> before_id,
                                            std::optional<std::int64_t> limit) {
    const std::int64_t rows =
        std::clamp(limit.value_or(HISTORY_DEFAULT_LIMIT), std::int64_t{1}, HISTORY_MAX_LIMIT);
    const db::Param before = before_id ? db::param(*before_id) : db::Param{};
    return record::read_rows<AgentHistoryItem>(
        pool.acquire()->exec(HISTORY_SQL, {db::param(workspace_id), before, db::param(rows)}));
}

void dismiss_error(const db::Pool& pool, const std::string& thread_id) {
    pool.acquire()->exec(R"(update agent_threads set status = 'idle' where id = $1 and status = 'error')",
                         {db::param(thread_id)});
}

}  // namespace pelko::inbox
