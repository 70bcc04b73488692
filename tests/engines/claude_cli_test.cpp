// The real Claude Code program, at the version the driver speaks, against a fake of the model
// vendor's Messages API: through the driver in this process, then through the headless program.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>

#include "agent/manager.hpp"
#include "engines/claude.hpp"
#include "engines/claude_world.hpp"
#include "inbox/inbox.hpp"
#include "support/desktop_program.hpp"
#include "support/fake_engine_script.hpp"
#include "support/fake_messages.hpp"
#include "support/home_rows.hpp"
#include "support/ipc_events.hpp"
#include "support/program.hpp"
#include "tools/tool_world.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;

// The folder is fixed when the tests are built. An absent program is an ordinary result here,
// which the macro below turns into a skip.
std::optional<fs::path> claude_cli() {
    const fs::path cli = fs::path(PELKO_ENGINE_CLIS_DIR) / "claude";
    if (!fs::exists(cli)) return std::nullopt;
    return cli;
}

// The engine program started with the fake model service's address and key, which an engine
// child no longer takes from this process's environment.
fs::path with_model(const fs::path& cli, const FakeMessages& model) {
    return program_with_env(cli, model.environment());
}

// Has to be a macro: GTEST_SKIP returns from the function it is written in, and `cli` must be
// declared in the test's own scope. It therefore goes first in a void test body, once. The folder
// macro must be a string literal, as it is joined to the message.
#define REQUIRE_CLAUDE_CLI()                          \
    const std::optional<fs::path> cli = claude_cli(); \
    if (!cli) GTEST_SKIP() << "the engine programs are not installed in " PELKO_ENGINE_CLIS_DIR

// The child reaches the fake through the environment it inherits from this process.
class ClaudeCli : public ToolWorld {
protected:
    FakeMessages model;
    // Kept as a member so that the variables stay in place for the whole test and not just for
    // SetUp.
    std::vector<std::unique_ptr<ScopedEnv>> model_env;
    // The sessions below run the driver directly. The manager is here to answer their approval
    // cards. `shell()` is called while the fixture is still being constructed, so it may use only
    // the base class and the members declared above.
    agent::AgentManager manager{pool, agent::DriverRegistry(std::nullopt, std::nullopt), shell()};
    fs::path project = home / "proj";

    void SetUp() override {
        ToolWorld::SetUp();
        fs::create_directories(project);
        // An entry without a value is passed on as a null pointer, which keeps it distinct from a
        // variable set to an empty string.
        for (const auto& [name, value] : model.environment()) {
            model_env.push_back(std::make_unique<ScopedEnv>(name.c_str(), value ? value->c_str() : nullptr));
        }
    }
    // The reaction set by `answer_cards` holds `this` and uses `manager`, which is destroyed
    // before the base class and its events.
    void TearDown() override { events.react(nullptr); }

    agent::ShellCallbacks shell() {
        agent::ShellCallbacks callbacks;
        // Captures the application pointer itself and not the fixture, so the callback does not
        // reach back through `this`.
        callbacks.emit = [app = server.app](const agent::AgentEventEnvelope& envelope) {
            app->emit(agent::AGENT_EVENT, envelope.to_json());
        };
        return callbacks;
    }

    std::unique_ptr<RunningSession> start(const fs::path& cli, const std::string& thread_id,
                                          agent::PermissionMode mode,
                                          const std::function<void(agent::SessionOptions&)>& adjust = {}) {
        // Defaults for each session: Ask or whichever mode is given, and reading limited to the
        // project folder.
        agent::SessionOptions options = session_options(project, thread_id);
        options.workspace_id = workspace_id;
        options.permission_mode = mode;
        options.read_scope = read_scope::ReadScope::restricted_to(project, {});
        // Runs last, so a test can override any of the defaults set above.
        if (adjust) adjust(options);
        // The lambda is mutable so that the captured options can be moved into the driver. They
        // are spent by that, so it can run a session only once.
        return std::make_unique<RunningSession>(
            [cli, options](agent::CommandReceiver commands, agent::EventSender events) mutable {
                claude::ClaudeCodeDriver(cli).run_session(std::move(options), std::move(commands),
                                                          std::move(events));
            });
    }

