// Time of one full pull of a Google calendar: pull_calendar_events over a listing of 2,500 events
// in ten pages of the fake Google Calendar on 127.0.0.1, into a fresh calendar of the embedded
// PostgreSQL. Beside it, the anchor: the same ten page texts read with json::parse_strict and the
// same rows inserted with one unnest statement, in the same run, the two taking turns. The pull
// should cost at most three times the anchor.
//
// With PELKO_BENCH_TINY set the listing holds 100 events in ten pages, so CI proves the benchmark
// works in seconds. Run it as an unprivileged user (PostgreSQL refuses root). The last line is
// `ratio=…`: the median pull over the median anchor of this same process.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../common/fastest.hpp"
#include "../common/ratio.hpp"
#include "../common/server.hpp"
#include "../common/turns.hpp"
#include "core/db.hpp"
#include "google/calendar_sync.hpp"
#include "net/http_client.hpp"
#include "support/env.hpp"
#include "support/fake_google_calendar.hpp"
#include "support/fake_http.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace pelko {
namespace {

// Times pull_calendar_events against a hand-written parse and insert of the same listing. world()
// builds the shared state on first use: it fills the fake calendar, opens the database and walks
// the listing once to keep its page texts. time_runs then gives each run of either benchmark its
// own calendar row, hands it to the body and counts the rows written, so a run that stores too few
// or too many events fails. The costs gather in pull_runs and anchor_runs, which main reads once
// the benchmarks are over.
constexpr const char* CALENDAR = "team@example.com";
constexpr const char* TOKEN = "bench-token";

// The variable only has to exist; its value is not read. Keep both counts multiples of ten: 105
// events would give pages of 105 / 10 = 10 and so an eleventh page, which world() refuses.
int event_count() { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 100 : 2'500; }

// An event as Google lists a working calendar's: a few attendees, reminders, a zone, and every
// tenth a weekly series with an excluded date.
nlohmann::json listed_event(int n) {
    // Days stay in 1 to 28 and start hours in 8 to 16, so the end an hour later falls on the same
    // day. For n = 9 that is day 10, hour 8 and minute 63 % 60 = 3: 2024-05-10T08:03:00+02:00 to
    // 09:03.
    const int day = 1 + n % 28;
    const int hour = 8 + n % 9;
    auto when = [&](int h) {
        return fmt::format("2024-05-{:02}T{:02}:{:02}:00+02:00", day, h, (n * 7) % 60);
    };
    // In these nested lists a list of key and value pairs becomes an object and other lists become
    // an array. The extra braces around the popup reminder keep overrides an array of one object.
    nlohmann::json event = {
        {"id", fmt::format("ev{:06}", n)},
        {"status", "confirmed"},
        {"summary", fmt::format("Planning meeting {}", n)},
        {"description", "Agenda: the release plan, the open reviews and what the next step needs."},
        {"location", "Room 4.12"},
        {"start", {{"dateTime", when(hour)}, {"timeZone", "Europe/Berlin"}}},
        {"end", {{"dateTime", when(hour + 1)}, {"timeZone", "Europe/Berlin"}}},
        {"attendees",
         {{{"email", "ada@example.com"}, {"responseStatus", "accepted"}, {"organizer", true}},
          {{"email", "bob@example.com"}, {"responseStatus", "needsAction"}},
          {{"email", "eve@example.com"}, {"displayName", "Eve"}, {"responseStatus", "tentative"}}}},
        {"reminders", {{"useDefault", false}, {"overrides", {{{"method", "popup"}, {"minutes", 10}}}}}},
        {"transparency", "opaque"},
        {"eventType", "default"},
    };
    if (n % 10 == 0) event["recurrence"] = {"RRULE:FREQ=WEEKLY;BYDAY=MO", "EXDATE:20240520T070000Z"};
    return event;
}

// Shared by both benchmarks. The fake calendar is built on *http, so http has to exist first and
// stay as long as it does.
struct World {
    std::unique_ptr<test::ScopedEnv> gate;
    std::unique_ptr<test::ScopedEnv> origin;
    std::unique_ptr<test::FakeHttp> http;
    std::unique_ptr<test::FakeGoogleCalendar> google;
    db::Pool pool;
    std::string organization_id;
    // The bodies of the ten pages, as the anchor reads them.
    std::vector<std::string> pages;
};

World& world() {
    // Built on the first call and never deleted, so its destructor does not run at exit. If the
    // setup throws, the static stays unset and the next call starts the setup again.
    static World* made = [] {
        auto* w = new World;
        w->http = std::make_unique<test::FakeHttp>();
        w->google = std::make_unique<test::FakeGoogleCalendar>(*w->http);
        w->gate = std::make_unique<test::ScopedEnv>("PELKO_UNSAFE_ENV", "1");
        w->origin = std::make_unique<test::ScopedEnv>("GOOGLE_API_URL", w->http->base_url().c_str());
        w->google->set_event_page_size(static_cast<std::size_t>(event_count() / 10));
        for (int n = 0; n < event_count(); ++n) w->google->put_event(CALENDAR, listed_event(n));
        w->pool = db::connect(test::fresh_database_url("bench_google_pull"));
        bench::count_test_server();
        db::Lease connection = w->pool.acquire();
        w->organization_id =
            connection
                ->exec("insert into organizations (workos_org_id, name) values ('org_b', 'B') returning id")
                .text(0, 0);
        connection->exec(
            "insert into google_accounts (email, organization_id, workspace_domain) values ($1, $2, '')",
            {db::param(std::string(CALENDAR)), db::param(w->organization_id)});
        // An empty token means the first page when asking and the last page when answered, hence
        // the check after the request.
        std::string page_token;
        do {
            http_client::Request get;
            get.url = google::events_address(CALENDAR) + "?maxResults=250&showDeleted=true" +
                      (page_token.empty() ? "" : "&pageToken=" + page_token);
            get.headers.push_back({"Authorization", std::string("Bearer ") + TOKEN, true});
            http_client::Response answer = http_client::client().send(get);
            // Kept as text, so that the anchor pays for the parsing in each of its runs.
            w->pages.push_back(answer.body);
            json::Json page = json::parse_strict(answer.body);
            page_token = page.value("nextPageToken", "");
        } while (!page_token.empty());
        if (w->pages.size() != 10) throw Error(fmt::format("the listing has {} pages", w->pages.size()));
        return w;
    }();
    return *made;
}

// A fresh Google-backed calendar for one run, made before its clock starts.
std::string fresh_calendar(World& w) {
    // $2 serves twice, as the account's email and as the start of google_calendar_id; the random
    // UUID behind it gives each run's row an id of its own.
    return w.pool.acquire()
        ->exec(
            "insert into calendars (organization_id, name, kind, google_account_email, google_calendar_id) "
            "values ($1, 'Team', 'google', $2, $2 || gen_random_uuid()) returning id",
            {db::param(w.organization_id), db::param(std::string(CALENDAR))})
        .text(0, 0);
}

// Calls world() before the runs, so that building it is not timed with them. Only the second
// callable is the measured work; the first prepares its calendar and the third checks the outcome.
template <class Body>
void time_runs(benchmark::State& state, bench::Cost& runs, Body&& body) {
    World& w = world();
    bench::time_each_run(
        state, runs, [&] { return fresh_calendar(w); },
        [&](const std::string& calendar) { body(w, calendar); },
        [&](const std::string& calendar) {
            std::string rows =
                w.pool.acquire()
                    ->exec("select count(*) from events where calendar_id = $1", {db::param(calendar)})
                    .text(0, 0);
            if (rows != std::to_string(event_count())) throw Error("the run wrote " + rows + " rows");
        });
}

bench::Cost pull_runs;
bench::Cost anchor_runs;

void BM_PullCalendarEvents(benchmark::State& state) {
    try {
        time_runs(state, pull_runs, [](World& w, const std::string& calendar) {
            google::AccountToken token("bench@example.com", TOKEN);
            // The row's google_calendar_id has a random tail, so the name the fake knows the
            // listing by is passed here next to the row's id.
            google::pull_calendar_events(w.pool, token, {calendar, CALENDAR, std::nullopt});
        });
    } catch (const std::exception& e) {
        // Also reports a failed setup, since world() is called within the try. An exception that
        // left this function would end the process.
        state.SkipWithError(full_message(e).c_str());
    }
    state.counters["events"] = event_count();
}

// Gives an empty string for a key that is absent or holds another type, so each event still adds
// one entry to each list of the anchor.
std::string text_or_empty(const json::Json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void BM_ParseStrictAndUnnestInsert(benchmark::State& state) {
    try {
        time_runs(state, anchor_runs, [](World& w, const std::string& calendar) {
            // Twelve lists that must grow in step, as one event is one position in all of them.
            // unnest fills a shorter list up with nulls, so a forgotten push_back could pair
            // values of different events without an error there.
            std::vector<std::string> ids, etags, titles, descriptions, locations, starts, ends, zones,
                attendees, reminders, transparencies, types;
            for (const std::string& text : w.pages) {
                json::Json page = json::parse_strict(text);
                for (const json::Json& item : page.at("items")) {
                    ids.push_back(item.at("id").get<std::string>());
                    etags.push_back(text_or_empty(item, "etag"));
                    titles.push_back(text_or_empty(item, "summary"));
                    descriptions.push_back(text_or_empty(item, "description"));
                    locations.push_back(text_or_empty(item, "location"));
                    starts.push_back(item.at("start").at("dateTime").get<std::string>());
                    ends.push_back(item.at("end").at("dateTime").get<std::string>());
                    zones.push_back(item.at("start").at("timeZone").get<std::string>());
                    attendees.push_back(item.at("attendees").dump());
                    reminders.push_back(item.at("reminders").dump());
                    transparencies.push_back(text_or_empty(item, "transparency"));
                    types.push_back(text_or_empty(item, "eventType"));
                }
            }
            // One statement for all events: $1 is the calendar and $2 to $13 are the twelve lists,
            // in the order of the names in t(...). Times travel as text with their offset, so
            // 08:03 at +02:00 is stored as the instant 06:03 UTC.
            w.pool.acquire()->exec(
                R"(insert into events (calendar_id, google_id, google_etag, title, description, location, starts_at,
                    ends_at, timezone, attendees, reminders, transparency, event_type)
select $1, t.id, t.etag, t.title, t.description, t.location, t.starts_at::timestamptz, t.ends_at::timestamptz,
       t.zone, t.attendees::jsonb, t.reminders::jsonb, t.transparency, t.event_type
from unnest($2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], $8::text[], $9::text[],
            $10::text[], $11::text[], $12::text[], $13::text[])
  as t(id, etag, title, description, location, starts_at, ends_at, zone, attendees, reminders, transparency,
       event_type))",
                {db::param(calendar), db::text_array_param(ids), db::text_array_param(etags),
                 db::text_array_param(titles), db::text_array_param(descriptions),
                 db::text_array_param(locations), db::text_array_param(starts), db::text_array_param(ends),
                 db::text_array_param(zones), db::text_array_param(attendees),
                 db::text_array_param(reminders), db::text_array_param(transparencies),
                 db::text_array_param(types)});
        });
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
    }
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pelko::bench::register_turns("BM_PullCalendarEvents", pelko::BM_PullCalendarEvents,
                                 "BM_ParseStrictAndUnnestInsert", pelko::BM_ParseStrictAndUnnestInsert, 5, 3);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fmt::print("pull {:.2f} ms, parse_strict and one unnest insert {:.2f} ms (medians of each)\n",
               pelko::bench::medians(pelko::pull_runs).wall * 1000,
               pelko::bench::medians(pelko::anchor_runs).wall * 1000);
    // Comes last so that the ratio ends the output; its result is the exit code of the process.
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::pull_runs),
                                      pelko::bench::medians(pelko::anchor_runs));
}
