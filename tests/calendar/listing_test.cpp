/*
 * Stores events and series, lists them over a time window and compares the occurrences with exact
 * UTC texts. Most tests are tables of cases: each empties the events table, writes a series with
 * add or the create tool, and reads it back with list or the list tool. They cover time zones,
 * clock changes, counts far from the start, Google's added and excluded dates, exceptions, and the
 * years 1 to 9999. Others call the rule functions directly, check that bad dates and rules are
 * refused or left out, and compare the text writer with the JSON tree it must match.
 */
#include <chrono>
#include <set>

#include "calendar/world.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/record_text.hpp"

namespace pelko::test {
namespace {

using calendar::OccurrenceDto;

class ListingTest : public CalendarWorld {};

// One series and one window. The name also becomes the event's title, and all_day comes last with
// a default so that most cases can leave it out.
struct ListingCase {
    std::string name;
    std::string rule;
    std::string starts_at;
    std::string ends_at;
    std::optional<std::string> zone;
    // An occurrence is listed when it overlaps this window; one that only touches an edge is not.
    std::string from;
    std::string to;
    std::vector<std::string> starts;
    bool all_day = false;
};

// A series repeats at the wall time of its zone, so its UTC hour shifts when the clocks do.
// Without a zone, with an unknown one or for whole days it repeats in UTC.
TEST_F(ListingTest, EachSeriesExpandsInItsOwnZoneToTheseUtcStarts) {
    // In Madrid 09:00 is 08:00 UTC on 24 March and 07:00 on the 31st. For the edges, a daily 09:00
    // to 10:00 event and a window from 10:00 on 2 January to 09:00 on the 3rd give nothing, and
    // one second more at each end gives both days. An UNTIL of exactly 08:00:00 still includes
    // that start, while 07:59:59 drops it. In the counted gap case, 30 March uses no count, so
    // three starts reach 1 April.
    const std::vector<ListingCase> cases = {
        {"madrid across the march change",
         "FREQ=WEEKLY",
         "2025-03-24T08:00:00Z",
         "2025-03-24T09:00:00Z",
         "Europe/Madrid",
         "2025-03-24T00:00:00Z",
         "2025-04-01T00:00:00Z",
         {"2025-03-24T08:00:00+00:00", "2025-03-31T07:00:00+00:00"}},
        {"null zone keeps utc",
         "FREQ=WEEKLY",
         "2025-03-24T08:00:00Z",
         "2025-03-24T09:00:00Z",
         std::nullopt,
         "2025-03-24T00:00:00Z",
         "2025-04-01T00:00:00Z",
         {"2025-03-24T08:00:00+00:00", "2025-03-31T08:00:00+00:00"}},
        {"unknown zone is utc",
         "FREQ=WEEKLY",
         "2025-03-24T08:00:00Z",
         "2025-03-24T09:00:00Z",
         "Mars/Olympus",
         "2025-03-24T00:00:00Z",
         "2025-04-01T00:00:00Z",
         {"2025-03-24T08:00:00+00:00", "2025-03-31T08:00:00+00:00"}},
        {"new york in november",
         "FREQ=WEEKLY",
         "2025-10-27T13:00:00Z",
         "2025-10-27T14:00:00Z",
         "America/New_York",
         "2025-10-27T00:00:00Z",
         "2025-11-05T00:00:00Z",
         {"2025-10-27T13:00:00+00:00", "2025-11-03T14:00:00+00:00"}},
        {"count",
         "FREQ=DAILY;COUNT=3",
         "2025-01-01T09:00:00Z",
         "2025-01-01T10:00:00Z",
         std::nullopt,
         "2025-01-01T00:00:00Z",
         "2025-02-01T00:00:00Z",
         {"2025-01-01T09:00:00+00:00", "2025-01-02T09:00:00+00:00", "2025-01-03T09:00:00+00:00"}},
        {"a utc until is an instant",
         "FREQ=DAILY;UNTIL=20250103T080000Z",
         "2025-01-01T08:00:00Z",
         "2025-01-01T09:00:00Z",
         "Europe/Madrid",
         "2025-01-01T00:00:00Z",
         "2025-02-01T00:00:00Z",
         {"2025-01-01T08:00:00+00:00", "2025-01-02T08:00:00+00:00", "2025-01-03T08:00:00+00:00"}},
        {"a utc until one second early",
         "FREQ=DAILY;UNTIL=20250103T075959Z",
         "2025-01-01T08:00:00Z",
         "2025-01-01T09:00:00Z",
         "Europe/Madrid",
         "2025-01-01T00:00:00Z",
         "2025-02-01T00:00:00Z",
         {"2025-01-01T08:00:00+00:00", "2025-01-02T08:00:00+00:00"}},
        {"monthly on the 31st skips short months",
         "FREQ=MONTHLY;BYMONTHDAY=31",
         "2025-01-31T10:00:00Z",
         "2025-01-31T11:00:00Z",
         std::nullopt,
         "2025-01-01T00:00:00Z",
         "2025-06-01T00:00:00Z",
         {"2025-01-31T10:00:00+00:00", "2025-03-31T10:00:00+00:00", "2025-05-31T10:00:00+00:00"}},
        {"last friday",
         "FREQ=MONTHLY;BYDAY=-1FR",
         "2025-01-31T10:00:00Z",
         "2025-01-31T11:00:00Z",
         std::nullopt,
         "2025-01-01T00:00:00Z",
         "2025-04-01T00:00:00Z",
         {"2025-01-31T10:00:00+00:00", "2025-02-28T10:00:00+00:00", "2025-03-28T10:00:00+00:00"}},
        {"29 february",
         "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29",
         "2024-02-29T10:00:00Z",
         "2024-02-29T11:00:00Z",
         std::nullopt,
         "2024-01-01T00:00:00Z",
         "2030-01-01T00:00:00Z",
         {"2024-02-29T10:00:00+00:00", "2028-02-29T10:00:00+00:00"}},
        {"ends at from and starts at to are outside",
         "FREQ=DAILY",
         "2025-01-01T09:00:00Z",
         "2025-01-01T10:00:00Z",
         std::nullopt,
         "2025-01-02T10:00:00Z",
         "2025-01-03T09:00:00Z",
         {}},
        {"one second inside each edge",
         "FREQ=DAILY",
         "2025-01-01T09:00:00Z",
         "2025-01-01T10:00:00Z",
         std::nullopt,
         "2025-01-02T09:59:59Z",
         "2025-01-03T09:00:01Z",
         {"2025-01-02T09:00:00+00:00", "2025-01-03T09:00:00+00:00"}},
        {"a fraction is written only when not zero",
         "FREQ=DAILY;COUNT=2",
         "2025-01-01T09:00:00.25Z",
         "2025-01-01T10:00:00Z",
         std::nullopt,
         "2025-01-01T00:00:00Z",
         "2025-01-05T00:00:00Z",
         {"2025-01-01T09:00:00.250+00:00", "2025-01-02T09:00:00.250+00:00"}},
        {"an all-day series expands in utc",
         "FREQ=WEEKLY",
         "2025-03-24T00:00:00Z",
         "2025-03-25T00:00:00Z",
         "Europe/Madrid",
         "2025-03-24T00:00:00Z",
         "2025-04-01T00:00:00Z",
         {"2025-03-24T00:00:00+00:00", "2025-03-31T00:00:00+00:00"},
         true},
        // The wall time 02:30 does not exist on 30 March in Madrid and happens twice on 26 October;
        // the series keeps one occurrence a day, read at the summer offset both times.
        // 02:30 does not occur on 30 March in Madrid: that day has no occurrence.
        {"daylight saving gap",
         "FREQ=DAILY",
         "2025-03-29T01:30:00Z",
         "2025-03-29T02:00:00Z",
         "Europe/Madrid",
         "2025-03-29T00:00:00Z",
         "2025-04-01T00:00:00Z",
         {"2025-03-29T01:30:00+00:00", "2025-03-31T00:30:00+00:00"}},
        {"a count skips the reading the clock never shows",
         "FREQ=DAILY;COUNT=3",
         "2025-03-29T01:30:00Z",
         "2025-03-29T02:00:00Z",
         "Europe/Madrid",
         "2025-03-29T00:00:00Z",
         "2025-04-05T00:00:00Z",
         {"2025-03-29T01:30:00+00:00", "2025-03-31T00:30:00+00:00", "2025-04-01T00:30:00+00:00"}},
        {"daylight saving overlap",
         "FREQ=DAILY",
         "2025-10-25T00:30:00Z",
         "2025-10-25T01:00:00Z",
         "Europe/Madrid",
         "2025-10-25T00:00:00Z",
         "2025-10-28T00:00:00Z",
         {"2025-10-25T00:30:00+00:00", "2025-10-26T00:30:00+00:00", "2025-10-27T01:30:00+00:00"}},
    };
    for (const ListingCase& c : cases) {
        // A series left from the previous case would add its own starts to this listing.
        sql("delete from events");
        // The two empty values after the zone mean that the row is not an exception of another
        // series. They are spelled out only to reach the all-day flag at the end.
        add({c.name, c.starts_at, c.ends_at, c.rule, c.zone, std::nullopt, std::nullopt, "confirmed",
             std::nullopt, c.all_day});
        EXPECT_EQ(starts(list(c.from, c.to)), c.starts) << c.name;
    }
}

// BYMONTHDAY without BYMONTH makes a yearly rule produce that day in every month, and COUNT then
// counts those monthly dates, not years.
TEST_F(ListingTest, AYearlyRuleWithMonthDaysAloneNamesThemInEveryMonth) {
    // Negative days count back from the end of the month, so -2 is 30 January, 27 February and 30
    // March, which uses up COUNT=3 within a single year. With BYMONTH=3 there is one date a year.
    const std::vector<ListingCase> cases = {
        {"the second",
         "FREQ=YEARLY;BYMONTHDAY=2",
         "2025-01-02T09:00:00Z",
         "2025-01-02T10:00:00Z",
         std::nullopt,
         "2025-01-01T00:00:00Z",
         "2025-05-01T00:00:00Z",
         {"2025-01-02T09:00:00+00:00", "2025-02-02T09:00:00+00:00", "2025-03-02T09:00:00+00:00",
          "2025-04-02T09:00:00+00:00"}},
        {"the last but one, with a count",
         "FREQ=YEARLY;BYMONTHDAY=-2;COUNT=3",
         "2025-01-30T09:00:00Z",
         "2025-01-30T10:00:00Z",
         std::nullopt,
         "2025-01-01T00:00:00Z",
         "2025-12-01T00:00:00Z",
         {"2025-01-30T09:00:00+00:00", "2025-02-27T09:00:00+00:00", "2025-03-30T09:00:00+00:00"}},
        {"months named keep to them",
         "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=2",
         "2025-03-02T09:00:00Z",
         "2025-03-02T10:00:00Z",
         std::nullopt,
         "2025-01-01T00:00:00Z",
         "2026-12-01T00:00:00Z",
         {"2025-03-02T09:00:00+00:00", "2026-03-02T09:00:00+00:00"}},
    };
    for (const ListingCase& c : cases) {
        sql("delete from events");
        add({c.name, c.starts_at, c.ends_at, c.rule, c.zone});
        EXPECT_EQ(starts(list(c.from, c.to)), c.starts) << c.name;
    }
}

// The window holds 3,653 daily starts, but the listing stops after the first thousand, counted
// from the window's start.
TEST_F(ListingTest, TenDailyYearsGiveTheFirstThousand) {
    add({"daily", "2020-01-01T09:00:00Z", "2020-01-01T10:00:00Z", "FREQ=DAILY", "Europe/Madrid"});
    std::vector<OccurrenceDto> got = list("2020-01-01T00:00:00Z", "2030-01-01T00:00:00Z");
    // Asserted because front and back on an empty vector would be undefined behaviour.
    ASSERT_EQ(got.size(), 1000u);
    EXPECT_EQ(got.front().starts_at, "2020-01-01T09:00:00+00:00");
    // The thousandth start is 999 days after 1 January 2020, on 26 September 2022. The series runs
    // at 10:00 in Madrid, which is 09:00 UTC in January and 08:00 in September.
    EXPECT_EQ(got.back().starts_at, "2022-09-26T08:00:00+00:00");
}

// Creates and lists through the tools, so each date passes from text to the database and back to
// text. Comparing start and end shows an error in either conversion.
TEST_F(ListingTest, EveryDateFromYearOneToNineThousandNineHundredNinetyNineRoundTrips) {
    struct Case {
        const char* name;
        nlohmann::json input;
        const char* from;
        const char* to;
        // "startsAt endsAt" of each occurrence listed.
        std::vector<std::string> listed;
    };
    // Builds the create tool's input from the four fields every case needs, then merges in extras
    // such as a zone, a rule or the all-day flag.
    const auto event = [&](const char* starts, const char* ends,
                           nlohmann::json more = nlohmann::json::object()) {
        nlohmann::json input = {
            {"calendarId", calendar_id}, {"title", "t"}, {"startsAt", starts}, {"endsAt", ends}};
        // A key in more replaces one of the same name; the others are added.
        input.update(more);
        return input;
    };
    // A signed 64-bit count of nanoseconds from 1970 ends in 2262, so the dates from 2300 on need
    // a wider range. The zone's summer rule has to hold there too: a Madrid series at 09:00 is at
    // 07:00 UTC in July 2700 and July 9999. Fractions show as three digits or six, as in .500 and
    // .999999.
    const std::vector<Case> cases = {
        {"the first day",
         event("0001-01-01T00:00:00Z", "0001-01-01T01:00:00Z"),
         "0001-01-01T00:00:00Z",
         "0001-01-02T00:00:00Z",
         {"0001-01-01T00:00:00+00:00 0001-01-01T01:00:00+00:00"}},
        {"the last moment",
         event("9999-12-31T22:00:00Z", "9999-12-31T23:59:59.999999Z"),
         "9999-12-31T00:00:00Z",
         "9999-12-31T23:59:59.999999Z",
         {"9999-12-31T22:00:00+00:00 9999-12-31T23:59:59.999999+00:00"}},
        {"past the nanosecond clock",
         event("2300-01-01T09:00:00.5Z", "2300-01-01T10:00:00Z"),
         "2300-01-01T00:00:00Z",
         "2300-01-02T00:00:00Z",
         {"2300-01-01T09:00:00.500+00:00 2300-01-01T10:00:00+00:00"}},
        {"summer time of 2300",
         event("2300-07-01T10:00:00+02:00", "2300-07-01T11:00:00+02:00",
               {{"timezone", "Europe/Madrid"}, {"rrule", "FREQ=DAILY;COUNT=2"}}),
         "2300-06-01T00:00:00Z",
         "2300-08-01T00:00:00Z",
         {"2300-07-01T08:00:00+00:00 2300-07-01T09:00:00+00:00",
          "2300-07-02T08:00:00+00:00 2300-07-02T09:00:00+00:00"}},
        {"a daily series of the last days",
         event("9999-12-30T09:00:00+01:00", "9999-12-30T10:00:00+01:00",
               {{"timezone", "Europe/Madrid"}, {"rrule", "FREQ=DAILY"}}),
         "9999-12-01T00:00:00Z",
         "9999-12-31T23:59:59Z",
         {"9999-12-30T08:00:00+00:00 9999-12-30T09:00:00+00:00",
          "9999-12-31T08:00:00+00:00 9999-12-31T09:00:00+00:00"}},
        {"a weekly series of 2025 in July 2700",
         event("2025-01-06T09:00:00+01:00", "2025-01-06T09:30:00+01:00",
               {{"timezone", "Europe/Madrid"}, {"rrule", "FREQ=WEEKLY"}}),
         "2700-07-01T00:00:00Z",
         "2700-07-08T00:00:00Z",
         {"2700-07-02T07:00:00+00:00 2700-07-02T07:30:00+00:00"}},
        {"the same in July 9999",
         event("2025-01-06T09:00:00+01:00", "2025-01-06T09:30:00+01:00",
               {{"timezone", "Europe/Madrid"}, {"rrule", "FREQ=WEEKLY"}}),
         "9999-07-01T00:00:00Z",
         "9999-07-08T00:00:00Z",
         {"9999-07-05T07:00:00+00:00 9999-07-05T07:30:00+00:00"}},
        {"a yearly day of 1650 in 1650",
         event("1650-05-03T00:00:00Z", "1650-05-04T00:00:00Z",
               {{"isAllDay", true}, {"rrule", "FREQ=YEARLY"}}),
         "1650-05-01T00:00:00Z",
         "1650-06-01T00:00:00Z",
         {"1650-05-03T00:00:00+00:00 1650-05-04T00:00:00+00:00"}},
        {"and in 2025",
         event("1650-05-03T00:00:00Z", "1650-05-04T00:00:00Z",
               {{"isAllDay", true}, {"rrule", "FREQ=YEARLY"}}),
         "2025-05-01T00:00:00Z",
         "2025-06-01T00:00:00Z",
         {"2025-05-03T00:00:00+00:00 2025-05-04T00:00:00+00:00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sql("delete from events");
        // The tool answers with the new event's id as a JSON string.
        std::string id = ok("calendar_create_event", {{"input", c.input}}).get<std::string>();
        // The database holds the instant given, not one wrapped around a narrower clock.
        EXPECT_EQ(sql("select starts_at = $2::timestamptz from events where id = $1",
                      {db::param(id), db::param(c.input["startsAt"].get<std::string>())}),
                  "t");
        std::vector<std::string> listed;
        // Listing through the tool rather than list also covers how the answer's startsAt and
        // endsAt are written.
        for (const nlohmann::ordered_json& o :
             ok("calendar_list_events", {{"organizationId", org_id}, {"from", c.from}, {"to", c.to}}))
            listed.push_back(o["startsAt"].get<std::string>() + " " + o["endsAt"].get<std::string>());
        EXPECT_EQ(listed, c.listed);
    }
}

TEST_F(ListingTest, ADateOutsideTheCalendarIsRefusedByName) {
    // Every refusal below ends in this same text; only the part before it names the field and
    // repeats the value.
    const std::string outside = "the date lies outside 0001-01-01 to 9999-12-31";
    const std::string before = snapshot();
    struct Case {
        const char* key;
        const char* text;
    };
    // The limit applies to the UTC instant, not to the date as written. 00:30 at +01:00 on the
    // first day is 23:30 UTC in year 0, and 23:30 at -01:00 on the last day is 00:30 UTC in year
    // 10000.
    for (const Case& c :
         {Case{"startsAt", "0000-12-31T23:00:00Z"}, Case{"startsAt", "0001-01-01T00:30:00+01:00"},
          Case{"endsAt", "9999-12-31T23:30:00-01:00"}}) {
        // Everything here is valid, and one field is then replaced, so the refusal can only be
        // about that field.
        nlohmann::json input = {{"calendarId", calendar_id},
                                {"title", "t"},
                                {"startsAt", "2025-01-01T00:00:00Z"},
                                {"endsAt", "2025-01-01T01:00:00Z"}};
        input[c.key] = c.text;
        EXPECT_EQ(fails("calendar_create_event", {{"input", input}}),
                  std::string("invalid ") + c.key + " timestamp '" + c.text + "': " + outside);
    }
    EXPECT_EQ(
        fails("calendar_list_events",
              {{"organizationId", org_id}, {"from", "0000-06-01T00:00:00Z"}, {"to", "2025-01-01T00:00:00Z"}}),
        "invalid from timestamp '0000-06-01T00:00:00Z': " + outside);
    // None of the refused calls may have left a row behind.
    EXPECT_EQ(snapshot(), before);
    // A time that has no text form is refused where it would be written, not wrapped.
    try {
        // One microsecond after the last time that can be written. Returning any text at all would
        // be a failure, which the next line records.
        zoned::format_utc(zoned::LATEST + std::chrono::microseconds(1));
        ADD_FAILURE() << "written";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot write the time: " + outside);
    }
}

// The listing has to find its place in a long series without losing the count, so the windows lie
// at the very end, where being off by one would show.
TEST_F(ListingTest, ALongCountedSeriesIsListedFarFromItsStartUpToItsLastOccurrence) {
    // The last start is COUNT - 1 steps after the first. 99,999,999 seconds from 2000-01-01 is
    // 2003-03-03 09:46:39. In Madrid the skipped hours of March 2000, 2001 and 2002 use no count
    // and push that to 12:46:39. 999,999 steps of 13 minutes end at 18:27 on 2048-09-18, 399 steps
    // of three days on 2023-04-12, and 299 fortnights on 2035-06-18.
    const std::vector<ListingCase> cases = {
        {"a hundred million seconds, at their end",
         "FREQ=SECONDLY;COUNT=100000000",
         "2000-01-01T00:00:00Z",
         "2000-01-01T00:00:01Z",
         std::nullopt,
         "2003-03-03T09:46:36Z",
         "2003-03-03T09:50:00Z",
         {"2003-03-03T09:46:36+00:00", "2003-03-03T09:46:37+00:00", "2003-03-03T09:46:38+00:00",
          "2003-03-03T09:46:39+00:00"}},
        {"every 13 minutes for a million times",
         "FREQ=MINUTELY;INTERVAL=13;COUNT=1000000",
         "2024-01-01T00:00:00Z",
         "2024-01-01T00:05:00Z",
         std::nullopt,
         "2048-09-18T18:00:00Z",
         "2048-09-19T00:00:00Z",
         {"2048-09-18T18:01:00+00:00", "2048-09-18T18:14:00+00:00", "2048-09-18T18:27:00+00:00"}},
        // Madrid's clock skips an hour each March: three hours of seconds a year are no occurrences.
        {"a hundred million seconds in Madrid, at their end",
         "FREQ=SECONDLY;COUNT=100000000",
         "2000-01-01T00:00:00Z",
         "2000-01-01T00:00:01Z",
         "Europe/Madrid",
         "2003-03-03T12:46:36Z",
         "2003-03-03T12:50:00Z",
         {"2003-03-03T12:46:36+00:00", "2003-03-03T12:46:37+00:00", "2003-03-03T12:46:38+00:00",
          "2003-03-03T12:46:39+00:00"}},
        {"every third day in Madrid",
         "FREQ=DAILY;INTERVAL=3;COUNT=400",
         "2020-01-01T08:00:00Z",
         "2020-01-01T09:00:00Z",
         "Europe/Madrid",
         "2023-04-05T00:00:00Z",
         "2023-05-01T00:00:00Z",
         {"2023-04-06T07:00:00+00:00", "2023-04-09T07:00:00+00:00", "2023-04-12T07:00:00+00:00"}},
        {"fortnightly in Madrid",
         "FREQ=WEEKLY;INTERVAL=2;COUNT=300",
         "2024-01-01T08:00:00Z",
         "2024-01-01T09:00:00Z",
         "Europe/Madrid",
         "2035-06-01T00:00:00Z",
         "2035-08-01T00:00:00Z",
         {"2035-06-04T07:00:00+00:00", "2035-06-18T07:00:00+00:00"}},
    };
    for (const ListingCase& c : cases) {
        sql("delete from events");
        add({c.name, c.starts_at, c.ends_at, c.rule, c.zone});
        // The windows go on past the last start, so one occurrence too many would fail the
        // comparison as surely as one too few.
        EXPECT_EQ(starts(list(c.from, c.to)), c.starts) << c.name;
    }
    // Inside the hundred million seconds, a month starts with its first second.
    sql("delete from events");
    // Here the window lies in the middle of the series, with millions of occurrences both before
    // and after it.
    add({"runaway", "2000-01-01T00:00:00Z", "2000-01-01T00:00:01Z", "FREQ=SECONDLY;COUNT=100000000"});
    std::vector<OccurrenceDto> got = list("2001-06-01T00:00:00Z", "2001-07-01T00:00:00Z");
    ASSERT_GE(got.size(), 2u);
    // The occurrence before this one runs from 23:59:59 on 31 May to midnight. It ends exactly
    // where the window begins and is therefore outside.
    EXPECT_EQ(got[0].starts_at, "2001-06-01T00:00:00+00:00");
    EXPECT_EQ(got[1].starts_at, "2001-06-01T00:00:01+00:00");
}

TEST_F(ListingTest, GooglesExcludedAndAddedDatesCount) {
    // Mondays at 09:00 Madrid from 3 March; Google excluded the third Monday and added a Wednesday.
    std::string series = add(
        {"standup", "2025-03-03T08:00:00Z", "2025-03-03T08:30:00Z", "FREQ=WEEKLY;BYDAY=MO", "Europe/Madrid"});
    // Both lines give 09:00 in Madrid, which is 08:00 UTC in these weeks. The 17th disappears and
    // Wednesday the 12th is sorted in between the Mondays.
    sql("update events set recurrence_extra = array['EXDATE;TZID=Europe/Madrid:20250317T090000', "
        "'RDATE;TZID=Europe/Madrid:20250312T090000'] where id = $1",
        {db::param(series)});
    EXPECT_EQ(starts(list("2025-03-01T00:00:00Z", "2025-03-25T00:00:00Z")),
              (std::vector<std::string>{"2025-03-03T08:00:00+00:00", "2025-03-10T08:00:00+00:00",
                                        "2025-03-12T08:00:00+00:00", "2025-03-24T08:00:00+00:00"}));
    // A UTC form and a date without a time exclude the same way.
    sql("update events set recurrence_extra = array['EXDATE:20250310T080000Z', 'EXDATE;VALUE=DATE:20250324'] "
        "where id = $1",
        {db::param(series)});
    // The array was replaced, not extended, so the 17th is back and the 12th is gone. The date
    // without a time removes whatever occurrence falls on 24 March.
    EXPECT_EQ(starts(list("2025-03-01T00:00:00Z", "2025-03-25T00:00:00Z")),
              (std::vector<std::string>{"2025-03-03T08:00:00+00:00", "2025-03-17T08:00:00+00:00"}));
}

// An exception takes the place of the occurrence whose start equals its original_starts_at to the
// microsecond, wherever the exception itself has been moved.
TEST_F(ListingTest, AMovedOccurrenceKeepsItsSlotAndAnExactMatchIsNeeded) {
    std::string series = add({"weekly", "2025-03-03T09:00:00Z", "2025-03-03T10:00:00Z", "FREQ=WEEKLY"});
    // Moves the Monday 10 March occurrence to Tuesday at 11:00.
    std::string moved = add({"moved", "2025-03-11T11:00:00Z", "2025-03-11T12:00:00Z", std::nullopt,
                             std::nullopt, series, "2025-03-10T09:00:00Z"});
    // One microsecond off its slot, an exception replaces nothing.
    add({"off", "2025-03-17T09:00:00Z", "2025-03-17T10:00:00Z", std::nullopt, std::nullopt, series,
         "2025-03-17T09:00:00.000001Z", "cancelled"});
    // The window holds the Mondays 10 and 17 March. The first appears as its moved form; the
    // second stays, because the cancelled row is a microsecond away from it.
    std::vector<OccurrenceDto> got = list("2025-03-09T00:00:00Z", "2025-03-18T00:00:00Z");
    ASSERT_EQ(got.size(), 2u);
    const OccurrenceDto& tuesday = got[0];
    // The event id is that of the exception's own row, while the series id and the occurrence id
    // still point to the series. The occurrence id is built from the series and the original slot,
    // so it does not change when the occurrence moves.
    EXPECT_EQ(tuesday.event_id, moved);
    EXPECT_EQ(tuesday.series_id, series);
    EXPECT_EQ(tuesday.original_starts_at, "2025-03-10T09:00:00+00:00");
    EXPECT_EQ(tuesday.occurrence_id, series + "@2025-03-10T09:00:00+00:00");
    EXPECT_EQ(tuesday.starts_at, "2025-03-11T11:00:00+00:00");
    EXPECT_EQ(tuesday.title, "moved");
    // An exception counts as recurring although its own row has no rule.
    EXPECT_TRUE(tuesday.recurring);
    EXPECT_EQ(tuesday.rrule, std::nullopt);
    EXPECT_EQ(got[1].starts_at, "2025-03-17T09:00:00+00:00");
    // An ordinary occurrence has no row of its own and so carries the id of the series.
    EXPECT_EQ(got[1].event_id, series);

    // A cancelled series and a soft-deleted one list nothing, their exceptions included.
    sql("update events set status = 'cancelled' where id = $1", {db::param(series)});
    EXPECT_TRUE(list("2025-03-09T00:00:00Z", "2025-03-18T00:00:00Z").empty());
    // The status is put back at the same time, so the second empty listing is due to the deletion
    // alone.
    sql("update events set status = 'confirmed', deleted_at = now() where id = $1", {db::param(series)});
    EXPECT_TRUE(list("2025-03-09T00:00:00Z", "2025-03-18T00:00:00Z").empty());
}

TEST_F(ListingTest, RuleTextsNormaliseTruncateAndRecount) {
    // The input is optional because a missing rule has to pass through as missing, and a blank one
    // becomes missing too.
    struct Normal {
        std::optional<std::string> in;
        std::optional<std::string> out;
    };
    // Outer spaces, the RRULE: prefix and empty parts between semicolons are removed; the order of
    // the remaining parts is kept.
    for (const Normal& c :
         std::vector<Normal>{{std::nullopt, std::nullopt},
                             {"   ", std::nullopt},
                             {"  RRULE:FREQ=DAILY  ", "FREQ=DAILY"},
                             {"FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10", "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10"},
                             {"FREQ=DAILY;", "FREQ=DAILY"},
                             {"FREQ=WEEKLY;;BYDAY=TU;COUNT=3", "FREQ=WEEKLY;BYDAY=TU;COUNT=3"}}) {
        EXPECT_EQ(calendar::normalize_rrule(c.in), c.out) << c.in.value_or("(none)");
    }
    // The prefix is accepted in capitals only, the frequency must be a known one, and a rule
    // without FREQ is refused.
    for (const std::string bad : {"rrule:FREQ=DAILY", "FREQ=SOMETIMES", "BYDAY=MO"}) {
        try {
            calendar::normalize_rrule(bad);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const Error& e) {
            // Searching backwards from position 0 can only match at the start, so this tests for a
            // prefix. The reason after the colon is left open.
            EXPECT_EQ(std::string(e.what()).rfind("invalid RRULE '" + bad + "': ", 0), 0u) << e.what();
        }
    }

    // A rule, the time to cut it at, and the rule that ends just before that time.
    struct Cut {
        std::string rule;
        std::string at;
        std::string out;
    };
    // COUNT and any old UNTIL are removed whatever their case, and the new UNTIL goes at the end.
    // It is the last whole second before the cut: 09:00:00 and 09:00:00.5 both give 08:59:59, and
    // midnight on 1 January gives 23:59:59 on 31 December.
    for (const Cut& c :
         std::vector<Cut>{{"FREQ=WEEKLY;BYDAY=MO;COUNT=10", "2025-03-10T09:00:00Z",
                           "FREQ=WEEKLY;BYDAY=MO;UNTIL=20250310T085959Z"},
                          {"FREQ=DAILY;", "2025-03-10T09:00:00.5Z", "FREQ=DAILY;UNTIL=20250310T085959Z"},
                          {"FREQ=DAILY;until=20300101T000000Z;Count=3;INTERVAL=2", "2025-01-01T00:00:00Z",
                           "FREQ=DAILY;INTERVAL=2;UNTIL=20241231T235959Z"}}) {
        EXPECT_EQ(calendar::truncate_rrule(c.rule, at(c.at)), c.out) << c.rule;
    }

    // A rule, the number of occurrences already used, and the rule for those that remain.
    struct Recount {
        std::string rule;
        std::uint64_t consumed;
        std::string out;
    };
    // The count is reduced but does not go below 1: 10 - 3 gives 7, while 2 - 5 gives 1 and does
    // not wrap around as unsigned arithmetic would. Spaces and a plus sign are tolerated, an
    // unreadable count becomes 1, and COUNT keeps its place in the rule.
    for (const Recount& c : std::vector<Recount>{{"FREQ=DAILY;COUNT=10", 3, "FREQ=DAILY;COUNT=7"},
                                                 {"FREQ=DAILY;count=2", 5, "FREQ=DAILY;COUNT=1"},
                                                 {"FREQ=DAILY", 4, "FREQ=DAILY"},
                                                 {"FREQ=DAILY;COUNT= +5 ", 1, "FREQ=DAILY;COUNT=4"},
                                                 {"COUNT=x;FREQ=DAILY", 0, "COUNT=1;FREQ=DAILY"}}) {
        EXPECT_EQ(calendar::remaining_rrule(c.rule, c.consumed), c.out) << c.rule;
    }
}

// A counted rule with BY parts whose millions of occurrences lie before the window: counted a
// period at a time, it still ends where its count says, less the readings a zone's clock skips.
TEST_F(ListingTest, ACountedRuleLongBeforeTheWindowEndsWhereItsCountSays) {
    std::string hours;
    // Writes the hours 0 to 23 separated by commas, with no comma before the first.
    for (int h = 0; h < 24; ++h) hours += (h ? "," : "") + std::to_string(h);
    // 288 a day from 2000-01-01; the count ends at noon of 2026-03-02, 9,557 days later.
    add({"Every five minutes", "2000-01-01T00:00:00Z", "2000-01-01T00:01:00Z",
         "FREQ=DAILY;BYHOUR=" + hours + ";BYMINUTE=0,5,10,15,20,25,30,35,40,45,50,55;COUNT=2752560"});
    // A steady clock is used because it doesn't jump when the system time is adjusted.
    auto started = std::chrono::steady_clock::now();
    std::vector<std::string> got = starts(list("2026-03-01T00:00:00Z", "2026-03-03T00:00:00Z"));
    // A generous limit, meant to catch a listing that goes through all 2.7 million occurrences one
    // at a time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // 2,752,560 divided by 288 is 9,557.5 days, so 1 March is complete and 2 March stops at noon,
    // with its last start at 11:55.
    ASSERT_EQ(got.size(), 288u + 144u);
    EXPECT_EQ(got.back(), "2026-03-02T11:55:00+00:00");

    // 02:30 in Madrid each day: every last Sunday of March skips it, and it is not counted.
    sql("delete from events");
    // From 1 January 2000 to 30 March 2026 there are 9,586 days. The 27 last Sundays of March from
    // 2000 to 2026 have no 02:30, which leaves 9,559.
    add({"Night", "2000-01-01T01:30:00Z", "2000-01-01T01:31:00Z",
         "FREQ=DAILY;BYHOUR=2;BYMINUTE=30;COUNT=9559", "Europe/Madrid"});
    // 29 March is missing for that reason, and the 30th, at 02:30 summer time, is 00:30 UTC. It is
    // the last of the count, so nothing follows although the window is still open.
    EXPECT_EQ(starts(list("2026-03-25T00:00:00Z", "2026-04-05T00:00:00Z")),
              (std::vector<std::string>{"2026-03-25T01:30:00+00:00", "2026-03-26T01:30:00+00:00",
                                        "2026-03-27T01:30:00+00:00", "2026-03-28T01:30:00+00:00",
                                        "2026-03-30T00:30:00+00:00"}));
}

// The dates are proleptic Gregorian end to end: 1700 has no 29 February, and a counted series
// through it runs its length, in UTC and in a zone alike.
TEST_F(ListingTest, SeriesLongAgoKeepTheGregorianCalendar) {
    // The expected texts are the same for both zones, so Berlin's offset so long ago has to cancel
    // out between reading the start and writing the occurrences.
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
        SCOPED_TRACE(zone);
        sql("delete from events");
        add({"Daily", "1700-02-27T09:00:00Z", "1700-02-27T10:00:00Z", "FREQ=DAILY;COUNT=5",
             std::string(zone)});
        add({"Monthly", "1700-01-15T09:00:00Z", "1700-01-15T10:00:00Z", "FREQ=MONTHLY;COUNT=12",
             std::string(zone)});
        add({"Yearly", "1500-06-01T09:00:00Z", "1500-06-01T10:00:00Z", "FREQ=YEARLY", std::string(zone)});
        std::vector<std::string> daily;
        std::vector<std::string> monthly;
        // The yearly series also falls inside this window, so the occurrences are sorted by title
        // and the yearly one is ignored.
        for (const OccurrenceDto& o : list("1700-02-01T00:00:00Z", "1701-02-01T00:00:00Z")) {
            if (o.title == "Daily") daily.push_back(o.starts_at);
            if (o.title == "Monthly") monthly.push_back(o.starts_at);
        }
        // 28 February is followed by 1 March, and the series still has its five days.
        EXPECT_EQ(daily, (std::vector<std::string>{"1700-02-27T09:00:00+00:00", "1700-02-28T09:00:00+00:00",
                                                   "1700-03-01T09:00:00+00:00", "1700-03-02T09:00:00+00:00",
                                                   "1700-03-03T09:00:00+00:00"}));
        // Twelve months from 15 January 1700 end on 15 December. The window opens in February,
        // which leaves eleven.
        ASSERT_EQ(monthly.size(), 11u);
        EXPECT_EQ(monthly.back(), "1700-12-15T09:00:00+00:00");
        // The other two series begin in 1700, so only the first occurrence of the yearly one falls
        // in 1500.
        EXPECT_EQ(starts(list("1500-01-01T00:00:00Z", "1501-01-01T00:00:00Z")),
                  (std::vector<std::string>{"1500-06-01T09:00:00+00:00"}));
    }
}

// Rows stored as given, before rules were checked where they come in: each is left out of every
// listing, quickly, and the rest of the organisation is listed.
TEST_F(ListingTest, ASeriesWhoseStoredRuleCannotBeExpandedIsLeftOutOfTheListingAlone) {
    // Two healthy events, one single and one weekly, which have to be listed despite the rows
    // around them.
    add({"Single", "2025-03-05T09:00:00Z", "2025-03-05T10:00:00Z"});
    add({"Weekly", "2025-03-03T09:00:00Z", "2025-03-03T10:00:00Z", "FREQ=WEEKLY"});
    // Some of these are malformed, such as the repeated BYDAY. Others name something that never
    // comes: steps of two seconds from second 0 reach only even seconds and so miss second 1, and
    // February has no 30th. Each row's title is its rule, so a row that slipped through would show
    // in the set of titles.
    for (const char* rule : {"FREQ=FOO", "FREQ=WEEKLY;BYDAY=MO;BYDAY=TU", "FREQ=SECONDLY;BYSECOND=60",
                             "FREQ=SECONDLY;INTERVAL=2;BYSECOND=1", "FREQ=MINUTELY;INTERVAL=2;BYMINUTE=1",
                             "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", ""})
        add({rule, "2025-01-01T00:00:00Z", "2025-01-01T00:10:00Z", std::string(rule)});
    // Capturing must begin before the first listing, as a reason is reported only once and would
    // otherwise be missed.
    testing::internal::CaptureStderr();
    // A short window and a full year, so that a search through a rule that never matches would
    // have time to become slow.
    for (const auto& [from, to] :
         std::vector<std::pair<std::string, std::string>>{{"2025-03-01T00:00:00Z", "2025-03-12T00:00:00Z"},
                                                          {"2025-03-01T00:00:00Z", "2026-03-01T00:00:00Z"}}) {
        SCOPED_TRACE(to);
        auto started = std::chrono::steady_clock::now();
        nlohmann::ordered_json listed =
            ok("calendar_list_events", {{"organizationId", org_id}, {"from", from}, {"to", to}});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        // A set, because the weekly event occurs several times in both windows and only its
        // presence matters.
        std::set<std::string> titles;
        for (const nlohmann::ordered_json& o : listed) titles.insert(o["title"].get<std::string>());
        EXPECT_EQ(titles, (std::set<std::string>{"Single", "Weekly"}));
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("left out of listings: invalid RRULE 'FREQ=FOO': "), std::string::npos) << err;
    EXPECT_NE(err.find("left out of listings: invalid RRULE 'FREQ=WEEKLY;BYDAY=MO;BYDAY=TU': "),
              std::string::npos)
        << err;
    // Once per series and reason, though the reminder check lists every few seconds.
    EXPECT_EQ(err.find("'FREQ=FOO'"), err.rfind("'FREQ=FOO'")) << err;
    // Search dates such a series by its first start.
    EXPECT_EQ(calendar::search_events(pool, org_id, "FREQ=SECONDLY;BYSECOND=60", at("2025-03-01T00:00:00Z"))
                  .at(0)
                  .starts_at,
              "2025-01-01T00:00:00+00:00");
}

// The tool's answer is written straight from the occurrences; its bytes must stay those of the
// records' tree, whatever the user typed into an event.
TEST_F(ListingTest, OccurrencesWrittenAsTextAreTheBytesOfTheirTree) {
    // Mixes what JSON has to escape, quotes, backslashes and control characters, with what it may
    // write as it is, such as DEL and UTF-8 sequences of two and four bytes.
    const std::string hostile = "\"q\" \\ \\\" \b\f\n\r\t\x01\x1f\x7f caf\xc3\xa9 \xf0\x9f\x93\x85";
    const std::string series =
        add({hostile, "2025-03-03T09:00:00Z", "2025-03-03T10:00:00Z", "FREQ=WEEKLY", "Europe/Madrid"});
    // Fills the optional columns with values that two writers could easily format differently: an
    // empty but present text, escaped quotes inside nested JSON, the fraction 10.5 and an escaped
    // accented letter.
    sql("update events set description = $2, location = '', attendees = $3::jsonb, reminders = $4::jsonb, "
        "conference_data = $5::jsonb where id = $1",
        {db::param(series), db::param(hostile),
         db::param(R"([{"email":"a@x.org","responseStatus":"accepted","displayName":"\"A\\"}])"),
         db::param(R"({"useDefault":false,"overrides":[{"minutes":10.5,"method":"popup"}]})"),
         db::param(R"({"entryPoints":[{"uri":"https://meet.example/a?b=\u00e9"}],"id":7})")});
    add({"", "2025-03-12T09:00:00Z", "2025-03-12T09:30:00Z"});
    std::vector<OccurrenceDto> listed = list("2025-03-01T00:00:00Z", "2025-03-20T00:00:00Z");
    // Three Mondays, 3, 10 and 17 March, and the untitled event on the 12th.
    ASSERT_EQ(listed.size(), 4u);
    // Texts the database cannot hold, and the fields it always fills left empty.
    OccurrenceDto odd;
    // The length is given because a C string would end at the zero byte and keep only "nul".
    odd.title = std::string("nul\0inside", 10);
    // A backslash followed by u0041 as plain characters. The writer has to escape the backslash,
    // or a reader would see the letter A.
    odd.description = "\\u0041";
    // A field that is present and holds JSON null, which is not the same as an absent one.
    odd.conference_data = nlohmann::json(nullptr);
    listed.push_back(odd);

    // The tree's own dump is the reference, so the direct writer is compared byte for byte, order
    // of keys included.
    const std::string tree = json::array_of(listed).dump();
    EXPECT_EQ(record::dump(listed), tree);
    std::string quoted;
    json::append_quoted(quoted, tree);
    // The quoted form is the same text escaped for use inside a JSON string. It comes without the
    // enclosing quotes, which are added here to match what append_quoted writes.
    EXPECT_EQ("\"" + record::dump(listed, json::TextWriter::Form::Quoted) + "\"", quoted);
}

}  // namespace
}  // namespace pelko::test
