#include "engines/claude.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>

#include "agent/manager.hpp"
#include "engines/claude_world.hpp"
#include "mcp/mcp.hpp"
#include "tools/registrations.hpp"
#include "tools/security.hpp"
#include "tools/tool_world.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using claude::BlockAccum;
using claude::BlockKind;

// The fake engine, playing the script of the test's ClaudeHome.
std::string fake() { return test::EngineScript::binary().string(); }

std::string prompt_of(const std::string& instructions) {
    return instructions + "\n\n" + std::string(claude::ASK_USER_NOTE);
}

std::string item_text(const agent::AgentItem& item) { return item.to_json().dump(); }

mcp::HttpServer http_server(std::string name, std::vector<std::string> disabled) {
    mcp::HttpServer server;
    server.name = std::move(name);
    server.url = "https://mcp.example.test/" + server.name;
    server.disabled_tools = std::move(disabled);
    return server;
}

// A session of the loop on the fake engine, with the tool server's loopback given or not.
std::unique_ptr<RunningSession> start_loop(agent::SessionOptions options,
                                           std::optional<mcp_native::Loopback> loopback,
                                           const std::vector<std::string>& leading = {}) {
    auto shared = std::make_shared<std::optional<mcp_native::Loopback>>(std::move(loopback));
    return std::make_unique<RunningSession>(
        [options = std::move(options), shared, leading](agent::CommandReceiver commands,
                                                        agent::EventSender events) mutable {
            claude::claude_session_loop(fake(), leading, std::move(options), std::move(commands),
                                        std::move(events), std::move(*shared));
        });
}

// ---- The child's command line and its files -----------------------------------------------

class ClaudeArgs : public ::testing::Test {
protected:
    ClaudeHome home{"cl-args"};
};

TEST_F(ClaudeArgs, EveryCombinationOfModeServerSandboxToolsAndSkillsBuildsItsCommandLine) {
    const fs::path skills = home.root() / "skills";
    write_file(skills / "review" / "SKILL.md", "# Review\n");
    const fs::path no_skills = home.root() / "no-skills";
    fs::create_directories(no_skills / "empty");

    struct Case {
        std::string name;
        agent::PermissionMode mode;
        bool server_up = false;
        bool sandboxed = false;
        std::vector<mcp::McpServerSpec> servers;
        std::vector<fs::path> skill_dirs;
        std::optional<std::string> model;
        std::optional<std::string> effort;
        std::optional<std::string> resume;
        std::string mode_word;
        // After the prompt; "$MCP", "$PLUGIN" and "$SETTINGS" stand for the files' paths.
        std::vector<std::string> tail;
    };
    using agent::PermissionMode;
    // clang-format off
    const std::vector<Case> cases = {
        {"nothing to hand over", PermissionMode::Ask, false, false, {}, {}, {}, {}, {}, "default",
         {"--disallowedTools", "Artifact"}},
        {"the tool server alone", PermissionMode::Ask, true, false, {}, {}, {}, {}, {}, "default",
         {"--mcp-config", "$MCP", "--strict-mcp-config", "--allowedTools", "mcp__tavlin",
          "--disallowedTools", "Artifact", "--settings", "$SETTINGS"}},
        {"plan mode allows nothing; one name for a tool two specs switch off", PermissionMode::Plan, true, false,
         {http_server("mail", {"send"}), http_server("mail", {"send"})}, {skills}, {}, {}, {}, "plan",
         {"--mcp-config", "$MCP", "--strict-mcp-config", "--plugin-dir", "$PLUGIN",
          "--disallowedTools", "Artifact", "mcp__mail__send", "--settings", "$SETTINGS"}},
        {"sandboxed without the tool server, own servers, model, effort and resume", PermissionMode::AutoAccept,
         false, true, {http_server("mail", {"send", "delete"}), http_server("docs", {})}, {}, "claude-sonnet-9",
         "high", "sess-before", "acceptEdits",
         {"--model", "claude-sonnet-9", "--effort", "high", "--resume", "sess-before",
          "--mcp-config", "$MCP", "--strict-mcp-config", "--allowedTools", "mcp__docs", "mcp__mail",
          "--disallowedTools", "Artifact", "mcp__mail__delete", "mcp__mail__send", "--settings", "$SETTINGS"}},
        {"an option-like model and another engine's effort are left out", PermissionMode::Bypass, true, true, {},
         {skills}, "--dangerously-skip-permissions", "minimal", {}, "bypassPermissions",
         {"--mcp-config", "$MCP", "--strict-mcp-config", "--plugin-dir", "$PLUGIN", "--allowedTools", "mcp__tavlin",
          "--disallowedTools", "Artifact", "--settings", "$SETTINGS"}},
        {"skill folders without skills give no plugin", PermissionMode::Ask, false, false, {}, {no_skills}, {}, "max",
         {}, "default", {"--effort", "max", "--disallowedTools", "Artifact"}},
    };
    // clang-format on
    const mcp_native::NativeServer& server = running_tool_server();
    // The program's own secrets and what the user exported stay out of the session, whose model
    // runs commands.
    ScopedEnv model_key{"ANTHROPIC_API_KEY", "sk-ant-secret"};
    ScopedEnv program_token{"TAVLIN_MCP_TOKEN", "program-token"};
    ScopedEnv exported{"MY_SECRET", "exported-by-the-user"};
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        home.script(json::Json::array({{{"write", init_line("sess-args").dump()}}, {{"hang", true}}}));
        const std::string thread_id = "T-args-" + std::to_string(++run);
        agent::SessionOptions options = session_options(home.work(), thread_id);
        options.permission_mode = c.mode;
        options.sandboxed = c.sandboxed;
        options.tool_servers = c.servers;
        options.skill_dirs = c.skill_dirs;
        options.skill_set_name = "brell";
        options.model = c.model;
        options.reasoning_effort = c.effort;
        options.external_thread_id = c.resume;
        std::optional<mcp_native::Loopback> loopback;
        if (c.server_up) loopback = mcp_native::mint_loopback(TEST_WORKSPACE_ID, thread_id);
        ASSERT_EQ(loopback.has_value(), c.server_up);
        const std::string token = loopback ? loopback->token : "";
        auto session = start_loop(options, std::move(loopback), {"--lead"});
        ASSERT_TRUE(session->wait_for("cursor:sess-args"));
        const std::optional<FakeRun> recorded = read_fake_run(home.record());
        ASSERT_TRUE(recorded);
        const std::vector<std::string> argv = recorded->argv();

        const fs::path mcp = home.run_dir() / ("tavlin-mcp-" + thread_id + ".json");
        const fs::path plugin = home.run_dir() / ("tavlin-skills-" + thread_id);
        const fs::path settings = home.run_dir() / ("tavlin-settings-" + thread_id + ".json");
        std::vector<std::string> expected = {fake(),
                                             "--lead",
                                             "--print",
                                             "--input-format",
                                             "stream-json",
                                             "--output-format",
                                             "stream-json",
                                             "--verbose",
                                             "--include-partial-messages",
                                             "--setting-sources",
                                             "",
                                             "--permission-mode",
                                             c.mode_word,
                                             "--append-system-prompt",
                                             prompt_of("Work carefully.")};
        for (const std::string& word : c.tail) {
            if (word == "$MCP") {
                expected.push_back(mcp.string());
            } else if (word == "$PLUGIN") {
                expected.push_back(plugin.string());
            } else if (word == "$SETTINGS") {
                expected.push_back(settings.string());
            } else {
                expected.push_back(word);
            }
        }
        EXPECT_EQ(argv, expected);
        EXPECT_EQ(recorded->env("DISABLE_AUTOUPDATER"), "1");
        EXPECT_EQ(recorded->env("HOME"), home.home().string());
        for (const char* name : {"ANTHROPIC_API_KEY", "TAVLIN_MCP_TOKEN", "MY_SECRET"})
            EXPECT_EQ(recorded->env(name), std::nullopt) << name;
        EXPECT_EQ(recorded->env("PIP_USE_DEPRECATED"),
                  c.sandboxed ? std::optional<std::string>("legacy-certs") : std::nullopt);
        EXPECT_EQ(recorded->start["cwd"], home.work().string());
        // The token is on no command line; while the session runs it is live for this thread.
        for (const std::string& word : argv) {
            if (!token.empty()) {
                EXPECT_EQ(word.find(token), std::string::npos) << word;
            }
        }
        if (!token.empty()) {
            const std::optional<mcp_native::SessionCtx> ctx = server.registry->get(token);
            ASSERT_TRUE(ctx);
            EXPECT_EQ(ctx->thread_id, thread_id);
        }
        EXPECT_NE(mcp_native::read_scope_of(thread_id), nullptr);
        EXPECT_EQ(mcp_native::thread_sandboxed(thread_id), c.sandboxed);

        session->send(agent::command::Shutdown{});
        EXPECT_EQ(session->ended(), std::nullopt);
        // Everything the session made or registered is gone with it.
        EXPECT_FALSE(fs::exists(mcp));
        EXPECT_FALSE(fs::exists(settings));
        EXPECT_FALSE(fs::exists(plugin));
        EXPECT_FALSE(fs::exists(home.run_dir() / ("tavlin-hook-" + thread_id + ".header")));
        EXPECT_TRUE(fs::exists(skills / "review" / "SKILL.md"));
        if (!token.empty()) {
            EXPECT_FALSE(server.registry->get(token));
        }
        EXPECT_EQ(mcp_native::read_scope_of(thread_id), nullptr);
    }
}

