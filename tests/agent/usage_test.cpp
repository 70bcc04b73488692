/*
 * Exercises the usage ledger from end to end: recording turns in Postgres, uploading them to a
 * cloud, pruning them, and computing statistics from the ledger or the cloud. The fixture gives
 * each test a UTC zone, a fake cloud and a pool. A typical test records rows, scripts the cloud's
 * answers, calls the code under test, then checks both the requests the fake cloud saw and the
 * rows left in agent_usage_outbox. The plain tests cover pure helpers for wire times, calendar
 * days, streaks and JSON reading, which need no database. Order matters throughout: answers must
 * be scripted before a flush or a statistics call, and the zone must be set before a day is
 * computed.
 */
#include "agent/usage.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "support/env.hpp"
#include "support/fake_cloud.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"

namespace pelko::usage {
namespace {

using test::FakeResponse;

// The machine's zone for the life of a test, so that days are counted where the test says.
class ScopedZone {
public:
    // Members are initialised before the constructor body, so TZ already holds the new zone when
    // tzset makes the C library read it.
    explicit ScopedZone(const char* zone) : env_("TZ", zone) { tzset(); }
    ~ScopedZone() { tzset(); }

private:
    test::ScopedEnv env_;
};

// Builds a row with fixed thread, surface and driver, so a test names just the fields it cares
// about.
LedgerRow turn(std::string id, std::string ended_at, std::string started_at = "") {
    LedgerRow record;
    record.turn_id = std::move(id);
    record.thread_id = "T1";
    record.surface = "project";
    record.driver = "codex";
    record.ended_at = std::move(ended_at);
    // The fallback copies record.ended_at, not the parameter, which the line above has moved from.
    // Swapping the two lines would copy an empty time. Without a start the turn lasts zero seconds
    // and adds nothing to session length.
    record.started_at = started_at.empty() ? record.ended_at : std::move(started_at);
    return record;
}

// GoogleTest builds a new fixture for each test, so no pool or cloud state is carried between
// tests. Members are built in declaration order and the constructor body runs last, so sign-in
// happens once the zone, cloud and pool exist.
class UsageTest : public ::testing::Test {
protected:
    ScopedZone zone{"UTC"};
    test::CloudWorld world;
    db::Pool pool = db::connect(test::fresh_database_url("usage"));

    UsageTest() { world.sign_in(test::fresh_token("usage")); }

