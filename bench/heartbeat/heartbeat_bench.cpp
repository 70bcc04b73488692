// A heartbeat round's preflight on a busy channel: 100,000 cached messages, the last 100 of them
// new since the round before, and a checklist of 50 periodic items that each cost a query. The
// anchor runs the same statements with the same parameters straight through libpq, in the same
// run, so the figure is what the round adds around its queries (reading and parsing the
// checklist, formatting the window).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../common/fastest.hpp"
#include "../common/ratio.hpp"
#include "../common/server.hpp"
#include "../common/turns.hpp"
#include "core/db.hpp"
#include "project_agents/heartbeat.hpp"
#include "support/pg.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"

namespace pelko {
namespace {

// Sets heartbeat::preflight against its own statements sent by hand, over one Channel that
// make_channel builds on first use. The setup writes messages, a heartbeat state and a checklist
// file, and marks each checklist item as done just now, so a round should find new messages but
// nothing due. The anchor repeats the lookups with the parameters the setup kept: the channel id,
// the item hashes and the last seen number. Each benchmark checks its last round after the timing,
// and main compares the two medians.
bool tiny() { return std::getenv("PELKO_BENCH_TINY") != nullptr; }
int message_count() { return tiny() ? 1'000 : 100'000; }
// More than the window of 50 the anchor asks for, so the limit decides how much is read. Of the
// last 100 messages one has a number divisible by 97 (99,910, or 970 in the small run) and is
// 'working', which leaves 99 to choose from.
constexpr int NEW_MESSAGES = 100;
constexpr int PERIODIC_ITEMS = 50;
constexpr const char* TASK = "task-bench";

// The statements of a preflight that is not the task's first, in the order it runs them.
constexpr const char* STATE_SQL = "select last_run_at, last_seen_seq from heartbeat_state where task_id = $1";
constexpr const char* MAX_SEQ_SQL =
    "select max(channel_seq) from channel_messages_cache where channel_id = $1";
constexpr const char* ITEM_SQL =
    "select (extract(epoch from last_done_at) * 1000000)::bigint from heartbeat_items where task_id = $1 and "
    "item_hash = $2";
// $2 itself is excluded, and the newest come first: after 99,900 with a limit of 50 the rows are
// 100,000 down to 99,951.
constexpr const char* MESSAGES_SQL =
    "select channel_seq, author_type, content from channel_messages_cache where channel_id = $1 and "
    "channel_seq > "
    "$2 and state in ('sent', 'done') order by channel_seq desc limit $3";

struct PgConnection {
    explicit PgConnection(const std::string& url) : conn(PQconnectdb(url.c_str())) {
        if (PQstatus(conn) != CONNECTION_OK)
            throw Error(std::string("connect the anchor: ") + PQerrorMessage(conn));
        // Prepared once, as the program's own connections keep their statements.
        for (const char* sql : {STATE_SQL, MAX_SEQ_SQL, ITEM_SQL, MESSAGES_SQL}) {
            // The statement's text is also its name, which lets run() find it by the same
            // constant. The 0 means that no parameter types are declared, not that there are no
            // parameters; the server works the types out.
            PGresult* prepared = PQprepare(conn, sql, sql, 0, nullptr);
            const bool ok = PQresultStatus(prepared) == PGRES_COMMAND_OK;
            PQclear(prepared);
            if (!ok) throw Error(std::string("prepare the anchor: ") + PQerrorMessage(conn));
        }
    }
    ~PgConnection() { PQfinish(conn); }
    // A copy would close the same connection a second time.
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Runs the prepared statement (named by its text) and reads every value, as a caller would; gives the row
    // count.
    int run(const char* sql, const std::vector<std::string>& params) const {
        std::vector<const char*> values;
        for (const std::string& param : params) values.push_back(param.c_str());
        PGresult* result =
            PQexecPrepared(conn, sql, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
        if (PQresultStatus(result) != PGRES_TUPLES_OK) {
            // Copied before PQclear, which frees the text that the result points to.
            const std::string message = PQresultErrorMessage(result);
            PQclear(result);
            throw Error("anchor statement: " + message);
        }
        const int rows = PQntuples(result);
        std::size_t bytes = 0;
        for (int row = 0; row < rows; ++row)
            for (int column = 0; column < PQnfields(result); ++column)
                bytes += std::string(PQgetvalue(result, row, column)).size();
        // Without a use of the sum the compiler could drop the reading above.
        benchmark::DoNotOptimize(bytes);
        PQclear(result);
        return rows;
    }

    PGconn* conn;
};

struct Channel {
    std::string url;
    db::Pool pool;
    std::string channel_id;
    std::filesystem::path checklist;
    std::vector<std::string> hashes;
    std::string last_seen;
    std::unique_ptr<PgConnection> anchor;
};

std::unique_ptr<Channel> make_channel() {
    auto made = std::make_unique<Channel>();
    made->url = test::fresh_database_url("bench_heartbeat");
    made->pool = db::connect(made->url);
    bench::count_test_server();
    db::Lease connection = made->pool.acquire();
    made->channel_id = connection->exec("select gen_random_uuid()").text(0, 0);
    connection->exec("insert into channel_cache (id, project_uid) values ($1, 'uid-bench')",
                     {db::param(made->channel_id)});
    // channel_seq runs from 1 to the message count without gaps. Every 7th message is an agent's,
    // every 97th is still 'working', and the text is 1 to 4 sentences long: n = 3 gives four.
    connection->exec(
        R"(insert into channel_messages_cache (id, channel_id, channel_seq, author_type, author_id, content, state, client_msg_id, created_at)
           select gen_random_uuid(), $1, n, case when n % 7 = 0 then 'agent' else 'human' end, 'user_' || (n % 5),
                  repeat('A message about the release plan and who does what next. ', 1 + n % 4),
                  case when n % 97 = 0 then 'working' else 'sent' end, gen_random_uuid(), '2026-01-01T00:00:00Z'
           from generate_series(1, $2::int) n)",
        {db::param(made->channel_id), db::param(message_count())});
    // 99,900 of 100,000, or 900 of 1,000. The anchor gets it as text and the preflight's task has
    // it in the state row below; the two must agree for both sides to read the same window.
    made->last_seen = std::to_string(message_count() - NEW_MESSAGES);
    connection->exec("insert into heartbeat_state (task_id, last_seen_seq) values ($1, $2)",
                     {db::param(TASK), db::param(static_cast<std::int64_t>(message_count() - NEW_MESSAGES))});

