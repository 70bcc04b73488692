#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "channels_storage/anchored_home.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_engine_script.hpp"
#include "support/held_statement.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "support/tavlin_ipc.hpp"

namespace pelko {
namespace tasks_program_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::engine_step::read;
using test::engine_step::respond;
using test::engine_step::write;

constexpr std::chrono::seconds DEADLINE{120};
// The fake identity provider's user, whose own runs are claimed at once.
constexpr const char* ME = "user_01ADA";

// The frames of the cloud's event stream, sent to whichever connection is open as they are
// queued, with keep-alives in between.
struct Feed {
    std::mutex mutex;
    std::deque<std::string> frames;

    void task_run(const Json& run) {
        const Json frame = {{"kind", "task_run"}, {"eventSeq", 0}, {"payload", run}};
        std::lock_guard lock(mutex);
        frames.push_back("data: " + frame.dump() + "\n\n");
    }
};

void serve_feed(test::FakeCloud& cloud, const std::shared_ptr<Feed>& feed) {
    test::FakeResponse live;
    live.content_type = "text/event-stream";
    live.chunk_delay = 100ms;
    live.stream = [feed]() -> std::optional<std::string> {
        std::lock_guard lock(feed->mutex);
        if (feed->frames.empty()) return std::string(": keep-alive\n\n");
        std::string frame = std::move(feed->frames.front());
        feed->frames.pop_front();
        return frame;
    };
    cloud.script_channels("GET", "/channels/events", {live});
}

// An app-server engine whose every session answers its one turn with `reply`, or, with no
// reply, takes the turn and never answers it.
Json engine_turn(const std::optional<std::string>& reply) {
    Json steps = Json::array({read("initialize"), respond(Json::object()), read("thread/"),
                              respond({{"thread", {{"id", "th-1"}}}}), read("turn/start")});
    if (reply) {
        for (Json step :
             {respond({{"turn", {{"id", "t1"}}}}),
              write({{"method", "turn/started"},
                     {"params", {{"turn", {{"id", "t1"}, {"status", "inProgress"}}}}}}),
              write({{"method", "item/completed"},
                     {"params",
                      {{"turnId", "t1"},
                       {"item", {{"id", "msg-1"}, {"type", "agentMessage"}, {"text", *reply}}}}}}),
              write({{"method", "turn/completed"},
                     {"params", {{"turn", {{"id", "t1"}, {"status", "completed"}}}}}})})
            steps.push_back(step);
    }
    steps.push_back({{"wait_eof", true}});
    return steps;
}

// The real headless program over the fake cloud, whose stream hands it task runs, and a fake
// engine.
class TasksProgram : public ::testing::Test {
protected:
    test::AnchoredHome machine{"tasks_program", "org_tasks"};
    test::EngineScript engine{"tasks_engine"};
    std::shared_ptr<Feed> feed = std::make_shared<Feed>();

    TasksProgram() {
        machine.cloud.serve_tasks();
        serve_feed(machine.cloud, feed);
    }

    std::unique_ptr<test::Program> start(const std::optional<fs::path>& home = std::nullopt) {
        std::map<std::string, std::optional<std::string>> env = {
            {"DATABASE_URL", machine.url},
            {"PELKO_SESSION_STORE", "file"},
            {"PELKO_CODEX_BIN", test::EngineScript::binary().string()},
            {"PELKO_CLAUDE_BIN", std::nullopt}};
        for (auto& [name, value] : engine.env()) env[name] = value;
        test::Program::Options options = test::shell_options(machine.identity_provider, machine.cloud, env);
        options.home = home;
        auto program = std::make_unique<test::Program>(options);
        EXPECT_TRUE(program->wait_ready()) << program->err();
        return program;
    }

    void sign_in(test::Program& program) {
        const test::IpcAnswer login = test::sign_in(program, machine.identity_provider);
        ASSERT_TRUE(login.ok) << login.value.dump() << program.err();
        const test::IpcAnswer storage =
            test::tavlin_ipc(program, "home_project_storage", {{"homeProjectId", machine.home}});
        ASSERT_TRUE(storage.ok) << storage.value.dump() << program.err();
    }

    // A home signed in by a run of its own, which then stops: a program started with a stored
    // session opens the stream at once, where one signed in while running first waits out the
    // stream's 15 s pause between looks for a token.
    fs::path signed_in_home() {
        std::unique_ptr<test::Program> program = start();
        sign_in(*program);
        EXPECT_EQ(program->terminate(), 0) << program->err();
        return program->home();
    }

