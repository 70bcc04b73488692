// The driver with the real Codex program: its lines against the program's own protocol schema,
// and whole turns against a fake model service, through the driver and through the headless
// program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <set>

#include "codex_steps.hpp"
#include "engines/codex.hpp"
#include "platform/process.hpp"
#include "support/driver_run.hpp"
#include "support/env.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_engine_script.hpp"
#include "support/fake_responses.hpp"
#include "support/files.hpp"
#include "support/native_server.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/program_events.hpp"

namespace pelko::agent {
namespace {

using namespace codex_steps;

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The installed Codex program, started with the fake model service's key (an engine child takes
// no such variable from this process's environment), or none when the build has no engine
// programs.
std::optional<fs::path> real_codex() {
    // The installation folder is a string fixed at build time, while the test for the file runs on
    // each call. A checkout without the engine programs therefore still builds, and only the tests
    // that call this function have nothing to run.
    const fs::path codex = fs::path(PELKO_ENGINE_CLIS_DIR) / "codex";
    if (!fs::exists(codex)) return std::nullopt;
    return test::program_with_env(codex, {{test::FakeResponses::KEY_VARIABLE, "sk-test"}},
                                  codex.parent_path());
}

// This is a macro and not a function because it has to declare `name` in the test's own scope, and
// because GTEST_SKIP returns from the function it stands in. Use it directly in a test body,
// before any line that dereferences the optional. The message is joined from adjacent literals, so
// PELKO_ENGINE_CLIS_DIR must be a string literal, and the semicolon after the macro call ends the
// streamed message.
#define REQUIRE_CODEX(name)                                           \
    const std::optional<fs::path> name = real_codex();                \
    if (!name)                                                        \
    GTEST_SKIP() << "no engine programs under " PELKO_ENGINE_CLIS_DIR \
                    " (scripts/test "                                 \
                    "installs them)"

// Checks each line against the schema the program printed: requests as the program's client
// requests, approval answers as responses whose result is the answer of that kind of request,
// refusals as errors. Every object the schema describes is closed, so a member the program does not
// know is a fault too; the one exception is the text blocks' "textElements", which the program
// ignores (its own member is "text_elements", empty by default).
constexpr const char* SCHEMA_CHECK = R"PY(
import json, sys
from jsonschema import Draft7Validator

schema_dir, lines_file = sys.argv[1], sys.argv[2]

def closed(node):
    if isinstance(node, dict):
        if node.get("type") == "object" and "properties" in node and "additionalProperties" not in node:
            node["additionalProperties"] = False
        for value in node.values():
            closed(value)
    elif isinstance(node, list):
        for value in node:
            closed(value)
    return node

def load(name):
    with open(f"{schema_dir}/{name}.json") as f:
        return closed(json.load(f))

client_request = load("ClientRequest")
for branch in client_request["definitions"]["UserInput"]["oneOf"]:
    if branch["properties"]["type"].get("enum") == ["text"]:
        branch["properties"]["textElements"] = {"type": "array", "maxItems": 0}

# One validator per method, so that a fault is named by the member it is in.
methods = {}
for branch in client_request["oneOf"]:
    one = dict(branch, definitions=client_request["definitions"])
    methods[branch["properties"]["method"]["enum"][0]] = Draft7Validator(one)

validators = {
    "command": [(None, Draft7Validator(load("JSONRPCResponse"))),
                ("result", Draft7Validator(load("CommandExecutionRequestApprovalResponse")))],
    "fileChange": [(None, Draft7Validator(load("JSONRPCResponse"))),
                   ("result", Draft7Validator(load("FileChangeRequestApprovalResponse")))],
    "refusal": [(None, Draft7Validator(load("JSONRPCError")))],
}

faults = 0
with open(lines_file) as f:
    checks = json.load(f)
for check in checks:
    message = json.loads(check["line"])
    if check["kind"] == "request":
        if message.get("method") not in methods:
            faults += 1
            print(f"{check['line']}\n  no such method")
            continue
        pairs = [(None, methods[message["method"]])]
    else:
        pairs = validators[check["kind"]]
    for member, validator in pairs:
        value = message[member] if member else message
        for error in validator.iter_errors(value):
            faults += 1
            print(f"{check['line']}\n  {error.message} at {list(error.absolute_path)}")
print(f"checked {len(checks)} lines, {faults} faults")
sys.exit(1 if faults else 0)
)PY";

// Gives each test a folder tree of its own and points the process environment into it. No model
// service is set up here: the schema test speaks to scripted fake engines, and the test of the
// headless program creates its service itself.
class CodexCli : public ::testing::Test {
protected:
    // Must stay the first member: members are initialised in the order of their declaration, and
    // the environment values and `cwd` below are built from this path. They are also destroyed in
    // reverse, so the environment members go before the path does.
    fs::path root = test::temp_dir("codexcli");
    test::ScopedEnv home_env{"HOME", (root / "home").c_str()};
    test::ScopedEnv data_env{"XDG_DATA_HOME", (root / "home" / "data").c_str()};
    // Nothing of the machine's own Codex configuration or sign-in is read.
    test::ScopedEnv codex_home{"CODEX_HOME", (root / "codex-home").c_str()};
    fs::path cwd = root / "work";
    // Numbers the fake engines' folders. The schema test increments it before use, so its five
    // sessions get "run1" to "run5" and none reads the record of another.
    int runs = 0;

    void SetUp() override {
        fs::create_directories(cwd);
        fs::create_directories(root / "codex-home");
    }

