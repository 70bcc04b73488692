// The real headless program: an engine's turn in a Home project's thread calls a workspace tool
// over the native tool server it was handed, the cloud gets the project's task and the front
// end is told.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/fake_cloud.hpp"
#include "support/fake_engine_script.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/ipc_events.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

test::IpcAnswer tavlin_ipc(const test::Program& program, const std::string& command, const Json& args) {
    const test::Finished finished = test::run_tavlin({"ipc", command, args.dump()}, program.environment());
    if (finished.exit_code != 0) return {false, finished.err};
    return {true, Json::parse(finished.out)};
}

bool printed(const fs::path& file, const std::string& event) {
    std::ifstream lines(file);
    for (std::string line; std::getline(lines, line);) {
        const Json message = Json::parse(line, nullptr, false);
        if (message.is_object() && message.value("event", "") == event) return true;
    }
    return false;
}

TEST(WorkspaceToolsProgram, AnEngineTurnCreatesTheHomeProjectsTaskThroughTheNativeTools) {
    const std::string url = test::fresh_database_url("workspace_tools_program");
    db::Pool pool = db::connect(url);
    const fs::path base = test::temp_dir("wtp");
    const fs::path root = base / "ws";
    const auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("");
    };
    pool.acquire()->exec("insert into users (name, email) values ('Ann', 'ann@example.com')");
    const std::string organization = workspace::ensure_organization(pool, "org_tools", "Tools").id;
    const std::string workspace_id =
        scalar("insert into workspaces (organization_id, name, root_path) values ($1, 'W', $2) returning id",
               {db::param(organization), db::param(root.string())});
    const workspace::Project shared = workspace::ensure_project(pool, workspace_id, "Shared", "shared");
    fs::create_directories(root / "shared");
    ASSERT_EQ(test::run_git({"init", "-q", (root / "shared").string()}).first, 0);
    const std::string channel = scalar("select gen_random_uuid()");
    pool.acquire()->exec("insert into channel_cache (id, space_project_id) values ($1, $2)",
                         {db::param(channel), db::param(shared.id)});
    const std::string home = scalar(
        "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Launch Plan', "
        "'uid-launch', $2) returning id",
        {db::param(workspace_id), db::param(channel)});

    test::FakeIdentity identity;
    test::FakeCloud cloud;
    identity.set_exchange_org("org_tools");
    cloud.set_orgs({"org_tools"});
    cloud.set_org_name("Tools");
    cloud.http().on("GET", "/composio/connections", test::FakeResponse::json(200, R"({"connections": []})"));
    cloud.http().on("POST", "/tasks", test::FakeResponse::json(200, R"({"id":"task_1","name":"Digest"})"));

    test::EngineScript engine("wtp_engine");
    const Json operations = Json::array({{{"op", "connect"}},
                                         {{"op", "call"},
                                          {"name", "tasks_create"},
                                          {"arguments",
                                           {{"name", "Digest"},
                                            {"prompt", "Sum up the week"},
                                            {"trigger_mode", "schedule"},
                                            {"schedule", "0 9 * * 1"},
                                            {"max_runs", 4}}}},
                                         {{"op", "close"}}});
    engine.script(test::codex_turn_running_mcp_client(operations));
    std::map<std::string, std::optional<std::string>> env = {
        {"DATABASE_URL", url},
        {"PELKO_SESSION_STORE", "file"},
        {"PELKO_CODEX_BIN", test::EngineScript::binary().string()},
        {"PELKO_CLAUDE_BIN", test::EngineScript::binary().string()}};
    for (auto& [name, value] : engine.env()) env[name] = value;
    test::Program program(test::shell_options(identity, cloud, env));
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const test::IpcAnswer login = test::sign_in(program, identity);
    ASSERT_TRUE(login.ok) << login.value.dump() << program.err();

    const fs::path events_file = base / "events.jsonl";
    test::EventsClient events(program.environment(), events_file);
    ASSERT_TRUE(events.wait_subscribed(program, pool, shared.id));
    engine.forget_runs();

    const test::IpcAnswer started = tavlin_ipc(program, "agent_start_thread",
                                               {{"homeProjectId", home},
                                                {"message", "Set up the weekly digest"},
                                                {"images", Json::array()},
                                                {"driver", "codex"},
                                                {"model", "gpt-5"}});
    ASSERT_TRUE(started.ok) << started.value.dump() << program.err();
    const auto records = [&] {
        std::string all;
        for (const auto& entry : fs::directory_iterator(engine.folder() / "runs"))
            all += test::read_file(entry.path()) + "\n";
        return all;
    };
    ASSERT_TRUE(test::eventually([&] { return test::mcp_client_lines(engine).size() == 3; }, 120s))
        << records() << program.err();
    const std::vector<Json> lines = test::mcp_client_lines(engine);
    ASSERT_EQ(lines[1].value("ok", false), true) << lines[1];
    EXPECT_EQ(lines[1]["result"]["content"][0]["text"], R"({"id":"task_1","name":"Digest"})");

    // The program asks for its own nightly knowledge task of the home project on the way.
    std::vector<Json> sent;
    std::string all_bodies;
    for (const auto& request : cloud.http().requests("POST", "/tasks")) {
        all_bodies += request.body + "\n";
        const Json body = Json::parse(request.body);
        if (body.value("name", "") == "Digest") sent.push_back(body);
    }
    ASSERT_EQ(sent.size(), 1u) << all_bodies;
    EXPECT_EQ(sent[0], Json({{"name", "Digest"},
                             {"prompt", "Sum up the week"},
                             {"triggerMode", "schedule"},
                             {"schedule", "0 9 * * 1"},
                             {"timezone", nullptr},
                             {"runAt", nullptr},
                             {"maxRuns", 4},
                             {"triggerToolkitSlug", nullptr},
                             {"triggerSlug", nullptr},
                             {"triggerConfig", nullptr},
                             {"hitlMode", nullptr},
                             {"projectUid", "uid-launch"},
                             {"projectId", shared.id},
                             {"projectName", "Launch Plan"}}));
    EXPECT_TRUE(test::eventually([&] { return printed(events_file, "tasks://changed"); }, 60s))
        << program.err();
}

}  // namespace
}  // namespace pelko