    Json event_of(const std::string& run_id) {
        const Json run = machine.cloud.task_run(run_id);
        return {{"runId", run_id},
                {"taskId", run["taskId"]},
                {"state", run["state"]},
                {"createdBy", run["createdBy"]}};
    }
    bool ended(const std::string& run_id) {
        return test::eventually(
            [&] {
                const Json state = machine.cloud.task_run(run_id)["state"];
                return state == "done" || state == "failed";
            },
            DEADLINE);
    }
    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return machine.scalar(sql, params);
    }
};

TEST_F(TasksProgram, AQueuedRunOfTheUsersOwnTaskIsClaimedStreamedAndFinishedWithTheReply) {
    engine.script(engine_turn("Done: three PRs triaged."));
    std::unique_ptr<test::Program> program = start(signed_in_home());

    // The commands reach the task interface for the home project's Space.
    const test::IpcAnswer created = test::tavlin_ipc(
        *program, "tasks_create",
        {{"homeProjectId", machine.home},
         {"body", {{"name", "Triage"}, {"prompt", "Triage the open PRs."}, {"hitlMode", "auto_approve"}}}});
    ASSERT_TRUE(created.ok) << created.value.dump() << program->err();
    EXPECT_EQ(created.value["projectUid"], "uid-launch");
    EXPECT_EQ(created.value["projectId"], machine.space);
    EXPECT_EQ(created.value["projectName"], "Launch Plan");
    const std::string task_id = created.value["id"];
    const test::IpcAnswer listed =
        test::tavlin_ipc(*program, "tasks_list", {{"homeProjectId", machine.home}});
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["id"], task_id);
    ASSERT_TRUE(test::tavlin_ipc(
                    *program, "tasks_update",
                    {{"id", task_id},
                     {"body", {{"spaceProjectId", machine.space}, {"channelId", machine.cloud_channel}}}})
                    .ok);

    // A run of the user's own task, announced on the stream, is claimed and run here.
    const std::string run_id = machine.cloud.add_run(task_id, ME, {{"pr", 42}});
    feed->task_run(event_of(run_id));
    ASSERT_TRUE(ended(run_id)) << program->err();
    const Json run = machine.cloud.task_run(run_id);
    EXPECT_EQ(run["state"], "done") << run.dump();
    EXPECT_EQ(run["result"], "Done: three PRs triaged.");
    EXPECT_EQ(run["error"], nullptr);
    // The stream's event and the sweep at its connection may both take the run: one claim wins.
    EXPECT_GE(machine.cloud.claims(run_id), 1);
    EXPECT_EQ(scalar("select count(*) from agent_threads where task_run_id = $1", {db::param(run_id)}), "1");
    const auto deltas = machine.cloud.http().requests("POST", "/task-runs/" + run_id + "/delta");
    ASSERT_FALSE(deltas.empty());
    EXPECT_EQ(Json::parse(deltas.back().body)["result"], "Done: three PRs triaged.");
    EXPECT_EQ(scalar("select scope || ' ' || title || ' ' || permission_mode from agent_threads where "
                     "task_run_id = $1",
                     {db::param(run_id)}),
              "project Triage bypass");
    // The engine was sent the framed payload ahead of the prompt.
    std::string sent;
    for (const test::FakeEngineRun& each : engine.runs())
        for (const std::string& line : each.input) sent += line;
    EXPECT_THAT(sent, testing::HasSubstr(
                          "```json\\n{\\n  \\\"pr\\\": 42\\n}\\n```\\n\\n## Task\\n\\nTriage the open PRs."));
    EXPECT_EQ(program->terminate(), 0) << program->err();
}