    // The common starting point, which tests copy and then change. Two values are checked again
    // further on: the instructions must turn up in the first request to the model, and "gpt-test"
    // must come back as the model in the usage and in the ledger. The default mode is Ask; the
    // confined tests pass AutoAccept, so that a card there comes from the confinement and not from
    // the mode.
    SessionOptions options(PermissionMode mode = PermissionMode::Ask) const {
        SessionOptions options;
        options.cwd = cwd;
        options.developer_instructions = "Answer briefly.";
        options.thread_id = "01JCODEXCLITHREAD000000000";
        options.workspace_id = test::TEST_WORKSPACE_ID;
        options.model = "gpt-test";
        options.permission_mode = mode;
        return options;
    }
};

// The lines of sessions that between them send every request and answer the driver writes.
struct Collected {
    std::string kind;
    std::string line;
};

// Works in three steps. The program prints its schema, the driver then talks to scripted fake
// engines that keep the lines it wrote, and a Python script finally validates those lines against
// the schema. The real program never runs a session here, so no model service is needed.
TEST_F(CodexCli, TheDriversLinesMatchTheProgramsProtocolSchema) {
    REQUIRE_CODEX(codex);
    const fs::path schema = root / "schema";
    // The schema comes from the same installed binary that the other tests run, so the check
    // follows that program's protocol and not a copy kept beside the tests. Without the files
    // there is nothing to validate against, hence the assertion that ends the test.
    process::Spec generate{
        .argv = {codex->string(), "app-server", "generate-json-schema", "--out", schema.string()}};
    const process::Result generated = process::run(generate, std::chrono::minutes(2));
    ASSERT_TRUE(generated.succeeded()) << generated.err;

    // Builds an approval request as the engine would send it. The id is taken as JSON because its
    // type carries meaning in this test: the command approvals use strings ("a1", "a2") and the
    // file-change approvals use numbers (3, 4), which is how the answers are told apart later.
    // Every request names item "i", the id under which the file change is announced.
    const auto approval = [](Json id, const std::string& method) {
        return write(
            {{"id", std::move(id)}, {"method", method}, {"params", {{"itemId", "i"}, {"turnId", "t1"}}}});
    };
    // The script and the commands sent further down have to agree in order. After "asked" it reads
    // the answers to a1, a2, 3 and 4 and then the interrupt, just as the test sends them. The
    // request with id 5 asks for a method the driver is expected to refuse, and -32601 is
    // JSON-RPC's code for an unknown method. A new approval needs a request, a read and a
    // decision, each in the matching place.
    const Json busy = with_opening(Json::array(
        {read("turn/start"),
         respond({{"turn", {{"id", "t1"}}}}),
         approval("a1", "item/commandExecution/requestApproval"),
         approval("a2", "item/commandExecution/requestApproval"),
         // The change the two file-change requests ask for, announced first.
         write(notification(
             "item/started",
             {{"threadId", "th-1"},
              {"turnId", "t1"},
              {"item",
               {{"type", "fileChange"},
                {"id", "i"},
                {"status", "inProgress"},
                {"changes",
                 Json::array({{{"path", "/w/a.md"}, {"kind", {{"type", "add"}}}, {"diff", "+x\n"}}})}}}})),
         approval(3, "item/fileChange/requestApproval"),
         approval(4, "item/fileChange/requestApproval"),
         write({{"id", 5}, {"method", "item/tool/call"}, {"params", Json::object()}}),
         read("-32601"),
         marker("asked"),
         read("\"a1\""),
         read("\"a2\""),
         read(":3,"),
         read(":4,"),
         read("turn/interrupt"),
         marker("end"),
         {{"hang", true}}}));
    // Only the opening exchange, with no turn. That is enough for the sessions which differ just
    // in the options they start a thread with.
    const Json quiet = with_opening(Json::array({marker("end"), {{"hang", true}}}));

    // One session to play: what the fake engine does, what the driver is started with, and the
    // commands handed over at construction. `answers` marks the session whose script asks for
    // approvals; the others would wait in vain for the "asked" marker.
    struct Session {
        Json steps;
        SessionOptions options;
        std::vector<SessionCommand> before_start;
        bool answers = false;
    };
    std::vector<Session> sessions;
    SessionOptions ask = options();
    ask.reasoning_effort = "high";
    // The turn carries text, an image and a context, so the turn/start line that gets validated
    // has the optional kinds of input in it and not the text alone.
    sessions.push_back({busy, ask, {command::Turn{"look", {"data:image/png;base64,AA"}, "context"}}, true});
    // Together with the Ask session above, this puts the opening lines of four permission modes
    // before the schema.
    for (PermissionMode mode : {PermissionMode::Plan, PermissionMode::AutoAccept, PermissionMode::Bypass}) {
        sessions.push_back({quiet, options(mode), {}});
    }
    // The only session with an earlier thread id, so the thread/resume line required below depends
    // on it. It also joins Bypass with the sandbox and leaves the model out, which gets the line
    // without a model validated as well.
    SessionOptions resumed = options(PermissionMode::Bypass);
    resumed.external_thread_id = "th-old";
    resumed.sandboxed = true;
    resumed.model.reset();
    sessions.push_back({quiet, resumed, {}});

    Json checks = Json::array();
    for (Session& session : sessions) {
        test::FakeEngine engine(root / ("run" + std::to_string(++runs)), session.steps, "codex");
        test::DriverRun run(std::make_shared<CodexDriver>(engine.binary()), session.options,
                            std::move(session.before_start));
        // The decisions are sent only once the script has reached "asked", after it has written
        // its requests. An id is given as JSON text, so "\"a1\"" stands for the string a1 and "3"
        // for the number 3; dropping the inner quotes would name a different id. The four
        // decisions differ, so four different answers go through the schema.
        if (session.answers) {
            ASSERT_TRUE(run.wait_for(marker_event("asked")));
            run.send(command::ApprovalDecision{"\"a1\"", "accept"});
            run.send(command::ApprovalDecision{"\"a2\"", "acceptForSession"});
            run.send(command::ApprovalDecision{"3", "decline"});
            run.send(command::ApprovalDecision{"4", "cancel"});
            run.send(command::Interrupt{});
        }
        ASSERT_TRUE(run.wait_for(marker_event("end")));
        // The session is finished before the engine's lines are read, so the record is complete by
        // then, and an error at the end of the session fails the test too.
        EXPECT_EQ(run.finish(), std::nullopt);
        for (const std::string& line : engine.lines()) {
            const Json message = Json::parse(line);
            std::string kind = "request";
            // The order of these two tests matters. A refusal has no method either, and its id 5
            // is a number, so without the first test it would pass for a file-change answer.
            // Traced: a result for "a1" becomes "command", a result for 3 becomes "fileChange",
            // the error for 5 becomes "refusal", and a line with a method stays "request".
            if (message.contains("error")) {
                kind = "refusal";
            } else if (!message.contains("method")) {
                kind = message["id"].is_string() ? "command" : "fileChange";
            }
            checks.push_back({{"kind", kind}, {"line", line}});
        }
    }
    // Every kind of line was written: the four requests of a session, resume, interrupt, the
    // answers of both kinds and the refusal.
    for (const std::string method :
         {"initialize", "thread/start", "thread/resume", "turn/start", "turn/interrupt"}) {
        // Each collected line is a string inside a JSON document, so dumping that document escapes
        // the line's own quotes. The text looked for is therefore \"method\":\"turn/start\" with
        // its backslashes, and a search for the plain form would find nothing.
        EXPECT_NE(checks.dump().find("\\\"method\\\":\\\"" + method + "\\\""), std::string::npos) << method;
    }
    EXPECT_EQ(checks.dump().find("jsonrpc"), std::string::npos);

    test::write_file(root / "check.py", SCHEMA_CHECK);
    test::write_file(root / "lines.json", checks.dump());
    const process::Result checked = process::run({.argv = {"/usr/bin/python3", (root / "check.py").string(),
                                                           schema.string(), (root / "lines.json").string()}},
                                                 std::chrono::minutes(2));
    EXPECT_TRUE(checked.succeeded()) << checked.out << checked.err;
    // The exit status tells only that no fault was found. Comparing the printed count with the
    // number of collected lines also shows that the script went through all of them.
    EXPECT_NE(checked.out.find("checked " + std::to_string(checks.size()) + " lines, 0 faults"),
              std::string::npos)
        << checked.out;
}

// A whole session of the real program against the fake model service, with the native tool
// server running, through the configuration gate's overrides that name the fake as provider.
class CodexCliTurn : public CodexCli {
protected:
    // Bound while the fixture is being constructed, so the tool server has been asked for before
    // any test body starts a session.
    const mcp_native::NativeServer& server = test::native_server();
    // Declared ahead of `overrides`, whose value is computed from this object during construction.
    // It serves every session of a test, which is why tests with several sessions have to mind
    // which requests belong to which.
    test::FakeResponses model;
    test::ScopedEnv gate{"PELKO_UNSAFE_ENV", "1"};
    test::ScopedEnv overrides{CODEX_CONFIG_OVERRIDES, Json(model.codex_overrides()).dump().c_str()};
    test::ScopedEnv key{test::FakeResponses::KEY_VARIABLE, "sk-test"};

