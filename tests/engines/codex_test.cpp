/*
 * Runs whole Codex sessions of the driver against a scripted engine process and compares both
 * sides of the exchange: the lines the engine read and the events the session gave out. A test
 * builds a script, wraps it in a FakeEngine, starts a DriverRun on it with session options, and
 * waits for events before sending commands or ending the run. The marker lines of codex_steps are
 * what keeps this in step: once a marker's event is out, the engine has got that far in its
 * script. Later tests cover confined sessions, resuming, faults, the readiness limit, and the
 * child's command line and environment. Sessions share the process-wide tool server and the
 * remembered organisation policy, so tests that change the policy have to put it back.
 */
#include "engines/codex.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "build_config.hpp"
#include "cloud/cloud.hpp"
#include "codex_steps.hpp"
#include "engines/launch.hpp"
#include "mcp/mcp.hpp"
#include "support/driver_run.hpp"
#include "support/env.hpp"
#include "support/fake_engine.hpp"
#include "support/files.hpp"
#include "support/native_server.hpp"
#include "support/pg.hpp"
#include "tools/security.hpp"
#include "util/clock.hpp"

namespace pelko::agent {
namespace {

using namespace codex_steps;

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The first line of each session's input. The version comes from the build configuration, so this
// text follows a version change by itself.
std::string initialize_line() {
    return std::string(
               R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"Tavlin","title":"Tavlin","version":")") +
           build::APP_VERSION + R"("}}})";
}

// Shortens the scripts below: most turns have a text only, without images or context.
command::Turn turn(std::string text, std::vector<std::string> images = {},
                   std::optional<std::string> context = std::nullopt) {
    return command::Turn{std::move(text), std::move(images), std::move(context)};
}

// Leaves the rest of the policy at its defaults, so only the escalation rule differs between
// cases.
security::OrgPolicy policy_with(security::Escalation escalation) {
    security::OrgPolicy policy;
    policy.escalation = escalation;
    return policy;
}

// Gives each test its own folder tree and environment. The order of the members matters: `root` is
// declared ahead of the two variables and the working folder, because their initialisers use it.
class CodexSession : public ::testing::Test {
protected:
    // Every session registers with the running tool server, as in the program.
    const mcp_native::NativeServer& server = test::native_server();
    fs::path root = test::temp_dir("codex");
    // Home and data folders point into the temporary tree, so nothing a session or its engine
    // reads or writes there touches the account that runs the tests.
    test::ScopedEnv home_env{"HOME", (root / "home").c_str()};
    test::ScopedEnv data_env{"XDG_DATA_HOME", (root / "home" / "data").c_str()};
    fs::path cwd = root / "work";
    // Numbers the engines of one test. It is raised in fake(), so a test that loops over cases
    // gets a new folder for each one.
    int runs = 0;

    // The child is started in this folder, so it has to exist before a run begins.
    void SetUp() override { fs::create_directories(cwd); }
    // The remembered policy outlives the fixture. Without this reset a test that ended under the
    // lock would leave it in place for whatever runs next.
    void TearDown() override {
        cloud::remember_policy("org_test:codex", policy_with(security::Escalation::MembersCanApprove));
    }

    // The common starting point: an ordinary, unconfined session in ask mode with a fixed model.
    // Tests change single fields of the result, and the expected lines below are built on these
    // values.
    SessionOptions options(PermissionMode mode = PermissionMode::Ask) const {
        SessionOptions options;
        options.cwd = cwd;
        options.developer_instructions = "Be brief.";
        options.thread_id = "01JCODEXTHREAD000000000000";
        options.workspace_id = test::TEST_WORKSPACE_ID;
        options.model = "gpt-test";
        options.permission_mode = mode;
        return options;
    }

    // Each engine gets a folder of its own, "run1", "run2" and so on, so the recorded lines of one
    // run never mix with those of another.
    test::FakeEngine fake(const Json& steps) {
        return test::FakeEngine(root / ("run" + std::to_string(++runs)), steps, "codex");
    }
    // Wraps the fake's program in the real CodexDriver: everything but the program at the other
    // end is the code under test.
    static std::shared_ptr<AgentDriver> driver(const test::FakeEngine& engine) {
        return std::make_shared<CodexDriver>(engine.binary());
    }

    // The second request of a new thread, hence id 2. The sandbox is fixed at "workspace-write",
    // which holds for the ask and auto-accept modes of an unconfined session, so only the approval
    // policy is a parameter.
    std::string thread_start_line(const std::string& approval_policy = "untrusted") const {
        return R"({"id":2,"method":"thread/start","params":{"approvalPolicy":")" + approval_policy +
               R"(","cwd":")" + cwd.string() +
               R"(","developerInstructions":"Be brief.","model":"gpt-test","sandbox":"workspace-write"}})";
    }
};

// What a session the fake answered as scripted did: the lines the engine read after the opening
// two requests, and the events after the thread id.
struct Transcript {
    std::string name;
    // Only what follows the opening; the loop puts the handshake and the thread's answer in front
    // and a final hang behind. The last step has to be the marker "end", since the loop waits for
    // it.
    Json steps;
    // Handed to the run as it is created, before the engine has named a thread.
    std::vector<SessionCommand> before_start;
    // Commands sent, in order, once an event holding `after` has come.
    std::vector<std::pair<std::string, std::vector<SessionCommand>>> actions;
    // Checked in full and in order, so a line the driver should not have sent fails the case as
    // surely as a missing one.
    std::vector<std::string> lines;
    // The event that announces "th-1" is left out here; the loop puts it first.
    std::vector<std::string> events;
    PermissionMode mode = PermissionMode::Ask;
    // Chooses the policy remembered just before the session starts: locked, or members may
    // approve.
    bool escalation_locked = false;
};

// The line of a plain text turn on thread "th-1". Ids 1 and 2 are used by the opening, so the
// first turn of a session is 3. The text is pasted in without escaping and must not need any.
std::string turn_line(int id, const std::string& text) {
    return R"({"id":)" + std::to_string(id) + R"(,"method":"turn/start","params":{"input":[{"text":")" +
           text + R"(","textElements":[],"type":"text"}],"threadId":"th-1"}})";
}

