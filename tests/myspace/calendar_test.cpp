#include "calendar/calendar.hpp"

#include "myspace/world.hpp"
#include "util/error.hpp"

namespace pelko::test {
namespace {

using calendar::OccurrenceDto;

// Events of one calendar of the organisation, read back through calendar::list_events.
class CalendarTest : public MySpaceWorld {
protected:
    void SetUp() override {
        MySpaceWorld::SetUp();
        calendar_id = sql(
            "insert into calendars (organization_id, name, color) values ($1, 'Work', 'teal') returning id",
            {db::param(org_id)});
    }

    struct Event {
        std::string title;
        std::string starts_at;
        std::string ends_at;
        std::optional<std::string> rrule;
        std::optional<std::string> timezone;
        std::optional<std::string> series;
        std::optional<std::string> original;
        std::string status = "confirmed";
    };

    std::string add(const Event& e) {
        return sql(
            "insert into events (calendar_id, title, starts_at, ends_at, rrule, timezone, "
            "recurring_event_id, "
            "original_starts_at, status) values ($1, $2, $3, $4, $5, $6, $7, $8, $9) returning id",
            {db::param(calendar_id), db::param(e.title), db::param(e.starts_at), db::param(e.ends_at),
             e.rrule, e.timezone, e.series, e.original, db::param(e.status)});
    }

    std::vector<OccurrenceDto> list(const std::string& from, const std::string& to) {
        return calendar::list_events(pool, org_id, from, to);
    }

    static std::vector<std::string> starts(const std::vector<OccurrenceDto>& occurrences) {
        std::vector<std::string> out;
        for (const OccurrenceDto& o : occurrences) out.push_back(o.starts_at);
        return out;
    }