TEST_F(ClaudeArgs, SessionFilesAreTheOwnersAloneAndGoOnSuccessAndFailure) {
    const mcp_native::NativeServer& server = running_tool_server();
    const fs::path skills_a = home.root() / "skills-a";
    const fs::path skills_b = home.root() / "skills-b";
    write_file(skills_a / "review" / "SKILL.md", "a\n");
    write_file(skills_b / "review" / "SKILL.md", "b\n");
    write_file(skills_b / "deploy" / "SKILL.md", "b\n");
    // A "SKILL.md" folder makes no skill.
    fs::create_directories(skills_b / "folder-skill" / "SKILL.md");

    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the engine dies" : "the session is shut down");
        const std::string thread_id = std::string("T-files-") + (fails ? "fail" : "ok");
        if (fails) {
            home.script(json::Json::array({{{"write", init_line("sess-files").dump()}},
                                           {{"read", true}},
                                           {{"stderr", "fatal: the engine broke"}},
                                           {{"exit", 3}}}));
        } else {
            home.script(json::Json::array({{{"write", init_line("sess-files").dump()}}, {{"hang", true}}}));
        }
        // A crashed run's file of the same name, readable by others, is replaced.
        claude::session_files_dir();
        write_file(home.run_dir() / ("tavlin-settings-" + thread_id + ".json"),
                   "left over from a crash, longer");
        ::chmod((home.run_dir() / ("tavlin-settings-" + thread_id + ".json")).c_str(), 0644);

        agent::SessionOptions options = session_options(home.work(), thread_id);
        options.sandboxed = true;
        options.skill_dirs = {skills_a, skills_b};
        options.skill_set_name = "";
        std::optional<mcp_native::Loopback> loopback =
            mcp_native::mint_loopback(TEST_WORKSPACE_ID, thread_id);
        ASSERT_TRUE(loopback);
        const std::string token = loopback->token;
        const std::uint16_t port = loopback->port;
        auto session = start_loop(options, std::move(loopback));
        ASSERT_TRUE(session->wait_for("cursor:sess-files"));

        const fs::path run = home.run_dir();
        EXPECT_EQ(mode_of(run), 0700u);
        const fs::path mcp = run / ("tavlin-mcp-" + thread_id + ".json");
        const fs::path settings = run / ("tavlin-settings-" + thread_id + ".json");
        const fs::path header = run / ("tavlin-hook-" + thread_id + ".header");
        const fs::path plugin = run / ("tavlin-skills-" + thread_id);
        for (const fs::path& file : {mcp, settings, header}) EXPECT_EQ(mode_of(file), 0600u) << file;
        EXPECT_EQ(read_file(mcp), R"({"mcpServers":{"tavlin":{"headers":{"Authorization":"Bearer )" + token +
                                      R"("},"type":"http","url":"http://127.0.0.1:)" + std::to_string(port) +
                                      R"(/mcp"}}})");
        EXPECT_EQ(read_file(header), "Authorization: Bearer " + token + "\n");
        const json::Json hook = {{"args",
                                  {"-s", "--max-time", "1800", "-X", "POST", "-H", "@" + header.string(),
                                   "-H", "Content-Type: application/json", "--data-binary", "@-",
                                   "http://127.0.0.1:" + std::to_string(port) + "/agent-approve"}},
                                 {"command", "curl"},
                                 {"timeout", 1800},
                                 {"type", "command"}};
        const json::Json expected_settings = {
            {"hooks",
             {{"PreToolUse",
               {{{"hooks", {hook}},
                 {"matcher",
                  "Read|Grep|Glob|Bash|Edit|Write|MultiEdit|NotebookEdit|WebFetch|WebSearch|Task"}}}}}},
            {"sandbox", security::claude_sandbox_settings()}};
        EXPECT_EQ(read_file(settings), expected_settings.dump());
        EXPECT_EQ(read_file(settings).find(token), std::string::npos);
        EXPECT_EQ(read_file(plugin / ".claude-plugin" / "plugin.json"),
                  R"({"description":"Tavlin project skills (per session).","name":"project-skills"})");
        // The first folder's skill of a name wins; a folder named SKILL.md is no skill.
        EXPECT_EQ(fs::read_symlink(plugin / "skills" / "review"), skills_a / "review");
        EXPECT_EQ(fs::read_symlink(plugin / "skills" / "deploy"), skills_b / "deploy");
        EXPECT_FALSE(fs::exists(fs::symlink_status(plugin / "skills" / "folder-skill")));

        if (fails) {
            session->send(agent::command::Turn{"go", {}, std::nullopt});
            EXPECT_EQ(session->ended(), "agent process exited:\nfatal: the engine broke");
        } else {
            session->send(agent::command::Shutdown{});
            EXPECT_EQ(session->ended(), std::nullopt);
        }
        for (const fs::path& made : {mcp, settings, header, plugin}) EXPECT_FALSE(fs::exists(made)) << made;
        EXPECT_TRUE(fs::exists(skills_a / "review" / "SKILL.md"));
        EXPECT_FALSE(server.registry->get(token));
    }
}

