// A month of a busy calendar: `calendar::list_events` over 200 weekly series (in four zones, 50 of
// them with an override inside the month) against libical alone expanding the same 200 rules
// from the same starts over the same window, in the same run. The listing also reads the rows
// from the database and builds every occurrence; the last line prints
// ratio=<listing time>/<libical time>, which should stay at or below 3.
//
// With PELKO_BENCH_TINY set each side runs a few times only, so CI proves the benchmark works in a
// moment. Run it as an unprivileged user (PostgreSQL refuses root). The two sides take turns
// (turns.hpp); each side's figures are the medians of its runs.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libical/ical.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../common/busy_month.hpp"
#include "../common/fastest.hpp"
#include "../common/ratio.hpp"
#include "../common/server.hpp"
#include "../common/turns.hpp"
#include "calendar/calendar.hpp"
#include "core/db.hpp"
#include "support/pg.hpp"
#include "util/zoned.hpp"

namespace pelko {
namespace {

constexpr const char* FROM = bench::BUSY_FROM;
constexpr const char* TO = bench::BUSY_TO;

bool tiny() { return std::getenv("PELKO_BENCH_TINY") != nullptr; }

using Rule = bench::BusyRule;

struct Calendar {
    db::Pool pool;
    std::string organization;
    std::vector<Rule> rules;
};

// The rows, written once: series that began in January, at a time of day that varies.
Calendar* calendar() {
    static std::unique_ptr<Calendar> made = [] {
        auto built = std::make_unique<Calendar>();
        built->pool = db::connect(test::fresh_database_url("bench_calendar"));
        bench::count_test_server();
        auto conn = built->pool.acquire();
        built->organization =
            conn->exec("insert into organizations (workos_org_id, name) values ('org_b', 'B') returning id")
                .text(0, 0);
        std::string calendar =
            conn->exec("insert into calendars (organization_id, name) values ($1, 'Work') returning id",
                       {db::param(built->organization)})
                .text(0, 0);
        built->rules = bench::write_busy_month(*conn, calendar);
        return built;
    }();
    return made.get();
}

bench::Cost listing_runs;
bench::Cost libical_runs;
std::size_t listed = 0;
std::size_t expanded = 0;

void BM_ListEvents(benchmark::State& state) {
    Calendar* c = calendar();
    bench::time_each_run(state, listing_runs,
                         [&] { listed = calendar::list_events(c->pool, c->organization, FROM, TO).size(); });
}

// libical alone: each rule from its start in its zone, started at the window and read to its end.
void BM_LibicalAlone(benchmark::State& state) {
    Calendar* c = calendar();
    const time_t from = std::chrono::system_clock::to_time_t(std::chrono::sys_seconds(
        std::chrono::floor<std::chrono::seconds>(*zoned::parse_rfc3339(FROM)).time_since_epoch()));
    const time_t to = std::chrono::system_clock::to_time_t(std::chrono::sys_seconds(
        std::chrono::floor<std::chrono::seconds>(*zoned::parse_rfc3339(TO)).time_since_epoch()));
    bench::time_each_run(state, libical_runs, [&] {
        std::size_t count = 0;
        for (const Rule& rule : c->rules) {
            icaltimezone* zone = rule.zone == "UTC" ? icaltimezone_get_utc_timezone()
                                                    : icaltimezone_get_builtin_timezone(rule.zone.c_str());
            icalrecurrencetype recurrence = icalrecurrencetype_from_string(rule.rule.c_str());
            icaltimetype dtstart = icaltime_from_timet_with_zone(
                static_cast<time_t>(
                    std::chrono::floor<std::chrono::seconds>(rule.start).time_since_epoch().count()),
                0, zone);
            icalrecur_iterator* iterator = icalrecur_iterator_new(recurrence, dtstart);
            icalrecur_iterator_set_start(iterator, icaltime_from_timet_with_zone(from - 1800, 0, zone));
            while (true) {
                icaltimetype next = icalrecur_iterator_next(iterator);
                if (icaltime_is_null_time(next)) break;
                next.zone = nullptr;
                if (icaltime_as_timet_with_zone(next, zone) >= to) break;
                ++count;
            }
            icalrecur_iterator_free(iterator);
        }
        expanded = count;
    });
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pelko::bench::register_turns("calendar_list_events", pelko::BM_ListEvents, "libical_alone",
                                 pelko::BM_LibicalAlone, pelko::tiny() ? 2 : 10, pelko::tiny() ? 2 : 20);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fmt::print("listing={:.3f}ms ({} occurrences) libical={:.3f}ms ({} starts)\n",
               pelko::bench::medians(pelko::listing_runs).wall * 1000, pelko::listed,
               pelko::bench::medians(pelko::libical_runs).wall * 1000, pelko::expanded);
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::listing_runs),
                                      pelko::bench::medians(pelko::libical_runs));
}
