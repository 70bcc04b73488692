/*
 * Checks what this machine does with a task run from the cloud: an event or a sweep names it, its
 * task is read, the run is claimed, a thread works on it and the outcome is posted back as a
 * finish. The TaskRuns fixture joins a fake cloud, a test database, an engine with a fixed reply
 * and a manual clock. handle() feeds in one event, and since the engine's work can outlast that
 * call, finished() waits for the cloud to hold an end state before results are read. Claims are
 * also noted in the task_run_claims table, which keeps a sweep and an event from starting the same
 * run twice. A separate test calls the record intake on plain text, without any of this.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "agent/agent_world.hpp"
#include "agent/replier.hpp"
#include "agent/sinks.hpp"
#include "core/app.hpp"
#include "integrations/composio_session.hpp"
#include "support/fake_cloud.hpp"
#include "support/hostile_json.hpp"
#include "templates/tasks.hpp"
#include "util/clock.hpp"

namespace pelko::tasks {
namespace task_runs_test {

using Json = nlohmann::json;
using test::eventually;
using test::FakeResponse;
using testing::HasSubstr;

// Runs created under this id count as the signed-in user's own; "user_2" in the tests is another
// member.
constexpr const char* ME = "user_1";
// The error a run is finished with when the registry holds no driver at all.
constexpr const char* NO_ENGINE = "no agent engine installed \u2014 install Codex or Claude Code";

// A signed-in organisation owning the workspace, whose storage project has a home project bound
// to a cached channel, the fake cloud's task interface and a manager over a replying engine.
class TaskRuns : public test::AgentWorld {
protected:
    test::CloudWorld world;
    std::unique_ptr<App> app;
    // Shared with the driver, so a test can read the options of the sessions it started. Its fixed
    // text is what a successful run reports as its result.
    std::shared_ptr<test::Replier> engine =
        std::make_shared<test::Replier>(std::vector<std::string>{}, "Report: all done.");
    std::shared_ptr<agent::AgentManager> agents;
    // Records the waits asked of it, which is how claim_waits() can tell a delayed claim from an
    // immediate one.
    std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
    // Must stay below clock: members are initialised in the order of declaration, and this one is
    // built from it.
    clock::Scoped scoped_clock{clock};
    std::string channel;
    std::string home;
    std::atomic<int> changed{0};

    // Builds the chain a project run is resolved through: the organisation owns the workspace, the
    // cached channel points at the storage project, and the home project names the same channel
    // and uid. The engine comes last, since the manager is built on the pool.
    void SetUp() override {
        AgentWorld::SetUp();
        world.sign_in(test::fresh_token("runs", "org_runs"), "org_runs");
        world.cloud.serve_tasks();
        const std::string organization = scalar(
            R"(insert into organizations (workos_org_id, name) values ('org_runs', 'Org') returning id)");
        exec("update workspaces set organization_id = $1 where id = $2",
             {db::param(organization), db::param(workspace_id)});
        // The id is made before the inserts because two rows need it: the channel's own and the
        // home project's.
        channel = scalar("select gen_random_uuid()");
        exec(
            R"(insert into channel_cache (id, space_project_id, project_uid, org_id) values ($1, $2, 'uid-runs', 'org_runs'))",
            {db::param(channel), db::param(storage_id)});
        home = scalar(
            R"(insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Home', 'uid-runs', $2) returning id)",
            {db::param(workspace_id), db::param(channel)});
        use_engine(agent::Driver{agent::Driver::Codex{engine}});
    }

    // Replaces the manager and the app together, as the app holds the manager. An empty argument
    // gives a machine without an engine.
    void use_engine(std::optional<agent::Driver> codex) {
        if (agents) {
            // Threads of the old manager are shut down before it is replaced, so none of them goes
            // on beside the new one.
            for (const std::string& thread_id : agents->live_thread_ids()) agents->shutdown_thread(thread_id);
        }
        // The second driver slot is left empty here, so whether an engine exists depends on the
        // argument alone.
        agents = std::make_shared<agent::AgentManager>(
            pool, agent::DriverRegistry(std::move(codex), std::nullopt), shell.callbacks());
        // The sinks are made from the manager's own callbacks and can therefore be set only once
        // it exists.
        agents->set_pump_sinks(agent::make_pump_sinks(pool, agents->callbacks()));
        app = std::make_unique<App>();
        app->manage(agents);
        // The app is new, so the listener has to be registered again; the counter belongs to the
        // fixture and carries on.
        app->listen([this](const std::string& event, const nlohmann::ordered_json&) {
            if (event == "tasks://changed") ++changed;
        });
    }

    void TearDown() override {
        // Live threads work on the pool and the shell of the base fixture, so they have to end
        // before the base takes those down.
        for (const std::string& thread_id : agents->live_thread_ids()) agents->shutdown_thread(thread_id);
        AgentWorld::TearDown();
    }

    // A task of the storage project (or of the personal agent with `space` "") reporting to
    // the channel.
    std::string add_task(const std::string& name, Json extra = Json::object()) {
        Json task = {{"name", name}, {"prompt", "Summarise the week."}, {"hitlMode", "auto_approve"}};
        task["spaceProjectId"] = storage_id;
        task["channelId"] = channel;
        // The extras are applied last and so override the defaults: {"spaceProjectId", nullptr}
        // turns the storage project's id into null.
        for (const auto& [key, value] : extra.items()) task[key] = value;
        return world.cloud.add_task(task)["id"];
    }

    // Copies the state the run has in the cloud at this moment. The handler goes on only for
    // "queued", so the event has to be built before the run is claimed.
    Json event_of(const std::string& run_id) {
        const Json run = world.cloud.task_run(run_id);
        return {{"runId", run_id},
                {"taskId", run["taskId"]},
                {"state", run["state"]},
                {"createdBy", run["createdBy"]}};
    }

    // By the time this returns the decision to claim has been made, so tests count claims right
    // after it. The thread's own work may still be going on.
    void handle(const Json& payload) { on_task_run_event(*app, pool, payload); }

    // The count comes back as text, hence the comparisons with "0" and "1".
    std::string threads_of(const std::string& run_id) {
        return scalar("select count(*) from agent_threads where task_run_id = $1", {db::param(run_id)});
    }
    // True for either end state, so a caller that cares has to check which one; false if neither
    // came within the wait.
    bool finished(const std::string& run_id) {
        return eventually([&] {
            const Json state = world.cloud.task_run(run_id)["state"];
            return state == "done" || state == "failed";
        });
    }
    // The clock may hold other waits as well, so only those of exactly 15 seconds are kept.
    std::vector<std::chrono::milliseconds> claim_waits() {
        std::vector<std::chrono::milliseconds> waits;
        for (const std::chrono::milliseconds wait : clock->waits())
            if (wait == std::chrono::milliseconds(15'000)) waits.push_back(wait);
        return waits;
    }
};

// Each record takes its road: the claim comes at once for the user's own run and 15 s on for
// another member's project run; a run this machine may not take is never claimed.
TEST_F(TaskRuns, EachRunIsClaimedWhenThisMachineMayTakeItAndNeverOtherwise) {
    // A valid UUID for which no project row exists, as opposed to "abc", which is no UUID.
    const std::string other_project = scalar("select gen_random_uuid()");
    struct Case {
        std::string name;
        Json task;
        std::string created_by;
        int claims;
        bool waited;
        std::string scope;  // of the run's thread, empty for none
    };
    // A blank, null or empty project id makes the run personal, and then only its creator's
    // machine claims it: the personal run of "user_2" gets no claim. Ids are trimmed before they
    // are looked up. The kind is matched exactly, so "Heartbeat" with a capital is handled as an
    // ordinary task.
    const std::vector<Case> cases = {
        {"mine in the project", Json::object(), ME, 1, false, "project"},
        {"another's in the project", Json::object(), "user_2", 1, true, "project"},
        {"blank project is the personal agent's", {{"spaceProjectId", "   "}}, ME, 1, false, "copelko"},
        {"absent project is the personal agent's", {{"spaceProjectId", nullptr}}, ME, 1, false, "copelko"},
        {"another's personal run", {{"spaceProjectId", ""}}, "user_2", 0, false, ""},
        {"a project id that is no UUID", {{"spaceProjectId", "abc"}}, ME, 0, false, ""},
        {"a project this machine lacks", {{"spaceProjectId", other_project}}, ME, 0, false, ""},
        {"a trimmed project id", {{"spaceProjectId", " " + storage_id + "\n"}}, ME, 1, false, "project"},
        {"Heartbeat is an ordinary task", {{"kind", "Heartbeat"}}, ME, 1, false, "project"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // The clock keeps its waits across the cases, so each case looks at the difference.
        const std::size_t waits_before = claim_waits().size();
        const std::string run_id = world.cloud.add_run(add_task(each.name, each.task), each.created_by);
        handle(event_of(run_id));
        EXPECT_EQ(world.cloud.claims(run_id), each.claims);
        EXPECT_EQ(claim_waits().size() - waits_before, each.waited ? 1u : 0u);
        // An unclaimed run stays queued, so waiting for it to finish would only time out.
        if (each.scope.empty()) {
            EXPECT_EQ(threads_of(run_id), "0");
            continue;
        }
        ASSERT_TRUE(finished(run_id));
        const Json run = world.cloud.task_run(run_id);
        EXPECT_EQ(run["state"], "done") << run.dump();
        EXPECT_EQ(run["result"], "Report: all done.");
        // Joins two columns so that one scalar checks both; the first case expects "project mine
        // in the project".
        EXPECT_EQ(scalar("select scope || ' ' || title from agent_threads where task_run_id = $1",
                         {db::param(run_id)}),
                  each.scope + " " + each.name);
    }
}

// Walks through the points where a run can stop before it has a thread, from the event's state to
// an unusable claim answer, and checks what each leaves behind in the log, the requests and the
// claim rows.
TEST_F(TaskRuns, OnlyAQueuedRunThatReadsGoesOnAndEveryReadableOneTellsTheFrontEnd) {
    const std::string run_id = world.cloud.add_run(add_task("States"), ME);
    // "Queued" with a capital is no match for the state that goes on, so it stops like the other
    // two.
    for (const char* state : {"running", "done", "Queued"}) {
        Json event = event_of(run_id);
        event["state"] = state;
        handle(event);
    }
    // One signal per readable event, although none of the three led to any work.
    EXPECT_EQ(changed, 3);
    // The handler stops at the state, before it asks the cloud for the task.
    EXPECT_EQ(world.cloud.http().count("GET",
                                       "/tasks/" + world.cloud.task_run(run_id)["taskId"].get<std::string>()),
              0u);
    Json no_creator = event_of(run_id);
    no_creator.erase("createdBy");
    testing::internal::CaptureStderr();
    handle(no_creator);
    handle(Json(42));
    const std::string logged = testing::internal::GetCapturedStderr();
    // Compared as a whole, so exactly one line per bad payload is allowed.
    EXPECT_EQ(logged,
              "tasks: bad task_run payload: missing field `createdBy`\n"
              "tasks: bad task_run payload: invalid type: integer `42`, expected struct TaskRunEvent\n");
    // Still three: a payload that cannot be read does not tell the front end anything.
    EXPECT_EQ(changed, 3);
    EXPECT_EQ(world.cloud.claims(run_id), 0);

    // A task that cannot be read, and a claim that fails, are one line each and no claim.
    testing::internal::CaptureStderr();
    handle({{"runId", "run_x"}, {"taskId", "task_none"}, {"state", "queued"}, {"createdBy", ME}});
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("tasks: cannot read task task_none: not found"));
    // The answer grants the run but carries neither the run nor the task, so there is nothing to
    // start a thread from.
    world.cloud.http().on("POST", "/task-runs/*", FakeResponse::json(200, R"({"claimed":true})"));
    handle(event_of(run_id));
    EXPECT_EQ(threads_of(run_id), "0");
    // Granted without what it needs, its row stays for the next start: it is not asked for again.
    const std::size_t asked = world.cloud.http().count("POST", "/task-runs/" + run_id + "/claim");
    handle(event_of(run_id));
    EXPECT_EQ(world.cloud.http().count("POST", "/task-runs/" + run_id + "/claim"), asked);
    // A fresh run is needed, since the first one already has its claim row and would not be asked
    // for.
    const std::string undecodable = world.cloud.add_run(add_task("Undecodable"), ME);
    world.cloud.http().on("POST", "/task-runs/*", FakeResponse::json(200, R"({"claimed":true} {})"));
    testing::internal::CaptureStderr();
    handle(event_of(undecodable));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::StartsWith("tasks: claim failed for run " + undecodable +
                                    ": error decoding response body: "));
    EXPECT_EQ(threads_of(undecodable), "0");
    // An answer that does not decode grants nothing, so no claim row is kept, in contrast to the
    // granted run above.
    EXPECT_EQ(scalar("select count(*) from task_run_claims where run_id = $1", {db::param(undecodable)}),
              "0");
}

// Each hostile value in each field of the claim's task and run costs only that run: it starts
// with its texts made storable, or it is finished failed with the reason, and the next run goes on.
TEST_F(TaskRuns, EachHostileValueInEachFieldOfAClaimedRecordCostsOnlyItsRun) {
    const std::vector<test::HostileValue> values = test::hostile_values(MAX_TASK_PROMPT_BYTES, 70);
    const char* fields[] = {"/task/name",      "/task/prompt",   "/task/model",
                            "/task/kind",      "/task/hitlMode", "/task/spaceProjectId",
                            "/task/channelId", "/run/id",        "/run/triggerPayload"};
    // Builds a normal claim, puts a marker at the chosen field and swaps it for the raw value in
    // the dumped text. Working on the text lets through values that a Json object could not hold
    // or would write differently.
    const auto reply = [&](const std::string& run_id, const std::string& task_id, const char* field,
                           const std::string& value) {
        Json claim = {{"claimed", true},
                      {"run", {{"id", run_id}, {"triggerPayload", {{"event", "push"}}}}},
                      {"task", world.cloud.task(task_id)}};
        // add_task sets no model, so this gives the field an ordinary value in the replies that
        // test another field.
        claim["task"]["model"] = "m";
        claim[Json::json_pointer(field)] = test::HOSTILE_SLOT;
        return test::with_raw_value(claim.dump(), value);
    };
    testing::internal::CaptureStderr();
    std::size_t started = 0;
    for (const char* field : fields) {
        for (const test::HostileValue& value : values) {
            SCOPED_TRACE(std::string(field) + " <- " + value.name);
            const std::string task_id = add_task("Target");
            const std::string run_id = world.cloud.add_run(task_id, ME);
            // Bound to this run's path, so the good run further down still gets the cloud's usual
            // claim answer.
            world.cloud.http().on("POST", "/task-runs/" + run_id + "/claim",
                                  FakeResponse::json(200, reply(run_id, task_id, field, value.json)));
            handle(event_of(run_id));
            ASSERT_TRUE(finished(run_id));
            const Json run = world.cloud.task_run(run_id);
            // Whether a thread exists tells the two outcomes apart: with one the run must be done,
            // without one it must be failed with the reason. A run that does neither was caught by
            // the wait above.
            if (threads_of(run_id) == "1") {
                ++started;
                // Its texts reached the rows as U+FFFD.
                EXPECT_EQ(run["state"], "done");
            } else {
                EXPECT_EQ(run["state"], "failed");
                // rfind from position 0 matches only at the start, so this tests the prefix; the
                // rest depends on the value.
                EXPECT_EQ(
                    run["error"].get<std::string>().rfind("the claimed run's record cannot be taken: ", 0),
                    0u)
                    << run["error"];
            }
            // The claim is forgotten only once the cloud has taken the finish, which the test
            // saw first.
            EXPECT_TRUE(eventually([&] {
                return scalar("select count(*) from task_run_claims where run_id = $1",
                              {db::param(run_id)}) == "0";
            }));
        }
        // The next run of the cloud goes its usual way.
        const std::string good = world.cloud.add_run(add_task("Good"), ME);
        handle(event_of(good));
        ASSERT_TRUE(finished(good));
        EXPECT_EQ(world.cloud.task_run(good)["state"], "done");
        EXPECT_EQ(threads_of(good), "1");
    }
    // Ends the capture; the lines are dropped, since the outcome is checked in the cloud and the
    // database.
    testing::internal::GetCapturedStderr();
    // Some values were taken, made storable, and some refused.
    EXPECT_GT(started, 0u);
}

// A task record that came and cannot be taken costs its run alone, which is claimed and finished
// failed with why, as a claim answer that cannot be taken is; an over-long prompt is cut and its
// run goes on; the next run goes its usual way.
TEST_F(TaskRuns, ATaskRecordThatCannotBeTakenFinishesItsRunFailedWithWhy) {
    struct Case {
        const char* name;
        // The listed record's text, from the stored task's members.
        std::function<std::string(const Json&)> record;
        // The start of the run's error, or "" for a run that goes on.
        std::string error;
    };
    // Makes a record function that changes one member of the stored task. Key and value are
    // captured by value because the returned function is called after this one has ended.
    const auto with = [](const char* key, Json value) {
        return [key, value](const Json& task) {
            Json edited = task;
            edited[key] = value;
            return edited.dump();
        };
    };
    // The 300 levels sit under an unknown key and still count against the limit of 256. For
    // "<html>" only the prefix is given, as the rest is the parser's own message. An empty error
    // marks the long prompt, which is cut and not refused.
    const Case cases[] = {
        {"a number as prompt", with("prompt", 12),
         "the task's record cannot be taken: invalid type: integer `12`, expected a string"},
        {"300-deep nesting", with("extra", Json::parse(std::string(300, '[') + std::string(300, ']'))),
         "the task's record cannot be taken: nested more than 256 levels deep"},
        {"no JSON", [](const Json&) { return std::string("<html>"); }, "the task's record cannot be taken: "},
        {"a prompt of 1.5 MiB", with("prompt", std::string(3 * MAX_TASK_PROMPT_BYTES / 2, 'p')), ""},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string task_id = add_task(c.name);
        const std::string run_id = world.cloud.add_run(task_id, ME);
        const Json stored = world.cloud.task(task_id);
        // Replaces the listed record of this task alone; the stored task in the fake cloud stays
        // as it was.
        world.cloud.http().on("GET", "/tasks/" + task_id, FakeResponse::json(200, c.record(stored)));
        // The claim answer carries the task again, and the cloud's own would hold the short stored
        // prompt. The long one has to be put into both replies to be tested all the way.
        if (c.error.empty()) {
            Json big = stored;
            big["prompt"] = Json::parse(c.record(stored))["prompt"];
            world.cloud.http().on(
                "POST", "/task-runs/" + run_id + "/claim",
                FakeResponse::json(
                    200, Json({{"claimed", true}, {"run", {{"id", run_id}}}, {"task", big}}).dump()));
        }
        handle(event_of(run_id));
        ASSERT_TRUE(finished(run_id));
        const Json run = world.cloud.task_run(run_id);
        if (c.error.empty()) {
            EXPECT_EQ(run["state"], "done") << run.dump();
            EXPECT_EQ(threads_of(run_id), "1");
        } else {
            // Failed here means the run was claimed and finished with a reason, not left in the
            // queue for another try.
            EXPECT_EQ(run["state"], "failed");
            EXPECT_THAT(run["error"].get<std::string>(), testing::StartsWith(c.error));
            EXPECT_EQ(threads_of(run_id), "0");
        }
        const std::string good = world.cloud.add_run(add_task("Good"), ME);
        handle(event_of(good));
        ASSERT_TRUE(finished(good));
        EXPECT_EQ(world.cloud.task_run(good)["state"], "done");
    }
    testing::internal::GetCapturedStderr();
}

// Calls take_task and take_claim on plain text. The rule they keep: texts that can be repaired or
// cut are taken, a granted claim with an unusable record is returned with a refusal, and a reply
// that does not read as a claim throws.
TEST(TaskRecordIntake, TextsAreMadeStorableAndWhatCannotBeTakenSaysWhy) {
    const std::string fffd = "\xEF\xBF\xBD";
    // The NUL and the lone surrogate each become U+FFFD, because PostgreSQL text cannot hold
    // either of them.
    const TaskInfo task = take_task(R"({"name":"a\u0000b","prompt":"p\uD800","hitlMode":"auto_approve",)"
                                    R"("model":"m\u0000"})");
    EXPECT_EQ(task.name, "a" + fffd + "b");
    EXPECT_EQ(task.prompt, "p" + fffd);
    EXPECT_EQ(task.model, "m" + fffd);
    // Five bytes too many are simply cut off; unlike a prompt, a name gets no mark.
    const TaskInfo cut = take_task(R"({"name":")" + std::string(MAX_TASK_NAME_BYTES + 5, 'n') +
                                   R"(","prompt":"p","hitlMode":"x"})");
    EXPECT_EQ(cut.name.size(), MAX_TASK_NAME_BYTES);
    // A prompt past the cap is cut at a character within it, its end saying so.
    const std::string euro = "\xE2\x82\xAC";
    // Filled with a three-byte character until it is over the cap, so that a cut by bytes alone
    // could land inside a character.
    std::string long_prompt;
    while (long_prompt.size() <= MAX_TASK_PROMPT_BYTES) long_prompt += euro;
    const TaskInfo capped = take_task(R"({"name":"n","prompt":")" + long_prompt + R"(","hitlMode":"x"})");
    const std::string mark = "\n\u2026[truncated]";
    // Here the mark counts towards the cap, unlike the trigger payload's cut, where it is added on
    // top.
    EXPECT_LE(capped.prompt.size(), MAX_TASK_PROMPT_BYTES);
    // Room for the 15-byte mark is set aside, and at most two more bytes go to end on a whole
    // character. The result therefore stays above the cap less 18 bytes.
    EXPECT_GT(capped.prompt.size(), MAX_TASK_PROMPT_BYTES - mark.size() - euro.size());
    ASSERT_TRUE(capped.prompt.ends_with(mark));
    // What precedes the mark is a multiple of three bytes long, so no character was split.
    EXPECT_EQ((capped.prompt.size() - mark.size()) % euro.size(), 0u);

    struct Case {
        std::string text;
        // The refusal, or "" when the claim is taken; "throws" when the reply does not read.
        std::string refusal;
    };
    const std::string task_text = R"({"name":"n","prompt":"p","hitlMode":"x"})";
    // The refused ones are all granted claims: the run is ours by then, so the caller needs a
    // reason to finish it with. A broken run inside a claim that was not granted throws instead.
    // The run id must equal the one asked for, so "r2" is refused for "r1"; 70 levels of payload
    // exceed the 64 allowed, and a prompt one byte too long is only cut.
    const Case cases[] = {
        {R"({"claimed":true,"run":{"id":"r1","triggerPayload":{"k":"v\u0000"}},"task":)" + task_text + "}",
         ""},
        {R"({"claimed":true,"run":{"id":"r1"},"task":{"name":"n","prompt":12,"hitlMode":"x"}})",
         "invalid type: integer `12`, expected a string"},
        {R"({"claimed":true,"run":{"id":"r2"},"task":)" + task_text + "}",
         "the claimed run's record cannot be taken: its run id \"r2\" is not the run claimed"},
        {R"({"claimed":true,"run":{"id":"r1","triggerPayload":)" + std::string(70, '[') +
             std::string(70, ']') + R"(},"task":)" + task_text + "}",
         "the claimed run's record cannot be taken: its triggerPayload nests more than 64 levels deep"},
        {R"({"claimed":true,"run":{"id":"r1"},"task":{"name":"n","prompt":")" +
             std::string(MAX_TASK_PROMPT_BYTES + 1, 'p') + R"(","hitlMode":"x"}})",
         ""},
        {R"([true,["r1"],["k","s","c","n","p","x",7]])", "invalid type: integer `7`, expected a string"},
        {R"({"claimed":false,"run":{"id":12},"task":null})", "throws"},
        {R"({"claimed":"yes"})", "throws"},
        {R"({"claimed":true} {})", "throws"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        std::optional<TakenClaim> taken;
        try {
            taken = take_claim(c.text, "r1");
        } catch (const std::exception&) {
        }
        // An exception left taken empty, so emptiness is the sign that the reply did not read.
        if (c.refusal == "throws") {
            EXPECT_FALSE(taken);
            continue;
        }
        // Stops before the next lines look into the value.
        ASSERT_TRUE(taken);
        EXPECT_TRUE(taken->claim.claimed);
        if (c.refusal.empty()) {
            EXPECT_FALSE(taken->refusal) << *taken->refusal;
        } else {
            // Searched for and not compared whole, since some expected texts are only the later
            // part of the refusal.
            EXPECT_NE(taken->refusal.value_or("").find(c.refusal), std::string::npos)
                << taken->refusal.value_or("");
        }
        if (c.refusal.empty() && taken->claim.run->trigger_payload.is_object()) {
            EXPECT_EQ(taken->claim.run->trigger_payload["k"], "v" + fffd);
        }
    }
}

// Approvals fail closed: only "auto_approve" runs unattended.
TEST_F(TaskRuns, TheApprovalPostureBypassesOnlyForAutoApprove) {
    // The match is exact, so "AUTO_APPROVE" and the empty text fall back to asking, as does every
    // other value listed.
    const std::vector<std::pair<std::string, agent::PermissionMode>> cases = {
        {"pause_on_approval", agent::PermissionMode::Ask},
        {"auto_approve", agent::PermissionMode::Bypass},
        {"", agent::PermissionMode::Ask},
        {"PAUSE_ON_APPROVAL", agent::PermissionMode::Ask},
        {"AUTO_APPROVE", agent::PermissionMode::Ask},
    };
    // The number of sessions seen so far, and so the index at which the next one appears in the
    // engine's options.
    std::size_t sessions = 0;
    for (const auto& [posture, mode] : cases) {
        SCOPED_TRACE(posture);
        testing::internal::CaptureStdout();
        const std::string run_id =
            world.cloud.add_run(add_task("Posture " + posture, {{"hitlMode", posture}}), ME);
        handle(event_of(run_id));
        // The capture ends as soon as the handler returns, so the warning has to be written by
        // then.
        const std::string logged = testing::internal::GetCapturedStdout();
        // The session may open after the handler has returned, hence the wait before the new entry
        // is read.
        ASSERT_TRUE(eventually([&] { return engine->options().size() == sessions + 1; }));
        EXPECT_EQ(engine->options()[sessions].permission_mode, mode);
        ++sessions;
        const bool known = posture == "pause_on_approval" || posture == "auto_approve";
        // The warning must appear exactly when the posture is unknown. Only the log tells
        // "PAUSE_ON_APPROVAL" from "pause_on_approval", as both end in Ask.
        EXPECT_EQ(logged.find("is neither pause_on_approval nor auto_approve") != std::string::npos, !known)
            << logged;
        // Waits for the end, so that no work of this case runs into the next one.
        ASSERT_TRUE(finished(run_id));
    }
}

// A claimed run must not stay open in the cloud when no thread can be started: it gets a finish
// with a reason at once, before the handler returns.
TEST_F(TaskRuns, ARunThatCannotStartIsFinishedFailedWithAnEmptyTranscript) {
    use_engine(std::nullopt);
    const std::string run_id = world.cloud.add_run(add_task("No engine"), ME);
    handle(event_of(run_id));
    const auto finishes = world.cloud.http().requests("POST", "/task-runs/" + run_id + "/finish");
    ASSERT_EQ(finishes.size(), 1u);
    // Compared as text, which also fixes the order of the members and that result is sent as null
    // and not left out. The comparison after it looks at the content alone.
    EXPECT_EQ(finishes[0].body, R"({"status":"failed","result":null,"error":")" + std::string(NO_ENGINE) +
                                    R"(","transcript":[]})");
    EXPECT_EQ(Json::parse(finishes[0].body),
              Json::parse(R"({"error":")" + std::string(NO_ENGINE) +
                          R"(","result":null,"status":"failed","transcript":[]})"));

    // Signed in to an organisation without a local workspace, a personal run has none.
    exec("update workspaces set organization_id = null");
    // The engine is still absent, yet the answer names the workspace, so that is looked for first.
    const std::string personal = world.cloud.add_run(add_task("Nowhere", {{"spaceProjectId", nullptr}}), ME);
    handle(event_of(personal));
    EXPECT_EQ(world.cloud.task_run(personal)["error"], "no local workspace for the session's organization");
}

// The kind "heartbeat" in lower case leaves the ordinary road. Without a channel the round cannot
// go on, which makes its own error a simple sign that the run got there.
TEST_F(TaskRuns, AHeartbeatTaskGoesToTheRound) {
    const std::string run_id =
        world.cloud.add_run(add_task("Beat", {{"kind", "heartbeat"}, {"channelId", nullptr}}), ME);
    handle(event_of(run_id));
    const Json run = world.cloud.task_run(run_id);
    EXPECT_EQ(run["state"], "failed");
    EXPECT_EQ(run["error"], "heartbeat task has no channel id");
    // The event itself accounts for one signal, as the test of the states shows; the second comes
    // by the time the failed run has been handled.
    EXPECT_EQ(changed, 2);
}

// The run's instructions: the project section named by the task, the background-task section
// and one line for each granted app that the run cannot use, each also a warning.
TEST_F(TaskRuns, TheInstructionsNameTheAppsARunCannotUse) {
    // Grants hang on the home project and not on the storage project, so the task's channel has to
    // lead to the home project for them to apply.
    for (const char* app : {"gmail", "google_calendar", "slack", "notion"}) {
        exec(
            R"(insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, scope_id, state) values ($3, 'app', $1, 'project', $2, 'active'))",
            {db::param(std::string(app)), db::param(home), db::param(workspace_id)});
    }
    // The status is the same for all of them, so only the two flags decide whether a connection
    // can be used.
    const auto connection = [](const std::string& id, const std::string& toolkit, bool enabled, bool broken) {
        return Json{{"id", id},
                    {"toolkit", toolkit},
                    {"name", toolkit},
                    {"status", "ACTIVE"},
                    {"enabled", enabled},
                    {"broken", broken},
                    {"createdAt", "2026-12-01T00:00:00Z"}};
    };
    // Slack's only connection is enabled though marked broken: usable. Gmail has one broken and
    // one paused; Notion one paused; Google Calendar none.
    world.cloud.http().on(
        "GET", "/composio/connections",
        FakeResponse::json(
            200, Json{{"connections",
                       {connection("c1", "slack", true, true), connection("c2", "gmail", false, true),
                        connection("c3", "gmail", false, false), connection("c4", "notion", false, false)}}}
                     .dump()));
    const std::vector<composio::GrantGap> gaps = composio::project_grant_gaps(pool, home);
    // Four apps are granted but only three have a gap: Slack's connection is enabled and so
    // usable.
    ASSERT_EQ(gaps.size(), 3u);
    EXPECT_EQ(gaps[0].toolkit, "gmail");
    // Gmail has a broken and a paused connection, and the broken one decides the wording.
    EXPECT_EQ(gaps[0].line, "The Gmail connection stopped working \u2014 reconnect it in Capabilities.");
    EXPECT_EQ(gaps[1].toolkit, "google_calendar");
    EXPECT_EQ(gaps[1].line,
              "Google Calendar is granted to this project but no account is connected \u2014 connect one in "
              "Capabilities.");
    EXPECT_EQ(gaps[2].line, "Every Notion connection is paused \u2014 resume one in Capabilities.");

    // Leaves Gmail and Google Calendar granted, so the run should name just the first two gaps.
    exec("delete from capability_attachment where capability_ref in ('slack', 'notion')");
    testing::internal::CaptureStdout();
    const std::string run_id = world.cloud.add_run(add_task("Weekly digest"), ME);
    handle(event_of(run_id));
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_THAT(logged,
                HasSubstr("tasks: gmail unavailable for this run: The Gmail connection stopped working"));
    EXPECT_THAT(logged,
                HasSubstr("tasks: google_calendar unavailable for this run: Google Calendar is granted"));
    ASSERT_TRUE(eventually([&] { return engine->options().size() == 1; }));
    const std::filesystem::path folder = storage_folder;
    // One joined text, so the order of the sections and the absence of anything between them are
    // checked along with their content.
    const std::string expected = agent::base_developer_instructions("Weekly digest", folder) +
                                 std::string(BACKGROUND_TASK_SECTION) + std::string(CONNECTIONS_SECTION) +
                                 "\n- " + gaps[0].line + "\n- " + gaps[1].line + "\n";
    EXPECT_THAT(engine->options()[0].developer_instructions, HasSubstr(expected));
    EXPECT_THAT(
        std::string(CONNECTIONS_SECTION),
        testing::EndsWith("stop and put the exact line under \"Open questions\" in your report so the "
                          "user can fix it:\n"));

    // Without granted apps, the gaps ask nobody for the connections, and the run names none.
    exec("delete from capability_attachment");
    const std::size_t asked = world.cloud.http().count("GET", "/composio/connections");
    EXPECT_TRUE(composio::project_grant_gaps(pool, home).empty());
    EXPECT_EQ(world.cloud.http().count("GET", "/composio/connections"), asked);
    const std::string quiet = world.cloud.add_run(add_task("Quiet"), ME);
    handle(event_of(quiet));
    // The second session's options sit at index 1, behind those of the first run.
    ASSERT_TRUE(eventually([&] { return engine->options().size() == 2; }));
    EXPECT_THAT(engine->options()[1].developer_instructions,
                HasSubstr(agent::base_developer_instructions("Quiet", folder) +
                          std::string(BACKGROUND_TASK_SECTION)));
    // The check above would pass even with a section added at the end, so its absence is tested on
    // its own.
    EXPECT_THAT(engine->options()[1].developer_instructions, testing::Not(HasSubstr("## Connections")));
}

// A null project id gives a run with the vault root as working directory, so its instructions name
// that root and not a project folder.
TEST_F(TaskRuns, APersonalRunGetsTheSessionSectionOfTheVault) {
    const std::string run_id = world.cloud.add_run(add_task("Mine", {{"spaceProjectId", nullptr}}), ME);
    handle(event_of(run_id));
    ASSERT_TRUE(eventually([&] { return engine->options().size() == 1; }));
    // The member has to be qualified: the local variable of the same name is already in scope
    // within its own initialiser and hides it.
    const std::string root = (AgentWorld::root / "ws").string();
    const std::string section =
        "\n\n## This session\n\nYou are Brell, the user's personal agent in the Tavlin desktop app. Your "
        "working "
        "directory is the vault root `" +
        root + "`, which contains every project the user can access";
    EXPECT_THAT(engine->options()[0].developer_instructions, HasSubstr(section));
    // Checks the end of the generated text, then below that the engine received this same text as
    // one piece.
    EXPECT_THAT(personal_run_instructions(root),
                testing::EndsWith("use the `new-artifact` skill." + std::string(BACKGROUND_TASK_SECTION)));
    EXPECT_THAT(engine->options()[0].developer_instructions, HasSubstr(personal_run_instructions(root)));
}

// The home project of a task's channel: by the channel, else through the channel's cached uid.
TEST_F(TaskRuns, TheChannelsHomeProjectIsFoundByChannelThenByUid) {
    // The id is found despite the spaces around it, so it is trimmed before the lookup.
    EXPECT_EQ(home_project_for_task_channel(pool, " " + channel + " "), home);
    // No home project names this second channel. Its cache row has the uid 'uid-runs', though,
    // which the home project shares, and so leads to the same one.
    const std::string other = scalar("select gen_random_uuid()");
    exec(
        R"(insert into channel_cache (id, space_project_id, project_uid, org_id) values ($1, $2, 'uid-runs', 'org_runs'))",
        {db::param(other), db::param(storage_id)});
    EXPECT_EQ(home_project_for_task_channel(pool, other), home);
    // One capture covers the three lookups that find nothing, to show which of them is logged.
    testing::internal::CaptureStdout();
    const std::string stray = scalar("select gen_random_uuid()");
    // A valid id that neither a home project nor the cache knows; this one is worth a line, as the
    // run loses its grants.
    EXPECT_EQ(home_project_for_task_channel(pool, stray), std::nullopt);
    // A text that is no UUID gives nothing, without an exception and without being named in the
    // log.
    EXPECT_EQ(home_project_for_task_channel(pool, std::string("not a channel")), std::nullopt);
    EXPECT_EQ(home_project_for_task_channel(pool, std::nullopt), std::nullopt);
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_THAT(logged, HasSubstr("tasks: no home project for channel " + stray +
                                  " \u2014 this run gets no Composio/MCP grants"));
    EXPECT_THAT(logged, testing::Not(HasSubstr("not a channel")));
}

// Three pending runs, one of them also announced on the stream: each gets one thread, the
// fake granting each claim once.
TEST_F(TaskRuns, ASweepAndAnEventOfOneRunStartItOnce) {
    std::vector<std::string> runs;
    for (int n = 0; n < 3; ++n)
        runs.push_back(world.cloud.add_run(add_task("Swept " + std::to_string(n)), ME));
    // The stream announced the run while it was queued.
    const Json announced = event_of(runs[1]);
    // Makes the sweep due now, whatever an earlier sweep left here; the value is shared by the
    // whole process.
    LAST_PENDING_SWEEP_MS = 0;
    // The listing and its claims can go on after this returns, so the test watches the cloud
    // instead of counting here.
    maybe_sweep_pending_runs(*app, pool);
    // The sweep lists only runs still queued: the event is handled once the listing is in
    // (another run's claim shows it), or a slow sweep would never see the run the event claimed.
    ASSERT_TRUE(eventually([&] { return world.cloud.claims(runs[0]) + world.cloud.claims(runs[2]) > 0; }));
    handle(announced);
    // Covers both roads, whichever of them took the announced run.
    for (const std::string& run_id : runs) ASSERT_TRUE(finished(run_id)) << run_id;
    // The handler that found the other's claim row asks nothing; one that came after the run's row
    // was gone asks and is refused.
    EXPECT_GE(world.cloud.claims(runs[1]), 1);
    EXPECT_LE(world.cloud.claims(runs[1]), 2);
    // The number of claims may vary with the timing, but the number of threads may not.
    for (const std::string& run_id : runs) EXPECT_EQ(threads_of(run_id), "1") << run_id;
    // Clears the time this sweep left behind, so that it does not hold back a later one.
    LAST_PENDING_SWEEP_MS = 0;
}

}  // namespace task_runs_test
}  // namespace pelko::tasks
