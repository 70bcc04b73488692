// The calendar tools as the router runs them, against the real database: the frame, the answers
// the front end's commands give, the creation defaults, the scope word, and the organisation of
// the session as the limit of every id.

#include "calendar/calendar_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>

#include "calendar/commands.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "tool_listing.hpp"
#include "workspace/workspace.hpp"
#include "workspace_world.hpp"

namespace pelko::mcp_native {
namespace calendar_tools_test {

using json::Json;

// Fixture with two organisations in one database. Tool calls carry a session that names a
// workspace, and the organisation follows from that workspace; the tools' arguments never name
// one. Tests run a tool, then compare its answer with the front end's command, the stored rows and
// the number of change events.
class CalendarTools : public test::WorkspaceWorld {
protected:
    // The organisation that the session's workspace is put into, and its one calendar at the start
    // of a test.
    std::string org_id;
    std::string calendar_id;
    // A second organisation with a workspace, a calendar and an event of its own.
    std::string other_org_id;
    // Lets a test open a session on the other side, to show that the ids refused here do work
    // there.
    std::string other_workspace_id;
    std::string other_calendar_id;
    std::string other_event_id;

    void SetUp() override {
        // Has to come first: the pool, the workspace and the home directory used below are
        // inherited.
        WorkspaceWorld::SetUp();
        // The test's name becomes part of both organisation keys, so that no two tests of this
        // fixture ask for the same organisation.
        const std::string test_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        org_id = workspace::ensure_organization(pool, "org_cal_a_" + test_name, "A").id;
        other_org_id = workspace::ensure_organization(pool, "org_cal_b_" + test_name, "B").id;
        // The inherited workspace is moved into the first organisation. Without this, session()
        // would lead to some other organisation and calendar_id would answer as not found.
        pool.acquire()->exec("update workspaces set organization_id = $2 where id = $1",
                             {db::param(workspace_id), db::param(org_id)});
        other_workspace_id = scalar(
            "insert into workspaces (organization_id, name, root_path) values ($1, 'B', $2) returning id",
            {db::param(other_org_id), db::param((home / "b").string())});
        calendar_id = add_calendar(org_id, "Work");
        other_calendar_id = add_calendar(other_org_id, "Theirs");
        // Chosen to be caught if the organisation limit were missing: the date lies inside the
        // June windows that the tests list, and the title contains the word "board" that they
        // search for.
        other_event_id =
            add_event(other_calendar_id, "Their board", "2026-06-10T09:00:00Z", "2026-06-10T10:00:00Z");
    }

    // Writes the row directly and not through a tool, so set-up sends no change event and
    // changes() starts at zero. The calendar is marked as the default one, so a test that needs a
    // second, ordinary calendar creates it through the tool.
    std::string add_calendar(const std::string& organization, const std::string& name) {
        return scalar(
            "insert into calendars (organization_id, name, color, is_default) values ($1, $2, 'teal', true) "
            "returning id",
            {db::param(organization), db::param(name)});
    }

    // Makes three kinds of row. With the times alone it is a single event, and with rrule a
    // series. With series and original it is an override: a moved occurrence that names its series
    // and the start it would have had.
    std::string add_event(const std::string& calendar, const std::string& title, const std::string& starts,
                          const std::string& ends, const std::optional<std::string>& rrule = std::nullopt,
                          const std::optional<std::string>& series = std::nullopt,
                          const std::optional<std::string>& original = std::nullopt) {
        return scalar(
            "insert into events (calendar_id, title, starts_at, ends_at, rrule, recurring_event_id, "
            "original_starts_at) values ($1, $2, $3, $4, $5, $6, $7) returning id",
            {db::param(calendar), db::param(title), db::param(starts), db::param(ends), rrule, series,
             original});
    }

    // Holds a thread id and a workspace id but no organisation, so each tool has to look that up.
    SessionCtx session() const { return SessionCtx{"01JTHREAD0000000000000CAL1", workspace_id}; }

    // Every column of every calendar and event row: a refused change leaves it equal.
    std::string snapshot() {
        // Rows are ordered by id so that equal data gives equal text. json_agg gives null for an
        // empty table, and a null operand would make the whole concatenation null, hence the
        // coalesce. There is no filter on deleted_at, so a row that was merely marked as deleted
        // shows up as a change too.
        return scalar(
            "select (select coalesce(json_agg(to_jsonb(c) order by c.id), '[]') from calendars c)::text || "
            "(select coalesce(json_agg(to_jsonb(e) order by e.id), '[]') from events e)::text");
    }

    // A running total since the start of the test, not the number since the last call. Tests
    // therefore expect the sum of the changes so far, and a refused call must leave the number as
    // it was.
    int changes() {
        const std::vector<std::string> names = front_events();
        return static_cast<int>(std::count(names.begin(), names.end(), calendar::EVENTS_CHANGED));
    }

