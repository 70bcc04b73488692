// Time of the record query: a filter and a sort over every member of a collection of 10,000
// records, as query_records answers it (the members read from the index, decoded, filtered and
// sorted in memory). Beside it, the same filter and sort as one SQL statement over the same
// `pages` rows (jsonb operators, empty values last), through the same pool in the same run, the
// two taking turns: the query reads only the index, so this isolates what our decoding,
// filtering and sorting cost.
//
// With PELKO_BENCH_TINY set the collection holds 50 records, so CI proves the benchmark works in
// seconds; PELKO_BENCH_RECORDS=N asks for N records instead. Run it as an unprivileged user
// (PostgreSQL refuses root). Each side's processor time counts every thread of this process and
// the database server's processes. The last two lines are `cpu_ratio=…` and `ratio=…`: the median
// processor time and the median wall time of a query over those of the SQL statement, their runs
// alternated in this same process. A full-size run exits non-zero when either is above AIM; the
// tiny run is held to nothing, its few milliseconds being mostly the two statements' fixed costs.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "../common/fastest.hpp"
#include "../common/ratio.hpp"
#include "../common/server.hpp"
#include "../common/turns.hpp"
#include "collections/query.hpp"
#include "core/db.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

// The most the query may cost, in wall and in processor time, over the one statement's.
constexpr double AIM = 1.3;

int record_count() {
    if (const char* asked = std::getenv("PELKO_BENCH_RECORDS")) {
        const int records = std::atoi(asked);
        if (records > 0) return records;
    }
    return std::getenv("PELKO_BENCH_TINY") != nullptr ? 50 : 10'000;
}

// The records a collection would have after indexing: three statuses, an effort, a due date that
// every seventh record leaves empty and every eleventh lacks, a few archived.
constexpr std::string_view FILL_SQL = R"(
    with made as (
        insert into files (project_id, rel_path, content_hash)
        select $1, 'tasks/records/' || n || '.md', md5(n::text) from generate_series(1, $3::int) n
        returning id, rel_path)
    insert into pages (file_id, project_id, doc_id, rel_path, title, collection_id, archived, prop_data)
    select made.id, $1, lpad(n::text, 26, '0'), made.rel_path, 'Task ' || n, $2, n % 50 = 0,
           jsonb_build_object('status', (array['open', 'doing', 'done'])[1 + n % 3], 'effort', n % 13,
                              'tags', jsonb_build_array('t' || n % 5))
           || case when n % 11 = 0 then '{}'::jsonb
                   else jsonb_build_object('due', case when n % 7 = 0 then ''
                                                       else '2026-' || lpad((1 + n % 12)::text, 2, '0') || '-'
                                                            || lpad((1 + n % 28)::text, 2, '0') end) end
    from made, lateral (select substring(made.rel_path from 'records/(\d+)')::int as n) k)";

// The anchor: the filter {"status": {"$in": ["open", "doing"]}} and the sort {"due": "desc"}
// (archived rows dropped, empty values last, ties in record id order) as one statement.
constexpr std::string_view ANCHOR_SQL = R"(
    select doc_id as rec_id, prop_data as data, valid, title, archived, rel_path from pages
    where collection_id = $1 and not archived and prop_data->>'status' in ('open', 'doing')
    order by coalesce(prop_data->>'due', '') = '', prop_data->>'due' collate "C" desc, doc_id collate "C")";

const json::Json FILTER = json::Json::parse(R"({"status": {"$in": ["open", "doing"]}})");
const json::Json SORT = json::Json::parse(R"({"due": "desc"})");

struct Collection {
    db::Pool pool;
    std::string project_id;
    std::string collection_id;
};

std::unique_ptr<Collection> make_collection(int records) {
    auto made = std::make_unique<Collection>();
    made->pool = db::connect(test::fresh_database_url("bench_collections"));
    bench::count_test_server();
    db::Lease connection = made->pool.acquire();
    std::string workspace_id =
        connection
            ->exec(R"(insert into workspaces (name, root_path) values ('Bench', $1) returning id)",
                   {db::param(test::temp_dir("bench_coll").string())})
            .text(0, 0);
    made->project_id = workspace::ensure_project(made->pool, workspace_id, "Bench", "bench").id;
    made->collection_id = connection
                              ->exec(R"(insert into collections (project_id, rel_path, name, schema)
                      values ($1, 'tasks', 'Tasks', '{"fields": []}') returning id)",
                                     {db::param(made->project_id)})
                              .text(0, 0);
    connection->exec(FILL_SQL,
                     {db::param(made->project_id), db::param(made->collection_id), db::param(records)});
    connection->exec("analyze pages");
    return made;
}

// Each side's runs so far (bench::keep_fastest), for the medians of the ratio lines.
bench::Cost query_runs;
bench::Cost sql_runs;
std::size_t query_rows = 0;
std::size_t sql_rows = 0;

std::unique_ptr<Collection>& shared_collection() {
    static std::unique_ptr<Collection> collection = make_collection(record_count());
    return collection;
}

void BM_QueryRecordsFilterAndSort(benchmark::State& state) {
    try {
        Collection& collection = *shared_collection();
        bench::time_each_run(state, query_runs, [&] {
            query_rows =
                collections::query_records(collection.pool, collection.project_id, "tasks", FILTER, SORT)
                    .size();
        });
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
    }
    state.counters["records"] = record_count();
    state.counters["answered"] = static_cast<double>(query_rows);
}

void BM_SameFilterAndSortAsOneStatement(benchmark::State& state) {
    try {
        Collection& collection = *shared_collection();
        bench::time_each_run(state, sql_runs, [&] {
            db::Lease connection = collection.pool.acquire();
            db::Result result = connection->exec(ANCHOR_SQL, {db::param(collection.collection_id)});
            sql_rows = static_cast<std::size_t>(result.rows());
        });
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
    }
    state.counters["answered"] = static_cast<double>(sql_rows);
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pelko::bench::register_turns("BM_QueryRecordsFilterAndSort", pelko::BM_QueryRecordsFilterAndSort,
                                 "BM_SameFilterAndSortAsOneStatement",
                                 pelko::BM_SameFilterAndSortAsOneStatement, 10, 2);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const pelko::bench::Cost query = pelko::bench::medians(pelko::query_runs);
    const pelko::bench::Cost sql = pelko::bench::medians(pelko::sql_runs);
    std::printf(
        "query %.1f ms (%.1f ms processor), statement %.1f ms (%.1f ms processor), medians of %zu "
        "and %zu runs, %d records\n",
        query.wall * 1e3, query.cpu * 1e3, sql.wall * 1e3, sql.cpu * 1e3, pelko::query_runs.wall_runs.size(),
        pelko::sql_runs.wall_runs.size(), pelko::record_count());
    // Both sides must have answered the same rows for the comparison to mean anything.
    return pelko::bench::print_ratios(pelko::query_rows == pelko::sql_rows ? query : pelko::bench::Cost{},
                                      sql, pelko::bench::aim_above_tiny(pelko::AIM),
                                      " (query / one SQL statement)");
}
