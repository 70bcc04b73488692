/*
 * Runs the calendar commands and the event search against a database and compares both their
 * answers and the rows they leave. Tests prepare rows directly with sql, add and google_calendar,
 * then use ok for commands that must succeed and fails for the message of those that must not. The
 * changes counter tells how many announcements the commands made, so refused commands and plain
 * reads must leave it alone. Search tests call the search with a fixed present, which keeps their
 * order independent of the clock.
 */
#include "calendar/world.hpp"
#include "util/error.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;

class CalendarsTest : public CalendarWorld {};

TEST_F(CalendarsTest, SevenCalendarsAnswerTheirDerivedFlags) {
    // Clears the calendars first so that the list below holds just the seven inserted here.
    sql("delete from calendars");
    sql("insert into google_accounts (email, organization_id, workspace_domain) values ('me@gmail.com', $1, "
        "''), "
        "('me@corp.com', $1, 'corp.com'), ('new@corp.com', $1, null)",
        {db::param(org_id)});
    // A role of nullopt is stored as null, which is how the "No role" calendar comes about.
    auto google = [&](const std::string& name, const std::string& email, const std::string& google_id,
                      const std::optional<std::string>& role) {
        sql("insert into calendars (organization_id, name, kind, google_account_email, google_calendar_id, "
            "google_access_role) values ($1, $2, 'google', $3, $4, $5)",
            {db::param(org_id), db::param(name), db::param(email), db::param(google_id), role});
    };
    sql("insert into calendars (organization_id, name) values ($1, 'Local')", {db::param(org_id)});
    google("Personal primary", "me@gmail.com", "me@gmail.com", "owner");
    google("Work primary", "me@corp.com", "me@corp.com", "owner");
    google("Work secondary", "me@corp.com", "team@corp.com", "writer");
    google("Free busy", "me@corp.com", "fb@corp.com", "freeBusyReader");
    google("No role", "me@corp.com", "nr@corp.com", std::nullopt);
    google("Unread domain", "new@corp.com", "new@corp.com", "reader");
    // The ordered type keeps the keys as they were sent, which the check on the leading id relies
    // on.
    nlohmann::ordered_json got = ok("calendar_ensure_calendars", {{"organizationId", org_id}});
    std::vector<std::string> rows;
    for (const nlohmann::ordered_json& c : got) {
        rows.push_back(c["name"].get<std::string>() + " " + c["color"].get<std::string>() +
                       (c["readOnly"].get<bool>() ? " ro " : " rw ") + c["accountLabel"].get<std::string>() +
                       (c["supportsEventTypes"].get<bool>() ? " types" : ""));
    }
    // Reader and freeBusyReader make a calendar read-only, while a missing role does not. Event
    // types go to Work primary, whose Google id is its account's address; Work secondary has the
    // same account but another id, and the account of Unread domain has a null domain.
    EXPECT_EQ(rows, (std::vector<std::string>{"Local blue rw Local", "Personal primary blue rw me@gmail.com",
                                              "Work primary blue rw me@corp.com types",
                                              "Work secondary blue rw me@corp.com",
                                              "Free busy blue ro me@corp.com", "No role blue rw me@corp.com",
                                              "Unread domain blue ro new@corp.com"}));
    EXPECT_EQ(got[0].dump().substr(0, 7), "{\"id\":\"");
    // With calendars already there, the command only lists them and announces nothing.
    EXPECT_EQ(changes, 0);
}