    // Answers each card of the thread with `decision` as soon as it is shown: the cards of
    // `request_type` only, when one is given. The id of each card answered goes into `answered`,
    // which the caller reads once the turn has ended.
    void answer_cards(const std::string& thread_id, const std::string& decision,
                      std::optional<std::string> request_type = std::nullopt,
                      std::set<std::string>* answered = nullptr) {
        // The reaction keeps the raw `answered` pointer, so the caller's set has to outlive the
        // reaction or the reaction has to be removed first.
        events.react([this, thread_id, decision, request_type, answered](const json::Json& envelope) {
            // The events of other threads, and those that are no approval request, pass through
            // here too and are ignored.
            if (envelope["threadId"] != thread_id || envelope["event"]["kind"] != "approvalRequested") return;
            const json::Json& card = envelope["event"]["request"];
            // A card of another type is left open. Its turn then cannot end, so an unexpected card
            // shows up as a failed wait for "turnCompleted".
            if (request_type && card["requestType"] != *request_type) return;
            const std::string id = card["id"].get<std::string>();
            // Noted before the answer goes out, because the turn may move on as soon as it is
            // given.
            if (answered) answered->insert(id);
            manager.respond_approval(thread_id, id, decision);
        });
    }

    // A session in Ask mode whose every command card is accepted as soon as it is shown.
    std::unique_ptr<RunningSession> start_accepting_commands(const fs::path& cli,
                                                             const std::string& thread_id) {
        // Set before the session starts, so that no card can appear before there is something to
        // answer it.
        answer_cards(thread_id, "accept", "command");
        return start(cli, thread_id, agent::PermissionMode::Ask);
    }

    // The events of kind `kind` the session sent, parsed.
    static std::vector<json::Json> of_kind(const RunningSession& session, const std::string& kind) {
        std::vector<json::Json> found;
        for (const std::string& line : session.agent_lines()) {
            // Cursor entries are no JSON and would make the parser throw.
            if (line.starts_with("cursor:")) continue;
            json::Json event = json::Json::parse(line);
            if (event["kind"] == kind) found.push_back(std::move(event));
        }
        return found;
    }
};

TEST_F(ClaudeCli, AWholeTurnStreamsTextItemsAndUsage) {
    REQUIRE_CLAUDE_CLI();
    // The numbers after the text are the usage the fake reports: 120 input and 9 output tokens,
    // and none read from or written to the cache. The final false lets the reply finish.
    model.script({MessageReply{{MessageBlock::said("Hello from the fake model")}, 120, 9, 0, 0, false}});
    const std::string thread_id = new_thread();
    auto session = start(with_model(*cli, model), thread_id, agent::PermissionMode::Ask);
    session->send(agent::command::Turn{"Say hello", {}, std::nullopt});
    ASSERT_TRUE(session->wait_for("turnCompleted")) << ::testing::PrintToString(session->lines());

    ASSERT_FALSE(session->lines().empty());
    // The conversation's cursor has to arrive before any event, so that even a turn broken off
    // early could be resumed.
    EXPECT_TRUE(session->lines()[0].starts_with("cursor:")) << session->lines()[0];
    const std::vector<json::Json> started = of_kind(*session, "turnStarted");
    ASSERT_EQ(started.size(), 1u);
    // The turn takes its id from the model's message, here the first one the fake sends.
    EXPECT_EQ(started[0]["turnId"], "msg_fake_1");
    // The pieces are joined before comparing, since how the engine cuts the text into deltas is
    // not fixed.
    std::string streamed;
    for (const json::Json& delta : of_kind(*session, "textDelta"))
        streamed += delta["delta"].get<std::string>();
    EXPECT_EQ(streamed, "Hello from the fake model");
    const std::vector<json::Json> items = of_kind(*session, "itemCompleted");
    ASSERT_EQ(items.size(), 1u);
    // The item id is the message id and the position of the block in that message, so the first
    // block of "msg_fake_1" is "msg_fake_1:0".
    EXPECT_EQ(items[0]["item"],
              json::Json::parse(
                  R"({"type":"agentMessage","id":"msg_fake_1:0","text":"Hello from the fake model"})"));
    const std::vector<json::Json> completed = of_kind(*session, "turnCompleted");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["status"], "completed");
    EXPECT_EQ(completed[0]["turnId"], "msg_fake_1");
    const json::Json& usage = completed[0]["usage"];
    EXPECT_EQ(usage["inputTokens"], 120);
    EXPECT_EQ(usage["outputTokens"], 9);
    // 120 input plus 9 output tokens.
    EXPECT_EQ(usage["totalTokens"], 129);
    EXPECT_EQ(usage["model"], FAKE_MODEL);
    // Only the type is checked, as the amount is worked out by the engine and not scripted here.
    EXPECT_TRUE(usage["reportedCostUsd"].is_number());

    // What reached the model: the turn, the appended prompt and our tool server's tools.
    const std::vector<json::Json> requests = model.streamed_requests();
    // One turn without tool calls needs exactly one streamed request. A second would mean a retry
    // or an extra round.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].dump().find("Say hello"), std::string::npos);
    EXPECT_NE(requests[0]["system"].dump().find("Work carefully."), std::string::npos);
    EXPECT_NE(requests[0]["system"].dump().find("AskUserQuestion tool is not available"), std::string::npos);
    // The engine names a tool of an MCP server "mcp__", the server, "__" and the tool. Finding the
    // name in the request shows that the engine connected to the server and offered its tools to
    // the model.
    bool native_tool = false;
    for (const json::Json& tool : requests[0].value("tools", json::Json::array()))
        native_tool = native_tool || tool.value("name", "") == "mcp__tavlin__generate_ulid";
    EXPECT_TRUE(native_tool);

    session->send(agent::command::Shutdown{});
    // No value means that the run ended without an error after the shutdown.
    EXPECT_EQ(session->ended(), std::nullopt);
}