    std::string calendar_id;
};

TEST_F(CalendarTest, ASeriesKeepsItsWallClockTimeInItsZoneAcrossDaylightSaving) {
    add({"Madrid", "2025-03-24T08:00:00Z", "2025-03-24T09:00:00Z", "FREQ=WEEKLY", "Europe/Madrid"});
    add({"Utc", "2025-03-24T10:00:00Z", "2025-03-24T11:00:00Z", "RRULE:FREQ=WEEKLY", std::nullopt});
    std::vector<OccurrenceDto> got = list("2025-03-24T00:00:00Z", "2025-04-01T00:00:00Z");
    EXPECT_EQ(starts(got),
              (std::vector<std::string>{"2025-03-24T08:00:00+00:00", "2025-03-24T10:00:00+00:00",
                                        "2025-03-31T07:00:00+00:00", "2025-03-31T10:00:00+00:00"}));
    EXPECT_EQ(got[2].ends_at, "2025-03-31T08:00:00+00:00");
    EXPECT_EQ(got[2].rrule, "FREQ=WEEKLY");
    EXPECT_TRUE(got[2].recurring);
    EXPECT_EQ(got[2].color, "teal");
    EXPECT_EQ(got[2].occurrence_id, got[2].event_id + "@2025-03-31T07:00:00+00:00");
}

TEST_F(CalendarTest, TheWindowHoldsWhatOverlapsItStrictly) {
    // A daily hour at 09:00 UTC, and single events touching the window's ends.
    add({"daily", "2025-01-01T09:00:00Z", "2025-01-01T10:00:00Z", "FREQ=DAILY", std::nullopt});
    add({"ends at from", "2025-01-05T08:00:00Z", "2025-01-05T09:30:00Z"});
    add({"starts at to", "2025-01-06T09:00:00Z", "2025-01-06T10:00:00Z"});
    add({"inside", "2025-01-05T12:00:00Z", "2025-01-05T13:00:00Z"});
    // The occurrence of 5 January began before the window and ends inside it; that of 6
    // January begins exactly at its end.
    std::vector<OccurrenceDto> got = list("2025-01-05T09:30:00Z", "2025-01-06T09:00:00Z");
    std::vector<std::string> titles;
    for (const OccurrenceDto& o : got) titles.push_back(o.title + " " + o.starts_at);
    EXPECT_EQ(titles, (std::vector<std::string>{"daily 2025-01-05T09:00:00+00:00",
                                                "inside 2025-01-05T12:00:00+00:00"}));
}

TEST_F(CalendarTest, ExceptionsReplaceOrRemoveTheirSlotOnly) {
    std::string series =
        add({"standup", "2025-02-03T09:00:00Z", "2025-02-03T09:15:00Z", "FREQ=DAILY;COUNT=5"});
    add({"", "2025-02-04T09:00:00Z", "2025-02-04T09:15:00Z", std::nullopt, std::nullopt, series,
         "2025-02-04T09:00:00Z", "cancelled"});
    std::string moved = add({"moved", "2025-02-05T15:00:00Z", "2025-02-05T15:30:00Z", std::nullopt,
                             std::nullopt, series, "2025-02-05T09:00:00Z"});
    // An exception whose slot is no occurrence of the rule never shows.
    add({"stray", "2025-02-06T11:00:00Z", "2025-02-06T12:00:00Z", std::nullopt, std::nullopt, series,
         "2025-02-06T10:00:00Z"});
    std::vector<OccurrenceDto> got = list("2025-02-01T00:00:00Z", "2025-03-01T00:00:00Z");
    EXPECT_EQ(starts(got),
              (std::vector<std::string>{"2025-02-03T09:00:00+00:00", "2025-02-05T15:00:00+00:00",
                                        "2025-02-06T09:00:00+00:00", "2025-02-07T09:00:00+00:00"}));
    const OccurrenceDto& replaced = got[1];
    EXPECT_EQ(replaced.title, "moved");
    EXPECT_EQ(replaced.event_id, moved);
    EXPECT_EQ(replaced.series_id, series);
    EXPECT_EQ(replaced.original_starts_at, "2025-02-05T09:00:00+00:00");
    EXPECT_EQ(replaced.occurrence_id, series + "@2025-02-05T09:00:00+00:00");
    EXPECT_EQ(replaced.rrule, std::nullopt);
    EXPECT_TRUE(replaced.recurring);

    sql("update events set status = 'cancelled' where id = $1", {db::param(series)});
    EXPECT_TRUE(list("2025-02-01T00:00:00Z", "2025-03-01T00:00:00Z").empty());
}

TEST_F(CalendarTest, ALongWindowStopsAtAThousandOccurrencesOfASeries) {
    add({"daily", "2020-01-01T09:00:00Z", "2020-01-01T10:00:00Z", "FREQ=DAILY"});
    std::vector<OccurrenceDto> got = list("2020-01-01T00:00:00Z", "2030-01-01T00:00:00Z");
    ASSERT_EQ(got.size(), 1000u);
    EXPECT_EQ(got.front().starts_at, "2020-01-01T09:00:00+00:00");
    EXPECT_EQ(got.back().starts_at, "2022-09-26T09:00:00+00:00");
}

TEST_F(CalendarTest, BadWindowsFailTheListingAndAStoredRuleThatCannotBeExpandedIsLeftOut) {
    auto message = [&](const std::string& from, const std::string& to) {
        try {
            list(from, to);
        } catch (const Error& e) {
            return e.message();
        }
        return std::string("listed");
    };
    EXPECT_EQ(message("2025-01-01T00:00:00Z", "2025-01-01T00:00:00+00:00"), "'to' must be after 'from'");
    EXPECT_EQ(message("2025-01-01", "2025-01-02T00:00:00Z").rfind("invalid from timestamp '2025-01-01': ", 0),
              0u);
    add({"broken", "2025-01-01T09:00:00Z", "2025-01-01T10:00:00Z", "FREQ=SOMETIMES"});
    add({"fine", "2025-01-01T11:00:00Z", "2025-01-01T12:00:00Z", std::nullopt});
    std::vector<OccurrenceDto> got = list("2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].title, "fine");
}

TEST_F(CalendarTest, CalendarsListWithTheirDerivedFlags) {
    std::vector<calendar::CalendarDto> all = calendar::list_calendars(pool, org_id);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(
        all[0].to_json().dump(),
        R"({"id":")" + calendar_id +
            R"(","name":"Work","color":"teal","isDefault":false,"visible":true,"readOnly":false,"accountLabel":"Local","supportsEventTypes":false})");
}

}  // namespace
}  // namespace pelko::test