TEST_F(ClaudeArgs, AStartThatCannotSpawnReleasesWhatItMade) {
    const mcp_native::NativeServer& server = running_tool_server();
    const std::string thread_id = "T-nospawn";
    std::optional<mcp_native::Loopback> loopback = mcp_native::mint_loopback(TEST_WORKSPACE_ID, thread_id);
    ASSERT_TRUE(loopback);
    const std::string token = loopback->token;
    const fs::path missing = home.root() / "no-such-claude";
    auto shared = std::make_shared<std::optional<mcp_native::Loopback>>(std::move(loopback));
    RunningSession session([&, shared](agent::CommandReceiver commands, agent::EventSender events) {
        claude::claude_session_loop(missing, {}, session_options(home.work(), thread_id), std::move(commands),
                                    std::move(events), std::move(*shared));
    });
    const std::optional<std::string> error = session.ended();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("failed to spawn " + missing.string() + ": ")) << *error;
    EXPECT_TRUE(fs::is_empty(home.run_dir()));
    EXPECT_FALSE(server.registry->get(token));
    EXPECT_EQ(mcp_native::read_scope_of(thread_id), nullptr);
}

TEST_F(ClaudeArgs, AnUnwritableSettingsFileEndsTheStartButAnMcpConfigFailureOnlyWarns) {
    const std::string thread_id = "T-unwritable";
    home.script(json::Json::array({{{"write", init_line("sess-x").dump()}}, {{"hang", true}}}));
    // Folders where the files would go: neither can be made.
    fs::create_directories(home.run_dir() / ("tavlin-settings-" + thread_id + ".json") / "in-the-way");
    fs::create_directories(home.run_dir() / ("tavlin-mcp-" + thread_id + ".json") / "in-the-way");
    fs::permissions(home.run_dir(), fs::perms::owner_all);

    agent::SessionOptions options = session_options(home.work(), thread_id);
    options.tool_servers = {http_server("docs", {})};
    auto without_settings = start_loop(options, std::nullopt);
    ASSERT_TRUE(without_settings->wait_for("cursor:sess-x"));
    std::vector<std::string> argv = read_fake_run(home.record())->argv();
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--mcp-config"), argv.end());
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--settings"), argv.end());
    // The server's tools are still allowed by name; only its configuration is missing.
    const auto allowed = std::find(argv.begin(), argv.end(), "--allowedTools");
    ASSERT_NE(allowed, argv.end());
    EXPECT_EQ(*(allowed + 1), "mcp__docs");
    without_settings->send(agent::command::Shutdown{});
    EXPECT_EQ(without_settings->ended(), std::nullopt);

    options.sandboxed = true;
    auto with_settings = start_loop(options, std::nullopt);
    const std::optional<std::string> error = with_settings->ended();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with(
        "writing claude settings (approval hook + sandbox): creating claude tavlin-settings config: "))
        << *error;
    EXPECT_FALSE(read_fake_run(home.record(), 2));
}

TEST(ClaudeFiles, SessionFilesGoInThePrivateFolderOfTheAppData) {
    ClaudeHome home("cl-dir");
    EXPECT_EQ(claude::session_files_dir(), home.run_dir());
    EXPECT_EQ(mode_of(home.run_dir()), 0700u);
}

TEST(ClaudeFiles, SkillFoldersWithoutSkillsGiveNoPluginFolder) {
    ClaudeHome home("cl-skills");
    const fs::path run = claude::session_files_dir();
    const fs::path empty = home.root() / "empty";
    fs::create_directories(empty / "not-a-skill");
    EXPECT_FALSE(claude::materialize_skill_plugin(run, "T1", "x", {}));
    EXPECT_FALSE(claude::materialize_skill_plugin(run, "T1", "x", {empty, home.root() / "missing"}));
    EXPECT_FALSE(fs::exists(run / "tavlin-skills-T1"));
    // A plugin name of its own goes into the manifest.
    write_file(home.root() / "s" / "one" / "SKILL.md", "1\n");
    {
        std::optional<claude::TempPluginDir> plugin =
            claude::materialize_skill_plugin(run, "T1", "brell", {home.root() / "s"});
        ASSERT_TRUE(plugin);
        EXPECT_EQ(read_file(plugin->path() / ".claude-plugin" / "plugin.json"),
                  R"({"description":"Tavlin project skills (per session).","name":"brell"})");
    }
    EXPECT_FALSE(fs::exists(run / "tavlin-skills-T1"));
    EXPECT_TRUE(fs::exists(home.root() / "s" / "one" / "SKILL.md"));
}

// ---- The session loop on the fake engine ---------------------------------------------------

class ClaudeLoop : public ::testing::Test {
protected:
    ClaudeHome home{"cl-loop"};

    std::unique_ptr<RunningSession> start(const json::Json& steps,
                                          std::optional<std::string> resume = std::nullopt) {
        home.script(steps);
        agent::SessionOptions options = session_options(home.work(), "T-loop");
        options.external_thread_id = std::move(resume);
        return start_loop(std::move(options), std::nullopt);
    }
};

TEST_F(ClaudeLoop, ATurnIsOneLineWithItsPreambleTextAndAcceptableImages) {
    auto session = start(json::Json::array(
        {{{"write", init_line("sess-1").dump()}}, {{"read", true}}, {{"read", true}}, {{"hang", true}}}));
    ASSERT_TRUE(session->wait_for("cursor:sess-1"));
    session->send(agent::command::Turn{"Look at these",
                                       {"data:image/png;base64,iVBORw0KGgo=", "https://example.test/cat.png",
                                        "data:,raw-bytes", "data:image/gif;base64"},
                                       "Context: the build failed"});
    session->send(agent::command::Turn{"", {}, std::nullopt});
    // An approval decision has nothing to do here and is not written.
    session->send(agent::command::ApprovalDecision{"req-1", "accept"});
    ASSERT_TRUE(eventually([&] { return read_fake_run(home.record())->input.size() == 2; },
                           std::chrono::seconds(60)));
    const std::vector<std::string> input = read_fake_run(home.record())->input;
    EXPECT_EQ(
        input[0],
        R"({"message":{"content":[{"text":"Context: the build failed","type":"text"},)"
        R"({"text":"Look at these","type":"text"},)"
        R"({"source":{"data":"iVBORw0KGgo=","media_type":"image/png","type":"base64"},"type":"image"},)"
        R"({"source":{"data":"raw-bytes","media_type":"","type":"base64"},"type":"image"}],"role":"user"},)"
        R"("type":"user"})");
    EXPECT_EQ(input[1], R"({"message":{"content":[{"text":"","type":"text"}],"role":"user"},"type":"user"})");
    session->close_commands();
    EXPECT_EQ(session->ended(), std::nullopt);
}

