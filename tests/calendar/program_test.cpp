#include "support/program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "calendar/calendar.hpp"
#include "google/google.hpp"
#include "support/fake_google.hpp"
#include "support/fake_google_calendar.hpp"
#include "support/files.hpp"
#include "support/ipc_events.hpp"
#include "support/pg.hpp"
#include "support/tavlin_ipc.hpp"
#include "util/zoned.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string read_all(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Lines of "calendar://events-changed" the events client printed so far.
int changes_seen(const fs::path& out) {
    int count = 0;
    std::ifstream file(out);
    std::string line;
    while (std::getline(file, line)) {
        Json message = Json::parse(line, nullptr, false);
        if (message.is_object() && message.value("event", "") == calendar::EVENTS_CHANGED &&
            message["payload"].is_null())
            ++count;
    }
    return count;
}

// The headless notifier's records in the program's log files.
std::string notifications(const fs::path& home) {
    std::string all;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(home / "s", error)) {
        if (entry.path().filename() == "tavlin.log") all += read_all(entry.path());
    }
    return all;
}

TEST(CalendarProgram, ANewUserPlansAWeekMovesAndEditsItAndIsReminded) {
    const std::string url = fresh_database_url("calendar_program");
    db::Pool pool = db::connect(url);
    const std::string org =
        pool.acquire()
            ->exec("insert into organizations (workos_org_id, name) values ('org_cal', 'Cal') returning id")
            .text(0, 0);
    Program::Options options;
    options.env = {{"DATABASE_URL", url}, {"PELKO_REMINDERS_PERIOD_MS", "1000"}};
    auto program = std::make_unique<Program>(options);
    ASSERT_TRUE(program->wait_ready()) << program->err();
    const fs::path home = program->home();

    const auto ok = [&](const std::string& command, const Json& args) {
        IpcAnswer answer = tavlin_ipc(*program, command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump() << program->err();
        return answer.value;
    };
    const fs::path events_out = temp_dir("calev") / "events.jsonl";
    EventsClient events(program->environment(), events_out);
    // The client is listening once a harmless change reaches it.
    std::string calendar =
        ok("calendar_create_calendar", {{"organizationId", org}, {"name", " Work "}, {"color", "teal"}});
    ASSERT_TRUE(eventually(
        [&] {
            ok("calendar_update_calendar", {{"id", calendar}});
            return changes_seen(events_out) > 0;
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(eventually([&] { return changes_seen(events_out) > 0; }, std::chrono::seconds(5)));
    // Let every announcement of the probing calls arrive before counting from here.
    int baseline = 0;
    ASSERT_TRUE(eventually(
        [&] {
            int now = changes_seen(events_out);
            bool settled = now == baseline;
            baseline = now;
            return settled && now > 0;
        },
        std::chrono::seconds(30)));
    const auto expect_one_more = [&](const std::string& what) {
        ++baseline;
        EXPECT_TRUE(
            eventually([&] { return changes_seen(events_out) >= baseline; }, std::chrono::seconds(30)))
            << what;
    };

    Json calendars = ok("calendar_ensure_calendars", {{"organizationId", org}});
    ASSERT_EQ(calendars.size(), 1u);
    EXPECT_EQ(calendars[0]["name"], "Work");
    EXPECT_EQ(calendars[0]["isDefault"], true);

    // Mondays at 09:00 in Madrid, across the change to summer time.
    std::string series = ok("calendar_create_event", {{"input",
                                                       {{"calendarId", calendar},
                                                        {"title", "Standup"},
                                                        {"startsAt", "2025-03-17T09:00:00+01:00"},
                                                        {"endsAt", "2025-03-17T09:30:00+01:00"},
                                                        {"timezone", "Europe/Madrid"},
                                                        {"rrule", "FREQ=WEEKLY;BYDAY=MO"}}}});
    expect_one_more("create");
    const auto listing = [&] {
        std::vector<std::string> out;
        for (const Json& o :
             ok("calendar_list_events",
                {{"organizationId", org}, {"from", "2025-03-15T00:00:00Z"}, {"to", "2025-04-15T00:00:00Z"}}))
            out.push_back(o["title"].get<std::string>() + "@" + o["startsAt"].get<std::string>());
        return out;
    };
    EXPECT_EQ(listing(), (std::vector<std::string>{
                             "Standup@2025-03-17T08:00:00+00:00", "Standup@2025-03-24T08:00:00+00:00",
                             "Standup@2025-03-31T07:00:00+00:00", "Standup@2025-04-07T07:00:00+00:00",
                             "Standup@2025-04-14T07:00:00+00:00"}));

    // One occurrence moves to Tuesday.
    EXPECT_EQ(ok("calendar_update_event",
                 {{"id", series},
                  {"patch", {{"startsAt", "2025-03-25T10:00:00+01:00"}, {"title", "Moved"}}},
                  {"scope", "this"},
                  {"occurrenceStart", "2025-03-24T08:00:00+00:00"}}),
              nullptr);
    expect_one_more("move one");
    // From April on the standup is renamed.
    ok("calendar_update_event", {{"id", series},
                                 {"patch", {{"title", "Team standup"}}},
                                 {"scope", "following"},
                                 {"occurrenceStart", "2025-04-07T07:00:00+00:00"}});
    expect_one_more("following");
    EXPECT_EQ(listing(), (std::vector<std::string>{
                             "Standup@2025-03-17T08:00:00+00:00", "Moved@2025-03-25T09:00:00+00:00",
                             "Standup@2025-03-31T07:00:00+00:00", "Team standup@2025-04-07T07:00:00+00:00",
                             "Team standup@2025-04-14T07:00:00+00:00"}));
    Json hits = ok("calendar_search_events", {{"organizationId", org}, {"query", "standup"}});
    EXPECT_EQ(hits.size(), 2u);

    // The first half goes, the renamed half stays.
    ok("calendar_delete_event", {{"id", series}, {"scope", "all"}});
    expect_one_more("delete all");
    EXPECT_EQ(listing(), (std::vector<std::string>{"Team standup@2025-04-07T07:00:00+00:00",
                                                   "Team standup@2025-04-14T07:00:00+00:00"}));
    // A refused change announces nothing.
    IpcAnswer refused = tavlin_ipc(*program, "calendar_delete_event", {{"id", series}, {"scope", "all"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "event not found\n");
    // Nor does an update of a calendar that does not exist, which says so.
    IpcAnswer unknown = tavlin_ipc(*program, "calendar_update_calendar",
                                   {{"id", "7d1f6a52-0000-4000-8000-000000000000"}, {"name", "X"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "calendar not found\n");

    // A meeting ten minutes from now with a ten-minute popup is due at once.
    auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    ok("calendar_create_event",
       {{"input",
         {{"calendarId", calendar},
          {"title", "Review soon"},
          {"startsAt", zoned::format_utc(now + std::chrono::minutes(10) - std::chrono::seconds(20))},
          {"endsAt", zoned::format_utc(now + std::chrono::minutes(40))},
          {"reminders",
           {{"useDefault", false}, {"overrides", Json::array({{{"method", "popup"}, {"minutes", 10}}})}}}}}});
    expect_one_more("create reminded");
    const std::string shown = "notification: Review soon: ";
    ASSERT_TRUE(eventually([&] { return notifications(home).find(shown) != std::string::npos; },
                           std::chrono::seconds(60)))
        << program->err();
    EXPECT_EQ(changes_seen(events_out), baseline);

    // After a restart on the same data the reminder is not shown again.
    program->terminate();
    options.home = home;
    program = std::make_unique<Program>(options);
    ASSERT_TRUE(program->wait_ready()) << program->err();
    // A second meeting due at once shows that a check ran after the restart, while the first
    // reminder is still inside its five minutes.
    now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    ok("calendar_create_event",
       {{"input",
         {{"calendarId", calendar},
          {"title", "Marker"},
          {"startsAt", zoned::format_utc(now + std::chrono::minutes(10) - std::chrono::seconds(20))},
          {"endsAt", zoned::format_utc(now + std::chrono::minutes(40))},
          {"reminders",
           {{"useDefault", false}, {"overrides", Json::array({{{"method", "popup"}, {"minutes", 10}}})}}}}}});
    ASSERT_TRUE(
        eventually([&] { return notifications(home).find("notification: Marker: ") != std::string::npos; },
                   std::chrono::seconds(60)))
        << program->err();
    std::string after = notifications(home);
    std::size_t count = 0;
    for (std::size_t at = after.find(shown); at != std::string::npos; at = after.find(shown, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << after;
}

// The real program on a database of its own, with one organisation, and the calls a series' test
// makes of it.
class RecurrenceProgram : public ::testing::Test {
protected:
    void SetUp() override {
        url = fresh_database_url("recurrence_program");
        pool = db::connect(url);
        org = sql("insert into organizations (workos_org_id, name) values ('org_rec', 'Rec') returning id");
        home = temp_dir("recprog");
    }

    void start(std::map<std::string, std::optional<std::string>> env = {}) {
        env["DATABASE_URL"] = url;
        Program::Options options;
        options.env = std::move(env);
        options.home = home;
        program = std::make_unique<Program>(options);
        ASSERT_TRUE(program->wait_ready()) << program->err();
    }

    std::string sql(const std::string& statement, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(statement, params).get(0, 0).value_or("<null>");
    }

    Json ok(const std::string& command, const Json& args) {
        IpcAnswer answer = tavlin_ipc(*program, command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump() << program->err();
        return answer.value;
    }

    // The message a refused call answers, without its line break; "(done)" when it was not refused.
    std::string refusal(const std::string& command, const Json& args) {
        IpcAnswer answer = tavlin_ipc(*program, command, args);
        if (answer.ok || !answer.value.is_string()) return "(done)";
        std::string message = answer.value.get<std::string>();
        while (!message.empty() && message.back() == '\n') message.pop_back();
        return message;
    }

    // The occurrences of the window per title, as "MM-DDTHH:MM" in UTC.
    std::map<std::string, std::vector<std::string>> listed(const std::string& from, const std::string& to) {
        std::map<std::string, std::vector<std::string>> out;
        for (const Json& o :
             ok("calendar_list_events", {{"organizationId", org}, {"from", from}, {"to", to}}))
            out[o["title"].get<std::string>()].push_back(o["startsAt"].get<std::string>().substr(5, 11));
        return out;
    }

    // The id of the row whose occurrences carry the title.
    std::string series_of(const std::string& title) {
        return sql("select id from events where title = $1 and deleted_at is null", {db::param(title)});
    }

    std::string url;
    db::Pool pool;
    std::string org;
    fs::path home;
    std::unique_ptr<Program> program;
};

// Rules created over the program's socket list as RFC 5545 reads them where libical's reader does
// not: intervals past 16 bits, an empty part, an UNTIL before the start, a counted rule of hours a
// century before its window. What cannot be read is refused by name at create and at edit alike,
// and a split writes no empty part.
TEST_F(RecurrenceProgram, RulesListAsWrittenAndWhatCannotBeReadIsRefusedByName) {
    start();
    const std::string calendar =
        ok("calendar_create_calendar", {{"organizationId", org}, {"name", "Rules"}, {"color", "teal"}});
    struct Listed {
        const char* rule;
        const char* start;
        const char* from;
        const char* to;
        std::size_t count;
        const char* first;
        const char* last;
    };
    const std::vector<Listed> cases = {
        // libical keeps an interval in 16 bits: it fires this one every 5 h 47 min 44 s, 123 times
        // in September, the next two every day and every 24 h, and refuses the two after them.
        {"FREQ=SECONDLY;INTERVAL=86400", "2025-09-01T09:00:00Z", "2025-09-01T00:00:00Z",
         "2025-10-01T00:00:00Z", 30, "09-01T09:00", "09-30T09:00"},
        {"FREQ=DAILY;INTERVAL=65537", "2025-09-01T09:00:00Z", "2025-09-01T00:00:00Z", "2026-01-01T00:00:00Z",
         1, "09-01T09:00", "09-01T09:00"},
        {"FREQ=HOURLY;INTERVAL=65560", "2025-09-01T09:00:00Z", "2025-09-01T00:00:00Z", "2026-01-01T00:00:00Z",
         1, "09-01T09:00", "09-01T09:00"},
        {"FREQ=WEEKLY;INTERVAL=32768;BYDAY=MO,FR", "2025-09-01T09:00:00Z", "2025-09-01T00:00:00Z",
         "2026-01-01T00:00:00Z", 2, "09-01T09:00", "09-05T09:00"},
        {"FREQ=SECONDLY;INTERVAL=2147483647", "2025-09-01T09:00:00Z", "2025-09-01T00:00:00Z",
         "2026-01-01T00:00:00Z", 1, "09-01T09:00", "09-01T09:00"},
        // libical stops reading at the empty part: weekly on the start's day without end.
        {"FREQ=WEEKLY;;BYDAY=TU;COUNT=3", "2025-09-02T09:00:00Z", "2025-09-01T00:00:00Z",
         "2026-01-01T00:00:00Z", 3, "09-02T09:00", "09-16T09:00"},
        {"FREQ=DAILY;UNTIL=20240101T000000Z", "2025-09-01T09:00:00Z", "2025-09-01T00:00:00Z",
         "2026-01-01T00:00:00Z", 1, "09-01T09:00", "09-01T09:00"},
        // 1,101,586 hours from 1900 end at 2025-09-01T09:00Z.
        {"FREQ=HOURLY;BYMINUTE=0;COUNT=1101586", "1900-01-01T00:00:00Z", "2025-08-31T19:45:00Z",
         "2025-09-03T00:00:00Z", 14, "08-31T20:00", "09-01T09:00"},
    };
    for (const Listed& c : cases) {
        // Half an hour long.
        std::string end = std::string(c.start).replace(14, 2, "30");
        ok("calendar_create_event", {{"input",
                                      {{"calendarId", calendar},
                                       {"title", c.rule},
                                       {"startsAt", c.start},
                                       {"endsAt", end},
                                       {"rrule", c.rule}}}});
    }
    for (const Listed& c : cases) {
        SCOPED_TRACE(c.rule);
        std::vector<std::string> starts = listed(c.from, c.to)[c.rule];
        EXPECT_EQ(starts.empty()
                      ? "none"
                      : std::to_string(starts.size()) + " " + starts.front() + ".." + starts.back(),
                  std::to_string(c.count) + " " + c.first + ".." + c.last);
    }

    // Each refusal names what it refuses, whether the event is made with it or edited to it, and
    // leaves the event as it was.
    const std::string target = ok("calendar_create_event", {{"input",
                                                             {{"calendarId", calendar},
                                                              {"title", "Target"},
                                                              {"startsAt", "2025-09-01T09:00:00Z"},
                                                              {"endsAt", "2025-09-01T09:30:00Z"},
                                                              {"timezone", "Europe/Madrid"},
                                                              {"rrule", "FREQ=DAILY;COUNT=2"}}}});
    struct Refused {
        Json field;
        const char* message;
    };
    const std::vector<Refused> refused = {
        {{{"rrule", "FREQ=DAILY;INTERVAL=2147483648"}},
         "invalid RRULE 'FREQ=DAILY;INTERVAL=2147483648': INTERVAL is more than 2147483647"},
        {{{"timezone", "../../../../etc/passwd"}}, "unknown time zone '../../../../etc/passwd'"},
        {{{"attendees", {{"email", "ada@example.com"}}}}, "attendees must be an array"},
        {{{"attendees", Json::array({Json::array({{{"email", "ada@example.com"}}})})}},
         "every attendee needs an email"},
    };
    const std::string events_before = sql("select count(*) from events");
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.field.dump());
        Json input = {{"calendarId", calendar},
                      {"title", "Refused"},
                      {"startsAt", "2025-09-01T09:00:00Z"},
                      {"endsAt", "2025-09-01T09:30:00Z"}};
        input.update(c.field);
        EXPECT_EQ(refusal("calendar_create_event", {{"input", input}}), c.message);
        EXPECT_EQ(refusal("calendar_update_event", {{"id", target}, {"patch", c.field}, {"scope", "all"}}),
                  c.message);
        EXPECT_EQ(refusal("calendar_update_event", {{"id", target},
                                                    {"patch", c.field},
                                                    {"scope", "following"},
                                                    {"occurrenceStart", "2025-09-02T09:00:00Z"}}),
                  c.message);
    }
    EXPECT_EQ(sql("select count(*) from events"), events_before);
    EXPECT_EQ(sql("select timezone || ' ' || rrule || ' ' || attendees::text from events where id = $1",
                  {db::param(target)}),
              "Europe/Madrid FREQ=DAILY;COUNT=2 []");

    // "This and following" of a rule that ends in an empty part, at its fifth day: the ten days
    // list once each, and neither half is stored with an empty part.
    const std::string ten = ok("calendar_create_event", {{"input",
                                                          {{"calendarId", calendar},
                                                           {"title", "Ten"},
                                                           {"startsAt", "2025-10-01T09:00:00Z"},
                                                           {"endsAt", "2025-10-01T09:30:00Z"},
                                                           {"rrule", "FREQ=DAILY;COUNT=10;"}}}});
    ok("calendar_update_event", {{"id", ten},
                                 {"patch", {{"title", "Ten later"}}},
                                 {"scope", "following"},
                                 {"occurrenceStart", "2025-10-05T09:00:00Z"}});
    std::map<std::string, std::vector<std::string>> october =
        listed("2025-10-01T00:00:00Z", "2026-01-01T00:00:00Z");
    EXPECT_EQ(october["Ten"],
              (std::vector<std::string>{"10-01T09:00", "10-02T09:00", "10-03T09:00", "10-04T09:00"}));
    EXPECT_EQ(october["Ten later"], (std::vector<std::string>{"10-05T09:00", "10-06T09:00", "10-07T09:00",
                                                              "10-08T09:00", "10-09T09:00", "10-10T09:00"}));
    EXPECT_EQ(sql("select string_agg(rrule, ' | ' order by starts_at) from events where title like 'Ten%'"),
              "FREQ=DAILY;UNTIL=20251005T085959Z | FREQ=DAILY;COUNT=6");
    EXPECT_EQ(sql("select count(*) from events where rrule ~ '(^|;)(;|$)'"), "0");
}

// Series pulled from Google by the real program: an empty part, an UNTIL before the start and
// dates an RDATE adds list as written; an event of an unknown time zone or of attendees of another
// shape is refused by name. "This and following" at an added date keeps it on its day, before and
// after the rule's end, in the listing and in what Google is sent and gives back.
TEST_F(RecurrenceProgram, PulledSeriesListAsWrittenAndASplitAtAnAddedDateKeepsItsDay) {
    const std::string ada = "ada@example.com";
    FakeGoogle google;
    FakeGoogleCalendar gcal{google.http()};
    gcal.set_calendar({{"id", ada}, {"summary", "Ada"}, {"accessRole", "owner"}, {"primary", true}});
    const auto put = [&](const std::string& id, const std::string& start, const Json& recurrence,
                         const Json& more = Json::object()) {
        Json event = {{"id", id},
                      {"summary", id},
                      {"start", {{"dateTime", start + ":00Z"}}},
                      {"end", {{"dateTime", start + ":30Z"}}}};
        if (!recurrence.empty()) event["recurrence"] = recurrence;
        event.update(more);
        gcal.put_event(ada, event);
    };
    put("Tuesdays", "2025-09-02T09:00", {"RRULE:FREQ=WEEKLY;;BYDAY=TU;COUNT=3"});
    put("Before", "2025-09-03T09:00", {"RRULE:FREQ=DAILY;UNTIL=20240101T000000Z"});
    put("Added", "2025-10-06T09:00", {"RRULE:FREQ=DAILY;COUNT=5", "RDATE:20251006T150000Z"});
    put("Ended", "2025-10-13T09:00", {"RRULE:FREQ=DAILY;COUNT=3", "RDATE:20251020T150000Z"});
    put("object", "2025-09-04T09:00", {}, {{"attendees", {{"email", ada}}}});
    put("nested", "2025-09-04T09:00", {}, {{"attendees", Json::array({Json::array({{{"email", ada}}})})}});
    put("zone", "2025-09-04T09:00", {},
        {{"start", {{"dateTime", "2025-09-04T09:00:00Z"}, {"timeZone", "../../../../etc/passwd"}}}});
    sql("insert into google_accounts (email, organization_id, workspace_domain) values ($1, $2, '') "
        "returning email",
        {db::param(ada), db::param(org)});
    google::FileTokenStore(home / ".pelko" / "dev-google-tokens.json")
        .save(ada, google.issue_refresh_token());
    start({{"PELKO_UNSAFE_ENV", "1"},
           {"PELKO_SESSION_STORE", "file"},
           {"GOOGLE_API_URL", google.base_url()},
           {"GOOGLE_OAUTH_CLIENT_ID", "test-client.apps"},
           {"GOOGLE_OAUTH_CLIENT_SECRET", "test-secret"}});
    ok("google_sync_now", {{"organizationId", org}});

    using Starts = std::vector<std::string>;
    const auto autumn = [&] { return listed("2025-09-01T00:00:00Z", "2026-01-01T00:00:00Z"); };
    std::map<std::string, Starts> pulled = autumn();
    EXPECT_EQ(
        pulled,
        (std::map<std::string, Starts>{
            {"Tuesdays", {"09-02T09:00", "09-09T09:00", "09-16T09:00"}},
            {"Before", {"09-03T09:00"}},
            {"Added",
             {"10-06T09:00", "10-06T15:00", "10-07T09:00", "10-08T09:00", "10-09T09:00", "10-10T09:00"}},
            {"Ended", {"10-13T09:00", "10-14T09:00", "10-15T09:00", "10-20T15:00"}},
        }));
    EXPECT_EQ(sql("select string_agg(google_id || ': ' || sync_error, ' | ' order by google_id) from events "
                  "where sync_error is not null"),
              "nested: an attendee of it is no object | object: its attendees are no list | "
              "zone: its time zone '../../../../etc/passwd' is unknown");

    // Each split at the added date: the new half starts there. A split of the rule with an empty
    // part writes none.
    const auto split_at = [&](const std::string& title, const std::string& at) {
        ok("calendar_update_event", {{"id", series_of(title)},
                                     {"patch", {{"title", title + " later"}}},
                                     {"scope", "following"},
                                     {"occurrenceStart", at}});
    };
    split_at("Added", "2025-10-06T15:00:00Z");
    split_at("Ended", "2025-10-20T15:00:00Z");
    split_at("Tuesdays", "2025-09-09T09:00:00Z");
    const std::map<std::string, Starts> split = {
        {"Tuesdays", {"09-02T09:00"}},
        {"Tuesdays later", {"09-09T09:00", "09-16T09:00"}},
        {"Before", {"09-03T09:00"}},
        {"Added", {"10-06T09:00"}},
        {"Added later", {"10-06T15:00", "10-07T09:00", "10-08T09:00", "10-09T09:00", "10-10T09:00"}},
        {"Ended", {"10-13T09:00", "10-14T09:00", "10-15T09:00"}},
        {"Ended later", {"10-20T15:00"}},
    };
    EXPECT_EQ(autumn(), split);
    EXPECT_EQ(listed("2025-10-06T00:00:00Z", "2025-10-07T00:00:00Z"),
              (std::map<std::string, Starts>{{"Added", {"10-06T09:00"}}, {"Added later", {"10-06T15:00"}}}));

    // Google is sent the new halves from the added dates and rules without empty parts, and what
    // it gives back lists the same.
    ok("google_sync_now", {{"organizationId", org}});
    EXPECT_EQ(sql("select count(*) from events where dirty"), "0");
    std::map<std::string, std::string> sent;
    for (const Json& event : gcal.events(ada)) {
        const std::string title = event.value("summary", "");
        sent[title] = event["start"].value("dateTime", "").substr(0, 16);
        for (const Json& line : event.value("recurrence", Json::array())) {
            const std::string text = line.get<std::string>();
            EXPECT_TRUE(text.find(";;") == std::string::npos && text.back() != ';' &&
                        text.find(":;") == std::string::npos)
                << title << ": " << text;
        }
    }
    EXPECT_EQ(sent["Added later"], "2025-10-06T15:00");
    EXPECT_EQ(sent["Ended later"], "2025-10-20T15:00");
    EXPECT_EQ(sent["Tuesdays later"], "2025-09-09T09:00");
    ok("google_sync_now", {{"organizationId", org}});
    EXPECT_EQ(autumn(), split);
    EXPECT_TRUE(program->running()) << program->err();
}

}  // namespace
}  // namespace pelko::test