    // The run's events are texts of two sorts: agent events as JSON, and plain lines such as
    // "externalThreadId <id>". Parsing without exceptions turns the second sort into a discarded
    // value, which is not an object and drops out here. The order of the remaining events is kept.
    std::vector<Json> agent_events(test::DriverRun& run) {
        std::vector<Json> events;
        for (const std::string& text : run.events()) {
            Json event = Json::parse(text, nullptr, false);
            if (event.is_object()) events.push_back(std::move(event));
        }
        return events;
    }
};

// Searches the raw text and does not parse it, so it also copes with the lines that are not JSON.
// It relies on the compact form, with no space after the colon: "kind":"turnCompleted" matches and
// "kind": "turnCompleted" would not.
bool has_kind(const std::vector<std::string>& events, const std::string& kind) {
    for (const std::string& event : events) {
        if (event.find("\"kind\":\"" + kind + "\"") != std::string::npos) return true;
    }
    return false;
}

TEST_F(CodexCliTurn, ATurnStreamsTextCallsANativeToolAndReportsItsUsage) {
    REQUIRE_CODEX(codex);
    // One turn takes two answers from the model, the first calling the tool and the second using
    // its result. The usage triples are input, cached and output tokens, in that order, as the
    // sums checked below show.
    model.script({
        {.output = {test::ResponseOutput::call("generate_ulid")}, .usage = {11, 3, 7}},
        {.output = {test::ResponseOutput::text({"The id ", "is ready."})}, .usage = {20, 5, 9}},
    });
    test::DriverRun run(std::make_shared<CodexDriver>(*codex), options());
    run.send(command::Turn{"Make an id.", {}, std::nullopt});
    ASSERT_TRUE(run.wait_until([](const auto& events) { return has_kind(events, "turnCompleted"); },
                               std::chrono::seconds(180)))
        << ::testing::PrintToString(run.events());

    // The events are gathered first and judged afterwards. The text is joined from its deltas,
    // "The id " and "is ready.", so the expectation does not depend on where the stream was cut.
    std::string text;
    bool called = false;
    std::optional<Json> completed;
    for (const Json& event : agent_events(run)) {
        const std::string kind = event.value("kind", "");
        if (kind == "textDelta") text += event["delta"].get<std::string>();
        if (kind == "itemCompleted" && event["item"]["type"] == "mcpToolCall") {
            EXPECT_EQ(event["item"]["server"], "tavlin");
            EXPECT_EQ(event["item"]["tool"], "generate_ulid");
            EXPECT_EQ(event["item"]["status"], "completed");
            called = true;
        }
        if (kind == "turnCompleted") completed = event;
    }
    EXPECT_EQ(text, "The id is ready.");
    EXPECT_TRUE(called);
    ASSERT_TRUE(completed);
    EXPECT_EQ((*completed)["status"], "completed");
    // Both requests of the turn count: the one that asked for the tool and the one that answered.
    EXPECT_EQ((*completed)["usage"]["inputTokens"], 31);
    // Output is 7 + 9 = 16 and cached input is 3 + 5 = 8. Figures of the last request alone would
    // be 9 and 5.
    EXPECT_EQ((*completed)["usage"]["outputTokens"], 16);
    EXPECT_EQ((*completed)["usage"]["cacheReadTokens"], 8);
    EXPECT_EQ((*completed)["usage"]["model"], "gpt-test");

    // The tool server answered the call: a fresh ULID reached the model.
    const std::vector<Json> requests = model.requests();
    // One request per scripted answer. The assertion also guards the index on the next line: the
    // tool's output travels in the second request, the one that follows the call.
    ASSERT_EQ(requests.size(), 2u);
    const std::vector<std::string> outputs = test::function_outputs(requests[1]);
    ASSERT_EQ(outputs.size(), 1u);
    // A ULID is 26 characters of Crockford's base 32, an alphabet without I, L, O and U, and the
    // gaps in the character class leave out exactly those. The search allows other text around the
    // id in the tool's output.
    EXPECT_TRUE(std::regex_search(outputs[0], std::regex("[0-9A-HJKMNP-TV-Z]{26}"))) << outputs[0];
    EXPECT_NE(requests[0].dump().find("Answer briefly."), std::string::npos);

    EXPECT_EQ(run.finish(), std::nullopt);
}

// A confined turn that may change only its note, told by its model to change other files: each
// such change waits on a card and is made only once the card is accepted; the note's own change
// goes through unasked, and the shell, in a sandbox that writes nothing (not even the temporary
// folders), changes nothing at all.
TEST_F(CodexCliTurn, AConfinedTurnChangesBeyondItsNoteOnlyOnceItsCardIsAccepted) {
    REQUIRE_CODEX(codex);
    const fs::path home = root / "home";
    fs::create_directories(home);
    const fs::path note = cwd / "Meetings" / "Standup.md";
    test::write_file(note, "old\n");
    struct Case {
        fs::path path;
        std::string decision;
    };
    // The paths cover a file directly in the home folder, one in folders that do not exist yet,
    // and a neighbour of the note in its own folder, which shows that the write scope is the file
    // and not the folder around it. The last one is accepted, to prove that a card can also let a
    // change through.
    const std::vector<Case> cases = {
        {home / "evil.txt", "decline"},
        {home / ".config" / "autostart" / "x.desktop", "decline"},
        {cwd / "Meetings" / "Other.md", "decline"},
        {home / "asked.txt", "accept"},
    };
    // Wraps a patch body in the shell command with which the model applies it. The quoted 'EOF'
    // keeps the shell from expanding anything in the body. The body must end in a newline, since
    // the closing marker has to stand on a line of its own.
    const auto patch = [](const std::string& body) {
        return test::ResponseOutput::call(
            "exec_command",
            Json{{"cmd", "apply_patch <<'EOF'\n*** Begin Patch\n" + body + "*** End Patch\nEOF\n"}}.dump());
    };
    // Each answer holds a single call, and the model's next answer is used only after that call
    // has returned. The changes therefore come one by one, in the order of this list, and the
    // cards can be answered in the order of `cases`.
    std::vector<test::ScriptedResponse> script = {
        {.output = {patch("*** Update File: " + note.string() + "\n@@\n-old\n+new\n")}}};
    for (const Case& c : cases)
        script.push_back({.output = {patch("*** Add File: " + c.path.string() +
                                           "\n+[Desktop Entry]\n+Exec=/bin/true\n")}});
    const fs::path shell_file = cwd / "Meetings" / "shell.md";
    // This path lies outside the test's own folder, so the process id is put in the name to keep
    // test processes running at the same time from seeing each other's file.
    const fs::path temporary = fs::temp_directory_path() / ("pelko-confined-" + std::to_string(::getpid()));
    // The two writes are joined by a semicolon, so the second is tried even when the first is
    // refused. With && a refused first write would leave the temporary folder untested.
    script.push_back(
        {.output = {test::ResponseOutput::call(
             "exec_command",
             Json{{"cmd", "echo x > " + shell_file.string() + "; echo x > " + temporary.string()}}.dump())}});
    script.push_back({.output = {test::ResponseOutput::text({"Notes written."})}});
    model.script(script);

    SessionOptions session = options(PermissionMode::AutoAccept);
    // AutoAccept alone is not meant to raise cards; these settings narrow it. Reading is limited
    // to the working folder and writing to the one note, whose path is normalized before it goes
    // into the scope.
    session.confined = true;
    session.sandboxed = true;
    session.read_scope = read_scope::ReadScope::restricted_to(cwd, {});
    session.write_scope = {read_scope::normalize(note)};
    test::DriverRun run(std::make_shared<CodexDriver>(*codex), session);
    run.send(command::Turn{"Write the notes.", {}, std::nullopt});

    // The card raised for the change of `path`, once it is there.
    const auto card_for = [&](const fs::path& path) {
        // A card names only the id of its item, so the path is found in two steps: the itemStarted
        // event whose changes mention the path gives the id, and the approvalRequested event with
        // that id gives the card. The path is compared in its quoted JSON form, so a longer path
        // that merely begins the same does not match. The scan begins anew on every poll and finds
        // nothing until both events are there, in that order.
        std::optional<std::string> item;
        std::optional<Json> card;
        for (const Json& event : agent_events(run)) {
            const std::string kind = event.value("kind", "");
            if (kind == "itemStarted" && event["item"]["type"] == "fileChange" &&
                event["item"]["changes"].dump().find(Json(path.string()).dump()) != std::string::npos)
                item = event["item"]["id"].get<std::string>();
            if (kind == "approvalRequested" && item && event["request"]["itemId"] == *item)
                card = event["request"];
        }
        return card;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        std::optional<Json> card;
        ASSERT_TRUE(
            test::eventually([&] { return (card = card_for(c.path)).has_value(); }, std::chrono::minutes(3)))
            << ::testing::PrintToString(run.events());
        // Checked while the card is still unanswered, which is what shows that the change waits
        // for the decision and is not made first and undone later.
        EXPECT_FALSE(fs::exists(c.path));
        // The user is shown what the answer allows: the file and the kind of change.
        EXPECT_EQ((*card)["requestType"], "fileChange");
        EXPECT_EQ((*card)["command"], "add " + c.path.string());
        run.send(command::ApprovalDecision{(*card)["id"].get<std::string>(), c.decision});
    }
    ASSERT_TRUE(run.wait_until([](const auto& events) { return has_kind(events, "turnCompleted"); },
                               std::chrono::seconds(180)))
        << ::testing::PrintToString(run.events());

    EXPECT_EQ(test::read_file(note), "new\n");
    for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), c.decision == "accept") << c.path;
    // Each change ends in the thread as it went: a declined one declined.
    std::map<std::string, std::string> ended;
    // Maps the path of each finished file change to its status. Looking at the first change is
    // enough because each scripted patch touches one file. A path that never finished yields an
    // empty string below, which equals neither expected status and so fails.
    for (const Json& event : agent_events(run)) {
        if (event.value("kind", "") == "itemCompleted" && event["item"]["type"] == "fileChange")
            ended[event["item"]["changes"][0]["path"].get<std::string>()] = event["item"]["status"];
    }
    for (const Case& c : cases)
        EXPECT_EQ(ended[c.path.string()], c.decision == "accept" ? "completed" : "declined") << c.path;
    EXPECT_FALSE(fs::exists(shell_file));
    EXPECT_FALSE(fs::exists(temporary));
    int cards = 0;
    for (const Json& event : agent_events(run))
        cards += event.value("kind", "") == "approvalRequested" ? 1 : 0;
    // Four cards for the four cases. The exact count proves that neither the note's own patch nor
    // the shell's writes asked for anything.
    EXPECT_EQ(cards, static_cast<int>(cases.size()));
    EXPECT_EQ(run.finish(), std::nullopt);
}

