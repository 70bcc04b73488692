#include "agent/sinks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "core/db.hpp"
#include "identity/identity.hpp"
#include "index/changes.hpp"
#include "support/desktop_program.hpp"
#include "support/fake_cloud.hpp"
#include "support/pg.hpp"
#include "sync/sync.hpp"
#include "workspace/workspace.hpp"

namespace pelko::agent {
namespace sinks_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeResponse;
using testing::ElementsAre;

constexpr auto PATIENCE = 20s;

// What the sinks told the shell, in order.
class ShellRecord {
public:
    ShellCallbacks callbacks() {
        ShellCallbacks callbacks;
        callbacks.channels_changed = [this] { add("channels-changed"); };
        callbacks.file_changed = [this](const watcher::FileChangedEvent& event) {
            add("file-changed " + event.project_id + " " + event.rel_path);
        };
        callbacks.file_removed = [this](const watcher::FileChangedEvent& event) {
            add("file-removed " + event.project_id + " " + event.rel_path);
        };
        callbacks.notify = [this](const std::string& title, const std::string& body) {
            add("notify " + title + ": " + body);
        };
        return callbacks;
    }
    std::vector<std::string> take() {
        std::lock_guard guard(mutex_);
        return std::exchange(entries_, {});
    }

private:
    void add(std::string entry) {
        std::lock_guard guard(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

// A clock that stands still until the test moves it. A wait on it polls the caller's
// condition; `settle` returns once every waiter has seen the latest time.
class SteppedClock : public clock::Clock {
public:
    TimePoint now() override {
        std::lock_guard guard(mutex_);
        return start_ + offset_;
    }
    std::int64_t unix_seconds() override {
        std::lock_guard guard(mutex_);
        return std::chrono::duration_cast<std::chrono::seconds>(unix_start_ + offset_ -
                                                                std::chrono::system_clock::time_point())
            .count();
    }
    bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                  std::chrono::milliseconds timeout, const std::function<bool()>& done) override {
        const TimePoint deadline = now() + timeout;
        for (;;) {
            if (done()) return true;
            {
                std::lock_guard guard(mutex_);
                seen_ = offset_;
                if (start_ + offset_ >= deadline) return false;
            }
            condition.wait_for(lock, 2ms);
        }
    }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard guard(mutex_);
        offset_ += by;
    }
    // Waits until a waiter has looked at the clock since the last advance.
    bool settle() {
        return test::eventually(
            [&] {
                std::lock_guard guard(mutex_);
                return seen_ == offset_;
            },
            PATIENCE);
    }

private:
    std::mutex mutex_;
    TimePoint start_ = std::chrono::steady_clock::now();
    std::chrono::system_clock::time_point unix_start_ = std::chrono::system_clock::now();
    std::chrono::milliseconds offset_{0};
    std::chrono::milliseconds seen_{-1};
};

AgentEvent turn_started() { return {event::TurnStarted{"turn-1"}}; }
AgentEvent agent_message(const std::string& text) {
    return {event::ItemCompleted{"turn-1", AgentItem{item::AgentMessage{"item-" + text, text}}}};
}
AgentEvent turn_completed(const std::string& status = "completed") {
    return {event::TurnCompleted{"turn-1", status, std::nullopt}};
}
AgentEvent error_event(const std::string& message) { return {event::Error{message, std::string("turn-1")}}; }
AgentEvent text_delta(const std::string& text) { return {event::TextDelta{"turn-1", "item-1", text}}; }

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A workspace folder with the managed project "acme" and a local user, the cloud service
// faked and signed in, and the sinks of every pump wired to a record of the shell.
class SinksTest : public ::testing::Test {
protected:
    test::CloudWorld world;
    db::Pool pool = db::connect(test::fresh_database_url("agent_sinks"));
    fs::path root = test::temp_dir("sinks") / "root";
    workspace::Workspace workspace;
    workspace::Project project;
    ShellRecord shell;
    std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
    PumpSinks sinks;

