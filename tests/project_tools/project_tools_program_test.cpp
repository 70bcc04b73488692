// The real headless program: an engine's turn in a Home project's panel thread calls the
// project tools over the native tool server it was handed; the project's folder moves in its
// storage repository and the front end is told, and the user's panel is told where to go.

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

// Runs the command line as a process of its own, in the program's environment so that it finds the
// running instance. A non-zero exit gives ok = false with the error output as a JSON string;
// otherwise the output is parsed as JSON.
test::IpcAnswer tavlin_ipc(const test::Program& program, const std::string& command, const Json& args) {
    const test::Finished finished = test::run_tavlin({"ipc", command, args.dump()}, program.environment());
    if (finished.exit_code != 0) return {false, finished.err};
    return {true, Json::parse(finished.out)};
}

// The payloads the front end got under `event`, in order.
std::vector<Json> payloads(const fs::path& file, const std::string& event) {
    std::vector<Json> found;
    std::ifstream lines(file);
    for (std::string line; std::getline(lines, line);) {
        // Parses without exceptions: a line that is not complete JSON, as when the file is read
        // while it is being written, gives a discarded value, fails is_object() and is skipped. A
        // caller that polls sees it on a later read.
        const Json message = Json::parse(line, nullptr, false);
        if (message.is_object() && message.value("event", "") == event)
            found.push_back(message.value("payload", Json()));
    }
    return found;
}