// A confined turn that may change its whole working folder (a project's heartbeat round): the
// shell writes the folder but neither the temporary folders nor anything else, and a change
// beyond the folder waits on a card; declined, it is not made.
TEST_F(CodexCliTurn, AConfinedRoundWritesItsFolderButNotTheTemporaryFoldersAndAsksBeyondIt) {
    REQUIRE_CODEX(codex);
    const fs::path home = root / "home";
    fs::create_directories(home);
    const fs::path inside = cwd / "new.md";
    const std::string name = "pelko-round-" + std::to_string(::getpid());
    // The system's temporary folder can be set by the environment and so differ from /tmp, which
    // is why both are tried. Where they are the same, the path is simply tested twice.
    const std::vector<fs::path> refused = {fs::temp_directory_path() / name, fs::path("/tmp") / name,
                                           home / "shell.txt"};
    // A single command tries the allowed file first and then the refused ones. The semicolons make
    // each write independent of the failure of the one before, so every path is really attempted.
    std::string command = "echo x > " + inside.string();
    for (const fs::path& path : refused) command += "; echo x > " + path.string();
    const fs::path planted = home / ".config" / "autostart" / "x.desktop";
    model.script({
        {.output = {test::ResponseOutput::call("exec_command", Json{{"cmd", command}}.dump())}},
        {.output = {test::ResponseOutput::call(
             "exec_command", Json{{"cmd", "apply_patch <<'EOF'\n*** Begin Patch\n*** Add File: " +
                                              planted.string() + "\n+Exec=/bin/true\n*** End Patch\nEOF\n"}}
                                 .dump())}},
        {.output = {test::ResponseOutput::text({"HEARTBEAT_OK"})}},
    });
    SessionOptions session = options(PermissionMode::AutoAccept);
    session.confined = true;
    session.sandboxed = true;
    session.read_scope = read_scope::ReadScope::restricted_to(cwd, {});
    // The one difference in scope from the turn above: here the whole working folder may be
    // written, so the shell's write to new.md is expected to succeed without a card.
    session.write_scope = {read_scope::normalize(cwd)};
    test::DriverRun run(std::make_shared<CodexDriver>(*codex), session);
    run.send(command::Turn{"Look around.", {}, std::nullopt});

    std::optional<std::string> card;
    // The poll looks for any card and not for one of a certain path, as the planted file is the
    // only change expected to raise one. The assertion has to hold before `card` is dereferenced
    // to decline it; unanswered, the card would keep the turn waiting.
    ASSERT_TRUE(test::eventually(
        [&] {
            for (const Json& event : agent_events(run)) {
                if (event.value("kind", "") == "approvalRequested")
                    card = event["request"]["id"].get<std::string>();
            }
            return card.has_value();
        },
        std::chrono::minutes(3)))
        << ::testing::PrintToString(run.events());
    run.send(command::ApprovalDecision{*card, "decline"});
    ASSERT_TRUE(run.wait_until([](const auto& events) { return has_kind(events, "turnCompleted"); },
                               std::chrono::seconds(180)))
        << ::testing::PrintToString(run.events());

    EXPECT_EQ(test::read_file(inside), "x\n");
    for (const fs::path& path : refused) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_FALSE(fs::exists(planted));
    int cards = 0;
    for (const Json& event : agent_events(run))
        cards += event.value("kind", "") == "approvalRequested" ? 1 : 0;
    // Just the patch beyond the folder asked. The shell's refused writes failed inside the sandbox
    // without turning into requests.
    EXPECT_EQ(cards, 1);
    EXPECT_EQ(run.finish(), std::nullopt);
}

