/*
 * Runs the real program against a fresh database and drives its skill commands over the socket.
 * The test first inserts the records the program needs, starts it and waits for the event client
 * to subscribe. It then creates, writes, imports and copies skills, and reads them back through
 * the two listing commands. Last, it polls for effects that arrive later: commits in the two
 * project repositories and a change event in the client's output file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/ipc_events.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "workspace/workspace.hpp"
#include "zip_writer.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Whether the repository at `repo` has committed `rel_path` at HEAD.
bool committed(const fs::path& repo, const std::string& rel_path) {
    const auto [status, out] = test::run_git({"-C", repo.string(), "ls-tree", "-r", "--name-only", "HEAD"});
    return status == 0 && out.find(rel_path + "\n") != std::string::npos;
}

// The names of every event the client printed.
std::vector<std::string> event_names(const fs::path& printed) {
    std::vector<std::string> names;
    std::ifstream file(printed);
    std::string line;
    while (std::getline(file, line)) {
        const Json message = Json::parse(line, nullptr, false);
        if (message.is_object() && message.contains("event")) names.push_back(message.value("event", ""));
    }
    return names;
}

TEST(SkillsProgram, SkillsAreWrittenImportedCopiedAndListedOverTheSocket) {
    const std::string url = test::fresh_database_url("skills_program");
    db::Pool pool = db::connect(url);
    const fs::path base = test::temp_dir("skp");
    const fs::path root = base / "ws";
    // Returns the first column of the first row, with SQL null turned into an empty string.
    const auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("");
    };

    // The records a signed-in machine holds: the user, the organisation's workspace, its Personal
    // space, and a Home project whose channel is anchored to a Space on this machine.
    scalar("insert into users (name, email) values ('Ada', 'ada@example.com') returning id");
    const std::string organization = workspace::ensure_organization(pool, "org_skills", "Skills").id;
    fs::create_directories(root);
    const std::string workspace_id =
        scalar("insert into workspaces (organization_id, name, root_path) values ($1, 'W', $2) returning id",
               {db::param(organization), db::param(root.string())});
    const workspace::Project personal =
        workspace::ensure_project(pool, workspace_id, workspace::PERSONAL_NAME, workspace::PERSONAL_SLUG);
    workspace::set_project_space(pool, personal.id, "personal", std::nullopt);
    const workspace::Project storage = workspace::ensure_project(pool, workspace_id, "Shared", "shared");
    // The same id goes into channel_cache and into the home project, and that pair is what ties
    // the project to the "shared" storage folder.
    const std::string channel = scalar("select gen_random_uuid()");
    pool.acquire()->exec("insert into channel_cache (id, space_project_id) values ($1, $2)",
                         {db::param(channel), db::param(storage.id)});
    const std::string home = scalar(
        "insert into home_projects (workspace_id, name, project_uid, channel_id) "
        "values ($1, 'Road Map', 'uid-road', $2) returning id",
        {db::param(workspace_id), db::param(channel)});

    test::Program program({.env = {{"DATABASE_URL", url}, {"PELKO_UNSAFE_ENV", "1"}}});
    ASSERT_TRUE(program.wait_ready()) << program.err();
    test::EventsClient events(program.environment(), base / "events.jsonl");
    // Must precede the skill commands, since an event sent before the subscription could be
    // missing from the output.
    ASSERT_TRUE(events.wait_subscribed(program, pool, storage.id));
    ASSERT_TRUE(program.ipc("ensure_wiki_context", {{"organizationId", organization}}).ok) << program.err();

    // Each personal command copies this object and adds its own keys, so one command's arguments
    // do not leak into the next.
    const Json personal_scope = {{"workspaceId", workspace_id}, {"scopeKind", "personal"}};
    Json create = personal_scope;
    create["name"] = "weekly-report";
    EXPECT_EQ(program.ipc("create_skill", create).value, "weekly-report");
    Json write = personal_scope;
    write["dir"] = "weekly-report";
    // The name in the front matter differs from the folder name on purpose, so that later checks
    // can tell which of the two a field carries.
    write["content"] = "---\nname: Weekly report\ndescription: Sums up the week.\n---\n\nSteps.\n";
    EXPECT_EQ(program.ipc("write_skill", write).value, nullptr);

    const fs::path archive = base / "research.zip";
    // The archive holds one top folder, which becomes the skill's folder, and a nested file whose
    // arrival is checked through the commit below.
    test::write_file(archive, test::make_zip({{"research/SKILL.md", "---\nname: Research\n---\n"},
                                              {"research/references/how.md", "how"}}));
    Json import = personal_scope;
    import["sourcePath"] = archive.string();
    import["kind"] = "zip";
    // Comparing the dumped text works because the JSON library keeps object keys in alphabetical
    // order, so "dir" comes before "name".
    EXPECT_EQ(program.ipc("import_skill", import).value.dump(), R"([{"dir":"research","name":"Research"}])");

    const test::IpcAnswer copied = program.ipc("copy_skill", {{"workspaceId", workspace_id},
                                                              {"fromScopeKind", "personal"},
                                                              {"fromDir", "weekly-report"},
                                                              {"toScopeKind", "project"},
                                                              {"toProjectId", home}});
    EXPECT_EQ(copied.value.dump(), R"({"dir":"weekly-report","name":"Weekly report"})");

    const test::IpcAnswer listed = program.ipc("list_skill_scopes", {{"workspaceId", workspace_id}});
    ASSERT_TRUE(listed.ok) << listed.value;
    // The copy must leave the source in place, so both skills are still personal; "Research" sorts
    // before "Weekly report".
    EXPECT_EQ(listed.value["personal"].size(), 2u);
    EXPECT_EQ(listed.value["personal"][0]["dir"], "research");
    EXPECT_EQ(listed.value["personal"][1]["name"], "Weekly report");
    // Asserted rather than expected, because the checks below index the first element and must not
    // run on an empty list.
    ASSERT_EQ(listed.value["projects"].size(), 1u);
    EXPECT_EQ(listed.value["projects"][0]["project_id"], home);
    EXPECT_EQ(listed.value["projects"][0]["skills"][0]["dir"], "weekly-report");

    const test::IpcAnswer slash =
        program.ipc("skill_slash_commands", {{"workspaceId", workspace_id}, {"homeProjectId", home}});
    ASSERT_TRUE(slash.ok) << slash.value;
    ASSERT_EQ(slash.value.size(), 13u);
    // The command joins the project's folder name and the skill's folder name: "Road Map" and
    // "weekly-report" give "/road-map:weekly-report". The project's skill must come first in the
    // list.
    EXPECT_EQ(slash.value[0], (Json{{"dir", "weekly-report"},
                                    {"name", "Weekly report"},
                                    {"description", "Sums up the week."},
                                    {"command", "/road-map:weekly-report"}}));

    // The watcher commits what landed in the two projects and tells the front end.
    const fs::path personal_root = root / "personal";
    // Commits happen in the background, so the three paths are polled together for up to 90
    // seconds. The personal skills are in one repository and the copied skill is in the storage
    // project's repository, under the home project's folder.
    EXPECT_TRUE(test::eventually(
        [&] {
            return committed(personal_root, ".agents/brell/skills/weekly-report/SKILL.md") &&
                   committed(personal_root, ".agents/brell/skills/research/references/how.md") &&
                   committed(root / "shared", "road-map/.agents/skills/weekly-report/SKILL.md");
        },
        std::chrono::seconds(90)));
    EXPECT_TRUE(test::eventually(
        [&] {
            // The file is read afresh on each poll, and one matching event is enough because
            // several changes may be reported separately.
            const std::vector<std::string> names = event_names(base / "events.jsonl");
            return std::count(names.begin(), names.end(), "capabilities://changed") > 0;
        },
        std::chrono::seconds(30)));
}

}  // namespace
}  // namespace pelko