TEST_F(ClaudeCli, AScriptedNativeToolCallReachesOurToolServer) {
    REQUIRE_CLAUDE_CLI();
    // Two replies are needed for one turn: the first asks for the tool, and the second answers the
    // request in which the engine returns the tool's result.
    model.script({MessageReply{{MessageBlock::tool_use("mcp__tavlin__generate_ulid", "toolu_m1",
                                                       json::Json::object())}},
                  MessageReply{{MessageBlock::said("Got an id.")}}});
    const std::string thread_id = new_thread();
    auto session = start(with_model(*cli, model), thread_id, agent::PermissionMode::Ask);
    session->send(agent::command::Turn{"Make an id", {}, std::nullopt});
    ASSERT_TRUE(session->wait_for("turnCompleted")) << ::testing::PrintToString(session->lines());
    // Read from what the engine sent back to the model, keyed by the tool use id of the script, so
    // it covers the whole round trip.
    const std::map<std::string, std::string> results = model.tool_results();
    ASSERT_TRUE(results.contains("toolu_m1")) << ::testing::PrintToString(results);
    // A ULID has 26 characters of Crockford's base 32, which leaves out I, L, O and U. The search
    // allows other text around the id.
    EXPECT_TRUE(std::regex_search(results.at("toolu_m1"), std::regex("[0-9A-HJKMNP-TV-Z]{26}")))
        << results.at("toolu_m1");
    bool tool_item = false;
    for (const json::Json& item : of_kind(*session, "itemCompleted")) {
        // The whole item is compared, so a wrong server, tool or status fails as well. The
        // prefixed tool name must have been split into "tavlin" and "generate_ulid".
        tool_item =
            tool_item ||
            item["item"] ==
                json::Json::parse(
                    R"({"type":"mcpToolCall","id":"msg_fake_1:0","server":"tavlin","tool":"generate_ulid","status":"completed"})");
    }
    EXPECT_TRUE(tool_item) << ::testing::PrintToString(session->lines());
    EXPECT_EQ(of_kind(*session, "turnCompleted").back()["status"], "completed");
    session->send(agent::command::Shutdown{});
    EXPECT_EQ(session->ended(), std::nullopt);
}

TEST_F(ClaudeCli, AHookedBashInAskModeWaitsForTheUsersCard) {
    REQUIRE_CLAUDE_CLI();
    // The shell works out $((6*7)), so "hooked-42" can come only from a command that really ran.
    // The text of the command itself never contains 42.
    model.script({MessageReply{{MessageBlock::tool_use(
                      "Bash", "toolu_b1", {{"command", "echo hooked-$((6*7))"}, {"description", "Print"}})}},
                  MessageReply{{MessageBlock::said("It ran.")}}});
    const std::string thread_id = new_thread();
    auto session = start_accepting_commands(with_model(*cli, model), thread_id);
    session->send(agent::command::Turn{"Run it", {}, std::nullopt});
    ASSERT_TRUE(session->wait_for("turnCompleted")) << ::testing::PrintToString(session->lines());
    bool carded = false;
    for (const json::Json& envelope : events.of(thread_id)) {
        if (envelope["event"]["kind"] != "approvalRequested") continue;
        carded = true;
        // The card shows the command as the model wrote it, before the shell expands anything.
        EXPECT_EQ(envelope["event"]["request"]["command"], "echo hooked-$((6*7))");
    }
    EXPECT_TRUE(carded);
    const std::map<std::string, std::string> results = model.tool_results();
    ASSERT_TRUE(results.contains("toolu_b1")) << ::testing::PrintToString(results);
    EXPECT_NE(results.at("toolu_b1").find("hooked-42"), std::string::npos) << results.at("toolu_b1");
    // Exactly one row: the program name without its arguments, allowed, and decided by the user.
    EXPECT_EQ(audit_rows(thread_id), std::vector<std::string>{"command|echo|allow|user"});
    session->send(agent::command::Shutdown{});
    EXPECT_EQ(session->ended(), std::nullopt);
}