// Each transcript is one session of its own. They share the loop at the end of the test, which
// starts the engine, sends the commands and compares both lists.
TEST_F(CodexSession, TranscriptsGiveTheirLinesAndEvents) {
    const std::string workspace = test::TEST_WORKSPACE_ID;
    // Its id is a text. The driver has to keep the quotes in its own form of the id, `"req-7"`, so
    // that the text "41" and the number 41 stay two different ids.
    const Json approval_7 = {{"id", "req-7"},
                             {"method", "item/commandExecution/requestApproval"},
                             {"params",
                              {{"command", "rm -rf build"},
                               {"cwd", "/w"},
                               {"itemId", "cmd-1"},
                               {"reason", "cleanup"},
                               {"threadId", "th-1"},
                               {"turnId", "t1"}}}};
    // The id is a number, and the request names no files: what is to be changed has to come from
    // the item announced earlier under "fc-1".
    const Json approval_41 = {{"id", 41},
                              {"method", "item/fileChange/requestApproval"},
                              {"params", {{"grantRoot", "/extra"}, {"itemId", "fc-1"}, {"turnId", "t1"}}}};
    // Used by two transcripts under the same lock, once outside ask mode and once in it, so that
    // the mode is the only cause of the different outcome.
    const Json escalation = {
        {"id", "r1"},
        {"method", "item/commandExecution/requestApproval"},
        {"params", {{"command", "curl x"}, {"grantRoot", "/"}, {"itemId", "cmd-2"}, {"turnId", "t2"}}}};
    // The figures are running totals, so calling it twice with 100 and 160 input tokens means 60
    // more, not 160 more.
    const auto usage_update = [](int input, int output, int cached) {
        return write(notification(
            "thread/tokenUsage/updated",
            {{"threadId", "th-1"},
             {"turnId", "t1"},
             {"tokenUsage",
              {{"total",
                {{"inputTokens", input}, {"outputTokens", output}, {"cachedInputTokens", cached}}}}}}));
    };
    // A report whose total also holds what earlier sessions of the thread used.
    const auto resumed_update = [](int total_input, int total_output, int last_input, int last_output) {
        // The total and the last request are given apart, because on a resumed thread the first
        // total cannot be charged to this session.
        return write(notification(
            "thread/tokenUsage/updated",
            {{"threadId", "th-1"},
             {"turnId", "t1"},
             {"tokenUsage",
              {{"total",
                {{"inputTokens", total_input}, {"outputTokens", total_output}, {"cachedInputTokens", 0}}},
               {"last",
                {{"inputTokens", last_input}, {"outputTokens", last_output}, {"cachedInputTokens", 0}}}}}}));
    };
    // Announces a turn from the engine's side, which makes it the turn in progress for the events
    // and errors that follow.
    const auto started = [](const std::string& id) {
        return write(notification("turn/started", {{"turn", {{"id", id}, {"status", "inProgress"}}}}));
    };

    std::vector<Transcript> transcripts;
    // Two turns are queued before the thread exists and must not overtake its opening, so they
    // take ids 3 and 4. The third is sent only once the thread id is out, and gets 5. Context,
    // text and image of the first turn become three inputs of one request.
    transcripts.push_back(Transcript{
        .name = "turns sent before the thread is ready go first, in order, then later ones",
        .steps = {read("turn/start"), read("turn/start"), read("turn/start"), marker("end")},
        .before_start = {turn("first", {"data:image/png;base64,AA"}, "context"), turn("second")},
        .actions = {{"externalThreadId", {turn("third")}}},
        .lines =
            {R"({"id":3,"method":"turn/start","params":{"input":[{"text":"context","textElements":[],"type":"text"},{"text":"first","textElements":[],"type":"text"},{"type":"image","url":"data:image/png;base64,AA"}],"threadId":"th-1"}})",
             turn_line(4, "second"), turn_line(5, "third")},
        .events = {marker_event("end")},
    });
    // The change that approval 41 asks for, as the engine announces it first: its request names
    // neither the files nor the kinds of change, the card does.
    const Json change_41 = notification(
        "item/started",
        {{"turnId", "t1"},
         {"item",
          {{"type", "fileChange"},
           {"id", "fc-1"},
           {"status", "inProgress"},
           {"changes",
            Json::array({{{"path", "/w/new.md"}, {"kind", {{"type", "add"}}}, {"diff", "+x\n"}},
                         {{"path", "/w/a.md"}, {"kind", {{"type", "update"}, {"move_path", "/w/b.md"}}}},
                         {{"path", "/w/old.md"}, {"kind", "delete"}}})}}}});
    // The four decisions go out once the second request, "41", has been shown. The one for "nope"
    // matches no open request, and the second one for "req-7" finds it already answered; neither
    // writes a line or an event. For the files the approval text lists kind and path, with the
    // target of a move after an arrow, taken from the item announced before it.
    transcripts.push_back(Transcript{
        .name = "approval ids keep the engine's own id, a string with its quotes, and the answer echoes it",
        .steps = {write(approval_7), write(change_41), write(approval_41), read("req-7"), read("41"),
                  marker("end")},
        .actions = {{R"("id":"41")",
                     {command::ApprovalDecision{"nope", "accept"},
                      command::ApprovalDecision{"\"req-7\"", "acceptForSession"},
                      command::ApprovalDecision{"\"req-7\"", "accept"},
                      command::ApprovalDecision{"41", "decline"}}}},
        .lines = {R"({"id":"req-7","result":{"decision":"acceptForSession"}})",
                  R"({"id":41,"result":{"decision":"decline"}})"},
        .events =
            {
                R"({"kind":"approvalRequested","turnId":"t1","request":{"id":"\"req-7\"","requestType":"command","itemId":"cmd-1","command":"rm -rf build","cwd":"/w","reason":"cleanup","grantRoot":null}})",
                R"({"kind":"itemStarted","turnId":"t1","item":{"type":"fileChange","id":"fc-1","status":"inProgress","changes":[{"path":"/w/new.md","kind":"add","diff":"+x\n"},{"path":"/w/a.md","kind":"update","diff":""},{"path":"/w/old.md","kind":"delete","diff":""}]}})",
                R"({"kind":"approvalRequested","turnId":"t1","request":{"id":"41","requestType":"fileChange","itemId":"fc-1","command":"add /w/new.md\nupdate /w/a.md → /w/b.md\ndelete /w/old.md","cwd":null,"reason":null,"grantRoot":"/extra"}})",
                R"({"kind":"approvalResolved","requestId":"\"req-7\"","decision":"acceptForSession"})",
                R"({"kind":"approvalResolved","requestId":"41","decision":"decline"})",
                marker_event("end"),
            },
    });
    // With no item announced under "fc-unnamed" there is nothing to show that a user could judge.
    // The request still appears in the thread, and the decline follows it without waiting for a
    // decision.
    transcripts.push_back(Transcript{
        .name = "a change whose files the engine never named is declined at once, and the thread shows it",
        .steps = {write({{"id", 42},
                         {"method", "item/fileChange/requestApproval"},
                         {"params", {{"itemId", "fc-unnamed"}, {"turnId", "t1"}}}}),
                  read("42"), marker("end")},
        .lines = {R"({"id":42,"result":{"decision":"decline"}})"},
        .events =
            {
                R"({"kind":"approvalRequested","turnId":"t1","request":{"id":"42","requestType":"fileChange","itemId":"fc-unnamed","command":"a change of files the engine did not name","cwd":null,"reason":null,"grantRoot":null}})",
                R"({"kind":"approvalResolved","requestId":"42","decision":"decline"})",
                marker_event("end"),
            },
    });
    // The request type changes to "policyBlocked", and the root the engine asked for is shown as
    // null. No command is sent in this case, so the decline comes from the driver alone.
    transcripts.push_back(Transcript{
        .name = "outside ask mode the organisation's lock declines at once",
        .steps = {write(escalation), read("r1"), marker("end")},
        .lines = {R"({"id":"r1","result":{"decision":"decline"}})"},
        .events =
            {
                R"({"kind":"approvalRequested","turnId":"t2","request":{"id":"\"r1\"","requestType":"policyBlocked","itemId":"cmd-2","command":"curl x","cwd":null,"reason":null,"grantRoot":null}})",
                R"({"kind":"approvalResolved","requestId":"\"r1\"","decision":"decline"})",
                marker_event("end"),
            },
        .mode = PermissionMode::AutoAccept,
        .escalation_locked = true,
    });
    // No answer to "r1" appears among the lines: the request stays open until the user decides,
    // and the grant root "/" is shown as it was asked. The turn sent in the meantime proves that
    // an open request does not block the session.
    transcripts.push_back(Transcript{
        .name = "in ask mode the request goes to the user even under the lock",
        .steps = {write(escalation), read("turn/start"), marker("end")},
        .actions = {{"approvalRequested", {turn("go on")}}},
        .lines = {turn_line(3, "go on")},
        .events =
            {
                R"({"kind":"approvalRequested","turnId":"t2","request":{"id":"\"r1\"","requestType":"command","itemId":"cmd-2","command":"curl x","cwd":null,"reason":null,"grantRoot":"/"}})",
                marker_event("end"),
            },
        .escalation_locked = true,
    });
    // The engine waits for an answer to its request, so a silent driver would leave it hanging.
    // The error names the method and echoes the numeric id.
    transcripts.push_back(Transcript{
        .name = "other engine requests are refused",
        .steps = {write({{"id", 9}, {"method", "item/tool/requestUserInput"}, {"params", Json::object()}}),
                  read("-32601"), marker("end")},
        .lines =
            {R"({"error":{"code":-32601,"message":"Tavlin does not handle item/tool/requestUserInput"},"id":9})"},
        .events = {marker_event("end")},
    });
    // The first report counts whole: 100 + 20 + 30 = 150. The second is the difference to it: 60
    // input, 30 output and no cached tokens, 90 in all, and the completed turn reports 150 + 90 =
    // 240. The report for "t2" has no total and gives no event, so that turn ends with null usage
    // and does not inherit the figures of "t1".
    transcripts.push_back(Transcript{
        .name = "cumulative usage becomes deltas, and a turn reports all of its own and no more",
        .steps = {started("t1"), usage_update(100, 20, 30), usage_update(160, 50, 30),
                  write(notification("turn/completed", {{"turn", {{"id", "t1"}, {"status", "completed"}}}})),
                  write(notification("thread/tokenUsage/updated",
                                     {{"turnId", "t2"}, {"tokenUsage", {{"last", {{"inputTokens", 5}}}}}})),
                  started("t2"), write(notification("turn/completed", {{"turn", {{"id", "t2"}}}})),
                  marker("end")},
        .events =
            {
                R"({"kind":"turnStarted","turnId":"t1"})",
                R"({"kind":"usage","turnId":"t1","usage":{"totalTokens":150,"inputTokens":100,"outputTokens":20,"cacheWriteTokens":0,"cacheReadTokens":30,"model":"gpt-test","reportedCostUsd":null}})",
                R"({"kind":"usage","turnId":"t1","usage":{"totalTokens":90,"inputTokens":60,"outputTokens":30,"cacheWriteTokens":0,"cacheReadTokens":0,"model":"gpt-test","reportedCostUsd":null}})",
                // The turn's usage is both reports together.
                R"({"kind":"turnCompleted","turnId":"t1","status":"completed","usage":{"totalTokens":240,"inputTokens":160,"outputTokens":50,"cacheWriteTokens":0,"cacheReadTokens":30,"model":"gpt-test","reportedCostUsd":null}})",
                R"({"kind":"turnStarted","turnId":"t2"})",
                R"({"kind":"turnCompleted","turnId":"t2","status":"completed","usage":null})",
                marker_event("end"),
            },
    });
    // The first total, 2682 and 300, includes earlier sessions, so only its last request counts:
    // 217 + 20 = 237. From then on the totals are compared: 2900 - 2682 = 218 and 330 - 300 = 30,
    // together 248. The turn reports 237 + 248 = 485.
    transcripts.push_back(Transcript{
        .name = "a resumed thread's first total counts only its last request, later ones what they grew by",
        .steps = {started("t1"), resumed_update(2682, 300, 217, 20), resumed_update(2900, 330, 218, 30),
                  write(notification("turn/completed", {{"turn", {{"id", "t1"}, {"status", "completed"}}}})),
                  marker("end")},
        .events =
            {
                R"({"kind":"turnStarted","turnId":"t1"})",
                R"({"kind":"usage","turnId":"t1","usage":{"totalTokens":237,"inputTokens":217,"outputTokens":20,"cacheWriteTokens":0,"cacheReadTokens":0,"model":"gpt-test","reportedCostUsd":null}})",
                R"({"kind":"usage","turnId":"t1","usage":{"totalTokens":248,"inputTokens":218,"outputTokens":30,"cacheWriteTokens":0,"cacheReadTokens":0,"model":"gpt-test","reportedCostUsd":null}})",
                R"({"kind":"turnCompleted","turnId":"t1","status":"completed","usage":{"totalTokens":485,"inputTokens":435,"outputTokens":50,"cacheWriteTokens":0,"cacheReadTokens":0,"model":"gpt-test","reportedCostUsd":null}})",
                marker_event("end"),
            },
    });
    // The state of the server with an empty name is dropped, as nothing could be shown for it. A
    // null error adds no text after the status.
    transcripts.push_back(Transcript{
        .name = "tool server start-up states go out for servers with a name",
        .steps = {write(notification("mcpServer/startupStatus/updated",
                                     {{"name", "docs"}, {"status", "failed"}, {"error", "spawn failed"}})),
                  write(notification("mcpServer/startupStatus/updated", {{"name", ""}, {"status", "ready"}})),
                  write(notification("mcpServer/startupStatus/updated",
                                     {{"name", "files"}, {"status", "ready"}, {"error", nullptr}})),
                  marker("end")},
        .events = {"mcpStatus " + workspace + " docs failed spawn failed",
                   "mcpStatus " + workspace + " files ready", marker_event("end")},
    });
    // "stream dropped" gives no event because the engine says that it will retry. The notification
    // that has no params at all is still reported, with the text "agent error" and no turn.
    transcripts.push_back(Transcript{
        .name = "an error the engine retries by itself is not reported",
        .steps = {write(notification(
                      "error",
                      {{"error", {{"message", "stream dropped"}}}, {"turnId", "t1"}, {"willRetry", true}})),
                  write(notification(
                      "error",
                      {{"error", {{"message", "quota exhausted"}}}, {"turnId", "t1"}, {"willRetry", false}})),
                  write({{"method", "error"}}), marker("end")},
        .events = {R"({"kind":"error","message":"quota exhausted","turnId":"t1"})",
                   R"({"kind":"error","message":"agent error","turnId":null})", marker_event("end")},
    });
    // Three interrupts are sent and one goes out. The first comes before any turn and the last
    // after the turn has completed; neither writes a line nor uses up an id, so the ids run 3, 4,
    // 5. The turn id "t5" is known from the answer to turn/start alone, since the script sends no
    // turn/started.
    transcripts.push_back(Transcript{
        .name = "an interrupt goes out only while a turn is in progress",
        .steps = {read("turn/start"), respond({{"turn", {{"id", "t5"}}}}), marker("turn"),
                  read("turn/interrupt"),
                  write(
                      notification("turn/completed", {{"turn", {{"id", "t5"}, {"status", "interrupted"}}}})),
                  read("turn/start"), marker("end")},
        .actions = {{"externalThreadId", {command::Interrupt{}, turn("a")}},
                    {marker_event("turn"), {command::Interrupt{}}},
                    {"turnCompleted", {command::Interrupt{}, turn("b")}}},
        .lines = {turn_line(3, "a"),
                  R"({"id":4,"method":"turn/interrupt","params":{"threadId":"th-1","turnId":"t5"}})",
                  turn_line(5, "b")},
        .events = {marker_event("turn"),
                   R"({"kind":"turnCompleted","turnId":"t5","status":"interrupted","usage":null})",
                   marker_event("end")},
    });
    // "$ID" makes the fake answer the request it has just read. The first refusal arrives with no
    // turn in progress, so its turn id is null; before the second the engine announces "t7", which
    // the error then carries. The second turn is sent only after the first refusal has been
    // reported.
    transcripts.push_back(Transcript{
        .name = "a refused turn is an error event with the turn in progress, and the session goes on",
        .steps = {read("turn/start"), write({{"id", "$ID"}, {"error", {{"message", "model overloaded"}}}}),
                  read("turn/start"), started("t7"), write({{"id", "$ID"}, {"error", {{"code", -1}}}}),
                  marker("end")},
        .actions = {{"externalThreadId", {turn("a")}}, {"model overloaded", {turn("b")}}},
        .lines = {turn_line(3, "a"), turn_line(4, "b")},
        .events = {R"({"kind":"error","message":"model overloaded","turnId":null})",
                   R"({"kind":"turnStarted","turnId":"t7"})",
                   R"({"kind":"error","message":"agent request failed","turnId":"t7"})", marker_event("end")},
    });
    // Covers text that is not JSON, answers to ids nobody asked for, an array, and a junk line of
    // 4,000,000 bytes. That size is the largest still read as a line; one byte more ends the
    // session, as the fault cases show.
    transcripts.push_back(Transcript{
        .name = "lines the driver cannot use are skipped",
        .steps = {write("not json"),
                  write({{"id", 99}, {"result", Json::object()}}),
                  write({{"id", "x"}, {"result", Json::object()}}),
                  write("[1,2]"),
                  {{"write_bytes", 4'000'000}},
                  marker("end")},
        .events = {marker_event("end")},
    });

    // Taken by non-const reference because the commands are moved out of it; a transcript is used
    // up by its run.
    for (Transcript& transcript : transcripts) {
        SCOPED_TRACE(transcript.name);
        // Set for each transcript before its session starts, so that a lock from one case does not
        // decide the next.
        cloud::remember_policy("org_test:codex", policy_with(transcript.escalation_locked
                                                                 ? security::Escalation::Locked
                                                                 : security::Escalation::MembersCanApprove));
        Json steps = with_opening(transcript.steps);
        // The engine stays until the session lets go of it.
        steps.push_back({{"hang", true}});
        test::FakeEngine engine = fake(steps);
        test::DriverRun run(driver(engine), options(transcript.mode), std::move(transcript.before_start));
        for (auto& [after, commands] : transcript.actions) {
            // Looks for the text inside an event, so a fragment such as "turnCompleted" is enough.
            // The wait before each group of commands fixes where they fall in the exchange.
            ASSERT_TRUE(run.wait_for(after)) << after;
            for (SessionCommand& command : commands) run.send(std::move(command));
        }
        // Once this event is out, the engine has read the lines its script was waiting for and the
        // driver has handled what was written before, so both lists are complete.
        ASSERT_TRUE(run.wait_for(marker_event("end")));
        // No value means that the session ended without an error.
        EXPECT_EQ(run.finish(), std::nullopt);

        // The opening depends on the mode: ask sends the policy "untrusted", while the auto-accept
        // transcript sends "on-request".
        std::vector<std::string> lines = {
            initialize_line(),
            thread_start_line(transcript.mode == PermissionMode::Ask ? "untrusted" : "on-request")};
        lines.insert(lines.end(), transcript.lines.begin(), transcript.lines.end());
        EXPECT_EQ(engine.lines(), lines);
        std::vector<std::string> events = {"externalThreadId th-1"};
        events.insert(events.end(), transcript.events.begin(), transcript.events.end());
        EXPECT_EQ(run.events(), events);
    }
}

