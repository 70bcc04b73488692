// A month of a busy calendar that also holds runaway rules: `calendar::list_events` over the 200
// weekly series of busy_month.hpp plus two FREQ=SECONDLY;COUNT=100000000 series begun in 2000 (one
// on the UTC clock, one in Madrid's zone), against the same listing of a second organisation that
// holds the 200 series alone, in the same run. The runaway series ended in 2003, so both list the
// same occurrences; the last line prints ratio=<listing with the rules>/<listing without them>,
// which should stay near 1: the listing's cost must not depend on how far before the window a
// series began.
//
// With PELKO_BENCH_TINY set each side runs a few times only, so CI proves the benchmark works in a
// moment. Run it as an unprivileged user (PostgreSQL refuses root). The two sides take turns
// (turns.hpp); each side's figures are the medians of its runs.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "../common/busy_month.hpp"
#include "../common/fastest.hpp"
#include "../common/ratio.hpp"
#include "../common/server.hpp"
#include "../common/turns.hpp"
#include "calendar/calendar.hpp"
#include "core/db.hpp"
#include "support/pg.hpp"

namespace pelko {
namespace {

bool tiny() { return std::getenv("PELKO_BENCH_TINY") != nullptr; }

struct Calendars {
    db::Pool pool;
    std::string with_rule;
    std::string without_rule;
};

// An organisation with one calendar of the busy month; gives the organisation's id.
std::string busy_organisation(db::Connection& conn, const std::string& name, std::string& calendar) {
    std::string organization =
        conn.exec("insert into organizations (workos_org_id, name) values ($1, $1) returning id",
                  {db::param(name)})
            .text(0, 0);
    calendar = conn.exec("insert into calendars (organization_id, name) values ($1, 'Work') returning id",
                         {db::param(organization)})
                   .text(0, 0);
    bench::write_busy_month(conn, calendar);
    return organization;
}

Calendars* calendars() {
    static std::unique_ptr<Calendars> made = [] {
        auto built = std::make_unique<Calendars>();
        built->pool = db::connect(test::fresh_database_url("bench_runaway"));
        bench::count_test_server();
        auto conn = built->pool.acquire();
        std::string calendar;
        built->without_rule = busy_organisation(*conn, "org_plain", calendar);
        built->with_rule = busy_organisation(*conn, "org_runaway", calendar);
        // One on the UTC clock and one on a clock that changes twice a year.
        conn->exec(
            "insert into events (calendar_id, title, starts_at, ends_at, rrule, timezone) values ($1, "
            "'Runaway', "
            "'2000-01-01T00:00:00Z', '2000-01-01T00:00:01Z', 'FREQ=SECONDLY;COUNT=100000000', null), ($1, "
            "'Runaway', '2000-01-01T00:00:00Z', '2000-01-01T00:00:01Z', 'FREQ=SECONDLY;COUNT=100000000', "
            "'Europe/Madrid')",
            {db::param(calendar)});
        conn->exec("analyze events");
        return built;
    }();
    return made.get();
}

bench::Cost with_runs;
bench::Cost without_runs;
std::size_t listed_with = 0;
std::size_t listed_without = 0;

void BM_ListWithRunawayRule(benchmark::State& state) {
    Calendars* c = calendars();
    bench::time_each_run(state, with_runs, [&] {
        listed_with = calendar::list_events(c->pool, c->with_rule, bench::BUSY_FROM, bench::BUSY_TO).size();
    });
}

void BM_ListWithoutIt(benchmark::State& state) {
    Calendars* c = calendars();
    bench::time_each_run(state, without_runs, [&] {
        listed_without =
            calendar::list_events(c->pool, c->without_rule, bench::BUSY_FROM, bench::BUSY_TO).size();
    });
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pelko::bench::register_turns("list_with_runaway_rule", pelko::BM_ListWithRunawayRule, "list_without_it",
                                 pelko::BM_ListWithoutIt, pelko::tiny() ? 2 : 10, pelko::tiny() ? 2 : 20);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fmt::print("with={:.3f}ms ({} occurrences) without={:.3f}ms ({} occurrences)\n",
               pelko::bench::medians(pelko::with_runs).wall * 1000, pelko::listed_with,
               pelko::bench::medians(pelko::without_runs).wall * 1000, pelko::listed_without);
    if (pelko::listed_with != pelko::listed_without) {
        std::fprintf(stderr, "the two listings differ\n");
        return 1;
    }
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::with_runs),
                                      pelko::bench::medians(pelko::without_runs));
}
