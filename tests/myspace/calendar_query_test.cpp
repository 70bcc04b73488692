#include "calendar/calendar.hpp"
#include "home/app_query.hpp"
#include "myspace/world.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;

// The app's calendar query, over the command, in the zone Europe/Madrid (UTC+1 in winter).
class CalendarQueryTest : public MySpaceWorld {
protected:
    void SetUp() override {
        MySpaceWorld::SetUp();
        calendar_id = sql(
            "insert into calendars (organization_id, name, color) values ($1, 'Work', 'teal') returning id",
            {db::param(org_id)});
    }

    std::string add(const std::string& title, const std::string& start, const std::string& end,
                    bool all_day = false, std::optional<std::string> zone = std::nullopt,
                    std::optional<std::string> conference = std::nullopt) {
        return sql(
            "insert into events (calendar_id, title, starts_at, ends_at, is_all_day, timezone, "
            "conference_data) "
            "values ($1, $2, $3, $4, $5, $6, $7) returning id",
            {db::param(calendar_id), db::param(title), db::param(start), db::param(end), db::param(all_day),
             zone, conference});
    }

    Json query(Json args, const std::string& scope = "workspace") {
        return ok("app_query_calendar", {{"scope", scope},
                                         {"ownerId", scope == "workspace" ? workspace_id : home_project_id},
                                         {"args", args}});
    }

    std::vector<std::string> titles(Json args) {
        std::vector<std::string> out;
        for (const Json& row : query(std::move(args))) out.push_back(row["title"]);
        return out;
    }

    std::string calendar_id;
};

TEST_F(CalendarQueryTest, RowsAreDisplayReadyInTheLocalZone) {
    std::string id = add("Review", "2025-03-04T08:30:00Z", "2025-03-04T09:45:00Z", false, std::nullopt,
                         R"({"entryPoints": [{"entryPointType": "phone", "uri": "tel:1"},
                              {"entryPointType": "video", "uri": "https://meet.example/abc"}]})");
    Json rows = query({{"from", "2025-03-04"}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(ok("app_query_calendar",
                 {{"scope", "project"}, {"ownerId", home_project_id}, {"args", {{"from", "2025-03-04"}}}}),
              rows);
    EXPECT_EQ(nlohmann::ordered_json(rows[0]).dump(),
              R"({"allDay":false,"calendar":"Work","color":"teal","date":"2025-03-04","end":"10:45",)"
              R"("endsAt":"2025-03-04T09:45:00+00:00","id":")" +
                  id +
                  R"(@2025-03-04T08:30:00+00:00","location":"","meetingUrl":"https://meet.example/abc",)"
                  R"("start":"09:30","startsAt":"2025-03-04T08:30:00+00:00","title":"Review"})");
}

TEST_F(CalendarQueryTest, TheWindowFollowsFromToAndTheClampedDayCount) {
    // Local midnight of 4 March in Madrid is 23:00 UTC on the 3rd.
    add("day0", "2025-03-03T23:30:00Z", "2025-03-03T23:45:00Z");
    add("day0-late", "2025-03-04T22:30:00Z", "2025-03-04T22:45:00Z");
    add("day1", "2025-03-05T12:00:00Z", "2025-03-05T13:00:00Z");
    add("day2", "2025-03-06T12:00:00Z", "2025-03-06T13:00:00Z");
    add("day91", "2025-06-03T10:00:00Z", "2025-06-03T11:00:00Z");
    add("day92", "2025-06-04T10:00:00Z", "2025-06-04T11:00:00Z");
    struct Case {
        Json args;
        std::vector<std::string> titles;
    };
    const std::vector<std::string> one_day{"day0", "day0-late"};
    const Case cases[] = {
        {{{"from", "2025-03-04"}}, one_day},
        {{{"from", "2025-03-04"}, {"days", 0}}, one_day},
        {{{"from", "2025-03-04"}, {"days", -3}}, one_day},
        {{{"from", "2025-03-04"}, {"days", "7"}}, one_day},
        {{{"from", "2025-03-04"}, {"days", 2.9}}, {"day0", "day0-late", "day1"}},
        {{{"from", "2025-03-04"}, {"days", 200}}, {"day0", "day0-late", "day1", "day2", "day91"}},
        {{{"from", "2025-03-04"}, {"to", "2025-03-04"}}, one_day},
        {{{"from", "2025-03-04"}, {"to", "2025-03-04T12:00:00Z"}, {"days", 30}}, {"day0"}},
        {{{"from", "2025-03-04T23:00:00+01:00"}, {"days", 1}}, {"day0-late", "day1"}},
    };
    for (const Case& c : cases) EXPECT_EQ(titles(c.args), c.titles) << c.args;
}