// A confined session that may change only its note: the engine asks for every change in the
// sandbox that writes nothing; a change of the note alone is accepted at once, any change that
// reaches beyond it (a move of the note included), or that names no file the engine announced,
// goes to the user.
TEST_F(CodexSession, AConfinedSessionAcceptsChangesOfItsNoteAtOnceAndAsksForAnyOther) {
    // The one file the session may change. It is not created, so the decision rests on the paths
    // named and not on what is on disk.
    const fs::path note = cwd / "Meetings" / "Standup.md";
    // Announces a file change under an item id, which is how the driver learns what a later
    // approval request is about. With the default, each change carries a null move_path and so is
    // not a move.
    const auto change = [](const std::string& item_id, const std::vector<std::string>& files,
                           const Json& move_path = nullptr) {
        Json changes = Json::array();
        for (const std::string& file : files)
            changes.push_back({{"path", file}, {"kind", {{"type", "update"}, {"move_path", move_path}}}});
        return write(notification(
            "item/started",
            {{"turnId", "t1"},
             {"item",
              {{"type", "fileChange"}, {"id", item_id}, {"status", "inProgress"}, {"changes", changes}}}}));
    };
    // The request itself names no file, only the item, so the driver has to look up the files it
    // was told of before.
    const auto approval = [](int id, const std::string& item_id) {
        return write(Json{{"id", id},
                          {"method", "item/fileChange/requestApproval"},
                          {"params", {{"itemId", item_id}, {"threadId", "th-1"}, {"turnId", "t1"}}}});
    };
    // Requests 5, 6 and 13 touch the note alone: by its full path, by a relative path that
    // resolves to it, and by a move onto itself. The patch update replaces the files known for
    // "fc-note", so request 9 is judged by the new file although 5, for the same item, was
    // accepted. Requests 11 and 12 start at the note but move it elsewhere; a new name beside it
    // already counts as going beyond it.
    const Json steps = with_opening(
        Json::array({change("fc-note", {note.string()}),
                     approval(5, "fc-note"),
                     read("5"),
                     change("fc-relative", {"Meetings/../Meetings/Standup.md"}),
                     approval(6, "fc-relative"),
                     read("6"),
                     change("fc-wider", {note.string(), (cwd / "Meetings" / "Other.md").string()}),
                     approval(7, "fc-wider"),
                     change("fc-home", {(root / "home" / "evil.txt").string()}),
                     approval(8, "fc-home"),
                     write(notification(
                         "item/fileChange/patchUpdated",
                         {{"itemId", "fc-note"},
                          {"turnId", "t1"},
                          {"changes", Json::array({{{"path", (root / "home" / "x.desktop").string()}}})}})),
                     approval(9, "fc-note"),
                     approval(10, "fc-unannounced"),
                     change("fc-moved", {note.string()},
                            (root / "home" / ".config" / "autostart" / "x.desktop").string()),
                     approval(11, "fc-moved"),
                     change("fc-renamed", {note.string()}, note.string() + ".bak"),
                     approval(12, "fc-renamed"),
                     change("fc-kept", {note.string()}, note.string()),
                     approval(13, "fc-kept"),
                     read("13"),
                     marker("end"),
                     {{"hang", true}}}));
    test::FakeEngine engine = fake(steps);
    // Auto-accept lets the driver decide by itself, which is the setting in which a too generous
    // rule would go unnoticed by the user.
    SessionOptions session = options(PermissionMode::AutoAccept);
    session.confined = true;
    session.sandboxed = true;
    session.read_scope = read_scope::ReadScope::restricted_to(cwd, {});
    // The path is normalised like the paths it is compared with; two spellings of one file would
    // otherwise not match.
    session.write_scope = {read_scope::normalize(note)};
    test::DriverRun run(driver(engine), session);
    ASSERT_TRUE(run.wait_for(marker_event("end")));
    EXPECT_EQ(run.finish(), std::nullopt);

    std::vector<std::string> answers;
    for (const std::string& line : engine.lines()) {
        // The driver's own requests have a "method" and no "result", so this keeps only its
        // answers to the engine.
        if (line.find("\"result\"") != std::string::npos) answers.push_back(line);
    }
    // A change the engine never announced cannot be shown to anyone: it is declined at once.
    EXPECT_EQ(answers, (std::vector<std::string>{R"({"id":5,"result":{"decision":"accept"}})",
                                                 R"({"id":6,"result":{"decision":"accept"}})",
                                                 R"({"id":10,"result":{"decision":"decline"}})",
                                                 R"({"id":13,"result":{"decision":"accept"}})"}));
    std::vector<std::string> asked;
    for (const std::string& text : run.events()) {
        // Some events are plain text, such as the one with the thread id. Parsing without
        // exceptions turns these into a discarded value, which the object test in the next
        // condition passes over.
        const Json event = Json::parse(text, nullptr, false);
        if (event.is_object() && event.value("kind", "") == "approvalRequested")
            asked.push_back(event["request"]["id"].get<std::string>());
    }
    // Together with the answers this gives three groups: 5, 6 and 13 were accepted without being
    // shown, 10 was shown and declined, and 7, 8, 9, 11 and 12 were shown and are still
    // unanswered.
    EXPECT_EQ(asked, (std::vector<std::string>{"7", "8", "9", "10", "11", "12"}));
}

