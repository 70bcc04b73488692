// The real program signed in to one of two organisations on one machine: organisation A with two
// workspaces, organisation B with one, each with its projects, home project, channel and thread.
// Every command that names a row of B by id answers as for an unknown id while A is signed in, and
// nothing of B changes; A's second workspace is reached like its first.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "workspace/repo.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every file below `root` but the repository's own, by path, with its content.
std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator();
         ++entry) {
        if (entry->path().filename() == ".git") {
            entry.disable_recursion_pending();
            continue;
        }
        const std::string rel = fs::relative(entry->path(), root).string();
        files[rel] = entry->is_regular_file() ? test::read_file(entry->path()) : "<folder>";
    }
    return files;
}

class OrganisationsProgram : public ::testing::Test {
protected:
    const std::string url = test::fresh_database_url("organisations_program");
    db::Pool pool = db::connect(url);
    const fs::path base = test::temp_dir("orgs");
    test::FakeIdentity identity;
    test::FakeCloud cloud;

    const std::string org_a = workspace::ensure_organization(pool, "org_a", "Alpha").id;
    const std::string org_b = workspace::ensure_organization(pool, "org_b", "Beta").id;
    const std::string wa = add_workspace(org_a, "a");
    const std::string wa2 = add_workspace(org_a, "a2");
    const std::string wb = add_workspace(org_b, "b");
    const std::string pa = add_project(wa, "notes", "a.md", "A's note\n");
    const std::string pa2 = add_project(wa2, "second", "two.md", "two\n");
    const std::string pb = add_project(wb, "secret", "plan.md", "B's plan\n");
    const std::string hb = scalar(
        "insert into home_projects (workspace_id, name, project_uid) values ($1, 'Secret', 'uid-secret') "
        "returning id",
        {db::param(wb)});
    const std::string cb = scalar(
        "insert into channels (home_project_id, type, system_prompt) values ($1, 'channel', 'B only') "
        "returning id",
        {db::param(hb)});
    const std::string tb = scalar(
        "insert into agent_threads (id, project_id, home_project_id, workspace_id, title) values "
        "('01JORGSBTHREAD000000000000', $1, $2, $3, 'Secret') returning id",
        {db::param(pb), db::param(hb), db::param(wb)});

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }
    std::string add_workspace(const std::string& organization, const std::string& folder) {
        fs::create_directories(base / folder);
        return scalar(
            "insert into workspaces (organization_id, name, root_path) values ($1, $2, $3) returning id",
            {db::param(organization), db::param(folder), db::param((base / folder).string())});
    }
    // A project with one document in its folder, and the folder's repository.
    std::string add_project(const std::string& workspace_id, const std::string& slug, const std::string& doc,
                            const std::string& text) {
        const std::string folder =
            scalar("select root_path from workspaces where id = $1", {db::param(workspace_id)});
        test::write_file(fs::path(folder) / slug / doc, text);
        const fs::path root = fs::path(folder) / slug;
        workspace::ensure_git_repo(root);
        EXPECT_EQ(test::run_git({"-C", root.string(), "add", "-A"}).first, 0);
        EXPECT_EQ(test::run_git({"-C", root.string(), "-c", "user.name=Ann", "-c",
                                 "user.email=ann@example.com", "commit", "-q", "-m", "first"})
                      .first,
                  0);
        return scalar("insert into projects (workspace_id, name, slug) values ($1, $2, $2) returning id",
                      {db::param(workspace_id), db::param(slug)});
    }
    // What of B's the database holds.
    std::string b_rows() {
        return scalar(
            "select (select string_agg(name || '/' || slug, ',') from projects where workspace_id = $1) || ' "
            "' || "
            "(select string_agg(name, ',') from home_projects where workspace_id = $1) || ' ' || "
            "(select system_prompt || ':' || seq from channels where id = $2) || ' ' || "
            "(select title || ':' || status from agent_threads where id = $3) || ' ' || "
            "(select count(*) from messages) || ' ' || (select count(*) from workspaces) || ' ' || "
            "(select count(*) from project_contexts)",
            {db::param(wb), db::param(cb), db::param(tb)});
    }
};