TEST_F(ClaudeLoop, AStreamedTurnBecomesDeltasItemsAndACompletionWithUsage) {
    const json::Json bash_start = {
        {"type", "content_block_start"},
        {"index", 1},
        {"content_block", {{"type", "tool_use"}, {"id", "toolu_b"}, {"name", "Bash"}}}};
    const json::Json lines = json::Json::array({
        stream_line({{"type", "message_start"}, {"message", {{"id", "msg_1"}, {"model", "claude-x"}}}}),
        stream_line({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}}}}),
        stream_line({{"type", "content_block_delta"},
                     {"index", 0},
                     {"delta", {{"type", "text_delta"}, {"text", "Hel"}}}}),
        stream_line({{"type", "content_block_delta"},
                     {"index", 0},
                     {"delta", {{"type", "text_delta"}, {"text", "lo"}}}}),
        stream_line({{"type", "content_block_stop"}, {"index", 0}}),
        stream_line(bash_start),
        stream_line({{"type", "content_block_delta"},
                     {"index", 1},
                     {"delta", {{"type", "input_json_delta"}, {"partial_json", R"({"command":)"}}}}),
        stream_line({{"type", "content_block_delta"},
                     {"index", 1},
                     {"delta", {{"type", "input_json_delta"}, {"partial_json", R"("make"})"}}}}),
        stream_line({{"type", "content_block_stop"}, {"index", 1}}),
        {{"type", "user"},
         {"message",
          {{"content",
            {{{"type", "tool_result"},
              {"tool_use_id", "toolu_b"},
              {"is_error", true},
              {"content", "no"}}}}}}},
        {{"type", "result"},
         {"is_error", false},
         {"total_cost_usd", 0.25},
         {"usage",
          {{"input_tokens", 100},
           {"output_tokens", 20},
           {"cache_creation_input_tokens", 3},
           {"cache_read_input_tokens", 4}}}},
    });
    json::Json steps = json::Json::array({{{"write", init_line("sess-1").dump()}}, {{"read", true}}});
    steps.push_back({{"write", "not json at all"}});
    steps.push_back({{"write_bytes", claude::MAX_LINE_BYTES + 1}});
    for (const json::Json& line : lines) steps.push_back({{"write", line.dump()}});
    steps.push_back({{"hang", true}});
    auto session = start(steps);
    session->send(agent::command::Turn{"build it", {}, std::nullopt});
    ASSERT_TRUE(session->wait_for("turnCompleted"));
    const std::string cwd = home.work().string();
    const std::vector<std::string> expected = {
        "cursor:sess-1",
        R"({"kind":"turnStarted","turnId":"msg_1"})",
        R"({"delta":"Hel","itemId":"msg_1:0","kind":"textDelta","turnId":"msg_1"})",
        R"({"delta":"lo","itemId":"msg_1:0","kind":"textDelta","turnId":"msg_1"})",
        R"({"item":{"id":"msg_1:0","text":"Hello","type":"agentMessage"},"kind":"itemCompleted","turnId":"msg_1"})",
        R"({"item":{"command":"make","cwd":")" + cwd +
            R"(","exitCode":null,"id":"msg_1:1","output":null,"status":"inProgress","type":"command"},"kind":"itemStarted","turnId":"msg_1"})",
        R"({"item":{"command":"make","cwd":")" + cwd +
            R"(","exitCode":null,"id":"msg_1:1","output":null,"status":"failed","type":"command"},"kind":"itemCompleted","turnId":"msg_1"})",
        R"({"kind":"turnCompleted","status":"completed","turnId":"msg_1","usage":{"cacheReadTokens":4,"cacheWriteTokens":3,"inputTokens":100,"model":"claude-x","outputTokens":20,"reportedCostUsd":0.25,"totalTokens":127}})",
    };
    // The agent records write their own key order; compare them as values.
    const std::vector<std::string> got = session->agent_lines();
    ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].starts_with("cursor:")) {
            EXPECT_EQ(got[i], expected[i]);
        } else {
            EXPECT_EQ(json::Json::parse(got[i]), json::Json::parse(expected[i])) << got[i];
        }
    }
    session->send(agent::command::Shutdown{});
    EXPECT_EQ(session->ended(), std::nullopt);
}

TEST_F(ClaudeLoop, AnInterruptCompletesTheTurnInterruptedAndEndsTheSessionWell) {
    const json::Json started =
        stream_line({{"type", "message_start"}, {"message", {{"id", "msg_long"}, {"model", "m"}}}});
    for (const bool in_turn : {true, false}) {
        SCOPED_TRACE(in_turn ? "during a turn" : "before the turn started");
        json::Json steps = json::Json::array({{{"write", init_line("sess-i").dump()}}, {{"read", true}}});
        if (in_turn) steps.push_back({{"write", started.dump()}});
        steps.push_back({{"hang", true}});
        auto session = start(steps);
        session->send(agent::command::Turn{"run long", {}, std::nullopt});
        if (in_turn) {
            ASSERT_TRUE(session->wait_for("turnStarted"));
        } else {
            ASSERT_TRUE(eventually([&] { return read_fake_run(home.record())->input.size() == 1; },
                                   std::chrono::seconds(60)));
        }
        session->send(agent::command::Interrupt{});
        EXPECT_EQ(session->ended(), std::nullopt);
        std::vector<std::string> completions;
        for (const std::string& line : session->agent_lines()) {
            if (line.find("turnCompleted") != std::string::npos) completions.push_back(line);
        }
        if (in_turn) {
            ASSERT_EQ(completions.size(), 1u);
            EXPECT_EQ(
                json::Json::parse(completions[0]),
                json::Json::parse(
                    R"({"kind":"turnCompleted","status":"interrupted","turnId":"msg_long","usage":null})"));
        } else {
            EXPECT_TRUE(completions.empty());
        }
        // The child and its process group are gone.
        const int pid = read_fake_run(home.record())->start["pid"].get<int>();
        EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30)));
    }
}

TEST_F(ClaudeLoop, ClosedOutputAndUnreadableOutputEndTheSessionWithTheirError) {
    struct Case {
        std::string name;
        json::Json steps;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"exit with a standard error tail",
         json::Json::array({{{"stderr", "first"}}, {{"stderr", "  last words  "}}, {{"exit", 1}}}),
         "agent process exited:\nfirst\n  last words"},
        {"closed output with blank standard error",
         json::Json::array({{{"stderr", "   "}}, {{"close_stdout", true}}, {{"hang", true}}}),
         "agent process closed its stdout"},
        {"a line that is not UTF-8",
         json::Json::array({{{"write_hex", "7b2274797065223a22ff227d"}}, {{"hang", true}}}),
         "reading claude stdout: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = start(c.steps);
        EXPECT_EQ(session->ended(), c.error);
    }
}