TEST(ProjectToolsProgram, AnEngineTurnRenamesItsProjectAndMovesThePanel) {
    const std::string url = test::fresh_database_url("project_tools_program");
    db::Pool pool = db::connect(url);
    const fs::path base = test::temp_dir("ptp");
    const fs::path root = base / "ws";
    // Falls back to an empty string for null; the statement must return at least one row.
    const auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("");
    };
    pool.acquire()->exec("insert into users (name, email) values ('Ann', 'ann@example.com')");
    const std::string organization = workspace::ensure_organization(pool, "org_tools", "Tools").id;
    const std::string workspace_id =
        scalar("insert into workspaces (organization_id, name, root_path) values ($1, 'W', $2) returning id",
               {db::param(organization), db::param(root.string())});
    // The slug "shared" is also the folder name under the workspace root, where the repository is
    // made next.
    const workspace::Project shared = workspace::ensure_project(pool, workspace_id, "Shared", "shared");
    fs::create_directories(root / "shared");
    ASSERT_EQ(test::run_git({"init", "-q", (root / "shared").string()}).first, 0);
    // The channel links the two projects: the home project points to it by channel_id, and
    // channel_cache points from it to the shared project. That is how launch-plan comes to be
    // stored in the shared repository.
    const std::string channel = scalar("select gen_random_uuid()");
    pool.acquire()->exec("insert into channel_cache (id, space_project_id) values ($1, $2)",
                         {db::param(channel), db::param(shared.id)});
    const std::string home = scalar(
        "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'launch-plan', "
        "'uid-launch', $2) returning id",
        {db::param(workspace_id), db::param(channel)});
    // The folder carries the home project's name, which is what the rename has to move.
    fs::create_directories(root / "shared" / "launch-plan");
    std::ofstream(root / "shared" / "launch-plan" / "plan.md") << "# Plan\n";
    const auto git = [&](std::vector<std::string> args) {
        // Puts -C and the repository in front, so each call runs there whatever the test's working
        // directory is.
        args.insert(args.begin(), {"-C", (root / "shared").string()});
        return test::run_git(args);
    };
    ASSERT_EQ(git({"add", "-A"}).first, 0);
    // The author is given on the command line, so the commit does not depend on the git
    // configuration of the machine.
    ASSERT_EQ(
        git({"-c", "user.name=Ann", "-c", "user.email=ann@example.com", "commit", "-q", "-m", "start"}).first,
        0);
    // The commits that touched the one file, under either folder name.
    const auto commits_of_plan = [&] {
        // Naming both paths after "--" keeps git from complaining about the one that is not in the
        // working tree. A move commit touches both paths but counts once. stoi stops at the line
        // break after the number.
        return std::stoi(
            git({"rev-list", "--count", "HEAD", "--", "launch-plan/plan.md", "beta-launch/plan.md"}).second);
    };

    test::FakeIdentity identity;
    test::FakeCloud cloud;
    // The same organization id as the one given to ensure_organization, so that identity, cloud
    // and database agree on one organization.
    identity.set_exchange_org("org_tools");
    cloud.set_orgs({"org_tools"});
    cloud.set_org_name("Tools");

    test::EngineScript engine("ptp_engine");
    // What the fake engine does in its turn. The navigation comes before the rename, because the
    // rename may end the session and nothing after it is certain to run.
    const Json operations = Json::array(
        {{{"op", "connect"}},
         {{"op", "call"}, {"name", "ui_navigate"}, {"arguments", {{"kind", "section"}, {"target", "wiki"}}}},
         {{"op", "call"}, {"name", "project_rename"}, {"arguments", {{"name", "Beta Launch"}}}},
         {{"op", "close"}}});
    engine.script(test::codex_turn_running_mcp_client(operations));
    // Both engine paths lead to the scripted binary, so neither driver starts a real engine.
    std::map<std::string, std::optional<std::string>> env = {
        {"DATABASE_URL", url},
        {"PELKO_SESSION_STORE", "file"},
        {"PELKO_CODEX_BIN", test::EngineScript::binary().string()},
        {"PELKO_CLAUDE_BIN", test::EngineScript::binary().string()}};
    // The script's own variables go in last and win over entries of the same name; they must be in
    // place before the program starts.
    for (auto& [name, value] : engine.env()) env[name] = value;
    test::Program program(test::shell_options(identity, cloud, env));
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const test::IpcAnswer login = test::sign_in(program, identity);
    ASSERT_TRUE(login.ok) << login.value.dump() << program.err();

    // The listener has to be subscribed before the thread starts, or the events of the turn could
    // pass unrecorded.
    const fs::path events_file = base / "events.jsonl";
    test::EventsClient events(program.environment(), events_file);
    ASSERT_TRUE(events.wait_subscribed(program, pool, shared.id));
    engine.forget_runs();

    // "codex" matches the kind of turn scripted above. The answer covers only the start of the
    // thread; the turn goes on by itself, so its effects are waited for below.
    const test::IpcAnswer started = tavlin_ipc(program, "agent_start_thread",
                                               {{"homeProjectId", home},
                                                {"message", "Show me the wiki and rename the project"},
                                                {"images", Json::array()},
                                                {"driver", "codex"},
                                                {"model", "gpt-5"}});
    ASSERT_TRUE(started.ok) << started.value.dump() << program.err();
    // Everything the engine's runs wrote down, used as the message when a check fails. It is empty
    // if no run has made the folder yet.
    const auto records = [&] {
        std::string all;
        if (!fs::is_directory(engine.folder() / "runs")) return all;
        for (const auto& entry : fs::directory_iterator(engine.folder() / "runs"))
            all += test::read_file(entry.path()) + "\n";
        return all;
    };
    // Renaming stops the project's live sessions, the calling one among them, so the agent may
    // never read the answer: what the turn did is what counts.
    ASSERT_TRUE(
        test::eventually([&] { return !payloads(events_file, "home://projects-changed").empty(); }, 120s))
        << records() << program.err();
    // The file must be under the new name and the old folder gone: a move, not a copy. "Beta
    // Launch" became the slug beta-launch, for the folder as well as for the name in the database.
    EXPECT_TRUE(fs::exists(root / "shared" / "beta-launch" / "plan.md"));
    EXPECT_FALSE(fs::exists(root / "shared" / "launch-plan"));
    EXPECT_EQ(commits_of_plan(), 2) << "the first commit and one move commit";
    EXPECT_EQ(scalar("select name from home_projects where id = $1", {db::param(home)}), "beta-launch");

    // No second wait is needed: the navigation was called before the rename, whose event has
    // already arrived.
    const std::vector<Json> moves = payloads(events_file, "ui://navigate");
    ASSERT_EQ(moves.size(), 1u) << records();
    EXPECT_EQ(moves[0]["kind"], "section");
    EXPECT_EQ(moves[0]["target"], "wiki");
    const std::vector<Json> lines = test::mcp_client_lines(engine);
    for (std::size_t i = 1; i < lines.size() && i < 3; ++i)
        EXPECT_EQ(lines[i].value("ok", false), true) << lines[i];
}

}  // namespace
}  // namespace pelko