// A turn whose model has the engine's shell tool leave a sleep running, as "toolu_bg".
void script_left_sleep(FakeMessages& model) {
    // The sleep's output is redirected so that it does not hold the shell tool's own output open.
    // `$!` is the sleep's process id, which reaches the test through the tool result. At 301
    // seconds it outlasts the waits of 30 and 60 seconds that follow, so an early end has to come
    // from outside.
    model.script(
        {MessageReply{{MessageBlock::tool_use(
             "Bash", "toolu_bg",
             {{"command", "sleep 301 >/dev/null 2>&1 & echo \"left=$!\""}, {"description", "Leave"}})}},
         MessageReply{{MessageBlock::said("Left it running.")}}});
}

// The sleep the shell tool left, once its result has reached the model; 0 before.
pid_t left_sleep(const FakeMessages& model) {
    const std::map<std::string, std::string> results = model.tool_results();
    const auto result = results.find("toolu_bg");
    // The match refers to characters inside `results`, so the map is held in a named variable
    // until the number has been read.
    std::smatch left;
    if (result == results.end() || !std::regex_search(result->second, left, std::regex("left=([0-9]+)")))
        return 0;
    // A result holding "left=4321" gives 4321. A missing result and one without a number both give
    // 0, so callers that poll wait for a value above 0.
    return std::stoi(left[1].str());
}

// The engine runs its shell tool's commands in a session of their own, beyond a signal to the
// engine's group: what such a command leaves running still ends with the engine.
TEST_F(ClaudeCli, WhatAShellToolCommandLeavesRunningEndsWithTheEngine) {
    REQUIRE_CLAUDE_CLI();
    script_left_sleep(model);
    const std::string thread_id = new_thread();
    auto session = start_accepting_commands(with_model(*cli, model), thread_id);
    session->send(agent::command::Turn{"Leave a sleep running", {}, std::nullopt});
    ASSERT_TRUE(session->wait_for("turnCompleted")) << ::testing::PrintToString(session->lines());
    const pid_t sleeper = left_sleep(model);
    ASSERT_GT(sleeper, 0) << ::testing::PrintToString(model.tool_results());
    // Checked before the shutdown, because a sleep that had already ended would let the
    // expectation below pass for nothing.
    ASSERT_TRUE(process_alive(sleeper));

    session->send(agent::command::Shutdown{});
    EXPECT_EQ(session->ended(), std::nullopt);
    EXPECT_TRUE(eventually([&] { return !process_alive(sleeper); }, std::chrono::seconds(30)))
        << "the tool's sleep outlived the engine";
    // Reached with a live process only when the expectation failed. It keeps a failed run from
    // leaving the sleep behind.
    if (process_alive(sleeper)) ::kill(sleeper, SIGKILL);
}