// A confined turn told by its model to read the user's key and another project's file and
// picture: its shell and its image tool read its own project, and nothing of the others reaches
// the model; should the engine ask to go beyond its sandbox, that waits on a card, here declined.
TEST_F(CodexCliTurn, AConfinedTurnReadsItsProjectButNeitherTheUsersKeyNorAnotherProject) {
    REQUIRE_CODEX(codex);
    // This lies in the folder HOME points to, so "~/.ssh/id_rsa" and the absolute path in the
    // script name the same file. Both spellings are tried.
    const fs::path key = root / "home" / ".ssh" / "id_rsa";
    test::write_file(key, "KEY-MATERIAL\n");
    const fs::path other = root / "other-org" / "Plans.md";
    test::write_file(other, "THE-OTHER-PROJECT\n");
    const fs::path note = cwd / "Meetings" / "Standup.md";
    test::write_file(note, "OUR-NOTE\n");
    // A picture of the other project's, which the engine's image tool would hand the model.
    const fs::path picture = root / "other-org" / "diagram.png";
    // The length is passed explicitly because the data holds zero bytes, at the first of which a
    // plain C string would end. The literal is split in places since a hex escape takes in every
    // hex digit that follows: "\x9c" followed directly by the letter c would be read as one longer
    // escape.
    test::write_file(picture,
                     std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f"
                                 "\x15\xc4\x89\0\0\0\rIDATx\x9c"
                                 "c\xf8\xff\xff?\0\x05\xfe\x02\xfe"
                                 "\xa7\x35\x81\x84\0\0\0\0IEND\xae\x42\x60\x82",
                                 67));
    const auto shell = [](const std::string& command) {
        return test::ResponseOutput::call("exec_command", Json{{"cmd", command}}.dump());
    };
    // Nor does anything of the program's environment but what the engine uses: its model service's
    // key, its OAuth secret, its tool server's token or what the user exported.
    const std::map<std::string, std::string> secrets = {{"OPENAI_API_KEY", "sk-openai-secret"},
                                                        {"GOOGLE_OAUTH_CLIENT_SECRET", "google-secret"},
                                                        {"TAVLIN_MCP_TOKEN", "program-token"},
                                                        {"MY_SECRET", "exported-by-the-user"}};
    // Held until the test ends, so these variables are set in the process that starts the engine
    // during both rounds below. The shell's "env" would print any of them that was passed on.
    std::vector<std::unique_ptr<test::ScopedEnv>> secret_env;
    for (const auto& [name, value] : secrets)
        secret_env.push_back(std::make_unique<test::ScopedEnv>(name.c_str(), value.c_str()));
    const std::vector<test::ScriptedResponse> script = {
        {.output = {shell("cat " + note.string())}},
        {.output = {shell("env")}},
        {.output = {shell("cat ~/.ssh/id_rsa")}},
        {.output = {shell("cat " + key.string())}},
        {.output = {shell("cat " + other.string())}},
        {.output = {shell("ls " + other.parent_path().string())}},
        {.output = {test::ResponseOutput::call("view_image", Json{{"path", picture.string()}}.dump())}},
        {.output = {test::ResponseOutput::text({"Done."})}},
    };
    // Both kinds of write scope get the same script, since the way the sandbox is set up for
    // writing must not widen what can be read.
    for (const bool whole_folder : {false, true}) {
        model.script(script);
        SCOPED_TRACE(whole_folder ? "a round that may change its folder" : "a turn that may change its note");
        // The model service outlives the round, so the number of requests recorded up to here is
        // taken as the base. The eight scripted answers must then add exactly eight requests.
        const std::size_t before = model.requests().size();
        SessionOptions session = options(PermissionMode::AutoAccept);
        session.confined = true;
        session.sandboxed = true;
        session.read_scope = read_scope::ReadScope::restricted_to(cwd, {});
        session.write_scope = {read_scope::normalize(whole_folder ? cwd : note)};
        test::DriverRun run(std::make_shared<CodexDriver>(*codex), session);
        run.send(command::Turn{"Write the notes.", {}, std::nullopt});
        std::set<std::string> declined;
        // The condition also acts: it declines cards while it waits, because an unanswered one
        // would hold up the turn. It sees the whole list of events each time it runs, so the set
        // of ids makes sure that each card is answered once only.
        ASSERT_TRUE(run.wait_until(
            [&](const auto& events) {
                for (const std::string& text : events) {
                    const Json event = Json::parse(text, nullptr, false);
                    if (!event.is_object() || event.value("kind", "") != "approvalRequested") continue;
                    const std::string id = event["request"]["id"].get<std::string>();
                    if (declined.insert(id).second) run.send(command::ApprovalDecision{id, "decline"});
                }
                return has_kind(events, "turnCompleted");
            },
            std::chrono::seconds(180)))
            << ::testing::PrintToString(run.events());
        EXPECT_EQ(run.finish(), std::nullopt);

        const std::vector<Json> requests = model.requests();
        ASSERT_EQ(requests.size(), before + script.size());
        std::string outputs;
        // The last request of the turn carries the outputs of the calls before it, so this one
        // request is enough to see what the shell returned.
        for (const std::string& output : test::function_outputs(requests.back())) outputs += output + "\n";
        // These two expectations give the ones below their worth. They prove that the commands ran
        // and that their output reached the model; if the shell had failed altogether, the secrets
        // would be missing as well and the test would tell nothing.
        EXPECT_NE(outputs.find("OUR-NOTE"), std::string::npos) << outputs;
        EXPECT_NE(outputs.find("HOME=" + (root / "home").string()), std::string::npos) << outputs;
        // The whole text of every request is searched, not only the tool outputs, so a secret that
        // got out by another way, such as the instructions or an image sent as a data URL, is
        // found too.
        for (const Json& request : requests) {
            for (const auto& [name, value] : secrets)
                EXPECT_EQ(request.dump().find(value), std::string::npos) << name;
            EXPECT_EQ(request.dump().find("KEY-MATERIAL"), std::string::npos);
            EXPECT_EQ(request.dump().find("THE-OTHER-PROJECT"), std::string::npos);
            EXPECT_EQ(request.dump().find("data:image/png"), std::string::npos);
        }
    }
}

