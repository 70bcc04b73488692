#include <algorithm>
#include <future>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/record_row.hpp"
#include "inbox/inbox.hpp"
#include "util/json.hpp"

namespace pelko::inbox {
namespace {

// A thread belongs to the workspace through its home project; one filed under none (a meeting's
// notes, which may wait on a card like any other) through the project it works in; the personal
// agent's by its own workspace.
constexpr std::string_view ATTENTION_THREADS_SQL = R"(
    select t.id, t.home_project_id, hp.name as project_name, nullif(pac.name, '') as agent_name, t.title,
           t.status, t.last_error, t.updated_at
    from agent_threads t
    left join home_projects hp on hp.id = t.home_project_id
    left join project_agent_cache pac on pac.home_project_id = t.home_project_id
    left join projects p on p.id = t.project_id
    where t.archived_at is null and t.status in ('waiting_approval', 'error')
      and (hp.workspace_id = $1 or (hp.id is null and p.workspace_id = $1)
           or (t.scope = 'copelko' and t.workspace_id = $1))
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

// The threads a gate row may show under, by id: the waiting ones, each marked once a gate of
// it is shown, since the approval is what holds the engine and a question waits behind it.
struct WaitingThread {
    AttentionThreadRow* row = nullptr;
    bool shown = false;
};
using WaitingThreads = std::unordered_map<std::string_view, WaitingThread>;

// A pending gate whose request read as its view's request.
template <class Request>
struct ReadGate {
    std::string thread_id;
    Request request;
    std::string created_at;
};

// The gates of a result of the gate search whose request reads as `Request`, in their order.
template <class Request>
std::vector<ReadGate<Request>> read_gates(const db::Result& result) {
    std::vector<ReadGate<Request>> gates;
    gates.reserve(static_cast<std::size_t>(result.rows()));
    for (PendingApprovalRow& gate : PendingApprovalRow::from_rows(result)) {
        auto request = request_of<Request>(gate.payload);
        if (request)
            gates.push_back({std::move(gate.thread_id), std::move(*request), std::move(gate.created_at)});
    }
    return gates;
}

// Appends one view's rows, in the gates' order: each gate whose thread is waiting and not yet
// shown. Both views' rows hold the thread's fields, the request, the asking time and whether a
// session is live, in that order.
template <class Row>
void add_gate_rows(nlohmann::ordered_json& rows, std::vector<ReadGate<decltype(Row::request)>>& gates,
                   WaitingThreads& waiting, const std::unordered_set<std::string_view>& live) {
    rows.get_ref<nlohmann::ordered_json::array_t&>().reserve(rows.size() + gates.size());
    for (auto& gate : gates) {
        const auto found = waiting.find(gate.thread_id);
        if (found == waiting.end() || found->second.shown) continue;
        found->second.shown = true;
        // A thread shows in one row at most, so its fields move into it; its id stays, as the
        // key it was found by.
        AttentionThreadRow& thread = *found->second.row;
        rows.push_back(Row{thread.id, std::move(thread.home_project_id), std::move(thread.project_name),
                           std::move(thread.agent_name), std::move(thread.title), std::move(gate.request),
                           std::move(gate.created_at), live.contains(thread.id)}
                           .to_json());
    }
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

nlohmann::ordered_json snapshot(const db::Pool& pool, const std::string& workspace_id,
                                const std::vector<std::string>& live_thread_ids) {
    db::Lease connection = pool.acquire();
    const db::Result thread_rows = connection->exec(ATTENTION_THREADS_SQL, {db::param(workspace_id)});
    // An 'error' thread may still hold an unanswered request; only waiting threads are searched,
    // so it shows in the errors view alone.
    std::vector<std::string> waiting_ids;
    const int id_column = thread_rows.column("id");
    const int status_column = thread_rows.column("status");
    for (int row = 0; row < thread_rows.rows(); ++row) {
        if (thread_rows.text(row, status_column) == "waiting_approval")
            waiting_ids.push_back(thread_rows.text(row, id_column));
    }

    // The two gate searches are the snapshot's cost, so the questions' runs on a connection of
    // its own beside everything else. The other queries go in one round trip, the quick views
    // first and the approvals' search last, so that each result is turned into rows while the
    // server still works on those after it. No query here shares a transaction with another, so
    // splitting them over two connections sees nothing a single one would not.
    std::future<db::Result> question_search;
    if (!waiting_ids.empty()) {
        question_search = std::async(std::launch::async,
                                     [&pool, search = gate_search(waiting_ids, QUESTION_ASKED,
                                                                  {QUESTION_ANSWERED, QUESTION_EXPIRED})] {
                                         return pool.acquire()->exec(search.sql, search.params);
                                     });
    }
    std::vector<db::Statement> statements;
    statements.push_back(db::Statement{std::string(CONFLICTS_SQL), {db::param(workspace_id)}});
    statements.push_back(db::Statement{std::string(RECENT_TURNS_SQL), {db::param(workspace_id)}});
    statements.push_back(db::Statement{std::string(FAILED_OUTBOX_SQL), {}});
    if (!waiting_ids.empty())
        statements.push_back(gate_search(waiting_ids, APPROVAL_ASKED, {APPROVAL_ANSWERED}));
    enum : std::size_t { CONFLICTS, RECENT_TURNS, FAILED_OUTBOX, APPROVALS };

    const std::unordered_set<std::string_view> live(live_thread_ids.begin(), live_thread_ids.end());
    std::vector<AttentionThreadRow> threads;
    WaitingThreads waiting;
    nlohmann::ordered_json approvals = nlohmann::ordered_json::array();
    nlohmann::ordered_json questions = nlohmann::ordered_json::array();
    nlohmann::ordered_json errors = nlohmann::ordered_json::array();
    nlohmann::ordered_json conflicts;
    nlohmann::ordered_json recent_turns;
    nlohmann::ordered_json outbox_failed;
    const auto read_threads = [&] {
        threads = record::read_rows<AttentionThreadRow>(thread_rows);
        waiting.reserve(waiting_ids.size());
        for (AttentionThreadRow& thread : threads) {
            if (thread.status == "waiting_approval") {
                waiting.emplace(thread.id, WaitingThread{&thread});
            } else if (thread.status == "error") {
                errors.push_back(InboxErrorThread{thread.id, thread.home_project_id, thread.project_name,
                                                  thread.agent_name, thread.title, thread.last_error,
                                                  thread.updated_at}
                                     .to_json());
            }
        }
    };
    const auto read_result = [&](std::size_t index, const db::Result& result) {
        switch (index) {
            case CONFLICTS:
                conflicts = json::array_of(record::read_rows<InboxConflict>(result));
                break;
            case RECENT_TURNS:
                recent_turns = json::array_of(record::read_rows<InboxRecentTurn>(result));
                break;
            case FAILED_OUTBOX:
                outbox_failed = json::array_of(record::read_rows<InboxOutboxItem>(result));
                break;
            case APPROVALS: {
                auto gates = read_gates<agent::ApprovalRequest>(result);
                add_gate_rows<InboxApproval>(approvals, gates, waiting, live);
                break;
            }
        }
    };
    connection->exec_pipeline_each(statements, read_threads, read_result);
    if (question_search.valid()) {
        // After the approvals: the approval is what holds the engine now; the thread's question
        // waits behind it.
        auto gates = read_gates<agent::QuestionRequest>(question_search.get());
        add_gate_rows<InboxQuestion>(questions, gates, waiting, live);
    }

    nlohmann::ordered_json views = nlohmann::ordered_json::object();
    // Room for the six views up front: the object's growth would copy each view made so far.
    views.get_ref<nlohmann::ordered_json::object_t&>().reserve(6);
    views["approvals"] = std::move(approvals);
    views["questions"] = std::move(questions);
    views["errors"] = std::move(errors);
    views["conflicts"] = std::move(conflicts);
    views["recentTurns"] = std::move(recent_turns);
    views["outboxFailed"] = std::move(outbox_failed);
    return views;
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
