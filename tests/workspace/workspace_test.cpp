/*
 * Exercises the workspace registry against a real database, real folders and the git command line.
 * Tests on the fixture share a pool and a temporary root: most insert an organization and a
 * workspace row first, since projects hang from a workspace id, then call the registry functions
 * and check the returned records, the rows read back and, where folders matter, the disk. The last
 * test checks only how records are written as JSON and needs no database.
 */
#include "workspace/workspace.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

using test::run_git;

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        // GoogleTest builds a new fixture object for each test, so rows and folders made by one
        // test are not carried over in these members to the next.
        pool = db::connect(test::fresh_database_url("workspace_registry"));
        root = test::temp_dir("ws");
    }

    // A workspace row with its root folder, owned by a new organisation.
    workspace::Workspace make_workspace(const std::string& workos_org_id, const fs::path& folder) {
        // The organization id doubles as its name, which counts as a placeholder, so a second call
        // for the same organization reuses its row and adds another workspace to it.
        workspace::Organization org = workspace::ensure_organization(pool, workos_org_id, workos_org_id);
        fs::create_directories(folder);
        db::Lease connection = pool.acquire();
        db::Result result = connection->exec(
            R"(insert into workspaces (organization_id, name, root_path) values ($1, 'Workspace', $2) returning id, organization_id, name, root_path)",
            {db::param(org.id), db::param(folder.string())});
        return workspace::workspace_from_row(result, 0);
    }

    db::Pool pool;
    fs::path root;
};

TEST_F(Registry, OrganizationPlaceholderNameNeverOverwritesAStoredName) {
    EXPECT_EQ(workspace::ensure_organization(pool, "org_1", "org_1").name, "org_1");
    workspace::Organization named = workspace::ensure_organization(pool, "org_1", "Acme");
    EXPECT_EQ(named.name, "Acme");
    // A name equal to the organization id does not replace a stored one: after "Acme", passing
    // "org_1" still gives "Acme", while a real name such as "Acme Two" does replace it.
    workspace::Organization again = workspace::ensure_organization(pool, "org_1", "org_1");
    EXPECT_EQ(again.name, "Acme");
    EXPECT_EQ(again.id, named.id);
    EXPECT_EQ(workspace::ensure_organization(pool, "org_1", "Acme Two").name, "Acme Two");
}

TEST_F(Registry, LocalWorkspaceIsTheOldestOfTheOrganization) {
    workspace::Workspace first = make_workspace("org_a", root / "a1");
    make_workspace("org_a", root / "a2");
    EXPECT_EQ(workspace::local_workspace_id(pool, "org_a"), first.id);

    workspace::ensure_organization(pool, "org_empty", "org_empty");
    // An organization with a row but no workspace and one with no row at all must end in the same
    // error.
    for (const char* org : {"org_empty", "org_unknown"}) {
        try {
            workspace::local_workspace_id(pool, org);
            // Reached only when the call did not throw; the failure is not fatal, so the other
            // organization is still tried.
            ADD_FAILURE() << org;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "no local workspace for the session's organization");
        }
    }
}

TEST_F(Registry, EnsureProjectMakesFolderAndRepositoryOnMasterAndRenamesOnRepeat) {
    workspace::Workspace ws = make_workspace("org_p", root / "p");
    workspace::Project first = workspace::ensure_project(pool, ws.id, "Personal", "personal");
    fs::path folder = root / "p" / "personal";
    EXPECT_EQ(first.mode, workspace::ProjectMode::Managed);
    // A managed project stores no path of its own; its root is derived from the workspace root and
    // the slug, here root/p plus "personal".
    EXPECT_EQ(first.root_path, std::nullopt);
    EXPECT_EQ(workspace::project_root(ws, first), folder);
    // symbolic-ref reads the branch HEAD points to even when the repository has no commit yet.
    auto [status, head] = run_git({"-C", folder.string(), "symbolic-ref", "HEAD"});
    EXPECT_EQ(status, 0) << head;
    EXPECT_EQ(head, "refs/heads/master\n");

    // This folder is a marker: it must survive the second call, which shows that repeating does
    // not recreate the project folder.
    fs::create_directories(folder / "keep");
    // The slug identifies the project within its workspace, so the same slug with a new name
    // updates the existing row and keeps its id.
    workspace::Project renamed = workspace::ensure_project(pool, ws.id, "Mine", "personal");
    EXPECT_EQ(renamed.id, first.id);
    EXPECT_EQ(renamed.name, "Mine");
    EXPECT_TRUE(fs::exists(folder / "keep"));
    EXPECT_EQ(workspace::list_projects(pool, ws.id).size(), 1u);
}