TEST_F(CalendarQueryTest, BadBoundsAndUnknownOwnersAreRefused) {
    auto message = [&](Json args, const std::string& scope, const std::string& owner) {
        return fails("app_query_calendar", {{"scope", scope}, {"ownerId", owner}, {"args", args}});
    };
    EXPECT_EQ(message({{"from", "2025-13-01"}}, "workspace", workspace_id),
              "invalid from '2025-13-01': use YYYY-MM-DD or RFC3339");
    EXPECT_EQ(message({{"from", "2025-03-04"}, {"to", "tomorrow"}}, "workspace", workspace_id),
              "invalid to 'tomorrow': use YYYY-MM-DD or RFC3339");
    EXPECT_EQ(message({{"from", "2025-03-04T10:00:00Z"}, {"to", "2025-03-04T10:00:00Z"}}, "workspace",
                      workspace_id),
              "'to' must be after 'from'");
    EXPECT_EQ(message(nullptr, "Workspace", workspace_id), "invalid app_state scope: \"Workspace\"");
    EXPECT_EQ(message(nullptr, "project", workspace_id), "unknown project " + workspace_id);
    EXPECT_EQ(message(nullptr, "workspace", home_project_id), "unknown workspace " + home_project_id);
}

TEST_F(CalendarQueryTest, AMidnightTheClockSkipsIsNoValidLocalTime) {
    // São Paulo's clocks went from 00:00 to 01:00 on 4 November 2018.
    zoned::set_local_zone("America/Sao_Paulo");
    EXPECT_EQ(fails("app_query_calendar",
                    {{"scope", "workspace"}, {"ownerId", workspace_id}, {"args", {{"from", "2018-11-04"}}}}),
              "invalid from '2018-11-04': not a valid local time");
    // Havana's clocks went back from 01:00 to 00:00 on 5 November 2023; the earlier of the two
    // midnights starts the day.
    zoned::set_local_zone("America/Havana");
    myspace::WindowBound twice = myspace::parse_window_bound("2023-11-05", "from");
    EXPECT_EQ(zoned::format_utc(twice.instant), "2023-11-05T04:00:00+00:00");
    EXPECT_TRUE(twice.date_only);
}

TEST_F(CalendarQueryTest, AllDayDatesUseTheEventZoneOrElseUtc) {
    add("bogus", "2025-03-04T23:30:00Z", "2025-03-05T23:30:00Z", true, "Mars/Olympus");
    add("tokyo", "2025-03-04T23:30:00Z", "2025-03-05T23:30:00Z", true, "Asia/Tokyo");
    add("none", "2025-03-04T23:30:00Z", "2025-03-05T23:30:00Z", true);
    Json rows = query({{"from", "2025-03-05"}});
    ASSERT_EQ(rows.size(), 3u);
    std::map<std::string, std::string> dates;
    for (const Json& row : rows) {
        dates[row["title"]] = row["date"];
        EXPECT_EQ(row["start"], "");
        EXPECT_EQ(row["end"], "");
        EXPECT_EQ(row["allDay"], true);
    }
    EXPECT_EQ(dates, (std::map<std::string, std::string>{
                         {"bogus", "2025-03-04"}, {"none", "2025-03-04"}, {"tokyo", "2025-03-05"}}));
}

TEST_F(CalendarQueryTest, EqualStartsKeepTheStoreOrderAndOnlyTheFirstVideoEntryCounts) {
    add("a", "2025-03-04T10:00:00Z", "2025-03-04T11:00:00Z", false, std::nullopt,
        R"({"entryPoints": [{"entryPointType": "video"}, {"entryPointType": "video", "uri": "https://later"}]})");
    add("b", "2025-03-04T10:00:00Z", "2025-03-04T10:30:00Z", false, std::nullopt, R"({"entryPoints": {}})");
    add("c", "2025-03-04T10:00:00Z", "2025-03-04T10:15:00Z");
    std::vector<std::string> store;
    for (const auto& o :
         calendar::list_events(pool, org_id, "2025-03-03T23:00:00Z", "2025-03-04T23:00:00Z")) {
        store.push_back(o.title);
    }
    Json rows = query({{"from", "2025-03-04"}});
    std::vector<std::string> got;
    for (const Json& row : rows) {
        got.push_back(row["title"]);
        EXPECT_EQ(row["meetingUrl"], "");
    }
    EXPECT_EQ(got, store);
    EXPECT_EQ(got.size(), 3u);
}

TEST_F(CalendarQueryTest, WithoutArgumentsTheWindowIsTodayInTheLocalZone) {
    auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    zoned::Instant instant(now.time_since_epoch());
    std::string today = zoned::read_in(instant, "Europe/Madrid").date_text();
    zoned::Instant midnight = *zoned::local_midnight(*zoned::parse_date(today), "Europe/Madrid");
    add("today", zoned::format_utc(midnight + std::chrono::minutes(1)),
        zoned::format_utc(midnight + std::chrono::minutes(2)));
    add("tomorrow", zoned::format_utc(midnight + std::chrono::hours(25)),
        zoned::format_utc(midnight + std::chrono::hours(26)));
    EXPECT_EQ(titles(nullptr), std::vector<std::string>{"today"});
    EXPECT_EQ(titles(Json::object()), std::vector<std::string>{"today"});
}

}  // namespace
}  // namespace pelko::test