    // The front end's command as its dispatcher runs it, on the same database.
    Json ipc(const std::string& name, Json args) {
        // App and registry are built anew for each command, but the pool is the fixture's own, so
        // the command reads the same rows as the tools.
        App app;
        app.manage(std::make_shared<AppState>(AppState{pool}));
        ipc::Registry registry;
        calendar::register_commands(registry);
        const ipc::Registry::Entry* entry = registry.find(name);
        EXPECT_NE(entry, nullptr) << name;
        ipc::Answer answer;
        // The callback writes into a local variable that is read right after run_handler, so the
        // handler has to answer before run_handler returns.
        ipc::Invocation invocation{
            name, std::move(args), [&answer](ipc::Answer a) { answer = std::move(a); }, {}};
        ipc::run_handler(app, entry->handler, invocation);
        EXPECT_TRUE(answer.ok) << name << ": " << answer.value;
        return Json::parse(answer.value.dump());
    }
};

// ---- The frame ----

TEST_F(CalendarTools, EachToolReadsItsArgumentsThenTheSessionThenItsIds) {
    const std::string read_failure = "-32602: failed to deserialize parameters: ";
    const std::string no_session = "-32603: missing session context";
    // A real event, so that the well-formed update and delete calls below would have something to
    // change if the session check let them through.
    const std::string event_id =
        add_event(calendar_id, "Mine", "2026-06-01T09:00:00Z", "2026-06-01T10:00:00Z");
    // Each set of arguments fails one step later than the one before. A missing field is reported
    // even without a session, so reading comes first. Well-formed arguments then fail on the
    // session, and a malformed id is reported only once the session is a good one.
    struct Case {
        const char* tool;
        Json missing;          // lacks a required field: fails before the session is looked at
        const char* field;     // that field
        Json valid;            // well-formed arguments: fail without a session
        Json bad_id;           // an id that is not a UUID, with its blanks
        const char* id_error;  // the answer to it
    };
    // Marks a check that does not apply: calendar_list_calendars has no required field, and the
    // tools that take no id have no bad_id.
    const Json none = nullptr;
    // The bad create arguments also hold "x" and "y" as times, yet the id is what gets reported,
    // so ids are read before times. The message quotes the id with its blanks: " abc " leaves two
    // spaces after the colon.
    const Case cases[] = {
        {"calendar_list_events",
         {{"from", "2026-06-01T00:00:00Z"}},
         "to",
         {{"from", "2026-06-01T00:00:00Z"}, {"to", "2026-07-01T00:00:00Z"}},
         none,
         ""},
        {"calendar_search_events", Json::object(), "query", {{"query", "board"}}, none, ""},
        {"calendar_list_calendars", none, "", Json::object(), none, ""},
        {"calendar_create_event",
         Json::object(),
         "calendar_id",
         {{"calendar_id", calendar_id},
          {"title", "T"},
          {"starts_at", "2026-06-01T09:00:00Z"},
          {"ends_at", "2026-06-01T10:00:00Z"}},
         {{"calendar_id", " abc "}, {"title", "T"}, {"starts_at", "x"}, {"ends_at", "y"}},
         "-32602: invalid uuid for calendarId:  abc "},
        {"calendar_update_event",
         {{"title", "T"}},
         "event_id",
         {{"event_id", event_id}},
         {{"event_id", " abc "}},
         "-32602: invalid uuid for eventId:  abc "},
        {"calendar_delete_event",
         {{"scope", "all"}},
         "event_id",
         {{"event_id", event_id}},
         {{"event_id", "abc"}},
         "-32602: invalid uuid for eventId: abc"},
        {"calendar_create_calendar",
         {{"name", "N"}},
         "color",
         {{"name", "N"}, {"color", "#347BFA"}},
         none,
         ""},
        {"calendar_update_calendar",
         {{"name", "N"}},
         "calendar_id",
         {{"calendar_id", calendar_id}},
         {{"calendar_id", "\tabc"}},
         "-32602: invalid uuid for calendarId: \tabc"},
        {"calendar_delete_calendar",
         Json::object(),
         "calendar_id",
         {{"calendar_id", calendar_id}},
         {{"calendar_id", "abc "}},
         "-32602: invalid uuid for calendarId: abc "},
    };
    // Taken once the set-up rows are in, so that equality at the end means none of the refused
    // calls wrote anything.
    const std::string before = snapshot();
    // A well-formed UUID with no workspace behind it, so it is the lookup that fails and not the
    // reading of the id.
    const SessionCtx unknown_workspace{"01JTHREAD0000000000000CAL2", "00000000-0000-4000-8000-0000000000ff"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        if (!c.missing.is_null()) {
            EXPECT_EQ(failure(call(c.tool, std::nullopt, c.missing)),
                      read_failure + "missing field `" + c.field + "`");
        }
        EXPECT_EQ(failure(call(c.tool, std::nullopt, c.valid)), no_session);
        EXPECT_EQ(failure(call(c.tool, unknown_workspace, c.valid)),
                  "-32603: workspace not found: 00000000-0000-4000-8000-0000000000ff");
        if (!c.bad_id.is_null()) {
            EXPECT_EQ(failure(call(c.tool, session(), c.bad_id)), c.id_error);
        }
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(changes(), 0);
}

// ---- Reading ----

TEST_F(CalendarTools, ListAndSearchAnswerWhatTheFrontEndsCommandsAnswer) {
    add_event(calendar_id, "Board meeting", "2026-06-03T09:00:00Z", "2026-06-03T10:00:00Z");
    // 5 January 2026 is a Monday, and the series has no end. Inside the June window it falls on
    // the 1st, 8th, 15th, 22nd and 29th, which makes five occurrences.
    const std::string weekly = add_event(calendar_id, "Standup board", "2026-01-05T08:00:00Z",
                                         "2026-01-05T08:15:00Z", "FREQ=WEEKLY;BYDAY=MO");
    // The original start is exactly the time the series gives for 8 June, so this row takes the
    // place of that occurrence. If the two did not match, the listing would show both and count
    // seven instead of six.
    add_event(calendar_id, "Moved standup", "2026-06-08T09:00:00Z", "2026-06-08T09:15:00Z", std::nullopt,
              weekly, "2026-06-08T08:00:00Z");
    // Starts after the window closes on 1 July and must not be listed.
    add_event(calendar_id, "Outside", "2026-07-03T09:00:00Z", "2026-07-03T10:00:00Z");

    // The offset counts: midnight at +02:00 opens the window at 22:00 UTC on 31 May. The tool has
    // to accept offsets as well as Z.
    const Json window = {{"from", "2026-06-01T00:00:00+02:00"}, {"to", "2026-07-01T00:00:00Z"}};
    const Json listed = ok(call("calendar_list_events", session(), window));
    ASSERT_TRUE(listed.is_array());
    EXPECT_EQ(listed.size(), 6u) << listed;  // one event, five Mondays (one moved); not theirs
    // The front end names the organisation itself, while the tool takes it from the session; with
    // the same window both must give the same answer.
    EXPECT_EQ(listed, ipc("calendar_list_events",
                          {{"organizationId", org_id}, {"from", window["from"]}, {"to", window["to"]}}));
    for (const Json& occurrence : listed) EXPECT_NE(occurrence["title"], "Their board");

    // Finds "Board meeting" and "Standup board", so case does not matter, and the series counts
    // once and not once per occurrence. "Their board" matches the word as well but belongs to the
    // other organisation.
    const Json found = ok(call("calendar_search_events", session(), {{"query", "board"}}));
    EXPECT_EQ(found.size(), 2u) << found;
    EXPECT_EQ(found, ipc("calendar_search_events", {{"organizationId", org_id}, {"query", "board"}}));

    const Json calendars = ok(call("calendar_list_calendars", session()));
    // The front end's counterpart goes by another name. With a calendar already present, both give
    // that one calendar.
    EXPECT_EQ(calendars, ipc("calendar_ensure_calendars", {{"organizationId", org_id}}));
    ASSERT_EQ(calendars.size(), 1u);
    EXPECT_EQ(calendars[0]["id"], calendar_id);

    // A date without a time is refused. rfind from position 0 can only match at the very start, so
    // a result of 0 means that the message begins with this text; the detail after it is not
    // compared.
    EXPECT_EQ(failure(call("calendar_list_events", session(),
                           {{"from", "2026-06-01"}, {"to", "2026-07-01T00:00:00Z"}}))
                  .rfind("-32602: invalid from timestamp '2026-06-01': ", 0),
              0u);
    // 02:00 at +02:00 is 00:00 UTC, so both ends are the same instant although their texts differ.
    // The comparison is made on instants, and an empty window is refused.
    EXPECT_EQ(failure(call("calendar_list_events", session(),
                           {{"from", "2026-06-19T02:00:00+02:00"}, {"to", "2026-06-19T00:00:00Z"}})),
              "-32602: 'to' must be after 'from'");
    // Neither reading nor a refused read may tell the front end of a change.
    EXPECT_EQ(changes(), 0);
}

// ---- Creation ----

TEST_F(CalendarTools, CreationTakesTheDefaultsAndWrapsTheAttendees) {
    // The blanks around the calendar id are accepted here, and the null description counts as not
    // sent. The second attendee has a leading blank on purpose: the expected row below shows that
    // it is stored as it came.
    const Json answer = ok(call("calendar_create_event", session(),
                                {{"calendar_id", "  " + calendar_id + " "},
                                 {"title", "Review"},
                                 {"starts_at", "2026-06-04T09:00:00Z"},
                                 {"ends_at", "2026-06-04T10:00:00Z"},
                                 {"description", nullptr},
                                 {"attendees", {"ana@example.com", " bo@example.com"}}}));
    ASSERT_TRUE(answer.is_object());
    // The answer holds the id and nothing else, so the defaults can only be checked on the stored
    // row. 36 is the length of a UUID with its hyphens.
    ASSERT_EQ(answer.size(), 1u) << answer;
    const std::string id = answer["eventId"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(changes(), 1);
    // Reads back what was not sent. Description and location become empty texts, the event is
    // opaque, is not an all-day one and uses the default reminders, while color and rrule stay
    // null. Each attendee is wrapped in an object with an email key.
    const Json row = Json::parse(scalar(
        "select json_build_object('description', description, 'location', location, 'allDay', is_all_day, "
        "'color', color, 'transparency', transparency, 'reminders', reminders, 'eventType', event_type, "
        "'attendees', attendees, 'rrule', rrule)::text from events where id = $1",
        {db::param(id)}));
    EXPECT_EQ(row, Json::parse(R"({"description":"","location":"","allDay":false,"color":null,
        "transparency":"opaque","reminders":{"useDefault":true},"eventType":"default",
        "attendees":[{"email":"ana@example.com"},{"email":" bo@example.com"}],"rrule":null})"));

    // The record's own refusals come before the operation; the operation's messages pass through.
    const std::string before = snapshot();
    // Valid as it stands, so a call that changes one key can be refused for that key alone.
    const Json base = {{"calendar_id", calendar_id},
                       {"title", "T"},
                       {"starts_at", "2026-06-04T09:00:00Z"},
                       {"ends_at", "2026-06-04T10:00:00Z"}};
    // Works on a copy, so base stays intact from one refusal to the next.
    const auto with = [&](const char* key, Json value) {
        Json arguments = base;
        arguments[key] = std::move(value);
        return failure(call("calendar_create_event", session(), arguments));
    };
    // is_all_day may be left out but may not be null, unlike the description above.
    EXPECT_EQ(with("is_all_day", nullptr),
              "-32602: failed to deserialize parameters: invalid type: null, expected a boolean");
    EXPECT_EQ(with("attendees", {1})
                  .rfind("-32602: failed to deserialize parameters: invalid type: integer `1`", 0),
              0u);
    // The attendees pass the reading of the arguments, being texts, and are refused by the
    // operation, with different messages for an empty text and for one that is not an address.
    EXPECT_EQ(with("attendees", {""}), "-32602: every attendee needs an email");
    EXPECT_EQ(with("attendees", {"ana@example.com", "Bo"}), "-32602: attendee 'Bo' is not an email address");
    // 101 is one over the limit. The addresses are all the same, and it is the number that gets
    // refused, not the repetition.
    EXPECT_EQ(with("attendees", Json(std::vector<std::string>(101, "a@example.com"))),
              "-32602: too many attendees (max 100)");
    // The argument is called starts_at, but the message says startsAt: it comes from the
    // operation, which uses the spelling of the front end's commands.
    EXPECT_EQ(with("starts_at", "soon").rfind("-32602: invalid startsAt timestamp 'soon': ", 0), 0u);
    EXPECT_EQ(with("calendar_id", "00000000-0000-4000-8000-00000000abcd"), "-32602: calendar not found");
    EXPECT_EQ(snapshot(), before);
    // Still the one change of the successful creation; the refusals have added none.
    EXPECT_EQ(changes(), 1);

    // A list that is sent but empty must be stored as an empty array and not as null.
    Json empty = base;
    empty["attendees"] = Json::array();
    const std::string second = ok(call("calendar_create_event", session(), empty))["eventId"];
    EXPECT_EQ(scalar("select attendees::text from events where id = $1", {db::param(second)}), "[]");
}

// The steps build on one another: a second calendar is created and hidden, then the default one is
// deleted, which passes the default on to the calendar that is left.
TEST_F(CalendarTools, CalendarsAreCreatedChangedAndDeletedInTheSessionsOrganisation) {
    const std::string created = ok(call("calendar_create_calendar", session(),
                                        {{"name", "  Family "}, {"color", "#347BFA"}}))["calendarId"];
    // The blanks around the name are gone, the organisation is the session's, and the calendar is
    // not the default one, since "Work" already is.
    EXPECT_EQ(
        scalar("select name || ' ' || color || ' ' || organization_id || ' ' || is_default from calendars "
               "where id = $1",
               {db::param(created)}),
        "Family #347BFA " + org_id + " false");
    // Only the visibility is sent; an update names the calendar and the fields to change.
    EXPECT_EQ(ok(call("calendar_update_calendar", session(), {{"calendar_id", created}, {"visible", false}})),
              Json::parse(R"({"updated":true})"));
    EXPECT_EQ(scalar("select visible::text from calendars where id = $1", {db::param(created)}), "false");
    EXPECT_EQ(ok(call("calendar_delete_calendar", session(), {{"calendar_id", calendar_id}})),
              Json::parse(R"({"deleted":true})"));
    // This was false right after the creation. Deleting the default calendar made the remaining
    // one the default, even though it is hidden.
    EXPECT_EQ(scalar("select is_default::text from calendars where id = $1", {db::param(created)}), "true");
    // One event each for the creation, the update and the deletion. The move of the default
    // belongs to the deletion and is not told separately.
    EXPECT_EQ(changes(), 3);
    // Deleting the same calendar again gives the answer for an id that does not exist, and no
    // event.
    EXPECT_EQ(failure(call("calendar_delete_calendar", session(), {{"calendar_id", calendar_id}})),
              "-32602: calendar not found");
    // A name made of blanks counts as empty, as names are trimmed. The expected text is split
    // after the last hex escape because an escape takes in all hex digits that follow it, and the
    // 200 would otherwise become part of it.
    EXPECT_EQ(failure(call("calendar_create_calendar", session(), {{"name", " "}, {"color", "#000"}})),
              "-32602: calendar name must be 1\xE2\x80\x93"
              "200 characters");
    EXPECT_EQ(changes(), 3);
}

// ---- Edits by scope ----

TEST(CalendarScope, TheWordIsComparedExactly) {
    // The word is neither trimmed nor lowercased, unlike the ids, whose surrounding blanks are
    // accepted. No word at all means all, but an empty one is refused.
    struct Case {
        std::optional<std::string> word;
        std::string outcome;
    };
    const Case cases[] = {
        {std::nullopt, "all"},
        {"all", "all"},
        {"this", "this"},
        {"following", "following"},
        {"All", "-32602: scope must be this|following|all, got All"},
        {" all", "-32602: scope must be this|following|all, got  all"},
        {"", "-32602: scope must be this|following|all, got "},
    };
    for (const Case& c : cases) {
        std::string outcome;
        try {
            // parse_scope either returns a scope or throws, and both ends are turned into text so
            // that one table covers them. The switch has no default: a scope outside the three
            // would leave the outcome empty and fail the comparison.
            switch (parse_scope(c.word)) {
                case calendar::EditScope::This:
                    outcome = "this";
                    break;
                case calendar::EditScope::Following:
                    outcome = "following";
                    break;
                case calendar::EditScope::All:
                    outcome = "all";
                    break;
            }
        } catch (const ToolFailure& e) {
            outcome = std::to_string(e.error().code) + ": " + e.error().message;
        }
        EXPECT_EQ(outcome, c.outcome) << c.word.value_or("<none>");
    }
    // Only wraps the texts: " b " keeps its blanks and is not checked for being an address. That
    // check comes later, in the operation, as the creation test shows.
    EXPECT_EQ(attendees_json({"a@x", " b "}), Json::parse(R"([{"email":"a@x"},{"email":" b "}])"));
    // No attendees give an empty array and not null.
    EXPECT_EQ(attendees_json({}), Json::array());
}

// An override is a row of its own that points to its series. Without a scope the edit means all,
// and for an override's id that is the series it belongs to, so the named row is not the one that
// changes.
TEST_F(CalendarTools, AnOverridesIdWithoutScopeEditsItsSeries) {
    const std::string series = add_event(calendar_id, "Standup", "2026-01-05T08:00:00Z",
                                         "2026-01-05T08:15:00Z", "FREQ=WEEKLY;BYDAY=MO");
    const std::string moved = add_event(calendar_id, "Moved", "2026-06-08T09:00:00Z", "2026-06-08T09:15:00Z",
                                        std::nullopt, series, "2026-06-08T08:00:00Z");
    // A refused scope word is answered before the event is looked at.
    EXPECT_EQ(failure(call("calendar_update_event", session(),
                           {{"event_id", "00000000-0000-4000-8000-00000000dead"}, {"scope", "All"}})),
              "-32602: scope must be this|following|all, got All");

    EXPECT_EQ(ok(call("calendar_update_event", session(),
                      {{"event_id", moved}, {"title", "Daily"}, {"attendees", {"c@example.com"}}})),
              Json::parse(R"({"updated":true})"));
    // The new title and attendees are on the series row. The comparison is on the text the
    // database returns, which has a blank after the colon.
    EXPECT_EQ(scalar("select title || ' ' || attendees::text from events where id = $1", {db::param(series)}),
              R"(Daily [{"email": "c@example.com"}])");
    // The override named in the call keeps its own title.
    EXPECT_EQ(scalar("select title from events where id = $1", {db::param(moved)}), "Moved");
    EXPECT_EQ(changes(), 1);

    // A null scope counts as no scope, so this too reaches the whole series through the override's
    // id.
    EXPECT_EQ(ok(call("calendar_delete_event", session(), {{"event_id", moved}, {"scope", nullptr}})),
              Json::parse(R"({"deleted":true})"));
    // Deletion marks the rows and does not remove them, so both are still there to be counted, the
    // series and its override.
    EXPECT_EQ(scalar("select count(*) from events where id in ($1, $2) and deleted_at is not null",
                     {db::param(series), db::param(moved)}),
              "2");
    EXPECT_EQ(changes(), 2);
    // A row marked as deleted answers like an id that never existed, and nothing further is told
    // to the front end.
    EXPECT_EQ(failure(call("calendar_delete_event", session(), {{"event_id", series}})),
              "-32602: event not found");
    EXPECT_EQ(changes(), 2);
}

// ---- Organisations ----

TEST_F(CalendarTools, AnotherOrganisationsIdsAnswerAsMissingAndChangeNothing) {
    const std::string before = snapshot();
    struct Case {
        const char* tool;
        Json arguments;
        std::string outcome;
    };
    // These ids exist, but in the other organisation. Each gets the same words as the id in the
    // last calendar_update_calendar row, which belongs to nobody, so the answer does not tell the
    // two situations apart. Events are tried with and without a scope, since a scope must not open
    // another way in.
    const Case cases[] = {
        {"calendar_create_event",
         {{"calendar_id", other_calendar_id},
          {"title", "T"},
          {"starts_at", "2026-06-04T09:00:00Z"},
          {"ends_at", "2026-06-04T10:00:00Z"}},
         "-32602: calendar not found"},
        {"calendar_update_event",
         {{"event_id", other_event_id}, {"title", "Mine now"}},
         "-32602: event not found"},
        {"calendar_update_event",
         {{"event_id", other_event_id}, {"scope", "this"}, {"occurrence_start", "2026-06-10T09:00:00Z"}},
         "-32602: event not found"},
        {"calendar_delete_event", {{"event_id", other_event_id}}, "-32602: event not found"},
        {"calendar_delete_event",
         {{"event_id", other_event_id}, {"scope", "following"}},
         "-32602: event not found"},
        {"calendar_update_calendar",
         {{"calendar_id", other_calendar_id}, {"name", "Mine now"}, {"visible", false}},
         "-32602: calendar not found"},
        {"calendar_update_calendar",
         {{"calendar_id", other_calendar_id}, {"name", "X"}},
         "-32602: calendar not found"},
        {"calendar_update_calendar",
         {{"calendar_id", "0b7c3e8a-53f0-4c53-9a53-53d1e5e0c053"}, {"name", "X"}},
         "-32602: calendar not found"},
        {"calendar_delete_calendar", {{"calendar_id", other_calendar_id}}, "-32602: calendar not found"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(call(c.tool, session(), c.arguments)), c.outcome) << c.tool;
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(changes(), 0);

    // The other organisation's own session reaches them.
    const SessionCtx theirs{"01JTHREAD0000000000000CAL3", other_workspace_id};
    // The same event id is accepted from a session of its own organisation, so the refusals above
    // came from the organisation and not from the ids.
    EXPECT_EQ(ok(call("calendar_update_event", theirs, {{"event_id", other_event_id}, {"title", "Board"}})),
              Json::parse(R"({"updated":true})"));
    // After the rename the search finds the event for its own side. The first organisation has no
    // events in this test, so for it the same word finds nothing.
    EXPECT_EQ(ok(call("calendar_search_events", theirs, {{"query", "board"}})).size(), 1u);
    EXPECT_EQ(ok(call("calendar_search_events", session(), {{"query", "board"}})), Json::array());
    EXPECT_EQ(changes(), 1);
}

// ---- Over the wire ----

namespace sdk {

// In alphabetical order, because the test compares this list with the server's listing as a
// sequence and not as a set.
const std::vector<std::string> CALENDAR_TOOLS{
    "calendar_create_calendar", "calendar_create_event",    "calendar_delete_calendar",
    "calendar_delete_event",    "calendar_list_calendars",  "calendar_list_events",
    "calendar_search_events",   "calendar_update_calendar", "calendar_update_event"};
// The tools that change nothing; the other six create, update or delete.
const std::set<std::string> READ_ONLY{"calendar_list_calendars", "calendar_list_events",
                                      "calendar_search_events"};

}  // namespace sdk

TEST_F(CalendarTools, TheSdkListsTheToolsWithSchemasAValidatorTakes) {
    // Checked before use, since the token is read through it below.
    auto loopback = mint_loopback(workspace_id, "01JTHREAD0000000000000CAL4");
    ASSERT_TRUE(loopback);
    // Samples for checking the schemas alone; no tool runs on them, so "a" is valid as a time here
    // although the tool would refuse it. calendar_list_calendars has no invalid sample because its
    // schema has no properties to break. In the second invalid update, visible is not part of that
    // schema, and the text in is_all_day is what breaks it.
    const Json samples = Json::parse(R"({
        "valid": {
            "calendar_list_events": [{"from": "a", "to": "b"}],
            "calendar_search_events": [{"query": "q"}],
            "calendar_list_calendars": [{}],
            "calendar_create_event": [{"calendar_id": "c", "title": "t", "starts_at": "s", "ends_at": "e"},
                                      {"calendar_id": "c", "title": "t", "starts_at": "s", "ends_at": "e",
                                       "description": null, "is_all_day": true, "attendees": ["a@x"], "rrule": null}],
            "calendar_update_event": [{"event_id": "e"}, {"event_id": "e", "scope": null, "is_all_day": null,
                                      "attendees": [], "occurrence_start": "s"}],
            "calendar_delete_event": [{"event_id": "e", "scope": "this"}],
            "calendar_create_calendar": [{"name": "n", "color": "#fff"}],
            "calendar_update_calendar": [{"calendar_id": "c", "visible": false, "name": null}],
            "calendar_delete_calendar": [{"calendar_id": "c"}]
        },
        "invalid": {
            "calendar_list_events": [{"from": "a"}],
            "calendar_search_events": [{"query": null}],
            "calendar_create_event": [{"calendar_id": "c", "title": "t", "starts_at": "s"},
                                      {"calendar_id": "c", "title": "t", "starts_at": "s", "ends_at": "e",
                                       "is_all_day": null},
                                      {"calendar_id": "c", "title": "t", "starts_at": "s", "ends_at": "e",
                                       "attendees": [1]}],
            "calendar_update_event": [{}, {"event_id": "e", "visible": 1, "is_all_day": "yes"}],
            "calendar_delete_event": [{"scope": "all"}],
            "calendar_create_calendar": [{"name": "n"}],
            "calendar_update_calendar": [{"calendar_id": "c", "visible": "no"}],
            "calendar_delete_calendar": [{"calendar_id": 1}]
        }
    })");
    auto lines = test::run_mcp_client(
        loopback->token,
        Json::array({Json{{"op", "connect"}}, Json{{"op", "list"}},
                     Json{{"op", "schemas"}, {"valid", samples["valid"]}, {"invalid", samples["invalid"]}},
                     Json{{"op", "close"}}}));
    ASSERT_EQ(lines.size(), 4u);
    const Json& tools = lines[1]["result"]["tools"];
    ASSERT_TRUE(tools.is_array()) << lines[1];
    std::vector<std::string> calendar_names;
    // The server may list other tools as well, so only names with the calendar prefix are kept, in
    // the order they came.
    for (const Json& tool : tools)
        if (tool["name"].get<std::string>().rfind("calendar_", 0) == 0)
            calendar_names.push_back(tool["name"]);
    EXPECT_EQ(calendar_names, sdk::CALENDAR_TOOLS);
    test::expect_group_listed(lines[1], lines[2],
                              std::set<std::string>(sdk::CALENDAR_TOOLS.begin(), sdk::CALENDAR_TOOLS.end()),
                              sdk::READ_ONLY);

    // The start that the next two schemas share, with its comma, so that the rest of the object
    // can be joined on as text.
    const std::string draft = R"("$schema":"https://json-schema.org/draft/2020-12/schema",)";
    // The optional fields may be null and default to null. is_all_day is the exception, a plain
    // boolean that defaults to false, which is why the creation test sees its null refused.
    EXPECT_EQ(test::tool_named(tools, "calendar_create_event")["inputSchema"], Json::parse("{" + draft + R"(
        "title":"CalendarCreateEvent","type":"object","properties":{
        "calendar_id":{"type":"string","description":"Calendar id to create the event in (from `calendar_list_calendars`)."},
        "title":{"type":"string"},
        "starts_at":{"type":"string","description":"Start, RFC3339."},
        "ends_at":{"type":"string","description":"End, RFC3339 (must be after start)."},
        "description":{"type":["string","null"],"default":null},
        "location":{"type":["string","null"],"default":null},
        "is_all_day":{"type":"boolean","default":false},
        "timezone":{"type":["string","null"],"default":null},
        "rrule":{"type":["string","null"],"description":"RFC5545 RRULE for a recurring event.","default":null},
        "attendees":{"type":["array","null"],"items":{"type":"string"},"description":"Attendee emails — Google emails them an invite.","default":null}},
        "required":["calendar_id","title","starts_at","ends_at"]})"));
    // Only the id is required. Here is_all_day may be null and defaults to null, since a default
    // of false could not be told apart from a request to turn it off.
    EXPECT_EQ(test::tool_named(tools, "calendar_update_event")["inputSchema"], Json::parse("{" + draft + R"(
        "title":"CalendarUpdateEvent","type":"object","properties":{
        "event_id":{"type":"string"},
        "scope":{"type":["string","null"],"description":"For a recurring series: \"this\", \"following\", or \"all\" (default).","default":null},
        "occurrence_start":{"type":["string","null"],"description":"For scope \"this\"/\"following\" on a series: the occurrence start (RFC3339).","default":null},
        "title":{"type":["string","null"],"default":null},
        "description":{"type":["string","null"],"default":null},
        "location":{"type":["string","null"],"default":null},
        "starts_at":{"type":["string","null"],"default":null},
        "ends_at":{"type":["string","null"],"default":null},
        "is_all_day":{"type":["boolean","null"],"default":null},
        "timezone":{"type":["string","null"],"default":null},
        "rrule":{"type":["string","null"],"description":"New RFC5545 RRULE (omit to keep the current recurrence).","default":null},
        "attendees":{"type":["array","null"],"items":{"type":"string"},"description":"Replacement attendee emails (omit to keep current).","default":null}},
        "required":["event_id"]})"));
    // A tool without arguments has the bare object schema, with neither $schema nor title.
    EXPECT_EQ(test::tool_named(tools, "calendar_list_calendars")["inputSchema"],
              Json::parse(R"({"type":"object","properties":{}})"));
}

TEST_F(CalendarTools, TheSdkCreatesListsAndIsRefusedWithTheCodesOfTheFrame) {
    auto loopback = mint_loopback(workspace_id, "01JTHREAD0000000000000CAL5");
    ASSERT_TRUE(loopback);
    // A title that is escaped differently at each of the answer's two levels of JSON.
    const std::string title = "Launch \"Q3\" \\ caf\xc3\xa9\t\x01";
    const Json create = {{"calendar_id", calendar_id},
                         {"title", title},
                         {"starts_at", "2026-06-05T09:00:00Z"},
                         {"ends_at", "2026-06-05T10:00:00Z"}};
    const Json window = {{"from", "2026-06-01T00:00:00Z"}, {"to", "2026-07-01T00:00:00Z"}};
    auto lines = test::run_mcp_client(
        loopback->token,
        Json::array(
            {Json{{"op", "connect"}},
             Json{{"op", "call"}, {"name", "calendar_create_event"}, {"arguments", create}},
             Json{{"op", "call"}, {"name", "calendar_list_events"}, {"arguments", window}},
             Json{{"op", "call"}, {"name", "calendar_create_event"}, {"arguments", Json::object()}},
             Json{{"op", "call"},
                  {"name", "calendar_update_calendar"},
                  {"arguments", {{"calendar_id", " nope"}}}},
             Json{{"op", "call"}, {"name", "calendar_delete_event"}, {"arguments", {{"event_id", "x "}}}},
             Json{{"op", "call"},
                  {"name", "calendar_delete_event"},
                  {"arguments", {{"event_id", other_event_id}, {"scope", ""}}}},
             Json{{"op", "call"},
                  {"name", "calendar_delete_event"},
                  {"arguments", {{"event_id", other_event_id}}}},
             Json{{"op", "close"}}}));
    ASSERT_EQ(lines.size(), 9u);
    ASSERT_EQ(lines[1]["ok"], true) << lines[1];
    EXPECT_EQ(lines[1]["result"]["isError"], false) << lines[1];
    ASSERT_EQ(lines[1]["result"]["content"].size(), 1u);
    // The tool's answer is JSON inside a text of the protocol's own JSON, so it has to be parsed a
    // second time.
    const Json created = Json::parse(lines[1]["result"]["content"][0]["text"].get<std::string>());
    ASSERT_EQ(created.size(), 1u);
    ASSERT_EQ(lines[2]["ok"], true) << lines[2];
    const Json listed = Json::parse(lines[2]["result"]["content"][0]["text"].get<std::string>());
    // The other organisation's event of 10 June lies in this window too, so a count of one also
    // shows the limit at work over the wire.
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["eventId"], created["eventId"]);
    EXPECT_EQ(listed[0]["title"], title);

    // The fallback values keep a call that succeeded by surprise from throwing here: it gives "0 "
    // and shows up as a plain mismatch.
    const auto error = [](const Json& line) {
        return std::to_string(line.value("code", 0)) + " " + line.value("message", "");
    };
    EXPECT_EQ(error(lines[3]), "-32602 failed to deserialize parameters: missing field `calendar_id`");
    EXPECT_EQ(error(lines[4]), "-32602 invalid uuid for calendarId:  nope");
    EXPECT_EQ(error(lines[5]), "-32602 invalid uuid for eventId: x ");
    // The empty scope is refused before the event is looked up; otherwise this line would read
    // like the next one.
    EXPECT_EQ(error(lines[6]), "-32602 scope must be this|following|all, got ");
    EXPECT_EQ(error(lines[7]), "-32602 event not found");
    // The creation alone counts; the listing and the five refusals add nothing.
    EXPECT_EQ(changes(), 1);
}

}  // namespace calendar_tools_test
}  // namespace pelko::mcp_native