TEST_F(CalendarsTest, NamesAreCheckedInBytesAndTheDefaultPassesOn) {
    sql("delete from calendars");
    // Each round adds one character of two bytes, so this is 100 characters but 200 bytes, exactly
    // the limit.
    std::string two_byte_100;
    for (int i = 0; i < 100; ++i) two_byte_100 += "\xC3\xA9";
    // One byte too many, nothing left after trimming, and 101 characters that make 202 bytes. The
    // last would pass if characters were counted.
    for (const std::string& bad : {std::string(201, 'a'), std::string("   "), two_byte_100 + "\xC3\xA9"}) {
        // The expected text is split after the dash because a hex escape takes in every hex digit
        // that follows and would swallow the 200.
        EXPECT_EQ(
            fails("calendar_create_calendar", {{"organizationId", org_id}, {"name", bad}, {"color", "red"}}),
            "calendar name must be 1\xE2\x80\x93"
            "200 characters");
    }
    EXPECT_EQ(fails("calendar_create_calendar", {{"organizationId", "00000000-0000-0000-0000-000000000009"},
                                                 {"name", "Work"},
                                                 {"color", "red"}}),
              "organization not found: 00000000-0000-0000-0000-000000000009");
    EXPECT_EQ(changes, 0);
    // The name has 203 bytes with its spaces and is accepted, so trimming comes before the length
    // check.
    std::string first =
        ok("calendar_create_calendar",
           {{"organizationId", org_id}, {"name", "  " + std::string(200, 'a') + " "}, {"color", ""}})
            .get<std::string>();
    std::string second =
        ok("calendar_create_calendar", {{"organizationId", org_id}, {"name", two_byte_100}, {"color", "red"}})
            .get<std::string>();
    EXPECT_EQ(changes, 2);
    // In SQL, length counts characters, so the second name shows 100 although it fills 200 bytes.
    // Only the first calendar created becomes the default.
    EXPECT_EQ(
        sql("select string_agg(length(name) || ':' || is_default, ',' order by created_at) from calendars"),
        "200:true,100:false");
    // Inserted by the fixture without an announcement: the count goes from 2 to 4 through the two
    // updates alone.
    std::string google = google_calendar("owner");

    // Updating with nothing still succeeds and announces; a Google calendar takes a new colour.
    ok("calendar_update_calendar",
       {{"id", first}, {"name", nullptr}, {"color", nullptr}, {"visible", nullptr}});
    ok("calendar_update_calendar", {{"id", google}, {"color", "green"}, {"visible", false}});
    EXPECT_EQ(sql("select color || visible from calendars where id = $1", {db::param(google)}), "greenfalse");
    EXPECT_EQ(changes, 4);

    // The last value puts the event on the Google calendar, so the count further down can show
    // that the refused deletion took no events with it.
    std::string event = add({"E", "2025-03-03T09:00:00Z", "2025-03-03T10:00:00Z", std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, "confirmed", google});
    EXPECT_EQ(fails("calendar_delete_calendar", {{"id", google}}),
              "Google calendars are removed by disconnecting the account");
    EXPECT_EQ(fails("calendar_delete_calendar", {{"id", "00000000-0000-0000-0000-000000000009"}}),
              "calendar not found");
    EXPECT_EQ(changes, 4);
    EXPECT_EQ(sql("select count(*) from events where id = $1", {db::param(event)}), "1");
    // The default goes to the Google calendar before the older local one.
    ok("calendar_delete_calendar", {{"id", first}});
    EXPECT_EQ(sql("select name from calendars where is_default"), "G owner");
    // Passing the default on must leave exactly one, neither none nor two.
    EXPECT_EQ(sql("select count(*) from calendars where is_default"), "1");
    ok("calendar_delete_calendar", {{"id", second}});
    EXPECT_EQ(changes, 6);
}

TEST_F(CalendarsTest, AnIdThatNamesNoCalendarIsRefusedAndChangesNothing) {
    // A well-formed id, so the refusal comes from looking it up and not from reading it.
    const std::string unknown = "00000000-0000-4000-8000-000000000009";
    // The first case changes no field. For a known calendar such an update succeeds, so an unknown
    // id must be noticed even when there is nothing to write.
    const std::pair<const char*, Json> cases[] = {
        {"calendar_update_calendar", {{"id", unknown}}},
        {"calendar_update_calendar", {{"id", unknown}, {"name", "X"}, {"color", "red"}, {"visible", false}}},
        {"calendar_delete_calendar", {{"id", unknown}}},
    };
    // Includes updated_at, so a row that was merely touched would show as well.
    const auto table = [&] {
        return sql("select string_agg(id || name || color || visible || updated_at, ',') from calendars");
    };
    const std::string before = table();
    for (const auto& [command, args] : cases) EXPECT_EQ(fails(command, args), "calendar not found") << args;
    EXPECT_EQ(table(), before);
    EXPECT_EQ(changes, 0);
}

class SearchTest : public CalendarWorld {
protected:
    // Keeps the order of the hits, since that order is what most of these tests are about.
    std::vector<std::string> titles(const std::string& query) {
        std::vector<std::string> out;
        for (const calendar::SearchHitDto& hit : calendar::search_events(pool, org_id, query, now))
            out.push_back(hit.title);
        return out;
    }
    // Noon, so an event of the same day from nine to ten already counts as past.
    zoned::Instant now = at("2025-06-15T12:00:00Z");
};

