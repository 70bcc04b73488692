/*
 * Feeds malformed or unusual Google answers through google::sync_org and reads back by SQL what
 * the database kept. The fixture gives one account two calendars, ADA and later; most tests swap
 * the answer for the first one, sync, and look at the event rows, the calendar's sync token and
 * the account's sync_error. The event after on the second calendar shows whether the pull went on
 * past the first. The table tests clear events and tokens between cases, since the cases share one
 * database.
 */
#include <gtest/gtest.h>

#include "calendar/calendar.hpp"
#include "calendar/reminders.hpp"
#include "google/calendar_intake.hpp"
#include "google/calendar_sync.hpp"
#include "support/hostile_json.hpp"
#include "world.hpp"

namespace pelko {
namespace intake_test {

using test::FakeResponse;

constexpr const char* ADA = "ada@example.com";
// The bytes that stand for a hostile value in a page's text until it is sent.

class Intake : public test::GoogleWorld {
protected:
    void SetUp() override {
        GoogleWorld::SetUp();
        sql("insert into google_accounts (email, organization_id, workspace_domain) values ($1, $2::uuid, "
            "'')",
            {db::param(ADA), db::param(org_id)});
        google::FileTokenStore::dev_default().save(ADA, google.issue_refresh_token());
        // Two calendars, the hostile page on the first: the second is pulled after it.
        gcal.set_calendar({{"id", ADA}, {"summary", "Ada"}, {"accessRole", "owner"}, {"primary", true}});
        gcal.set_calendar({{"id", "later"}, {"summary", "Later"}, {"accessRole", "owner"}});
        gcal.put_event("later", {{"id", "after"},
                                 {"summary", "After"},
                                 {"start", {{"dateTime", "2026-03-02T09:00:00Z"}}},
                                 {"end", {{"dateTime", "2026-03-02T10:00:00Z"}}}});
    }

    // The id prefix matters: queries tell these items from the target by google_id like 'good%',
    // so another id with that prefix would upset the counts.
    static nlohmann::json good(int i) {
        return {
            {"id", "good" + std::to_string(i)},
            {"etag", "\"1\""},
            {"summary", "Good " + std::to_string(i)},
            {"start", {{"dateTime", "2026-03-02T08:00:00Z"}}},
            {"end", {{"dateTime", "2026-03-02T08:30:00Z"}}},
            {"reminders", {{"useDefault", false}, {"overrides", {{{"method", "popup"}, {"minutes", 10}}}}}}};
    }

    // A series with every field the pull reads.
    static nlohmann::json full() {
        // The arrays need the elements that the tests' JSON pointers name: /recurrence/0 is the
        // rule, /recurrence/1 the EXDATE, /attendees/0 the guest. Queries look for the id target,
        // except where /id itself is replaced.
        return {{"id", "target"},
                {"status", "confirmed"},
                {"etag", "\"7\""},
                {"summary", "Target"},
                {"description", "About"},
                {"location", "Room"},
                {"start", {{"dateTime", "2026-03-02T09:00:00Z"}, {"timeZone", "Europe/Berlin"}}},
                {"end", {{"dateTime", "2026-03-02T10:00:00Z"}, {"timeZone", "Europe/Berlin"}}},
                {"recurrence", {"RRULE:FREQ=WEEKLY;BYDAY=MO", "EXDATE:20260309T090000Z"}},
                {"attendees", {{{"email", "guest@example.com"}, {"displayName", "Guest"}}}},
                {"transparency", "opaque"},
                {"reminders", {{"useDefault", true}}},
                {"eventType", "default"},
                {"hangoutLink", "https://meet.example/x"},
                {"conferenceData", {{"conferenceSolution", {{"name", "Meet"}}}}}};
    }

    // The first calendar's page: the target among 49 good items, its field at `path` set to the
    // slot, which `value` (raw JSON text) replaces once the page is text.
    static std::string page(const nlohmann::json::json_pointer& path, const std::string& value) {
        nlohmann::json items = nlohmann::json::array();
        for (int i = 0; i < 49; ++i) {
            if (i == 20) {
                // The target goes in ahead of good20, so 20 good items come before it and 29
                // after. A pull that gave up at the target could store at most 20 of the 49.
                nlohmann::json target = full();
                target[path] = test::HOSTILE_SLOT;
                items.push_back(target);
            }
            items.push_back(good(i));
        }
        return test::with_raw_value(nlohmann::json{{"items", items}, {"nextSyncToken", "s0"}}.dump(), value);
    }