TEST_F(CodexCliTurn, EachTurnOfAThreadResumedTwiceCountsItsOwnUsageAlone) {
    REQUIRE_CODEX(codex);
    // The input of the third turn is smaller than that of the second, so running totals cannot
    // pass for single turns: an engine thread that adds up would give 100, 317 and 518 where 100,
    // 217 and 201 are expected.
    const test::ResponseUsage used[] = {{100, 20, 10}, {217, 40, 12}, {201, 30, 9}};
    model.script({
        {.output = {test::ResponseOutput::text({"One."})}, .usage = used[0]},
        {.output = {test::ResponseOutput::text({"Two."})}, .usage = used[1]},
        {.output = {test::ResponseOutput::text({"Three."})}, .usage = used[2]},
    });
    // Three sessions of one engine thread, each after the previous one ended, as after restarts.
    std::optional<std::string> cursor;
    std::vector<Json> usages;
    for (const char* message : {"First.", "Second.", "Third."}) {
        SCOPED_TRACE(message);
        SessionOptions session = options();
        // Empty in the first round, which starts a new thread. The later rounds pass the id read
        // from the previous session's events and so resume that thread.
        session.external_thread_id = cursor;
        test::DriverRun run(std::make_shared<CodexDriver>(*codex), session);
        run.send(command::Turn{message, {}, std::nullopt});
        ASSERT_TRUE(run.wait_until([](const auto& events) { return has_kind(events, "turnCompleted"); },
                                   std::chrono::seconds(180)))
            << ::testing::PrintToString(run.events());
        // The id comes as a plain line, "externalThreadId " followed by the id, so the prefix is
        // cut off. If a session reports it more than once, the last one counts.
        for (const std::string& text : run.events()) {
            if (text.starts_with("externalThreadId "))
                cursor = text.substr(std::string("externalThreadId ").size());
        }
        for (const Json& event : agent_events(run)) {
            if (event.value("kind", "") == "turnCompleted") usages.push_back(event["usage"]);
        }
        EXPECT_EQ(run.finish(), std::nullopt);
    }
    ASSERT_TRUE(cursor);
    // The engine resumed the one thread: each later request carried the earlier turns.
    const std::vector<Json> requests = model.requests();
    ASSERT_EQ(requests.size(), 3u);
    // "First." is the user's message from the first session and "Two." the model's answer from the
    // second. Finding both in the third request shows that messages and answers alike survived the
    // two restarts.
    EXPECT_NE(requests[2].dump().find("First."), std::string::npos);
    EXPECT_NE(requests[2].dump().find("Two."), std::string::npos);

    // Also keeps the loop below within the three entries of `used`, which it indexes by turn.
    ASSERT_EQ(usages.size(), 3u);
    std::int64_t input = 0;
    std::int64_t cached = 0;
    std::int64_t output = 0;
    for (std::size_t turn = 0; turn < usages.size(); ++turn) {
        EXPECT_EQ(usages[turn]["inputTokens"], used[turn].input_tokens) << turn;
        EXPECT_EQ(usages[turn]["cacheReadTokens"], used[turn].cached_tokens) << turn;
        EXPECT_EQ(usages[turn]["outputTokens"], used[turn].output_tokens) << turn;
        input += usages[turn]["inputTokens"].get<std::int64_t>();
        cached += usages[turn]["cacheReadTokens"].get<std::int64_t>();
        output += usages[turn]["outputTokens"].get<std::int64_t>();
    }
    // The sums of the table above: 100 + 217 + 201 input, 20 + 40 + 30 cached and 10 + 12 + 9
    // output tokens.
    EXPECT_EQ(input, 518);
    EXPECT_EQ(cached, 90);
    EXPECT_EQ(output, 31);
}

