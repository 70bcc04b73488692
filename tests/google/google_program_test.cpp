/*
 * Runs the whole program against a fresh database and a faked Google, and checks what the user,
 * the database, the token file and the fake end up with. The fixture holds what outlasts one
 * program: database, home folder and fakes, so a test can stop a program and start another over
 * the same state. Fakes and rows are set up first, then a program is started and waited for, then
 * commands go in through `ok` or `tavlin_ipc`. Results are read back from the command's answer,
 * from SQL through `scalar`, from the events stream and from the requests the fakes counted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "google/google.hpp"
#include "support/desktop_program.hpp"
#include "support/fake_gmail.hpp"
#include "support/fake_google.hpp"
#include "support/fake_google_calendar.hpp"
#include "support/fault_walk.hpp"
#include "support/files.hpp"
#include "support/ipc_events.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/program_events.hpp"
#include "support/tavlin_ipc.hpp"

namespace pelko {
namespace google_program_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::Program;

// The account's address, also used as the id of its primary calendar and as its key in the token
// file. In request paths it appears percent-encoded, as ada%40example.com.
constexpr const char* ADA = "ada@example.com";

// The desktop program under a display, the test browser as the desktop's handler of http URLs,
// Google faked on 127.0.0.1, driven as a script drives it: one `tavlin ipc` per call.
class GoogleProgram : public ::testing::Test {
protected:
    // The order matters: the workspace row refers to the organization's id, and the test browser
    // is installed into the home folder, which must exist by then.
    void SetUp() override {
        url = test::fresh_database_url("google_program");
        pool = db::connect(url);
        organization =
            scalar("insert into organizations (workos_org_id, name) values ('org_g', 'G') returning id");
        workspace = scalar(
            "insert into workspaces (organization_id, name, root_path) values ($1, 'W', '/w') "
            "returning id",
            {db::param(organization)});
        home = test::temp_dir("gp");
        test::install_test_browser(home);
    }

    // Shared by the display and headless options, so both kinds of program use the same database
    // and send their Google requests to the fake's address. The file session store is what lets
    // the tests read and write tokens as a file under the home folder.
    std::map<std::string, std::optional<std::string>> google_env() {
        return {{"PELKO_UNSAFE_ENV", "1"},
                {"DATABASE_URL", url},
                {"PELKO_SESSION_STORE", "file"},
                {"GOOGLE_API_URL", google.base_url()},
                {"GOOGLE_OAUTH_CLIENT_ID", "test-client.apps"},
                {"GOOGLE_OAUTH_CLIENT_SECRET", "test-secret"}};
    }

    // Builds on `google_env` and adds the display and the browser's log. Each program made from
    // these options gets the same home, so a second one finds the tokens the first one saved.
    Program::Options options() {
        auto env = google_env();
        env["DISPLAY"] = display.name();
        env["TEST_BROWSER_LOG"] = (home / "browser.log").string();
        Program::Options made = test::window_options(env);
        made.home = home;
        return made;
    }

    // The same program without a display: no browser of its own.
    Program::Options headless_options() {
        Program::Options made;
        made.env = google_env();
        made.home = home;
        return made;
    }

    // Returns the first column of the first row as text, with "<null>" for SQL null so that a null
    // can be compared like other values. It reads a row in every case, which is why the inserts
    // and updates passed to it end in `returning`.
    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }

    // Sends one command and records a test failure if it is refused, but still returns the value.
    // A gtest ASSERT can't be used here because it needs a function returning void, so callers go
    // on with whatever came back.
    Json ok(const Program& program, const std::string& command, const Json& args) {
        test::IpcAnswer answer = test::tavlin_ipc(program, command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump();
        return answer.value;
    }

    test::TestDisplay display;
    test::FakeGoogle google;
    // Built on the HTTP server inside `google`, so it must stay declared after it: members are
    // constructed in declaration order and destroyed in reverse.
    test::FakeGoogleCalendar gcal{google.http()};
    std::string url;
    db::Pool pool;
    std::string organization;
    std::string workspace;
    fs::path home;
};

// Follows one account through its whole life: consent in the test browser, first pull, a local
// edit whose push is cut off by a kill, the push repeated by a second program, and disconnect.
TEST_F(GoogleProgram, ConnectsSyncsBothWaysSurvivesAKillAndDisconnects) {
    gcal.set_calendar({{"id", ADA}, {"summary", "Ada"}, {"accessRole", "owner"}, {"primary", true}});
    gcal.put_event(ADA, {{"id", "standup"},
                         {"summary", "Standup"},
                         {"start", {{"dateTime", "2024-05-06T09:00:00Z"}}},
                         {"end", {{"dateTime", "2024-05-06T09:15:00Z"}}}});
    gcal.put_event(ADA, {{"id", "offsite"},
                         {"summary", "Offsite"},
                         {"start", {{"date", "2024-05-07"}}},
                         {"end", {{"date", "2024-05-08"}}}});
    // Held by pointer because the test kills this program and later puts a new one in its place.
    auto program = std::make_unique<Program>(options());
    ASSERT_TRUE(program->wait_ready()) << program->err();
    test::EventsClient events(program->environment(), home / "events.jsonl");

    Json account = ok(*program, "google_connect", {{"organizationId", organization}});
    ASSERT_EQ(account.value("email", ""), ADA) << program->err() << test::read_file(home / "browser.log");
    // The connect answer shows the account without a sync time, while the listing right after it
    // has one and no error. The two checks together show that the first sync ran without a
    // separate sync-now.
    EXPECT_TRUE(account["lastSyncAt"].is_null());
    Json accounts = ok(*program, "google_list_accounts", {{"organizationId", organization}});
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_FALSE(accounts[0]["lastSyncAt"].is_null());
    EXPECT_TRUE(accounts[0]["syncError"].is_null());

    // Fourteen days from 1 May cover both events: the timed one on 6 May and the all-day one on 7
    // May, whose end date of 8 May is exclusive.
    Json listed = ok(
        *program, "app_query_calendar",
        {{"scope", "workspace"}, {"ownerId", workspace}, {"args", {{"from", "2024-05-01"}, {"days", 14}}}});
    const std::string text = listed.dump();
    EXPECT_NE(text.find("Standup"), std::string::npos) << text;
    EXPECT_NE(text.find("Offsite"), std::string::npos) << text;

    // Each sync-now is announced; the first ones may come before the client listens.
    EXPECT_TRUE(test::eventually(
        [&] {
            // Syncs again on every try, since an announcement sent before the client was listening
            // is not seen by it. Waiting on a single sync could run into the timeout.
            ok(*program, "google_sync_now", {{"organizationId", organization}});
            return !events.payloads_of("calendar://events-changed").empty();
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(events.payloads_of("calendar://events-changed").front().is_null());

    // A local edit is killed with the program while its push is in flight.
    scalar(
        "update events set title = 'Standup (moved)', dirty = true where google_id = 'standup' returning id");
    // The gate holds back the fake's answer to the PATCH, which keeps the push in flight for as
    // long as the test needs. The fault applies to one request, so the push after the restart gets
    // the fake's normal answer.
    auto gate = std::make_shared<test::AnswerGate>();
    test::FakeResponse held = test::FakeResponse::json(500, "{}");
    held.held = gate;
    gcal.fault("PATCH", "/calendars/", held, 1);
    // Needs its own thread: the command can't finish while its PATCH is held, and the test has to
    // go on to the kill meanwhile.
    auto in_flight = std::async(std::launch::async, [&] {
        return test::tavlin_ipc(*program, "google_sync_now", {{"organizationId", organization}});
    });
    // The kill must come after the edit left the program and before an answer came back, so wait
    // until the fake has counted the request.
    ASSERT_TRUE(test::eventually(
        [&] {
            return google.http().count("PATCH", "/calendar/v3/calendars/ada%40example.com/events/standup") ==
                   1;
        },
        std::chrono::seconds(60)));
    // Kill first, release second. The other way round the program could receive the 500 and handle
    // it as an ordinary failed push, and the kill would no longer interrupt anything.
    program->kill_hard();
    gate->release();
    EXPECT_FALSE(in_flight.get().ok);
    // The flag is still set because no successful answer arrived. It is what makes the next sync
    // push the edit again.
    EXPECT_EQ(scalar("select dirty::text from events where google_id = 'standup'"), "true");
    // The refresh token outlived the kill, so the next program can sync without asking for
    // consent.
    EXPECT_TRUE(Json::parse(test::read_file(home / ".pelko" / "dev-google-tokens.json")).contains(ADA));

    // The new program is constructed before the assignment destroys the old object, whose process
    // has already been killed.
    program = std::make_unique<Program>(options());
    ASSERT_TRUE(program->wait_ready()) << program->err();
    EXPECT_EQ(scalar("select dirty::text from events where google_id = 'standup'"), "true");
    ok(*program, "google_sync_now", {{"organizationId", organization}});
    // The title is now at the fake and the flag is cleared, so the edit was neither lost with the
    // kill nor overwritten by the older title still held at Google.
    EXPECT_EQ(gcal.event(ADA, "standup")->value("summary", ""), "Standup (moved)");
    EXPECT_EQ(scalar("select dirty::text from events where google_id = 'standup'"), "false");

    // Disconnecting reaches both sides: one token revoked at Google, and the account's row and its
    // calendars removed here.
    EXPECT_TRUE(ok(*program, "google_disconnect", {{"email", ADA}}).is_null());
    EXPECT_EQ(google.revocations().size(), 1u);
    EXPECT_EQ(scalar("select count(*) from google_accounts"), "0");
    EXPECT_EQ(scalar("select count(*) from calendars"), "0");
    EXPECT_EQ(ok(*program, "google_list_accounts", {{"organizationId", organization}}).dump(), "[]");
}

// One hostile event among fifty, pulled by the real program: the rest arrive, the calendar after
// it is pulled, the account list names what was not taken, and the program goes on answering,
// also over a row an older build stored with a rule that never answers.
TEST_F(GoogleProgram, OneHostileEventCostsOnlyItselfAndTheProgramStaysUp) {
    gcal.set_calendar({{"id", ADA}, {"summary", "Ada"}, {"accessRole", "owner"}, {"primary", true}});
    // Comes after the calendar with the odd events, so its event arriving shows that the pull went
    // on past them.
    gcal.set_calendar({{"id", "later"}, {"summary", "Later"}, {"accessRole", "owner"}});
    const Json start = {{"dateTime", "2026-03-02T09:00:00Z"}};
    const Json end = {{"dateTime", "2026-03-02T09:30:00Z"}};
    for (int i = 0; i < 48; ++i)
        gcal.put_event(
            ADA, {{"id", "good" + std::to_string(i)}, {"summary", "Good"}, {"start", start}, {"end", end}});
    // The explicit length 3 keeps the zero byte; built from the literal alone, the string would
    // end after "a". PostgreSQL text can't hold a zero byte, so the title has to be changed before
    // it is stored.
    gcal.put_event(ADA, {{"id", "nul"}, {"summary", std::string("a\0b", 3)}, {"start", start}, {"end", end}});
    // Second 60 exists only as a leap second, so a search stepping through ordinary seconds finds
    // no match and has no natural end. The next event fails differently: its FREQ is not one the
    // iCalendar standard knows.
    gcal.put_event(ADA, {{"id", "leap"},
                         {"summary", "Leap"},
                         {"recurrence", {"RRULE:FREQ=SECONDLY;BYSECOND=60"}},
                         {"start", start},
                         {"end", end}});
    gcal.put_event(ADA, {{"id", "foo"}, {"recurrence", {"RRULE:FREQ=FOO"}}, {"start", start}, {"end", end}});
    gcal.put_event("later", {{"id", "after"}, {"summary", "After"}, {"start", start}, {"end", end}});
    // A title that would show reversed or ring the terminal is taken with its controls as marks.
    gcal.put_event(ADA,
                   {{"id", "bidi"}, {"summary", "Pay\u202Eroll\x1b\x07"}, {"start", start}, {"end", end}});
    // The account row and its token are put in place directly, which spares the headless program a
    // consent. The token must come from the fake, which has to recognize it when the program
    // exchanges it for an access token.
    scalar(
        "insert into google_accounts (email, organization_id, workspace_domain) values ($1, $2, '') "
        "returning email",
        {db::param(ADA), db::param(organization)});
    google::FileTokenStore(home / ".pelko" / "dev-google-tokens.json")
        .save(ADA, google.issue_refresh_token());

    Program program(headless_options());
    ASSERT_TRUE(program.wait_ready()) << program.err();
    ok(program, "google_sync_now", {{"organizationId", organization}});
    // Counts events by title over March 2026, so a missing event and one stored twice both show up
    // as a wrong number.
    const auto titles = [&] {
        std::map<std::string, int> out;
        for (const Json& o : ok(program, "calendar_list_events",
                                {{"organizationId", organization},
                                 {"from", "2026-03-01T00:00:00Z"},
                                 {"to", "2026-04-01T00:00:00Z"}}))
            ++out[o["title"].get<std::string>()];
        return out;
    };
    // The two events with bad rules are absent. The zero byte became U+FFFD, the direction
    // override became a readable mark, and escape and bell became their control pictures. The
    // literal is split before "b" because b is a hex digit and would be read as part of the \xBD
    // escape.
    EXPECT_EQ(titles(), (std::map<std::string, int>{{"Good", 48},
                                                    {"a\xEF\xBF\xBD"
                                                     "b",
                                                     1},
                                                    {"Pay[U+202E]roll\u241B\u2407", 1},
                                                    {"After", 1}}));
    Json accounts = ok(program, "google_list_accounts", {{"organizationId", organization}});
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_FALSE(accounts[0]["lastSyncAt"].is_null());
    // A null error becomes an empty string, so the check below fails with a message instead of
    // throwing on a null.
    const std::string error =
        accounts[0]["syncError"].is_string() ? accounts[0]["syncError"].get<std::string>() : "";
    // `rfind` with position 0 matches only at the start, so this is a prefix test. The 2 are the
    // events with bad rules; the two with altered titles were taken and do not count.
    EXPECT_EQ(error.rfind("2 items from Google not taken; event ", 0), 0u) << error;
    // The refused events still have rows, each carrying its own error.
    EXPECT_EQ(
        scalar(
            "select string_agg(google_id, ',' order by google_id) from events where sync_error is not null"),
        "foo,leap");

    // A row stored as given by an older build: every listing leaves it out and answers.
    scalar(
        "update events set rrule = 'FREQ=SECONDLY;BYSECOND=60', sync_error = null, deleted_at = null "
        "where google_id = 'leap' returning id");
    // The four are distinct titles, not events: Good, the two altered ones and After. The time
    // limit matters as much as the result, because expanding the stored rule without a bound would
    // hold up the listing.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(titles().size(), 4u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // A sync with that row in place must also come back, and must not bring the event into the
    // listing.
    ok(program, "google_sync_now", {{"organizationId", organization}});
    EXPECT_EQ(titles().size(), 4u);
    EXPECT_TRUE(program.running()) << program.err();
}

// One calendar the user lost access to (403 on every listing) among others, pulled by the real
// program: the calendars after it arrive, it is named in the account's error and asked again after
// its pause; a page cut short costs its calendar alone and names it; a token that expires in the
// middle is renewed and the pull goes on; a calendar the whole list no longer names is removed.
TEST_F(GoogleProgram, OneCalendarThatFailsCostsOnlyItselfAndArrivesOnceMended) {
    const std::string team = "team@group.example.com";
    const std::string later = "later@group.example.com";
    const std::string gone = "gone@group.example.com";
    gcal.set_calendar({{"id", ADA}, {"summary", "Ada"}, {"accessRole", "owner"}, {"primary", true}});
    gcal.set_calendar({{"id", team}, {"summary", "Team"}, {"accessRole", "reader"}});
    gcal.set_calendar({{"id", later}, {"summary", "Later"}, {"accessRole", "owner"}});
    gcal.set_calendar({{"id", gone}, {"summary", "Gone"}, {"accessRole", "reader"}});
    // Puts an event at the same hour in the given calendar; the title alone tells the events
    // apart.
    const auto put = [&](const std::string& calendar, const std::string& title) {
        gcal.put_event(calendar, {{"summary", title},
                                  {"start", {{"dateTime", "2026-03-02T09:00:00Z"}}},
                                  {"end", {{"dateTime", "2026-03-02T09:30:00Z"}}}});
    };
    put(ADA, "Ada 1");
    put(team, "Team 1");
    put(later, "Later 1");
    put(gone, "Gone 1");
    scalar(
        "insert into google_accounts (email, organization_id, workspace_domain) values ($1, $2, '') "
        "returning email",
        {db::param(ADA), db::param(organization)});
    google::FileTokenStore(home / ".pelko" / "dev-google-tokens.json")
        .save(ADA, google.issue_refresh_token());
    // Calendar ids are percent-encoded in request paths. Faults are set with this part of the
    // path, while requests are counted by the whole path, with /calendar/v3 in front.
    const std::string team_events = "/calendars/team%40group.example.com/events";
    const std::string later_events = "/calendars/later%40group.example.com/events";
    // Set for far more requests than the test makes, so it lasts until the faults are cleared.
    gcal.fault("GET", team_events, test::fault_answer(test::Fault::Forbidden, {}), 1000);

    Program program(headless_options());
    ASSERT_TRUE(program.wait_ready()) << program.err();
    // Sorted, so the order of the listing doesn't matter, and kept as a list so that a duplicate
    // would show.
    const auto titles = [&] {
        std::vector<std::string> out;
        for (const Json& o : ok(program, "calendar_list_events",
                                {{"organizationId", organization},
                                 {"from", "2026-03-01T00:00:00Z"},
                                 {"to", "2026-04-01T00:00:00Z"}}))
            out.push_back(o["title"].get<std::string>());
        std::sort(out.begin(), out.end());
        return out;
    };
    // Gives "-" when there is no error, and also when the organization doesn't have exactly one
    // account.
    const auto account_error = [&] {
        Json accounts = ok(program, "google_list_accounts", {{"organizationId", organization}});
        return accounts.size() == 1 && accounts[0]["syncError"].is_string()
                   ? accounts[0]["syncError"].get<std::string>()
                   : std::string("-");
    };
    // Gives "-" for a calendar without a stored sync token, meaning that no pull of it has
    // completed.
    const auto token_of = [&](const std::string& calendar) {
        return scalar("select coalesce(google_sync_token, '-') from calendars where google_calendar_id = $1",
                      {db::param(calendar)});
    };
    // Moves every retry time into the past instead of waiting for the pauses to run out.
    const auto pauses_over = [&] {
        pool.acquire()->exec("update unit_marks set retry_at = now() - interval '1 second'");
    };

    ok(program, "google_sync_now", {{"organizationId", organization}});
    EXPECT_EQ(titles(), (std::vector<std::string>{"Ada 1", "Gone 1", "Later 1"}));
    std::string error = account_error();
    EXPECT_EQ(error.rfind(
                  "calendar Team (team@group.example.com): its events could not be listed: 403 Forbidden", 0),
              0u)
        << error;
    EXPECT_EQ(token_of(team), "-");
    // Kept to compare with after the next sync: an unchanged count shows the paused calendar was
    // left alone.
    const std::size_t team_asked = google.http().count("GET", "/calendar/v3" + team_events);

    // Within its pause the calendar is not asked again. Then: a cut page on another calendar, a
    // token that dies in the middle, a calendar dropped from the list.
    put(ADA, "Ada 2");
    put(later, "Later 2");
    // Kept to show that the broken page doesn't move the token. If it did, the next pull would
    // start after "Later 2" and miss it.
    const std::string later_token = token_of(later);
    // The body holds an item "x" but breaks off, so neither that item nor "Later 2" may appear in
    // the titles after this sync.
    gcal.fault("GET", later_events,
               test::fault_answer(test::Fault::CutBody,
                                  test::FakeResponse::json(200, R"({"items":[{"id":"x","summary":"x"}]})")),
               1);
    // A single 401 on the listing: the program has to refresh its access token once and ask again,
    // which is how "Ada 2" still arrives in the same sync.
    gcal.fault("GET", "/calendars/ada%40example.com/events",
               test::fault_answer(test::Fault::Unauthorized, {}), 1);
    gcal.remove_calendar(gone);
    const std::size_t refreshes = google.grants("refresh_token").size();
    ok(program, "google_sync_now", {{"organizationId", organization}});
    EXPECT_EQ(google.grants("refresh_token").size(), refreshes + 1);
    EXPECT_EQ(google.http().count("GET", "/calendar/v3" + team_events), team_asked);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Ada 1", "Ada 2", "Later 1"}));
    error = account_error();
    EXPECT_EQ(error.rfind("2 calendars not pulled; ", 0), 0u) << error;
    // One row per calendar that failed, ordered by unit, so later comes before team. The account's
    // error is the count followed by the team calendar's reason, so cutting off the prefix leaves
    // exactly the text expected in the team's row.
    EXPECT_EQ(
        scalar("select string_agg(unit || ': ' || reason, ' | ' order by unit) from unit_marks"),
        "later@group.example.com: calendar Later (later@group.example.com): its events could not be listed: "
        "the answer broke off before its end | team@group.example.com: " +
            error.substr(std::string("2 calendars not pulled; ").size()));
    EXPECT_EQ(token_of(later), later_token);
    EXPECT_EQ(scalar("select count(*) from calendars where google_calendar_id = $1", {db::param(gone)}), "0");

    // Access given back: after its pause every calendar arrives and the account's error clears.
    gcal.clear_faults();
    put(team, "Team 2");
    // Both failed calendars are still within their pause and would be skipped by the sync without
    // this.
    pauses_over();
    ok(program, "google_sync_now", {{"organizationId", organization}});
    EXPECT_EQ(titles(),
              (std::vector<std::string>{"Ada 1", "Ada 2", "Later 1", "Later 2", "Team 1", "Team 2"}));
    EXPECT_EQ(account_error(), "-");
    // A successful pull removes the calendar's mark, and with no marks left the account shows no
    // error.
    EXPECT_EQ(scalar("select count(*) from unit_marks"), "0");
    EXPECT_NE(token_of(team), "-");
    EXPECT_TRUE(program.running()) << program.err();
}

TEST_F(GoogleProgram, EnablingMailConsentsInTheBrowserAndSeedsInTheBackground) {
    // The fake grants these scopes at consent. The last one, gmail.modify, is the one that covers
    // the mailbox.
    google.set_granted_scope(
        "openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/calendar "
        "https://www.googleapis.com/auth/gmail.modify");
    // Declared before the program, so it is destroyed after it and can answer for as long as the
    // program runs.
    test::FakeGmail gmail{google};
    gmail.set_history_id("4200");
    gmail.add_label({{"id", "INBOX"}, {"name", "INBOX"}, {"type", "system"}});
    gmail.add_message("t1", "m1", test::mail_fixture("plain"));
    gmail.add_message("t2", "m2", test::mail_fixture("alternative"));
    auto program = std::make_unique<Program>(options());
    ASSERT_TRUE(program->wait_ready()) << program->err();
    test::EventsClient events(program->environment(), home / "events.jsonl");

    // No account exists yet and no email is passed, so the address in the answer comes from the
    // consent itself.
    Json account = ok(*program, "gmail_enable", {{"organizationId", organization}});
    ASSERT_EQ(account.value("email", ""), ADA) << program->err() << test::read_file(home / "browser.log");
    EXPECT_EQ(account["gmailEnabled"], true);

    // The answer comes before the seed: the mailbox arrives behind it, and is announced.
    ASSERT_TRUE(test::eventually(
        [&] {
            // Waits for both the threads and the history id, since either could be stored first.
            // With no rows yet `string_agg` gives null, which `scalar` turns into "<null>", and
            // the comparison is simply false.
            return scalar(
                       "select string_agg(id, ',' order by id) from email_threads where account_email = "
                       "'ada@example.com'") == "t1,t2" &&
                   scalar("select gmail_history_id from google_accounts") == "4200";
        },
        std::chrono::seconds(60)))
        << program->err();
    EXPECT_EQ(scalar("select count(*) from email_messages"), "2");
    // PostgreSQL writes a plain boolean as "t"; the "true" expected in other checks comes from
    // their cast to text.
    EXPECT_EQ(scalar("select gmail_sync_error is null from google_accounts"), "t");
    EXPECT_TRUE(test::eventually([&] { return !events.payloads_of("email://changed").empty(); },
                                 std::chrono::seconds(60)));
}

// Headless there is no browser to open: the consent page reaches a client on the events stream
// instead, as sign-in's does, and the consent finished in a browser elsewhere ends at the loopback
// receiver as it would on the desktop. Both commands that ask for consent take that path.
TEST_F(GoogleProgram, HeadlessTheConsentPageGoesToTheEventsStreamAndTheRedirectFinishesIt) {
    // Covers both cases below: calendar for the connect, gmail.modify for the mailbox.
    google.set_granted_scope(
        "openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/calendar "
        "https://www.googleapis.com/auth/gmail.modify");
    gcal.set_calendar({{"id", ADA}, {"summary", "Ada"}, {"accessRole", "owner"}, {"primary", true}});
    test::FakeGmail gmail{google};
    gmail.set_history_id("4200");
    gmail.add_label({{"id", "INBOX"}, {"name", "INBOX"}, {"type", "system"}});
    auto program = std::make_unique<Program>(headless_options());
    ASSERT_TRUE(program->wait_ready()) << program->err();
    test::ProgramEvents events(*program);

    struct Case {
        const char* command;
        Json args;
        const char* scope_part;  // in the consent URL's scope
    };
    const Case cases[] = {
        {"google_connect", {{"organizationId", organization}}, "auth%2Fcalendar"},
        {"gmail_enable", {{"organizationId", organization}, {"email", ADA}}, "auth%2Fgmail.modify"},
    };
    // Number of consent URLs handled so far, and so the index of the next one. The events of the
    // first command stay in the list while the second one runs.
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // The command answers only once consent is finished, so it waits on its own thread while
        // this one plays the user.
        auto answered =
            std::async(std::launch::async, [&] { return test::tavlin_ipc(*program, c.command, c.args); });
        ASSERT_TRUE(events.wait_until("google://auth-url", [&](const auto& urls) {
            return urls.size() > seen;
        })) << program->err();
        const std::string consent = events.payloads("google://auth-url")[seen].get<std::string>();
        ++seen;
        EXPECT_EQ(consent.rfind(google.base_url() + "/o/oauth2/v2/auth?", 0), 0u) << consent;
        EXPECT_NE(consent.find(c.scope_part), std::string::npos) << consent;
        // `seen` was already raised, so this case's text is at `seen - 1`.
        ASSERT_TRUE(events.wait_until("google://open-failed",
                                      [&](const auto& texts) { return texts.size() >= seen; }));
        EXPECT_EQ(events.payloads("google://open-failed")[seen - 1],
                  "there is no desktop session to open " + consent + " in");

        // Must come before `get`, which would otherwise wait for an answer that depends on this
        // visit.
        google.browse(consent);
        test::IpcAnswer answer = answered.get();
        ASSERT_TRUE(answer.ok) << answer.value.dump() << program->err();
        EXPECT_EQ(answer.value.value("email", ""), ADA);
    }
    EXPECT_EQ(scalar("select gmail_enabled::text from google_accounts where email = 'ada@example.com'"),
              "true");
    EXPECT_TRUE(Json::parse(test::read_file(home / ".pelko" / "dev-google-tokens.json")).contains(ADA));
}

// Two programs of one user (each its own data folder, one home) disconnect sixty accounts at
// once, three callers each: every disconnect rewrites the shared token file, and none may bring
// back an entry another one removed. The folder of the file is the user's alone.
TEST_F(GoogleProgram, ParallelDisconnectsOfTwoProgramsLeaveNoTokenBehind) {
    // Each caller takes every sixth account, starting at its own number: caller 1 takes 1, 7, 13
    // and so on up to 55. That makes ten each with no overlap, so each account is disconnected
    // exactly once.
    constexpr int ACCOUNTS = 60;
    constexpr int CALLERS = 6;
    Json tokens = Json::object();
    for (int index = 0; index < ACCOUNTS; ++index) {
        const std::string email = "user" + std::to_string(index) + "@example.com";
        tokens[email] = google.issue_refresh_token();
        scalar("insert into google_accounts (email, organization_id) values ($1, $2::uuid) returning email",
               {db::param(email), db::param(organization)});
    }
    fs::create_directories(home / ".pelko");
    // Opened to others on purpose, so that the check at the end shows the program narrowed it.
    // Setting the mode explicitly makes the start independent of the umask.
    fs::permissions(home / ".pelko", fs::perms(0755), fs::perm_options::replace);
    test::write_file(home / ".pelko" / "dev-google-tokens.json", tokens.dump());

    auto first = std::make_unique<Program>(headless_options());
    // Shares the home through the HOME variable only and leaves `home` in the options unset,
    // unlike the first program.
    Program::Options other;
    other.env = google_env();
    other.env["HOME"] = home.string();
    auto second = std::make_unique<Program>(other);
    ASSERT_TRUE(first->wait_ready()) << first->err();
    ASSERT_TRUE(second->wait_ready()) << second->err();

    std::vector<std::future<std::vector<std::string>>> callers;
    for (int caller = 0; caller < CALLERS; ++caller) {
        const Program& program = caller % 2 == 0 ? *first : *second;
        // `caller` is captured by value because the loop changes it while the threads run.
        // Failures are collected and returned, so they are checked on the test's own thread.
        callers.push_back(std::async(std::launch::async, [&program, caller] {
            std::vector<std::string> failures;
            for (int index = caller; index < ACCOUNTS; index += CALLERS) {
                const std::string email = "user" + std::to_string(index) + "@example.com";
                test::IpcAnswer answer = test::tavlin_ipc(program, "google_disconnect", {{"email", email}});
                if (!answer.ok || !answer.value.is_null())
                    failures.push_back(email + ": " + answer.value.dump());
            }
            return failures;
        }));
    }
    // `get` waits for each caller, so all disconnects are over before the file and the tables are
    // read.
    for (auto& caller : callers) EXPECT_EQ(caller.get(), std::vector<std::string>{});

    // A program that wrote back a copy read before another's removal would leave that entry here.
    // The exact text "{}" rules out a single leftover.
    EXPECT_EQ(test::read_file(home / ".pelko" / "dev-google-tokens.json"), "{}");
    EXPECT_EQ(scalar("select count(*) from google_accounts"), "0");
    EXPECT_EQ(google.revocations().size(), static_cast<std::size_t>(ACCOUNTS));
    // Only the owner's read, write and search bits remain of the 0755 set above.
    EXPECT_EQ(fs::status(home / ".pelko").permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace google_program_test
}  // namespace pelko
