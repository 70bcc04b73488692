/*
 * A history of 400 commits is recorded into Postgres while a trigger makes the server refuse one
 * chosen row, and afterwards without the trigger. The fixture creates the database, workspace and
 * project and writes the commits through libgit2. The test then runs the recording in a
 * transaction once for each kind of refusal, looks at the same connection for leftovers, and drops
 * the trigger before the next round. The closing part relies on those failed rounds having left
 * the tables empty, since the first read of the history has to record it whole.
 */
#include "index/history_rows.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>
#include <vector>

#include "core/db.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

// A project whose repository has a few hundred commits written through libgit2, enough for the
// recording to send its rows while it still compares trees.
class RecordingRows : public ::testing::Test {
protected:
    // A multiple of the 20 files, so that each file is changed by exactly 400 / 20 = 20 commits.
    static constexpr int COMMITS = 400;
    static constexpr int FAILING_COMMIT = 300;  // the one commit that changes "boom.md"

    void SetUp() override {
        pool = db::connect(test::fresh_database_url("history_rows"));
        const fs::path workspace_root = test::temp_dir("history_rows");
        std::string workspace_id;
        {
            // The lease ends with this block, so the connection is back in the pool before the
            // calls below ask the pool for one.
            db::Lease connection = pool.acquire();
            workspace_id =
                connection
                    ->exec(R"(insert into workspaces (name, root_path) values ('Rows', $1) returning id)",
                           {db::param(workspace_root.string())})
                    .text(0, 0);
        }
        const workspace::Workspace workspace = workspace::get_workspace(pool, workspace_id);
        const workspace::Project made = workspace::ensure_project(pool, workspace_id, "Rows", "rows");
        project_id = made.id;
        repo = git::open(workspace::project_root(workspace, made));
        write_history();
    }

    // Commit i changes "f-<i % 20>.md", and FAILING_COMMIT adds "boom.md" too.
    void write_history() {
        git_odb* odb = nullptr;
        git::check(git_repository_odb(&odb, repo.get()));
        // Holds the latest blob of each file. A tree is a full snapshot, so a commit has to list
        // the 19 files it leaves alone as well as the one it changes.
        std::vector<git_oid> files(20);
        git_oid boom;
        git::check(git_odb_write(&boom, odb, "boom\n", 5, GIT_OBJECT_BLOB));
        git_oid parent{};
        for (int i = 0; i < COMMITS; ++i) {
            // The number makes the content unique, so no commit leaves its file as it was. Commit
            // 23 writes "version 23" to f-3.md.
            const std::string content = "version " + std::to_string(i) + "\n";
            git::check(git_odb_write(&files[i % 20], odb, content.data(), content.size(), GIT_OBJECT_BLOB));
            git_treebuilder* builder = nullptr;
            git::check(git_treebuilder_new(&builder, repo.get(), nullptr));
            // The second condition leaves out files that have no blob yet: commit 3 lists f-0.md
            // to f-3.md, and from commit 19 on there are 20.
            for (int f = 0; f < 20 && f <= i; ++f) {
                const std::string name = "f-" + std::to_string(f) + ".md";
                git::check(
                    git_treebuilder_insert(nullptr, builder, name.c_str(), &files[f], GIT_FILEMODE_BLOB));
            }
            // The file stays in the later trees too. Were it listed in commit 300 alone, commit
            // 301 would delete it and be a second change of that path.
            if (i >= FAILING_COMMIT) {
                git::check(git_treebuilder_insert(nullptr, builder, "boom.md", &boom, GIT_FILEMODE_BLOB));
            }
            git_oid tree_id;
            git::check(git_treebuilder_write(&tree_id, builder));
            git_treebuilder_free(builder);
            git_tree* tree = nullptr;
            git::check(git_tree_lookup(&tree, repo.get(), &tree_id));
            git_signature* who = nullptr;
            git::check(git_signature_new(&who, "Bob", "bob@example.com", 1'000'000 + i, 0));
            git_commit* before = nullptr;
            // `before` stays null for the first commit, which is created with a parent count of 0
            // so that the null is not read.
            if (i > 0) git::check(git_commit_lookup(&before, repo.get(), &parent));
            const git_commit* parents[] = {before};
            const std::string message = "commit " + std::to_string(i);
            // Writes the new id into `parent`, the next round's parent, and moves HEAD. libgit2
            // demands that the first parent is the current tip, so the commits have to be made in
            // this order.
            git::check(git_commit_create(&parent, repo.get(), "HEAD", who, who, nullptr, message.c_str(),
                                         tree, i > 0 ? 1 : 0, parents));
            git_commit_free(before);
            git_signature_free(who);
            git_tree_free(tree);
        }
        git_odb_free(odb);
    }

    db::Pool pool;
    std::string project_id;
    git::Repository repo;
};

// A recording whose rows the server refuses, in the commits' copy or in the paths' copy sent while
// the trees are still being compared, fails whole: no row and no mark is left, the connection is
// back in its usual (blocking) mode and goes on serving, and the next reader records everything.
TEST_F(RecordingRows, RowsTheServerRefusesFailTheRecordingAndLeaveTheConnectionAsItWas) {
    struct Refusal {
        const char* table;
        const char* when;
    };
    // The rows are chosen for when they are sent: seq 5 near the start of the commits, seq 390
    // near the end, and "boom.md" among the paths, in one commit of the 400.
    for (const Refusal refusal :
         {Refusal{"history_commits", "new.seq = 5"}, Refusal{"history_commits", "new.seq = 390"},
          Refusal{"history_paths", "new.rel_path = 'boom.md'"}}) {
        SCOPED_TRACE(std::string(refusal.table) + " " + refusal.when);
        db::Lease connection = pool.acquire();
        // "or replace" is needed because the function outlives its round, while the trigger is
        // dropped at the end of each.
        connection->exec(R"(create or replace function refuse_row() returns trigger language plpgsql as $$
                            begin raise exception 'row refused'; end $$)");
        connection->exec(std::string("create trigger refuse before insert on ") + refusal.table +
                         " for each row when (" + refusal.when + ") execute function refuse_row()");
        EXPECT_THROW(
            db::transaction(*connection,
                            [&](db::Connection& held) { watcher::record_history(held, project_id, *repo); }),
            Error);
        // PQisnonblocking gives 0 for a blocking connection. The counts below go over this same
        // connection, and would fail if a copy were still open or the transaction still aborted.
        EXPECT_EQ(PQisnonblocking(connection->raw()), 0);
        EXPECT_EQ(connection->exec("select count(*) from history_commits").text(0, 0), "0");
        EXPECT_EQ(connection->exec("select count(*) from history_marks").text(0, 0), "0");
        connection->exec(std::string("drop trigger refuse on ") + refusal.table);
    }
    const std::vector<watcher::HistoryRow> boom = watcher::history_rows(pool, project_id, *repo, "boom.md");
    ASSERT_EQ(boom.size(), 1U);
    EXPECT_EQ(boom[0].message, "commit " + std::to_string(FAILING_COMMIT));
    // Commits 3, 23, 43 and so on up to 383 change f-3.md, which makes 20 rows.
    EXPECT_EQ(watcher::history_rows(pool, project_id, *repo, "f-3.md").size(), std::size_t{COMMITS / 20});
    db::Lease connection = pool.acquire();
    EXPECT_EQ(connection->exec("select count(*) from history_commits").text(0, 0), std::to_string(COMMITS));
    EXPECT_EQ(PQisnonblocking(connection->raw()), 0);
}

}  // namespace
}  // namespace pelko