// The thread id matters twice: as the parameter of thread/resume, where the old one is always
// sent, and in the first turn, which has to use the id that holds after the answer.
TEST_F(CodexSession, ResumeSendsTheThreadAndKeepsItsIdWhenTheAnswerNamesNone) {
    struct Case {
        std::string name;
        Json thread_answer;
        std::vector<std::string> events;
        std::string turn_thread;
    };
    // In the first case no thread id event is given out, since nothing changed for the caller. In
    // the second the engine names "th-new", which is reported and used for the turn.
    const std::vector<Case> cases = {
        {"an answer without a thread id keeps the old one", {{"thread", Json::object()}}, {}, "th-old"},
        {"a resumed thread reports its id again",
         {{"thread", {{"id", "th-new"}}}},
         {"externalThreadId th-new"},
         "th-new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written out in place of with_opening(), because the answer to the thread request is the
        // thing that varies here.
        test::FakeEngine engine = fake({read("initialize"),
                                        respond(Json::object()),
                                        read("thread/resume"),
                                        respond(c.thread_answer),
                                        read("turn/start"),
                                        marker("end"),
                                        {{"hang", true}}});
        SessionOptions resumed = options();
        resumed.external_thread_id = "th-old";
        // Without a model the resume request has no "model" member, as the expected line below
        // shows, so the request does not ask for another model.
        resumed.model.reset();
        // The turn is queued before the thread is ready. It must not be written with "th-old" in
        // advance, or the second case would see the wrong thread.
        test::DriverRun run(driver(engine), resumed, {turn("again")});
        ASSERT_TRUE(run.wait_for(marker_event("end")));
        EXPECT_EQ(run.finish(), std::nullopt);
        EXPECT_EQ(
            engine.lines(),
            (std::vector<std::string>{
                initialize_line(),
                R"({"id":2,"method":"thread/resume","params":{"approvalPolicy":"untrusted","cwd":")" +
                    cwd.string() +
                    R"(","developerInstructions":"Be brief.","sandbox":"workspace-write","threadId":"th-old"}})",
                R"({"id":3,"method":"turn/start","params":{"input":[{"text":"again","textElements":[],"type":"text"}],"threadId":")" +
                    c.turn_thread + R"("}})"}));
        // The marker's event closes both lists, so the first case expects it and nothing else.
        std::vector<std::string> events = c.events;
        events.push_back(marker_event("end"));
        EXPECT_EQ(run.events(), events);
    }
}

