/*
 * Drives the rescan_workspace_files command, and once wiki::reindex directly, against projects
 * that have both a git repository on disk and rows in the database. Most tests commit files
 * through watcher::process_change, empty the index, then run the command and check what was
 * rebuilt. The answer is a file count summed over the managed projects, or a failure that leaves
 * finished work in place. Commands have to be registered and the app state managed before a
 * handler runs, which the fixture's setup does for each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/ipc.hpp"
#include "core/state.hpp"
#include "formats/wiki.hpp"
#include "index/changes.hpp"
#include "watch/world.hpp"
#include "wiki/reindex.hpp"
#include "workspace/commands.hpp"

namespace pelko::test::watch {
namespace {

using Kind = watcher::ChangeOutcome::Kind;

class Rescan : public World {
protected:
    void SetUp() override {
        World::SetUp();
        // The handler is handed the app and the invocation but no pool, so the state that carries
        // the pool is registered before any command runs.
        app->manage(std::make_shared<AppState>(AppState{pool}));
        workspace::register_commands(registry);
    }

    // Takes the same route as a real call: looks the command up by name, then runs its handler
    // with a callback that stores the reply. The callback writes to a local by reference, so the
    // reply has to arrive before run_handler returns.
    ipc::Answer rescan(const std::string& workspace_id) {
        const ipc::Registry::Entry* entry = registry.find("rescan_workspace_files");
        EXPECT_NE(entry, nullptr);
        EXPECT_EQ(entry->mode, ipc::Mode::Async);
        ipc::Answer answer;
        ipc::Invocation invocation{"rescan_workspace_files",
                                   Json{{"workspaceId", workspace_id}},
                                   [&answer](ipc::Answer a) { answer = std::move(a); },
                                   {}};
        ipc::run_handler(*app, entry->handler, invocation);
        return answer;
    }

    // The change path starts with the project slug and is relative to the workspace root, so
    // "acme" and "b/c.txt" become "acme/b/c.txt". A failed ASSERT here leaves this helper, not the
    // calling test.
    void commit(const std::string& slug, const std::string& rel_path, const std::string& content) {
        write_file(root / slug / rel_path, content);
        ASSERT_EQ(watcher::process_change(pool, workspace, author, slug + "/" + rel_path).kind,
                  Kind::Indexed);
    }

    // Inserts the row directly and lets the database supply the id. The row goes to whatever the
    // workspace member holds at that moment, so a test can redirect it by assigning that member
    // first.
    workspace::Project add_referenced(const fs::path& outside) {
        db::Lease connection = pool.acquire();
        return workspace::project_from_row(
            connection->exec(
                R"(insert into projects (workspace_id, name, slug, mode, root_path) values ($1, 'Ref', 'ref', 'referenced', $2) returning id, workspace_id, name, slug, mode, root_path, space_kind)",
                {db::param(workspace.id), db::param(outside.string())}),
            0);
    }

    // Drops the file rows of all projects while the folders and commits stay, so rows found
    // afterwards must come from the rescan.
    void forget_index() {
        db::Lease connection = pool.acquire();
        connection->exec(R"(delete from files)");
    }

    ipc::Registry registry;
};

TEST_F(Rescan, SumsTheFilesReadFromHeadOverTheManagedProjects) {
    workspace::Project beta = workspace::ensure_project(pool, workspace.id, "Beta", "beta");
    commit("acme", "a.md", page("01J0000000000000000RESCAN1", "A"));
    commit("acme", "b/c.txt", "c");
    commit("acme", "d.md", "d");
    commit("beta", "e.md", "e");
    commit("beta", "f.md", "f");
    fs::path outside = temp_dir("rescan_ref");
    write_file(outside / "r.md", "outside");
    add_referenced(outside);
    forget_index();

    ipc::Answer answer = rescan(workspace.id);
    ASSERT_TRUE(answer.ok) << answer.value;
    // Three files in acme plus two in beta make 5; r.md in the referenced folder adds nothing.
    EXPECT_EQ(answer.value, 5);
    // JSON numbers compare equal across number types, so the type of the count is checked
    // separately.
    EXPECT_TRUE(answer.value.is_number_unsigned());
    EXPECT_EQ(watcher::list_files(pool, project.id).size(), 3u);
    EXPECT_EQ(watcher::list_files(pool, beta.id).size(), 2u);
    EXPECT_TRUE(indexed_as("b/c.txt", "c"));
    EXPECT_EQ(page_path("01J0000000000000000RESCAN1"), "a.md");
}

TEST_F(Rescan, EmptyAndReferencedOnlyWorkspacesAnswerZero) {
    workspace::Workspace empty = add_workspace(temp_dir("rescan_empty"));
    ipc::Answer none = rescan(empty.id);
    ASSERT_TRUE(none.ok) << none.value;
    EXPECT_EQ(none.value, 0);

    // A managed project without a commit reads nothing either.
    ipc::Answer fresh = rescan(workspace.id);
    ASSERT_TRUE(fresh.ok) << fresh.value;
    EXPECT_EQ(fresh.value, 0);

    // add_referenced reads this member, so the referenced project lands in the otherwise empty
    // workspace.
    workspace = empty;
    fs::path outside = temp_dir("rescan_ref_only");
    write_file(outside / "r.md", "outside");
    workspace::Project referenced = add_referenced(outside);
    ipc::Answer answer = rescan(empty.id);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, 0);
    EXPECT_TRUE(watcher::list_files(pool, referenced.id).empty());

    ipc::Answer bad = rescan("not-a-uuid");
    EXPECT_FALSE(bad.ok);
}

TEST_F(Rescan, ReindexAdoptsPlainSkillFilesCommittedElsewhere) {
    // The frontmatter has neither an id nor a type, and plain git commits it, so no indexing has
    // happened before reindex.
    write_file(folder / "tools" / "SKILL.md", "---\nname: tools\ndescription: Use the tools.\n---\nSteps.\n");
    ASSERT_EQ(git(folder, {"add", "tools/SKILL.md"}).first, 0);
    ASSERT_EQ(git(folder,
                  {"-c", "user.name=Git", "-c", "user.email=git@example.com", "commit", "-q", "-m", "plain"})
                  .first,
              0);

    EXPECT_EQ(wiki::reindex(pool, project.id), 1u);
    // Read back after the reindex, because adoption rewrites the file on disk; disk, repository
    // and index must then hold the same text.
    std::string adopted = read_file(folder / "tools" / "SKILL.md");
    std::optional<wiki::Frontmatter> frontmatter = wiki::parse_frontmatter(adopted);
    ASSERT_TRUE(frontmatter);
    EXPECT_TRUE(frontmatter->id);
    EXPECT_EQ(frontmatter->type, "skill");
    EXPECT_EQ(subjects().front(), "pelko: update tools/SKILL.md");
    EXPECT_EQ(committed("tools/SKILL.md"), adopted);
    EXPECT_TRUE(indexed_as("tools/SKILL.md", adopted));
}

TEST_F(Rescan, WithoutALocalUserTheRebuildStandsAndTheRescanFails) {
    commit("acme", "a.md", "a");
    forget_index();
    {
        // The user goes only after commit, which needs the author. The block gives the connection
        // back before the rescan starts.
        db::Lease connection = pool.acquire();
        connection->exec(R"(delete from users)");
    }
    ipc::Answer answer = rescan(workspace.id);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "no local identity — log in / complete onboarding first");
    EXPECT_TRUE(indexed_as("a.md", "a"));
}

TEST_F(Rescan, TheFirstFailingProjectEndsTheRescan) {
    workspace::ensure_project(pool, workspace.id, "Beta", "beta");
    workspace::Project gamma = workspace::ensure_project(pool, workspace.id, "Gamma", "gamma");
    commit("acme", "a.md", "a");
    commit("gamma", "g.md", "g");
    // With its folder gone beta fails. Acme comes before it and keeps its rebuilt row; gamma comes
    // after it and stays empty although g.md is committed.
    fs::remove_all(root / "beta");
    forget_index();

    ipc::Answer answer = rescan(workspace.id);
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(indexed_as("a.md", "a"));
    EXPECT_TRUE(watcher::list_files(pool, gamma.id).empty());
}

}  // namespace
}  // namespace pelko::test::watch