TEST_F(ClaudeLoop, SilenceEndsTheSessionOnlyInTheMiddleOfATurn) {
    auto manual = std::make_shared<clock::ManualClock>(std::chrono::milliseconds(20));
    const clock::Scoped scoped(manual);
    const auto waited = [&] {
        std::chrono::milliseconds total{0};
        for (const auto wait : manual->waits()) total += wait;
        return total;
    };
    const json::Json started = stream_line({{"type", "message_start"}, {"message", {{"id", "msg_s"}}}});
    const json::Json result = {{"type", "result"}, {"is_error", false}};
    // Between turns: the engine is silent far longer than the limit, and the next turn still runs.
    auto idle = start(json::Json::array({{{"write", init_line("sess-s").dump()}},
                                         {{"read", true}},
                                         {{"write", started.dump()}},
                                         {{"write", result.dump()}},
                                         {{"read", true}},
                                         {{"write", started.dump()}},
                                         {{"write", result.dump()}},
                                         {{"hang", true}}}));
    idle->send(agent::command::Turn{"one", {}, std::nullopt});
    ASSERT_TRUE(idle->wait_for("turnCompleted"));
    const auto before = waited();
    ASSERT_TRUE(
        eventually([&] { return waited() - before > std::chrono::minutes(40); }, std::chrono::seconds(120)));
    idle->send(agent::command::Turn{"two", {}, std::nullopt});
    ASSERT_TRUE(eventually(
        [&] {
            idle->wait_for("no-such-event", std::chrono::seconds(1));
            int completed = 0;
            for (const std::string& line : idle->lines())
                completed += line.find("turnCompleted") != std::string::npos;
            return completed == 2;
        },
        std::chrono::seconds(120)));
    idle->send(agent::command::Shutdown{});
    EXPECT_EQ(idle->ended(), std::nullopt);

    // In a turn: the first tick past 15 minutes of silence kills the engine.
    auto stuck = start(json::Json::array({{{"write", init_line("sess-s").dump()}},
                                          {{"read", true}},
                                          {{"stderr", "thinking hard"}},
                                          {{"write", started.dump()}},
                                          {{"hang", true}}}));
    stuck->send(agent::command::Turn{"one", {}, std::nullopt});
    EXPECT_EQ(
        stuck->ended(),
        "the agent stopped responding (15 minutes without output): agent process exited:\nthinking hard");
    const int pid = read_fake_run(home.record())->start["pid"].get<int>();
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30)));
}

// ---- The output mapping --------------------------------------------------------------------

std::vector<std::string> replay(claude::ClaudeState& state, const std::vector<json::Json>& messages) {
    std::vector<std::string> lines;
    for (const json::Json& message : messages) {
        for (const agent::SessionEvent& event : claude::handle_message(state, message, "/work")) {
            if (const auto* cursor = std::get_if<agent::session_event::ExternalThreadId>(&event)) {
                lines.push_back("cursor:" + cursor->id);
            } else {
                lines.push_back(
                    json::Json::parse(std::get<agent::session_event::Event>(event).event.to_text()).dump());
            }
        }
    }
    return lines;
}

