// Time of one Inbox snapshot: the command inbox_attention on a workspace of 2,000 threads that
// wait for an approval, with 100,000 events between them (answered approvals and questions, a
// pending approval in every thread and a pending question in every other one), beside a few
// conflicts, recent turns and failed mails. Beside it, the anchor: the snapshot's two gate
// searches alone, run through libpq on a connection of their own, in the same run. Everything
// else the snapshot does should cost little next to them: at most half as much again.
//
// With PELKO_BENCH_TINY set the workspace holds 20 threads and 1,000 events, so CI proves the
// benchmark works in seconds. Run it as an unprivileged user (PostgreSQL refuses root). The last
// line is `ratio=…`: the median snapshot over the median anchor of this same process.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../common/fastest.hpp"
#include "../common/ratio.hpp"
#include "../common/server.hpp"
#include "../common/turns.hpp"
#include "agent/manager.hpp"
#include "core/app.hpp"
#include "core/db.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "inbox/commands.hpp"
#include "inbox/inbox.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"

namespace pelko {
namespace {

bool tiny() { return std::getenv("PELKO_BENCH_TINY") != nullptr; }
int thread_count() { return tiny() ? 20 : 2'000; }
constexpr int EVENTS_PER_THREAD = 50;

// Fifty events a thread, in the order a busy conversation leaves them: every tenth asks for an
// approval that the next one answers, every tenth from the fifth asks a question that the next
// one answers, the rest are completed items. The last event asks again and stays unanswered; in
// every other thread the last question does too.
constexpr std::string_view EVENTS_SQL = R"(
    insert into agent_events (thread_id, turn_id, kind, payload)
    select t.id, 'turn-' || (n / 10), k.kind, k.payload
    from agent_threads t
    cross join generate_series(1, $1::int) n
    cross join lateral (
        select case
            when n % 10 = 0 then 'approvalRequested'
            when n % 10 = 1 then 'approvalResolved'
            when n % 10 = 5 then 'questionAsked'
            when n % 10 = 6 and not (n = $1 - 4 and right(t.id, 1)::int % 2 = 0) then 'questionAnswered'
            else 'itemCompleted' end as kind) kinds
    cross join lateral (
        select kinds.kind, case kinds.kind
            when 'approvalRequested' then jsonb_build_object('kind', 'approvalRequested', 'turnId', 'turn-' || (n / 10),
                'request', jsonb_build_object('id', n::text, 'requestType', 'command', 'itemId', 'cmd-' || n,
                    'command', 'npm run build', 'cwd', '/work/project', 'reason', null, 'grantRoot', null))
            when 'approvalResolved' then jsonb_build_object('kind', 'approvalResolved', 'requestId', (n - 1)::text,
                'decision', 'accept')
            when 'questionAsked' then jsonb_build_object('kind', 'questionAsked', 'turnId', 'turn-' || (n / 10),
                'request', jsonb_build_object('id', 'q' || n, 'questions', jsonb_build_array(jsonb_build_object(
                    'question', 'Which layout?', 'header', 'Layout', 'multiSelect', false,
                    'options', jsonb_build_array(jsonb_build_object('label', 'Grid', 'description', null))))))
            when 'questionAnswered' then jsonb_build_object('kind', 'questionAnswered', 'requestId', 'q' || (n - 1),
                'answers', jsonb_build_array())
            else jsonb_build_object('kind', 'itemCompleted', 'turnId', 'turn-' || (n / 10), 'item',
                jsonb_build_object('type', 'agentMessage', 'id', 'msg-' || n,
                    'text', repeat('The build passes again after the change to the config. ', 4))) end as payload) k
    order by t.id, n)";

// A libpq connection of the anchor's own, closed with it.
struct PgConnection {
    explicit PgConnection(const std::string& url) : conn(PQconnectdb(url.c_str())) {
        if (PQstatus(conn) != CONNECTION_OK)
            throw Error(std::string("connect the anchor: ") + PQerrorMessage(conn));
        PGresult* prepared =
            PQprepare(conn, "gates", std::string(inbox::PENDING_GATES_SQL).c_str(), 3, nullptr);
        const bool ok = PQresultStatus(prepared) == PGRES_COMMAND_OK;
        PQclear(prepared);
        if (!ok) throw Error(std::string("prepare the gate search: ") + PQerrorMessage(conn));
    }
    ~PgConnection() { PQfinish(conn); }
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Runs the gate search and reads every value of every row, as a caller would; gives the rows.
    int gates(const std::string& thread_ids, const char* asking, const char* answering) const {
        const char* values[] = {thread_ids.c_str(), asking, answering};
        PGresult* result = PQexecPrepared(conn, "gates", 3, values, nullptr, nullptr, 0);
        if (PQresultStatus(result) != PGRES_TUPLES_OK) {
            const std::string message = PQresultErrorMessage(result);
            PQclear(result);
            throw Error("gate search: " + message);
        }
        const int rows = PQntuples(result);
        std::size_t bytes = 0;
        for (int row = 0; row < rows; ++row)
            for (int column = 0; column < PQnfields(result); ++column)
                bytes += std::string(PQgetvalue(result, row, column)).size();
        benchmark::DoNotOptimize(bytes);
        PQclear(result);
        return rows;
    }