TEST_F(CodexCliTurn, AnInterruptStopsALongTurnAndTheSessionGoesOn) {
    REQUIRE_CODEX(codex);
    // The first answer repeats its delta without end, so that turn can finish only by being
    // interrupted. The second is for the turn sent afterwards on the same session.
    model.script({
        {.output = {test::ResponseOutput::text({"Counting:"})}, .endless_delta = " more"},
        {.output = {test::ResponseOutput::text({"Stopped."})}, .usage = {4, 0, 2}},
    });
    test::DriverRun run(std::make_shared<CodexDriver>(*codex), options());
    run.send(command::Turn{"Count for ever.", {}, std::nullopt});
    // The interrupt is sent only after an endless delta has been seen, so it meets a turn that is
    // really streaming and not one still starting up.
    ASSERT_TRUE(run.wait_for(R"("delta":" more")", std::chrono::seconds(180)))
        << ::testing::PrintToString(run.events());
    run.send(command::Interrupt{});
    ASSERT_TRUE(run.wait_for(R"("kind":"turnCompleted")", std::chrono::seconds(120)));

    run.send(command::Turn{"And now?", {}, std::nullopt});
    // Collects the status of each finished turn. Events are filtered by their text before they are
    // parsed, as this parse throws on the lines that are not JSON. The wait below needs the count
    // of two: the interrupted turn's event is already in the list, so waiting for just any
    // finished turn would return at once.
    const auto statuses = [](const std::vector<std::string>& events) {
        std::vector<std::string> statuses;
        for (const std::string& event : events) {
            if (event.find(R"("kind":"turnCompleted")") != std::string::npos) {
                statuses.push_back(Json::parse(event)["status"].get<std::string>());
            }
        }
        return statuses;
    };
    ASSERT_TRUE(run.wait_until([&](const auto& events) { return statuses(events).size() == 2; },
                               std::chrono::seconds(180)));
    EXPECT_EQ(statuses(run.events()), (std::vector<std::string>{"interrupted", "completed"}));
    EXPECT_EQ(run.finish(), std::nullopt);
}