TEST_F(Registry, EnsureProjectRefusesUnknownWorkspaceAndEscapingSlugsBeforeAnyFolder) {
    // The id is a well-formed UUID that matches no workspace row.
    EXPECT_THROW(workspace::ensure_project(pool, "00000000-0000-0000-0000-000000000000", "X", "x"), Error);

    workspace::Workspace ws = make_workspace("org_s", root / "s");
    for (const char* slug : {"..", "../outside", "a/b", ".git", ""}) {
        EXPECT_THROW(workspace::ensure_project(pool, ws.id, "X", slug), Error) << slug;
    }
    EXPECT_TRUE(fs::is_empty(root / "s"));
    // From root/s the slug "../outside" would resolve to root/outside, which the emptiness check
    // on root/s cannot see.
    EXPECT_FALSE(fs::exists(root / "outside"));
    EXPECT_TRUE(workspace::list_projects(pool, ws.id).empty());
}

TEST_F(Registry, ProjectsListInCreationOrderWithTheirOwnRoots) {
    workspace::Workspace ws = make_workspace("org_l", root / "l");
    workspace::Project managed = workspace::ensure_project(pool, ws.id, "One", "one");
    {
        // The block ends the lease before the next registry calls use the pool.
        db::Lease connection = pool.acquire();
        // Inserted directly because the project needs referenced mode and a path of its own, and
        // between the two ensure_project calls so that creation order puts it at index 1.
        connection->exec(
            R"(insert into projects (workspace_id, name, slug, mode, root_path) values ($1, 'Docs', 'docs', 'referenced', '/srv/docs'))",
            {db::param(ws.id)});
    }
    workspace::Project space = workspace::ensure_project(pool, ws.id, "General", "general");
    workspace::set_project_space(pool, space.id, "general", std::nullopt);

    std::vector<workspace::Project> projects = workspace::list_projects(pool, ws.id);
    ASSERT_EQ(projects.size(), 3u);
    EXPECT_EQ(projects[0].id, managed.id);
    EXPECT_EQ(projects[1].mode, workspace::ProjectMode::Referenced);
    // A referenced project gives its stored path unchanged, not root/l/docs.
    EXPECT_EQ(workspace::project_root(ws, projects[1]), fs::path("/srv/docs"));
    EXPECT_EQ(projects[2].space_kind, "general");
    EXPECT_EQ(workspace::get_project(pool, space.id).space_kind, "general");

    workspace::ProjectRepoRoot located = workspace::project_repo_root(pool, projects[1].id);
    EXPECT_EQ(located.folder, fs::path("/srv/docs"));
    EXPECT_EQ(located.workspace.id, ws.id);
}

TEST_F(Registry, SetProjectSpaceWithoutARowChangesNothing) {
    EXPECT_NO_THROW(workspace::set_project_space(pool, "00000000-0000-0000-0000-000000000001", "team",
                                                 "00000000-0000-0000-0000-000000000002"));
    // The update of a missing project is silent, so this lookup proves that it did not create the
    // row either.
    EXPECT_THROW(workspace::get_project(pool, "00000000-0000-0000-0000-000000000001"), Error);
}

TEST(RegistryRecords, NullOptionalsAreWrittenAsNullInOrder) {
    workspace::Workspace ws{"w", std::nullopt, "Workspace", "/r"};
    // The comparison is on the dumped text, so key order counts, and a null field must be written
    // rather than left out.
    EXPECT_EQ(ws.to_json().dump(),
              R"({"id":"w","organization_id":null,"name":"Workspace","root_path":"/r"})");
    workspace::Project project{"p",          "w",         "One", "one", workspace::ProjectMode::Managed,
                               std::nullopt, std::nullopt};
    EXPECT_EQ(
        project.to_json().dump(),
        R"({"id":"p","workspace_id":"w","name":"One","slug":"one","mode":"managed","root_path":null,"space_kind":null})");
}

}  // namespace
}  // namespace pelko