    std::string account_error() {
        return sql("select coalesce(sync_error, '-') from google_accounts where email = $1",
                   {db::param(ADA)});
    }
};

// Tries 18 fields with the whole value list, one full sync for each pair. The fate of a pair is
// not tabled: the test asks whether the target ended up live, then holds the row, the account's
// error and the token to that answer.
TEST_F(Intake, EachHostileValueInEachFieldCostsOnlyItsOwnItem) {
    std::vector<test::HostileValue> values = test::hostile_values(google::MAX_TEXT_BYTES, 40);
    values.push_back({"deeper than any parse", std::string(100'000, '[') + std::string(100'000, ']')});
    // The quotes belong to the value, which is pasted into the page as it is. In /recurrence/0
    // this has to work as a rule; in /summary the same characters are plain text.
    values.push_back({"unexpandable rule", R"("RRULE:FREQ=FOO")"});
    // RFC 5545 lets BYSECOND run to 60 for leap seconds, so the rule is valid in form, but
    // ordinary clock times stop at second 59 and a search for an occurrence finds none.
    values.push_back({"rule that never answers", R"("RRULE:FREQ=SECONDLY;BYSECOND=60")"});
    const char* fields[] = {"/id",           "/status",        "/etag",           "/summary",
                            "/description",  "/location",      "/start/dateTime", "/start/timeZone",
                            "/end/dateTime", "/recurrence/0",  "/recurrence/1",   "/attendees/0/email",
                            "/attendees",    "/transparency",  "/reminders",      "/eventType",
                            "/hangoutLink",  "/conferenceData"};
    // GoogleTest allows one stderr capture at a time, so this one must be closed by
    // GetCapturedStderr after the loop. The checks inside are EXPECTs, which let a failing case go
    // on to that call.
    testing::internal::CaptureStderr();
    for (const char* field : fields) {
        for (const test::HostileValue& value : values) {
            SCOPED_TRACE(std::string(field) + " <- " + value.name);
            // Clears what the previous pair left. With the old token the sync would ask for
            // changes since s0 instead of a full listing, and an old sync_error or last_sync_at
            // could pass for this round's result.
            sql("delete from events");
            sql("update calendars set google_sync_token = null");
            sql("update google_accounts set sync_error = null, last_sync_at = null");
            gcal.fault("GET", "/calendars/ada%40example.com/events",
                       FakeResponse::json(200, page(nlohmann::json::json_pointer(field), value.json)));
            // The retry of a marked item asks by id; the fake has no such event.
            google::sync_org(pool, org_id);

            // The good items all arrived, the next calendar was pulled.
            EXPECT_EQ(sql("select count(*) from events where google_id like 'good%' and deleted_at is null"),
                      "49");
            EXPECT_EQ(sql("select title from events where google_id = 'after'"), "After");
            EXPECT_EQ(sql("select (last_sync_at is not null)::text from google_accounts"), "true");
            // No stored text holds a NUL or a byte that is not UTF-8 (the database refuses both).
            // The target's row, whatever id it came with.
            const std::string target = "google_id not like 'good%' and google_id <> 'after'";
            // The target is found by exclusion, because its id may be the very value that was
            // replaced. Live means neither deleted nor marked.
            const std::string live = sql("select count(*) from events where " + target +
                                         " and deleted_at is null and sync_error is null");
            const std::string marked =
                sql("select count(*) from events where " + target + " and sync_error is not null");
            // Read from the account and not from the row, because an item with an unusable id has
            // no row to carry a mark.
            const bool refused = account_error() != "-";
            // The calendar's token moved on, but past an item whose id keys no row, which only a
            // listing from the same point can bring again.
            EXPECT_EQ(sql("select google_sync_token from calendars where google_calendar_id = $1",
                          {db::param(ADA)}),
                      refused && std::string(field) == "/id" ? "" : "s0");
            // The target is either taken, its texts made storable, or marked: on its row when its
            // id can key one, and in the account's error either way.
            if (live == "1") {
                EXPECT_FALSE(refused) << account_error();
            } else {
                EXPECT_TRUE(refused);
                EXPECT_NE(account_error().find("1 item from Google not taken"), std::string::npos)
                    << account_error();
                if (std::string(field) != "/id") {
                    EXPECT_EQ(marked, "1");
                }
            }
        }
    }
    testing::internal::GetCapturedStderr();
}

// A case with a column expects the target to be stored with that text and no account error; a case
// with nullptr expects a mark on the row and in the account.
TEST_F(Intake, WhatCanBeMadeStorableIsTakenAndWhatCannotIsMarkedWithItsReason) {
    struct Case {
        const char* field;
        std::string json;
        // Taken: the column and its stored value; marked: a part of the reason.
        const char* column;
        std::string expected;
    };
    const Case cases[] = {
        {"/summary", R"("a\u0000b")", "title",
         "a\xEF\xBF\xBD"
         "b"},
        {"/summary",
         "\"a\xFF"
         "b\"",
         "title",
         "a\xEF\xBF\xBD"
         "b"},
        {"/summary", R"("a\uD800b\uDC00")", "title",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"/summary", R"("\uD83D\uDE00")", "title", "\xF0\x9F\x98\x80"},
        // A title is shown as a name: its overrides, escapes and line breaks as marks.
        {"/summary", R"("Pay \u202Egpj.exe\u202C\u001b[2J\u0007\n\u2028end")", "title",
         "Pay [U+202E]gpj.exe[U+202C]\u241B[2J\u2407\u240A[U+2028]end"},
        {"/location", R"("")", "location", ""},
        {"/attendees/0/displayName", R"("G\u0000")", "attendees->0->>'displayName'", "G\xEF\xBF\xBD"},
        {"/recurrence/1", R"("EXDATE:2026\u0000")", "array_to_string(recurrence_extra, ',')",
         "EXDATE:2026\xEF\xBF\xBD"},
        {"/recurrence/0", R"("RRULE:FREQ=FOO")", nullptr, "invalid RRULE 'FREQ=FOO'"},
        {"/recurrence/0", R"("RRULE:FREQ=WEEKLY;BYDAY=MO;BYDAY=TU")", nullptr,
         "invalid RRULE 'FREQ=WEEKLY;BYDAY=MO;BYDAY=TU'"},
        {"/recurrence/0", R"("RRULE:FREQ=SECONDLY;BYSECOND=60")", nullptr, "leap second"},
        {"/recurrence/0", R"("RRULE:FREQ=SECONDLY;INTERVAL=2;BYSECOND=1")", nullptr, "too far apart"},
        {"/recurrence/0", R"("RRULE:")", nullptr, "invalid RRULE ''"},
        {"/summary", "7", nullptr, "invalid type"},
        {"/conferenceData", std::string(50, '[') + std::string(50, ']'), nullptr,
         "nests more than 32 levels"},
        {"/conferenceData", std::string(100'000, '[') + std::string(100'000, ']'), nullptr,
         "nested more than 256 levels deep"},
        {"/start/dateTime", R"("")", nullptr, "its start or end gives no time"},
        {"/start/timeZone", R"("../../../../etc/passwd")", nullptr,
         "its time zone '../../../../etc/passwd' is unknown"},
        {"/attendees", R"({"email": "ada@example.com"})", nullptr, "its attendees are no list"},
        {"/attendees", R"([[{"email": "ada@example.com"}]])", nullptr, "an attendee of it is no object"},
        {"/attendees/0/email", R"(["ada@example.com"])", nullptr, "an attendee's email is no text"},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " <- " + c.json);
        sql("delete from events");
        sql("update calendars set google_sync_token = null");
        gcal.fault("GET", "/calendars/ada%40example.com/events",
                   FakeResponse::json(200, page(nlohmann::json::json_pointer(c.field), c.json)));
        // The time limit is there for the SECONDLY rules that never match: looking for their
        // occurrences has to give up early instead of walking on second by second.
        auto started = std::chrono::steady_clock::now();
        google::sync_org(pool, org_id);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        if (c.column != nullptr) {
            EXPECT_EQ(sql(std::string("select ") + c.column + " from events where google_id = 'target'"),
                      c.expected);
            EXPECT_EQ(account_error(), "-");
        } else {
            std::string mark = sql("select sync_error from events where google_id = 'target'");
            EXPECT_NE(mark.find(c.expected), std::string::npos) << mark;
            // A marked item still has a row, which keeps its id and the reason, but deleted_at
            // takes it out of the live events.
            EXPECT_EQ(sql("select (deleted_at is not null)::text from events where google_id = 'target'"),
                      "true");
            EXPECT_NE(account_error().find("event target of calendar ada@example.com: "), std::string::npos)
                << account_error();
        }
    }
    testing::internal::GetCapturedStderr();
}

// Follows one item through three syncs: refused, refused again, then taken. The events sit in the
// fake's own store and not in a prepared page, so a request by id finds the target.
TEST_F(Intake, AMarkedItemIsAskedForAgainUntilGoogleMendsIt) {
    nlohmann::json bad = full();
    bad["recurrence"] = {"RRULE:FREQ=SECONDLY;BYSECOND=60"};
    gcal.put_event(ADA, bad);
    gcal.put_event(ADA, good(1));
    testing::internal::CaptureStderr();
    google::sync_org(pool, org_id);
    EXPECT_NE(sql("select coalesce(sync_error, '-') from events where google_id = 'target'"), "-");
    EXPECT_EQ(sql("select title from events where google_id = 'good1'"), "Good 1");

    // Still bad at Google: asked for again, still marked.
    google::sync_org(pool, org_id);
    EXPECT_EQ(google.http().count("GET", "/calendar/v3/calendars/ada%40example.com/events/target"), 1u);
    EXPECT_NE(sql("select coalesce(sync_error, '-') from events where google_id = 'target'"), "-");

    // Mended at Google but not listed again (its change already lies behind the token): the retry
    // takes it.
    nlohmann::json mended = full();
    mended["summary"] = "Mended";
    // Just the answer by id is mended; the fake's store still has the bad version. The title
    // Mended can therefore come from the retry alone.
    gcal.fault("GET", "/calendars/ada%40example.com/events/target", FakeResponse::json(200, mended.dump()));
    google::sync_org(pool, org_id);
    testing::internal::GetCapturedStderr();
    // Taking the item has to undo the whole mark: with deleted_at left set, the event would stay
    // hidden although its error is gone.
    EXPECT_EQ(sql("select title || '|' || coalesce(sync_error, '-') || '|' || (deleted_at is null)::text "
                  "from events where google_id = 'target'"),
              "Mended|-|true");
    EXPECT_EQ(account_error(), "-");
}

// An ordinary text in the slot leaves the items good, so the token is the one odd value on the
// page. PostgreSQL text cannot hold a NUL, yet the events must be kept.
TEST_F(Intake, ASyncTokenTheDatabaseCannotKeepMakesTheNextPullAFullOne) {
    std::string body = page(nlohmann::json::json_pointer("/summary"), R"("Target")");
    // Swaps the four characters "s0", quotes included, for a token with the escape still spelt
    // out; the NUL appears when the page is parsed.
    body.replace(body.find(R"("s0")"), 4, R"("s\u0000")");
    gcal.fault("GET", "/calendars/ada%40example.com/events", FakeResponse::json(200, body));
    google::sync_org(pool, org_id);
    EXPECT_EQ(account_error(), "-");
    EXPECT_EQ(sql("select count(*) from events where google_id like 'good%'"), "49");
    // A token with its NUL replaced would be one Google never issued, so none is kept.
    EXPECT_EQ(sql("select coalesce(google_sync_token, '-') from calendars where google_calendar_id = $1",
                  {db::param(ADA)}),
              "-");
    EXPECT_EQ(sql("select title from events where google_id = 'after'"), "After");
}

// Two of the five entries are lost. A NUL in a name can be replaced, but an id must stay exact
// because it names the calendar in requests; typed has text where primary needs a boolean. Ada,
// bidi and later remain.
TEST_F(Intake, ACalendarListEntryThatCannotBeTakenCostsOnlyItself) {
    gcal.fault(
        "GET", "/users/me/calendarList",
        FakeResponse::json(200, std::string(R"({"items":[)") +
                                    R"({"id":"ada@example.com","summary":"A\u0000da","accessRole":"owner",)"
                                    R"("primary":true},)"
                                    R"({"id":"bad\u0000id","summary":"Bad"},)"
                                    R"({"id":"typed","primary":"yes"},)"
                                    R"({"id":"bidi","summary":"Team \u202Eevil\u001b","accessRole":"owner"},)"
                                    R"({"id":"later","summary":")" +
                                    std::string(3000, 'n') + R"(","accessRole":"owner"}]})"));
    testing::internal::CaptureStderr();
    google::sync_org(pool, org_id);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(sql("select name from calendars where google_calendar_id = $1", {db::param(ADA)}),
              "A\xEF\xBF\xBD"
              "da");
    // PostgreSQL's length counts characters; for ASCII letters that equals the bytes, so the byte
    // limit can be compared directly.
    EXPECT_EQ(sql("select length(name) from calendars where google_calendar_id = 'later'"),
              std::to_string(google::MAX_CALENDAR_NAME_BYTES));
    EXPECT_EQ(sql("select name from calendars where google_calendar_id = 'bidi'"), "Team [U+202E]evil\u241B");
    EXPECT_EQ(sql("select count(*) from calendars where kind = 'google'"), "3");
    EXPECT_EQ(sql("select title from events where google_id = 'after'"), "After");
    EXPECT_NE(account_error().find("2 items from Google not taken"), std::string::npos) << account_error();
}

}  // namespace intake_test
}  // namespace pelko