    SinksTest() {
        world.sign_in(test::fresh_token("sinks"));
        world.cloud.http().on("POST", "/channels/turns/*", FakeResponse::json(200, "{}"));
        world.cloud.http().on("POST", "/task-runs/*", FakeResponse::json(200, "{}"));
        identity::get_or_create_identity(pool, "Ada Tester", "ada@example.com");
        fs::create_directories(root);
        workspace = workspace::workspace_from_row(
            pool.acquire()->exec(
                R"(insert into workspaces (name, root_path) values ('W', $1) returning id, organization_id, name, root_path)",
                {db::param(root.string())}),
            0);
        project = workspace::ensure_project(pool, workspace.id, "Acme", "acme");
        sinks = make_pump_sinks(pool, shell.callbacks(), SinkOptions{clock});
    }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }

    // The facts of a project thread of "acme" (so the reconcile after a turn has a project).
    PumpFacts project_thread(const std::string& thread_id) {
        create_thread(pool, thread_id, project.id, "codex", "T");
        PumpFacts facts;
        facts.thread_id = thread_id;
        facts.scope = "project";
        facts.driver = "codex";
        facts.project_id = project.id;
        return facts;
    }

    // As the pump feeds them: a completed turn is reconciled before the sinks see it.
    void feed(const PumpFacts& facts, PumpState& state, const std::vector<AgentEvent>& events) {
        for (const AgentEvent& event : events) {
            if (std::holds_alternative<event::TurnCompleted>(event.value)) sinks.reconcile_after_turn(facts);
            sinks.on_event(facts, state, event);
        }
    }

    std::vector<json::Json> bodies(const std::string& path) {
        std::vector<json::Json> found;
        for (const auto& request : world.cloud.http().requests("POST", path)) {
            found.push_back(json::parse_strict(request.body));
        }
        return found;
    }
};

// ---- local channel -------------------------------------------------------------------

class LocalChannelSink : public SinksTest {
protected:
    std::string channel_id;
    std::string root_id;

    LocalChannelSink() {
        const std::string home = scalar(
            R"(insert into home_projects (workspace_id, name, project_uid) values ($1, 'Home', 'uid-home') returning id)",
            {db::param(workspace.id)});
        channel_id = scalar(R"(insert into channels (home_project_id, seq) values ($1, 5) returning id)",
                            {db::param(home)});
        root_id = scalar(
            R"(insert into messages (channel_id, channel_seq, author_type, author_id, content, client_msg_id) values ($1, 5, 'human', 'user_1', 'Question?', gen_random_uuid()) returning id)",
            {db::param(channel_id)});
    }

    PumpFacts channel_thread(const std::string& thread_id) {
        PumpFacts facts = project_thread(thread_id);
        facts.channel_id = channel_id;
        facts.root_message_id = root_id;
        return facts;
    }