TEST_F(SearchTest, UpcomingHitsComeFirstThenTheLatestPastOnes) {
    // Twelve matches: five ahead of now, seven behind it.
    for (int day = 1; day <= 12; ++day) {
        // Day 1 falls on 9 June, the one date that needs a leading zero, and day 12 on 20 June.
        // Day 7 is 15 June and ended two hours before now; day 8 is the first one ahead.
        std::string date = "2025-06-" + std::string(day + 8 < 10 ? "0" : "") + std::to_string(day + 8);
        add({"Sync " + std::to_string(day), date + "T09:00:00Z", date + "T10:00:00Z"});
    }
    // Eight hits are given at most here: the five upcoming ones, soonest first, then three past
    // ones, latest first. Sync 1 to 4 drop out.
    EXPECT_EQ(titles("sync"), (std::vector<std::string>{"Sync 8", "Sync 9", "Sync 10", "Sync 11", "Sync 12",
                                                        "Sync 7", "Sync 6", "Sync 5"}));
}

TEST_F(SearchTest, ASeriesIsDatedByItsNextOrLastOccurrence) {
    // Weekly on Mondays without an end. Seen from Sunday 15 June 2025, the next occurrence would
    // be the 16th.
    std::string running =
        add({"Weekly review", "2024-06-03T09:00:00Z", "2024-06-03T10:00:00Z", "FREQ=WEEKLY"});
    // The series ends with its occurrence on 12 May, as UNTIL includes its own moment. Nothing
    // lies ahead, so that last date stands for it.
    add({"Old review", "2025-04-07T09:00:00Z", "2025-04-07T10:00:00Z", "FREQ=WEEKLY;UNTIL=20250512T090000Z"});
    // This rule cannot be expanded, and creating an event with it is refused elsewhere. A row that
    // has it is still found and is dated by its own start.
    add({"Broken review", "2025-01-01T09:00:00Z", "2025-01-01T10:00:00Z", "FREQ=DAILY;BYSETPOS=400"});
    // Google excluded the next Monday, so the one after dates the hit.
    sql("update events set recurrence_extra = array['EXDATE:20250616T090000Z'] where id = $1",
        {db::param(running)});
    // Lies ahead of now and matches, so only its status can keep it out of the three hits.
    std::string cancelled = add({"Cancelled review", "2025-07-01T09:00:00Z", "2025-07-01T10:00:00Z"});
    sql("update events set status = 'cancelled' where id = $1", {db::param(cancelled)});
    // The spaces around the query must be trimmed: the titles end in "review" and would not match
    // with a space after it.
    std::vector<calendar::SearchHitDto> hits = calendar::search_events(pool, org_id, " review ", now);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].event_id, running);
    EXPECT_EQ(hits[0].starts_at, "2025-06-23T09:00:00+00:00");
    EXPECT_EQ(hits[0].color, "teal");
    EXPECT_EQ(hits[0].calendar_name, "Work");
    EXPECT_EQ(hits[1].starts_at, "2025-05-12T09:00:00+00:00");
    EXPECT_EQ(hits[2].title, "Broken review");
    EXPECT_EQ(hits[2].starts_at, "2025-01-01T09:00:00+00:00");
}

TEST_F(SearchTest, QueriesMatchLiterallyWithoutCase) {
    // The titles come in pairs, one to be found and one that would match if the query were used as
    // an SQL LIKE pattern: % would let "50%" find "500 items", and _ would let "a_b" find "axb".
    // With the backslash taken as an escape, the third query would find "C:Temp" instead.
    add({"50% off", "2025-06-01T09:00:00Z", "2025-06-01T10:00:00Z"});
    add({"500 items", "2025-06-02T09:00:00Z", "2025-06-02T10:00:00Z"});
    add({"a_b", "2025-06-03T09:00:00Z", "2025-06-03T10:00:00Z"});
    add({"axb", "2025-06-04T09:00:00Z", "2025-06-04T10:00:00Z"});
    add({"C:\\Temp", "2025-06-05T09:00:00Z", "2025-06-05T10:00:00Z"});
    add({"C:Temp", "2025-06-06T09:00:00Z", "2025-06-06T10:00:00Z"});
    // Sets a word that stands in no title, to show that places are searched too.
    sql("update events set location = 'Room ZETA' where title = 'axb'");
    EXPECT_EQ(titles("50%"), std::vector<std::string>{"50% off"});
    EXPECT_EQ(titles("a_b"), std::vector<std::string>{"a_b"});
    EXPECT_EQ(titles(":\\t"), std::vector<std::string>{"C:\\Temp"});
    EXPECT_EQ(titles("zeta"), std::vector<std::string>{"axb"});
    // One character is left after trimming, which is too short to search for, although several
    // titles contain it.
    EXPECT_EQ(titles(" a "), std::vector<std::string>{});
    // The name of an event's calendar is not searched.
    EXPECT_EQ(titles("work"), std::vector<std::string>{});
    ok("calendar_search_events", {{"organizationId", org_id}, {"query", "x"}});
    EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace pelko::test
