#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>

#include "agent/agent_world.hpp"
#include "agent/sinks.hpp"
#include "core/app.hpp"
#include "project_agents/heartbeat.hpp"
#include "support/fake_cloud.hpp"
#include "templates/tasks.hpp"
#include "util/atomic_file.hpp"
#include "util/clock.hpp"

namespace pelko::tasks {
namespace {

using test::eventually;
using test::FakeResponse;

constexpr const char* NO_ENGINE = "no agent engine installed \u2014 install Codex or Claude Code";

// An engine that answers each turn with the next reply (an agent message, then the turn's
// end) across all of its sessions, and keeps each session's options.
class Replier : public agent::AgentDriver {
public:
    explicit Replier(std::vector<std::string> replies = {}) : replies_(replies.begin(), replies.end()) {}

    void run_session(agent::SessionOptions options, agent::CommandReceiver commands,
                     agent::EventSender events) override {
        {
            std::lock_guard guard(mutex_);
            options_.push_back(options);
        }
        while (std::optional<agent::SessionCommand> command = commands.recv()) {
            if (std::holds_alternative<agent::command::Shutdown>(*command)) break;
            const auto* turn = std::get_if<agent::command::Turn>(&*command);
            if (!turn) continue;
            std::optional<std::string> reply;
            {
                std::lock_guard guard(mutex_);
                prompts_.push_back(turn->text);
                if (!replies_.empty()) {
                    reply = replies_.front();
                    replies_.pop_front();
                }
            }
            if (!reply) continue;
            const std::string id = "t" + std::to_string(prompts().size());
            using namespace agent;
            send_event(events, session_event::Event{AgentEvent{event::TurnStarted{id}}});
            send_event(events, session_event::Event{AgentEvent{event::ItemCompleted{
                                   id, AgentItem{item::AgentMessage{"item-" + id, *reply}}}}});
            send_event(events,
                       session_event::Event{AgentEvent{event::TurnCompleted{id, "completed", std::nullopt}}});
        }
    }

    std::vector<agent::SessionOptions> options() const {
        std::lock_guard guard(mutex_);
        return options_;
    }
    std::vector<std::string> prompts() const {
        std::lock_guard guard(mutex_);
        return prompts_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::string> replies_;
    std::vector<agent::SessionOptions> options_;
    std::vector<std::string> prompts_;
};

// A fixed zone for the prompt's local time.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> old_;
};

// A home project bound to a cloud channel whose cached project uid names it, a signed-in
// organisation owning the workspace, and a manager over a replying engine.
class HeartbeatRound : public test::AgentWorld {
protected:
    test::CloudWorld world;
    std::unique_ptr<App> app;
    std::shared_ptr<Replier> engine = std::make_shared<Replier>();
    std::shared_ptr<agent::AgentManager> agents;
    std::string channel;
    std::string home;
    std::filesystem::path checklist;
    std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
    clock::Scoped scoped_clock{clock};
    int messages = 0;
    std::string task_id = "task-hb";