    PGconn* conn;
};

struct Workspace {
    std::string url;
    db::Pool pool;
    std::string id;
    std::vector<std::string> waiting;
    App app;
    ipc::Registry registry;
    // The anchor's connection, kept across the rounds as the pool keeps its own.
    std::unique_ptr<PgConnection> anchor;
};

std::unique_ptr<Workspace> make_workspace() {
    auto made = std::make_unique<Workspace>();
    made->url = test::fresh_database_url("bench_inbox_attention");
    made->pool = db::connect(made->url);
    bench::count_test_server();
    db::Lease connection = made->pool.acquire();
    const auto scalar = [&](std::string_view sql, const std::vector<db::Param>& params) {
        return connection->exec(sql, params).text(0, 0);
    };
    made->id = scalar(
        R"(insert into workspaces (name, root_path) values ('Bench', '/tmp/bench-inbox') returning id)", {});
    const std::string storage = scalar(
        R"(insert into projects (workspace_id, name, slug) values ($1, 'Shared', 'shared') returning id)",
        {db::param(made->id)});
    connection->exec(
        R"(insert into home_projects (workspace_id, name, project_uid)
           select $1, 'Project ' || n, 'uid-' || n from generate_series(1, 100) n)",
        {db::param(made->id)});
    connection->exec(
        R"(insert into project_agent_cache (home_project_id, name) select id, 'Agent of ' || name from home_projects)");
    connection->exec(
        R"(insert into agent_threads (id, project_id, driver, title, status, home_project_id, updated_at)
           select 'thread-' || lpad(n::text, 6, '0'), $1, 'codex', 'Thread ' || n, 'waiting_approval',
                  (select id from home_projects order by name offset (n % 100) limit 1),
                  now() - n * interval '1 second'
           from generate_series(1, $2::int) n)",
        {db::param(storage), db::param(thread_count())});
    connection->exec(EVENTS_SQL, {db::param(EVENTS_PER_THREAD)});
    // What the rest of the snapshot reads: a few threads in error and idle, conflicts, mail.
    connection->exec(
        R"(insert into agent_threads (id, project_id, driver, title, status, last_error, home_project_id)
           select 'other-' || n, $1, 'codex', 'Other ' || n, case when n % 2 = 0 then 'error' else 'idle' end,
                  case when n % 2 = 0 then 'engine stopped' end, (select id from home_projects limit 1)
           from generate_series(1, 60) n)",
        {db::param(storage)});
    connection->exec(
        R"(insert into sync_conflicts (project_id, rel_path) select $1, 'notes/page-' || n || '.md' from generate_series(1, 20) n)",
        {db::param(storage)});
    connection->exec(R"(insert into organizations (workos_org_id, name) values ('org_bench', 'Bench'))");
    connection->exec(
        R"(insert into google_accounts (email, organization_id) select 'ann@bench.example', id from organizations)");
    connection->exec(
        R"(insert into email_outbox (account_email, mime_raw, compose_json, send_after, status, error)
           select 'ann@bench.example', '\x00', jsonb_build_object('subject', 'Mail ' || n), now(), 'failed', 'refused'
           from generate_series(1, 20) n)");
    connection->exec("analyze");
    const db::Result waiting = connection->exec(
        R"(select id from agent_threads where status = 'waiting_approval' order by updated_at desc)");
    for (int row = 0; row < waiting.rows(); ++row) made->waiting.push_back(waiting.text(row, 0));

    made->app.manage(std::make_shared<AppState>(AppState{made->pool}));
    made->app.manage(
        std::make_shared<agent::AgentManager>(made->pool, agent::DriverRegistry{}, agent::ShellCallbacks{}));
    inbox::register_commands(made->registry);
    made->anchor = std::make_unique<PgConnection>(made->url);
    return made;
}