TEST_F(OrganisationsProgram, WhileOneOrganisationIsSignedInNothingOfTheOtherIsReached) {
    identity.set_exchange_org("org_a");
    cloud.set_orgs({"org_a"});
    cloud.set_org_name("Alpha");
    test::write_file(base / "outside" / "note.md", "outside\n");
    test::Program program(
        test::shell_options(identity, cloud, {{"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}}));
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const test::IpcAnswer login = test::sign_in(program, identity);
    ASSERT_TRUE(login.ok) << login.value.dump() << program.err();

    const std::string rows_before = b_rows();
    const std::map<std::string, std::string> files_before = files_below(base);
    const std::vector<std::string> history_before = test::commit_subjects(base / "b" / "secret");
    cloud.http().clear_requests();
    const std::pair<const char*, Json> calls[] = {
        // Workspaces and their projects.
        {"list_workspaces", {{"organizationId", org_b}}},
        {"create_workspace",
         {{"organizationId", org_b}, {"name", "Mine"}, {"rootPath", (base / "mine").string()}}},
        {"list_projects", {{"workspaceId", wb}}},
        {"create_project", {{"workspaceId", wb}, {"name", "Mine"}, {"slug", "mine"}}},
        {"rescan_workspace_files", {{"workspaceId", wb}}},
        {"list_files", {{"projectId", pb}}},
        // Documents.
        {"ensure_wiki_context", {{"organizationId", org_b}}},
        {"list_docs", {{"projectId", pb}}},
        {"read_doc_raw", {{"projectId", pb}, {"relPath", "plan.md"}}},
        {"write_doc_raw", {{"projectId", pb}, {"relPath", "plan.md"}, {"content", "mine"}}},
        {"create_doc", {{"projectId", pb}, {"dirRel", ""}, {"title", "Mine"}}},
        {"delete_doc", {{"projectId", pb}, {"relPath", "plan.md"}}},
        {"project_root", {{"projectId", pb}}},
        {"file_history", {{"projectId", pb}, {"relPath", "plan.md"}}},
        {"move_to_space", {{"fromProjectId", pa}, {"relPath", "a.md"}, {"toProjectId", pb}}},
        {"move_to_space", {{"fromProjectId", pb}, {"relPath", "plan.md"}, {"toProjectId", pa}}},
        {"channel_home_project_folder", {{"homeProjectId", hb}}},
        // Sources and imports.
        {"add_source", {{"workspaceId", wb}, {"path", (base / "outside").string()}}},
        {"reveal_source", {{"projectId", pb}}},
        {"import_external", {{"wikiProjectId", pb}, {"path", (base / "outside" / "note.md").string()}}},
        // Sync.
        {"sync_status", {{"projectId", pb}}},
        {"list_conflicts", {{"projectId", pb}}},
        {"sync_now", {{"projectId", pb}}},
        // Collections.
        {"list_collections", {{"projectId", pb}}},
        {"create_collection", {{"projectId", pb}, {"name", "Mine"}}},
        {"graph_project", {{"projectId", pb}}},
        // Capabilities and tool servers.
        {"list_skill_scopes", {{"workspaceId", wb}}},
        {"create_skill",
         {{"workspaceId", wa}, {"scopeKind", "project"}, {"projectId", hb}, {"name", "leak"}}},
        {"plugins_list", {{"workspaceId", wb}}},
        {"capabilities_suggestions", {{"homeProjectId", hb}}},
        {"mcp_list", {{"workspaceId", wb}}},
        // The cloud.
        {"publication_pages", {{"projectId", pb}}},
        // Home projects, apps, threads, channels and the inbox.
        {"list_home_projects", {{"workspaceId", wb}}},
        {"app_state_get", {{"scope", "project"}, {"ownerId", hb}, {"appSlug", "notes"}, {"namespace", "n"}}},
        {"agent_thread_events", {{"threadId", tb}}},
        {"channels_list_pins", {{"channelId", cb}}},
        {"inbox_attention", {{"workspaceId", wb}}},
    };
    // Each is refused as the lookup of an unknown id of its kind would be, naming a row of B's
    // that the call named.
    const std::map<std::string, std::string> not_found = {
        {wb, workspace::workspace_not_found(wb)}, {org_b, workspace::organization_not_found(org_b)},
        {pb, workspace::project_not_found(pb)},   {hb, workspace::home_project_not_found(hb)},
        {cb, workspace::channel_not_found(cb)},   {tb, workspace::thread_not_found(tb)},
    };
    for (const auto& [command, args] : calls) {
        const test::IpcAnswer answer = program.ipc(command, args);
        EXPECT_FALSE(answer.ok) << command << ": " << answer.value.dump();
        const auto named = std::find_if(not_found.begin(), not_found.end(), [&](const auto& entry) {
            return answer.value == entry.second && args.dump().find(entry.first) != std::string::npos;
        });
        EXPECT_NE(named, not_found.end()) << command << ": " << answer.value.dump();
    }
    EXPECT_EQ(b_rows(), rows_before);
    EXPECT_EQ(files_below(base), files_before);
    EXPECT_EQ(test::commit_subjects(base / "b" / "secret"), history_before);
    // Nothing of B's went to the cloud with A's session.
    for (const test::RecordedRequest& request : cloud.http().requests()) {
        for (const std::string& id : {wb, pb, hb, cb, tb})
            EXPECT_EQ((request.target + request.body).find(id), std::string::npos) << request.target;
    }

    // A's second workspace is reached like its first.
    const test::IpcAnswer projects = program.ipc("list_projects", {{"workspaceId", wa2}});
    ASSERT_TRUE(projects.ok) << projects.value.dump();
    ASSERT_EQ(projects.value.size(), 1u);
    EXPECT_EQ(projects.value[0]["id"], pa2);
    EXPECT_EQ(program.ipc("read_doc_raw", {{"projectId", pa2}, {"relPath", "two.md"}}).value, "two\n");

    // Switched to B, B's rows answer and A's are the unknown ones.
    const test::IpcAnswer switched = program.ipc("switch_organization", {{"workosOrgId", "org_b"}});
    ASSERT_TRUE(switched.ok) << switched.value.dump() << program.err();
    EXPECT_EQ(program.ipc("read_doc_raw", {{"projectId", pb}, {"relPath", "plan.md"}}).value, "B's plan\n");
    EXPECT_EQ(program.ipc("list_home_projects", {{"workspaceId", wb}}).value.size(), 1u);
    for (const std::string& workspace : {wa, wa2})
        EXPECT_EQ(program.ipc("list_projects", {{"workspaceId", workspace}}).value,
                  workspace::workspace_not_found(workspace));
    EXPECT_EQ(program.ipc("read_doc_raw", {{"projectId", pa}, {"relPath", "a.md"}}).value,
              workspace::project_not_found(pa));
    EXPECT_EQ(program.terminate(), 0);
}

}  // namespace
}  // namespace pelko