    void SetUp() override {
        AgentWorld::SetUp();
        world.sign_in(test::fresh_token("round", "org_hb"), "org_hb");
        world.cloud.http().on("POST", "/task-runs/*", FakeResponse::json(200, "{}"));
        const std::string organization = scalar(
            R"(insert into organizations (workos_org_id, name) values ('org_hb', 'Org') returning id)");
        exec("update workspaces set organization_id = $1", {db::param(organization)});
        channel = scalar("select gen_random_uuid()");
        exec(R"(insert into channel_cache (id, space_project_id, project_uid) values ($1, $2, 'uid-hb'))",
             {db::param(channel), db::param(storage_id)});
        home = scalar(
            R"(insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Home', 'uid-hb', $2) returning id)",
            {db::param(workspace_id), db::param(channel)});
        checklist = heartbeat::home_heartbeat_path(pool, home);
        clock->set_unix_seconds(1'800'000'000);
        use_engines(agent::Driver{agent::Driver::Codex{engine}}, std::nullopt);
    }

    void use_engines(std::optional<agent::Driver> codex, std::optional<agent::Driver> claude) {
        if (agents) {
            for (const std::string& thread_id : agents->live_thread_ids()) agents->shutdown_thread(thread_id);
        }
        agents = std::make_shared<agent::AgentManager>(
            pool, agent::DriverRegistry(std::move(codex), std::move(claude)), shell.callbacks());
        agents->set_pump_sinks(agent::make_pump_sinks(pool, agents->callbacks()));
        // The state is placed once per type: a new manager comes with a new application.
        app = std::make_unique<App>();
        app->manage(agents);
    }

    void TearDown() override {
        for (const std::string& thread_id : agents->live_thread_ids()) agents->shutdown_thread(thread_id);
        AgentWorld::TearDown();
    }

    void write_checklist(const std::string& text) {
        std::filesystem::create_directories(checklist.parent_path());
        atomic_file::replace_contents(checklist, text);
    }

    // Appends `count` messages to the channel; sequence numbers follow on.
    void post(int count, const std::string& author_type = "human", const std::string& state = "sent",
              const std::optional<std::string>& content = std::nullopt) {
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
        if (requests.empty()) return std::nullopt;
        return json::parse_strict(requests.back().body);
    }

    std::string cursor() {
        return scalar("select last_seen_seq from heartbeat_state where task_id = $1", {db::param(task_id)});
    }
    std::string remembered() {
        return scalar("select thread_id from heartbeat_state where task_id = $1", {db::param(task_id)});
    }
    std::string runs() { return scalar("select count(*) from heartbeat_runs"); }
};

TEST_F(HeartbeatRound, AFirstRoundStartsAtTheChannelsEndAndOnlyOthersMessagesWakeALaterOne) {
    write_checklist("# Nothing to check\n");
    post(30);
    round("run-1");
    ASSERT_TRUE(finish("run-1"));
    EXPECT_EQ((*finish("run-1"))["status"], "done");
    EXPECT_EQ((*finish("run-1"))["result"], "HEARTBEAT_SKIPPED");
    EXPECT_EQ((*finish("run-1"))["transcript"], json::Json::array());
    EXPECT_EQ(cursor(), "30");
    EXPECT_EQ(scalar("select count(*) from agent_threads"), "0");

    post(5, "agent");
    round("run-2");
    EXPECT_EQ((*finish("run-2"))["result"], "HEARTBEAT_SKIPPED");
    EXPECT_EQ(cursor(), "35");

    // 60 new messages and one still being written: the 50 newest shown oldest first, the
    // cursor past them all.
    post(60);
    post(1, "human", "working", "draft");
    round("run-3");
    EXPECT_FALSE(finish("run-3"));
    ASSERT_EQ(engine->prompts().size(), 1u);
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
    ASSERT_EQ(engine->prompts().size(), 1u);
    EXPECT_NE(engine->prompts()[0].find("## Due checklist items\n\n- Check the backups\n\n"),
              std::string::npos);
    EXPECT_EQ(scalar("select extract(epoch from last_done_at)::bigint from heartbeat_items"), "1800000000");

    clock->advance(std::chrono::seconds(86'399));
    round("run-2");
    EXPECT_EQ((*finish("run-2"))["result"], "HEARTBEAT_SKIPPED");
    clock->advance(std::chrono::seconds(1));
    round("run-3");
    EXPECT_FALSE(finish("run-3"));
    EXPECT_EQ(engine->prompts().size(), 2u);
    EXPECT_EQ(scalar("select extract(epoch from last_done_at)::bigint from heartbeat_items"), "1800086400");

    // Other words are another item, due at once.
    write_checklist("- Check the backups twice [every: 1d]\n");
    round("run-4");
    EXPECT_EQ(engine->prompts().size(), 3u);
}

TEST_F(HeartbeatRound, TheRoundsShareOneThreadUntilItIsArchived) {
    write_checklist("- Look around\n");
    round("run-1");
    const std::string thread = remembered();
    round("run-2");
    EXPECT_EQ(remembered(), thread);
    EXPECT_EQ(scalar("select task_run_id from agent_threads where id = $1", {db::param(thread)}), "run-2");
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
    exec("update home_projects set project_uid = 'uid-other'");
    round("run-uid");
    EXPECT_EQ((*finish("run-uid"))["error"], "no local home project for project_uid uid-hb");
    exec("update home_projects set project_uid = 'uid-hb'");

    // Without an engine the turn never starts: no cursor move, no item stamped, no run left.
    write_checklist("- Daily [every: 1d]\n");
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
    ASSERT_EQ(engine->prompts().size(), 2u);
    EXPECT_NE(engine->prompts()[1].find("User: m1\n\nUser: m2\n\nUser: m3\n\n"), std::string::npos);
}

TEST_F(HeartbeatRound, ThePromptOfARoundWithoutChecklistNamesItAndTheLocalTime) {
    const ScopedZone zone("Europe/Berlin");
    round("run-1");
    post(1, "human", "sent", "  Hello team  ");
    post(1, "agent", "done", "Hi!");
    round("run-2");
    ASSERT_EQ(engine->prompts().size(), 1u);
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
    ASSERT_FALSE(engine->options().empty());
    EXPECT_EQ(heartbeat::HEARTBEAT_BLOCK.size(), 816u);
    EXPECT_NE(engine->options().back().developer_instructions.find(std::string(heartbeat::HEARTBEAT_BLOCK)),
              std::string::npos);
}

TEST_F(HeartbeatRound, HostileChannelsAndChecklistsStayWithinTheirBounds) {
    std::filesystem::create_directories(checklist);
    round("run-1");
    post(1, "human", "sent", std::string(1 << 20, 'x'));
    post(4'999);
    round("run-2");
    ASSERT_EQ(engine->prompts().size(), 1u) << finish("run-2").value_or(nullptr).dump();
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
    ASSERT_EQ(engine->prompts().size(), 2u);
    EXPECT_NE(engine->prompts()[1].find("User: " + std::string(2'000, 'y') + "\u2026\n"), std::string::npos);
}

TEST_F(HeartbeatRound, AProjectRoundRunsConfinedAndAPersonalRoundInBypass) {
    write_checklist("- Look around\n");
    const std::filesystem::path personal = heartbeat::personal_heartbeat_path(pool, workspace_id);
    std::filesystem::create_directories(personal.parent_path());
    atomic_file::replace_contents(personal, "- My own item\n");

    for (const bool claude : {false, true}) {
        SCOPED_TRACE(claude ? "claude" : "codex");
        engine = std::make_shared<Replier>();
        if (claude) {
            use_engines(std::nullopt, agent::Driver{agent::Driver::ClaudeCode{engine}});
        } else {
            use_engines(agent::Driver{agent::Driver::Codex{engine}}, std::nullopt);
        }
        round("run-p" + std::to_string(claude));
        ASSERT_EQ(engine->options().size(), 1u);
        const agent::SessionOptions project = engine->options()[0];
        EXPECT_TRUE(project.confined);
        EXPECT_TRUE(project.sandboxed);
        EXPECT_EQ(project.permission_mode, agent::PermissionMode::AutoAccept);
        EXPECT_TRUE(project.read_scope.restricted);
        EXPECT_EQ(project.read_scope.roots, std::vector<std::filesystem::path>{project.read_scope.cwd});
        EXPECT_EQ(scalar("select permission_mode from agent_threads where task_run_id = $1",
                         {db::param("run-p" + std::to_string(claude))}),
                  "autoAccept");

        // The personal round ignores the channel, whatever it holds.
        TaskInfo info = task("not a channel");
        round("run-m" + std::to_string(claude), true, info);
        ASSERT_EQ(engine->options().size(), 2u);
        const agent::SessionOptions mine = engine->options()[1];
        EXPECT_FALSE(mine.confined);
        EXPECT_EQ(mine.permission_mode, agent::PermissionMode::Bypass);
        EXPECT_NE(engine->prompts()[1].find("- My own item\n"), std::string::npos);
        EXPECT_EQ(scalar("select scope || ' ' || permission_mode || ' ' || title from agent_threads where "
                         "task_run_id = $1",
                         {db::param("run-m" + std::to_string(claude))}),
                  "copelko bypass Heartbeat");
        exec("delete from heartbeat_state");
    }
}

// The pump finalises the round's turn: a silent reply, an alert, and its repeats.
TEST_F(HeartbeatRound, ThePumpFinishesARoundWithItsTokenOrItsAlertOnceADay) {
    write_checklist("- Look around\n");
    const std::string alert = std::string(150, 'a') + " Disk FULL";
    const auto done_with = [&](const std::string& run_id) {
        EXPECT_TRUE(eventually([&] { return finish(run_id).has_value(); })) << run_id;
        const json::Json body = finish(run_id).value_or(nullptr);
        EXPECT_EQ(body["status"], "done") << body.dump();
        return body["result"].is_string() ? body["result"].get<std::string>() : body.dump();
    };
    std::size_t notified = 0;
    for (const bool claude : {false, true}) {
        SCOPED_TRACE(claude ? "claude" : "codex");
        task_id = claude ? "task-claude" : "task-codex";
        const std::string tag = claude ? "c" : "x";
        // The alert's repeats differ in case and spacing only.
        engine = std::make_shared<Replier>(std::vector<std::string>{
            "HEARTBEAT_OK", alert, "  " + std::string(150, 'A') + "  disk full\n", "A" + alert.substr(1)});
        if (claude) {
            use_engines(std::nullopt, agent::Driver{agent::Driver::ClaudeCode{engine}});
        } else {
            use_engines(agent::Driver{agent::Driver::Codex{engine}}, std::nullopt);
        }

        round(tag + "-1");
        EXPECT_EQ(done_with(tag + "-1"), "HEARTBEAT_OK");
        EXPECT_EQ(shell.notifications().size(), notified);

        round(tag + "-2");
        EXPECT_EQ(done_with(tag + "-2"), alert);
        ASSERT_TRUE(eventually([&] { return shell.notifications().size() == notified + 1; }));
        EXPECT_EQ(shell.notifications().back().first, "Agent heartbeat");
        EXPECT_EQ(shell.notifications().back().second, alert.substr(0, 140));
        ++notified;

        // The age is the database's: 23 hours on, the repeat is dropped; 25 hours on it is
        // delivered again and the time moves.
        exec("update heartbeat_state set last_alert_at = now() - interval '23 hours' where task_id = $1",
             {db::param(task_id)});
        round(tag + "-3");
        EXPECT_EQ(done_with(tag + "-3"), "HEARTBEAT_OK");
        exec("update heartbeat_state set last_alert_at = now() - interval '25 hours' where task_id = $1",
             {db::param(task_id)});
        round(tag + "-4");
        EXPECT_EQ(done_with(tag + "-4"), "A" + alert.substr(1));
        ASSERT_TRUE(eventually([&] { return shell.notifications().size() == notified + 1; }));
        ++notified;
        EXPECT_EQ(
            scalar("select now() - last_alert_at < interval '1 hour' from heartbeat_state where task_id = $1",
                   {db::param(task_id)}),
            "t");
        EXPECT_EQ(runs(), "0");
    }
}

}  // namespace
}  // namespace pelko::tasks