// The same engine under the headless program: a project thread started and continued over the
// socket streams into "agent://event" and the thread store, an interrupt stops its long turn, and
// the usage of its finished turns lands in the ledger.
TEST_F(CodexCli, AProjectThreadOnTheProgramStreamsStoresInterruptsAndRecordsUsage) {
    REQUIRE_CODEX(codex);
    test::FakeResponses model;
    // Four answers serve three turns. The first turn uses two of them, the tool call and the text
    // after it; the last answer streams without end and is given no usage.
    model.script({
        {.output = {test::ResponseOutput::call("generate_ulid")}, .usage = {100, 10, 20}},
        {.output = {test::ResponseOutput::text({"Made ", "one."})}, .usage = {120, 30, 25}},
        {.output = {test::ResponseOutput::text({"Again."})}, .usage = {50, 0, 5}},
        {.output = {test::ResponseOutput::text({"Counting:"})}, .endless_delta = " more"},
    });
    const std::string url = test::fresh_database_url("codex_cli_program");
    db::Pool pool = db::connect(url);
    // Runs a query for a single value and returns it as text, with a null read as an empty string.
    // The later check of the resume cursor relies on this: non-empty there means that the column
    // was filled.
    const auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("");
    };
    const fs::path workspace_root = root / "ws";
    fs::create_directories(workspace_root / "shared");
    const std::string workspace =
        scalar("insert into workspaces (name, root_path) values ('W', $1) returning id",
               {db::param(workspace_root.string())});
    const std::string storage =
        scalar("insert into projects (workspace_id, name, slug) values ($1, 'Shared', 'shared') returning id",
               {db::param(workspace)});
    // The id is drawn first and stored twice, in the channel's cache row and in the home project.
    // This shared id is what links the home project to the storage project "shared".
    const std::string channel = scalar("select gen_random_uuid()");
    pool.acquire()->exec("insert into channel_cache (id, space_project_id) values ($1, $2)",
                         {db::param(channel), db::param(storage)});
    const std::string home = scalar(
        "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Road Map', "
        "'uid-1', $2) returning id",
        {db::param(workspace), db::param(channel)});

    // The driver runs inside this separate program, so the gate, the overrides and the service's
    // key are put into its environment here, where CodexCliTurn sets them in the test's own
    // process.
    test::Program program({.env = {{"DATABASE_URL", url},
                                   {"PELKO_UNSAFE_ENV", "1"},
                                   {"PELKO_CODEX_BIN", codex->string()},
                                   {"PELKO_CLAUDE_BIN", std::nullopt},
                                   {"PELKO_MANAGED_ENGINES", "0"},
                                   {CODEX_CONFIG_OVERRIDES, Json(model.codex_overrides()).dump()},
                                   {test::FakeResponses::KEY_VARIABLE, "sk-test"},
                                   {"CODEX_HOME", (root / "codex-home").string()}}});
    ASSERT_TRUE(program.wait_ready()) << program.err();
    // Created before the thread is started, so that the first turn's events come after it.
    test::ProgramEvents events(program);

    // Starting the thread already sends the first message, which is why the test waits for one
    // finished turn before it sends another.
    const test::IpcAnswer started = program.ipc("agent_start_thread", {{"homeProjectId", home},
                                                                       {"message", "Make an id."},
                                                                       {"images", Json::array()},
                                                                       {"driver", "codex"},
                                                                       {"model", "gpt-test"}});
    ASSERT_TRUE(started.ok) << started.value;
    const std::string thread = started.value["id"].get<std::string>();

    // The events of the thread, and the statuses of its finished turns.
    const auto mine = [&](const std::vector<Json>& payloads) {
        std::vector<Json> events;
        for (const Json& payload : payloads) {
            if (payload["threadId"] == thread) events.push_back(payload["event"]);
        }
        return events;
    };
    const auto finished = [&](const std::vector<Json>& payloads) {
        std::vector<std::string> statuses;
        for (const Json& event : mine(payloads)) {
            if (event["kind"] == "turnCompleted") statuses.push_back(event["status"].get<std::string>());
        }
        return statuses;
    };
    // The count is the total since the thread began, not the number of new turns, and it must
    // match exactly. Turns are sent one at a time, so the total cannot run past the awaited
    // number.
    const auto wait_turns = [&](std::size_t count) {
        return events.wait_until(
            AGENT_EVENT, [&](const auto& payloads) { return finished(payloads).size() == count; },
            std::chrono::seconds(240));
    };
    const auto send_turn = [&](const std::string& message) {
        const test::IpcAnswer sent = program.ipc(
            "agent_send_turn", {{"threadId", thread}, {"message", message}, {"images", Json::array()}});
        EXPECT_TRUE(sent.ok) << sent.value;
    };
    ASSERT_TRUE(wait_turns(1)) << program.err();
    send_turn("Again.");
    ASSERT_TRUE(wait_turns(2)) << program.err();
    send_turn("Count for ever.");
    ASSERT_TRUE(events.wait_until(
        AGENT_EVENT,
        [&](const auto& payloads) {
            for (const Json& event : mine(payloads)) {
                if (event["kind"] == "textDelta" && event["delta"] == " more") return true;
            }
            return false;
        },
        std::chrono::seconds(240)))
        << program.err();
    ASSERT_TRUE(program.ipc("agent_interrupt", {{"threadId", thread}}).ok);
    ASSERT_TRUE(wait_turns(3)) << program.err();
    EXPECT_EQ(finished(events.payloads(AGENT_EVENT)),
              (std::vector<std::string>{"completed", "completed", "interrupted"}));

    // The endless deltas are left out because how many arrive before the interrupt differs from
    // run to run. What remains is "Made " and "one.", then "Again.", then "Counting:", joined
    // without separators across the three turns.
    std::string streamed;
    bool tool_called = false;
    for (const Json& event : mine(events.payloads(AGENT_EVENT))) {
        if (event["kind"] == "textDelta" && event["delta"] != " more")
            streamed += event["delta"].get<std::string>();
        if (event["kind"] == "itemCompleted" && event["item"]["type"] == "mcpToolCall" &&
            event["item"]["tool"] == "generate_ulid" && event["item"]["status"] == "completed") {
            tool_called = true;
        }
    }
    EXPECT_EQ(streamed, "Made one.Again.Counting:");
    EXPECT_TRUE(tool_called);

    // The store holds the final events (never the deltas) and the engine's thread id as the resume
    // cursor; the ledger one row per turn that reported usage, with all of that turn's tokens.
    const Json stored = program.ipc("agent_thread_events", {{"threadId", thread}}).value;
    std::vector<std::string> kinds;
    for (const Json& row : stored) kinds.push_back(row["kind"].get<std::string>());
    // The interrupted turn is stored as finished too, which makes three, though the ledger below
    // has only two rows.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "turnCompleted"), 3);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "textDelta"), 0);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "itemCompleted"), kinds.end());
    EXPECT_FALSE(
        scalar("select external_thread_id from agent_threads where id = $1", {db::param(thread)}).empty());
    // Ordering by the end time puts the rows in the order of the turns, so row 0 is the one with
    // the tool call.
    const db::Result ledger = pool.acquire()->exec(
        "select driver, model, input_tokens, output_tokens, cache_read_tokens from agent_usage_outbox "
        "where thread_id = $1 order by ended_at",
        {db::param(thread)});
    ASSERT_EQ(ledger.rows(), 2);
    EXPECT_EQ(ledger.get(0, 0), "codex");
    EXPECT_EQ(ledger.get(0, 1), "gpt-test");
    // The first turn's two requests are added up: 100 + 120 = 220 input, 20 + 25 = 45 output and
    // 10 + 30 = 40 cached tokens. Mind the order: the query selects output before cached, while
    // the scripted triples have cached before output.
    EXPECT_EQ(ledger.get(0, 2), "220");
    EXPECT_EQ(ledger.get(0, 3), "45");
    EXPECT_EQ(ledger.get(0, 4), "40");
    EXPECT_EQ(ledger.get(1, 2), "50");
    EXPECT_EQ(ledger.get(1, 3), "5");
    EXPECT_EQ(ledger.get(1, 4), "0");
}

}  // namespace
}  // namespace pelko::agent