// A session reports a failure as the text it ends with. Unlike the short-lived client, it does not
// prefix the refused method, so "unsupported client" stands alone.
TEST_F(CodexSession, FaultsOfTheEngineEndTheSessionWithTheirError) {
    struct Case {
        std::string name;
        Json steps;
        std::string error;
    };
    // The limit lies between this 4,000,001-byte line and the 4,000,000 bytes that the transcripts
    // accept. From standard error the driver drops the blank start, the colour and hyperlink
    // sequences and the carriage return, so the user reads plain lines; an empty line alone counts
    // as no output.
    const std::vector<Case> cases = {
        {"initialize refused",
         {read("initialize"),
          write({{"id", "$ID"}, {"error", {{"message", "unsupported client"}}}}),
          {{"hang", true}}},
         "unsupported client"},
        {"thread refused without a message",
         {read("initialize"),
          respond(Json::object()),
          read("thread/start"),
          write({{"id", "$ID"}, {"error", {{"code", -32600}}}}),
          {{"hang", true}}},
         "agent request failed"},
        {"a line over the limit", with_opening(Json::array({{{"write_bytes", 4'000'001}}, {{"hang", true}}})),
         "agent emitted an oversized protocol line"},
        {"output closed: the tail of its standard error",
         with_opening(Json::array({{{"stderr", "  "}},
                                   {{"stderr", "panic: boom"}},
                                   {{"stderr", "at main.rs:1"}},
                                   {{"exit", 101}}})),
         "agent process exited:\npanic: boom\nat main.rs:1"},
        {"a crash logged in colour: the tail holds only its text",
         with_opening(Json::array(
             {{{"stderr",
                "\x1B[2m2025-06-01T10:00:00Z\x1B[0m \x1B[31mERROR\x1B[0m \x1B[2mcodex_core\x1B[0m: boom"}},
              {{"stderr", "\x1B]8;;https://errors.example/1\x1B\\details\x1B]8;;\x1B\\\r"}},
              {{"exit", 1}}})),
         "agent process exited:\n2025-06-01T10:00:00Z ERROR codex_core: boom\ndetails"},
        {"output closed with nothing on standard error",
         with_opening(Json::array({{{"stderr", ""}}, {{"close_stdout", true}}, {{"exit", 0}}})),
         "agent process closed its stdout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeEngine engine = fake(c.steps);
        test::DriverRun run(driver(engine), options());
        // Waits for the session to end by itself; the test sends no command that could have ended
        // it.
        EXPECT_EQ(run.wait_end(), c.error);
    }

    test::DriverRun missing(std::make_shared<CodexDriver>(root / "no-such-codex"), options());
    const std::optional<std::string> error = missing.wait_end();
    ASSERT_TRUE(error);
    // Only the start is compared: rfind() from position 0 tests for a prefix. What follows the
    // colon is the cause, whose wording is left open here.
    EXPECT_EQ(error->rfind("failed to spawn " + (root / "no-such-codex").string() + ": ", 0), 0u) << *error;

    // An engine that has closed its input answers "initialize" unasked: the next request finds no
    // reader, and the session ends with the write's failure (the broken pipe's signal never
    // reaches this process).
    test::FakeEngine deaf = fake({write({{"id", 1}, {"result", Json::object()}}), {{"hang", true}}});
    // The shell closes its standard input and then replaces itself with the fake, which inherits
    // the closed descriptor. The pipe thus has no reader, while the process lives on and can still
    // write its answer.
    test::write_file(root / "deaf-codex",
                     "#!/bin/sh\nexec 0<&-\nexec '" + deaf.binary().string() + "' \"$@\"\n");
    ::chmod((root / "deaf-codex").c_str(), 0755);
    test::DriverRun unread(std::make_shared<CodexDriver>(root / "deaf-codex"), options());
    // The answer to id 1 is accepted, so the failure belongs to the write of the next request.
    // Reaching this line at all shows that the failed write came back as an error and did not end
    // the test process.
    EXPECT_EQ(unread.wait_end(), "writing to agent stdin: Broken pipe");
}

// The limit is checked at ticks of the session's loop, so a test with a manual clock gets there
// without ninety seconds of real time.
TEST_F(CodexSession, NotReadyNinetySecondsAfterStartEndsTheSessionAtATick) {
    auto clock = std::make_shared<clock::ManualClock>();
    clock::Scoped scoped(clock);
    // Read before the session starts, so the difference measured at the end covers its whole life.
    const auto started = clock->now();
    // The engine takes the handshake and never answers it, but stays alive: neither a closed
    // output nor an error can end the session before the limit does.
    test::FakeEngine engine = fake({read("initialize"), {{"hang", true}}});
    test::DriverRun run(driver(engine), options());
    EXPECT_EQ(run.wait_end(), "agent session did not become ready within 90s");
    // At least ninety, not exactly: the end comes at the first tick that finds the limit passed.
    EXPECT_GE(clock->now() - started, std::chrono::seconds(90));
}

TEST_F(CodexSession, AReadySessionOutlivesTheReadinessLimit) {
    // Each tick waits up to a second of real time for something to arrive, so the opening is
    // answered long before 90 s of the clock have passed; then the clock jumps far past the limit.
    auto clock = std::make_shared<clock::ManualClock>(std::chrono::seconds(1));
    clock::Scoped scoped(clock);
    test::FakeEngine engine =
        fake(with_opening(Json::array({read("turn/start"), marker("end"), {{"hang", true}}})));
    test::DriverRun run(driver(engine), options());
    // The thread id is the sign that the session is ready. Moving the clock before it would make
    // the limit strike rightly.
    ASSERT_TRUE(run.wait_for("externalThreadId"));
    // More than twice the limit, in a single step.
    clock->advance(std::chrono::seconds(200));
    // Counted after the jump. Two further waits mean that the loop has come round at least once
    // with the new time and so has had its chance to end the session.
    const std::size_t waits = clock->waits().size();
    ASSERT_TRUE(
        test::eventually([&] { return clock->waits().size() >= waits + 2; }, std::chrono::seconds(60)));
    // A turn that still reaches the engine shows that the session is not only alive but usable.
    run.send(turn("late"));
    ASSERT_TRUE(run.wait_for(marker_event("end")));
    EXPECT_EQ(run.finish(), std::nullopt);
}

// The child's command line and environment: the overrides in their order, the token of a live
// tool-server session only in the environment, and the session's skills linked while it runs.
TEST_F(CodexSession, CommandLineCarriesTheOverridesAndTheTokenOnlyTheEnvironment) {
    // A folder beside the working folder, so granting it needs an override; "sub" lies inside the
    // working folder and needs none.
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    fs::create_directories(cwd / "sub");
    // One skill in a folder of the session's own, which the session links into the working folder
    // while it runs.
    test::write_file(root / "skills" / "review" / "SKILL.md", "# Review\n");

    // One server of each kind, a local program and a web address, each with a credential that
    // belongs in the environment and not in the arguments.
    const mcp::McpServerSpec files = mcp::StdioServer{
        "files", "/usr/bin/files-mcp", {"--root", "/w"}, {{"FILES_TOKEN", "s3cret"}}, std::nullopt, {}};
    const mcp::McpServerSpec docs = mcp::HttpServer{
        "docs", "https://docs.example/mcp", {{"Authorization", "DOCS_AUTH", "Bearer abc"}}, {"drop"}};

    // Overrides the configuration gate adds only while it is open.
    test::ScopedEnv gated{CODEX_CONFIG_OVERRIDES, R"(["model_provider=\"fake\"", "model=\"a b\""])"};
    // Describes how a case differs from the common command line, which is put together once
    // further below.
    struct Case {
        std::string name;
        std::optional<std::string> effort;
        bool restricted;
        bool gate_open;
        // The arguments expected after the common ones, in order. "<install>" is filled in later,
        // because the engine's folder is not known until it has been created.
        std::vector<std::string> tail;
        bool confined = false;
    };
    // Order matters, as the confined case shows: the permission profile comes after the gated
    // overrides, so none of them follows it. "xhigh" is dropped and does not fail the session.
    // Only `shared` is listed as a writable root, since "sub" is already covered by the working
    // folder.
    const std::vector<Case> cases = {
        {"a restricted scope grants its roots outside the folder; a Codex effort is passed",
         "high",
         true,
         false,
         {"-c", "sandbox_workspace_write.writable_roots=" + mcp::toml_str_array({shared.string()}), "-c",
          "model_reasoning_effort=\"high\""}},
        {"an effort Codex does not know is left out; an open scope grants nothing",
         "xhigh",
         false,
         false,
         {}},
        {"the open gate adds its overrides last",
         std::nullopt,
         false,
         true,
         {"-c", "model_provider=\"fake\"", "-c", "model=\"a b\""}},
        {"a confined session's permission profile, after every other override, reads what the system "
         "and the engine need (of the engine's own folder only its shell snapshots) and its scope, and "
         "neither writes beyond what it may change nor opens the network",
         std::nullopt,
         true,
         true,
         {"-c", "model_reasoning_effort=\"high\"", "-c", "model_provider=\"fake\"", "-c", "model=\"a b\"",
          "-c", "default_permissions=\"tavlin_confined\"", "-c",
          "permissions.tavlin_confined.filesystem={\":minimal\"=\"read\", " +
              mcp::toml_string((root / "home" / ".codex" / "shell_snapshots").string()) +
              "=\"read\", \"<install>\"=\"read\", " +
              mcp::toml_string(read_scope::normalize(shared).string()) +
              "=\"write\", \":workspace_roots\"={\".\"=\"write\"}}",
          "-c", "permissions.tavlin_confined.network={enabled=false}"},
         true},
    };
    // The program's own secrets and what the user exported stay out of the session, whose model
    // runs commands; the session's token is the one the tool server gets.
    test::ScopedEnv model_key{"OPENAI_API_KEY", "sk-openai-secret"};
    test::ScopedEnv google_secret{"GOOGLE_OAUTH_CLIENT_SECRET", "google-secret"};
    test::ScopedEnv program_token{"TAVLIN_MCP_TOKEN", "program-token"};
    test::ScopedEnv exported{"MY_SECRET", "exported-by-the-user"};
    // The engine's folder is then the one under the home folder.
    test::ScopedEnv codex_home{"CODEX_HOME", nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null value removes the variable, which closes the gate; the gated overrides themselves
        // stay set in every case, so their absence is due to the gate.
        test::ScopedEnv gate{"PELKO_UNSAFE_ENV", c.gate_open ? "1" : nullptr};
        // The handshake is read but not answered, so the session is held in its opening while the
        // test looks at the child, the token and the links.
        test::FakeEngine engine = fake({read("initialize"), marker("end"), {{"hang", true}}});
        SessionOptions session = options();
        session.tool_servers = {files, docs};
        session.reasoning_effort = c.effort;
        if (c.restricted)
            session.read_scope = read_scope::ReadScope::restricted_to(cwd, {cwd / "sub", shared});
        session.native_skills_root = cwd;
        session.skill_dirs = {root / "skills"};
        session.confined = c.confined;
        // Of what it may change, only what its working folder leaves out is named to the sandbox.
        if (c.confined) {
            // Replaces the effort of the case, which names none, so that the confined tail starts
            // with an ordinary override that the profile has to follow.
            session.reasoning_effort = "high";
            // Both folders may be changed, but the profile names only `shared`; the working folder
            // is covered by the entry for the workspace roots.
            session.write_scope = {read_scope::normalize(cwd), read_scope::normalize(shared)};
        }
        test::DriverRun run(driver(engine), session);
        ASSERT_TRUE(run.wait_for(marker_event("end")));

        const Json start = engine.start();
        const std::string token = start["env"].value("TAVLIN_MCP_TOKEN", "");
        // The length tells the session's own token from the shorter value that the test put in the
        // same variable, so the inherited one has been replaced. The lookups below depend on it.
        ASSERT_EQ(token.size(), 64u);
        // Has to be read while the session runs: the registry knows the token only for that time,
        // as the check after the shutdown shows.
        const std::optional<mcp_native::SessionCtx> live = server.registry->get(token);
        ASSERT_TRUE(live);
        EXPECT_EQ(live->thread_id, session.thread_id);
        EXPECT_EQ(live->workspace_id, session.workspace_id);
        // The skill is linked and not copied, and it appears under the name of its folder.
        EXPECT_TRUE(fs::is_symlink(cwd / ".agents" / "skills" / "review"));

        // The checks after this need the session to be over: the token must no longer open
        // anything and the linked skills folder must be gone, so the user's folder is left as it
        // was.
        run.send(command::Shutdown{});
        EXPECT_EQ(run.wait_end(), std::nullopt);
        EXPECT_FALSE(server.registry->get(token));
        EXPECT_FALSE(fs::exists(cwd / ".agents" / "skills"));

        // The program's own path is taken from the child, as it is not what this test checks. The
        // two emptied tables come first, so the servers named after them are added to nothing the
        // user had configured.
        std::vector<std::string> argv = {
            start["argv"][0].get<std::string>(),
            "app-server",
            "-c",
            "mcp_servers={}",
            "-c",
            "plugins={}",
            "-c",
            "mcp_servers.tavlin.url=\"http://127.0.0.1:" + std::to_string(server.port) + "/mcp\"",
            "-c",
            "mcp_servers.tavlin.bearer_token_env_var=\"TAVLIN_MCP_TOKEN\"",
            "-c",
            "mcp_servers.tavlin.default_tools_approval_mode=\"approve\""};
        // The same order as in session.tool_servers. The expected arguments come from
        // codex_overrides() itself: this test checks their place in the command line, not their
        // form.
        for (const mcp::McpServerSpec& spec : {files, docs}) {
            for (const std::string& arg : mcp::codex_overrides(spec)) argv.push_back(arg);
        }
        argv.insert(argv.end(), c.tail.begin(), c.tail.end());
        // The engine's own install stays readable for its sandbox to run it again inside.
        const std::string install = "\"" + fs::canonical(engine.binary()).parent_path().string() + "\"";
        // Puts the quoted, canonical folder of the engine in place of the placeholder; arguments
        // without one stay as they are.
        for (std::string& arg : argv) {
            if (const std::size_t at = arg.find("\"<install>\""); at != std::string::npos)
                arg.replace(at, std::string("\"<install>\"").size(), install);
        }
        EXPECT_EQ(start["argv"].get<std::vector<std::string>>(), argv);
        // Other processes on the machine can commonly read a command line, so the token must not
        // be part of any argument, not even inside a longer one.
        for (const Json& arg : start["argv"])
            EXPECT_EQ(arg.get<std::string>().find(token), std::string::npos);

        EXPECT_EQ(start["cwd"], cwd.string());
        EXPECT_EQ(start["env"].value("DISABLE_AUTOUPDATER", ""), "1");
        EXPECT_EQ(start["env"].value("PATH", ""), agent_path_env());
        // The gate's own variable is in the list too: whether it is open or closed, the child does
        // not learn of it.
        for (const char* name :
             {"OPENAI_API_KEY", "GOOGLE_OAUTH_CLIENT_SECRET", "MY_SECRET", "PELKO_UNSAFE_ENV"})
            EXPECT_FALSE(start["env"].contains(name)) << name;
        // What the overrides leave out has to be found here: the values for both servers reach the
        // child by its environment.
        for (const mcp::McpServerSpec& spec : {files, docs}) {
            for (const auto& [name, value] : mcp::child_env(spec))
                EXPECT_EQ(start["env"].value(name, ""), value);
        }
    }
}

