/*
 * Checks heartbeat rounds from start to finish: what wakes one, what its prompt says, which thread
 * and permissions it gets, and what result reaches the fake cloud. HeartbeatRound builds the
 * database rows and calls run_heartbeat directly; its tests read back the prompts and session
 * options kept by the Replier, the finish requests and the heartbeat tables. Turns run on other
 * threads, so their effects are waited for with eventually. EngineRound keeps these helpers but
 * puts the real Codex and Claude Code drivers over a fake engine process that plays a script.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "agent/agent_world.hpp"
#include "agent/replier.hpp"
#include "agent/sinks.hpp"
#include "core/app.hpp"
#include "engines/claude_world.hpp"
#include "engines/codex.hpp"
#include "engines/codex_steps.hpp"
#include "project_agents/heartbeat.hpp"
#include "support/env.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_engine.hpp"
#include "support/native_server.hpp"
#include "templates/tasks.hpp"
#include "util/atomic_file.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace pelko::tasks {
namespace {

using test::eventually;
using test::FakeResponse;
using test::Replier;

constexpr const char* NO_ENGINE = "no agent engine installed \u2014 install Codex or Claude Code";

// A fixed zone for the prompt's local time.
class ScopedZone {
public:
    // The C library keeps the zone it last read from TZ, so tzset has to follow each change of the
    // variable; local times could otherwise stay in the earlier zone.
    explicit ScopedZone(const char* zone) : zone_(std::in_place, "TZ", zone) { tzset(); }
    ~ScopedZone() {
        zone_.reset();
        tzset();
    }

private:
    // Optional so that the destructor can end the change by hand: TZ has to be put back before the
    // tzset there, and a plain member would be destroyed after the destructor's body.
    std::optional<test::ScopedEnv> zone_;
};

// A home project bound to a cloud channel whose cached project uid names it, a signed-in
// organisation owning the workspace, and a manager over a replying engine.
class HeartbeatRound : public test::AgentWorld {
protected:
    HeartbeatRound() = default;
    // A world in a shared database names its organisation, project and task for itself.
    HeartbeatRound(db::Pool given, const std::string& tag)
        : AgentWorld(std::move(given)),
          organization_id("org_hb_" + tag),
          uid("uid-hb-" + tag),
          task_id("task-hb-" + tag) {}

    std::string organization_id = "org_hb";
    std::string uid = "uid-hb";
    std::string task_id = "task-hb";
    test::CloudWorld world;
    std::unique_ptr<App> app;
    std::shared_ptr<Replier> engine = std::make_shared<Replier>();
    std::shared_ptr<agent::AgentManager> agents;
    std::string channel;
    std::string home;
    std::filesystem::path checklist;
    std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
    // Must stay declared after clock, from which it is built, since members are initialised in the
    // order of their declaration.
    clock::Scoped scoped_clock{clock};
    // The last channel_seq that post has given out. It counts messages of each author and state,
    // so it is also where a cursor at the channel's end stands.
    int messages = 0;

    void SetUp() override {
        AgentWorld::SetUp();
        world.sign_in(test::fresh_token("round", organization_id), organization_id);
        // Accepts requests for a run of any id, so that finish can later look them up by the run's
        // own path.
        world.cloud.http().on("POST", "/task-runs/*", FakeResponse::json(200, "{}"));
        const std::string organization =
            scalar(R"(insert into organizations (workos_org_id, name) values ($1, 'Org') returning id)",
                   {db::param(organization_id)});
        exec("update workspaces set organization_id = $1 where id = $2",
             {db::param(organization), db::param(workspace_id)});
        channel = scalar("select gen_random_uuid()");
        // A round goes from the task's channel to this row's project_uid, and from there to the
        // home project with the same uid. The two inserts must therefore agree on it; the test of
        // rounds that cannot start breaks the link by changing one side.
        exec(
            R"(insert into channel_cache (id, space_project_id, project_uid, org_id) values ($1, $2, $3, $4))",
            {db::param(channel), db::param(storage_id), db::param(uid), db::param(organization_id)});
        home = scalar(
            R"(insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Home', $2, $3) returning id)",
            {db::param(workspace_id), db::param(uid), db::param(channel)});
        checklist = heartbeat::home_heartbeat_path(pool, home);
        // Rounds take their time from this manual clock, so periods pass when a test advances it.
        // The ages of alerts are the database's and do not follow it.
        clock->set_unix_seconds(1'800'000'000);
        use_engines(agent::Driver{agent::Driver::Codex{engine}}, std::nullopt);
    }

    // Puts other engines in place, also in mid-test; nullopt stands for an engine that is not
    // installed. The old manager's live threads are shut down first, or its sessions would go on
    // beside the new manager's over the same database. The driver holds its own pointer to the
    // engine, so a test that wants a fresh Replier has to assign `engine` before it calls this.
    void use_engines(std::optional<agent::Driver> codex, std::optional<agent::Driver> claude) {
        if (agents) {
            for (const std::string& thread_id : agents->live_thread_ids()) agents->shutdown_thread(thread_id);
        }
        agents = std::make_shared<agent::AgentManager>(
            pool, agent::DriverRegistry(std::move(codex), std::move(claude)), shell.callbacks());
        // A second step, because the sinks are made from the callbacks of the manager that they
        // are then given to.
        agents->set_pump_sinks(agent::make_pump_sinks(pool, agents->callbacks()));
        // The state is placed once per type: a new manager comes with a new application.
        app = std::make_unique<App>();
        app->manage(agents);
    }

    void TearDown() override {
        // The sessions have to end before the base class takes down the world they work in.
        for (const std::string& thread_id : agents->live_thread_ids()) agents->shutdown_thread(thread_id);
        AgentWorld::TearDown();
    }

    void write_checklist(const std::string& text) {
        // Directories that exist already are no error, so a test can call this again to change the
        // list halfway.
        std::filesystem::create_directories(checklist.parent_path());
        atomic_file::replace_contents(checklist, text);
    }

    // Appends `count` messages to the channel; sequence numbers follow on.
    void post(int count, const std::string& author_type = "human", const std::string& state = "sent",
              const std::optional<std::string>& content = std::nullopt) {
        // The series g runs from 1 to count and is added to the messages so far: after post(30),
        // post(5) gives numbers 31 to 35. Without a content the parameter is null and coalesce
        // falls back to the number, m31 to m35, which lets a test tell from a prompt exactly which
        // messages were shown.
        exec(
            R"(insert into channel_messages_cache (id, channel_id, channel_seq, author_type, author_id, content, state, client_msg_id, created_at)
                select gen_random_uuid(), $1, $2 + g, $3, 'user_1', coalesce($5, 'm' || ($2 + g)), $4, gen_random_uuid(), '2026-01-01'
                from generate_series(1, $6::int) g)",
            {db::param(channel), db::param(static_cast<std::int64_t>(messages)), db::param(author_type),
             db::param(state), content ? db::param(*content) : db::Param{}, db::param(count)});
        messages += count;
    }

    TaskInfo task(const std::optional<std::string>& channel_id) {
        TaskInfo info;
        info.name = "Heartbeat task";
        info.prompt = "unused";
        info.hitl_mode = "auto_approve";
        info.kind = "heartbeat";
        info.channel_id = channel_id;
        return info;
    }

    // Runs one round on the calling thread. A round that is skipped or cannot start has posted its
    // finish request by the time this returns, so tests read it without waiting; a turn that did
    // start ends later, on the engine's side. A personal round passes no project and another task
    // id, so cursor and remembered, which look under task_id, do not see its state.
    void round(const std::string& run_id, bool personal = false,
               std::optional<TaskInfo> info = std::nullopt) {
        TaskRunEvent event{run_id, personal ? "task-mine" : task_id, "queued", "user_1"};
        RunInfo run{run_id, nullptr};
        std::optional<workspace::Project> project;
        if (!personal) project = workspace::get_project(pool, storage_id);
        run_heartbeat(*app, pool, event, info.value_or(task(channel)), run, project);
    }

    std::optional<json::Json> finish(const std::string& run_id) {
        const auto requests = world.cloud.http().requests("POST", "/task-runs/" + run_id + "/finish");
        // No request yet means that the run has not ended, which is how the tests tell a started
        // turn from a skipped one. With more than one request the last counts.
        if (requests.empty()) return std::nullopt;
        return json::parse_strict(requests.back().body);
    }

    std::string cursor() {
        return scalar("select last_seen_seq from heartbeat_state where task_id = $1", {db::param(task_id)});
    }
    std::string remembered() {
        return scalar("select thread_id from heartbeat_state where task_id = $1", {db::param(task_id)});
    }
    // A row stands for a turn in flight: there is one after a round has started its turn, and none
    // once the pump has finished it or when the turn could not start.
    std::string runs() { return scalar("select count(*) from heartbeat_runs"); }
    // A round hands its turn to the engine's session, which takes it on a thread of its own:
    // these wait until the engine has started `count` sessions or been sent `count` turns.
    bool started(std::size_t count) {
        // Compares for equality, so a session too many fails the wait just as one too few does.
        return eventually([&] { return engine->options().size() == count; });
    }
    bool prompted(std::size_t count) {
        return eventually([&] { return engine->prompts().size() == count; });
    }

    // Four rounds finalised by the pump on each engine in turn: a silent reply, an alert, and
    // its repeats 23 and 25 hours on. Before each round, `answer_with` puts in place an engine of
    // the kind whose next turn ends in the reply.
    void check_token_and_alert_once_a_day(
        const std::function<void(bool claude, const std::string& reply)>& answer_with,
        const std::string& run_prefix = "") {
        write_checklist("- Look around\n");
        // The alert is 150 letters and the 10 characters of the ending, 160 in all. The
        // notification is cut to 140, so it holds letters alone, while the result sent to the
        // cloud keeps the whole text.
        const std::string alert = std::string(150, 'a') + " Disk FULL";
        const auto done_with = [&](const std::string& run_id) {
            EXPECT_TRUE(eventually([&] { return finish(run_id).has_value(); })) << run_id;
            const json::Json body = finish(run_id).value_or(nullptr);
            EXPECT_EQ(body["status"], "done") << body.dump();
            return body["result"].is_string() ? body["result"].get<std::string>() : body.dump();
        };
        const std::string base_task = task_id;
        // Runs on over both engines, because use_engines makes new managers but the shell that
        // collects the notifications stays the same.
        std::size_t notified = 0;
        for (const bool claude : {false, true}) {
            SCOPED_TRACE(claude ? "claude" : "codex");
            // The last alert is kept by task. With one task for both engines, the second engine's
            // first alert would count as a repeat of the first engine's and be dropped.
            task_id = base_task + (claude ? "-claude" : "-codex");
            const std::string tag = run_prefix + (claude ? "c" : "x");
            // The alert's repeats differ in case and spacing only.
            const std::string replies[] = {
                "HEARTBEAT_OK", alert, "  " + std::string(150, 'A') + "  disk full\n", "A" + alert.substr(1)};
            // Numbers count from 1, as in the run ids, so reply 1 is at index 0. The engine has to
            // be in place first, because the round hands its turn to whichever manager is current.
            const auto round_replying = [&](int number) {
                answer_with(claude, replies[number - 1]);
                round(tag + "-" + std::to_string(number));
            };

            round_replying(1);
            EXPECT_EQ(done_with(tag + "-1"), "HEARTBEAT_OK");
            EXPECT_EQ(shell.notifications().size(), notified);

            round_replying(2);
            EXPECT_EQ(done_with(tag + "-2"), alert);
            // A finish request already seen does not show that the notification has arrived, so it
            // is waited for separately. The assertion also guards the calls of back() that follow.
            ASSERT_TRUE(eventually([&] { return shell.notifications().size() == notified + 1; }));
            EXPECT_EQ(shell.notifications().back().first, "Agent heartbeat");
            EXPECT_EQ(shell.notifications().back().second, alert.substr(0, 140));
            ++notified;

            // The age is the database's: 23 hours on, the repeat is dropped; 25 hours on it is
            // delivered again and the time moves.
            exec("update heartbeat_state set last_alert_at = now() - interval '23 hours' where task_id = $1",
                 {db::param(task_id)});
            round_replying(3);
            // The engine did answer with the alert's text, but a dropped repeat is reported to the
            // cloud as the bare token, just like a silent round.
            EXPECT_EQ(done_with(tag + "-3"), "HEARTBEAT_OK");
            EXPECT_EQ(shell.notifications().size(), notified);
            exec("update heartbeat_state set last_alert_at = now() - interval '25 hours' where task_id = $1",
                 {db::param(task_id)});
            round_replying(4);
            EXPECT_EQ(done_with(tag + "-4"), "A" + alert.substr(1));
            ASSERT_TRUE(eventually([&] { return shell.notifications().size() == notified + 1; }));
            ++notified;
            // The update above put the time 25 hours back, so an age below one hour shows that
            // delivery wrote it anew. Without a cast to text, Postgres prints a true boolean as t.
            EXPECT_EQ(scalar("select now() - last_alert_at < interval '1 hour' from heartbeat_state where "
                             "task_id = $1",
                             {db::param(task_id)}),
                      "t");
            EXPECT_EQ(scalar("select count(*) from heartbeat_runs where task_id = $1", {db::param(task_id)}),
                      "0");
        }
        task_id = base_task;
    }
};

TEST_F(HeartbeatRound, AFirstRoundStartsAtTheChannelsEndAndOnlyOthersMessagesWakeALaterOne) {
    // A heading is no item, which leaves the channel's messages as the one thing that could wake
    // these rounds. The first round finds no cursor for its task and sets it to 30 without showing
    // the messages already there.
    write_checklist("# Nothing to check\n");
    post(30);
    round("run-1");
    ASSERT_TRUE(finish("run-1"));
    EXPECT_EQ((*finish("run-1"))["status"], "done");
    EXPECT_EQ((*finish("run-1"))["result"], "HEARTBEAT_SKIPPED");
    EXPECT_EQ((*finish("run-1"))["transcript"], json::Json::array());
    EXPECT_EQ(cursor(), "30");
    EXPECT_EQ(scalar("select count(*) from agent_threads"), "0");

    // The agent's own posts wake nothing, but the cursor still passes over them, from 30 to 35, so
    // the next round does not count them as new.
    post(5, "agent");
    round("run-2");
    EXPECT_EQ((*finish("run-2"))["result"], "HEARTBEAT_SKIPPED");
    EXPECT_EQ(cursor(), "35");

    // 60 new messages and one still being written: the 50 newest shown oldest first, the
    // cursor past them all.
    post(60);
    // The sixty messages before it have numbers 36 to 95, and this one has 96. The fifty newest
    // finished ones are therefore m46 to m95, and m45 must not appear. The cursor is expected at
    // 96 although the draft is not shown.
    post(1, "human", "working", "draft");
    round("run-3");
    EXPECT_FALSE(finish("run-3"));
    ASSERT_TRUE(prompted(1));
    const std::string prompt = engine->prompts()[0];
    EXPECT_EQ(prompt.find("User: m45\n"), std::string::npos);
    const std::size_t first = prompt.find("User: m46\n\nUser: m47\n");
    const std::size_t last = prompt.find("User: m95\n\nCurrent time: ");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(last, std::string::npos);
    EXPECT_EQ(prompt.find("draft"), std::string::npos);
    EXPECT_EQ(cursor(), "96");
    EXPECT_EQ(runs(), "1");

    // The round's thread is the task's from now on: titled, bound to the run, edits allowed.
    const std::string thread = remembered();
    EXPECT_EQ(
        scalar(
            "select title || ' ' || task_run_id || ' ' || permission_mode from agent_threads where id = $1",
            {db::param(thread)}),
        "Heartbeat run-3 autoAccept");
    EXPECT_EQ(scalar("select home_project_id from agent_threads where id = $1", {db::param(thread)}), home);
}

TEST_F(HeartbeatRound, APeriodicItemIsDueOnceItsPeriodHasPassedToTheSecond) {
    write_checklist("- Check the backups [every: 1d]\n");
    round("run-1");
    EXPECT_FALSE(finish("run-1"));
    ASSERT_TRUE(prompted(1));
    EXPECT_NE(engine->prompts()[0].find("## Due checklist items\n\n- Check the backups\n\n"),
              std::string::npos);
    // The stamp is the manual clock's time and is written as the round starts; nothing here waits
    // for the turn to end. The prompt shows the item without its period mark.
    EXPECT_EQ(scalar("select extract(epoch from last_done_at)::bigint from heartbeat_items"), "1800000000");

    // One second short of a day of 86,400. The skipped round must leave the stamp alone, or run-3
    // a second later would not be due; the new stamp is then 1,800,000,000 + 86,400.
    clock->advance(std::chrono::seconds(86'399));
    round("run-2");
    EXPECT_EQ((*finish("run-2"))["result"], "HEARTBEAT_SKIPPED");
    clock->advance(std::chrono::seconds(1));
    round("run-3");
    EXPECT_FALSE(finish("run-3"));
    EXPECT_TRUE(prompted(2));
    EXPECT_EQ(scalar("select extract(epoch from last_done_at)::bigint from heartbeat_items"), "1800086400");

    // Other words are another item, due at once.
    write_checklist("- Check the backups twice [every: 1d]\n");
    round("run-4");
    EXPECT_TRUE(prompted(3));
}

TEST_F(HeartbeatRound, TheRoundsShareOneThreadUntilItIsArchived) {
    write_checklist("- Look around\n");
    round("run-1");
    const std::string thread = remembered();
    round("run-2");
    EXPECT_EQ(remembered(), thread);
    // The shared thread is bound to one run at a time, and a later round moves the binding on to
    // itself.
    EXPECT_EQ(scalar("select task_run_id from agent_threads where id = $1", {db::param(thread)}), "run-2");
    // Archiving leaves the remembered id in heartbeat_state, so it is the next round that has to
    // notice it, open a new thread and remember that one instead.
    exec("update agent_threads set archived_at = now() where id = $1", {db::param(thread)});
    round("run-3");
    EXPECT_NE(remembered(), thread);
    EXPECT_EQ(scalar("select title from agent_threads where id = $1", {db::param(remembered())}),
              "Heartbeat");
    EXPECT_EQ(scalar("select count(*) from agent_threads"), "2");
}

TEST_F(HeartbeatRound, ARoundThatCannotStartFailsAndLeavesTheWindowAsItWas) {
    struct Case {
        std::optional<std::string> channel_id;
        std::string error;
    };
    // The first three fail on the channel id itself: absent, no uuid, and the real id with a space
    // in front, which shows that it is not trimmed. The last is a well-formed uuid without a row
    // in channel_cache, so it gets one step further and fails on the project uid.
    const Case cases[] = {
        {std::nullopt, "heartbeat task has no channel id"},
        {"not-a-uuid", "heartbeat task has no channel id"},
        {" " + channel, "heartbeat task has no channel id"},
        {"00000000-0000-4000-8000-000000000000", "heartbeat channel has no cached project_uid"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string run_id = "run-" + std::to_string(++run);
        round(run_id, false, task(c.channel_id));
        ASSERT_TRUE(finish(run_id));
        EXPECT_EQ((*finish(run_id))["status"], "failed");
        EXPECT_EQ((*finish(run_id))["error"], c.error);
        EXPECT_EQ((*finish(run_id))["result"], nullptr);
        EXPECT_EQ((*finish(run_id))["transcript"], json::Json::array());
    }
    // The channel's cached row still says uid-hb, so the lookup gets as far as the home project
    // and finds none. The uid is put back afterwards because the rest of the test needs rounds
    // that can start.
    exec("update home_projects set project_uid = 'uid-other'");
    round("run-uid");
    EXPECT_EQ((*finish("run-uid"))["error"], "no local home project for project_uid uid-hb");
    exec("update home_projects set project_uid = 'uid-hb'");

    // Without an engine the turn never starts: no cursor move, no item stamped, no run left.
    write_checklist("- Daily [every: 1d]\n");
    // Gives the task a cursor, at 0, and stamps the daily item, so that the values saved below are
    // real ones. The item is then no longer due, and the three messages posted next are what makes
    // run-none try to start a turn.
    round("run-first");
    post(3);
    use_engines(std::nullopt, std::nullopt);
    const std::string before = cursor();
    const std::string stamped = scalar("select last_done_at from heartbeat_items");
    round("run-none");
    EXPECT_EQ((*finish("run-none"))["status"], "failed");
    EXPECT_EQ((*finish("run-none"))["error"], NO_ENGINE);
    EXPECT_EQ(cursor(), before);
    EXPECT_EQ(scalar("select last_done_at from heartbeat_items"), stamped);
    EXPECT_EQ(runs(), "1");  // run-first's turn is still in flight
    EXPECT_EQ(scalar("select count(*) from heartbeat_runs where task_run_id = 'run-none'"), "0");

    // The next round shows the same window.
    use_engines(agent::Driver{agent::Driver::Codex{engine}}, std::nullopt);
    round("run-again");
    // Both managers were given the same Replier, so its list goes on: run-first's prompt is at
    // index 0 and this round's at index 1.
    ASSERT_TRUE(prompted(2));
    EXPECT_NE(engine->prompts()[1].find("User: m1\n\nUser: m2\n\nUser: m3\n\n"), std::string::npos);
}

TEST_F(HeartbeatRound, ThePromptOfARoundWithoutChecklistNamesItAndTheLocalTime) {
    // The clock stands at 1,800,000,000, which is 08:00 UTC in January. Berlin is then one hour
    // ahead, hence the 09:00:00+01:00 at the end of the prompt.
    const ScopedZone zone("Europe/Berlin");
    // Puts the cursor at the end of the still empty channel and prompts nothing. Without it the
    // messages below would fall before the first round's cursor and not be shown.
    round("run-1");
    // The spaces around the text are expected to be gone from the prompt. The agent's post after
    // it could not wake a round alone, but it is shown with the human's once the round is awake.
    post(1, "human", "sent", "  Hello team  ");
    post(1, "agent", "done", "Hi!");
    round("run-2");
    ASSERT_TRUE(prompted(1));
    EXPECT_EQ(
        engine->prompts()[0],
        "Heartbeat check. Work through your checklist items below and the new channel messages (if any). "
        "Do only what the checklist asks; do not infer or repeat old tasks from prior conversations. If "
        "nothing needs attention, your ENTIRE reply must be exactly HEARTBEAT_OK \u2014 the bare token, no "
        "sentence before or after it, no summary of what you checked.\n\n"
        "Your checklist file: " +
            checklist.string() +
            " \u2014 keep it updated (add commitments people ask you to remember, remove finished one-off "
            "items). It does not exist yet; create it if you take on recurring checks or commitments.\n\n"
            "## Due checklist items\n\n(none this round)\n\n"
            "## New channel messages since last heartbeat\n\n"
            "User: Hello team\n\nProject Agent: Hi!\n\n"
            "Current time: 2027-01-15T09:00:00+01:00\n");
    // The session's instructions end in the heartbeat block.
    ASSERT_TRUE(started(1));
    // Counted in bytes. A change of the block's length has to be made here too.
    EXPECT_EQ(heartbeat::HEARTBEAT_BLOCK.size(), 816u);
    EXPECT_NE(engine->options().back().developer_instructions.find(std::string(heartbeat::HEARTBEAT_BLOCK)),
              std::string::npos);
}

TEST_F(HeartbeatRound, HostileChannelsAndChecklistsStayWithinTheirBounds) {
    // Makes a directory in the place where the checklist file belongs. The round still has to run,
    // and its prompt treats the list as one that does not exist yet.
    std::filesystem::create_directories(checklist);
    round("run-1");
    // One mebibyte as message 1, followed by m2 to m5000. The fifty newest begin at m4951, so the
    // long one falls outside the window and the whole prompt stays short, although the cursor
    // moves over all 5,000.
    post(1, "human", "sent", std::string(1 << 20, 'x'));
    post(4'999);
    round("run-2");
    ASSERT_TRUE(prompted(1)) << finish("run-2").value_or(nullptr).dump();
    const std::string prompt = engine->prompts()[0];
    EXPECT_NE(prompt.find(" It does not exist yet;"), std::string::npos);
    EXPECT_NE(prompt.find("User: m4951\n\n"), std::string::npos);
    EXPECT_EQ(prompt.find("User: m4950\n"), std::string::npos);
    EXPECT_EQ(prompt.find("xxx"), std::string::npos);
    EXPECT_LT(prompt.size(), 2'000u);
    EXPECT_EQ(cursor(), "5000");

    // The long message in the window is cut to 2,000 bytes and marked.
    post(1, "human", "sent", std::string(1 << 20, 'y'));
    round("run-3");
    ASSERT_TRUE(prompted(2));
    EXPECT_NE(engine->prompts()[1].find("User: " + std::string(2'000, 'y') + "\u2026\n"), std::string::npos);
}

TEST_F(HeartbeatRound, AProjectRoundRunsConfinedAndAPersonalRoundInBypass) {
    write_checklist("- Look around\n");
    const std::filesystem::path personal = heartbeat::personal_heartbeat_path(pool, workspace_id);
    std::filesystem::create_directories(personal.parent_path());
    atomic_file::replace_contents(personal, "- My own item\n");

    for (const bool claude : {false, true}) {
        SCOPED_TRACE(claude ? "claude" : "codex");
        // A new Replier for each pass, so that index 0 is this pass's project round and index 1
        // its personal one. It is assigned before use_engines, which hands it to the driver.
        engine = std::make_shared<Replier>();
        if (claude) {
            use_engines(std::nullopt, agent::Driver{agent::Driver::ClaudeCode{engine}});
        } else {
            use_engines(agent::Driver{agent::Driver::Codex{engine}}, std::nullopt);
        }
        round("run-p" + std::to_string(claude));
        ASSERT_TRUE(started(1));
        const agent::SessionOptions project = engine->options()[0];
        EXPECT_TRUE(project.confined);
        EXPECT_TRUE(project.sandboxed);
        EXPECT_EQ(project.permission_mode, agent::PermissionMode::AutoAccept);
        EXPECT_TRUE(project.read_scope.restricted);
        // The roots are compared as whole lists: the working directory is there and no second root
        // beside it.
        EXPECT_EQ(project.read_scope.roots, std::vector<std::filesystem::path>{project.read_scope.cwd});
        // The round may change its whole project without a card, and nothing beyond it.
        EXPECT_EQ(project.write_scope, std::vector<std::filesystem::path>{project.read_scope.cwd});
        EXPECT_EQ(scalar("select permission_mode from agent_threads where task_run_id = $1",
                         {db::param("run-p" + std::to_string(claude))}),
                  "autoAccept");

        // The personal round ignores the channel, whatever it holds.
        TaskInfo info = task("not a channel");
        // The same text as channel id would fail a project round before its turn, as the test of
        // rounds that cannot start shows. Here the turn starts all the same.
        round("run-m" + std::to_string(claude), true, info);
        ASSERT_TRUE(started(2));
        const agent::SessionOptions mine = engine->options()[1];
        EXPECT_FALSE(mine.confined);
        EXPECT_EQ(mine.permission_mode, agent::PermissionMode::Bypass);
        ASSERT_TRUE(prompted(2));
        EXPECT_NE(engine->prompts()[1].find("- My own item\n"), std::string::npos);
        EXPECT_EQ(scalar("select scope || ' ' || permission_mode || ' ' || title from agent_threads where "
                         "task_run_id = $1",
                         {db::param("run-m" + std::to_string(claude))}),
                  "copelko bypass Heartbeat");
        // The state remembers a thread for each task. With the rows gone, the Claude pass opens
        // threads of its own instead of going on in those that the Codex pass used.
        exec("delete from heartbeat_state");
    }
}

// The pump finalises the round's turn: a silent reply, an alert, and its repeats.
TEST_F(HeartbeatRound, ThePumpFinishesARoundWithItsTokenOrItsAlertOnceADay) {
    check_token_and_alert_once_a_day([&](bool claude, const std::string& reply) {
        // One reply for one round: the next round gets a fresh Replier and manager, while the
        // remembered thread and the last alert carry over in the database.
        engine = std::make_shared<Replier>(std::vector<std::string>{reply});
        if (claude) {
            use_engines(std::nullopt, agent::Driver{agent::Driver::ClaudeCode{engine}});
        } else {
            use_engines(agent::Driver{agent::Driver::Codex{engine}}, std::nullopt);
        }
    });
}

// ---- Through the real drivers and the fake engine program ----------------------------------

// Rounds whose sessions are the real drivers', each starting the fake engine program in the
// engine's place. The world lives in the native tool server's database, so the approval gate
// that a Claude Code hook calls files its cards on the round's own thread, as in the program.
class EngineRound : public HeartbeatRound {
protected:
    EngineRound() : HeartbeatRound(test::native_server().pool, uuid::random_v4().substr(0, 8)) {}

    // Real children answer in real time: the drivers' time limits (the ready wait, the silence
    // limit) run on the system's clock, which a manual one would move past them at once.
    clock::Scoped system_clock{nullptr};
    std::filesystem::path programs_dir = test::temp_dir("hb-engines");
    std::optional<test::FakeEngine> program;
    // Numbers the folders under programs_dir. Its current value names the folder of the latest
    // program, and tests build that path again from it to change the script or read the record.
    int programs = 0;

    // The real driver of the kind over a fake engine that plays `script`.
    void use_program(bool claude, const json::Json& script) {
        // Replaces the earlier fake, so `program` speaks for the latest engine alone, and the
        // folder of its own keeps its script and record apart from those before it.
        program.emplace(programs_dir / std::to_string(++programs), script, claude ? "claude" : "codex");
        if (claude) {
            use_engines(std::nullopt, agent::Driver{agent::Driver::ClaudeCode{
                                          std::make_shared<claude::ClaudeCodeDriver>(program->binary())}});
        } else {
            use_engines(
                agent::Driver{agent::Driver::Codex{std::make_shared<agent::CodexDriver>(program->binary())}},
                std::nullopt);
        }
    }

    // An app-server session whose turns end in the replies, in order; `first_turn` runs inside
    // the first turn before its reply.
    static json::Json codex_script(const std::vector<std::string>& replies,
                                   const json::Json& first_turn = json::Json::array()) {
        using namespace agent::codex_steps;
        json::Json steps = opening();
        for (std::size_t turn = 0; turn < replies.size(); ++turn) {
            // Ids count from t1. Steps passed as `first_turn` have to name t1 as their turn, as
            // the approval requests further down do.
            const std::string id = "t" + std::to_string(turn + 1);
            steps.push_back(read("turn/start"));
            steps.push_back(respond({{"turn", {{"id", id}}}}));
            steps.push_back(
                write(notification("turn/started", {{"turn", {{"id", id}, {"status", "inProgress"}}}})));
            if (turn == 0) {
                for (const json::Json& step : first_turn) steps.push_back(step);
            }
            steps.push_back(write(notification(
                "item/completed",
                {{"turnId", id},
                 {"item", {{"id", "msg-" + id}, {"type", "agentMessage"}, {"text", replies[turn]}}}})));
            steps.push_back(
                write(notification("turn/completed", {{"turn", {{"id", id}, {"status", "completed"}}}})));
        }
        // Keeps the process up until its input is closed, so the session does not end by itself
        // right after the last reply.
        steps.push_back({{"wait_eof", true}});
        return steps;
    }

    // A stream-json session whose turns end in the replies, in order; `first_turn` runs inside
    // the first turn before its reply.
    static json::Json claude_script(const std::vector<std::string>& replies,
                                    const json::Json& first_turn = json::Json::array()) {
        const auto line = [](const json::Json& value) { return json::Json{{"write", value.dump()}}; };
        json::Json steps = json::Json::array({line(test::init_line("sess-hb"))});
        for (std::size_t turn = 0; turn < replies.size(); ++turn) {
            // Takes the input of one turn before anything is written for it, so a script with two
            // replies answers the second prompt with the second reply and does not run ahead.
            steps.push_back({{"read", true}});
            steps.push_back(line(test::stream_line(
                {{"type", "message_start"}, {"message", {{"id", "msg_" + std::to_string(turn + 1)}}}})));
            if (turn == 0) {
                for (const json::Json& step : first_turn) steps.push_back(step);
            }
            steps.push_back(line(test::stream_line(
                {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}}}})));
            steps.push_back(
                line(test::stream_line({{"type", "content_block_delta"},
                                        {"index", 0},
                                        {"delta", {{"type", "text_delta"}, {"text", replies[turn]}}}})));
            steps.push_back(line(test::stream_line({{"type", "content_block_stop"}, {"index", 0}})));
            // Ends the turn. The text streamed before it is what the round takes as its reply.
            steps.push_back(line({{"type", "result"}, {"is_error", false}}));
        }
        steps.push_back({{"hang", true}});
        return steps;
    }

    // The cards of the thread stored so far, in order.
    std::vector<json::Json> cards(const std::string& thread_id) {
        db::Result result = pool.acquire()->exec(
            "select payload::text from agent_events where thread_id = $1 and kind = 'approvalRequested' "
            "order by id",
            {db::param(thread_id)});
        std::vector<json::Json> found;
        for (int row = 0; row < result.rows(); ++row)
            found.push_back(json::Json::parse(result.text(row, 0))["request"]);
        return found;
    }
    // Waits for the thread's card number `count` (1 first) and returns it.
    json::Json card(const std::string& thread_id, std::size_t count) {
        // The expectation records a failure but lets the code go on, so the length is checked
        // again below: a card that never came gives a null value instead of an index past the end.
        EXPECT_TRUE(eventually([&] { return cards(thread_id).size() >= count; })) << "card " << count;
        const std::vector<json::Json> found = cards(thread_id);
        return found.size() >= count ? found[count - 1] : json::Json();
    }

    std::string status_of(const std::string& thread_id) {
        return scalar("select status from agent_threads where id = $1", {db::param(thread_id)});
    }

    // Cuts the constructor's random tag back out of the organisation id, org_hb_1a2b3c4d giving
    // 1a2b3c4d, so the prefix here must match the one there. Run ids built from it stay apart from
    // those of other tests in the shared database.
    std::string tag() const { return organization_id.substr(std::string("org_hb_").size()); }
};

TEST_F(EngineRound, TheRealDriversFinishARoundWithItsTokenOrItsAlertOnceADay) {
    std::optional<bool> engine_claude;
    check_token_and_alert_once_a_day(
        [&](bool claude, const std::string& reply) {
            const json::Json script = claude ? claude_script({reply}) : codex_script({reply});
            // The optional starts empty and then equals neither false nor true, so the first call
            // builds a program. Later calls for the same engine change the script alone and keep
            // the manager and the program with its count of starts.
            if (engine_claude == claude) {
                // Each round's session is a start of its own, resuming the engine's conversation.
                test::write_file(programs_dir / std::to_string(programs) / "script.json", script.dump());
                return;
            }
            engine_claude = claude;
            use_program(claude, script);
        },
        tag() + "-");
    // Every round started a session of its own; the last one resumed the engine's conversation.
    EXPECT_EQ(program->runs(), 4);
    const std::vector<std::string> argv = program->start(4)["argv"].get<std::vector<std::string>>();
    const auto resume = std::find(argv.begin(), argv.end(), "--resume");
    ASSERT_NE(resume, argv.end());
    // The id is the one that the script's opening line announced, so it was stored from an earlier
    // start and handed back. The assertion above makes it valid to look one place further.
    EXPECT_EQ(*(resume + 1), "sess-hb");
}

// A project round's session is confined whatever the posture: edits of the project pass without
// a card, while the shell and reads beyond the project are refused or wait on a card in the
// Inbox, which nobody accepts.
TEST_F(EngineRound, AProjectRoundRefusesTheShellAndReadsBeyondItsProjectAndEditsWithoutACard) {
    write_checklist("- Look around\n");
    // The round works in the home project's folder, where its checklist lives.
    const std::filesystem::path project = checklist.parent_path().parent_path();
    const std::filesystem::path notes = project / "notes.md";
    test::write_file(notes, "old\n");
    const std::filesystem::path elsewhere = world.home() / "private" / "plans.md";
    test::write_file(elsewhere, "secret plans\n");
    const std::string base_task = task_id;
    // Starts a round under a task of the engine's own, so that remembered finds this engine's
    // thread and not the other's. It leaves task_id changed, which is why the test restores it at
    // the end.
    const auto round_thread = [&](bool claude) {
        task_id = base_task + (claude ? "-claude" : "-codex");
        const std::string run_id = tag() + (claude ? "-c" : "-x");
        round(run_id);
        const std::string thread = remembered();
        EXPECT_EQ(scalar("select permission_mode from agent_threads where id = $1", {db::param(thread)}),
                  "autoAccept");
        return std::make_pair(run_id, thread);
    };
    // Waits for the thread to be waiting before it answers, since the card is stored as an event
    // and the status is read from another table. A declined request does not fail the round: the
    // script goes on to its reply, and the run ends as done.
    const auto declined_and_done = [&](const std::string& run_id, const std::string& thread,
                                       const json::Json& request) {
        EXPECT_TRUE(eventually([&] { return status_of(thread) == "waiting_approval"; }));
        agents->respond_approval(thread, request["id"].get<std::string>(), "decline");
        EXPECT_TRUE(eventually([&] { return finish(run_id).has_value(); })) << run_id;
        const json::Json body = finish(run_id).value_or(nullptr);
        EXPECT_EQ(body["status"], "done") << body.dump();
        EXPECT_EQ(body["result"], "HEARTBEAT_OK") << body.dump();
    };

    {
        SCOPED_TRACE("codex");
        // The engine asks before a command beyond its sandbox, a shell call or a read elsewhere
        // alike; an edit inside its one writable root asks nothing.
        const auto asks = [](const std::string& id, const std::string& command) {
            return agent::codex_steps::write(
                {{"id", id},
                 {"method", "item/commandExecution/requestApproval"},
                 {"params", {{"command", command}, {"itemId", "cmd-" + id}, {"turnId", "t1"}}}});
        };
        // A notification that the edit has been made, not a request, so there is nothing to answer
        // and no card is expected for it.
        const json::Json edit = agent::codex_steps::write(agent::codex_steps::notification(
            "item/completed", {{"turnId", "t1"},
                               {"item",
                                {{"id", "fc-1"},
                                 {"type", "fileChange"},
                                 {"status", "completed"},
                                 {"changes", json::Json::array({{{"path", notes.string()},
                                                                 {"kind", {{"type", "update"}}}}})}}}}));
        // Each read step holds the script until the answer to that id arrives. The second request
        // is thus sent after the first has been declined, which makes the shell card number 1 and
        // the read card number 2.
        use_program(false, codex_script({"HEARTBEAT_OK"},
                                        json::Json::array({asks("req-b", "bash -lc ls"),
                                                           agent::codex_steps::read("req-b"),
                                                           asks("req-r", "cat " + elsewhere.string()),
                                                           agent::codex_steps::read("req-r"), edit})));
        const auto [run_id, thread] = round_thread(false);
        const json::Json shell_card = card(thread, 1);
        EXPECT_EQ(shell_card["requestType"], "command");
        EXPECT_EQ(shell_card["command"], "bash -lc ls");
        EXPECT_TRUE(eventually([&] { return status_of(thread) == "waiting_approval"; }));
        agents->respond_approval(thread, shell_card["id"].get<std::string>(), "decline");
        const json::Json read_card = card(thread, 2);
        EXPECT_EQ(read_card["command"], "cat " + elsewhere.string());
        declined_and_done(run_id, thread, read_card);
        // Two cards for three actions: the edit of the notes filed none.
        EXPECT_EQ(cards(thread).size(), 2u);

        const std::vector<std::string> lines = program->lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"id":"req-b","result":{"decision":"decline"}})"),
                  lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"id":"req-r","result":{"decision":"decline"}})"),
                  lines.end());
        json::Json start = nullptr;
        for (const std::string& line : lines) {
            // With exceptions off, a line that is not JSON gives a discarded value, which is no
            // object and is passed over instead of ending the test.
            const json::Json message = json::Json::parse(line, nullptr, false);
            if (message.is_object() && message.value("method", "") == "thread/start")
                start = message["params"];
        }
        EXPECT_EQ(start["approvalPolicy"], "on-request");
        // Its permission profile, not a sandbox mode, says what it reads and writes.
        EXPECT_FALSE(start.contains("sandbox"));
        EXPECT_EQ(start["cwd"], project.string());
        const std::vector<std::string> argv = program->start()["argv"].get<std::vector<std::string>>();
        for (const char* pinned : {"default_permissions=\"tavlin_confined\"",
                                   "permissions.tavlin_confined.network={enabled=false}"})
            EXPECT_NE(std::find(argv.begin(), argv.end(), pinned), argv.end()) << pinned;
        // It may write its project alone: no further root, and not the temporary folders.
        std::string filesystem;
        for (const std::string& arg : argv) {
            if (arg.starts_with("permissions.tavlin_confined.filesystem=")) filesystem = arg;
        }
        // The write entry for the project must close the text. A grant placed earlier would be
        // followed by a comma, so finding no such pair below shows that this one is the last and
        // the sole one of its form.
        EXPECT_TRUE(filesystem.ends_with("\":workspace_roots\"={\".\"=\"write\"}}")) << filesystem;
        EXPECT_EQ(filesystem.find("=\"write\","), std::string::npos) << filesystem;
        EXPECT_EQ(filesystem.find("tmp\"="), std::string::npos) << filesystem;
    }

    {
        SCOPED_TRACE("claude");
        const auto hook = [](const std::string& tool, const json::Json& input, const std::string& id) {
            return json::Json{{"hook", {{"tool_name", tool}, {"tool_input", input}, {"tool_use_id", id}}}};
        };
        // The hooks run in this order. The shell call and the edit are answered without a card,
        // and the read waits for one, so the reply comes after the test has declined it.
        use_program(
            true, claude_script(
                      {"HEARTBEAT_OK"},
                      json::Json::array(
                          {hook("Bash", {{"command", "ls"}}, "toolu_b"),
                           hook("Edit",
                                {{"file_path", notes.string()}, {"old_string", "old"}, {"new_string", "new"}},
                                "toolu_e"),
                           hook("Read", {{"file_path", elsewhere.string()}}, "toolu_r")})));
        const auto [run_id, thread] = round_thread(true);
        const json::Json read_card = card(thread, 1);
        EXPECT_EQ(read_card["requestType"], "readOutsideScope");
        // The card carries the id of the tool call, so declining it answers that call and no
        // other.
        EXPECT_EQ(read_card["id"], "toolu_r");
        declined_and_done(run_id, thread, read_card);
        EXPECT_EQ(cards(thread).size(), 1u);

        const std::optional<test::FakeRun> run =
            test::read_fake_run(programs_dir / std::to_string(programs) / "record");
        ASSERT_TRUE(run);
        std::vector<std::string> decisions;
        for (const json::Json& hooks : run->hooks) {
            for (const json::Json& each : hooks) {
                const json::Json output = each["answer"]["hookSpecificOutput"];
                decisions.push_back(output.value("permissionDecision", "") + " " +
                                    output.value("permissionDecisionReason", ""));
            }
        }
        // Each entry joins a decision and its reason. The shell is refused by a rule, without
        // asking; the edit is in scope; the last refusal is the answer given to the card.
        EXPECT_EQ(decisions, (std::vector<std::string>{
                                 "deny Tavlin: this tool is switched off for its MCP server (Capabilities).",
                                 "allow Tavlin: in scope", "deny Tavlin user decision"}));
        const std::vector<std::string> argv = run->argv();
        const auto mode = std::find(argv.begin(), argv.end(), "--permission-mode");
        ASSERT_NE(mode, argv.end());
        // What the thread stores as autoAccept reaches the engine's command line under this name.
        EXPECT_EQ(*(mode + 1), "acceptEdits");
        const auto off = std::find(argv.begin(), argv.end(), "--disallowedTools");
        // Takes everything from the flag to the end of the arguments. If the flag were missing the
        // list would be empty, and the check of each tool would fail.
        const std::vector<std::string> disallowed(off, argv.end());
        for (const char* tool : agent::CONFINED_OFF_TOOLS) {
            EXPECT_NE(std::find(disallowed.begin(), disallowed.end(), tool), disallowed.end()) << tool;
        }
        EXPECT_EQ(run->start["cwd"], project.string());
    }
    task_id = base_task;
}

}  // namespace
}  // namespace pelko::tasks