std::unique_ptr<Workspace>& shared_workspace() {
    static std::unique_ptr<Workspace> workspace = make_workspace();
    return workspace;
}

bench::Cost snapshot_runs;
bench::Cost anchor_runs;

ipc::Answer attention(Workspace& workspace) {
    const ipc::Registry::Entry* entry = workspace.registry.find("inbox_attention");
    if (entry == nullptr) throw Error("inbox_attention is not registered");
    ipc::Answer answer;
    ipc::Invocation invocation{"inbox_attention",
                               nlohmann::json{{"workspaceId", workspace.id}},
                               [&answer](ipc::Answer given) { answer = std::move(given); },
                               {}};
    ipc::run_handler(workspace.app, entry->handler, invocation);
    if (!answer.ok) throw Error(answer.value.get<std::string>());
    return answer;
}

void BM_InboxAttention(benchmark::State& state) {
    try {
        Workspace& workspace = *shared_workspace();
        std::size_t approvals = 0;
        std::size_t questions = 0;
        bench::time_each_run(state, snapshot_runs, [&] {
            const ipc::Answer answer = attention(workspace);
            approvals = answer.value["approvals"].size();
            questions = answer.value["questions"].size();
        });
        // Every thread shows its approval; the questions all wait behind one.
        if (approvals != static_cast<std::size_t>(thread_count()) || questions != 0)
            state.SkipWithError(
                fmt::format("the snapshot listed {} approvals and {} questions", approvals, questions)
                    .c_str());
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
    }
    state.counters["threads"] = thread_count();
    state.counters["events"] = thread_count() * EVENTS_PER_THREAD;
}

void BM_GateQueriesAloneThroughLibpq(benchmark::State& state) {
    try {
        Workspace& workspace = *shared_workspace();
        const PgConnection& connection = *workspace.anchor;
        const std::string ids = *db::text_array_param(workspace.waiting);
        const std::string approval_answers =
            *db::text_array_param(std::vector<std::string>{"approvalResolved"});
        const std::string question_answers =
            *db::text_array_param(std::vector<std::string>{"questionAnswered", "questionExpired"});
        int approvals = 0;
        int questions = 0;
        bench::time_each_run(state, anchor_runs, [&] {
            approvals = connection.gates(ids, "approvalRequested", approval_answers.c_str());
            questions = connection.gates(ids, "questionAsked", question_answers.c_str());
        });
        if (approvals != thread_count() || questions != thread_count() / 2)
            state.SkipWithError(
                fmt::format("the anchor found {} approvals and {} questions", approvals, questions).c_str());
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
    }
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pelko::bench::register_turns("BM_InboxAttention", pelko::BM_InboxAttention,
                                 "BM_GateQueriesAloneThroughLibpq", pelko::BM_GateQueriesAloneThroughLibpq, 6,
                                 5);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fmt::print("snapshot {:.2f} ms, the two gate searches alone {:.2f} ms (medians of each)\n",
               pelko::bench::medians(pelko::snapshot_runs).wall * 1000,
               pelko::bench::medians(pelko::anchor_runs).wall * 1000);
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::snapshot_runs),
                                      pelko::bench::medians(pelko::anchor_runs));
}