    // The condition is pasted into the SQL as it stands, so "true" counts the whole table. Pass
    // literals written in the test, nothing else.
    std::int64_t count(const std::string& where) {
        return pool.acquire()->exec("select count(*) from agent_usage_outbox where " + where).int64(0, 0);
    }
    // The profile that has not opted out leaves telemetryOptOut out altogether, so the tests that
    // expect an upload also check that a missing flag means sending is allowed.
    void answer_profile(bool opted_out) {
        world.cloud.http().on(
            "GET", "/me/profile",
            FakeResponse::json(200, opted_out ? R"({"telemetryOptOut":true})" : R"({"title":"x"})"));
    }
    // Tests call this again to change the answer midway, and rely on the latest one replacing the
    // earlier one.
    void answer_upload(int status, std::string body = "{}") {
        world.cloud.http().on("POST", "/usage/turns", FakeResponse::json(status, std::move(body)));
    }
    // Reads back the requests recorded since the last clear_requests. A body that is not valid
    // JSON makes the strict parser throw, which fails the test.
    std::vector<json::Json> uploads() {
        std::vector<json::Json> bodies;
        for (const auto& request : world.cloud.http().requests("POST", "/usage/turns"))
            bodies.push_back(json::parse_strict(request.body));
        return bodies;
    }
};

// A second record with the same turn_id must change nothing: 5 input tokens stay 5 although the
// repeat says 99.
TEST_F(UsageTest, RecordingKeepsTheFirstRowAndFilesPlaceholderTurnsApart) {
    LedgerRow first = turn("01JTURN000000000000000000A", "2026-03-01T10:00:00Z");
    first.input_tokens = 5;
    record(pool, first);
    LedgerRow again = first;
    again.input_tokens = 99;
    record(pool, again);
    EXPECT_EQ(pool.acquire()->exec("select input_tokens from agent_usage_outbox").int64(0, 0), 5);

    // Placeholder ids must not collide, or separate turns would be dropped as repeats. The three
    // rows here join the first one to make 4, and none may keep its placeholder as the stored id,
    // hence the count of 0.
    record(pool, turn("", "2026-03-01T10:00:00Z"));
    record(pool, turn("turn", "2026-03-01T10:00:00Z"));
    record(pool, turn("turn", "2026-03-01T10:00:00Z"));
    EXPECT_EQ(count("true"), 4);
    EXPECT_EQ(count("turn_id = 'turn' or turn_id = ''"), 0);
}

TEST_F(UsageTest, FlusherSendsTheOldestTwoHundredThenTheRest) {
    for (int index = 0; index < 250; ++index) {
        // The index is padded to 19 digits so that ids sort as text in numeric order, and the end
        // times are one second apart (index 249 gives 10:04:09). Oldest first therefore has just
        // one right answer.
        record(pool, turn(fmt::format("01JTURN{:019}", index),
                          fmt::format("2026-03-01T10:{:02}:{:02}Z", index / 60, index % 60)));
    }
    answer_profile(false);
    answer_upload(200);
    flush_once(pool);
    flush_once(pool);
    const auto bodies = uploads();
    // Fatal, because the lines below index into the list. 250 rows split into 200 and 50, so the
    // second batch begins with index 200.
    ASSERT_EQ(bodies.size(), 2u);
    ASSERT_EQ(bodies[0].at("turns").size(), 200u);
    EXPECT_EQ(bodies[0].at("turns")[0].at("turn_id"), "01JTURN0000000000000000000");
    EXPECT_EQ(bodies[1].at("turns").size(), 50u);
    EXPECT_EQ(bodies[1].at("turns")[0].at("turn_id"), "01JTURN0000000000000000200");
    EXPECT_EQ(count("synced_at is null"), 0);
    // Each pass read the profile again.
    EXPECT_EQ(world.cloud.http().count("GET", "/me/profile"), 2u);
}

// One unsent row serves all the cases, since each of them must leave it unsent. A case that marked
// it by mistake would also break the cases after it.
TEST_F(UsageTest, FlusherSendsNothingAndMarksNothingWhenItCannot) {
    record(pool, turn("01JTURN000000000000000000A", "2026-03-01T10:00:00Z"));
    struct Case {
        const char* name;
        int profile_status;
        bool opted_out;
        int upload_status;
        const char* upload_body;
        std::size_t uploads;
    };
    // The last column is the number of uploads tried. It is 0 when the profile forbids sending or
    // cannot be read, which shows that the profile is read before anything is posted. A 2xx answer
    // without JSON counts as a failed upload, so the row is kept for another try.
    const Case cases[] = {
        {"opted out", 200, true, 200, "{}", 0},
        {"profile fails", 500, false, 200, "{}", 0},
        {"upload fails", 200, false, 500, R"({"message":"down"})", 1},
        {"2xx without JSON", 200, false, 200, "", 1},
    };
    for (const Case& test : cases) {
        // Forgets the previous case's requests, so that uploads() counts this case alone.
        world.cloud.http().clear_requests();
        if (test.profile_status == 200) {
            answer_profile(test.opted_out);
        } else {
            world.cloud.http().on("GET", "/me/profile", FakeResponse::json(test.profile_status, "{}"));
        }
        answer_upload(test.upload_status, test.upload_body);
        // Opting out is a normal outcome and must pass quietly. The other cases are failures and
        // must reach the caller as exceptions.
        if (test.opted_out) {
            EXPECT_NO_THROW(flush_once(pool)) << test.name;
        } else {
            EXPECT_THROW(flush_once(pool), std::exception) << test.name;
        }
        EXPECT_EQ(uploads().size(), test.uploads) << test.name;
        EXPECT_EQ(count("synced_at is null"), 1) << test.name;
    }
    // The same turn goes again once the cloud takes it.
    answer_profile(false);
    answer_upload(200);
    world.cloud.http().clear_requests();
    flush_once(pool);
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_EQ(uploads()[0].at("turns")[0].at("turn_id"), "01JTURN000000000000000000A");
}

// The opt-out is not remembered between passes: two passes cost two profile reads, and the row
// stays unsent rather than being marked as done.
TEST_F(UsageTest, OptedOutUsersSendNothingAndEachPassAsksAgain) {
    record(pool, turn("01JTURN000000000000000000A", "2026-03-01T10:00:00Z"));
    answer_profile(true);
    answer_upload(200);
    flush_once(pool);
    flush_once(pool);
    EXPECT_EQ(world.cloud.http().count("GET", "/me/profile"), 2u);
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(count("synced_at is null"), 1);
    // The unsent turns still count locally.
    EXPECT_EQ(local_stats(pool, "all", "2026-03-01").turns, 1);
}

TEST_F(UsageTest, TheFlusherLoopPassesEveryTwoMinutesUntilStopped) {
    auto clock = std::make_shared<test::FakeClock>();
    // Installed before the thread starts, so the loop's first wait already goes to the fake clock
    // and is recorded there.
    test::ScopedClock installed(clock);
    record(pool, turn("01JTURN000000000000000000A", "2026-03-01T10:00:00Z"));
    answer_profile(false);
    answer_upload(200);
    // The jthread hands its own stop token to the lambda. It is declared after the clock and the
    // row setup, and its destructor asks for a stop and joins, so an early exit cannot leave the
    // loop running on a destroyed pool.
    std::jthread flusher([&](std::stop_token stop) { run_flusher(pool, stop); });
    // Polls in real time, for at most 2000 sleeps of 5 ms (about 10 seconds), so a loop that never
    // sends fails the checks below instead of hanging here.
    for (int tries = 0; tries < 2000 && count("synced_at is null") != 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    flusher.request_stop();
    // Joining first means the uploads and waits are read when no other thread is adding to them.
    // Any later pass found nothing unsent, so a single upload is expected however many passes ran.
    flusher.join();
    EXPECT_EQ(count("synced_at is null"), 0);
    ASSERT_EQ(uploads().size(), 1u);
    const auto waits = clock->waits();
    ASSERT_FALSE(waits.empty());
    for (const auto wait : waits) EXPECT_EQ(wait, std::chrono::milliseconds(120'000));
}

TEST_F(UsageTest, PruneRemovesOnlySentRowsOlderThanAYearAndOnlyWithNothingUnsent) {
    // Steps back whole days of 86,400 seconds from now and formats in UTC, to match the Z suffix.
    // The ages must be relative because pruning is measured against the real current date.
    const auto days_ago = [](int days) {
        const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(days) * 86'400;
        std::tm tm{};
        gmtime_r(&when, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return std::string(text);
    };
    record(pool, turn("old-sent", days_ago(366)));
    record(pool, turn("young-sent", days_ago(364)));
    record(pool, turn("old-unsent", days_ago(400)));
    // The pattern needs "-sent" at the end, so it matches old-sent and young-sent but not
    // old-unsent. Both rows get the current time as synced_at, so the later removal of old-sent
    // shows that age is taken from the turn and not from when it was sent.
    pool.acquire()->exec("update agent_usage_outbox set synced_at = now() where turn_id like '%-sent'");

    answer_profile(true);  // the unsent row stays unsent: the pass sends nothing
    flush_once(pool);
    EXPECT_EQ(count("true"), 3) << "no pruning while a row is unsent";

    // With the last unsent row gone, the next pass may prune, even though the profile still says
    // opted out. The 366-day row goes and the 364-day row stays, one day either side of a 365-day
    // limit.
    pool.acquire()->exec("delete from agent_usage_outbox where turn_id = 'old-unsent'");
    flush_once(pool);
    EXPECT_EQ(count("true"), 1);
    EXPECT_EQ(count("turn_id = 'young-sent'"), 1);
}

TEST(UsageWire, TimesAndLocalDays) {
    struct Case {
        const char* stored;
        const char* wire;
    };
    // The fraction is written with 0, 3, 6 or 9 digits, whichever is the shortest that loses
    // nothing: .5 becomes .500, .1234 becomes .123400, and .100000 shrinks to .100. The space
    // turns into T and the offset +00 into +00:00.
    const Case cases[] = {
        {"2026-03-01 10:00:00+00", "2026-03-01T10:00:00+00:00"},
        {"2026-03-01 10:00:00.5+00", "2026-03-01T10:00:00.500+00:00"},
        {"2026-03-01 10:00:00.123+00", "2026-03-01T10:00:00.123+00:00"},
        {"2026-03-01 10:00:00.1234+00", "2026-03-01T10:00:00.123400+00:00"},
        {"2026-03-01 10:00:00.000001+00", "2026-03-01T10:00:00.000001+00:00"},
        {"2026-03-01 10:00:00.100000+00", "2026-03-01T10:00:00.100+00:00"},
        {"2026-03-01 10:00:00.123456789+00", "2026-03-01T10:00:00.123456789+00:00"},
        {"2026-03-01 10:00:00.1234567+00", "2026-03-01T10:00:00.123456700+00:00"},
    };
    for (const Case& test : cases) EXPECT_EQ(wire_time(test.stored), test.wire) << test.stored;

    {
        // The sign in Etc zone names is reversed: Etc/GMT-2 is two hours ahead of UTC. 23:30 on 1
        // March is thus 01:30 on 2 March.
        ScopedZone plus_two("Etc/GMT-2");
        EXPECT_EQ(local_day("2026-03-01 23:30:00+00"), "2026-03-02");
        EXPECT_EQ(machine_time_zone(), "Etc/GMT-2");
    }
    {
        ScopedZone utc("UTC");
        EXPECT_EQ(local_day("2026-03-01 23:30:00+00"), "2026-03-01");
    }

    LedgerRow row;
    row.turn_id = "A";
    row.thread_id = "T";
    row.surface = "brell";
    row.driver = "claudeCode";
    row.input_tokens = 1;
    row.started_at = "2026-03-01 10:00:00+00";
    row.ended_at = "2026-03-01 10:00:01.25+00";
    // wire_turn adds local_day, which depends on the machine's zone, so the zone is fixed before
    // the row is written out.
    ScopedZone utc("UTC");
    // Comparing the whole text pins the key order as well as the values. Unset optional fields are
    // written as null and unset counters as 0.
    EXPECT_EQ(wire_turn(row).dump(),
              R"({"turn_id":"A","thread_id":"T","surface":"brell","driver":"claudeCode","model":null,)"
              R"("project_id":null,"input_tokens":1,"output_tokens":0,"cache_write_tokens":0,)"
              R"("cache_read_tokens":0,"reported_cost_usd":null,"started_at":"2026-03-01T10:00:00+00:00",)"
              R"("ended_at":"2026-03-01T10:00:01.250+00:00","local_day":"2026-03-01"})");
}

TEST(UsageDays, CalendarHelpers) {
    EXPECT_TRUE(is_next_day("2024-12-31", "2025-01-01"));
    EXPECT_TRUE(is_next_day("2024-02-28", "2024-02-29"));
    // Both sides must be real, zero-padded dates: 2023 has no 29 February, and "2024-1-02" below
    // is refused although it would be the next day.
    EXPECT_FALSE(is_next_day("2023-02-28", "2023-02-29"));
    EXPECT_FALSE(is_next_day("2024-01-01", "2024-1-02"));
    EXPECT_FALSE(is_next_day("not a day", "2024-01-02"));
    EXPECT_EQ(shift_day("2024-03-01", -1), "2024-02-29");
    EXPECT_EQ(shift_day("2026-03-10", -6), "2026-03-04");
    EXPECT_EQ(shift_day("2026-03-10", -29), "2026-02-09");
    // Text that is no date comes back unchanged instead of raising an error. The local statistics
    // lean on this when today is malformed.
    EXPECT_EQ(shift_day("yesterday", -6), "yesterday");

    struct Case {
        std::vector<std::string> days;
        const char* today;
        std::int64_t current, longest;
    };
    // Days may come unsorted and repeated. The current streak is the run that ends today or
    // yesterday: with days 1, 2, 3 and 5 March it is 1 on the 6th and 0 on the 7th, while the
    // longest stays 3. A today that is no date gives a current streak of 0.
    const Case cases[] = {
        {{}, "2024-03-02", 0, 0},
        {{"2024-02-29", "2024-02-28", "2024-03-01"}, "2024-03-02", 3, 3},
        {{"2023-12-31", "2024-01-01"}, "2024-01-03", 0, 2},
        {{"2026-03-01", "2026-03-02", "2026-03-03", "2026-03-05"}, "2026-03-06", 1, 3},
        {{"2026-03-01", "2026-03-02", "2026-03-03", "2026-03-05"}, "2026-03-07", 0, 3},
        {{"2026-03-05", "2026-03-05"}, "2026-03-05", 1, 1},
        {{"2026-03-05"}, "not a day", 0, 1},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(streaks(test.days, test.today), std::make_pair(test.current, test.longest)) << test.today;
    }
    EXPECT_EQ(top_key({}), std::nullopt);
    EXPECT_EQ(top_key({{"", 9}, {"a", 1}}), std::nullopt);
    EXPECT_EQ(top_key({{"a", 1}, {"b", 3}}), "b");
}

TEST_F(UsageTest, LocalStatisticsOfTheLedger) {
    // Empty ledger: every window.
    for (const auto& [window, days] :
         std::vector<std::pair<const char*, std::int64_t>>{{"7d", 7}, {"30d", 30}, {"all", 1}}) {
        // An empty ledger must still give a full record, with null names and empty lists. The
        // "all" window then reports 1 day, not 0.
        const OrderedJson empty = local_stats(pool, window, "2026-03-10").to_json();
        EXPECT_EQ(
            empty.dump(),
            fmt::format(R"({{"source":"local","totalTokens":0,"turns":0,"sessions":0,"currentStreak":0,)"
                        R"("longestStreak":0,"activeDays":0,"windowDays":{},"favoriteModel":null,)"
                        R"("mostActiveDay":null,"longestSessionSeconds":0,"busiestSurface":null,)"
                        R"("kinds":{{"input":0,"output":0,"cacheWrite":0,"cacheRead":0}},"heatmap":[],)"
                        R"("byModel":[],"byProject":[]}})",
                        days))
            << window;
    }

    const auto add = [&](const std::string& id, const char* ended, const char* started, const char* thread,
                         std::optional<std::string> model, const char* surface, std::int64_t input,
                         std::int64_t output, std::optional<std::string> project = std::nullopt) {
        LedgerRow record_of = turn(id, ended, started);
        record_of.thread_id = thread;
        record_of.model = std::move(model);
        record_of.surface = surface;
        record_of.input_tokens = input;
        record_of.output_tokens = output;
        // Each row carries one cache-read token, so its total is input plus output plus 1.
        record_of.cache_read_tokens = 1;
        record_of.project_id = std::move(project);
        record(pool, record_of);
    };
    const std::string p1 = "11111111-1111-4111-8111-111111111111";
    // Outside the 7-day window (it starts on 2026-03-04).
    add("a", "2026-03-03T12:00:00Z", "2026-03-03T11:00:00Z", "T0", "big", "project", 1000, 0);
    // Inside: "small" has more turns, "big" more tokens.
    add("b", "2026-03-04T00:00:00Z", "2026-03-03T23:59:30Z", "T1", "small", "channel", 1, 1, p1);
    add("c", "2026-03-04T10:00:00Z", "2026-03-04T09:59:59.750Z", "T1", "small", "project", 1, 1, p1);
    add("d", "2026-03-05T10:00:00Z", "2026-03-05T09:59:00Z", "T2", "big", "project", 50, 50);
    add("e", "2026-03-05T11:00:00Z", "2026-03-05T10:59:00Z", "T2", std::nullopt, "project", 7, 0);

    const UsageStats week = local_stats(pool, "7d", "2026-03-10");
    EXPECT_EQ(week.source, "local");
    EXPECT_EQ(week.turns, 4);
    // Input and output of the four rows in the window, plus their four cache-read tokens: 115. Row
    // "a" would add 1001 if the window let it in.
    EXPECT_EQ(week.total_tokens, 2 + 2 + 100 + 7 + 4);
    EXPECT_EQ(week.kinds.cache_read, 4);
    EXPECT_EQ(week.active_days, 2);
    EXPECT_EQ(week.window_days, 7);
    EXPECT_EQ(week.current_streak, 0);
    // 4 and 5 March are consecutive, which gives 2. The current streak is 0 because the last
    // active day is five days before today.
    EXPECT_EQ(week.longest_streak, 2);
    EXPECT_EQ(week.favorite_model, "big");
    EXPECT_EQ(week.busiest_surface, "project");
    EXPECT_EQ(week.sessions, 2);
    // Turn lengths are summed per thread: T2 has two turns of 60 seconds, and T1 has 30 + 0.25.
    EXPECT_EQ(week.longest_session_seconds, 120);
    EXPECT_EQ(week.to_json().at("heatmap").dump(),
              R"([{"day":"2026-03-04","turns":2},{"day":"2026-03-05","turns":2}])");
    // Sorted by tokens, not turns. The turn without a model is left out of this list, though its 8
    // tokens are in the totals, and sessions per model is 0 in local statistics.
    EXPECT_EQ(
        week.to_json().at("byModel").dump(),
        R"([{"model":"big","turns":1,"sessions":0,"tokens":101},{"model":"small","turns":2,"sessions":0,"tokens":6}])");
    // Turns without a project share one null entry: 101 from "d" and 8 from "e" make 109.
    EXPECT_EQ(week.to_json().at("byProject").dump(),
              fmt::format(R"([{{"projectId":null,"tokens":109}},{{"projectId":"{}","tokens":6}}])", p1));

    // 30.5 s in one thread would round to 31 (halves away from zero); the hour of T0 is longer.
    add("f", "2026-03-06T10:00:30.5Z", "2026-03-06T10:00:00Z", "T3", "small", "task", 0, 0);
    const UsageStats all = local_stats(pool, "all", "2026-03-06");
    EXPECT_EQ(all.turns, 6);
    // 3 March, the day of the first turn, to 6 March, both included.
    EXPECT_EQ(all.window_days, 4);
    EXPECT_EQ(all.longest_session_seconds, 3600);

    // A turn ended at 23:30 UTC belongs to the next day at UTC+2.
    ScopedZone plus_two("Etc/GMT-2");
    add("g", "2026-03-07T23:30:00Z", "2026-03-07T23:29:00Z", "T4", "small", "task", 0, 0);
    const UsageStats shifted = local_stats(pool, "all", "2026-03-08");
    // The heatmap runs from oldest to newest, so the last entry is the latest day.
    EXPECT_EQ(shifted.heatmap.back().day, "2026-03-08");
}

TEST_F(UsageTest, LocalStatisticsEdgeCases) {
    const auto seed = [&](const std::string& id, const std::string& ended, const std::string& started,
                          std::optional<std::string> project = std::nullopt, std::int64_t input = 0) {
        LedgerRow record_of = turn(id, ended, started);
        record_of.project_id = std::move(project);
        record_of.input_tokens = input;
        record(pool, record_of);
    };
    struct Case {
        const char* name;
        // Filling is a callback so that each case writes its rows after the table is emptied, not
        // while the list of cases is being built.
        std::function<void()> fill;
        const char* window;
        const char* today;
        std::function<void(const UsageStats&)> check;
    };
    const Case cases[] = {
        {"ten turns of one thread adding up to 90.5 s round half away from zero",
         [&] {
             // Ten turns of 9.05 seconds sum to 90.5, which rounds to 91. Rounding each turn first
             // would give 90, and so would rounding half to even.
             for (int index = 0; index < 10; ++index) {
                 seed(fmt::format("t{}", index), fmt::format("2026-03-05T10:{:02}:09.05Z", index),
                      fmt::format("2026-03-05T10:{:02}:00Z", index));
             }
         },
         "7d", "2026-03-06",
         [](const UsageStats& stats) {
             EXPECT_EQ(stats.turns, 10);
             EXPECT_EQ(stats.sessions, 1);
             EXPECT_EQ(stats.longest_session_seconds, 91);
         }},
        {"25 projects give the 20 with the most tokens",
         [&] {
             for (int index = 1; index <= 25; ++index) {
                 seed(fmt::format("p{}", index), "2026-03-05T10:00:00Z", "2026-03-05T10:00:00Z",
                      fmt::format("00000000-0000-4000-8000-{:012}", index), index);
             }
         },
         "all", "2026-03-06",
         [](const UsageStats& stats) {
             // Project n has n tokens, so the top 20 run from 25 down to 6. The fatal check leaves
             // just this lambda, and it keeps front() and back() from being called on an empty
             // list.
             ASSERT_EQ(stats.by_project.size(), 20u);
             EXPECT_EQ(stats.by_project.front().tokens, 25);
             EXPECT_EQ(stats.by_project.front().project_id, "00000000-0000-4000-8000-000000000025");
             EXPECT_EQ(stats.by_project.back().tokens, 6);
         }},
        {"30d starts 29 days back",
         [&] {
             // 10 March less 29 days is 9 February, so the window holds 30 days counting today.
             // The two rows sit one second apart across that midnight.
             seed("in", "2026-02-09T00:00:00Z", "2026-02-09T00:00:00Z");
             seed("out", "2026-02-08T23:59:59Z", "2026-02-08T23:59:59Z");
         },
         "30d", "2026-03-10",
         [](const UsageStats& stats) {
             EXPECT_EQ(stats.turns, 1);
             EXPECT_EQ(stats.window_days, 30);
             EXPECT_EQ(stats.most_active_day, "2026-02-09");
         }},
        {"a today that is no date is the bound itself, compared as text",
         [&] {
             // The bound stays "2026-03-05x". As text, "2026-03-05" sorts before it and is left
             // out, while "2026-03-06" sorts after it and is counted.
             seed("before", "2026-03-05T10:00:00Z", "2026-03-05T10:00:00Z");
             seed("after", "2026-03-06T10:00:00Z", "2026-03-06T10:00:00Z");
         },
         "7d", "2026-03-05x",
         [](const UsageStats& stats) {
             EXPECT_EQ(stats.turns, 1);
             EXPECT_EQ(stats.current_streak, 0);
             EXPECT_EQ(stats.longest_streak, 1);
         }},
    };
    for (const Case& test : cases) {
        // The checks run inside lambdas that do not know their case, so the trace adds its name to
        // any failure.
        SCOPED_TRACE(test.name);
        pool.acquire()->exec("delete from agent_usage_outbox");
        test.fill();
        test.check(local_stats(pool, test.window, test.today));
    }
}

TEST_F(UsageTest, StatsPreferTheCloudAndFallBackToTheLedger) {
    record(pool, turn("a", "2026-03-05T10:00:00Z"));
    // Differs from the ledger on purpose: 3 turns against 1 tells which source answered. It calls
    // itself "local", yet the result must say "cloud", so the source is set by the reader of the
    // answer. It also has an unknown key and lacks the optional names, and neither may cause a
    // fallback.
    const std::string cloud_answer =
        R"({"source":"local","totalTokens":9,"turns":3,"sessions":1,"currentStreak":1,"longestStreak":2,)"
        R"("activeDays":2,"windowDays":7,"longestSessionSeconds":5,"kinds":{"input":9,"output":0,"cacheWrite":0,)"
        R"("cacheRead":0},"heatmap":[{"day":"2026-03-05","turns":3}],"byModel":[],"byProject":[{"tokens":9}],"extra":1})";
    world.cloud.http().on("GET", "/usage/me/stats", FakeResponse::json(200, cloud_answer));
    const UsageStats cloud = stats(pool, "7d", "2026-03-06");
    EXPECT_EQ(cloud.source, "cloud");
    EXPECT_EQ(cloud.turns, 3);
    EXPECT_EQ(cloud.favorite_model, std::nullopt);
    const auto requests = world.cloud.http().requests("GET", "/usage/me/stats");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "window=7d&today=2026-03-06");

    // An argument cannot add parameters to the request.
    world.cloud.http().clear_requests();
    // The window goes out percent-encoded: & becomes %26 and = becomes %3D, so the query still has
    // two parameters.
    stats(pool, "7d&x=1", "2026-03-06");
    EXPECT_EQ(world.cloud.http().requests("GET", "/usage/me/stats")[0].query,
              "window=7d%26x%3D1&today=2026-03-06");

    // Both bodies arrive with status 200. The first is valid JSON without the required fields and
    // the second does not parse; either one must lead to the ledger, not to an error or a
    // half-filled record.
    const char* unusable[] = {R"({"source":"cloud","turns":3})", "not json"};
    for (const char* body : unusable) {
        world.cloud.http().on("GET", "/usage/me/stats", FakeResponse::json(200, body));
        const UsageStats local = stats(pool, "7d", "2026-03-06");
        EXPECT_EQ(local.source, "local") << body;
        EXPECT_EQ(local.turns, 1) << body;
    }
    world.cloud.http().on("GET", "/usage/me/stats", FakeResponse::json(500, R"({"message":"down"})"));
    EXPECT_EQ(stats(pool, "7d", "2026-03-06").source, "local");
}

TEST_F(UsageTest, TheRealProgramAnswersTheLedgerWhenTheCloudFails) {
    // The program gets this URL through its environment, so the test seeds a database of its own
    // through a second pool and leaves the fixture's pool aside.
    const std::string url = test::fresh_database_url("usage_program");
    db::Pool program_pool = db::connect(url);
    LedgerRow seeded = turn("seeded", "2026-03-05T10:00:00Z", "2026-03-05T09:59:00Z");
    seeded.model = "big";
    seeded.input_tokens = 40;
    record(program_pool, seeded);
    world.cloud.http().on("GET", "/usage/me/stats", FakeResponse::json(500, R"({"message":"down"})"));

    // The program runs as a separate process, so it learns of the fake cloud, the database and the
    // session store from these variables. TZ is fixed to keep day boundaries the same on any
    // machine.
    test::Program program(
        test::Program::Options{.env = {{"PELKO_UNSAFE_ENV", "1"},
                                       {"DATABASE_URL", url},
                                       {"CLOUD_URL", world.cloud.base_url()},
                                       {"PELKO_SESSION_STORE", std::getenv("PELKO_SESSION_STORE")},
                                       {"TZ", "UTC"}}});
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const test::Finished answered = test::run_tavlin(
        {"ipc", "usage_stats", R"({"window":"30d","today":"2026-03-06"})"}, program.environment());
    ASSERT_EQ(answered.exit_code, 0) << answered.err;
    const json::Json answer = json::parse_strict(answered.out);
    // The record keeps its documented key order on its way out.
    EXPECT_THAT(answered.out, testing::StartsWith(R"({"source":"local","totalTokens":40,"turns":1,)"));
    EXPECT_EQ(answer.at("source"), "local");
    EXPECT_EQ(answer.at("turns"), 1);
    EXPECT_EQ(answer.at("totalTokens"), 40);
    EXPECT_EQ(answer.at("favoriteModel"), "big");
    EXPECT_EQ(answer.at("longestSessionSeconds"), 60);
    EXPECT_EQ(answer.at("heatmap").dump(), R"([{"day":"2026-03-05","turns":1}])");
    // The failing cloud was asked exactly once, so the answer came from a fallback after a real
    // attempt, with no retry.
    EXPECT_EQ(world.cloud.http().count("GET", "/usage/me/stats"), 1u);

    // Leaving out today must fail and name the missing argument, rather than let the program pick
    // a date itself.
    const test::Finished missing =
        test::run_tavlin({"ipc", "usage_stats", R"({"window":"7d"})"}, program.environment());
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_THAT(missing.err, testing::HasSubstr("today"));
}

TEST(UsageStatsReader, NamesTheShapesItExpects) {
    // Turns both outcomes into one string: the record written back, or the message behind "error:
    // ". Only ReadError is caught, so any other exception fails the test.
    const auto outcome = [](const char* text) -> std::string {
        try {
            return UsageStats::from_json(json::parse_strict(text)).to_json().dump();
        } catch (const json::ReadError& e) {
            return "error: " + e.message();
        }
    };
    // A record may also come as an array of its fields in order, so a short array is reported by
    // its length rather than as a wrong type.
    EXPECT_EQ(outcome("[1]"), "error: invalid length 1, expected struct UsageStats with 16 elements");
    EXPECT_EQ(outcome(R"({"source":"x"})"), "error: missing field `totalTokens`");
    // rfind with position 0 is a starts-with check: this input must be refused, but the wording is
    // left open.
    EXPECT_EQ(outcome("[[1,2]]").rfind("error: ", 0), 0u);
    // A whole record reads back and writes in the same order, the optional names present.
    const char* full =
        R"({"source":"cloud","totalTokens":12,"turns":3,"sessions":2,"currentStreak":1,"longestStreak":2,)"
        R"("activeDays":2,"windowDays":7,"favoriteModel":"big","mostActiveDay":"2026-03-05",)"
        R"("longestSessionSeconds":61,"busiestSurface":"task","kinds":{"input":9,"output":1,"cacheWrite":1,)"
        R"("cacheRead":1},"heatmap":[{"day":"2026-03-05","turns":3}],"byModel":[{"model":"big","turns":3,)"
        R"("sessions":2,"tokens":12}],"byProject":[{"projectId":"p","tokens":10},{"projectId":null,"tokens":2}]})";
    EXPECT_EQ(outcome(full), full);
    // The repeated key is reported ahead of the many missing fields, so duplicates are caught
    // while the keys are being read.
    EXPECT_EQ(outcome(R"({"source":"cloud","source":"local"})"), "error: duplicate field `source`");
    EXPECT_EQ(HeatmapDay::from_json(json::parse_strict(R"(["2026-03-01",4])")).to_json().dump(),
              R"({"day":"2026-03-01","turns":4})");
}

}  // namespace
}  // namespace pelko::usage