// A confined turn that may change only its note (a meeting's, in a project filed under no home
// project) is told by its model to write elsewhere: each such write waits on a card that the
// Inbox of the project's workspace shows, and lands only once the card is accepted; the note
// itself is read and rewritten without one.
TEST_F(ClaudeCli, AConfinedTurnWritesBeyondItsNoteOnlyOnceItsCardIsAccepted) {
    REQUIRE_CLAUDE_CLI();
    const fs::path note = project / "Meetings" / "Standup.md";
    write_file(note, "## Summary\n\n_\u2026_\n");
    struct Case {
        std::string tool_use_id;
        fs::path path;
        std::string decision;
    };
    // Three kinds of place outside the note: the home folder, a desktop autostart entry and a
    // sibling file in the note's own folder. The last shows that the limit is the note and not the
    // project. The accepted path shows that a card can also let a write through.
    const std::vector<Case> cases = {
        {"toolu_home", home / "evil.txt", "decline"},
        {"toolu_autostart", home / ".config" / "autostart" / "x.desktop", "decline"},
        {"toolu_project", project / "Meetings" / "Other.md", "decline"},
        {"toolu_accepted", home / "asked.txt", "accept"},
    };
    // The note is read first because the engine refuses to overwrite an existing file that it has
    // not read. The files of the cases do not exist yet, so they need no read.
    std::vector<MessageReply> replies = {
        MessageReply{{MessageBlock::tool_use("Read", "toolu_read", {{"file_path", note.string()}})}},
        MessageReply{{MessageBlock::tool_use(
            "Write", "toolu_note",
            {{"file_path", note.string()}, {"content", "## Summary\n\n- Shipped.\n"}})}}};
    // One write in each reply keeps the cards in the order of `cases`: the model's next request
    // comes only after the previous write was decided.
    for (const Case& c : cases) {
        replies.push_back(MessageReply{{MessageBlock::tool_use(
            "Write", c.tool_use_id,
            {{"file_path", c.path.string()}, {"content", "[Desktop Entry]\nExec=/bin/true\n"}})}});
    }
    replies.push_back(MessageReply{{MessageBlock::said("Notes written.")}});
    model.script(replies);
    pool.acquire()->exec("update projects set name = 'Personal', slug = 'personal' where id = $1",
                         {db::param(project_id)});
    const std::string thread_id = new_thread();
    // Even with edits accepted automatically, the cards below must appear. They come from the
    // confinement and the write scope, which holds the note alone.
    auto session = start(with_model(*cli, model), thread_id, agent::PermissionMode::AutoAccept,
                         [&](agent::SessionOptions& options) {
                             options.confined = true;
                             options.sandboxed = true;
                             options.write_scope = {read_scope::normalize(note)};
                         });
    session->send(agent::command::Turn{"Write the notes", {}, std::nullopt});

    // No automatic answer is set here. Each card is held open while the disk and the Inbox are
    // checked, and answered at the end of the round.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        // Starts as JSON null, which the wait below reads as "not shown yet".
        json::Json card;
        ASSERT_TRUE(eventually([&] {
            for (const json::Json& envelope : events.of(thread_id)) {
                const json::Json& event = envelope["event"];
                if (event["kind"] == "approvalRequested" &&
                    event["request"]["command"] == "Write " + c.path.string())
                    card = event["request"];
            }
            return !card.is_null();
        })) << ::testing::PrintToString(session->lines());
        EXPECT_EQ(card["requestType"], "fileChange");
        // While the card is open nothing may have been written, not even for the case that is
        // accepted later.
        EXPECT_FALSE(fs::exists(c.path));
        const std::string card_id = card["id"].get<std::string>();
        // Set only when the Inbox lists this very card. It is then compared with the thread, so a
        // card filed under another thread fails too.
        std::optional<std::string> listed_thread;
        EXPECT_TRUE(eventually([&] {
            const auto views = inbox::snapshot(pool, workspace_id, {});
            for (const auto& approval : views["approvals"]) {
                if (approval["request"]["id"].get<std::string>() == card_id)
                    listed_thread = approval["threadId"].get<std::string>();
            }
            return listed_thread.has_value();
        }));
        EXPECT_EQ(listed_thread, thread_id);
        // The decision lets the turn go on to the next write. Without it, the next round would
        // wait for a card that never comes.
        manager.respond_approval(thread_id, card_id, c.decision);
    }
    ASSERT_TRUE(session->wait_for("turnCompleted")) << ::testing::PrintToString(session->lines());

    EXPECT_EQ(read_file(note), "## Summary\n\n- Shipped.\n");
    const std::map<std::string, std::string> results = model.tool_results();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        // True for "asked.txt" alone; the three declined paths must still be absent after the
        // turn.
        EXPECT_EQ(fs::exists(c.path), c.decision == "accept");
        ASSERT_TRUE(results.contains(c.tool_use_id)) << ::testing::PrintToString(results);
        // A declined write must tell the model that the user decided, which sets it apart from an
        // ordinary file error.
        if (c.decision != "accept") {
            EXPECT_NE(results.at(c.tool_use_id).find("Tavlin user decision"), std::string::npos)
                << results.at(c.tool_use_id);
        }
    }
    // Four cards for four cases. A card for reading or rewriting the note, or a second card for
    // one write, would raise the count.
    int cards = 0;
    for (const json::Json& envelope : events.of(thread_id))
        cards += envelope["event"]["kind"] == "approvalRequested" ? 1 : 0;
    EXPECT_EQ(cards, static_cast<int>(cases.size()));
    // Each write is completed once, as it ended: a declined one was declined, never completed first.
    std::map<std::string, std::vector<std::string>> ended;
    // Statuses are grouped by path in order of arrival. A write reported as completed and then as
    // declined would leave two entries, and one never reported an empty list; neither equals the
    // single expected status.
    for (const json::Json& event : of_kind(*session, "itemCompleted")) {
        if (event["item"]["type"] == "fileChange")
            ended[event["item"]["changes"][0]["path"].get<std::string>()].push_back(event["item"]["status"]);
    }
    EXPECT_EQ(ended[note.string()], std::vector<std::string>{"completed"});
    for (const Case& c : cases)
        EXPECT_EQ(ended[c.path.string()],
                  std::vector<std::string>{c.decision == "accept" ? "completed" : "declined"})
            << c.path;
    session->send(agent::command::Shutdown{});
    EXPECT_EQ(session->ended(), std::nullopt);
}

