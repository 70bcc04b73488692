/*
 * Checks the thread and event store against a real Postgres database, then two helpers,
 * derive_title and dangling_card_ids, that work on plain values. The database tests write through
 * the store functions and check the result through the store's readers or through raw SQL. Raw SQL
 * also prepares states the tests need, such as an activity time moved into the past or a link to a
 * channel or message. Several tests read updated_at before and after a call, so the order of their
 * statements matters.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "core/db.hpp"
#include "support/pg.hpp"

namespace pelko::agent {
namespace {

// GoogleTest builds a new fixture object for each test, so the pool is opened anew every time and
// no member value carries over from one test to the next.
class ThreadStoreTest : public ::testing::Test {
protected:
    // Tests that count whole tables, such as the one that expects exactly two threads, hold only
    // if this database starts without threads.
    db::Pool pool = db::connect(test::fresh_database_url("agent_store"));
    const std::string project_id = "6f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01";

    // Returns the first column of the first row as text. SQL null becomes "<null>", which keeps it
    // apart from an empty string. The acquired connection lives only to the end of the statement,
    // so two calls do not share a transaction.
    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }

    // A home project with the given name, and the agent name in the project-agent cache
    // (none: no cache row).
    std::string home_project(const std::string& name, const std::optional<std::string>& agent_name) {
        // A test may call this helper several times, so the random part gives every workspace a
        // root_path of its own.
        const std::string workspace = scalar(
            R"(insert into workspaces (name, root_path) values ('W', '/w/' || gen_random_uuid()) returning id)");
        const std::string home = scalar(
            R"(insert into home_projects (workspace_id, name, project_uid) values ($1, $2, replace(gen_random_uuid()::text, '-', '')) returning id)",
            {db::param(workspace), db::param(name)});
        // Only nullopt skips the insert. An empty name still writes a row, which lets the
        // attention test tell an empty agent name from a missing cache row.
        if (agent_name) {
            pool.acquire()->exec(R"(insert into project_agent_cache (home_project_id, name) values ($1, $2))",
                                 {db::param(home), db::param(*agent_name)});
        }
        return home;
    }
};

TEST_F(ThreadStoreTest, CreatedThreadTakesTheDefaultsAndReadsBackWhole) {
    const AgentThreadRow created =
        create_thread(pool, "01JTHREAD0000000000000000A", project_id, "claudeCode", "Plan");
    EXPECT_EQ(created.scope, "project");
    EXPECT_EQ(created.status, "idle");
    EXPECT_EQ(created.permission_mode, "ask");
    EXPECT_EQ(created.chain_depth, 0);
    EXPECT_EQ(created.project_id, project_id);
    EXPECT_EQ(created.home_project_id, std::nullopt);
    EXPECT_THAT(
        created.created_at,
        testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?Z)"));

    // The thread is read again from the database rather than taken from the returned row. The key
    // list is compared in sequence, so adding, dropping, renaming or moving a field in to_json
    // fails here.
    const OrderedJson json = get_thread(pool, created.id).to_json();
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(
        keys, testing::ElementsAre("id", "projectId", "homeProjectId", "scope", "workspaceId", "driver",
                                   "permissionMode", "reasoningEffort", "externalThreadId", "title", "status",
                                   "lastError", "channelId", "rootMessageId", "cloudTurnId", "taskRunId",
                                   "chainDepth", "archivedAt", "createdAt", "updatedAt"));
    // A field without a value stays in the object as null; it is not left out.
    EXPECT_EQ(json.at("archivedAt"), nullptr);
    EXPECT_EQ(json.at("driver"), "claudeCode");
}

TEST_F(ThreadStoreTest, FailuresReachTheCaller) {
    EXPECT_THROW(get_thread(pool, "01JNOSUCHTHREAD00000000000"), Error);
    create_thread(pool, "01JTHREAD0000000000000000B", project_id, "codex", "");
    // A second insert under a used id must fail, not hand back or overwrite the first thread.
    EXPECT_THROW(create_thread(pool, "01JTHREAD0000000000000000B", project_id, "codex", ""), Error);
    EXPECT_THROW(insert_event(pool, "01JNOSUCHTHREAD00000000000", AgentEvent{event::TurnStarted{"t"}}),
                 Error);
    // Updates of a missing thread change nothing and are no error.
    EXPECT_NO_THROW(set_thread_status(pool, "01JNOSUCHTHREAD00000000000", "running", std::nullopt));
    EXPECT_NO_THROW(set_permission_mode(pool, "01JNOSUCHTHREAD00000000000", "plan"));
}

TEST_F(ThreadStoreTest, EventsAreStoredUnderTheirKindAndTurnAndTouchTheThread) {
    const std::string thread = create_thread(pool, "01JTHREAD0000000000000000C", project_id, "codex", "T").id;
    // Moves the activity time a day back, so that the comparison after the inserts cannot be upset
    // by two writes landing on nearly the same time.
    pool.acquire()->exec("update agent_threads set updated_at = now() - interval '1 day' where id = $1",
                         {db::param(thread)});
    const std::string before =
        scalar("select updated_at from agent_threads where id = $1", {db::param(thread)});

    // turn_id holds the text the query below gives, where SQL null reads as "<null>". An event
    // that has no turn is thereby kept apart from one whose turn is the empty string, as in the
    // third case.
    struct Case {
        AgentEvent event;
        const char* turn_id;
    };
    const Case cases[] = {
        {{event::Error{"no turn", std::nullopt}}, "<null>"},
        {{event::ApprovalResolved{"a1", "accept"}}, "<null>"},
        {{event::ApprovalRequested{"", ApprovalRequest{"a1", "command", "i"}}}, ""},
        {{event::TurnCompleted{"t9", "completed", std::nullopt}}, "t9"},
    };
    std::int64_t previous = 0;
    for (const Case& test : cases) {
        const std::int64_t id = insert_event(pool, thread, test.event);
        // Ids must grow with each insert, and the first must be above 0. Reading events back with
        // "order by id" gives the order of storing only because of this.
        EXPECT_GT(id, previous);
        previous = id;
        EXPECT_EQ(
            scalar("select coalesce(turn_id, '<null>') from agent_events where id = $1", {db::param(id)}),
            test.turn_id);
        EXPECT_EQ(scalar("select kind from agent_events where id = $1", {db::param(id)}), test.event.kind());
        // Both sides are parsed first, so the check is on the content and not on the exact text
        // the column returns.
        EXPECT_EQ(
            json::parse_strict(scalar("select payload from agent_events where id = $1", {db::param(id)})),
            json::parse_strict(test.event.to_text()));
    }
    const std::string after =
        scalar("select updated_at from agent_threads where id = $1", {db::param(thread)});
    // Since the activity time was moved back, only insert_event has written to this thread, so the
    // difference comes from storing events.
    EXPECT_NE(before, after);

    // Mode changes leave the activity time alone; status changes move it.
    set_permission_mode(pool, thread, "bypass");
    EXPECT_EQ(scalar("select updated_at from agent_threads where id = $1", {db::param(thread)}), after);
    EXPECT_EQ(get_thread(pool, thread).permission_mode, "bypass");

    const db::Result rows = pool.acquire()->exec(
        "select * from agent_events where thread_id = $1 order by id", {db::param(thread)});
    const auto events = db::map_rows(rows, AgentEventRow::from_row);
    // The count is asserted because the next lines index into the vector. Index 2 is the
    // approvalRequested case, the one with a nested request.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].turn_id, std::nullopt);
    EXPECT_EQ(events[2].to_json().at("payload").at("request").at("id"), "a1");

    // Deleting the thread deletes its events.
    pool.acquire()->exec("delete from agent_threads where id = $1", {db::param(thread)});
    EXPECT_EQ(scalar("select count(*) from agent_events where thread_id = $1", {db::param(thread)}), "0");
}

TEST_F(ThreadStoreTest, CopelkoThreadsAndTheQuietUpdates) {
    const std::string workspace = "9b2f6c1e-3d4a-4f5b-8c7d-0e1f2a3b4c5d";
    const AgentThreadRow copelko =
        create_copelko_thread(pool, "01JTHREAD0000000000000000K", workspace, "codex", "Research");
    // A copelko thread hangs on a workspace and has no project, whereas create_thread fills
    // project_id.
    EXPECT_EQ(copelko.scope, "copelko");
    EXPECT_EQ(copelko.workspace_id, workspace);
    EXPECT_EQ(copelko.project_id, std::nullopt);
    EXPECT_THROW(create_copelko_thread(pool, copelko.id, workspace, "codex", ""), Error);

    const auto updated_at = [&] {
        return scalar("select updated_at from agent_threads where id = $1", {db::param(copelko.id)});
    };
    pool.acquire()->exec("update agent_threads set updated_at = now() - interval '1 day' where id = $1",
                         {db::param(copelko.id)});
    const std::string before = updated_at();
    set_reasoning_effort(pool, copelko.id, "high");
    set_permission_mode(pool, copelko.id, "autoAccept");
    // Changing a setting is not activity. The archive sweep goes by the age of updated_at, so a
    // mode or effort change that moved it would put off the archiving of an otherwise unused
    // thread.
    EXPECT_EQ(updated_at(), before);
    const AgentThreadRow row = get_thread(pool, copelko.id);
    EXPECT_EQ(row.reasoning_effort, "high");
    EXPECT_EQ(row.permission_mode, "autoAccept");

    set_thread_status(pool, copelko.id, "running", std::nullopt);
    EXPECT_NE(updated_at(), before);
    EXPECT_NO_THROW(set_reasoning_effort(pool, "01JNOSUCHTHREAD00000000000", "low"));
}

TEST_F(ThreadStoreTest, ThreadsGoWithTheChannelOrMessageTheyServe) {
    const std::string home = home_project("Launch", std::nullopt);
    const auto channel = [&] {
        return scalar(R"(insert into channels (home_project_id) values ($1) returning id)",
                      {db::param(home)});
    };
    const std::string room = channel();
    // The message goes into the second channel while the first thread is bound to the first
    // channel, so each delete below can reach only one of the two threads.
    const std::string other_room = channel();
    const std::string message = scalar(
        R"(insert into messages (channel_id, channel_seq, author_type, author_id, client_msg_id)
           values ($1, 1, 'human', 'u', gen_random_uuid()) returning id)",
        {db::param(other_room)});
    const auto bound = [&](const char* id, const char* column, const std::string& value) {
        create_thread(pool, id, project_id, "codex", "");
        // A column name cannot be sent as a bound parameter, so it is formatted into the
        // statement. Only the two literals below are passed as column.
        pool.acquire()->exec(fmt::format("update agent_threads set {} = $2 where id = $1", column),
                             {db::param(std::string(id)), db::param(value)});
        // Gives each thread an event, so that the final count shows whether events go along with
        // their thread.
        insert_event(pool, id, AgentEvent{event::TurnStarted{"t"}});
    };
    bound("01JTHREAD0000000000000000L", "channel_id", room);
    bound("01JTHREAD0000000000000000M", "root_message_id", message);
    const auto threads = [&] { return scalar("select count(*) from agent_threads"); };
    ASSERT_EQ(threads(), "2");

    // The count goes from 2 to 1 with the message, which takes the thread bound by
    // root_message_id, and from 1 to 0 with the channel, which takes the other.
    pool.acquire()->exec("delete from messages where id = $1", {db::param(message)});
    EXPECT_EQ(threads(), "1");
    pool.acquire()->exec("delete from channels where id = $1", {db::param(room)});
    EXPECT_EQ(threads(), "0");
    // No statement here deletes events directly. The table is empty only if each delete passes
    // from the message or channel to the thread and on to its events.
    EXPECT_EQ(scalar("select count(*) from agent_events"), "0");
}

TEST_F(ThreadStoreTest, EventsWithNulOrBrokenTextAreStoredWithReplacementCharacters) {
    const std::string thread = create_thread(pool, "01JTHREAD0000000000000000N", project_id, "codex", "T").id;
    // The length 3 is needed because a plain C string would end at the NUL. The text joins a real
    // NUL byte, a lone 0xff byte, which is never valid UTF-8, and six ordinary characters that
    // merely look like a JSON escape for NUL.
    const std::string text = std::string("a\0b", 3) + "\xff" + "\\u0000";
    const std::int64_t id = insert_event(pool, thread, AgentEvent{event::Error{text, std::nullopt}});
    const std::string stored =
        scalar("select payload->>'message' from agent_events where id = $1", {db::param(id)});
    // The NUL and the 0xff each become one U+FFFD, while the backslash and "u0000" come back
    // unchanged. Replacement must act on the real character and not on text that resembles its
    // escape.
    EXPECT_EQ(stored, "a\ufffdb\ufffd\\u0000");
}

TEST_F(ThreadStoreTest, StatusAlwaysWritesTheErrorText) {
    const std::string thread = create_thread(pool, "01JTHREAD0000000000000000D", project_id, "codex", "T").id;
    set_thread_status(pool, thread, "error", "engine exited");
    EXPECT_EQ(get_thread(pool, thread).last_error, "engine exited");
    // Passing nullopt clears the stored text. If it left the column alone, a running thread would
    // still carry the error of its last failure.
    set_thread_status(pool, thread, "running", std::nullopt);
    const AgentThreadRow row = get_thread(pool, thread);
    EXPECT_EQ(row.status, "running");
    EXPECT_EQ(row.last_error, std::nullopt);
}

TEST_F(ThreadStoreTest, DefaultsFallBackToNullsWithoutTheRow) {
    EXPECT_EQ(load_agent_defaults(pool).to_json().dump(), R"({"driver":null,"model":null,"mode":null})");
    // An update without an insert before it works only because a new database already has a
    // defaults row, with all three columns null.
    pool.acquire()->exec("update agent_defaults set driver = 'codex', mode = 'plan'");
    EXPECT_EQ(load_agent_defaults(pool).to_json().dump(), R"({"driver":"codex","model":null,"mode":"plan"})");
    // With the row gone the result is the same as for a row of nulls, so callers need not tell the
    // two apart.
    pool.acquire()->exec("delete from agent_defaults");
    EXPECT_EQ(load_agent_defaults(pool).to_json().dump(), R"({"driver":null,"model":null,"mode":null})");
}

TEST_F(ThreadStoreTest, AttentionBodyNamesWhatIsKnown) {
    // Returns the id it was given, so that a thread can be created inside the case table while its
    // row is being written.
    const auto thread_under = [&](const std::string& id, const std::optional<std::string>& home) {
        create_thread(pool, id, project_id, "codex", "Fix the build");
        if (home) {
            pool.acquire()->exec("update agent_threads set home_project_id = $2 where id = $1",
                                 {db::param(id), db::param(*home)});
        }
        return id;
    };
    struct Case {
        std::string thread;
        const char* body;
    };
    // The full form is agent name, title, then home project name. An empty or uncached agent name
    // drops the first part, a thread without a home project ends in "Copelko", and an unknown
    // thread gives a fixed text rather than an error.
    const Case cases[] = {
        {"01JNOSUCHTHREAD00000000000", "Agent session"},
        {thread_under("01JTHREAD0000000000000000E", std::nullopt), "Fix the build \u00b7 Copelko"},
        {thread_under("01JTHREAD0000000000000000F", home_project("Launch", "Mira")),
         "Mira \u2014 Fix the build \u00b7 Launch"},
        {thread_under("01JTHREAD0000000000000000G", home_project("Launch", "")),
         "Fix the build \u00b7 Launch"},
        {thread_under("01JTHREAD0000000000000000H", home_project("Launch", std::nullopt)),
         "Fix the build \u00b7 Launch"},
        // A home project id that names no row: the title alone.
        {thread_under("01JTHREAD0000000000000000J", "00000000-0000-4000-8000-000000000000"), "Fix the build"},
    };
    for (const Case& test : cases) EXPECT_EQ(attention_body(pool, test.thread), test.body) << test.thread;
}

TEST(DeriveTitle, TakesTheTrimmedFirstLineCutAtAWordWithinSixtyFourCharacters) {
    const std::string sixty_four(64, 'a');
    // Each of these characters takes two bytes in UTF-8, so the line is 70 characters but 140
    // bytes. A limit counted in bytes would cut after 32 of them instead of 64.
    const std::string two_byte_line = [] {
        std::string line;
        for (int i = 0; i < 70; ++i) line += "\u00e9";
        return line;
    }();
    const std::string two_byte_cut = [] {
        std::string line;
        for (int i = 0; i < 64; ++i) line += "\u00e9";
        return line + "\u2026";
    }();
    struct Case {
        std::string message;
        std::string title;
    };
    // Exactly 64 characters stay whole; one more brings the ellipsis, which is added on top of the
    // limit. In the last case "committed" ends at character 61 and "quickly" would end at 69, so
    // the cut falls back to 61. A long run without spaces is cut at 64. Only the first line
    // counts, so a message that starts with a line break gets the fallback title.
    const Case cases[] = {
        {"", "New session"},
        {"   \t ", "New session"},
        {"\nsecond line", "New session"},
        {"  Fix the build  \nmore", "Fix the build"},
        {"Windows line\r\nnext", "Windows line"},
        {sixty_four, sixty_four},
        {sixty_four + "b", sixty_four + "\u2026"},
        {two_byte_line, two_byte_cut},
        {"Please refactor the watcher so that every change is committed quickly and reliably",
         "Please refactor the watcher so that every change is committed\u2026"},
    };
    for (const Case& test : cases) EXPECT_EQ(derive_title(test.message), test.title) << test.message;
}

TEST(DanglingCards, OpenCardsAreThoseRaisedAndNotSettled) {
    const auto row = [](const char* kind, const char* payload) {
        return std::pair<std::string, json::Json>(kind, json::parse_strict(payload));
    };
    // a1 is raised and settled, a2 stays open, and a3 is raised twice but closed by a single
    // answer, so ids are tracked and not counted. A numeric id and a request that is not an object
    // are skipped, settling an id that was never raised does nothing, and a turnCompleted row is
    // ignored although it carries a request id.
    const DanglingCards open = dangling_card_ids({
        row("approvalRequested", R"({"request":{"id":"a1"}})"),
        row("approvalResolved", R"({"requestId":"a1"})"),
        row("approvalRequested", R"({"request":{"id":"a2"}})"),
        row("approvalRequested", R"({"request":{"id":"a3"}})"),
        row("approvalRequested", R"({"request":{"id":"a3"}})"),
        row("approvalResolved", R"({"requestId":"a3"})"),
        row("approvalRequested", R"({"request":{"id":7}})"),
        row("questionAsked", R"({"request":{"id":"q1"}})"),
        row("questionExpired", R"({"requestId":"never-asked"})"),
        row("questionAsked", R"({"request":{"id":"q2"}})"),
        row("questionAnswered", R"({"requestId":"q1"})"),
        row("questionAsked", R"({"request":[]})"),
        row("turnCompleted", R"({"request":{"id":"x"}})"),
    });
    EXPECT_THAT(open.approvals, testing::ElementsAre("a2"));
    EXPECT_THAT(open.questions, testing::ElementsAre("q2"));
}

}  // namespace
}  // namespace pelko::agent
