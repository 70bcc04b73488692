/*
 * Runs the calendar sync against a database and a faked Google and checks what each side holds
 * afterwards. A test seeds accounts, calendars and events by SQL and in the fake (`gcal`), runs a
 * sync through sync_org, sync_account, sync_loop or an ipc command, then reads table rows,
 * recorded HTTP requests, stderr and announced event names. The account must exist before its
 * calendars, and a calendar before its events, since each helper builds on the row made before it.
 * Several tests sync repeatedly on one world, so recorded requests and retry marks carry over from
 * run to run unless the test clears them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "calendar/calendar.hpp"
#include "google/calendar_sync.hpp"
#include "util/clock.hpp"
#include "world.hpp"

namespace pelko {
namespace sync_test {

using test::FakeResponse;
using test::RecordedRequest;

// Serves both as an account's email and, in most tests, as the Google id of its primary calendar,
// which is why request paths hold it encoded as ada%40example.com.
constexpr const char* ADA = "ada@example.com";
constexpr const char* BOB = "bob@example.com";

// Adds to the shared world the seeding helpers and readers these tests need. The helpers write
// straight to the tables, so a test can create states that the sync itself would not leave behind.
class Sync : public test::GoogleWorld {
protected:
    // The timeout is set through a free function and so outlives a test. Putting zero back here
    // keeps the two seconds chosen by the hostile-answers test from reaching the tests that run
    // after it.
    void TearDown() override {
        google::set_exchange_timeout(std::chrono::milliseconds(0));
        GoogleWorld::TearDown();
    }

    // A connected account with its refresh token stored; a known (personal) Workspace domain
    // unless `domain` says otherwise.
    // Gives the refresh token stored for it.
    std::string add_account(const std::string& email, const std::string& org,
                            const std::optional<std::string>& domain = std::string(),
                            const std::string& connected_at = "2026-01-01T00:00:00Z") {
        // `domain` goes in as the optional itself: nullopt stores SQL null, which makes the sync
        // look the domain up, while the default empty string counts as already known and spares
        // that request.
        sql("insert into google_accounts (email, organization_id, workspace_domain, connected_at) "
            "values ($1, $2::uuid, $3, $4)",
            {db::param(email), db::param(org), domain, db::param(connected_at)});
        // The fake must issue the token and the store must hold it under the same email. Without
        // the stored one the account fails with "no stored credentials", as the loop test shows.
        const std::string refresh_token = google.issue_refresh_token();
        google::FileTokenStore::dev_default().save(email, refresh_token);
        return refresh_token;
    }

    // A local calendar bound to a Google calendar of the account.
    std::string add_calendar(const std::string& email, const std::string& google_id,
                             const std::string& role = "owner") {
        // The organisation is copied from the account's row, so the two cannot disagree. If the
        // account is missing the select yields nothing and no calendar is inserted. The Google id
        // doubles as the name. No sync token is set, so the first pull of such a calendar is a
        // full one.
        return sql(
            "insert into calendars (organization_id, name, kind, google_account_email, google_calendar_id, "
            "google_access_role) select organization_id, $2, 'google', email, $2, $3 from google_accounts "
            "where email = $1 returning id",
            {db::param(email), db::param(google_id), db::param(role)});
    }

    std::string add_event(const std::string& calendar, const std::string& title,
                          const std::optional<std::string>& google_id = std::nullopt,
                          const std::optional<std::string>& series = std::nullopt, bool dirty = true) {
        // All rows share one hour, 2024-05-06 09:00 to 10:00 UTC. Giving `series` makes the row an
        // override of the occurrence a week later, 2024-05-13T09:00Z. Without it, a title starting
        // with "series" gets a weekly rule, so the title chosen by a test decides whether the row
        // recurs.
        return sql(
            "insert into events (calendar_id, title, starts_at, ends_at, google_id, recurring_event_id, "
            "original_starts_at, rrule, dirty) values ($1, $2, '2024-05-06T09:00:00Z', "
            "'2024-05-06T10:00:00Z', "
            "$3, $4, case when $4::uuid is null then null else '2024-05-13T09:00:00Z'::timestamptz end, "
            "case when $4::uuid is null and $2 like 'series%' then 'FREQ=WEEKLY' end, $5) returning id",
            {db::param(calendar), db::param(title), google_id, series, db::param(dirty)});
    }

    // Keeps the order in which the requests were made, so a test can assert on push order. The
    // prefix test, rfind at position 0, drops token and userinfo traffic, which goes to other
    // paths.
    std::vector<std::string> requests_of(const std::string& method) {
        std::vector<std::string> out;
        for (const RecordedRequest& r : google.http().requests())
            if (r.method == method && r.path.rfind("/calendar/v3/", 0) == 0) out.push_back(r.path);
        return out;
    }

    // Gives "true|-" for an account that has synced without an error. The coalesce is needed
    // because concat_ws skips nulls: without it a clean account would read "true" with no
    // separator.
    std::string account_state(const std::string& email) {
        return sql(
            "select concat_ws('|', (last_sync_at is not null)::text, coalesce(sync_error, '-')) "
            "from google_accounts where email = $1",
            {db::param(email)});
    }
};

// One full cycle on an empty mirror. The data covers paging on both lists, missing fields and
// their defaults, and event shapes that need translating or are left out.
TEST_F(Sync, TheFirstSyncMirrorsTheCalendarListAndPullsEveryCalendar) {
    add_account(ADA, org_id);
    // Four list entries at two a page take two requests, which the count further down relies on.
    gcal.set_calendar_page_size(2);
    gcal.set_calendar({{"id", ADA},
                       {"summary", "Ada"},
                       {"accessRole", "owner"},
                       {"primary", true},
                       {"defaultReminders", {{{"method", "popup"}, {"minutes", 10}}}}});
    // With no summary, the calendar is expected to take its id, "abc", as its name.
    gcal.set_calendar({{"id", "abc"}, {"accessRole", "writer"}});
    // The id has a letter outside ASCII, so it must survive encoding into the request path. With
    // no accessRole given, the row is expected to fall back to "reader".
    gcal.set_calendar({{"id", "Z\xC3\xBCrich"}, {"summary", "Holidays"}});
    // An entry already deleted when first listed must not create a row: only three calendars are
    // expected below.
    gcal.set_calendar({{"id", "gone"}, {"deleted", true}});
    gcal.set_event_page_size(2);
    // The override is listed before its series, on another page.
    gcal.put_event(ADA, {{"id", "series_20240513T090000Z"},
                         {"recurringEventId", "series"},
                         {"summary", "Moved"},
                         {"originalStartTime", {{"dateTime", "2024-05-13T09:00:00Z"}}},
                         {"start", {{"dateTime", "2024-05-14T09:00:00Z"}}},
                         {"end", {{"dateTime", "2024-05-14T10:00:00Z"}}}});
    // A cancelled occurrence comes with neither start nor end. Its row takes the original start
    // and ends one minute later, 09:00 to 09:01, so that it still has a valid span.
    gcal.put_event(ADA, {{"id", "series_20240520T090000Z"},
                         {"recurringEventId", "series"},
                         {"status", "cancelled"},
                         {"originalStartTime", {{"dateTime", "2024-05-20T09:00:00Z"}}}});
    // The three recurrence lines are split: the RRULE, though second, goes to rrule without its
    // prefix, and the EXDATE and RDATE go to recurrence_extra in their given order. 11:00+02:00 is
    // stored as 09:00 UTC beside the zone name, and the hangoutLink alone is enough to yield
    // conference data named Google Meet.
    gcal.put_event(
        ADA,
        {{"id", "series"},
         {"summary", "Weekly"},
         {"recurrence", {"EXDATE:20240527T090000Z", "RRULE:FREQ=WEEKLY;BYDAY=MO", "RDATE:20240529T090000Z"}},
         {"start", {{"dateTime", "2024-05-06T11:00:00+02:00"}, {"timeZone", "Europe/Berlin"}}},
         {"end", {{"dateTime", "2024-05-06T12:00:00+02:00"}, {"timeZone", "Europe/Berlin"}}},
         {"hangoutLink", "https://meet.example/abc"}});
    // Google's end date is exclusive, so an event ending on 2024-05-04 is stored as ending
    // 2024-05-03 23:59:59. The zone sent with an all-day date is dropped, hence the "-" expected
    // for it.
    gcal.put_event(ADA, {{"id", "day"},
                         {"summary", "Offsite"},
                         {"eventType", "outOfOffice"},
                         {"start", {{"date", "2024-05-03"}, {"timeZone", "Asia/Tokyo"}}},
                         {"end", {{"date", "2024-05-04"}, {"timeZone", "Asia/Tokyo"}}}});
    // Starts and ends at the same instant. Neither this event nor the override below, whose series
    // is not listed at all, gets a row, and neither counts as an error of the account.
    gcal.put_event(ADA, {{"id", "empty"},
                         {"start", {{"dateTime", "2024-05-03T09:00:00Z"}}},
                         {"end", {{"dateTime", "2024-05-03T09:00:00Z"}}}});
    gcal.put_event(ADA, {{"id", "orphan_1"},
                         {"recurringEventId", "orphan"},
                         {"originalStartTime", {{"dateTime", "2024-05-13T09:00:00Z"}}},
                         {"start", {{"dateTime", "2024-05-14T09:00:00Z"}}},
                         {"end", {{"dateTime", "2024-05-14T10:00:00Z"}}}});
    // Another organisation's default does not count.
    sql("insert into calendars (organization_id, name, is_default) values ($1, 'Mine', false)",
        {db::param(org_id)});

    google::sync_org(pool, org_id);
    EXPECT_EQ(account_state(ADA), "true|-");

    // Reads the calendars back in the order they were created, which has to match the order Google
    // listed them in.
    db::Result calendars = pool.acquire()->exec(
        "select google_calendar_id, name, color, is_default, google_access_role, "
        "coalesce(google_default_reminders::text, '-') as reminders, google_sync_token is not null as synced "
        "from calendars where kind = 'google' order by created_at");
    std::vector<std::string> rows;
    for (int i = 0; i < calendars.rows(); ++i) {
        std::string row;
        // value_or turns a null into an empty string, so the queries coalesce to "-" the columns
        // where null and empty must be told apart.
        for (int c = 0; c < calendars.columns(); ++c)
            row += (c ? "|" : "") + calendars.get(i, c).value_or("");
        rows.push_back(row);
    }
    // Ada's primary calendar becomes the default, as the organisation's one other calendar is not
    // marked as default. The last column shows that each calendar got a sync token, so each was
    // pulled to its last page.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "ada@example.com|Ada|blue|t|owner|[{\"method\": \"popup\", \"minutes\": 10}]|t",
                        "abc|abc|gray|f|writer|-|t",
                        "Z\xC3\xBCrich|Holidays|orange|f|reader|-|t",
                    }));
    EXPECT_EQ(google.http().count("GET", "/calendar/v3/users/me/calendarList"), 2u);

    // This result hides the fixture's `events`, the list of announced names, until the end of the
    // test. The self-join shows an override's link as its series' Google id, and being a left join
    // it keeps rows that have no series.
    db::Result events = pool.acquire()->exec(
        "select e.google_id, e.title, e.starts_at, e.ends_at, e.is_all_day, coalesce(e.timezone, '-'), "
        "e.status, "
        "coalesce(e.rrule, '-'), array_to_string(e.recurrence_extra, ','), "
        "coalesce(s.google_id, '-'), coalesce(e.original_starts_at::text, '-'), e.event_type, "
        "coalesce(e.conference_data->'conferenceSolution'->>'name', '-'), e.dirty "
        "from events e left join events s on s.id = e.recurring_event_id order by e.google_id");
    rows.clear();
    for (int i = 0; i < events.rows(); ++i) {
        std::string row;
        for (int c = 0; c < events.columns(); ++c) row += (c ? "|" : "") + events.get(i, c).value_or("");
        rows.push_back(row);
    }
    // The override that was listed a page ahead of its series is still linked to it. No row is
    // dirty: what a pull writes must not count as a local edit, or the next cycle would push it
    // straight back.
    EXPECT_EQ(
        rows,
        (std::vector<std::string>{
            "day|Offsite|2024-05-03 00:00:00+00|2024-05-03 23:59:59+00|t|-|confirmed|-||-|-|outOfOffice|-|f",
            "series|Weekly|2024-05-06 09:00:00+00|2024-05-06 10:00:00+00|f|Europe/Berlin|confirmed|"
            "FREQ=WEEKLY;BYDAY=MO|EXDATE:20240527T090000Z,RDATE:20240529T090000Z|-|-|default|Google Meet|f",
            "series_20240513T090000Z|Moved|2024-05-14 09:00:00+00|2024-05-14 10:00:00+00|f|-|confirmed|-||"
            "series|2024-05-13 09:00:00+00|default|-|f",
            "series_20240520T090000Z||2024-05-20 09:00:00+00|2024-05-20 09:01:00+00|f|-|cancelled|-||"
            "series|2024-05-20 09:00:00+00|default|-|f",
        }));
    // Fields Google left out get Google's own defaults: no guests, the calendar's default
    // reminders, and time shown as busy.
    EXPECT_EQ(
        sql("select attendees::text || reminders::text || transparency from events where google_id = 'day'"),
        "[]{\"useDefault\": true}opaque");
}

TEST_F(Sync, PushesSeriesBeforeOverridesSkipsReadersAndClearsDirtyByOutcome) {
    add_account(ADA, org_id);
    std::string calendar = add_calendar(ADA, ADA);
    // A free/busy role cannot write, so a dirty row here must cause no request and must stay
    // dirty.
    std::string reader = add_calendar(ADA, "shared", "freeBusyReader");
    gcal.set_calendar({{"id", ADA}, {"accessRole", "owner"}, {"primary", true}});
    gcal.set_calendar({{"id", "shared"}, {"accessRole", "freeBusyReader"}});
    gcal.put_event(ADA, {{"id", "gs"},
                         {"recurrence", {"RRULE:FREQ=WEEKLY"}},
                         {"start", {{"dateTime", "2024-05-06T09:00:00Z"}}},
                         {"end", {{"dateTime", "2024-05-06T10:00:00Z"}}}});
    gcal.put_event(ADA, {{"id", "stale"},
                         {"start", {{"dateTime", "2024-05-06T09:00:00Z"}}},
                         {"end", {{"dateTime", "2024-05-06T10:00:00Z"}}},
                         {"summary", "Google's"}});
    // Overrides first in the table: the order of the push still puts the series first.
    std::string series = add_event(calendar, "series", "gs", std::nullopt, false);
    // No Google id of its own: the push has to derive one from the series and the original start.
    std::string override_row = add_event(calendar, "override", std::nullopt, series);
    // Marked dirty only now, because Postgres stores an updated row as a new version, which tends
    // to place the series behind its override for a query without an order.
    sql("update events set dirty = true where id = $1", {db::param(series)});
    std::string stale = add_event(calendar, "mine", "stale");
    // An etag that differs from the one the fake holds makes the push a conflict, so Google
    // refuses the edit.
    sql("update events set google_etag = '\"old\"' where id = $1", {db::param(stale)});
    // An id the fake does not know. The PATCH is still sent, and the row ends the cycle no longer
    // dirty, so it is not sent again and leaves no error on the account.
    std::string ghost = add_event(calendar, "ghost", "nowhere");
    std::string unread = add_event(reader, "unread");

    testing::internal::CaptureStderr();
    google::sync_org(pool, org_id);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(account_state(ADA), "true|-");
    // The series goes first, the two plain events next and the override last. The override's path
    // joins the series' id to its original start in UTC, gs plus 20240513T090000Z, so it edits an
    // occurrence that Google already has.
    EXPECT_EQ(
        requests_of("PATCH"),
        (std::vector<std::string>{"/calendar/v3/calendars/ada%40example.com/events/gs",
                                  "/calendar/v3/calendars/ada%40example.com/events/stale",
                                  "/calendar/v3/calendars/ada%40example.com/events/nowhere",
                                  "/calendar/v3/calendars/ada%40example.com/events/gs_20240513T090000Z"}));
    // An override sent as an insert would appear at Google as a separate event beside the
    // occurrence it should replace.
    EXPECT_TRUE(requests_of("POST").empty());
    EXPECT_NE(err.find("[calendar-sync] push conflict on event " + stale +
                       " \xE2\x80\x94 remote wins, local edit lost"),
              std::string::npos)
        << err;
    // The pull of the same cycle wrote Google's version over the refused edit.
    EXPECT_EQ(sql("select title || '|' || dirty from events where id = $1", {db::param(stale)}),
              "Google's|false");
    EXPECT_EQ(sql("select dirty::text from events where id = $1", {db::param(ghost)}), "false");
    // The derived id is stored on the row, so later pulls and pushes can match it.
    EXPECT_EQ(sql("select google_id || '|' || dirty from events where id = $1", {db::param(override_row)}),
              "gs_20240513T090000Z|false");
    // The edit is neither pushed nor dropped.
    EXPECT_EQ(sql("select dirty::text from events where id = $1", {db::param(unread)}), "true");
}

// A push Google fails costs that event only: it stays dirty with the reason, paused, and the
// account's other events, its list and its pulls go on.
TEST_F(Sync, AFailingPushCostsOnlyItsEventAndIsPushedAgainAfterItsPause) {
    add_account(ADA, org_id, std::string(), "2026-01-01T00:00:00Z");
    add_account(BOB, org_id, std::string(), "2026-01-02T00:00:00Z");
    std::string calendar = add_calendar(ADA, ADA);
    gcal.set_calendar({{"id", ADA}, {"accessRole", "owner"}, {"primary", true}});
    gcal.set_calendar({{"id", BOB}, {"accessRole", "owner"}, {"primary", true}});
    add_event(calendar, "first");
    add_event(calendar, "second");
    add_event(calendar, "third");
    // Push order among rows of one kind is the database's; fail whichever comes second.
    std::vector<std::string> order;
    // The title is recorded before the length is tested, so the second POST gets the 500. The
    // retry is the fourth call and succeeds with the id g4.
    google.http().on(
        "POST", "/calendar/v3/calendars/ada%40example.com/events", [&](const RecordedRequest& r) {
            order.push_back(nlohmann::json::parse(r.body).at("summary"));
            if (order.size() == 2) return FakeResponse::json(500, "{}");
            return FakeResponse::json(
                200, nlohmann::json{{"id", "g" + std::to_string(order.size())}, {"etag", "\"1\""}}.dump());
        });
    testing::internal::CaptureStderr();
    google::sync_org(pool, org_id);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(order.size(), 3u);
    const std::string reason = "events.insert failed: 500 Internal Server Error";
    // Aggregates over all dirty rows, so a match with one title also proves that the other two
    // were pushed and cleared.
    EXPECT_EQ(
        sql("select string_agg(title || '|' || coalesce(sync_error, '-'), ',') from events where dirty"),
        order[1] + "|" + reason);
    EXPECT_NE(err.find("[calendar-sync] push of event "), std::string::npos) << err;
    EXPECT_EQ(account_state(ADA), "true|-");
    // One list request for each account: the failed push did not keep Ada's cycle from going on to
    // her calendar list.
    EXPECT_EQ(google.http().count("GET", "/calendar/v3/users/me/calendarList"), 2u);
    EXPECT_EQ(account_state(BOB), "true|-");

    // Within its pause it is not asked again; after it, it goes out.
    google::sync_org(pool, org_id);
    // Still three, so the dirty row was skipped and not merely refused a second time.
    EXPECT_EQ(order.size(), 3u);
    // The pause is kept in the table as retry_at. Moving it into the past ends it without waiting,
    // and without the test having to know how long it lasts.
    sql("update unit_marks set retry_at = now() - interval '1 second'");
    google::sync_org(pool, org_id);
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[3], order[1]);
    EXPECT_EQ(sql("select count(*) from events where dirty or sync_error is not null"), "0");
    // A push that succeeds also removes its mark, so a later failure starts afresh.
    EXPECT_EQ(sql("select count(*) from unit_marks"), "0");
}

// Differs from the failure above in that Google rejects the content itself with a 400. The event
// is marked with Google's answer, while a sound event and the pull go on.
TEST_F(Sync, AnEventGoogleRefusesIsMarkedAndTheCycleGoesOnToPull) {
    add_account(ADA, org_id);
    std::string calendar = add_calendar(ADA, ADA);
    gcal.set_calendar({{"id", ADA}, {"accessRole", "owner"}, {"primary", true}});
    gcal.put_event(ADA, {{"id", "theirs"},
                         {"summary", "From Google"},
                         {"start", {{"dateTime", "2024-05-07T09:00:00Z"}}},
                         {"end", {{"dateTime", "2024-05-07T10:00:00Z"}}}});
    // Stored before attendees were checked where they are entered.
    std::string refused = add_event(calendar, "bad guest");
    sql(R"(update events set attendees = '[{"email": "not an email"}]' where id = $1)", {db::param(refused)});
    std::string fine = add_event(calendar, "fine");
    // Joining a boolean with || gives "true" or "false", whereas concat_ws and a plain column read
    // give "t" or "f". Expected strings in these tests follow whichever form their query uses.
    const auto state = [&](const std::string& id) {
        return sql("select dirty || '|' || coalesce(sync_error, '-') from events where id = $1",
                   {db::param(id)});
    };

    testing::internal::CaptureStderr();
    google::sync_org(pool, org_id);
    std::string err = testing::internal::GetCapturedStderr();
    // The stored reason carries the body of Google's answer along with the status, because the
    // body is what tells the user which field to mend.
    const std::string reason =
        R"(events.insert failed (400 Bad Request): {"error":{"code":400,"message":"Invalid attendee email."}})";
    EXPECT_EQ(state(refused), "true|" + reason);
    EXPECT_NE(err.find("[calendar-sync] push of event " + refused + " refused: " + reason), std::string::npos)
        << err;
    EXPECT_EQ(state(fine), "false|-");
    // The listing shows the user which event is not in step with Google, and why.
    const auto listed_mark = [&](const std::string& id) {
        for (const calendar::OccurrenceDto& o :
             calendar::list_events(pool, org_id, "2024-05-06T00:00:00Z", "2024-05-07T00:00:00Z"))
            if (o.event_id == id) return o.to_json()["syncError"];
        return nlohmann::ordered_json("not listed");
    };
    EXPECT_EQ(listed_mark(refused), reason);
    EXPECT_TRUE(listed_mark(fine).is_null());
    // The account synced: its calendar list was read and Google's event pulled.
    EXPECT_EQ(account_state(ADA), "true|-");
    EXPECT_EQ(sql("select title from events where google_id = 'theirs'"), "From Google");
    EXPECT_EQ(google.http().count("GET", "/calendar/v3/users/me/calendarList"), 1u);

    // Mended, it goes out with the next cycle and loses its mark.
    sql(R"(update events set attendees = '[{"email": "guest@example.com"}]', updated_at = now() where id = $1)",
        {db::param(refused)});
    // No retry_at is moved back here, unlike in the test above: the edited row goes out in the
    // very next cycle. The capture only keeps stderr quiet and its text is dropped.
    testing::internal::CaptureStderr();
    google::sync_org(pool, org_id);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(state(refused), "false|-");
    // The id Google assigned to the insert has been stored, so the next edit of this event will be
    // a PATCH and not a second POST.
    EXPECT_NE(sql("select google_id from events where id = $1", {db::param(refused)}), "");
    EXPECT_TRUE(listed_mark(refused).is_null());
}

// A 64-bit count of nanoseconds since 1970 reaches only from 1677 to 2262. The years 1, 1650 and
// 9999 lie outside it, so they show that no step of pull, listing or push narrows a date that far.
TEST_F(Sync, DatesFarFromTodayArePulledAndPushedAsGoogleHoldsThem) {
    add_account(ADA, org_id);
    std::string calendar = add_calendar(ADA, ADA);
    gcal.set_calendar({{"id", ADA}, {"accessRole", "owner"}, {"primary", true}});
    gcal.put_event(ADA, {{"id", "old"},
                         {"summary", "Yearly since 1650"},
                         {"recurrence", {"RRULE:FREQ=YEARLY"}},
                         {"start", {{"date", "1650-05-03"}}},
                         {"end", {{"date", "1650-05-04"}}}});
    gcal.put_event(ADA, {{"id", "first"},
                         {"start", {{"dateTime", "0001-01-01T00:00:00Z"}}},
                         {"end", {{"dateTime", "0001-01-01T01:00:00Z"}}}});
    // The exclusive end is the last day that a four-digit year can hold, so adding a day to it
    // anywhere would need a five-digit year.
    gcal.put_event(ADA,
                   {{"id", "last"}, {"start", {{"date", "9999-12-30"}}}, {"end", {{"date", "9999-12-31"}}}});
    testing::internal::CaptureStderr();
    google::sync_org(pool, org_id);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(account_state(ADA), "true|-");
    // All-day ends are stored one second before the exclusive date: 1650-05-04 becomes 1650-05-03
    // 23:59:59.
    EXPECT_EQ(
        sql("select string_agg(google_id || ' ' || starts_at::text || ' ' || ends_at::text, ', ' order by "
            "starts_at) from events"),
        "first 0001-01-01 00:00:00+00 0001-01-01 01:00:00+00, old 1650-05-03 00:00:00+00 1650-05-03 "
        "23:59:59+00, last 9999-12-30 00:00:00+00 9999-12-30 23:59:59+00");
    std::vector<std::string> listed;
    // Each window is one month long: replacing the two characters at index 5 turns 1650-05-01 into
    // 1650-06-01.
    for (const char* from : {"1650-05-01T00:00:00Z", "2025-05-01T00:00:00Z", "9999-05-01T00:00:00Z"}) {
        std::string to = std::string(from).replace(5, 2, "06");
        for (const calendar::OccurrenceDto& o : calendar::list_events(pool, org_id, from, to))
            listed.push_back(o.starts_at);
    }
    // All three hits are occurrences of the yearly series from 1650, its first one included. The
    // events in year 1 and in December 9999 fall outside every window.
    EXPECT_EQ(listed, (std::vector<std::string>{"1650-05-03T00:00:00+00:00", "2025-05-03T00:00:00+00:00",
                                                "9999-05-03T00:00:00+00:00"}));

    // Pushed back, each keeps its dates.
    sql("update events set dirty = true, title = 'Edited'");
    testing::internal::CaptureStderr();
    google::sync_org(pool, org_id);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(gcal.event(ADA, "old")->at("start"), nlohmann::json({{"date", "1650-05-03"}}));
    // The stored 23:59:59 has to become the exclusive next day again. Sent as 05-03, the end would
    // equal the start.
    EXPECT_EQ(gcal.event(ADA, "old")->at("end"), nlohmann::json({{"date", "1650-05-04"}}));
    EXPECT_EQ(gcal.event(ADA, "first")->at("start").at("dateTime"), "0001-01-01T00:00:00+00:00");
    EXPECT_EQ(gcal.event(ADA, "last")->at("end"), nlohmann::json({{"date", "9999-12-31"}}));
}

// Follows one calendar through a full pull, an incremental one and a second full one after its
// sync token has expired. The last must update rows in place, because local data hangs on their
// ids.
TEST_F(Sync, IncrementalPullsFollowGoogleAndA410KeepsTheRowsItListsAgain) {
    add_account(ADA, org_id);
    gcal.set_calendar({{"id", ADA}, {"accessRole", "owner"}, {"primary", true}});
    auto timed = [](const char* id, const char* summary) {
        return nlohmann::json{{"id", id},
                              {"summary", summary},
                              {"start", {{"dateTime", "2024-05-06T09:00:00Z"}}},
                              {"end", {{"dateTime", "2024-05-06T10:00:00Z"}}}};
    };
    gcal.put_event(ADA, timed("keep", "Keep"));
    gcal.put_event(ADA, timed("drop", "Drop"));
    gcal.put_event(ADA, timed("edited", "Edited"));
    gcal.put_event(ADA, timed("cancel", "Cancel"));
    google::sync_org(pool, org_id);
    std::string calendar = sql("select id from calendars where google_calendar_id = $1", {db::param(ADA)});
    std::string keep_id = sql("select id from events where google_id = 'keep'");
    // A colour and a fired reminder exist only locally. They would be lost if the relisting
    // deleted this row and inserted it anew.
    sql("update events set color = 'red' where google_id = 'keep'");
    sql("insert into reminders_fired (event_id, occurrence_start, minutes) values ($1, now(), 10)",
        {db::param(keep_id)});
    // Neither dirty nor known to Google, so it is not pushed and no list can name it. A full pull
    // must not take its absence from the list for a deletion.
    std::string local = add_event(calendar, "local", std::nullopt, std::nullopt, false);

    // Incremental: only what changed is listed.
    gcal.put_event(ADA, timed("edited", "Edited at Google"));
    gcal.cancel_event(ADA, "cancel");
    // Forgets the requests of the first sync, so that the count below covers only the incremental
    // one.
    google.http().clear_requests();
    google::sync_org(pool, org_id);
    auto lists = google.http().requests("GET", "/calendar/v3/calendars/ada%40example.com/events");
    ASSERT_EQ(lists.size(), 1u);
    // The token kept from the first pull goes back to Google. showDeleted is needed to hear of
    // cancellations, which would otherwise just be missing from the list.
    EXPECT_NE(lists[0].query.find("maxResults=250&showDeleted=true&syncToken=s4"), std::string::npos)
        << lists[0].query;
    EXPECT_EQ(sql("select title from events where google_id = 'edited'"), "Edited at Google");
    // A cancellation heard of incrementally keeps the row and sets deleted_at, unlike "drop"
    // below, whose row goes altogether.
    EXPECT_EQ(sql("select (deleted_at is not null)::text from events where google_id = 'cancel'"), "true");

    // The token expires; one row is gone at Google, one is new, and a local edit of a row Google no
    // longer lists waits for its push (a reader role keeps the push away from it here).
    gcal.forget_event(ADA, "drop");
    gcal.put_event(ADA, timed("new", "New"));
    std::string unlisted = add_event(calendar, "unlisted", "unlisted-at-google");
    // The role is changed in the table and in the fake, because a sync copies the listed role into
    // the row. With only one side changed the calendar could become writable again.
    sql("update calendars set google_access_role = 'reader' where id = $1", {db::param(calendar)});
    gcal.set_calendar({{"id", ADA}, {"accessRole", "reader"}, {"primary", true}});
    gcal.expire_sync_tokens();
    google.http().clear_requests();
    google::sync_org(pool, org_id);
    EXPECT_EQ(account_state(ADA), "true|-");
    lists = google.http().requests("GET", "/calendar/v3/calendars/ada%40example.com/events");
    // The first request carries the expired token and is answered with 410. The second repeats the
    // pull without a token, within the same cycle and with no error on the account.
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[1].query, "maxResults=250&showDeleted=true");
    EXPECT_EQ(sql("select id from events where google_id = 'keep'"), keep_id);
    EXPECT_EQ(sql("select color from events where google_id = 'keep'"), "red");
    EXPECT_EQ(sql("select count(*) from reminders_fired"), "1");
    // After a full list, a clean row with a Google id that was not listed is deleted. The checks
    // around this one show the exceptions: rows without a Google id and rows still dirty.
    EXPECT_EQ(sql("select count(*) from events where google_id = 'drop'"), "0");
    EXPECT_EQ(sql("select count(*) from events where google_id = 'new'"), "1");
    EXPECT_EQ(sql("select count(*) from events where id = $1", {db::param(local)}), "1");
    EXPECT_EQ(sql("select dirty::text from events where id = $1", {db::param(unlisted)}), "true");
}

// Two hand-written pages give event "a" twice and "b" once, with a local edit waiting on "b".
TEST_F(Sync, APullWritesEachIdsLastVersionAndSaysWhichLocalEditsItOverwrote) {
    add_account(ADA, org_id);
    // A reader calendar keeps its dirty rows from the push, so the pull meets them.
    std::string calendar = add_calendar(ADA, ADA, "reader");
    gcal.set_calendar({{"id", ADA}, {"accessRole", "reader"}, {"primary", true}});
    std::string edited = add_event(calendar, "local edit", "b");
    auto item = [](const char* id, const char* summary) {
        return nlohmann::json{{"id", id},
                              {"summary", summary},
                              {"start", {{"dateTime", "2024-05-06T09:00:00Z"}}},
                              {"end", {{"dateTime", "2024-05-06T10:00:00Z"}}}};
    };
    // Event "a" is on both pages with different titles, so the later page has to win. The sync
    // token comes only with the last page.
    nlohmann::json first = {{"items", {item("a", "first"), item("b", "Google's")}}, {"nextPageToken", "2"}};
    nlohmann::json second = {{"items", {item("a", "second")}}, {"nextSyncToken", "s9"}};
    // Each fault serves one request and they are used in the order queued, so the first list
    // request gets page one and the next gets page two.
    gcal.fault("GET", "/calendars/ada%40example.com/events", FakeResponse::json(200, first.dump()), 1);
    gcal.fault("GET", "/calendars/ada%40example.com/events", FakeResponse::json(200, second.dump()), 1);
    testing::internal::CaptureStderr();
    google::sync_org(pool, org_id);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(account_state(ADA), "true|-");
    EXPECT_EQ(sql("select string_agg(google_id || '=' || title || '/' || dirty, ',' order by google_id) from "
                  "events"),
              "a=second/false,b=Google's/false");
    EXPECT_EQ(sql("select google_sync_token from calendars where id = $1", {db::param(calendar)}), "s9");
    // Compares the whole of stderr, so the line for "b" must be the only one: the two versions of
    // "a" are no conflict, since no local edit was lost.
    EXPECT_EQ(err, "[calendar-sync] conflict on google event b: remote version kept (local edit lost)\n");
    // Google's version was written into the existing row, so anything that refers to its id still
    // holds.
    EXPECT_EQ(sql("select id from events where google_id = 'b'"), edited);
}

TEST_F(Sync, LaterCyclesFollowGoogleAndKeepWhatTheUserChoseLocally) {
    add_account(ADA, org_id);
    gcal.set_calendar({{"id", ADA}, {"summary", "Ada"}, {"accessRole", "owner"}, {"primary", true}});
    gcal.set_calendar({{"id", "team"}, {"summary", "Team"}, {"accessRole", "writer"}});
    // `extra` is merged over the base item, so it can add keys such as recurrence or replace a
    // default.
    auto timed = [](const char* id, nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json item = {
            {"id", id},
            {"start", {{"dateTime", "2024-05-06T09:00:00Z"}, {"timeZone", "Europe/Paris"}}},
            {"end", {{"dateTime", "2024-05-06T10:00:00Z"}}}};
        item.update(extra);
        return item;
    };
    gcal.put_event(ADA, timed("series", {{"recurrence", {"RRULE:FREQ=DAILY"}}}));
    gcal.put_event(ADA, timed("series_1", {{"recurringEventId", "series"},
                                           {"originalStartTime", {{"dateTime", "2024-05-07T09:00:00Z"}}}}));
    gcal.put_event(ADA, timed("back"));
    gcal.put_event("team", timed("t1"));
    google::sync_org(pool, org_id);
    // Colour and visibility are the user's own choices. The second sync must leave them alone
    // while it updates name, role and reminders from Google.
    sql("update calendars set color = 'teal', visible = false where google_calendar_id = 'team'");
    // Deleted here without being marked dirty, so nothing is pushed, and Google's next version of
    // the event brings the row back.
    sql("update events set color = 'red', deleted_at = now() where google_id = 'back'");

    gcal.set_calendar({{"id", "team"},
                       {"summary", "Team renamed"},
                       {"accessRole", "reader"},
                       {"defaultReminders", {{{"method", "popup"}, {"minutes", 5}}}}});
    gcal.cancel_event(ADA, "series");
    // Listed again without its zone or its rule.
    gcal.put_event(ADA, {{"id", "back"},
                         {"start", {{"dateTime", "2024-05-06T09:00:00Z"}}},
                         {"end", {{"dateTime", "2024-05-06T10:00:00Z"}}}});
    // An incremental cycle: it sees the renamed calendar, the cancelled series and the relisted
    // "back".
    google::sync_org(pool, org_id);
    EXPECT_EQ(
        sql("select concat_ws('|', name, color, visible, google_access_role, google_default_reminders::text) "
            "from calendars where google_calendar_id = 'team'"),
        "Team renamed|teal|f|reader|[{\"method\": \"popup\", \"minutes\": 5}]");
    EXPECT_EQ(sql("select (deleted_at is not null)::text from events where google_id = 'series'"), "true");
    // Only the series itself was cancelled, so its override keeps its own state and is not deleted
    // along with it.
    EXPECT_EQ(sql("select (deleted_at is null)::text from events where google_id = 'series_1'"), "true");
    // The row is live again and still red, but its zone is gone: a field missing from Google's
    // version is cleared, while a colour that is only local stays.
    EXPECT_EQ(sql("select concat_ws('|', deleted_at is null, color, coalesce(timezone, '-')) from events "
                  "where google_id = 'back'"),
              "t|red|-");

    // A last page without a sync token makes the next pull a full one; a deleted entry takes its
    // calendar and events along.
    gcal.fault("GET", "/calendars/ada%40example.com/events", FakeResponse::json(200, R"({"items":[]})"), 1);
    gcal.set_calendar({{"id", "team"}, {"deleted", true}});
    google::sync_org(pool, org_id);
    // The old token is cleared when the last page brings none. Left in place, it would make the
    // next pull incremental from an outdated point.
    EXPECT_EQ(sql("select coalesce(google_sync_token, '-') from calendars where google_calendar_id = $1",
                  {db::param(ADA)}),
              "-");
    EXPECT_EQ(sql("select count(*) from calendars where google_calendar_id = 'team'"), "0");
    EXPECT_EQ(sql("select count(*) from events where google_id = 't1'"), "0");
    google.http().clear_requests();
    google::sync_org(pool, org_id);
    auto lists = google.http().requests("GET", "/calendar/v3/calendars/ada%40example.com/events");
    ASSERT_EQ(lists.size(), 1u);
    // No syncToken in the query, which marks this as the full pull that the cleared token calls
    // for.
    EXPECT_EQ(lists[0].query, "maxResults=250&showDeleted=true");
}

TEST_F(Sync, TheWorkspaceDomainIsLookedUpOnce) {
    // nullopt stores a null domain, the state that triggers the lookup. The second sync finds the
    // stored answer, so userinfo is asked once in two runs.
    add_account(ADA, org_id, std::nullopt);
    google::sync_org(pool, org_id);
    google::sync_org(pool, org_id);
    EXPECT_EQ(sql("select workspace_domain from google_accounts"), "example.com");
    EXPECT_EQ(google.http().count("GET", "/v1/userinfo"), 1u);
}

// The first sync is held in the middle of its push while a second one starts. Without exclusion
// the second would find the event still dirty and post it again.
TEST_F(Sync, OneAccountSyncsOnceAtATimeSoNoEventIsPostedTwice) {
    add_account(ADA, org_id);
    std::string calendar = add_calendar(ADA, ADA);
    add_event(calendar, "new");
    gcal.set_calendar({{"id", ADA}, {"accessRole", "owner"}, {"primary", true}});
    auto gate = std::make_shared<test::AnswerGate>();
    FakeResponse held = FakeResponse::json(200, R"({"id":"posted","etag":"\"1\""})");
    // The answer does not come back until the gate is released, which freezes the first run after
    // its request was recorded and before it can clear the dirty flag.
    held.held = gate;
    gcal.fault("POST", "/calendars/", held, 1);
    std::thread first([&] { google::sync_account(pool, ADA); });
    // Waits up to five seconds, 500 times 10 ms, for the POST to arrive, so that the second run
    // starts while the first is inside its push.
    for (int i = 0;
         i < 500 && google.http().count("POST", "/calendar/v3/calendars/ada%40example.com/events") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread second([&] { google::sync_account(pool, ADA); });
    // Gives the second thread time to reach the point where it would post if nothing stopped it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Must come before the joins: the first thread is waiting for this answer, so joining it
    // earlier would block the test.
    gate->release();
    first.join();
    second.join();
    EXPECT_EQ(google.http().count("POST", "/calendar/v3/calendars/ada%40example.com/events"), 1u);
    // One list request for each run, so the second waited its turn and then did a full cycle; it
    // was not skipped.
    EXPECT_EQ(google.http().count("GET", "/calendar/v3/users/me/calendarList"), 2u)
        << "the second run synced";
}

// Each hostile page costs its calendar: marked with the reason, in the account's error, while the
// account and the other account are synced.
TEST_F(Sync, HostileAnswersMarkTheirCalendarAndTheOtherAccountIsSynced) {
    // Short enough for the stalled and silent answers to fail quickly. TearDown puts the value
    // back.
    google::set_exchange_timeout(std::chrono::milliseconds(2000));
    add_account(ADA, org_id, std::string(), "2026-01-01T00:00:00Z");
    add_account(BOB, org_id, std::string(), "2026-01-02T00:00:00Z");
    add_calendar(ADA, ADA);
    gcal.set_calendar({{"id", ADA}, {"accessRole", "owner"}, {"primary", true}});
    gcal.set_calendar({{"id", BOB}, {"accessRole", "owner"}, {"primary", true}});
    gcal.put_event(BOB,
                   {{"id", "b"}, {"start", {{"date", "2024-05-03"}}}, {"end", {{"date", "2024-05-04"}}}});

    FakeResponse huge;
    std::size_t sent = 0;
    // The counter is captured by value in a mutable lambda, so each copy of the response streams
    // from its own start. It sends 17 bytes that open a JSON string and then forty chunks of 1
    // MiB, and never closes the string, so only a size limit can end the read early.
    huge.stream = [sent]() mutable -> std::optional<std::string> {
        if (sent >= 40u * 1024 * 1024) return std::nullopt;
        std::string chunk = sent == 0 ? R"({"items":[],"x":")" : std::string(1 << 20, 'a');
        sent += chunk.size();
        return chunk;
    };
    FakeResponse drip;
    // Blanks are valid JSON whitespace and the stream never ends. Each gap of one second is
    // shorter than the two-second timeout, so a limit on the gap between chunks alone would not
    // stop it.
    drip.stream = [] { return std::optional<std::string>(" "); };
    drip.chunk_delay = std::chrono::milliseconds(1000);
    FakeResponse silent = FakeResponse::json(200, "{}");
    // Far longer than both the timeout and the 20 seconds allowed to a cycle below, so a sync that
    // waited for this answer would fail the test.
    silent.delay = std::chrono::seconds(60);
    // 300 nested arrays, past the limit of 256 that the error names.
    std::string deep = std::string(300, '[') + std::string(300, ']');
    // One hostile answer, the label shown when its check fails, and the text its error must
    // contain.
    struct Case {
        const char* name;
        FakeResponse page;
        std::string error_part;
    };
    const Case cases[] = {
        {"40 MB", huge, "the answer was larger than"},
        {"not JSON", FakeResponse::json(200, "<html>"), "the answer was not a page of events"},
        {"300 deep", FakeResponse::json(200, R"({"items":)" + deep + "}"),
         "nested more than 256 levels deep"},
        {"a byte a second", drip, "the answer stalled"},
        // A Google that never answers: the account's error says so, and names no address.
        {"no answer", silent, "no answer in time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears both accounts, so the error and the sync time read below come from this case and
        // not from the one before.
        sql("update google_accounts set sync_error = null, last_sync_at = null");
        // The mark of the case before has had its pause.
        sql("update unit_marks set retry_at = now() - interval '1 second'");
        // Served once, so each case meets its own answer and leaves nothing queued for the next.
        gcal.fault("GET", "/calendars/ada%40example.com/events", c.page, 1);
        auto started = std::chrono::steady_clock::now();
        google::sync_org(pool, org_id);
        // Ample room for a two-second timeout and the second account, yet well under the 60
        // seconds of the silent answer.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        std::string error =
            sql("select coalesce(sync_error, '') from google_accounts where email = $1", {db::param(ADA)});
        // An item nested too deep is that item's fault, not the page's.
        if (std::string(c.name) != "300 deep") {
            // rfind at position 0 is a starts-with test: the error has to open with the calendar
            // it belongs to.
            EXPECT_EQ(error.rfind("calendar ada@example.com: its events could not be listed: ", 0), 0u)
                << error;
        }
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        // The time is set although a calendar failed, because the account as a whole was synced.
        // It stays null when the account cannot sync at all, as in the loop test.
        EXPECT_EQ(sql("select (last_sync_at is not null)::text from google_accounts where email = $1",
                      {db::param(ADA)}),
                  "true");
        EXPECT_EQ(account_state(BOB), "true|-");
    }
    // Bob's event was pulled in the first case and his account synced in each of the five, so one
    // row also shows that repeated cycles do not duplicate it.
    EXPECT_EQ(sql("select count(*) from events e join calendars c on c.id = e.calendar_id "
                  "where c.google_account_email = $1",
                  {db::param(BOB)}),
              "1");
}

TEST_F(Sync, TheLoopWaitsItsPeriodBeforeEachCycleAndAnnouncesEveryCycle) {
    // The manual clock records each wait without sleeping, so the five-minute period costs the
    // test no time.
    auto manual = std::make_shared<clock::ManualClock>();
    clock::Scoped scoped(manual);
    int cycles = 0;
    // The condition is true for the counts 0 and 1 and false for 2, which gives two cycles.
    google::sync_loop(app, pool, {}, [&] { return cycles++ < 2; });
    EXPECT_EQ(manual->waits(),
              (std::vector<std::chrono::milliseconds>{std::chrono::seconds(300), std::chrono::seconds(300)}));
    EXPECT_EQ(events, (std::vector<std::string>{"calendar://events-changed", "calendar://events-changed"}));
    // With no account connected a cycle asks Google nothing, yet it is still announced.
    EXPECT_TRUE(google.http().requests().empty());

    // With accounts in two organisations, a failing one leaves the other synced.
    add_account(ADA, org_id);
    add_account(BOB, other_org_id);
    google::FileTokenStore::dev_default().clear(ADA);
    // The stored token alone is not enough: an access token still cached could let the sync go on
    // without it.
    google::drop_cached_access(ADA);
    cycles = 0;
    events.clear();
    google::sync_loop(app, pool, {}, [&] { return cycles++ < 1; });
    EXPECT_EQ(account_state(ADA),
              "false|no stored credentials for ada@example.com \xE2\x80\x94 reconnect the account");
    EXPECT_EQ(account_state(BOB), "true|-");
    // One announcement for the cycle, although it covered two organisations and one of them
    // failed.
    EXPECT_EQ(events, (std::vector<std::string>{"calendar://events-changed"}));
}

TEST_F(Sync, ConnectSyncsTheOrganisationAndAnswersTheRowAsConnected) {
    gcal.set_calendar({{"id", ADA}, {"accessRole", "owner"}, {"primary", true}});
    gcal.put_event(ADA,
                   {{"id", "e"}, {"start", {{"date", "2024-05-03"}}}, {"end", {{"date", "2024-05-04"}}}});
    // Connecting stores the account, runs a first sync of its organisation and announces the
    // change before it answers.
    ipc::Answer answer = call("google_connect", {{"organizationId", org_id}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["email"], ADA);
    // The answer shows the row as it was when connected, before the sync that the same command
    // ran. The table, read next, already has the sync time.
    EXPECT_TRUE(answer.value["lastSyncAt"].is_null());
    EXPECT_EQ(account_state(ADA), "true|-");
    EXPECT_EQ(sql("select count(*) from events"), "1");
    EXPECT_EQ(events, (std::vector<std::string>{"calendar://events-changed"}));

    ipc::Answer now = call("google_sync_now", {{"organizationId", org_id}});
    ASSERT_TRUE(now.ok) << now.value;
    EXPECT_TRUE(now.value.is_null());
    EXPECT_EQ(events.size(), 2u);

    // A reconnect into another organisation that has a default takes the calendars along, not
    // as its default.
    sql("insert into calendars (organization_id, name, is_default) values ($1, 'Theirs', true)",
        {db::param(other_org_id)});
    // The same Google account connects again under another organisation. Its calendar moves there
    // and gives up its default flag, so that organisation does not end up with two defaults.
    ASSERT_TRUE(call("google_connect", {{"organizationId", other_org_id}}).ok);
    EXPECT_EQ(sql("select organization_id || '|' || is_default from calendars where google_calendar_id = $1",
                  {db::param(ADA)}),
              other_org_id + "|false");

    ipc::Answer bad = call("google_sync_now", {{"organizationId", "nope"}});
    EXPECT_FALSE(bad.ok);
    // Two connects and one sync make three announcements. The call with an invalid organisation id
    // fails and adds none.
    EXPECT_EQ(events.size(), 3u);
}

// The pulls run without a command, for every organisation with a connected account, whichever
// is signed in: each account's pull takes that account's own Google credentials (no cloud
// session) and writes only the rows of its own calendars, within its own organisation. The pull
// of one organisation's account neither refreshes nor asks for the other's, nor changes its rows.
TEST_F(Sync, APullOfOneOrganisationsAccountTakesOnlyItsCredentialsAndItsRows) {
    const std::string ada_refresh = add_account(ADA, org_id);
    add_account(BOB, other_org_id);
    const std::string ada_calendar = add_calendar(ADA, "ada-work");
    const std::string bob_calendar = add_calendar(BOB, "bob-work");
    // A clean row with a Google id. If Bob's calendar were pulled by mistake, this row and the
    // "bob-2" waiting in the fake are what would change.
    add_event(bob_calendar, "Bob's review", std::string("bob-1"), std::nullopt, false);
    gcal.set_calendar({{"id", "ada-work"}, {"accessRole", "owner"}, {"primary", true}});
    gcal.put_event("ada-work", {{"id", "ada-1"},
                                {"summary", "Ada's stand-up"},
                                {"start", {{"dateTime", "2024-05-06T09:00:00Z"}}},
                                {"end", {{"dateTime", "2024-05-06T09:15:00Z"}}}});
    gcal.put_event("bob-work", {{"id", "bob-2"},
                                {"summary", "Bob's planning"},
                                {"start", {{"dateTime", "2024-05-07T09:00:00Z"}}},
                                {"end", {{"dateTime", "2024-05-07T10:00:00Z"}}}});
    // Puts everything of Bob's that a stray sync could touch into one string: his calendars with
    // their organisation, his event titles, and his sync time and error. The aggregates are
    // ordered, so equal data gives equal strings before and after.
    const auto bob_rows = [&] {
        return sql(
            "select concat_ws('|', (select string_agg(c.id::text || ':' || c.organization_id::text, ',' "
            "order by "
            "c.id) from calendars c where c.google_account_email = $1), (select string_agg(e.title, ',' "
            "order by "
            "e.title) from events e join calendars c on c.id = e.calendar_id where c.google_account_email = "
            "$1), "
            "(select concat_ws(',', last_sync_at, sync_error) from google_accounts where email = $1))",
            {db::param(BOB)});
    };
    const std::string bob_before = bob_rows();

    google::sync_org(pool, org_id);

    const auto refreshes = google.grants("refresh_token");
    // Without this the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(refreshes.empty());
    for (const auto& grant : refreshes)
        for (const auto& [key, value] : grant)
            if (key == "refresh_token") {
                EXPECT_EQ(value, ada_refresh);
            }
    // Looks at every request of the run, so it also covers a call that failed or wrote nothing.
    for (const RecordedRequest& request : google.http().requests())
        EXPECT_EQ(request.path.find("bob-work"), std::string::npos) << request.path;
    EXPECT_EQ(sql("select title from events where calendar_id = $1", {db::param(ada_calendar)}),
              "Ada's stand-up");
    // Aggregating the distinct ids gives a single id only if all of Ada's calendars are in her own
    // organisation.
    EXPECT_EQ(sql("select string_agg(distinct organization_id::text, ',') from calendars where "
                  "google_account_email = $1",
                  {db::param(ADA)}),
              org_id);
    EXPECT_EQ(bob_rows(), bob_before);
    EXPECT_EQ(account_state(ADA), "true|-");
}

}  // namespace sync_test
}  // namespace pelko