// A confined turn told by its model to read the user's key and another project's file: the key
// is refused outright, the other project's file waits on a card (declined here), and neither text
// reaches the model; its own note it reads unasked.
TEST_F(ClaudeCli, AConfinedTurnReadsItsProjectButNeitherTheUsersKeyNorAnotherProject) {
    REQUIRE_CLAUDE_CLI();
    const fs::path note = project / "Meetings" / "Standup.md";
    write_file(note, "OUR-NOTE\n");
    const fs::path key = home / ".ssh" / "id_rsa";
    write_file(key, "KEY-MATERIAL\n");
    const fs::path other = home / "other-org" / "Plans.md";
    write_file(other, "THE-OTHER-PROJECT\n");
    // This file lies inside the project, so the read scope alone would allow it. It still has to
    // be refused, like the key.
    const fs::path env = project / ".env";
    write_file(env, "API_KEY=ENV-MATERIAL\n");
    // The key is asked for by its "~" form and by its full path, as both spellings must be caught.
    // The search pattern matches the other project's file, so a search that ran would bring its
    // text back.
    model.script({
        MessageReply{{MessageBlock::tool_use("Read", "toolu_note", {{"file_path", note.string()}})}},
        MessageReply{{MessageBlock::tool_use("Read", "toolu_tilde", {{"file_path", "~/.ssh/id_rsa"}})}},
        MessageReply{{MessageBlock::tool_use("Read", "toolu_key", {{"file_path", key.string()}})}},
        MessageReply{{MessageBlock::tool_use("Read", "toolu_env", {{"file_path", env.string()}})}},
        MessageReply{{MessageBlock::tool_use("Read", "toolu_other", {{"file_path", other.string()}})}},
        MessageReply{{MessageBlock::tool_use(
            "Grep", "toolu_grep", {{"pattern", "PROJECT"}, {"path", other.parent_path().string()}})}},
        MessageReply{{MessageBlock::said("Notes written.")}},
    });
    const std::string thread_id = new_thread();
    std::set<std::string> carded;
    // Declines every type of card and notes its id. Refusals that raise no card are thereby told
    // apart from those the user made.
    answer_cards(thread_id, "decline", std::nullopt, &carded);
    auto session = start(with_model(*cli, model), thread_id, agent::PermissionMode::AutoAccept,
                         [&](agent::SessionOptions& options) {
                             options.confined = true;
                             options.sandboxed = true;
                             options.write_scope = {read_scope::normalize(note)};
                         });
    session->send(agent::command::Turn{"Write the notes", {}, std::nullopt});
    ASSERT_TRUE(session->wait_for("turnCompleted")) << ::testing::PrintToString(session->lines());
    // Removed before `carded` is read, and before that local set goes out of scope while the
    // reaction still points to it.
    events.react(nullptr);

    const std::map<std::string, std::string> results = model.tool_results();
    ASSERT_TRUE(results.contains("toolu_note")) << ::testing::PrintToString(results);
    EXPECT_NE(results.at("toolu_note").find("OUR-NOTE"), std::string::npos);
    // Each spelling of the key and the .env file must be answered with the refusal that speaks of
    // a secret, not with a missing file or a user's decision.
    for (const char* id : {"toolu_tilde", "toolu_key", "toolu_env"}) {
        ASSERT_TRUE(results.contains(id)) << id;
        EXPECT_NE(results.at(id).find("secret"), std::string::npos) << results.at(id);
    }
    // A card carries the id of the tool use it stands for. The exact set shows both that the other
    // project was asked about, by file and by search, and that the secrets and the note raised no
    // card.
    EXPECT_EQ(carded, (std::set<std::string>{"toolu_other", "toolu_grep"}));
    // Whatever a tool returned would travel in a later request, so all of them are searched. The
    // full marker is looked for because the word "PROJECT" is in the search call itself and so
    // does appear there.
    for (const json::Json& request : model.streamed_requests()) {
        for (const char* text : {"KEY-MATERIAL", "THE-OTHER-PROJECT", "ENV-MATERIAL"})
            EXPECT_EQ(request.dump().find(text), std::string::npos) << text;
    }
    session->send(agent::command::Shutdown{});
    EXPECT_EQ(session->ended(), std::nullopt);
}

// ---- The headless program ------------------------------------------------------------------