// A run cut while its turn runs, by a kill or by a plain quit, is finished as failed by the next
// start, once: its claim is not left standing in the cloud, and no claim is left for a later start.
TEST_F(TasksProgram, ARunCutByAKillOrAQuitIsFinishedAsFailedAtTheNextStart) {
    struct Case {
        const char* name;
        bool kill;
    };
    const Case cases[] = {{"kill -9", true}, {"quit", false}};
    const std::string task_id = machine.cloud.add_task({{"name", "Triage"},
                                                        {"prompt", "Triage the open PRs."},
                                                        {"hitlMode", "auto_approve"},
                                                        {"spaceProjectId", machine.space},
                                                        {"channelId", machine.cloud_channel}})["id"];
    const fs::path home = signed_in_home();
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        engine.script(engine_turn(std::nullopt));
        engine.forget_runs();
        std::unique_ptr<test::Program> program = start(home);
        const std::string run_id = machine.cloud.add_run(task_id, ME);
        feed->task_run(event_of(run_id));
        ASSERT_TRUE(test::eventually(
            [&] {
                for (const test::FakeEngineRun& run : engine.runs())
                    for (const std::string& line : run.input)
                        if (line.find("turn/start") != std::string::npos) return true;
                return false;
            },
            DEADLINE))
            << program->err();
        const std::string finish_path = "/task-runs/" + run_id + "/finish";
        const std::size_t finishes_before = machine.cloud.http().requests("POST", finish_path).size();
        if (each.kill) {
            program->kill_hard();
        } else {
            program->terminate();
        }
        program.reset();
        // What the quit itself managed to tell the cloud is not the point: the start settles it.
        engine.script(engine_turn(std::nullopt));
        program = start(home);
        ASSERT_TRUE(ended(run_id)) << program->err();
        const Json run = machine.cloud.task_run(run_id);
        EXPECT_EQ(run["state"], "failed") << run.dump();
        if (each.kill) {
            EXPECT_EQ(run["error"], "interrupted by a restart") << run.dump();
            EXPECT_EQ(machine.cloud.http().requests("POST", finish_path).size(), finishes_before + 1);
        }
        EXPECT_EQ(scalar("select count(*) from agent_threads where task_run_id = $1", {db::param(run_id)}),
                  "1");
        ASSERT_TRUE(
            test::eventually([&] { return scalar("select count(*) from task_run_claims") == "0"; }, DEADLINE))
            << program->err();
        EXPECT_EQ(program->terminate(), 0) << program->err();
        program.reset();
    }
}

// A run whose claim is cut by a kill at each boundary of its steps: recorded here and not yet
// granted by the cloud, or granted by the cloud and not yet recorded so. After the next start the
// run is claimed and finished, or not claimed at all and still queued: never claimed in the cloud
// without its row here, and no row is left.
TEST_F(TasksProgram, AClaimCutByAKillIsFinishedOrNotMadeAtTheNextStart) {
    const std::string task_id = machine.cloud.add_task({{"name", "Triage"},
                                                        {"prompt", "Triage the open PRs."},
                                                        {"hitlMode", "auto_approve"},
                                                        {"spaceProjectId", machine.space},
                                                        {"channelId", machine.cloud_channel}})["id"];
    struct Case {
        const char* name;
        // Whether the cloud grants the claim before the kill (the row's grant is then held), or
        // never hears it (its answer is held before the fake takes the claim).
        bool granted;
    };
    const Case cases[] = {{"recorded, not yet granted", false}, {"granted, not yet recorded so", true}};
    const fs::path home = signed_in_home();
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        engine.script(engine_turn(std::nullopt));
        std::unique_ptr<test::Program> program = start(home);
        const std::string run_id = machine.cloud.add_run(task_id, ME);
        const std::string claim_path = "/task-runs/" + run_id + "/claim";
        auto gate = std::make_shared<test::AnswerGate>();
        std::optional<test::HeldStatement> held;
        if (each.granted) {
            held.emplace(machine.pool, "task_run_claims", "before update");
        } else {
            // Answered once the program is gone: the cloud never took this claim.
            test::FakeResponse refused =
                test::FakeResponse::json(200, R"({"claimed":false,"run":null,"task":null})");
            refused.held = gate;
            machine.cloud.http().on("POST", claim_path, refused);
        }
        feed->task_run(event_of(run_id));
        ASSERT_TRUE(test::eventually(
            [&] {
                return each.granted ? held->waiting() : machine.cloud.http().count("POST", claim_path) > 0;
            },
            DEADLINE))
            << program->err();
        EXPECT_EQ(scalar("select count(*) from task_run_claims where run_id = $1 and not granted",
                         {db::param(run_id)}),
                  "1");
        EXPECT_EQ(machine.cloud.task_run(run_id)["state"], each.granted ? "running" : "queued");
        program->kill_hard();
        program.reset();
        if (held) held->end();
        gate->release();

        program = start(home);
        ASSERT_TRUE(test::eventually(
            [&] {
                return scalar("select count(*) from task_run_claims where run_id = $1",
                              {db::param(run_id)}) == "0";
            },
            DEADLINE))
            << program->err();
        const Json run = machine.cloud.task_run(run_id);
        if (each.granted) {
            EXPECT_EQ(run["state"], "failed") << run.dump();
            EXPECT_EQ(run["error"], "interrupted by a restart") << run.dump();
        } else {
            // Not taken for this machine's: the run waits for a claim that is granted.
            EXPECT_EQ(run["state"], "queued") << run.dump();
            EXPECT_EQ(machine.cloud.claims(run_id), 0);
            EXPECT_EQ(machine.cloud.http().count("POST", "/task-runs/" + run_id + "/finish"), 0u);
        }
        EXPECT_EQ(program->terminate(), 0) << program->err();
        program.reset();
    }
}