    // seq, state, content, author, reply_to of the channel's agent replies in order.
    std::vector<std::string> replies() {
        db::Result result = pool.acquire()->exec(
            R"(select channel_seq || ' ' || state || ' [' || content || '] ' || author_id || ' ' || coalesce(reply_to::text, '-') from messages where channel_id = $1 and author_type = 'agent' order by channel_seq)",
            {db::param(channel_id)});
        std::vector<std::string> rows;
        for (int row = 0; row < result.rows(); ++row) rows.push_back(result.text(row, 0));
        return rows;
    }
};

TEST_F(LocalChannelSink, EachTurnGetsOneReplyShowingItsLastMessage) {
    const PumpFacts facts = channel_thread("01JSINKCHANNEL000000000001");
    PumpState state;
    feed(facts, state, {turn_started(), text_delta("dra"), agent_message("draft"), agent_message("final")});
    ASSERT_TRUE(state.reply_message_id);
    EXPECT_THAT(replies(), ElementsAre("6 working [final] project-agent " + root_id));
    EXPECT_EQ(scalar("select reply_count || ' ' || thread_last_seq from messages where id = $1", {root_id}),
              "1 6");

    feed(facts, state, {turn_started(), turn_completed()});
    EXPECT_FALSE(state.reply_message_id);
    feed(facts, state, {turn_started(), error_event("engine crashed")});
    feed(facts, state, {turn_started(), agent_message("partial"), error_event("engine crashed")});

    EXPECT_THAT(replies(), ElementsAre("6 done [final] project-agent " + root_id,
                                       "7 failed [⚠️ engine crashed] project-agent " + root_id,
                                       "8 failed [partial] project-agent " + root_id));
    EXPECT_EQ(scalar("select reply_count || ' ' || thread_last_seq from messages where id = $1", {root_id}),
              "3 8");
    EXPECT_EQ(scalar("select seq from channels where id = $1", {channel_id}), "8");
    // Opening and finishing each reply; a second turnStarted while a reply is open opens none.
    EXPECT_EQ(shell.take(), std::vector<std::string>(6, "channels-changed"));
}

TEST_F(LocalChannelSink, SessionEndFinishesTheOpenReplyAsFailedWithTheSessionsError) {
    struct Case {
        std::optional<std::string> error;
        std::string content;
    };
    const Case cases[] = {
        {std::nullopt, ""},
        // The engine's answer to a resume cursor it no longer knows reaches the channel as is.
        {"No conversation found with session ID 5f0c", "⚠️ No conversation found with session ID 5f0c"},
    };
    int thread = 0;
    for (const Case& c : cases) {
        const PumpFacts facts = channel_thread("01JSINKCHANNELEND00000000" + std::to_string(thread++));
        PumpState state;
        feed(facts, state, {turn_started()});
        sinks.on_end(facts, state, c.error);
        EXPECT_FALSE(state.reply_message_id);
        EXPECT_EQ(scalar("select state || ' [' || content || ']' from messages where channel_id = $1 and "
                         "author_type = 'agent' order by channel_seq desc limit 1",
                         {channel_id}),
                  "failed [" + c.content + "]");
    }
    EXPECT_EQ(shell.take(), std::vector<std::string>(4, "channels-changed"));
}

TEST_F(LocalChannelSink, AMissingChannelLeavesTheTurnWithoutAReply) {
    PumpFacts facts = channel_thread("01JSINKCHANNELGONE00000001");
    pool.acquire()->exec("delete from channels where id = $1", {db::param(channel_id)});
    PumpState state;
    testing::internal::CaptureStderr();
    feed(facts, state, {turn_started(), agent_message("lost"), turn_completed()});
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_THAT(printed,
                testing::HasSubstr("channels: agent_begin failed: channel not found: " + channel_id));
    EXPECT_FALSE(state.reply_message_id);
    EXPECT_THAT(shell.take(), ElementsAre("channels-changed"));
}

// ---- cloud channel turn --------------------------------------------------------------

class CloudTurnSink : public SinksTest {
protected:
    std::optional<sync::SyncReceiver> scheduler = sync::install_sync_channel();
    ~CloudTurnSink() override { sync::uninstall_sync_channel(); }

