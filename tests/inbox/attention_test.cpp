/*
 * Runs the inbox commands against a fresh PostgreSQL database and compares the JSON they answer
 * with rows the tests wrote themselves. A test creates threads, adds events to them, and then
 * calls settle, which has to come last because it sets the status and age the views select and
 * sort by. Most reads go through the command registry; snapshot and pending_gates are called
 * directly where a test needs its own set of live threads or a closed pool. A second workspace is
 * filled beside the first, so that rows leaking across would show up in the results.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/manager.hpp"
#include "core/app.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "inbox/commands.hpp"
#include "inbox/inbox.hpp"
#include "support/pg.hpp"
#include "support/run_command.hpp"
#include "workspace/workspace.hpp"

namespace pelko::inbox {
namespace {

namespace event = agent::event;
using agent::AgentEvent;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The command, directory and turn are fixed. The item id can vary so that two requests sharing a
// request id can still be told apart in a result.
AgentEvent asked(const std::string& id, const std::string& item = "item-1") {
    return AgentEvent{event::ApprovalRequested{
        "turn-1",
        agent::ApprovalRequest{id, "command", item, "rm -rf build", "/w", std::nullopt, std::nullopt}}};
}
// Carries the request id and no turn or item, so an answer can be tied to its request only by that
// id and the thread it is stored under.
AgentEvent resolved(const std::string& id) { return AgentEvent{event::ApprovalResolved{id, "accept"}}; }
AgentEvent question(const std::string& id) {
    return AgentEvent{event::QuestionAsked{
        "turn-1",
        agent::QuestionRequest{id, {agent::Question{"Which one?", "Pick", {{"A", std::nullopt}}, false}}}}};
}
// Refers to the question by its header "Pick" and to the choice by its label "A", both as
// question() sets them; keep the two helpers in step.
AgentEvent answered(const std::string& id) {
    return AgentEvent{event::QuestionAnswered{id, {agent::QuestionAnswer{"Pick", {"A"}}}}};
}
// Closes a question without an answer, so a gate can end in two ways and both have to be
// recognised.
AgentEvent expired(const std::string& id) { return AgentEvent{event::QuestionExpired{id}}; }

// A workspace with three home projects (one whose project agent is named, one whose cached
// name is empty, one without a cache row) in one storage project, a second workspace beside
// it, and the Inbox commands as the dispatcher runs them over a manager without engines.
class InboxWorld : public ::testing::Test {
protected:
    // The pool is a member initializer, so it is connected before this body runs its first insert.
    // The state and the manager are handed to the app here so that they are in place before a test
    // dispatches a command through call().
    InboxWorld() {
        workspace_id = add_workspace("W");
        storage_id = add_project(workspace_id, "Shared");
        road_map = add_home(workspace_id, "Road Map", std::string("Scout"));
        blank = add_home(workspace_id, "Blank", std::string(""));
        plain = add_home(workspace_id, "Plain", std::nullopt);
        foreign_workspace = add_workspace("Other");
        foreign_storage = add_project(foreign_workspace, "Theirs");
        foreign_home = add_home(foreign_workspace, "Elsewhere", std::string("Them"));
        app.manage(std::make_shared<AppState>(AppState{pool}));
        app.manage(
            std::make_shared<agent::AgentManager>(pool, agent::DriverRegistry{}, agent::ShellCallbacks{}));
        register_commands(registry);
    }

    // Returns the first column of the first row as text, with SQL NULL turned into "<null>" so
    // that it cannot be mistaken for an empty string.
    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }
    void exec(const std::string& sql, const std::vector<db::Param>& params = {}) {
        // The connection is acquired anew for each statement, so consecutive calls need not share
        // one. A transaction opened in one call could not be relied on in the next.
        pool.acquire()->exec(sql, params);
    }

    std::string add_workspace(const std::string& name) {
        return scalar("insert into workspaces (name, root_path) values ($1, $2) returning id",
                      {db::param(name), db::param("/tmp/inbox-" + name)});
    }
    std::string add_project(const std::string& workspace, const std::string& name) {
        // The slug is the lowercased name, "Shared" giving "shared", so two projects of one name
        // in a workspace would also share a slug.
        return scalar(
            "insert into projects (workspace_id, name, slug) values ($1, $2, lower($2)) returning id",
            {db::param(workspace), db::param(name)});
    }
    std::string add_home(const std::string& workspace, const std::string& name,
                         const std::optional<std::string>& agent_name) {
        const std::string id = scalar(
            "insert into home_projects (workspace_id, name, project_uid) values ($1, $2, "
            "gen_random_uuid()::text) "
            "returning id",
            {db::param(workspace), db::param(name)});
        // No name writes no cache row, while an empty name writes a row holding "". The two are
        // stored differently, yet the views are expected to report a null agent name for both.
        if (agent_name)
            exec("insert into project_agent_cache (home_project_id, name) values ($1, $2)",
                 {db::param(id), db::param(*agent_name)});
        return id;
    }

    // A project thread filed under `home` (its storage project is the workspace's).
    std::string thread(const std::string& id, const std::string& home, const std::string& title = "Thread") {
        // Any home other than foreign_home gets the first workspace's storage project. A home
        // added to a third workspace would need its own case here, or its thread would join
        // projects of two workspaces.
        agent::create_thread(pool, id, home == foreign_home ? foreign_storage : storage_id, "codex", title);
        exec("update agent_threads set home_project_id = $2 where id = $1", {db::param(id), db::param(home)});
        return id;
    }
    // Makes a thread that belongs to a workspace directly, with no project behind it; the views
    // show its project fields as null.
    std::string copelko(const std::string& id, const std::string& workspace,
                        const std::string& title = "Chat") {
        agent::create_copelko_thread(pool, id, workspace, "codex", title);
        return id;
    }
    // Returns the new event's id, which tests keep to look up its timestamp or to compare with the
    // ids in a history page.
    std::int64_t add(const std::string& thread_id, const AgentEvent& event) {
        return agent::insert_event(pool, thread_id, event);
    }
    // Sets the status and when the thread was last updated, after its events touched it.
    void settle(const std::string& thread_id, const std::string& status, const std::string& age = "1 minute",
                const std::optional<std::string>& last_error = std::nullopt) {
        // The age is cast to an interval and subtracted from now(), so a larger age means an older
        // thread: "3 minutes" sorts behind "2 minutes". Without a last_error argument the column
        // is set to NULL, which also clears an earlier message.
        exec(
            "update agent_threads set status = $2, last_error = $3, updated_at = now() - $4::interval where "
            "id = $1",
            {db::param(thread_id), db::param(status), last_error, db::param(age)});
    }
    // Reads the stored time back instead of predicting it, since the database assigns it on
    // insert. The result is in the RFC 3339 form the views are compared with.
    std::string created_at(std::int64_t event_id) {
        return db::rfc3339_of_timestamp(
            scalar("select created_at from agent_events where id = $1", {db::param(event_id)}));
    }
    std::string updated_at(const std::string& thread_id) {
        return db::rfc3339_of_timestamp(
            scalar("select updated_at from agent_threads where id = $1", {db::param(thread_id)}));
    }

    // Goes through the registry by command name, so argument parsing and error conversion are
    // covered too. On failure ok is false and value holds the message as a string.
    ipc::Answer call(const std::string& command, const Json& args) {
        return test::run_command(app, registry, command, args);
    }
    OrderedJson attention() {
        const ipc::Answer answer = call("inbox_attention", {{"workspaceId", workspace_id}});
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions can be used only in
        // functions returning void. After a failure the caller still goes on with whatever value
        // came back.
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        return answer.value;
    }
    // Keeps the rows in their order, so an ElementsAre on the result checks sorting and duplicates
    // as well as membership.
    std::vector<std::string> thread_ids(const OrderedJson& rows) {
        std::vector<std::string> ids;
        for (const auto& row : rows) ids.push_back(row["threadId"].get<std::string>());
        return ids;
    }

    // GoogleTest builds a new fixture for each test, so each one gets its own database. Members
    // are destroyed in reverse order, which lets the registry and the app, with its manager, go
    // before this pool; keep it declared first.
    db::Pool pool = db::connect(test::fresh_database_url("inbox"));
    std::string workspace_id;
    std::string storage_id;
    std::string road_map;
    std::string blank;
    std::string plain;
    std::string foreign_workspace;
    std::string foreign_storage;
    std::string foreign_home;
    App app;
    ipc::Registry registry;
};

// Each case becomes one thread, and all of them are read back from a single snapshot. This also
// shows that gates are worked out per thread, as the same request ids a1, a2 and q1 recur in many
// of them.
TEST_F(InboxWorld, EachWaitingThreadShowsItsNewestUnansweredGate) {
    struct Case {
        std::string name;
        std::string status;
        std::vector<AgentEvent> events;
        std::optional<std::string> approval;  // request id, then item id after a "/"
        std::optional<std::string> question;
    };
    const std::vector<Case> cases = {
        {"newer of two approvals", "waiting_approval", {asked("a1"), asked("a2", "item-2")}, "a2/item-2", {}},
        {"older once the newer is answered",
         "waiting_approval",
         {asked("a1"), asked("a2", "item-2"), resolved("a2")},
         "a1/item-1",
         {}},
        {"answered while still waiting", "waiting_approval", {asked("a1"), resolved("a1")}, {}, {}},
        {"approval over question", "waiting_approval", {question("q1"), asked("a1")}, "a1/item-1", {}},
        {"question once the approval is answered",
         "waiting_approval",
         {asked("a1"), question("q1"), resolved("a1")},
         {},
         "q1"},
        {"question pending", "waiting_approval", {question("q1")}, {}, "q1"},
        {"question answered", "waiting_approval", {question("q1"), answered("q1")}, {}, {}},
        {"question expired", "waiting_approval", {question("q1"), expired("q1")}, {}, {}},
        {"thread in error", "error", {asked("a1"), question("q1")}, {}, {}},
        {"thread running", "running", {asked("a1")}, {}, {}},
        // A later session asks again under an id an earlier one already had answered.
        {"request id used again after its answer",
         "waiting_approval",
         {asked("0", "old"), resolved("0"), asked("0", "new")},
         "0/new",
         {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index becomes a letter, so case 0 is 01CASEA and case 10 is 01CASEK. The lists
        // further down name threads by these letters: inserting a case in the middle shifts them,
        // and more than 26 cases would run past 'Z'.
        const std::string id = "01CASE" + std::string(1, static_cast<char>('A' + i));
        thread(id, road_map, cases[i].name);
        // Events are stored in list order, and that order decides which request is the newest and
        // whether an answer came after it.
        for (const AgentEvent& each : cases[i].events) add(id, each);
        settle(id, cases[i].status);
    }
    // An answer in another thread answers nothing here.
    thread("01OTHERANSWER", road_map);
    add("01OTHERANSWER", resolved("x1"));
    thread("01ZWAITS", road_map);
    add("01ZWAITS", asked("x1"));
    settle("01ZWAITS", "waiting_approval");

    const OrderedJson views = attention();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = "01CASE" + std::string(1, static_cast<char>('A' + i));
        std::optional<std::string> approval;
        // The value stays empty when the thread has no row, which is how a case expects nothing.
        // The item id is joined on because the request id alone could not tell "0/old" from
        // "0/new".
        for (const auto& row : views["approvals"])
            if (row["threadId"] == id)
                approval = row["request"]["id"].get<std::string>() + "/" +
                           row["request"]["itemId"].get<std::string>();
        std::optional<std::string> asked_question;
        for (const auto& row : views["questions"])
            if (row["threadId"] == id) asked_question = row["request"]["id"].get<std::string>();
        EXPECT_EQ(approval, cases[i].approval) << cases[i].name;
        EXPECT_EQ(asked_question, cases[i].question) << cases[i].name;
    }
    // Rules out what the loop cannot see: a second row for one thread, or a row for a thread
    // outside the table. The ids rise in creation order, so the expected order is both
    // alphabetical and oldest first.
    EXPECT_THAT(thread_ids(views["approvals"]),
                testing::ElementsAre("01CASEA", "01CASEB", "01CASED", "01CASEK", "01ZWAITS"));
    EXPECT_THAT(thread_ids(views["errors"]), testing::ElementsAre("01CASEI"));
}

TEST_F(InboxWorld, RecordsCarryTheirThreadProjectAgentAndLiveness) {
    thread("01APPROVAL", blank, "Clean the build");
    // The event id is kept because requestedAt is the time of the request event, not the thread's
    // updated_at, which settle moves three minutes back.
    const std::int64_t approval_event = add("01APPROVAL", asked("a1"));
    settle("01APPROVAL", "waiting_approval", "3 minutes");
    copelko("01QUESTION", workspace_id, "Plan my week");
    const std::int64_t question_event = add("01QUESTION", question("q1"));
    settle("01QUESTION", "waiting_approval", "2 minutes");
    thread("01BROKEN", road_map, "Deploy");
    settle("01BROKEN", "error", "1 minute", std::string("engine crashed"));
    copelko("01BROKENCHAT", workspace_id);
    // No last_error is given, so this row also covers an error without a message, which has to
    // appear as null.
    settle("01BROKENCHAT", "error", "5 minutes");
    // The personal agent's thread of another workspace, and an archived thread, are not shown.
    copelko("01FOREIGNCHAT", foreign_workspace);
    settle("01FOREIGNCHAT", "error");
    thread("01ARCHIVED", plain);
    settle("01ARCHIVED", "error");
    // Archiving alone has to hide the thread: its status is still error and its home is in the
    // workspace being read.
    exec("update agent_threads set archived_at = now() where id = '01ARCHIVED'");
    thread("01THEIRS", foreign_home);
    add("01THEIRS", asked("a9"));
    settle("01THEIRS", "waiting_approval");

    // snapshot is called directly because the fixture's manager has no engines and so could not
    // supply a live thread. A row is live when its thread is in this set: 01APPROVAL is and
    // 01QUESTION is not, while 01SOMEOTHER matches no row and adds nothing.
    const OrderedJson views = snapshot(pool, workspace_id, {"01APPROVAL", "01SOMEOTHER"});
    // ordered_json keeps keys in the order they are written, so the fields below must stand in the
    // order the views emit them.
    OrderedJson expected = OrderedJson::object();
    expected["approvals"] = OrderedJson::array({OrderedJson{{"threadId", "01APPROVAL"},
                                                            {"homeProjectId", blank},
                                                            {"projectName", "Blank"},
                                                            {"agentName", nullptr},
                                                            {"threadTitle", "Clean the build"},
                                                            {"request",
                                                             {{"id", "a1"},
                                                              {"requestType", "command"},
                                                              {"itemId", "item-1"},
                                                              {"command", "rm -rf build"},
                                                              {"cwd", "/w"},
                                                              {"reason", nullptr},
                                                              {"grantRoot", nullptr}}},
                                                            {"requestedAt", created_at(approval_event)},
                                                            {"live", true}}});
    // This thread has no project, so the three project and agent fields are null but still
    // present.
    expected["questions"] = OrderedJson::array({OrderedJson{
        {"threadId", "01QUESTION"},
        {"homeProjectId", nullptr},
        {"projectName", nullptr},
        {"agentName", nullptr},
        {"threadTitle", "Plan my week"},
        {"request",
         {{"id", "q1"},
          {"questions",
           OrderedJson::array({{{"question", "Which one?"},
                                {"header", "Pick"},
                                {"options", OrderedJson::array({{{"label", "A"}, {"description", nullptr}}})},
                                {"multiSelect", false}}})}}},
        {"askedAt", created_at(question_event)},
        {"live", false}}});
    // The thread updated 1 minute ago comes before the one updated 5 minutes ago. These rows have
    // no live field, unlike the gate rows above.
    expected["errors"] = OrderedJson::array({OrderedJson{{"threadId", "01BROKEN"},
                                                         {"homeProjectId", road_map},
                                                         {"projectName", "Road Map"},
                                                         {"agentName", "Scout"},
                                                         {"threadTitle", "Deploy"},
                                                         {"lastError", "engine crashed"},
                                                         {"at", updated_at("01BROKEN")}},
                                             OrderedJson{{"threadId", "01BROKENCHAT"},
                                                         {"homeProjectId", nullptr},
                                                         {"projectName", nullptr},
                                                         {"agentName", nullptr},
                                                         {"threadTitle", "Chat"},
                                                         {"lastError", nullptr},
                                                         {"at", updated_at("01BROKENCHAT")}}});
    expected["conflicts"] = OrderedJson::array();
    expected["recentTurns"] = OrderedJson::array();
    expected["outboxFailed"] = OrderedJson::array();
    // Comparing the dumped text checks key order and explicit nulls too, and a failure prints both
    // documents in readable form.
    EXPECT_EQ(views.dump(2), expected.dump(2));
    // The comparison above would hold for whatever form created_at() returns, so the UTC suffix is
    // checked separately.
    EXPECT_THAT(expected["approvals"][0]["requestedAt"].get<std::string>(), testing::EndsWith("Z"));
}

// A meeting's notes thread is filed under no home project (a Personal recording has none to be
// filed under): its card and its failure are shown by the workspace of the project it works in.
TEST_F(InboxWorld, AThreadUnderNoHomeProjectIsShownByItsProjectsWorkspace) {
    // Uses create_thread directly instead of the fixture's thread(), which would set a home
    // project. The storage project is then the only link from this thread to a workspace.
    agent::create_thread(pool, "01NOTES", storage_id, "claudeCode", "Meeting notes \u00b7 Standup");
    add("01NOTES", asked("a1"));
    settle("01NOTES", "waiting_approval");
    agent::create_thread(pool, "01NOTESFAILED", storage_id, "claudeCode", "Meeting notes \u00b7 Retro");
    settle("01NOTESFAILED", "error");
    agent::create_thread(pool, "01THEIRNOTES", foreign_storage, "claudeCode", "Meeting notes \u00b7 Theirs");
    add("01THEIRNOTES", asked("a2"));
    settle("01THEIRNOTES", "waiting_approval");

    const OrderedJson views = attention();
    EXPECT_THAT(thread_ids(views["approvals"]), testing::ElementsAre("01NOTES"));
    EXPECT_EQ(views["approvals"][0]["request"]["id"], "a1");
    EXPECT_EQ(views["approvals"][0]["homeProjectId"], nullptr);
    EXPECT_THAT(thread_ids(views["errors"]), testing::ElementsAre("01NOTESFAILED"));
    // Reading from the other side shows that the link works for both workspaces: the second one
    // gets its own notes thread and not the failure that belongs to the first.
    const ipc::Answer theirs = call("inbox_attention", {{"workspaceId", foreign_workspace}});
    ASSERT_TRUE(theirs.ok) << theirs.value.dump();
    EXPECT_THAT(thread_ids(theirs.value["approvals"]), testing::ElementsAre("01THEIRNOTES"));
    EXPECT_TRUE(theirs.value["errors"].empty());
}

TEST_F(InboxWorld, AnEmptyWorkspaceAnswersSixEmptyViews) {
    // The literal text requires all six keys to be present with empty arrays, in this order, so a
    // reader never has to deal with a missing or null view.
    EXPECT_EQ(
        attention().dump(),
        R"({"approvals":[],"questions":[],"errors":[],"conflicts":[],"recentTurns":[],"outboxFailed":[]})");
}

TEST_F(InboxWorld, AFailedQueryFailsTheWholeSnapshot) {
    thread("01WAITS", road_map);
    add("01WAITS", asked("a1"));
    settle("01WAITS", "waiting_approval");
    // Only the outbox query can fail now, while the waiting approval stays readable. The command
    // has to report the failure instead of returning the views that did succeed.
    exec("drop table email_outbox");
    const ipc::Answer answer = call("inbox_attention", {{"workspaceId", workspace_id}});
    EXPECT_FALSE(answer.ok);
    // The message names the missing table, so the database's own error reaches the caller.
    EXPECT_THAT(answer.value.get<std::string>(), testing::HasSubstr("email_outbox"));
}

TEST_F(InboxWorld, NoWaitingThreadMeansNoGateQuery) {
    db::Pool closed = db::connect(test::fresh_database_url("inbox_closed"));
    closed.close();
    // A query on the closed pool would throw, so an empty result here means that none was
    // attempted.
    EXPECT_TRUE(pending_gates(closed, {}, APPROVAL_ASKED, {APPROVAL_ANSWERED}).empty());
    // The counterpart with one thread id does need the database. Without it, the call above would
    // prove nothing if a closed pool still answered.
    EXPECT_THROW(pending_gates(closed, {"01ANY"}, APPROVAL_ASKED, {APPROVAL_ANSWERED}), Error);
}

TEST_F(InboxWorld, AnApprovalWhoseRequestDoesNotReadIsSkipped) {
    thread("01MALFORMED", road_map);
    // Written as raw SQL because insert_event takes typed events and could not produce this
    // payload. The request has an id but none of the other fields an approval needs.
    exec(
        R"(insert into agent_events (thread_id, kind, payload) values ('01MALFORMED', 'approvalRequested', '{"kind": "approvalRequested", "turnId": "t", "request": {"id": "bad"}}'))");
    settle("01MALFORMED", "waiting_approval");
    thread("01NOREQUEST", road_map);
    // Here the request is missing altogether, which is a different failure from an incomplete one.
    exec(
        R"(insert into agent_events (thread_id, kind, payload) values ('01NOREQUEST', 'questionAsked', '{"kind": "questionAsked"}'))");
    // The thread has to be waiting, otherwise its event would not be looked up and the skipping
    // would go untested.
    settle("01NOREQUEST", "waiting_approval");
    thread("01FINE", road_map);
    add("01FINE", asked("a1"));
    settle("01FINE", "waiting_approval");

    const OrderedJson views = attention();
    // The well-formed thread must still be listed: one unreadable request costs its own row and
    // not the whole snapshot.
    EXPECT_THAT(thread_ids(views["approvals"]), testing::ElementsAre("01FINE"));
    EXPECT_EQ(views["questions"], OrderedJson::array());
}

TEST_F(InboxWorld, RecentTurnsAreTheWorkspacesUnboundIdleProjectThreadsOfTwoDays) {
    const auto idle = [&](const std::string& id, const std::string& age) {
        // Creates the thread before settling it, so the given age is what remains in updated_at.
        // An id passed to idle must be new, which is why 01BUSY is changed later with settle
        // alone.
        thread(id, plain, "Turn " + id);
        settle(id, "idle", age);
    };
    for (int minute = 1; minute <= 18; ++minute)
        idle(fmt::format("01RECENT{:02}", minute), fmt::format("{} minutes", minute));
    // The window ends at 48 hours and these two sit a minute to either side. The minute leaves
    // room for the time the test itself takes, as a thread at exactly 48 hours would drop out
    // while it runs.
    idle("01JUSTINSIDE", "47 hours 59 minutes");
    idle("01JUSTOUTSIDE", "48 hours 1 minute");
    // Newer than all of them, and each kept out for its own reason.
    const std::string channel =
        scalar("insert into channels (home_project_id) values ($1) returning id", {db::param(plain)});
    // The message exists so that the root_message_id binding below can point at a real row.
    const std::string root = scalar(
        "insert into messages (channel_id, channel_seq, author_type, author_id, content, client_msg_id) "
        "values ($1, 1, 'human', 'u', 'Hi', gen_random_uuid()) returning id",
        {db::param(channel)});
    // Each binding gets a thread of its own with only that column set, so leaving out any one of
    // the four conditions lets exactly one extra row through.
    const std::vector<std::pair<std::string, std::string>> bindings = {{"channel_id", channel},
                                                                       {"root_message_id", root},
                                                                       {"cloud_turn_id", "turn_1"},
                                                                       {"task_run_id", "run_1"}};
    for (const auto& [column, value] : bindings) {
        const std::string id = "01BOUND_" + column;
        idle(id, "10 seconds");
        // A column name cannot be a bound parameter, so it is formatted into the statement from
        // the fixed list above; the value is still bound.
        exec(fmt::format("update agent_threads set {} = $2 where id = $1", column),
             {db::param(id), db::param(value)});
    }
    copelko("01CHAT", workspace_id);
    settle("01CHAT", "idle", "10 seconds");
    idle("01SHELVED", "10 seconds");
    exec("update agent_threads set archived_at = now() where id = '01SHELVED'");
    idle("01BUSY", "10 seconds");
    // Replaces the idle status just set, so this thread differs from a listed one only in its
    // status and age.
    settle("01BUSY", "running", "10 seconds");
    thread("01THEIRS", foreign_home);
    settle("01THEIRS", "idle", "10 seconds");

    OrderedJson recent = attention()["recentTurns"];
    // 18 recent threads plus 01JUSTINSIDE make 19, one below the cap of 20, so the cap cannot hide
    // an unwanted row. The excluded threads are 10 seconds old and would sort first if they got
    // in. ASSERT guards the indexing that follows.
    ASSERT_EQ(recent.size(), 19u);
    EXPECT_EQ(recent[0]["threadId"], "01RECENT01");
    EXPECT_EQ(recent[17]["threadId"], "01RECENT18");
    EXPECT_EQ(recent[18].dump(), OrderedJson({{"threadId", "01JUSTINSIDE"},
                                              {"homeProjectId", plain},
                                              {"projectName", "Plain"},
                                              {"agentName", nullptr},
                                              {"threadTitle", "Turn 01JUSTINSIDE"},
                                              {"at", updated_at("01JUSTINSIDE")}})
                                     .dump());

    // Three more make 22 eligible threads. The cap keeps the newest 20, so 01RECENT21 and
    // 01JUSTINSIDE drop off the end and 01RECENT20 takes index 19.
    for (int minute = 19; minute <= 21; ++minute)
        idle(fmt::format("01RECENT{:02}", minute), fmt::format("{} minutes", minute));
    recent = attention()["recentTurns"];
    ASSERT_EQ(recent.size(), 20u);
    EXPECT_EQ(recent[19]["threadId"], "01RECENT20");
}

TEST_F(InboxWorld, ConflictsAreTheWorkspacesAndFailedMailIsEveryAccounts) {
    exec(
        "insert into sync_conflicts (project_id, rel_path, created_at) values ($1, 'notes/a.md', now() - "
        "interval '2 hours')",
        {db::param(storage_id)});
    exec(
        "insert into sync_conflicts (project_id, rel_path, created_at) values ($1, 'plan.md', now() - "
        "interval '1 hour')",
        {db::param(storage_id)});
    // Belongs to the other workspace's storage project and must not appear, which leaves two
    // conflicts to be counted below.
    exec("insert into sync_conflicts (project_id, rel_path) values ($1, 'theirs.md')",
         {db::param(foreign_storage)});
    // The accounts belong to two different organizations, and nothing here ties either to the
    // workspace being read. Failed mail from both is still expected.
    const std::string org = workspace::ensure_organization(pool, "org_one", "One").id;
    const std::string other_org = workspace::ensure_organization(pool, "org_two", "Two").id;
    exec(
        "insert into google_accounts (email, organization_id) values ('ann@one.example', $1), "
        "('bo@two.example', $2)",
        {db::param(org), db::param(other_org)});
    const auto queue = [&](const std::string& account, const std::string& compose, const std::string& status,
                           const std::string& age) {
        // The status is used twice: it is stored, and it decides whether the row gets an error
        // text, so only failed mail has one. The age sets created_at, while send_after is a day
        // back for every row.
        return scalar(
            "insert into email_outbox (account_email, mime_raw, compose_json, send_after, status, error, "
            "created_at) "
            "values ($1, '\\x00', $2::jsonb, now() - interval '1 day', $3, case when $3 = 'failed' then "
            "'smtp said no' end, "
            "now() - $4::interval) returning id",
            {db::param(account), db::param(compose), db::param(status), db::param(age)});
    };
    const std::string older = queue("ann@one.example", R"({"subject": "Invoice"})", "failed", "2 hours");
    // An empty compose document has no subject, and the view has to give "" for it instead of null
    // or a failure.
    const std::string newer = queue("bo@two.example", "{}", "failed", "1 hour");
    // This row and the next are newer than both failures, so they would lead the list if the
    // status were not checked.
    queue("ann@one.example", R"({"subject": "Queued"})", "queued", "1 minute");
    queue("ann@one.example", R"({"subject": "Sent"})", "sent", "1 minute");

    const OrderedJson views = attention();
    ASSERT_EQ(views["conflicts"].size(), 2u);
    // plan.md is one hour old and notes/a.md two, so the newest conflict comes first although it
    // was inserted second.
    EXPECT_EQ(views["conflicts"][0]["relPath"], "plan.md");
    EXPECT_EQ(views["conflicts"][1].dump(),
              OrderedJson({{"projectId", storage_id},
                           {"projectName", "Shared"},
                           {"relPath", "notes/a.md"},
                           {"createdAt",
                            db::rfc3339_of_timestamp(scalar(
                                "select created_at from sync_conflicts where rel_path = 'notes/a.md'"))}})
                  .dump());
    ASSERT_EQ(views["outboxFailed"].size(), 2u);
    EXPECT_EQ(views["outboxFailed"][0].dump(),
              OrderedJson({{"id", newer},
                           {"accountEmail", "bo@two.example"},
                           {"subject", ""},
                           {"status", "failed"},
                           {"error", "smtp said no"},
                           {"sendAfter",
                            db::rfc3339_of_timestamp(scalar(
                                "select send_after from email_outbox where id = $1", {db::param(newer)}))}})
                  .dump());
    // The mail that failed two hours ago follows the one from an hour ago, again newest first.
    EXPECT_EQ(views["outboxFailed"][1]["id"], older);
    EXPECT_EQ(views["outboxFailed"][1]["subject"], "Invoice");
}

TEST_F(InboxWorld, HistoryListsTheWorkspacesOutcomesNewestFirst) {
    thread("01DONE", road_map, "Ship it");
    const std::int64_t completed =
        add("01DONE", AgentEvent{event::TurnCompleted{"turn-1", "completed", std::nullopt}});
    // The request itself and the TurnStarted below are left out of the expected ids: history lists
    // how things ended, not that they began or were asked.
    add("01DONE", asked("a1"));
    const std::int64_t answer = add("01DONE", resolved("a1"));
    add("01DONE", AgentEvent{event::TurnStarted{"turn-2"}});
    const std::int64_t failure = add("01DONE", AgentEvent{event::Error{"boom", std::string("turn-2")}});
    // Archiving removes a thread from the attention views but not from history, so the three
    // outcomes above must still be listed.
    exec("update agent_threads set archived_at = now() where id = '01DONE'");
    copelko("01CHAT", workspace_id, "Chat");
    const std::int64_t chat =
        add("01CHAT", AgentEvent{event::TurnCompleted{"turn-1", "completed", std::nullopt}});
    copelko("01THEIRCHAT", foreign_workspace);
    add("01THEIRCHAT", AgentEvent{event::TurnCompleted{"turn-1", "completed", std::nullopt}});
    thread("01THEIRS", foreign_home);
    add("01THEIRS", AgentEvent{event::TurnCompleted{"turn-1", "completed", std::nullopt}});

    const ipc::Answer page = call("inbox_agent_history", {{"workspaceId", workspace_id}});
    ASSERT_TRUE(page.ok) << page.value.dump();
    std::vector<std::int64_t> ids;
    for (const auto& item : page.value) ids.push_back(item["eventId"].get<std::int64_t>());
    // The chat's event was inserted last and comes first. The order runs across threads by event
    // and does not group them.
    EXPECT_THAT(ids, testing::ElementsAre(chat, failure, answer, completed));
    // The expected payload is parsed from the stored column, so the view has to pass it on
    // unchanged, including its key order.
    EXPECT_EQ(
        page.value[1].dump(),
        OrderedJson({{"eventId", failure},
                     {"threadId", "01DONE"},
                     {"homeProjectId", road_map},
                     {"projectName", "Road Map"},
                     {"agentName", "Scout"},
                     {"threadTitle", "Ship it"},
                     {"kind", "error"},
                     {"payload", OrderedJson::parse(scalar("select payload from agent_events where id = $1",
                                                           {db::param(failure)}))},
                     {"at", created_at(failure)}})
            .dump());
    EXPECT_EQ(page.value[0]["homeProjectId"], nullptr);
    EXPECT_EQ(page.value[0]["agentName"], nullptr);
}

TEST_F(InboxWorld, HistoryPagesAreBoundedAndContinueBelowTheCursor) {
    thread("01BUSY", road_map);
    // One statement creates 250 events, more than the largest page of 200, so both the upper bound
    // and the paging have something to cut. Their empty payloads are enough, since history does
    // not depend on fields inside them.
    exec(
        "insert into agent_events (thread_id, kind, payload) select '01BUSY', 'turnCompleted', '{}' from "
        "generate_series(1, 250)");
    const auto page = [&](const Json& args) {
        // Works on a copy, so the case's own arguments stay as written and can be printed when a
        // check fails.
        Json with = args;
        with["workspaceId"] = workspace_id;
        const ipc::Answer answer = call("inbox_agent_history", with);
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        return answer.value;
    };
    struct Case {
        Json args;
        std::size_t rows;
    };
    // A limit is forced into 1 to 200: 0 and -5 give one row and 1000 gives 200. Null and a
    // missing limit both mean the default of 50, and 7 is used as it is.
    for (const Case& each : std::vector<Case>{{{{"limit", 0}}, 1},
                                              {{{"limit", -5}}, 1},
                                              {{{"limit", 1000}}, 200},
                                              {{{"limit", nullptr}}, 50},
                                              {Json::object(), 50},
                                              {{{"limit", 7}}, 7}}) {
        EXPECT_EQ(page(each.args).size(), each.rows) << each.args.dump();
    }

    std::vector<std::int64_t> seen;
    std::optional<std::int64_t> before;
    // 250 rows in pages of 100 take three rounds: 100, 100 and 50. The bound of ten ends the loop
    // if the cursor ever stops advancing.
    for (int pages = 0; pages < 10; ++pages) {
        // An explicit null cursor asks for the newest page, so the first round needs no separate
        // call.
        const OrderedJson rows = page({{"limit", 100}, {"beforeId", before ? Json(*before) : Json(nullptr)}});
        for (const auto& row : rows) seen.push_back(row["eventId"].get<std::int64_t>());
        // A short page is the last one. If the total were a multiple of 100, one more round would
        // fetch an empty page, and leaving here also keeps back() from being called on it.
        if (rows.size() < 100) break;
        // The last row has the lowest id of the page, and the next page starts below it without
        // repeating it.
        before = rows.back()["eventId"].get<std::int64_t>();
    }
    EXPECT_EQ(seen.size(), 250u);
    // Sorted when read backwards means the ids never rise, but equal neighbours would still pass.
    // The next check excludes those, and with the count of 250 this shows that no event was
    // repeated or skipped.
    EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend()));
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

TEST_F(InboxWorld, DismissingClearsOnlyAnError) {
    struct Case {
        std::string status;
        std::string after;
    };
    for (const Case& each : std::vector<Case>{{"error", "idle"},
                                              {"running", "running"},
                                              {"waiting_approval", "waiting_approval"},
                                              {"idle", "idle"}}) {
        const std::string id = "01DISMISS_" + each.status;
        thread(id, road_map);
        // Every thread gets a last_error, including those not in error, so the outcome can depend
        // only on the status.
        settle(id, each.status, "1 minute", std::string("it broke"));
        const ipc::Answer answer = call("inbox_dismiss_error", {{"threadId", id}});
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.value, nullptr);
        // The command answers null in each case, so whether anything changed can be seen only in
        // the stored status.
        EXPECT_EQ(scalar("select status from agent_threads where id = $1", {db::param(id)}), each.after)
            << each.status;
    }
    // An unknown thread is answered like a known one, so a caller cannot tell from the reply
    // whether a row was changed.
    const ipc::Answer unknown = call("inbox_dismiss_error", {{"threadId", "01NOSUCHTHREAD"}});
    EXPECT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.value, nullptr);
}

}  // namespace
}  // namespace pelko::inbox