    std::string text = "# Heartbeat checklist\n\n## Periodic\n\n";
    for (int item = 1; item <= PERIODIC_ITEMS; ++item)
        text += fmt::format("- Look at the figures of report {} and note what changed [every: 1d]\n", item);
    made->checklist = test::temp_dir("bench_heartbeat") / "HEARTBEAT.md";
    atomic_file::replace_contents(made->checklist, text);
    // The hashes come from the program's own parser, so the rows carry the keys that the program
    // computes. Done now and with a period of a day, no item falls due while the benchmark runs.
    for (const heartbeat::ChecklistItem& item : heartbeat::parse_checklist(text)) {
        made->hashes.push_back(item.hash);
        connection->exec(
            "insert into heartbeat_items (task_id, item_hash, last_done_at) values ($1, $2, now())",
            {db::param(TASK), db::param(item.hash)});
    }
    // Gathers planner statistics once the rows are in, before the anchor prepares its statements.
    connection->exec("analyze");
    made->anchor = std::make_unique<PgConnection>(made->url);
    return made;
}

std::unique_ptr<Channel>& shared_channel() {
    // Built by whichever benchmark comes first, before its timed rounds. At normal exit the static
    // is destroyed, and the anchor's connection closes before the pool goes, in reverse order of
    // the members.
    static std::unique_ptr<Channel> channel = make_channel();
    return channel;
}

bench::Cost preflight_runs;
bench::Cost anchor_runs;

void BM_Preflight(benchmark::State& state) {
    try {
        Channel& channel = *shared_channel();
        // Declared outside the round so that the last result can be checked after the timing.
        heartbeat::HeartbeatWork work;
        bench::time_each_run(state, preflight_runs, [&] {
            work = heartbeat::preflight(channel.pool, TASK, channel.channel_id, channel.checklist);
        });
        // Every item was handed over just now, and the window holds others' messages.
        if (!work.due.empty() || !work.new_messages || !work.checklist_exists)
            state.SkipWithError(fmt::format("the preflight found {} due items and {} messages",
                                            work.due.size(), work.new_messages ? "new" : "no")
                                    .c_str());
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
    }
    state.counters["messages"] = message_count();
    state.counters["items"] = PERIODIC_ITEMS;
}

// Each round sends 1 + 1 + 50 + 1 = 53 statements one after the other and waits for the answer to
// each.
void BM_PreflightStatementsAloneThroughLibpq(benchmark::State& state) {
    try {
        Channel& channel = *shared_channel();
        const PgConnection& connection = *channel.anchor;
        int shown = 0;
        bench::time_each_run(state, anchor_runs, [&] {
            connection.run(STATE_SQL, {TASK});
            connection.run(MAX_SEQ_SQL, {channel.channel_id});
            for (const std::string& hash : channel.hashes) connection.run(ITEM_SQL, {TASK, hash});
            // The limit "50" has to equal heartbeat::MAX_NEW_MESSAGES; if that constant changes
            // alone, the check below marks the benchmark as failed.
            shown = connection.run(MESSAGES_SQL, {channel.channel_id, channel.last_seen, "50"});
        });
        if (shown != heartbeat::MAX_NEW_MESSAGES)
            state.SkipWithError(fmt::format("the anchor read {} messages", shown).c_str());
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
    }
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pelko::bench::register_turns("BM_Preflight", pelko::BM_Preflight,
                                 "BM_PreflightStatementsAloneThroughLibpq",
                                 pelko::BM_PreflightStatementsAloneThroughLibpq, 6, 20);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fmt::print("preflight {:.3f} ms, its statements alone {:.3f} ms (medians of each)\n",
               pelko::bench::medians(pelko::preflight_runs).wall * 1000,
               pelko::bench::medians(pelko::anchor_runs).wall * 1000);
    // Returned as the exit code, so what print_ratios gives back reaches whoever started the
    // process.
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::preflight_runs),
                                      pelko::bench::medians(pelko::anchor_runs));
}