TEST(ClaudeMapping, ToolCallsBecomeTheirItems) {
    struct Case {
        std::optional<std::string> name;
        json::Json input;
        std::string item;
    };
    const std::string long_prompt = "\xc3\xa9" + std::string(100, 'p') + "\r\nsecond line";
    // clang-format off
    const std::vector<Case> cases = {
        {"Bash", {{"command", "ls -la"}}, R"({"command":"ls -la","cwd":"/work","exitCode":null,"id":"t:1","output":null,"status":"completed","type":"command"})"},
        {"Bash", nullptr, R"({"command":"","cwd":"/work","exitCode":null,"id":"t:1","output":null,"status":"completed","type":"command"})"},
        {"Edit", {{"file_path", "/w/a.cpp"}}, R"({"changes":[{"diff":"","kind":"update","path":"/w/a.cpp"}],"id":"t:1","status":"completed","type":"fileChange"})"},
        {"Write", {{"file_path", 7}}, R"({"changes":[{"diff":"","kind":"update","path":""}],"id":"t:1","status":"completed","type":"fileChange"})"},
        {"MultiEdit", {{"file_path", "m"}}, R"({"changes":[{"diff":"","kind":"update","path":"m"}],"id":"t:1","status":"completed","type":"fileChange"})"},
        {"NotebookEdit", json::Json::object(), R"({"changes":[{"diff":"","kind":"update","path":""}],"id":"t:1","status":"completed","type":"fileChange"})"},
        {"Update", {{"file_path", "u"}}, R"({"changes":[{"diff":"","kind":"update","path":"u"}],"id":"t:1","status":"completed","type":"fileChange"})"},
        {"Read", {{"file_path", "/w/b"}}, R"({"action":"read","id":"t:1","status":null,"target":"/w/b","type":"explore"})"},
        {"Glob", {{"pattern", "**/*.h"}}, R"({"action":"search","id":"t:1","status":null,"target":"**/*.h","type":"explore"})"},
        {"Grep", {{"pattern", "TODO"}, {"path", "src"}}, R"({"action":"search","id":"t:1","status":null,"target":"TODO","type":"explore"})"},
        {"LS", {{"path", "src"}}, R"({"action":"list","id":"t:1","status":null,"target":"src","type":"explore"})"},
        {"LS", {{"path", ""}}, R"({"action":"list","id":"t:1","status":null,"target":".","type":"explore"})"},
        {"LS", nullptr, R"({"action":"list","id":"t:1","status":null,"target":".","type":"explore"})"},
        {"WebSearch", {{"query", "c++ ranges"}}, R"({"id":"t:1","query":"c++ ranges","status":"completed","type":"webSearch"})"},
        {"WebFetch", {{"query", ""}, {"url", "https://example.test"}}, R"({"id":"t:1","query":"https://example.test","status":"completed","type":"webSearch"})"},
        {"TodoWrite", {{"todos", {{{"content", "a"}, {"status", "done"}}, {{"content", 1}}}}}, R"({"id":"t:1","items":[{"content":"a","status":"done"},{"content":"","status":""}],"type":"todos"})"},
        {"TodoWrite", {{"todos", "none"}}, R"({"id":"t:1","items":[],"type":"todos"})"},
        {"Task", {{"description", "Find it"}, {"subagent_type", "Explore"}}, R"({"description":"Find it","id":"t:1","type":"task"})"},
        {"Agent", {{"description", ""}, {"subagent_type", "Explore"}}, R"({"description":"Explore","id":"t:1","type":"task"})"},
        {"Task", {{"description", ""}, {"prompt", long_prompt}}, R"({"description":")" + ("\xc3\xa9" + std::string(79, 'p')) + R"(","id":"t:1","type":"task"})"},
        {"Task", {{"prompt", "\nafter a break"}}, R"({"description":"","id":"t:1","type":"task"})"},
        {"Task", json::Json::object(), R"({"description":"","id":"t:1","type":"task"})"},
        {"mcp__tavlin__ask_user", json::Json::object(), R"({"id":"t:1","server":"tavlin","status":"completed","tool":"ask_user","type":"mcpToolCall"})"},
        {"mcp__a__b__c", json::Json::object(), R"({"id":"t:1","server":"a","status":"completed","tool":"b__c","type":"mcpToolCall"})"},
        {"mcp__x", json::Json::object(), R"({"id":"t:1","server":"x","status":"completed","tool":"","type":"mcpToolCall"})"},
        {"mcp__", json::Json::object(), R"({"id":"t:1","server":"","status":"completed","tool":"","type":"mcpToolCall"})"},
        {"bash", {{"command", "ls"}}, R"({"id":"t:1","itemType":"bash","type":"other"})"},
        {std::nullopt, json::Json::object(), R"({"id":"t:1","itemType":"","type":"other"})"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.value_or("<none>") + " " + c.input.dump());
        EXPECT_EQ(json::Json::parse(item_text(claude::map_tool_item(c.name, c.input, "t:1", "/work"))),
                  json::Json::parse(c.item));
    }
}

TEST(ClaudeMapping, FinishedBlocksGiveItemsAndOnlyCallsThatCanBeRefusedFail) {
    EXPECT_FALSE(claude::finalize_block(BlockAccum{"", "", {}, {}, BlockKind::Text}, "t:0", "/work"));
    EXPECT_FALSE(claude::finalize_block(BlockAccum{"", "", {}, {}, BlockKind::Thinking}, "t:0", "/work"));
    EXPECT_EQ(json::Json::parse(item_text(
                  *claude::finalize_block(BlockAccum{"hm", "", {}, {}, BlockKind::Thinking}, "t:0", "/w"))),
              json::Json::parse(R"({"type":"reasoning","id":"t:0","summary":["hm"]})"));
    // Input that never arrived, or arrived broken, still gives the tool's item with its defaults.
    for (const std::string& broken : {std::string(), std::string(R"({"path":)")}) {
        EXPECT_EQ(
            json::Json::parse(item_text(*claude::finalize_block(
                BlockAccum{"", broken, "LS", "toolu_1", BlockKind::ToolUse}, "t:2", "/w"))),
            json::Json::parse(R"({"action":"list","id":"t:2","status":null,"target":".","type":"explore"})"));
    }
    EXPECT_EQ(claude::item_id("", 3), ":3");
    EXPECT_EQ(claude::item_id("msg", -1), "msg:-1");

    const std::vector<std::pair<std::string, bool>> kinds = {
        {"Bash", true},      {"Edit", true},       {"WebFetch", true}, {"Read", true},
        {"mcp__a__b", true}, {"TodoWrite", false}, {"Task", false},    {"Other", false}};
    for (const auto& [tool, fails] : kinds) {
        SCOPED_TRACE(tool);
        const agent::AgentItem item = claude::map_tool_item(tool, json::Json::object(), "t:1", "/w");
        const std::optional<agent::AgentItem> failed = claude::mark_item_failed(item);
        ASSERT_EQ(failed.has_value(), fails);
        if (fails) {
            EXPECT_EQ(json::Json::parse(item_text(*failed))["status"], "failed");
        }
    }
}

TEST(ClaudeMapping, UsageErrorTextsAndDataUrls) {
    EXPECT_FALSE(claude::map_usage(nullptr, "m", 1.0));
    const agent::TokenUsage usage = *claude::map_usage({{"input_tokens", -5},
                                                        {"output_tokens", 10.5},
                                                        {"cache_read_input_tokens", 18446744073709551615ull},
                                                        {"cache_creation_input_tokens", 2}},
                                                       std::nullopt, std::nullopt);
    EXPECT_EQ(
        json::Json::parse(usage.to_json().dump()),
        json::Json::parse(
            R"({"totalTokens":-3,"inputTokens":-5,"outputTokens":0,"cacheWriteTokens":2,"cacheReadTokens":0,"model":null,"reportedCostUsd":null})"));

    struct ErrorCase {
        json::Json message;
        std::optional<std::string> text;
    };
    const std::vector<ErrorCase> errors = {
        {{{"result", "  boom \n"}, {"error", "other"}}, "boom"},
        {{{"result", " \t"}, {"error", " bad key "}}, "bad key"},
        {{{"result", " "}, {"subtype", " error_max_turns "}}, "error max turns"},
        {{{"result", 5}, {"subtype", "success"}}, std::nullopt},
        {{{"subtype", "  "}}, std::nullopt},
        {json::Json::object(), std::nullopt},
    };
    for (const ErrorCase& c : errors) EXPECT_EQ(claude::result_error_message(c.message), c.text) << c.message;

    struct UrlCase {
        std::string url;
        std::optional<std::pair<std::string, std::string>> parts;
    };
    const std::vector<UrlCase> urls = {
        {"data:image/png;base64,iVBO,RK", std::pair<std::string, std::string>("image/png", "iVBO,RK")},
        {"data:,abc", std::pair<std::string, std::string>("", "abc")},
        {"data:text/plain,", std::pair<std::string, std::string>("text/plain", "")},
        {"data:image/png;base64", std::nullopt},
        {"https://example.test/a.png", std::nullopt},
        {"DATA:image/png,x", std::nullopt},
    };
    for (const UrlCase& c : urls) {
        const std::optional<claude::DataUrl> parsed = claude::parse_data_url(c.url);
        ASSERT_EQ(parsed.has_value(), c.parts.has_value()) << c.url;
        if (parsed) {
            EXPECT_EQ(std::make_pair(parsed->media_type, parsed->data), *c.parts) << c.url;
        }
    }
}

TEST(ClaudeMapping, MessagesAdvanceTheStateAsTheEngineStreams) {
    claude::ClaudeState state = claude::ClaudeState::from_resume("sess-1");
    const std::vector<std::string> got = replay(
        state,
        {
            // The resumed conversation's own id is no news; each new id is one cursor.
            init_line("sess-1"),
            {{"type", "system"},
             {"subtype", "status"},
             {"session_id", "sess-9"},
             {"claude_code_version", "9"}},
            init_line("sess-2"),
            init_line("sess-2"),
            // A result before any message start completes the empty turn, with its error.
            {{"type", "result"}, {"is_error", true}, {"result", " "}, {"subtype", "error_during_execution"}},
            // A delta for a block that never started is still shown; a message without an id
            // is the turn "turn".
            stream_line({{"type", "message_start"}, {"message", {{"model", 5}}}}),
            stream_line({{"type", "content_block_delta"},
                         {"index", 4},
                         {"delta", {{"type", "text_delta"}, {"text", "x"}}}}),
            stream_line({{"type", "content_block_stop"}, {"index", 4}}),
            stream_line(
                {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}}}}),
            stream_line({{"type", "content_block_delta"},
                         {"index", 0},
                         {"delta", {{"type", "thinking_delta"}, {"thinking", "hm"}}}}),
            stream_line(
                {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "signature_delta"}}}}),
            stream_line({{"type", "content_block_stop"}, {"index", 0}}),
            stream_line({{"type", "content_block_start"},
                         {"index", 1},
                         {"content_block", {{"type", "tool_use"}, {"id", "toolu_r"}, {"name", "Read"}}}}),
            stream_line({{"type", "content_block_stop"}, {"index", 1}}),
            // A read is asked for at its block's end and completed by its result; an unknown id
            // changes nothing.
            {{"type", "user"},
             {"message",
              {{"content",
                {{{"type", "tool_result"}, {"tool_use_id", "toolu_r"}, {"is_error", true}},
                 {{"type", "tool_result"}, {"tool_use_id", "toolu_unknown"}, {"is_error", true}}}}}}},
            stream_line({{"type", "ping"}}),
            {{"type", "assistant"}, {"message", {{"id", "msg_x"}}}},
            {{"type", "result"}, {"is_error", false}},
        });
    const std::vector<std::string> expected = {
        "cursor:sess-2",
        R"({"delta":"error during execution","itemId":":error","kind":"textDelta","turnId":""})",
        R"({"kind":"turnCompleted","status":"failed","turnId":"","usage":null})",
        R"({"kind":"turnStarted","turnId":"turn"})",
        R"({"delta":"x","itemId":"turn:4","kind":"textDelta","turnId":"turn"})",
        R"({"delta":"hm","itemId":"turn:0","kind":"reasoningDelta","turnId":"turn"})",
        R"({"item":{"id":"turn:0","summary":["hm"],"type":"reasoning"},"kind":"itemCompleted","turnId":"turn"})",
        R"({"item":{"action":"read","id":"turn:1","status":"inProgress","target":"","type":"explore"},"kind":"itemStarted","turnId":"turn"})",
        R"({"item":{"action":"read","id":"turn:1","status":"failed","target":"","type":"explore"},"kind":"itemCompleted","turnId":"turn"})",
        R"({"kind":"turnCompleted","status":"completed","turnId":"turn","usage":null})",
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(state.session_id, "sess-2");
    EXPECT_EQ(state.cli_version, "2.1.224");
    EXPECT_FALSE(state.turn_id);
    EXPECT_TRUE(state.tool_items.empty());
}

// Each call is kept once, as it ended: one refused by the gate as declined (never completed
// first), one the tool failed as failed, one that ran as completed, and one whose result never
// came as failed.
TEST(ClaudeMapping, EveryCallIsCompletedOnceWithWhatCameOfIt) {
    claude::ClaudeState state;
    state.refused = [](const std::string& tool_use_id, const std::string&) {
        return tool_use_id.starts_with("refused_");
    };
    struct Call {
        std::string id;
        std::string tool;
        json::Json input;
        // The tool result's is_error; none when no result comes.
        std::optional<bool> is_error;
        std::string status;
    };
    const std::vector<Call> calls = {
        {"refused_bash", "Bash", {{"command", "cat ~/.ssh/id_rsa"}}, true, "declined"},
        {"refused_read", "Read", {{"file_path", "~/.ssh/id_rsa"}}, true, "declined"},
        {"refused_grep", "Grep", {{"pattern", "BEGIN"}}, true, "declined"},
        {"refused_glob", "Glob", {{"pattern", "~/.ssh/*"}}, true, "declined"},
        {"refused_write", "Write", {{"file_path", "/etc/x"}}, true, "declined"},
        {"refused_mcp", "mcp__s__t", json::Json::object(), true, "declined"},
        {"failed_bash", "Bash", {{"command", "false"}}, true, "failed"},
        {"ran_read", "Read", {{"file_path", "a.md"}}, false, "completed"},
        {"ran_fetch", "WebFetch", {{"url", "https://example.test"}}, false, "completed"},
        {"unanswered_edit", "Edit", {{"file_path", "b.md"}}, std::nullopt, "failed"},
    };
    std::vector<json::Json> messages = {stream_line({{"type", "message_start"}, {"message", {{"id", "m"}}}})};
    json::Json results = json::Json::array();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call& call = calls[i];
        messages.push_back(
            stream_line({{"type", "content_block_start"},
                         {"index", i},
                         {"content_block", {{"type", "tool_use"}, {"id", call.id}, {"name", call.tool}}}}));
        messages.push_back(
            stream_line({{"type", "content_block_delta"},
                         {"index", i},
                         {"delta", {{"type", "input_json_delta"}, {"partial_json", call.input.dump()}}}}));
        messages.push_back(stream_line({{"type", "content_block_stop"}, {"index", i}}));
        if (call.is_error)
            results.push_back(
                {{"type", "tool_result"}, {"tool_use_id", call.id}, {"is_error", *call.is_error}});
    }
    messages.push_back({{"type", "user"}, {"message", {{"content", results}}}});
    messages.push_back({{"type", "result"}, {"is_error", false}});

    std::map<std::string, std::vector<std::string>> completed;
    std::map<std::string, std::vector<std::string>> started;
    for (const std::string& line : replay(state, messages)) {
        const json::Json event = json::Json::parse(line);
        if (!event.contains("item")) continue;
        const json::Json& item = event["item"];
        auto& seen = event["kind"] == "itemCompleted" ? completed : started;
        seen[item["id"].get<std::string>()].push_back(item["status"].get<std::string>());
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].id);
        const std::string id = claude::item_id("m", static_cast<std::int64_t>(i));
        EXPECT_EQ(started[id], std::vector<std::string>{"inProgress"});
        EXPECT_EQ(completed[id], std::vector<std::string>{calls[i].status});
    }
    EXPECT_TRUE(state.tool_items.empty());
}

// ---- Through the approval gate, with real curl -----------------------------------------------

class ClaudeGate : public ToolWorld {
protected:
    ClaudeHome claude_home{"cl-gate"};
    agent::AgentManager manager{pool, agent::DriverRegistry(std::nullopt, std::nullopt), shell()};
    fs::path project = claude_home.work();

    agent::ShellCallbacks shell() {
        agent::ShellCallbacks callbacks;
        callbacks.emit = [app = server.app](const agent::AgentEventEnvelope& envelope) {
            app->emit(agent::AGENT_EVENT, envelope.to_json());
        };
        return callbacks;
    }

    std::unique_ptr<RunningSession> start_hooked(const std::string& thread_id, const json::Json& hook_call,
                                                 bool sandboxed, agent::PermissionMode mode,
                                                 bool confined = false) {
        claude_home.script(json::Json::array(
            {{{"write", init_line("sess-gate").dump()}},
             {{"read", true}},
             {{"write", stream_line({{"type", "message_start"}, {"message", {{"id", "msg_g"}}}}).dump()}},
             {{"hook", hook_call}},
             {{"write", json::Json({{"type", "result"}, {"is_error", false}}).dump()}},
             {{"hang", true}}}));
        agent::SessionOptions options = session_options(project, thread_id);
        options.workspace_id = workspace_id;
        options.sandboxed = sandboxed;
        options.permission_mode = mode;
        options.read_scope = read_scope::ReadScope::restricted_to(project, {});
        options.confined = confined;
        if (confined) options.write_scope = {read_scope::normalize(project)};
        auto session = std::make_unique<RunningSession>(
            [options](agent::CommandReceiver commands, agent::EventSender events) mutable {
                claude::ClaudeCodeDriver(fake()).run_session(std::move(options), std::move(commands),
                                                             std::move(events));
            });
        session->send(agent::command::Turn{"go", {}, std::nullopt});
        return session;
    }

    json::Json hook_answer() {
        const std::optional<FakeRun> run = read_fake_run(claude_home.record());
        if (!run || run->hooks.empty() || run->hooks[0].empty()) return nullptr;
        return run->hooks[0][0];
    }
};

TEST_F(ClaudeGate, ASandboxedSessionsHookedReadOfAKeyIsDenied) {
    const fs::path key = claude_home.home() / ".ssh" / "id_rsa";
    write_file(key, "key\n");
    const std::string thread_id = new_thread();
    auto session = start_hooked(thread_id,
                                {{"tool_name", "Read"},
                                 {"tool_input", {{"file_path", "~/.ssh/id_rsa"}}},
                                 {"tool_use_id", "toolu_read"}},
                                true, agent::PermissionMode::Bypass);
    ASSERT_TRUE(session->wait_for("turnCompleted"));
    const json::Json answer = hook_answer();
    EXPECT_EQ(answer["exit"], 0);
    EXPECT_EQ(answer["answer"]["hookSpecificOutput"]["permissionDecision"], "deny");
    EXPECT_EQ(answer["answer"]["hookSpecificOutput"]["permissionDecisionReason"],
              "Blocked \u2014 secret, out of bounds for the agent");
    EXPECT_EQ(audit_rows(thread_id),
              std::vector<std::string>{"secret|" + read_scope::normalize(key).string() + "|deny|policy"});
    session->send(agent::command::Shutdown{});
    EXPECT_EQ(session->ended(), std::nullopt);
}

// Every process's command line now, joined.
std::string all_command_lines() {
    std::string all;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string line = read_file(entry.path() / "cmdline");
        for (char& c : line) {
            if (c == '\0') c = ' ';
        }
        all += line + "\n";
    }
    return all;
}

TEST_F(ClaudeGate, AnAskModeBashRaisesACardTheUserAnswersAndNoCommandLineHoldsTheToken) {
    const std::string thread_id = new_thread();
    auto session = start_hooked(
        thread_id,
        {{"tool_name", "Bash"}, {"tool_input", {{"command", "make test"}}}, {"tool_use_id", "toolu_bash"}},
        false, agent::PermissionMode::Ask);
    json::Json card;
    ASSERT_TRUE(eventually([&] {
        for (const json::Json& envelope : events.of(thread_id)) {
            if (envelope["event"]["kind"] == "approvalRequested") card = envelope["event"]["request"];
        }
        return !card.is_null();
    }));
    EXPECT_EQ(card["requestType"], "command");
    EXPECT_EQ(card["command"], "make test");
    EXPECT_EQ(status_of(thread_id), "waiting_approval");
    // While curl waits for the card, neither it nor the engine nor anything else names the token.
    const std::string header = read_file(claude_home.run_dir() / ("tavlin-hook-" + thread_id + ".header"));
    ASSERT_TRUE(header.starts_with("Authorization: Bearer "));
    const std::string token = std::string(text::trim(header.substr(22)));
    ASSERT_EQ(token.size(), 64u);
    const std::string command_lines = all_command_lines();
    EXPECT_NE(command_lines.find("/agent-approve"), std::string::npos) << "curl is not waiting";
    EXPECT_EQ(command_lines.find(token), std::string::npos);

    manager.respond_approval(thread_id, card["id"].get<std::string>(), "accept");
    ASSERT_TRUE(session->wait_for("turnCompleted"));
    const json::Json answer = hook_answer();
    EXPECT_EQ(answer["answer"]["hookSpecificOutput"]["permissionDecision"], "allow");
    EXPECT_EQ(answer["answer"]["hookSpecificOutput"]["permissionDecisionReason"], "Tavlin user decision");
    session->send(agent::command::Shutdown{});
    EXPECT_EQ(session->ended(), std::nullopt);
}

// A confined session (a project's heartbeat round) edits its project without a card, has no
// shell, and asks before it reads or writes beyond its project.
TEST_F(ClaudeGate, AConfinedSessionEditsItsProjectButHasNoShellAndAsksToReadOrWriteElsewhere) {
    write_file(project / "notes.md", "old\n");
    const fs::path elsewhere = claude_home.home() / "private" / "plans.md";
    write_file(elsewhere, "secret plans\n");
    const auto decided = [&](const json::Json& hook_call,
                             const std::function<void(const std::string&)>& card) {
        const std::string thread_id = new_thread();
        auto session = start_hooked(thread_id, hook_call, true, agent::PermissionMode::AutoAccept, true);
        if (card) card(thread_id);
        EXPECT_TRUE(session->wait_for("turnCompleted"));
        const std::optional<FakeRun> run = read_fake_run(claude_home.record());
        if (!run || run->hooks.empty() || run->hooks[0].empty()) return std::string("no hook answer");
        const std::vector<std::string> argv = run->argv();
        const auto off = std::find(argv.begin(), argv.end(), "--disallowedTools");
        EXPECT_EQ(std::vector<std::string>(off, std::min(off + 6, argv.end())),
                  (std::vector<std::string>{"--disallowedTools", "Artifact", "Bash", "Task", "WebFetch",
                                            "WebSearch"}));
        const json::Json output = run->hooks[0][0]["answer"]["hookSpecificOutput"];
        session->send(agent::command::Shutdown{});
        EXPECT_EQ(session->ended(), std::nullopt);
        return output["permissionDecision"].get<std::string>() + " " +
               output["permissionDecisionReason"].get<std::string>();
    };

    // The approval card the thread's events raised, once one is there; null when none came.
    const auto card_of = [&](const std::string& thread_id) {
        json::Json card;
        eventually([&] {
            for (const json::Json& envelope : events.of(thread_id)) {
                if (envelope["event"]["kind"] == "approvalRequested") card = envelope["event"]["request"];
            }
            return !card.is_null();
        });
        return card;
    };

    EXPECT_EQ(
        decided({{"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}, {"tool_use_id", "toolu_b"}}, {}),
        "deny Tavlin: this tool is switched off for its MCP server (Capabilities).");
    EXPECT_EQ(
        decided(
            {{"tool_name", "Edit"},
             {"tool_input",
              {{"file_path", (project / "notes.md").string()}, {"old_string", "old"}, {"new_string", "new"}}},
             {"tool_use_id", "toolu_e"}},
            {}),
        "allow Tavlin: in scope");
    EXPECT_EQ(decided({{"tool_name", "Read"},
                       {"tool_input", {{"file_path", elsewhere.string()}}},
                       {"tool_use_id", "toolu_r"}},
                      [&](const std::string& thread_id) {
                          const json::Json card = card_of(thread_id);
                          ASSERT_FALSE(card.is_null());
                          EXPECT_EQ(card["requestType"], "readOutsideScope");
                          manager.respond_approval(thread_id, card["id"].get<std::string>(), "decline");
                      }),
              "deny Tavlin user decision");
    const fs::path autostart = claude_home.home() / ".config" / "autostart" / "x.desktop";
    EXPECT_EQ(decided({{"tool_name", "Write"},
                       {"tool_input", {{"file_path", autostart.string()}, {"content", "Exec=/bin/true\n"}}},
                       {"tool_use_id", "toolu_w"}},
                      [&](const std::string& thread_id) {
                          const json::Json card = card_of(thread_id);
                          ASSERT_FALSE(card.is_null());
                          EXPECT_EQ(card["requestType"], "fileChange");
                          EXPECT_EQ(card["command"], "Write " + autostart.string());
                          EXPECT_EQ(status_of(thread_id), "waiting_approval");
                          manager.respond_approval(thread_id, card["id"].get<std::string>(), "decline");
                          const std::vector<std::string> audited = {"fileChange|Write " + autostart.string() +
                                                                    "|deny|user"};
                          EXPECT_TRUE(eventually([&] { return audit_rows(thread_id) == audited; }));
                      }),
              "deny Tavlin user decision");
}

}  // namespace
}  // namespace pelko::test