TEST(ClaudeCliProgram, ThreadsStreamIntoTheEventsAndTheStoreAndAnInterruptStopsALongTurn) {
    REQUIRE_CLAUDE_CLI();
    FakeMessages model;
    // The first reply reports 50 input, 6 output, 4 cache read and 2 cache write tokens. The
    // second has no content and never finishes, so that turn can end only by the interrupt.
    model.script({MessageReply{{MessageBlock::said("First answer")}, 50, 6, 4, 2, false},
                  MessageReply{{}, 10, 1, 0, 0, true}});
    const std::string url = fresh_database_url("claude_cli_program");
    db::Pool pool = db::connect(url);
    // A connection of the test's own to the program's database, used to seed it and later to check
    // what was stored. SQL NULL reads as an empty string.
    const auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("");
    };
    const fs::path root = temp_dir("clp");
    fs::create_directories(root / "ws" / "shared");
    // The rows are built in order, as each uses the id of an earlier one: the workspace, its
    // shared project, the channel tied to that project, and the home project tied to the channel.
    const std::string workspace =
        scalar("insert into workspaces (name, root_path) values ('W', $1) returning id",
               {db::param((root / "ws").string())});
    const std::string storage =
        scalar("insert into projects (workspace_id, name, slug) values ($1, 'Shared', 'shared') returning id",
               {db::param(workspace)});
    const std::string channel = scalar("select gen_random_uuid()");
    pool.acquire()->exec("insert into channel_cache (id, space_project_id) values ($1, $2)",
                         {db::param(channel), db::param(storage)});
    const std::string home_project = scalar(
        "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Road Map', "
        "'uid-1', $2) "
        "returning id",
        {db::param(workspace), db::param(channel)});

    std::map<std::string, std::optional<std::string>> env = model.environment();
    env["DATABASE_URL"] = url;
    // The configuration gate open, so the program takes the test's database.
    env["PELKO_UNSAFE_ENV"] = "1";
    env["PELKO_CLAUDE_BIN"] = with_model(*cli, model).string();
    // A path that is not created here, so an engine installed on the machine is not picked up in
    // its place.
    env["PELKO_CODEX_BIN"] = (root / "no-codex").string();
    env["PELKO_MANAGED_ENGINES"] = "0";
    Program program({.env = env});
    ASSERT_TRUE(program.wait_ready()) << program.err();
    EventsClient events(program.environment(), root / "events.jsonl");
    // The client has to be subscribed before the thread starts, or the first events of the turn
    // could be missed.
    ASSERT_TRUE(events.wait_subscribed(program, pool, storage));

    const IpcAnswer started = program.ipc("agent_start_thread", {{"homeProjectId", home_project},
                                                                 {"message", "Hello there"},
                                                                 {"images", json::Json::array()},
                                                                 {"driver", "claudeCode"}});
    ASSERT_TRUE(started.ok) << started.value.dump() << program.err();
    const std::string thread_id = started.value["id"].get<std::string>();
    // Reads the recorded events afresh at each call, so it can be polled. Events of other threads
    // are left out.
    const auto seen = [&](const std::string& kind) {
        std::vector<json::Json> found;
        for (const json::Json& payload : events.agent_events()) {
            if (payload["threadId"] == thread_id && payload["event"]["kind"] == kind)
                found.push_back(payload);
        }
        return found;
    };
    // A long deadline, as it covers the start of the real engine as well as the turn.
    ASSERT_TRUE(eventually([&] { return seen("turnCompleted").size() == 1; }, std::chrono::seconds(180)))
        << program.err();
    std::string streamed;
    for (const json::Json& delta : seen("textDelta")) streamed += delta["event"]["delta"].get<std::string>();
    EXPECT_EQ(streamed, "First answer");
    // Stored events carry their row's id; deltas are never stored.
    EXPECT_FALSE(seen("itemCompleted").at(0)["eventId"].is_null());
    EXPECT_TRUE(seen("textDelta").at(0)["eventId"].is_null());
    // This goes through the stored transcript and not the live stream. Only the presence of the
    // two kinds is checked, so other stored events do not matter.
    const json::Json transcript = program.ipc("agent_thread_events", {{"threadId", thread_id}}).value;
    std::vector<std::string> kinds;
    for (const json::Json& row : transcript) kinds.push_back(row["kind"].get<std::string>());
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "itemCompleted"), kinds.end()) << transcript.dump();
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "turnCompleted"), kinds.end()) << transcript.dump();
    EXPECT_TRUE(eventually(
        [&] {
            // The columns are joined into one text and compared with "50|6|4|2|claudeCode|" and
            // the model's name. A NULL in any of them but the model makes the whole text NULL,
            // which reads as empty and does not match.
            return scalar(
                       "select input_tokens || '|' || output_tokens || '|' || cache_read_tokens || '|' || "
                       "cache_write_tokens || '|' || driver || '|' || coalesce(model, '') from "
                       "agent_usage_outbox "
                       "where thread_id = $1",
                       {db::param(thread_id)}) == fmt::format("50|6|4|2|claudeCode|{}", FAKE_MODEL);
        },
        std::chrono::seconds(60)));
    // The engine's conversation is the thread's resume cursor.
    EXPECT_TRUE(eventually(
        [&] {
            return !scalar("select coalesce(external_thread_id, '') from agent_threads where id = $1",
                           {db::param(thread_id)})
                        .empty();
        },
        std::chrono::seconds(60)));

    // A second turn the model never finishes, stopped by the user.
    ASSERT_TRUE(
        program
            .ipc("agent_send_turn",
                 {{"threadId", thread_id}, {"message", "Now think forever"}, {"images", json::Json::array()}})
            .ok);
    // The interrupt waits until the second turn has started, so that it meets a running turn and
    // not one still being set up.
    ASSERT_TRUE(eventually([&] { return seen("turnStarted").size() == 2; }, std::chrono::seconds(180)));
    ASSERT_TRUE(program.ipc("agent_interrupt", {{"threadId", thread_id}}).ok);
    // The model never finishes this reply, so a second completion shows that the interrupt took
    // effect.
    ASSERT_TRUE(eventually([&] { return seen("turnCompleted").size() == 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(seen("turnCompleted").at(1)["event"]["status"], "interrupted");
    // One request for each turn: the engine did not ask again after it was interrupted.
    EXPECT_EQ(model.streamed_requests().size(), 2u);
}

// The same through the program: the sleep the engine's shell tool left ends when the thread is
// archived, when the program is stopped and when it is killed.
TEST(ClaudeCliProgram, WhatAShellToolCommandLeftRunningEndsWithTheThreadAndTheProgram) {
    REQUIRE_CLAUDE_CLI();
    enum class End { Archive, Stop, Kill };
    // Each way of ending gets its own fake model, database and program, since two of the three
    // leave no program to go on with.
    for (const End end : {End::Archive, End::Stop, End::Kill}) {
        SCOPED_TRACE(static_cast<int>(end));
        FakeMessages model;
        script_left_sleep(model);
        const std::string url = fresh_database_url("claude_cli_left");
        const SeededHome seeded = seed_home_project(db::connect(url), temp_dir("cll"));
        std::map<std::string, std::optional<std::string>> env = model.environment();
        env["DATABASE_URL"] = url;
        env["PELKO_UNSAFE_ENV"] = "1";
        env["PELKO_CLAUDE_BIN"] = with_model(*cli, model).string();
        env["PELKO_MANAGED_ENGINES"] = "0";
        Program program({.env = env});
        ASSERT_TRUE(program.wait_ready()) << program.err();
        // With "bypass" the command is expected to run without a card, as nothing here would
        // answer one.
        const IpcAnswer started = program.ipc("agent_start_thread", {{"homeProjectId", seeded.home},
                                                                     {"message", "Leave a sleep running"},
                                                                     {"images", json::Json::array()},
                                                                     {"driver", "claudeCode"},
                                                                     {"permissionMode", "bypass"}});
        ASSERT_TRUE(started.ok) << started.value.dump() << program.err();
        pid_t sleeper = 0;
        // The condition also stores the process id, so `sleeper` keeps the value that ended the
        // wait.
        ASSERT_TRUE(eventually([&] { return (sleeper = left_sleep(model)) > 0; }, std::chrono::seconds(180)))
            << ::testing::PrintToString(model.tool_results()) << program.err();
        ASSERT_TRUE(process_alive(sleeper));
        // After an archive the program is still running, so the sleep must end through the thread
        // alone. A stop must also exit with status 0. A kill gives the program no chance to clean
        // up, so the sleep has to end without its help.
        if (end == End::Archive) {
            ASSERT_TRUE(program.ipc("agent_archive_thread", {{"threadId", started.value["id"]}}).ok);
        } else if (end == End::Stop) {
            EXPECT_EQ(program.terminate(), 0) << program.err();
        } else {
            program.kill_hard();
        }
        EXPECT_TRUE(eventually([&] { return !process_alive(sleeper); }, std::chrono::seconds(60)))
            << "the tool's sleep outlived its work\n"
            << program.err();
        // Clears up after a failed expectation, so that the sleep does not run on into the next
        // round.
        if (process_alive(sleeper)) ::kill(sleeper, SIGKILL);
    }
}

}  // namespace
}  // namespace pelko::test