// A confined session asks before anything beyond edits, inside the sandbox whose one writable
// root is its working folder; one that may change less than its folder (a single note) gets a
// sandbox that writes nothing, and asks for each change.
TEST_F(CodexSession, AConfinedAutoAcceptSessionAsksOnRequestInsideItsProfile) {
    // The folder is writable only when the write scope covers it whole and the mode allows
    // changes. A single note or an empty scope gives "read", and so does plan mode even with the
    // whole folder in scope.
    const struct {
        std::vector<fs::path> write_scope;
        PermissionMode mode;
        std::string folder;
    } cases[] = {
        {{read_scope::normalize(cwd)}, PermissionMode::AutoAccept, "write"},
        {{read_scope::normalize(cwd / "Meetings" / "Standup.md")}, PermissionMode::AutoAccept, "read"},
        {{}, PermissionMode::AutoAccept, "read"},
        {{read_scope::normalize(cwd)}, PermissionMode::Plan, "read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        SessionOptions session = options(c.mode);
        session.confined = true;
        session.sandboxed = true;
        session.read_scope = read_scope::ReadScope::restricted_to(cwd, {});
        session.write_scope = c.write_scope;
        // A sandbox mode would take the place of the profile.
        const Json params = thread_params(session);
        // The same policy in both modes of the table. With a folder that is only readable, this is
        // what brings each change to an approval request.
        EXPECT_EQ(params["approvalPolicy"], "on-request");
        EXPECT_FALSE(params.contains("sandbox"));

        // As the handshake is never answered, the thread request is not part of this run; the
        // arguments are fixed when the child starts and can be read as soon as the marker is
        // through.
        test::FakeEngine engine = fake({read("initialize"), marker("end"), {{"hang", true}}});
        test::DriverRun run(driver(engine), session);
        ASSERT_TRUE(run.wait_for(marker_event("end")));
        const std::string argv = engine.start()["argv"].dump();
        // The arguments are searched in their JSON dump, where each quote inside an argument is
        // written with a backslash; the raw text therefore contains the backslashes literally.
        EXPECT_NE(argv.find(R"(\":workspace_roots\"={\".\"=\")" + c.folder + R"(\"}})"), std::string::npos)
            << argv;
        // Ends the session by command and checks that it went down without an error, so a case
        // cannot pass on a child that had already failed.
        run.send(command::Shutdown{});
        EXPECT_EQ(run.wait_end(), std::nullopt);
    }
}

}  // namespace
}  // namespace pelko::agent
