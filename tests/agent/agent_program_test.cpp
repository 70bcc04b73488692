/*
 * Starts the real program as a separate process on a fresh database and drives its agent commands
 * over the socket, checking the answers, the rows and the files they leave. The fixture rows are
 * inserted directly with SQL, and a stub script stands in for the Codex engine, so no real engine
 * runs. The steps share one program and one database and build on each other: settings first, then
 * the project context file, then refused starts, and last a thread left running. Later checks rely
 * on what earlier steps stored, so their order matters.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "agent/agent.hpp"
#include "agent_world.hpp"
#include "support/ipc_events.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "util/json.hpp"

namespace pelko::agent {
namespace {

using Json = nlohmann::json;

TEST(AgentProgram, SettingsContextAndTranscriptWorkOverTheSocket) {
    const std::string url = test::fresh_database_url("agent_program");
    db::Pool pool = db::connect(url);
    const std::filesystem::path root = test::temp_dir("agp");
    const std::filesystem::path codex_bin = root / "bin" / "codex";
    std::filesystem::create_directories(codex_bin.parent_path());
    // The stub only has to exist and be executable. The temporary stream closes at the end of this
    // statement, so the script is fully written before its mode is changed.
    std::ofstream(codex_bin) << "#!/bin/sh\nexit 0\n";
    ::chmod(codex_bin.c_str(), 0755);

    // Gives the first cell as text, with null read as an empty string. It uses the test's own
    // pool, so it sees what the program has committed, not what the program claims.
    const auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("");
    };
    // The project row below is inserted by SQL, which makes no folder, so the folder is made here.
    // Its name must equal the slug 'shared', because a project without its own root lies at the
    // workspace root joined with the slug.
    const std::filesystem::path workspace_root = root / "ws";
    std::filesystem::create_directories(workspace_root / "shared");
    const std::string workspace =
        scalar("insert into workspaces (name, root_path) values ('W', $1) returning id",
               {db::param(workspace_root.string())});
    const std::string storage =
        scalar("insert into projects (workspace_id, name, slug) values ($1, 'Shared', 'shared') returning id",
               {db::param(workspace)});
    // The home project reaches its storage project through this channel: home_projects.channel_id
    // names the cached channel, whose space_project_id names the storage row. Without the cache
    // row the context commands could not find the folder.
    const std::string channel = scalar("select gen_random_uuid()");
    pool.acquire()->exec("insert into channel_cache (id, space_project_id) values ($1, $2)",
                         {db::param(channel), db::param(storage)});
    const std::string home = scalar(
        "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Road Map', "
        "'uid-1', $2) "
        "returning id",
        {db::param(workspace), db::param(channel)});

    // The Codex path points at the stub, while the Claude path is given no value; the claudeCode
    // start further down counts on that engine not being found.
    test::Program program({.env = {{"DATABASE_URL", url},
                                   {"PELKO_UNSAFE_ENV", "1"},
                                   {"PELKO_CODEX_BIN", codex_bin.string()},
                                   {"PELKO_CLAUDE_BIN", std::nullopt}}});
    ASSERT_TRUE(program.wait_ready()) << program.err();

    EXPECT_EQ(program.ipc("agent_binary_status").value,
              (Json{{"found", true}, {"path", codex_bin.string()}}));
    const Json catalog = program.ipc("agent_driver_catalog").value;
    // Must stop the test on a wrong size, because indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(catalog.size(), 2u);
    EXPECT_EQ(catalog[0]["kind"], "codex");
    EXPECT_EQ(catalog[0]["available"], true);
    EXPECT_EQ(catalog[1]["kind"], "claudeCode");
    EXPECT_EQ(catalog[0]["capabilities"]["reasoningEfforts"], (Json{"minimal", "low", "medium", "high"}));

    EXPECT_EQ(program.ipc("set_agent_defaults", {{"defaults", {{"driver", "codex"}, {"other", 1}}}}).value,
              nullptr);
    // The unknown key "other" was accepted but not kept, and the absent mode and model come back
    // as null. Comparing the dumped text also proves that there are no further keys.
    EXPECT_EQ(program.ipc("agent_defaults").value.dump(), R"({"driver":"codex","mode":null,"model":null})");
    EXPECT_FALSE(program.ipc("set_agent_defaults", {{"defaults", "codex"}}).ok);

    // A permission mode the sessions do not know is refused wherever a caller names one, and
    // nothing of the call is stored.
    const std::string modes = "unknown variant `yolo`, expected one of `ask`, `plan`, `autoAccept`, `bypass`";
    // The key is the top-level argument that the refusal names. For set_agent_defaults the bad
    // mode sits inside the defaults object, so the expected key is "defaults" and not "mode".
    const struct {
        std::string command;
        Json args;
        std::string key;
    } unknown_modes[] = {
        {"set_agent_defaults", {{"defaults", {{"driver", "claudeCode"}, {"mode", "yolo"}}}}, "defaults"},
        {"agent_start_thread",
         {{"homeProjectId", home}, {"message", "hi"}, {"images", Json::array()}, {"permissionMode", "yolo"}},
         "permissionMode"},
        {"agent_start_copelko_thread",
         {{"workspaceId", workspace},
          {"message", "hi"},
          {"images", Json::array()},
          {"permissionMode", "yolo"}},
         "permissionMode"},
    };
    for (const auto& c : unknown_modes) {
        const test::IpcAnswer refused = program.ipc(c.command, c.args);
        EXPECT_FALSE(refused.ok) << c.command;
        // For the second case the text begins: invalid args `permissionMode` for command
        // `agent_start_thread`: unknown variant `yolo`.
        EXPECT_EQ(refused.value,
                  fmt::format("invalid args `{}` for command `{}`: {}", c.key, c.command, modes));
    }
    // Still the codex defaults saved earlier: the refused call named claudeCode with the bad mode,
    // and not even its valid driver was kept.
    EXPECT_EQ(program.ipc("agent_defaults").value.dump(), R"({"driver":"codex","mode":null,"model":null})");
    EXPECT_EQ(scalar("select count(*) from agent_threads"), "0");

    // No context file exists yet, and that reads as empty text rather than as an error.
    EXPECT_EQ(program.ipc("agent_project_context_read", {{"homeProjectId", home}}).value, "");
    EXPECT_EQ(
        program.ipc("agent_project_context_write", {{"homeProjectId", home}, {"content", "# Road\n"}}).value,
        nullptr);
    // The name 'Road Map' becomes the folder road-map inside the storage project's folder. The
    // test made only "shared", so the write command must have created the levels below it.
    const std::filesystem::path agents_md = workspace_root / "shared" / "road-map" / ".agents" / "AGENTS.md";
    std::ifstream written(agents_md);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "# Road\n");
    EXPECT_EQ(program.ipc("agent_project_context_read", {{"homeProjectId", home}}).value, "# Road\n");
    // A well-formed UUID that no row has, so the lookup itself fails and not the parsing of the
    // id.
    const test::IpcAnswer unknown = program.ipc("agent_project_context_read",
                                                {{"homeProjectId", "6f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "home project not found: 6f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01");
    // A folder the user may not write into: the answer says why as well as where.
    std::filesystem::permissions(agents_md.parent_path(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::replace);
    // Only the folder is made read-only; the file's own mode is unchanged. Overwriting the file in
    // place would still succeed, so the refusal depends on the write needing a new entry in the
    // folder. The check needs an ordinary user, as root is not held back by these mode bits.
    const test::IpcAnswer read_only =
        program.ipc("agent_project_context_write", {{"homeProjectId", home}, {"content", "# Other\n"}});
    // Restored before the checks, so a failed expectation cannot leave the folder locked.
    std::filesystem::permissions(agents_md.parent_path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    EXPECT_FALSE(read_only.ok);
    EXPECT_EQ(read_only.value, "write " + agents_md.string() + ": Permission denied");
    // The refused write left the earlier content whole.
    EXPECT_EQ(program.ipc("agent_project_context_read", {{"homeProjectId", home}}).value, "# Road\n");
    const test::IpcAnswer no_thread = program.ipc(
        "agent_send_turn",
        {{"threadId", "01JNOSUCHTHREAD00000000000"}, {"message", "hi"}, {"images", Json::array()}});
    EXPECT_FALSE(no_thread.ok);
    EXPECT_EQ(no_thread.value, "agent thread 01JNOSUCHTHREAD00000000000 not found");

    // The mode "plan" is a known one, so the call gets past the argument check that stopped "yolo"
    // and fails on the missing engine instead.
    const test::IpcAnswer no_engine = program.ipc("agent_start_thread", {{"homeProjectId", home},
                                                                         {"message", "hi"},
                                                                         {"images", Json::array()},
                                                                         {"driver", "claudeCode"},
                                                                         {"permissionMode", "plan"}});
    EXPECT_FALSE(no_engine.ok);
    EXPECT_EQ(no_engine.value, "claude binary not found \u2014 install Claude Code to use this engine");
    // The engine is missed before a thread is stored, so a failed start leaves no empty thread
    // behind.
    EXPECT_EQ(scalar("select count(*) from agent_threads"), "0");

    // A thread a vanished session left running, with a card still open.
    const auto running_thread = [&](const std::string& id) {
        // Written straight to the database, so the program has no live session for the thread
        // although its row says running.
        create_thread(pool, id, storage, "codex", "Left running");
        set_thread_status(pool, id, "running", std::nullopt);
        return id;
    };
    const std::string thread = running_thread("01JLEFTRUNNING000000000000");
    insert_event(pool, thread,
                 AgentEvent{event::ApprovalRequested{"t", ApprovalRequest{"card", "command", "i"}}});

    // Must be subscribed before the transcript is read, because that read is what sends the events
    // checked below.
    test::EventsClient events(program.environment(), root / "events.jsonl");
    ASSERT_TRUE(events.wait_subscribed(program, pool, storage));
    const auto seen = [&](const std::string& thread_id) {
        std::vector<Json> mine;
        for (const Json& payload : events.agent_events()) {
            // Keeps only this thread's events, in order of arrival, so that events of other
            // threads cannot upset the counts.
            if (payload["threadId"] == thread_id) mine.push_back(payload);
        }
        return mine;
    };

    const Json transcript = program.ipc("agent_thread_events", {{"threadId", thread}}).value;
    // One event was stored, the open approval request; reading the transcript added a second that
    // cancels it, and the thread's row went from running to idle.
    ASSERT_EQ(transcript.size(), 2u);
    EXPECT_EQ(transcript[1]["kind"], "approvalResolved");
    EXPECT_EQ(transcript[1]["payload"]["decision"], "cancel");
    EXPECT_EQ(scalar("select status from agent_threads where id = $1", {db::param(thread)}), "idle");
    // The events reach the client separately from the command's answer, so they are waited for
    // instead of being read at once.
    ASSERT_TRUE(test::eventually([&] { return seen(thread).size() == 2; }));
    const std::vector<Json> told = seen(thread);
    EXPECT_EQ(told[0]["event"]["kind"], "approvalResolved");
    // The null eventId fits the transcript's count of two: the status change is announced but not
    // stored as an event of its own.
    EXPECT_EQ(told[1].dump(),
              R"({"event":{"error":null,"kind":"threadStatus","status":"idle"},"eventId":null,"threadId":")" +
                  thread + R"("})");
    // A second read finds nothing to repair and tells nobody.
    EXPECT_EQ(program.ipc("agent_thread_events", {{"threadId", thread}}).value.size(), 2u);
    // Reading an unknown thread gives an empty transcript, unlike agent_send_turn, which refuses
    // the same id.
    EXPECT_EQ(program.ipc("agent_thread_events", {{"threadId", "01JNOSUCHTHREAD00000000000"}}).value,
              Json::array());
}

}  // namespace
}  // namespace pelko::agent