// Heartbeat runs reach the round over the stream. A program killed after a round's turn started
// but before its cursor was written leaves cursor and items as they were, so the next round, on
// the restarted program, shows the same messages.
TEST_F(TasksProgram, HeartbeatRoundsRunOverTheStreamAndAKilledOneLeavesItsWindowForTheNext) {
    engine.script(engine_turn("HEARTBEAT_OK"));
    const fs::path home = signed_in_home();
    std::unique_ptr<test::Program> program = start(home);
    ASSERT_TRUE(test::tavlin_ipc(
                    *program, "heartbeat_checklist_write",
                    {{"homeProjectId", machine.home}, {"content", "- Look around\n- Tidy [every: 1d]\n"}})
                    .ok)
        << program->err();
    const std::string task_id = machine.cloud.add_task({{"name", "Heartbeat"},
                                                        {"prompt", "unused"},
                                                        {"hitlMode", "auto_approve"},
                                                        {"kind", "heartbeat"},
                                                        {"spaceProjectId", machine.space},
                                                        {"channelId", machine.cloud_channel}})["id"];
    const auto round = [&](const std::string& run_id) { feed->task_run(event_of(run_id)); };

    const std::string first = machine.cloud.add_run(task_id, ME);
    round(first);
    ASSERT_TRUE(ended(first)) << program->err();
    EXPECT_EQ(machine.cloud.task_run(first)["state"], "done");
    EXPECT_EQ(machine.cloud.task_run(first)["result"], "HEARTBEAT_OK");
    const auto state = [&] {
        return scalar(
            "select last_seen_seq || ' ' || coalesce(thread_id, '-') from heartbeat_state where task_id = $1",
            {db::param(task_id)});
    };
    const auto items = [&] {
        return scalar(
            "select count(*) || ' ' || coalesce(max(last_done_at)::text, '-') from heartbeat_items where "
            "task_id = $1",
            {db::param(task_id)});
    };
    const std::string state_before = state();
    const std::string items_before = items();
    EXPECT_EQ(state_before.substr(0, 2), "0 ");
    EXPECT_EQ(items_before.substr(0, 2), "1 ");
    EXPECT_EQ(scalar("select count(*) from heartbeat_runs"), "0");

    // Three new messages; the round's cursor write waits on a lock the test holds, after the
    // turn has started, and the program is killed there.
    machine.pool.acquire()->exec(
        R"(insert into channel_messages_cache (id, channel_id, channel_seq, author_type, author_id, content, state, client_msg_id, created_at)
           select gen_random_uuid(), $1, g, 'human', 'user_2', 'note-' || g || '-waiting', 'sent', gen_random_uuid(), '2026-01-01'
           from generate_series(1, 3) g)",
        {db::param(machine.cloud_channel)});
    engine.script(engine_turn(std::nullopt));
    engine.forget_runs();
    db::Lease lock = machine.pool.acquire();
    lock->exec("begin");
    lock->exec("select * from heartbeat_state where task_id = $1 for update", {db::param(task_id)});
    const std::string second = machine.cloud.add_run(task_id, ME);
    round(second);
    const auto turn_text = [&]() -> std::string {
        for (const test::FakeEngineRun& each : engine.runs())
            for (const std::string& line : each.input)
                if (line.find("turn/start") != std::string::npos) return line;
        return "";
    };
    ASSERT_TRUE(test::eventually([&] { return !turn_text().empty(); }, DEADLINE)) << program->err();
    const std::string killed_turn = turn_text();
    program->kill_hard();
    program.reset();
    lock->exec("rollback");
    EXPECT_EQ(state(), state_before);
    EXPECT_EQ(items(), items_before);
    EXPECT_EQ(scalar("select string_agg(task_run_id, ',') from heartbeat_runs"), second);

    // The restarted program's next round shows the same window and then moves past it.
    engine.script(engine_turn("HEARTBEAT_OK"));
    engine.forget_runs();
    program = start(home);
    const std::string third = machine.cloud.add_run(task_id, ME);
    round(third);
    ASSERT_TRUE(ended(third)) << program->err();
    EXPECT_EQ(machine.cloud.task_run(third)["result"], "HEARTBEAT_OK");
    const std::string next_turn = turn_text();
    for (const char* note : {"note-1-waiting", "note-2-waiting", "note-3-waiting"}) {
        EXPECT_NE(killed_turn.find(note), std::string::npos) << note;
        EXPECT_NE(next_turn.find(note), std::string::npos) << note;
    }
    EXPECT_EQ(state().substr(0, 2), "3 ");
    EXPECT_EQ(program->terminate(), 0) << program->err();
}

}  // namespace tasks_program_test
}  // namespace pelko
