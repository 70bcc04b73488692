/*
 * Tests the commands on agent threads: archiving and listing, repair of threads left working,
 * answers to approval and question cards, mode changes, turn outcomes and defaults. Some are free
 * functions over the pool, others go through an AgentManager with a codex engine behind it. Each
 * test seeds threads and events, runs the command, then compares the thread row, the stored events
 * and the events the shell was sent, which are not the same set. Waiting cards and mode overrides
 * live in mcp_native and are keyed by thread id.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "agent/manager.hpp"
#include "agent_world.hpp"
#include "tools/pending.hpp"
#include "tools/registrations.hpp"

namespace pelko::agent {
namespace {

using test::AgentWorld;
using test::eventually;

class ThreadCommandsTest : public AgentWorld {
protected:
    // Sets status and age in one raw update, since set_thread_status would move updated_at to the
    // present and lose the age. The age is text that Postgres reads as an interval, such as "3
    // days 1 minute".
    std::string thread_updated(const std::string& thread_id, const std::optional<std::string>& home,
                               const std::string& status, const std::string& age) {
        project_thread(thread_id, home);
        exec("update agent_threads set status = $2, updated_at = now() - $3::interval where id = $1",
             {db::param(thread_id), db::param(status), db::param(age)});
        return thread_id;
    }

    // Keeps the order of the list, so the tests can check sorting as well as membership.
    std::vector<std::string> ids(const std::vector<AgentThreadRow>& threads) {
        std::vector<std::string> out;
        for (const AgentThreadRow& thread : threads) out.push_back(thread.id);
        return out;
    }
};

TEST_F(ThreadCommandsTest, TheSweepArchivesOnlyStaleIdleThreadsOfHomeProjects) {
    const std::string home = home_project("Home");
    const std::string other = home_project("Other");
    // The ages put the limit between 2 days and 3 days 1 minute. The error and running threads are
    // far older and stay because of their status, and the last one stays because it has no home
    // project.
    const struct {
        std::string id;
        std::optional<std::string> home;
        std::string status;
        std::string age;
        bool archived;
    } cases[] = {
        {"01JSWEEPSTALE0000000000000", other, "idle", "3 days 1 minute", true},
        {"01JSWEEPCLOSED000000000000", home, "closed", "4 days", true},
        {"01JSWEEPRECENT000000000000", home, "idle", "2 days", false},
        {"01JSWEEPERROR0000000000000", home, "error", "30 days", false},
        {"01JSWEEPRUNNING00000000000", home, "running", "31 days", false},
        {"01JSWEEPNOHOME000000000000", std::nullopt, "idle", "30 days", false},
    };
    for (const auto& c : cases) thread_updated(c.id, c.home, c.status, c.age);
    // Made 30 days old and idle, so that age and status alone would have it archived; it must stay
    // because it is a copelko thread.
    agent::create_copelko_thread(pool, "01JSWEEPCOPELKO00000000000", workspace_id, "codex", "C");
    exec(
        "update agent_threads set updated_at = now() - interval '30 days' where id = "
        "'01JSWEEPCOPELKO00000000000'");
    // A channel thread of the home project: archived by the sweep, never listed.
    thread_updated("01JSWEEPCHANNEL00000000000", home, "idle", "4 days");
    const std::string channel =
        scalar("insert into channels (home_project_id) values ($1) returning id", {db::param(home)});
    exec("update agent_threads set channel_id = $1 where id = '01JSWEEPCHANNEL00000000000'",
         {db::param(channel)});

    archive_stale_threads(pool);
    for (const auto& c : cases) {
        EXPECT_EQ(get_thread(pool, c.id).archived_at.has_value(), c.archived) << c.id;
    }
    EXPECT_FALSE(get_thread(pool, "01JSWEEPCOPELKO00000000000").archived_at);
    EXPECT_TRUE(get_thread(pool, "01JSWEEPCHANNEL00000000000").archived_at);
    // The expected order is latest activity first: 2, 30 and 31 days old.
    EXPECT_THAT(ids(list_threads(pool, home)),
                testing::ElementsAre("01JSWEEPRECENT000000000000", "01JSWEEPERROR0000000000000",
                                     "01JSWEEPRUNNING00000000000"));
    // The stale idle thread is archived too but belongs to the other home project, and the channel
    // thread is left out, which leaves one id.
    EXPECT_THAT(ids(list_archived_threads(pool, home)), testing::ElementsAre("01JSWEEPCLOSED000000000000"));
    EXPECT_THAT(ids(list_copelko_threads(pool, workspace_id)),
                testing::ElementsAre("01JSWEEPCOPELKO00000000000"));
    EXPECT_TRUE(list_archived_copelko_threads(pool, workspace_id).empty());
    // An id that matches neither home project made above gives an empty list, not an error.
    EXPECT_TRUE(list_threads(pool, "6f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01").empty());

    // Archiving keeps the first archive time; unarchiving puts the thread first again.
    const std::string first = *get_thread(pool, "01JSWEEPCLOSED000000000000").archived_at;
    archive_thread(pool, "01JSWEEPCLOSED000000000000");
    EXPECT_EQ(get_thread(pool, "01JSWEEPCLOSED000000000000").archived_at, first);
    unarchive_thread(pool, "01JSWEEPCLOSED000000000000");
    // This thread was 4 days old and the next one only 2, so its first place shows that
    // unarchiving renews the time the list sorts by.
    EXPECT_EQ(ids(list_threads(pool, home)).front(), "01JSWEEPCLOSED000000000000");
    rename_thread(pool, "01JSWEEPERROR0000000000000", "");
    EXPECT_EQ(get_thread(pool, "01JSWEEPERROR0000000000000").title, "");

    // An id no thread has is named as missing, never answered as done, and no thread changes.
    const std::string missing = "01JNOSUCHTHREAD00000000000";
    // Puts all threads into one string, so that a single comparison shows whether any row changed.
    // The coalesce calls matter: joining text with null gives null, and string_agg skips nulls, so
    // a thread that is not archived would otherwise drop out of the comparison.
    const auto threads = [&] {
        return scalar(
            "select string_agg(id || ':' || coalesce(title, '') || ':' || coalesce(archived_at::text, '') || "
            "':' || updated_at::text, ',' order by id) from agent_threads");
    };
    const std::string before = threads();
    const struct {
        std::string name;
        std::function<void()> call;
    } unknown[] = {
        {"rename", [&] { rename_thread(pool, missing, "x"); }},
        {"archive", [&] { archive_thread(pool, missing); }},
        {"unarchive", [&] { unarchive_thread(pool, missing); }},
    };
    for (const auto& c : unknown) {
        try {
            c.call();
            // ADD_FAILURE records the failure without throwing, so it does not end up in the catch
            // below, and the check for unchanged threads still runs.
            ADD_FAILURE() << c.name << " of an unknown id succeeded";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "agent thread 01JNOSUCHTHREAD00000000000 not found") << c.name;
        }
        EXPECT_EQ(threads(), before) << c.name;
    }
}

TEST_F(ThreadCommandsTest, RepairClosesCardsAndIdlesOnlyThreadsWithoutALiveSession) {
    AgentManager& agents = manager(codex(idle_engine()));
    // Without a live session, running and waiting_approval become idle, while error and closed
    // keep their status but still have their cards closed. A live session stops the repair
    // entirely, because its engine may still be waiting on those cards.
    const struct {
        std::string id;
        std::string status;
        bool live;
        std::string status_after;
        bool idle_event;
        bool cards_closed;
    } cases[] = {
        {"01JHEALRUNNINGLIVE00000000", "running", true, "running", false, false},
        {"01JHEALRUNNING000000000000", "running", false, "idle", true, true},
        {"01JHEALWAITING000000000000", "waiting_approval", false, "idle", true, true},
        {"01JHEALERROR00000000000000", "error", false, "error", false, true},
        {"01JHEALCLOSED0000000000000", "closed", false, "closed", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        project_thread(c.id, std::nullopt);
        insert_event(pool, c.id,
                     AgentEvent{event::ApprovalRequested{"t", ApprovalRequest{"a1", "command", "i"}}});
        insert_event(pool, c.id, AgentEvent{event::QuestionAsked{"t", QuestionRequest{"q1", {}}}});
        insert_event(pool, c.id, AgentEvent{event::QuestionAsked{"t", QuestionRequest{"q2", {}}}});
        // Leaves a1 and q1 open out of four stored events. q2 is already settled, so the repair
        // must not expire it a second time.
        insert_event(pool, c.id, AgentEvent{event::QuestionExpired{"q2"}});
        set_thread_status(pool, c.id, c.status, std::nullopt);
        // The session is what separates the first case from the second; their rows and events are
        // alike.
        if (c.live) agents.ensure_session(c.id, std::nullopt, std::nullopt);

        agents.heal_stale_thread(c.id);
        EXPECT_EQ(get_thread(pool, c.id).status, c.status_after);
        const std::vector<std::string> closing =
            c.cards_closed ? std::vector<std::string>{"approvalResolved#", "questionExpired#"}
                           : std::vector<std::string>{};
        // Cards are closed before the status is told, approvals ahead of questions, so a listener
        // never sees an idle thread with cards still open.
        std::vector<std::string> expected = closing;
        if (c.idle_event) expected.push_back("threadStatus:idle");
        EXPECT_EQ(shell.trace(c.id), expected);
        // The two closing events are stored on top of the four seeded ones, giving 6. The idle
        // status goes to the shell but is not stored; otherwise the second case would have 7.
        EXPECT_EQ(list_events(pool, c.id).size(), c.cards_closed ? 6u : 4u);
        // A second repair finds nothing open.
        agents.heal_stale_thread(c.id);
        EXPECT_EQ(list_events(pool, c.id).size(), c.cards_closed ? 6u : 4u);
    }
    // Repairing an unknown id is a quiet no-op, unlike renaming or archiving one, which throws.
    EXPECT_NO_THROW(agents.heal_stale_thread("01JNOSUCHTHREAD00000000000"));
    EXPECT_TRUE(list_events(pool, "01JNOSUCHTHREAD00000000000").empty());
}

TEST_F(ThreadCommandsTest, TheStartUpSettlesEveryThreadAnEarlierRunLeftWorkingOnce) {
    // The after field is the status and the last error joined by a space, with "-" for no error.
    // Start-up marks working threads as error with a reason, where heal_stale_thread would set
    // them to idle. A thread already in error keeps its own text.
    const struct {
        std::string id;
        std::string status;
        std::optional<std::string> error;
        std::string after;
        bool settled;
    } cases[] = {
        {"01JSETTLERUNNING0000000000", "running", std::nullopt, "error interrupted by a restart", true},
        {"01JSETTLEWAITING0000000000", "waiting_approval", std::nullopt, "error interrupted by a restart",
         true},
        {"01JSETTLEIDLE0000000000000", "idle", std::nullopt, "idle -", false},
        {"01JSETTLEERROR000000000000", "error", "quota exceeded", "error quota exceeded", false},
        {"01JSETTLECLOSED00000000000", "closed", std::nullopt, "closed -", false},
    };
    for (const auto& c : cases) {
        project_thread(c.id, std::nullopt);
        insert_event(pool, c.id,
                     AgentEvent{event::ApprovalRequested{"t", ApprovalRequest{"a1", "command", "i"}}});
        insert_event(pool, c.id, AgentEvent{event::QuestionAsked{"t", QuestionRequest{"q1", {}}}});
        set_thread_status(pool, c.id, c.status, c.error);
    }
    // The manager is made after the rows, which therefore look like leftovers of an earlier run
    // with no session behind them.
    AgentManager& agents = manager(codex(idle_engine()));
    agents.settle_interrupted_threads();
    // The second call must find nothing: the first has moved the working threads to error, and
    // that status is not picked up again.
    agents.settle_interrupted_threads();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(scalar("select status || ' ' || coalesce(last_error, '-') from agent_threads where id = $1",
                         {db::param(c.id)}),
                  c.after);
        // Settled once: its cards closed and stored, then its status told, and nothing more the
        // second time. A thread that was not working keeps its cards for its own repair.
        const std::vector<std::string> expected =
            c.settled
                ? std::vector<std::string>{"approvalResolved#", "questionExpired#", "threadStatus:error"}
                : std::vector<std::string>{};
        EXPECT_EQ(shell.trace(c.id), expected);
        // A settled thread has its two seeded events plus the two closings, 4 in all. As with the
        // repair, the status event is sent but not stored.
        EXPECT_EQ(list_events(pool, c.id).size(), c.settled ? 4u : 2u);
    }
    // The reason must reach the shell inside the status event as well as the row. Envelopes of
    // other kinds are passed over by get_if.
    for (const AgentEventEnvelope& envelope : shell.envelopes()) {
        if (const auto* status = std::get_if<event::ThreadStatus>(&envelope.event.value)) {
            EXPECT_EQ(status->error, std::optional<std::string>("interrupted by a restart"));
        }
    }
}

TEST_F(ThreadCommandsTest, ApprovalsReachTheWaitingCardOfTheirThreadElseTheSession) {
    auto engine = idle_engine();
    AgentManager& agents = manager(codex(engine));
    const std::string thread = project_thread("01JANSWERAPPROVAL000000000", std::nullopt);
    const std::string other = project_thread("01JANSWEROTHER000000000000", std::nullopt);

    // Two threads' cards under one id: the answer wakes only the named thread's.
    std::promise<std::string> mine, theirs;
    // The callbacks hold references to the promises above, so they must run before the test
    // returns. A promise also throws if it is set twice, so waking the same card again would not
    // go unnoticed.
    mcp_native::register_approval(thread, "card", [&](std::string word) { mine.set_value(word); });
    mcp_native::register_approval(other, "card", [&](std::string word) { theirs.set_value(word); });
    agents.respond_approval(thread, "card", "acceptForSession");
    EXPECT_EQ(mine.get_future().get(), "acceptForSession");
    EXPECT_THAT(stored_kinds(thread), testing::ElementsAre("approvalResolved"));
    EXPECT_THAT(shell.trace(thread), testing::ElementsAre("approvalResolved#"));
    EXPECT_TRUE(stored_kinds(other).empty());
    // True means the card was still waiting, so the first answer did not take it along although
    // both share the id. Settling it here also runs its callback while the promise still exists.
    EXPECT_TRUE(mcp_native::resolve_approval(other, "card", "decline"));
    EXPECT_EQ(theirs.get_future().get(), "decline");

    // The word is checked first and case matters, so "Accept" is refused before any session is
    // looked for. "accept" passes that check and then fails, because no card waits under this id
    // and the thread has no session yet.
    const std::pair<std::string, std::string> failures[] = {
        {"Accept", "unknown approval decision: Accept"},
        {"allow", "unknown approval decision: allow"},
        {"accept", "no live session for this thread"},
    };
    for (const auto& [word, error] : failures) {
        try {
            agents.respond_approval(thread, "engine-request", word);
            ADD_FAILURE() << word;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), error);
        }
    }
    // The engine's own requests go to the live session and store nothing.
    agents.ensure_session(thread, std::nullopt, std::nullopt);
    agents.respond_approval(thread, "engine-request", "decline");
    // The command reaches the engine asynchronously, hence the wait. The assertion also guards the
    // index on the next line.
    ASSERT_TRUE(eventually([&] { return engine->commands().size() == 1; }));
    const auto forwarded = std::get<command::ApprovalDecision>(engine->commands()[0]);
    EXPECT_EQ(forwarded.request_id, "engine-request");
    EXPECT_EQ(forwarded.decision, "decline");
    // The one stored event is still the card's own answer from above; neither the refused words
    // nor the forwarded decision added another.
    EXPECT_EQ(stored_kinds(thread).size(), 1u);
}

TEST_F(ThreadCommandsTest, QuestionsAreAnsweredOnceAndModesOnlyForClaudeCode) {
    AgentManager& agents = manager(codex(idle_engine()));
    const std::string thread = project_thread("01JANSWERQUESTION000000000", std::nullopt);
    std::promise<std::optional<std::vector<QuestionAnswer>>> waiter;
    // The waiter receives the answers through the promise, so the get below blocks until
    // respond_question has delivered them.
    mcp_native::register_question(thread, "q1", [&](auto answers) { waiter.set_value(std::move(answers)); });
    const std::vector<QuestionAnswer> answers{QuestionAnswer{"Color", {"Blue"}}};
    agents.respond_question(thread, "q1", answers);
    const auto received = waiter.get_future().get();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->at(0).response, std::vector<std::string>{"Blue"});
    EXPECT_EQ(
        list_events(pool, thread).at(0).payload.dump(),
        R"({"answers":[{"header":"Color","response":["Blue"]}],"kind":"questionAnswered","requestId":"q1"})");
    try {
        // The first answer used up the waiting card, so the same call now finds none and tells the
        // user to send a message instead.
        agents.respond_question(thread, "q1", answers);
        ADD_FAILURE() << "answered twice";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "this question expired \u2014 send your answer as a message instead");
    }

    const std::string claude_thread =
        project_thread("01JMODECLAUDE0000000000000", std::nullopt, "claudeCode");
    // The mode word is checked before the thread is looked up: an unknown thread with "auto" gets
    // the mode error, and only with a valid mode is it reported as not found. The codex thread
    // exists and its mode is valid, so it fails on its driver.
    const struct {
        std::string thread;
        std::string mode;
        std::optional<std::string> error;
    } cases[] = {
        {claude_thread, "auto", "unknown permission mode: auto"},
        {"01JNOSUCHTHREAD00000000000", "auto", "unknown permission mode: auto"},
        {thread, "plan", "mid-session mode change is only supported for Claude Code sessions"},
        {"01JNOSUCHTHREAD00000000000", "plan", "agent thread 01JNOSUCHTHREAD00000000000 not found"},
        {claude_thread, "bypass", std::nullopt},
    };
    for (const auto& c : cases) {
        try {
            agents.set_session_mode(c.thread, c.mode);
            EXPECT_EQ(c.error, std::nullopt);
        } catch (const Error& e) {
            // An unexpected throw in the last case is compared with "<no error>" and so fails with
            // its message shown.
            EXPECT_EQ(e.message(), c.error.value_or("<no error>"));
        }
    }
    // A refused change leaves both the stored mode and the override untouched, while an accepted
    // one sets both, the row and the value held in mcp_native.
    EXPECT_EQ(get_thread(pool, thread).permission_mode, "ask");
    EXPECT_EQ(get_thread(pool, claude_thread).permission_mode, "bypass");
    EXPECT_EQ(mcp_native::mode_override(claude_thread), "bypass");
    EXPECT_EQ(mcp_native::mode_override(thread), std::nullopt);
}

TEST_F(ThreadCommandsTest, TurnOutcomePairsAFailedTurnWithItsOwnError) {
    const auto completed = [](const std::string& status) {
        return AgentEvent{event::TurnCompleted{"t", status, std::nullopt}};
    };
    const auto error = [](const std::string& message) {
        return AgentEvent{event::Error{message, std::nullopt}};
    };
    // An error belongs to a turn only if it was stored after the previous turn ended. In the last
    // case "earlier" comes before the failed turn's end, so the interrupted turn that follows has
    // no message. A completed turn reports none even with an error before it, and without a
    // finished turn there is no outcome at all.
    const struct {
        const char* name;
        std::vector<AgentEvent> events;
        std::optional<std::string> status;
        std::optional<std::string> message;
    } cases[] = {
        {"no turn", {error("boom")}, std::nullopt, std::nullopt},
        {"completed", {error("old"), completed("completed")}, "completed", std::nullopt},
        {"interrupted with its error", {error("M"), completed("interrupted")}, "interrupted", "M"},
        {"interrupted without error", {completed("interrupted")}, "interrupted", std::nullopt},
        {"an earlier turn's error is not this one's",
         {error("earlier"), completed("failed"), completed("interrupted")},
         "interrupted",
         std::nullopt},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Pads the index to 16 digits after a 10-character prefix, which gives every case a thread
        // of its own with a 26-character id.
        const std::string thread = project_thread(fmt::format("01JOUTCOME{:016}", index++), std::nullopt);
        for (const AgentEvent& event : c.events) insert_event(pool, thread, event);
        const std::optional<TurnOutcome> outcome = turn_outcome(pool, thread);
        EXPECT_EQ(outcome.has_value(), c.status.has_value());
        if (outcome) {
            EXPECT_EQ(outcome->status, c.status);
            EXPECT_EQ(outcome->message, c.message);
        }
    }
}

TEST_F(ThreadCommandsTest, DefaultsAreReplacedWhole) {
    AgentManager& agents = manager(std::nullopt);
    agents.set_agent_defaults(AgentDefaults{"codex", "gpt-5", "plan"});
    // The second call leaves model and mode empty, and the values from the first must not survive,
    // so nothing is merged. The driver name is stored as given, even though no driver is called
    // that.
    agents.set_agent_defaults(AgentDefaults{"nobody", std::nullopt, std::nullopt});
    EXPECT_EQ(agents.agent_defaults().to_json().dump(), R"({"driver":"nobody","model":null,"mode":null})");
}

}  // namespace
}  // namespace pelko::agent