    PumpFacts cloud_thread(const std::string& thread_id, const std::string& turn_id) {
        PumpFacts facts = project_thread(thread_id);
        facts.cloud_turn_id = turn_id;
        return facts;
    }
    std::vector<sync::SyncMsg> sync_requests() {
        std::vector<sync::SyncMsg> messages;
        while (auto message = scheduler->recv_for(0ms)) messages.push_back(std::move(*message));
        return messages;
    }
};

TEST_F(CloudTurnSink, DeltasCarryTheLastMessageAndTheFinishSyncsTheProject) {
    ASSERT_TRUE(scheduler);
    const PumpFacts facts = cloud_thread("01JSINKCLOUD00000000000001", "turn-a");
    PumpState state;
    feed(facts, state, {turn_started(), agent_message("first"), agent_message("second"), turn_completed()});
    EXPECT_THAT(bodies("/channels/turns/turn-a/delta"),
                ElementsAre(json::Json{{"content", "first"}}, json::Json{{"content", "second"}}));
    ASSERT_EQ(bodies("/channels/turns/turn-a/finish"),
              (std::vector<json::Json>{{{"content", "second"}, {"state", "done"}}}));
    EXPECT_EQ(world.cloud.http().requests("POST", "/channels/turns/turn-a/finish")[0].body,
              R"({"content":"second","state":"done"})");
    EXPECT_TRUE(state.cloud_turn_finished);
    EXPECT_EQ(sync_requests(), (std::vector<sync::SyncMsg>{sync::SyncNow{project.id, "agent-turn-end"}}));

    // A later turn without a message reports the earlier reply; the end sends nothing more.
    feed(facts, state, {turn_started(), turn_completed()});
    sinks.on_end(facts, state, std::nullopt);
    EXPECT_EQ(bodies("/channels/turns/turn-a/finish").back(),
              (json::Json{{"content", "second"}, {"state", "done"}}));
    EXPECT_EQ(bodies("/channels/turns/turn-a/finish").size(), 2u);
    EXPECT_EQ(shell.take(), std::vector<std::string>(2, "channels-changed"));
}

TEST_F(CloudTurnSink, FailuresAndSessionEndsAreFinishedFailedWithTheRightContent) {
    struct Case {
        const char* name;
        std::vector<AgentEvent> events;
        std::optional<std::string> session_error;
        json::Json finish;
    };
    const Case cases[] = {
        {"error before any message",
         {turn_started(), error_event("rate limited")},
         std::nullopt,
         {{"content", "rate limited"}, {"state", "failed"}}},
        {"error after a message",
         {turn_started(), agent_message("half"), error_event("rate limited")},
         std::nullopt,
         {{"content", "half"}, {"state", "failed"}}},
        {"completed without a message",
         {turn_started(), turn_completed()},
         std::nullopt,
         {{"content", ""}, {"state", "done"}}},
        {"engine exits quietly",
         {turn_started()},
         std::nullopt,
         {{"content", "agent session ended"}, {"state", "failed"}}},
        {"engine exits with an error",
         {turn_started(), agent_message("ignored at the end")},
         "codex exited with status 1",
         {{"content", "codex exited with status 1"}, {"state", "failed"}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string turn = "turn-f" + std::to_string(n);
        const PumpFacts facts = cloud_thread("01JSINKCLOUDFAIL000000000" + std::to_string(n++), turn);
        PumpState state;
        feed(facts, state, c.events);
        sinks.on_end(facts, state, c.session_error);
        EXPECT_EQ(bodies("/channels/turns/" + turn + "/finish"), std::vector<json::Json>{c.finish});
    }
    // Only a completed turn asks for a sync.
    EXPECT_EQ(sync_requests(), (std::vector<sync::SyncMsg>{sync::SyncNow{project.id, "agent-turn-end"}}));
}

TEST_F(CloudTurnSink, TheHeartbeatBeatsEveryThirtySecondsUntilThePumpDropsIt) {
    const PumpFacts facts = cloud_thread("01JSINKCLOUDBEAT0000000001", "turn-b");
    PumpState state;
    sinks.on_start(facts, state);
    ASSERT_TRUE(state.heartbeat_ticker);
    const std::string path = "/channels/turns/turn-b/heartbeat";

    ASSERT_TRUE(clock->settle());
    clock->advance(29s);
    ASSERT_TRUE(clock->settle());
    EXPECT_EQ(world.cloud.http().count("POST", path), 0u);
    clock->advance(1s);
    ASSERT_TRUE(test::eventually([&] { return world.cloud.http().count("POST", path) == 1; }, PATIENCE));
    EXPECT_EQ(world.cloud.http().requests("POST", path)[0].body, "{}");

    // A failed beat is only logged; the next one still goes out.
    world.cloud.http().on("POST", path, FakeResponse::json(503, "down"));
    ASSERT_TRUE(clock->settle());
    clock->advance(30s);
    ASSERT_TRUE(test::eventually([&] { return world.cloud.http().count("POST", path) == 2; }, PATIENCE));
    world.cloud.http().on("POST", path, FakeResponse::json(200, "{}"));
    ASSERT_TRUE(clock->settle());
    clock->advance(30s);
    ASSERT_TRUE(test::eventually([&] { return world.cloud.http().count("POST", path) == 3; }, PATIENCE));

    // The turn's end alone does not stop it; the pump dropping its state does.
    sinks.on_event(facts, state, turn_completed());
    ASSERT_TRUE(clock->settle());
    state.heartbeat_ticker.reset();
    clock->advance(120s);
    EXPECT_EQ(world.cloud.http().count("POST", path), 3u);
}

// ---- task run ------------------------------------------------------------------------

class TaskRunSink : public SinksTest {
protected:
    int threads = 0;

    PumpFacts task_thread(const std::string& run_id) {
        PumpFacts facts = project_thread("01JSINKTASK00000000000000" + std::to_string(threads++));
        facts.task_run_id = run_id;
        return facts;
    }
    // Runs one turn with these agent messages and gives the body of the run's finish.
    json::Json run_turn(const std::string& run_id, const std::vector<std::string>& messages,
                        const std::string& status = "completed") {
        const PumpFacts facts = task_thread(run_id);
        PumpState state;
        feed(facts, state, {turn_started()});
        for (const std::string& text : messages) feed(facts, state, {agent_message(text)});
        feed(facts, state, {turn_completed(status)});
        EXPECT_TRUE(state.task_run_finished);
        std::vector<json::Json> finishes = bodies("/task-runs/" + run_id + "/finish");
        if (finishes.size() != 1) return nullptr;
        return finishes.front();
    }
    void heartbeat_run(const std::string& run_id) {
        pool.acquire()->exec(
            R"(insert into heartbeat_state (task_id) values ('task-hb') on conflict do nothing)");
        pool.acquire()->exec(R"(insert into heartbeat_runs (task_run_id, task_id) values ($1, 'task-hb'))",
                             {db::param(run_id)});
    }
};

TEST_F(TaskRunSink, RunsStreamTheirWholeReplyAndTranscriptAndFinishWithTheTurnsOutcome) {
    const PumpFacts facts = task_thread("run-1");
    PumpState state;
    feed(facts, state,
         {AgentEvent{event::UserMessage{"Tidy the inbox", {}, false}}, turn_started(), text_delta("Sor"),
          agent_message("Sorted. "), agent_message("Done.")});
    std::vector<json::Json> deltas = bodies("/task-runs/run-1/delta");
    ASSERT_EQ(deltas.size(), 2u);
    EXPECT_EQ(deltas[0]["result"], "Sorted. ");
    EXPECT_EQ(deltas[1]["result"], "Sorted. Done.");
    // The transcript holds the recorded kinds only, each as the front end receives it.
    ASSERT_EQ(deltas[1]["transcript"].size(), 3u);
    const std::string delta_text = world.cloud.http().requests("POST", "/task-runs/run-1/delta")[1].body;
    EXPECT_EQ(delta_text.rfind(R"({"result":"Sorted. Done.","transcript":[{"kind":"userMessage")", 0), 0u);
    EXPECT_NE(delta_text.find(agent_message("Done.").to_text()), std::string::npos);

    feed(facts, state, {turn_completed("interrupted")});
    sinks.on_end(facts, state, std::nullopt);
    std::vector<test::RecordedRequest> finishes =
        world.cloud.http().requests("POST", "/task-runs/run-1/finish");
    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_EQ(finishes[0].body.rfind(
                  R"({"status":"failed","result":"Sorted. Done.","error":"agent turn interrupted",)", 0),
              0u);
    EXPECT_EQ(json::parse_strict(finishes[0].body)["transcript"].size(), 4u);
    EXPECT_FALSE(state.task_turn_completed);
}

TEST_F(TaskRunSink, FinishesCarryTheOutcomeContentAndErrorOfEachEnding) {
    struct Case {
        const char* name;
        std::vector<AgentEvent> events;
        std::optional<std::string> session_error;
        const char* status;
        json::Json result;
        json::Json error;
    };
    const Case cases[] = {
        {"completed",
         {turn_started(), agent_message("All good."), turn_completed()},
         std::nullopt,
         "done",
         "All good.",
         nullptr},
        {"completed without a message",
         {turn_started(), turn_completed()},
         std::nullopt,
         "done",
         "",
         nullptr},
        {"interrupted without a message",
         {turn_started(), turn_completed("interrupted")},
         std::nullopt,
         "failed",
         nullptr,
         "agent turn interrupted"},
        {"error event",
         {turn_started(), agent_message("half"), error_event("tool crashed")},
         std::nullopt,
         "failed",
         "half",
         "tool crashed"},
        {"session ends quietly", {turn_started()}, std::nullopt, "failed", nullptr, "agent session ended"},
        {"session ends with an error",
         {turn_started(), agent_message("so far")},
         "engine lost",
         "failed",
         "so far",
         "engine lost"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string run = "run-e" + std::to_string(n++);
        const PumpFacts facts = task_thread(run);
        PumpState state;
        feed(facts, state, c.events);
        sinks.on_end(facts, state, c.session_error);
        std::vector<json::Json> finishes = bodies("/task-runs/" + run + "/finish");
        ASSERT_EQ(finishes.size(), 1u);
        EXPECT_EQ(finishes[0]["status"], c.status);
        EXPECT_EQ(finishes[0]["result"], c.result);
        EXPECT_EQ(finishes[0]["error"], c.error);
    }
}

TEST_F(TaskRunSink, KnowledgeRunsThatOnlyAcknowledgeReportTheToken) {
    EXPECT_EQ(run_turn("run-k1", {"  **Knowledge_ok**  "})["result"], "KNOWLEDGE_OK");
    EXPECT_EQ(run_turn("run-k2", {"knowledge-OK."})["result"], "KNOWLEDGE_OK");
    EXPECT_EQ(run_turn("run-k3", {"KNOWLEDGE_OK and two pages fixed"})["result"],
              "KNOWLEDGE_OK and two pages fixed");
    EXPECT_TRUE(shell.take().empty());
}

TEST_F(TaskRunSink, HeartbeatAlertsAreShownOnceADayAndSilentRoundsNever) {
    heartbeat_run("run-h1");
    EXPECT_EQ(run_turn("run-h1", {"*HEARTBEAT_OK*"})["result"], "HEARTBEAT_OK");
    EXPECT_TRUE(shell.take().empty());
    EXPECT_EQ(scalar("select count(*) from heartbeat_runs"), "0");

    heartbeat_run("run-h2");
    json::Json finish = run_turn("run-h2", {"Build failed on main."});
    EXPECT_EQ(finish["status"], "done");
    EXPECT_EQ(finish["result"], "Build failed on main.");
    EXPECT_THAT(shell.take(), ElementsAre("notify Agent heartbeat: Build failed on main."));
    EXPECT_EQ(scalar("select last_alert_text from heartbeat_state where task_id = 'task-hb'"),
              "build failed on main.");

    // The same alert in other spacing and case, an hour short of a day later, is a repeat.
    pool.acquire()->exec(
        "update heartbeat_state set last_alert_at = now() - interval '23 hours' where task_id = 'task-hb'");
    heartbeat_run("run-h3");
    EXPECT_EQ(run_turn("run-h3", {"BUILD failed\n  on MAIN."})["result"], "HEARTBEAT_OK");
    EXPECT_TRUE(shell.take().empty());

    // A full day later it is shown again.
    pool.acquire()->exec(
        "update heartbeat_state set last_alert_at = now() - interval '86400 seconds' where task_id = "
        "'task-hb'");
    heartbeat_run("run-h4");
    EXPECT_EQ(run_turn("run-h4", {"Build failed on main."})["result"], "Build failed on main.");
    EXPECT_EQ(shell.take().size(), 1u);

    // A failed turn forgets its round without finalising it.
    heartbeat_run("run-h5");
    EXPECT_EQ(run_turn("run-h5", {}, "failed")["error"], "agent turn failed");
    EXPECT_EQ(scalar("select count(*) from heartbeat_runs"), "0");
}

TEST_F(TaskRunSink, AHeartbeatNotificationIsCutAt140BytesOnACharacterBoundary) {
    // 139 ASCII bytes, then a two-byte character across the 140th and 141st byte.
    const std::string alert = std::string(139, 'a') + "é" + std::string(59, 'b');
    ASSERT_EQ(alert.size(), 200u);
    heartbeat_run("run-cut");
    EXPECT_EQ(run_turn("run-cut", {alert})["result"], alert);
    EXPECT_THAT(shell.take(), ElementsAre("notify Agent heartbeat: " + std::string(139, 'a')));
}

TEST_F(TaskRunSink, AFailedFinalisationStillFinishesTheRunWithItsReply) {
    heartbeat_run("run-broken");
    pool.acquire()->exec("alter table heartbeat_state rename column last_alert_text to renamed_alert_text");
    testing::internal::CaptureStderr();
    json::Json finish = run_turn("run-broken", {"Disk almost full."});
    const std::string printed = testing::internal::GetCapturedStderr();
    pool.acquire()->exec("alter table heartbeat_state rename column renamed_alert_text to last_alert_text");
    EXPECT_THAT(printed, testing::HasSubstr("heartbeat: finalize failed for run-broken: "));
    EXPECT_EQ(finish["status"], "done");
    EXPECT_EQ(finish["result"], "Disk almost full.");
    EXPECT_TRUE(shell.take().empty());
}

// ---- reconcile after a turn ----------------------------------------------------------

TEST_F(SinksTest, FilesTheAgentWroteOrRemovedAreIndexedAndAnnouncedAfterEveryTurn) {
    const fs::path folder = root / "acme";
    write_file(folder / "notes" / "old.md", "old");
    ASSERT_EQ(
        watcher::process_change(pool, workspace, *identity::current_user(pool), "acme/notes/old.md").kind,
        watcher::ChangeOutcome::Kind::Indexed);
    write_file(folder / "notes" / "new.md", "new");
    fs::remove(folder / "notes" / "old.md");

    const PumpFacts facts = project_thread("01JSINKRECONCILE0000000001");
    PumpState state;
    feed(facts, state, {turn_started(), turn_completed("interrupted")});
    EXPECT_THAT(shell.take(), ElementsAre("file-removed " + project.id + " notes/old.md",
                                          "file-changed " + project.id + " notes/new.md"));
    EXPECT_EQ(scalar("select count(*) from files where project_id = $1 and rel_path = 'notes/new.md'",
                     {project.id}),
              "1");
    // Nothing changed since: the next turn announces nothing.
    feed(facts, state, {turn_completed()});
    EXPECT_TRUE(shell.take().empty());
}

TEST_F(SinksTest, ACopelkoThreadReconcilesEveryManagedProjectOfItsWorkspace) {
    workspace::Project beta = workspace::ensure_project(pool, workspace.id, "Beta", "beta");
    pool.acquire()->exec(
        R"(insert into projects (workspace_id, name, slug, mode, root_path) values ($1, 'Outside', 'outside', 'referenced', $2))",
        {db::param(workspace.id), db::param((root / "outside").string())});
    write_file(root / "acme" / "a.md", "a");
    write_file(root / "beta" / "b.md", "b");
    create_copelko_thread(pool, "01JSINKCOPELKO000000000001", workspace.id, "codex", "Brell");
    PumpFacts facts;
    facts.thread_id = "01JSINKCOPELKO000000000001";
    facts.scope = "copelko";
    PumpState state;
    feed(facts, state, {turn_completed()});
    EXPECT_THAT(shell.take(),
                ElementsAre("file-changed " + project.id + " a.md", "file-changed " + beta.id + " b.md"));
}

TEST_F(SinksTest, ReconcileFailuresArePrintedAndAnEmptyWorkspaceIsQuiet) {
    const std::string empty_root = (test::temp_dir("sinks_empty") / "w").string();
    const std::string empty_workspace =
        scalar(R"(insert into workspaces (name, root_path) values ('Empty', $1) returning id)",
               {db::param(empty_root)});
    create_copelko_thread(pool, "01JSINKCOPELKOEMPTY0000001", empty_workspace, "codex", "Brell");
    create_thread(pool, "01JSINKNOPROJECT0000000001", "9b0d6a47-2f0c-4a43-8f59-3c2a1e6d0b77", "codex", "T");

    struct Case {
        std::string thread_id;
        std::string printed;
    };
    const Case cases[] = {
        {"01JSINKCOPELKOEMPTY0000001", ""},
        {"01JSINKMISSING000000000001", "reconcile: failed to load thread 01JSINKMISSING000000000001: "},
        {"01JSINKNOPROJECT0000000001",
         "reconcile: failed to scope thread 01JSINKNOPROJECT0000000001: project not found: "
         "9b0d6a47-2f0c-4a43-8f59-3c2a1e6d0b77"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thread_id);
        testing::internal::CaptureStderr();
        reconcile_after_turn(pool, shell.callbacks(), c.thread_id);
        const std::string printed = testing::internal::GetCapturedStderr();
        if (c.printed.empty()) {
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_EQ(printed.rfind(c.printed, 0), 0u) << printed;
        }
    }
    EXPECT_TRUE(shell.take().empty());
}

}  // namespace sinks_test
}  // namespace pelko::agent
