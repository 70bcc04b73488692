#include <fmt/format.h>
#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "formats/relpath.hpp"
#include "index/watcher_commit.hpp"
#include "support/fake_blob_store.hpp"
#include "support/keys_checked.hpp"
#include "sync/blobs.hpp"
#include "sync/pull_world.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "util/sha256.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using sync::PullOutcome;
using test::PullWorld;
using test::read_file;

using Paths = std::vector<std::string>;

class Pull : public PullWorld {
protected:
    // While on, each statement that writes files rows waits a moment before it ends, so a pull's
    // rows commit well after its files are written and another writer can step in between.
    void slow_rows(bool on) {
        db::Lease connection = pool.acquire();
        if (!on) {
            connection->exec(R"(drop trigger slow_rows on files)");
            return;
        }
        connection->exec(
            R"(create or replace function slow_rows() returns trigger language plpgsql as $$ begin perform pg_sleep(1.5); return null; end $$)");
        connection->exec(
            R"(create trigger slow_rows after insert or update on files for each statement execute function slow_rows())");
    }
};

TEST_F(Pull, EmptyRepositoryAdoptsTheRemoteHistoryWithRowsAndFiles) {
    mate_commit({{"a.md", "alpha\n"}, {"docs/b.md", "beta\n"}});

    PullOutcome outcome = pull();

    EXPECT_EQ(outcome.kind, PullOutcome::Kind::Pulled);
    EXPECT_EQ(outcome.paths, (Paths{"a.md", "docs/b.md"}));
    EXPECT_EQ(read_file(folder / "docs/b.md"), "beta\n");
    EXPECT_EQ(git({"rev-parse", "HEAD"}), remote_git({"rev-parse", "master"}));
    EXPECT_EQ(git({"reflog", "-1", "--format=%gs"}), "pelko: sync (adopt)");
    EXPECT_EQ(last_commit("docs/b.md"), git({"rev-parse", "HEAD"}));
}

TEST_F(Pull, RemoteWithoutTheBranchIsUpToDateAndForgetsTheLastSyncedCommit) {
    EXPECT_EQ(pull().kind, PullOutcome::Kind::UpToDate) << "no commits on either side";

    commit("a.md", "alpha\n");
    db::Lease(pool.acquire())
        ->exec(R"(update projects set last_synced_commit = 'x' where id = $1)", {db::param(project.id)});
    EXPECT_EQ(pull().kind, PullOutcome::Kind::UpToDate);
    EXPECT_EQ(last_synced_commit(), std::nullopt);
}

TEST_F(Pull, RemoteEqualToTheLocalHeadFetchesNothing) {
    commit("a.md", "alpha\n");
    push();
    std::size_t before = host->requests();

    EXPECT_EQ(pull().kind, PullOutcome::Kind::UpToDate);
    // One listing of the references (libgit2 asks once without, once with the credentials).
    EXPECT_LE(host->requests() - before, 2u);
}

TEST_F(Pull, FastForwardRewritesRowsOfChangedFilesAndDropsDeletedOnes) {
    commit("a.md", "alpha\n");
    commit("gone.md", "bye\n");
    push();
    mate_sync();
    mate_commit({{"a.md", "alpha 2\n"}, {"gone.md", std::nullopt}, {"new.md", "new\n"}});
    std::size_t listings = host->anonymous_listings();

    PullOutcome outcome = pull();

    EXPECT_EQ(host->anonymous_listings() - listings, 1u) << "the fetch reuses the listing's connection";
    EXPECT_EQ(outcome.kind, PullOutcome::Kind::Pulled);
    EXPECT_EQ(outcome.paths, (Paths{"a.md", "gone.md", "new.md"}));
    EXPECT_FALSE(fs::exists(folder / "gone.md"));
    EXPECT_EQ(read_file(folder / "a.md"), "alpha 2\n");
    EXPECT_FALSE(watcher::get_indexed_file(pool, project.id, "gone.md"));
    EXPECT_EQ(last_commit("new.md"), remote_git({"rev-parse", "master"}));
    EXPECT_EQ(git({"rev-parse", "HEAD"}), remote_git({"rev-parse", "master"}));
}

// What a pull of the remote's own head writes is at the remote, and pending no more; a merge made
// here, and the local change it joins, wait for the push.
TEST_F(Pull, RowsOfTheRemotesHeadAreSyncedAsPulledWhileAMergeWaitsForThePush) {
    commit("a.md", "alpha\n");
    push();
    mate_sync();
    mate_commit({{"a.md", "alpha 2\n"}, {"new.md", "new\n"}});
    EXPECT_EQ(pull().kind, PullOutcome::Kind::Pulled);
    EXPECT_EQ(sync::pending_count(pool, project.id), 0) << "fast-forward";

    mate_commit({{"theirs.md", "t\n"}});
    commit("ours.md", "o\n");
    EXPECT_EQ(pull().kind, PullOutcome::Kind::Pulled);
    EXPECT_EQ(git({"log", "-1", "--format=%s"}), "pelko: sync");
    EXPECT_EQ(sync::pending_count(pool, project.id), 2) << "ours.md and theirs.md, at the merge";
    push();
    EXPECT_EQ(sync::pending_count(pool, project.id), 0);
}

// A large pull writes its files rows without their key checks, a window its transaction closes:
// the rows land as a checked write lands them, and every connection it may have given back checks
// keys again, so a files row naming no project is still refused.
TEST_F(Pull, ALargePullsRowsLandAsCheckedAndLeaveKeysCheckedAfterwards) {
    ASSERT_EQ(db::Lease(pool.acquire())->exec("show is_superuser").text(0, 0), "on")
        << "only a superuser's session may leave the checks out";
    commit("kept.md", "kept\n");
    commit("notes/changed.md", "old\n");
    push();
    mate_sync();
    std::vector<std::pair<std::string, std::optional<std::string>>> files{{"notes/changed.md", "new\n"}};
    for (int index = 0; index < 400; ++index)
        files.emplace_back(fmt::format("notes/f{}/doc-{}.md", index / 100, index),
                           fmt::format("doc {}\n", index));
    mate_commit(files);

    ASSERT_EQ(pull().kind, PullOutcome::Kind::Pulled);

    const std::string head = remote_git({"rev-parse", "master"});
    EXPECT_EQ(watcher::list_files(pool, project.id).size(), 402u);
    for (const std::string path : {"notes/changed.md", "notes/f0/doc-0.md", "notes/f3/doc-399.md"}) {
        std::optional<watcher::IndexedFile> row = watcher::get_indexed_file(pool, project.id, path);
        ASSERT_TRUE(row) << path;
        EXPECT_EQ(row->content_hash, sha256::hex_digest(read_file(folder / path))) << path;
        EXPECT_EQ(row->last_commit, head) << path;
    }
    EXPECT_NE(last_commit("kept.md"), head);
    test::expect_keys_checked(pool);
}

// A large pull's rows are written as synced both ways they may go in: copied, when every one is
// new, and as upserts, when a row stands at one of the paths.
TEST_F(Pull, ALargePullOfTheRemotesHeadLeavesNoRowPending) {
    commit("kept.md", "kept\n");
    push();
    mate_sync();
    for (const bool row_stands : {false, true}) {
        std::vector<std::pair<std::string, std::optional<std::string>>> files;
        if (row_stands) files.emplace_back("kept.md", "kept 2\n");
        for (int index = 0; index < 300; ++index)
            files.emplace_back(fmt::format("notes/{}/doc-{}.md", row_stands, index),
                               fmt::format("doc {}\n", index));
        mate_commit(files);

        ASSERT_EQ(pull().kind, PullOutcome::Kind::Pulled) << row_stands;
        const std::string head = remote_git({"rev-parse", "master"});
        EXPECT_EQ(sync::pending_count(pool, project.id), 0) << row_stands;
        EXPECT_EQ(synced_commit(fmt::format("notes/{}/doc-299.md", row_stands)), head) << row_stands;
    }
    EXPECT_EQ(synced_commit("kept.md"), last_commit("kept.md"));
}

// The rows are written while the checkout runs: a failure of the rows keeps the branch where it
// was, and the next pull brings the branch and the rows over the files already written.
TEST_F(Pull, RowsThatFailKeepTheBranchAndTheNextPullBringsBranchAndRows) {
    commit("a.md", "alpha\n");
    push();
    mate_sync();
    mate_commit({{"a.md", "alpha 2\n"}, {"new.md", "new\n"}});
    const std::string before = git({"rev-parse", "HEAD"});
    auto exec = [&](const char* sql) { db::Lease(pool.acquire())->exec(sql); };
    exec(
        R"(create function refuse_rows() returns trigger language plpgsql as $$ begin raise exception 'rows refused'; end $$)");
    exec(R"(create trigger refuse_rows before insert on files for each row execute function refuse_rows())");

    try {
        pull();
        ADD_FAILURE() << "the pull went through without its rows";
    } catch (const Error& e) {
        EXPECT_NE(full_message(e).find("rows refused"), std::string::npos) << full_message(e);
    }
    EXPECT_EQ(git({"rev-parse", "HEAD"}), before);
    EXPECT_FALSE(watcher::get_indexed_file(pool, project.id, "new.md"));

    exec(R"(drop trigger refuse_rows on files)");
    EXPECT_EQ(pull().kind, PullOutcome::Kind::Pulled);
    EXPECT_EQ(git({"rev-parse", "HEAD"}), remote_git({"rev-parse", "master"}));
    EXPECT_EQ(read_file(folder / "new.md"), "new\n");
    EXPECT_EQ(read_file(folder / "a.md"), "alpha 2\n");
    EXPECT_EQ(last_commit("new.md"), remote_git({"rev-parse", "master"}));
    EXPECT_EQ(last_commit("a.md"), remote_git({"rev-parse", "master"}));
    EXPECT_EQ(git({"status", "--porcelain"}), "");
}

// The rows commit before the index file is written and the branch moves: a git command of the
// user's that holds the index's or the branch's lock file at that moment is waited out, and the
// pull ends with the branch, the index and the rows in agreement. Adopting a history goes through
// libgit2's checkout, a fast-forward through the pull's own writes; both are tried.
TEST_F(Pull, AGitLockHeldWhileTheRowsCommitIsWaitedOut) {
    const auto pull_beside_a_lock = [&](const fs::path& held) {
        test::write_file(held, "");
        std::jthread git_user([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            fs::remove(held);
        });
        return pull().kind;
    };
    const auto agreed = [&](const std::string& rel, const std::string& content) {
        const std::string remote = remote_git({"rev-parse", "master"});
        EXPECT_EQ(git({"rev-parse", "HEAD"}), remote);
        EXPECT_EQ(git({"status", "--porcelain"}), "");
        EXPECT_EQ(read_file(folder / rel), content);
        EXPECT_EQ(last_commit(rel), remote);
    };

    mate_commit({{"a.md", "alpha\n"}, {"docs/b.md", "beta\n"}});
    EXPECT_EQ(pull_beside_a_lock(folder / ".git" / "index.lock"), PullOutcome::Kind::Pulled);
    agreed("docs/b.md", "beta\n");

    const std::string branch = git({"symbolic-ref", "HEAD"});
    for (const std::string& lock : {std::string("index.lock"), branch + ".lock"}) {
        SCOPED_TRACE(lock);
        mate_commit({{"a.md", "alpha after " + lock + "\n"}, {"n/" + lock + ".md", "new\n"}});
        EXPECT_EQ(pull_beside_a_lock(folder / ".git" / lock), PullOutcome::Kind::Pulled);
        agreed("a.md", "alpha after " + lock + "\n");
    }
}

// The watcher sees every file a pull writes, before the branch has moved to the commit that
// holds it. A change of the watcher handled then must neither commit the teammate's content as a
// change of this machine nor move the branch under the pull: it waits for the pull, which ends
// at the remote's head, and then finds the file unchanged.
TEST_F(Pull, TheWatchersChangeOfAFileThePullWroteWaitsForThePullToEnd) {
    commit("a.md", "alpha\n");
    push();
    mate_sync();
    mate_commit({{"a.md", "alpha 2\n"}, {"b.md", "beta\n"}});
    // The watcher's change comes while the branch has not moved yet.
    slow_rows(true);

    std::atomic<bool> pulled{false};
    std::string failure;
    std::jthread pulling([&] {
        try {
            pulled = pull().kind == PullOutcome::Kind::Pulled;
        } catch (const std::exception& e) {
            failure = full_message(e);
        }
    });
    ASSERT_TRUE(test::eventually([&] { return fs::exists(folder / "b.md"); }, std::chrono::seconds(30)));
    const watcher::ChangeOutcome change = watcher::process_change(pool, workspace, author, "notes/b.md");
    pulling.join();
    slow_rows(false);

    EXPECT_TRUE(pulled) << failure;
    EXPECT_EQ(change.kind, watcher::ChangeOutcome::Kind::Unchanged);
    EXPECT_EQ(git({"rev-parse", "HEAD"}), remote_git({"rev-parse", "master"}));
    EXPECT_EQ(git({"status", "--porcelain"}), "");
    EXPECT_EQ(last_commit("b.md"), remote_git({"rev-parse", "master"}));
    EXPECT_EQ(read_file(folder / "b.md"), "beta\n");
}

// A commit of the user's own made with git while a pull writes its files moves the branch under
// the pull: the pull gives up with its files put back, its index never replaces the one the
// user's commit wrote, and the next pull merges the commit with the remote's.
TEST_F(Pull, AUsersGitCommitWhileThePullWritesKeepsTheCommitAndTheNextPullMerges) {
    commit("a.md", "alpha\n");
    push();
    mate_sync();
    mate_commit({{"a.md", "alpha 2\n"}, {"b.md", "beta\n"}});
    slow_rows(true);

    std::string failure;
    std::jthread pulling([&] {
        try {
            pull();
        } catch (const std::exception& e) {
            failure = full_message(e);
        }
    });
    ASSERT_TRUE(test::eventually([&] { return fs::exists(folder / "b.md"); }, std::chrono::seconds(30)));
    test::write_file(folder / "u.md", "user\n");
    git({"add", "u.md"});
    git({"-c", "user.name=Ann", "-c", "user.email=ann@example.com", "commit", "-q", "-m", "user"});
    pulling.join();
    slow_rows(false);

    EXPECT_EQ(failure, "local history moved during the pull; retrying next cycle");
    EXPECT_EQ(git({"show", "HEAD:u.md"}), "user");
    EXPECT_EQ(git({"status", "--porcelain"}), "");
    EXPECT_EQ(read_file(folder / "a.md"), "alpha\n");
    EXPECT_FALSE(fs::exists(folder / "b.md"));
    std::string second;
    try {
        pull();
    } catch (const std::exception& e) {
        second = full_message(e);
    }
    EXPECT_EQ(second, "");
    EXPECT_EQ(git({"status", "--porcelain"}), "");
    EXPECT_EQ(git({"show", "HEAD:u.md"}), "user");
    EXPECT_EQ(git({"show", "HEAD:b.md"}), "beta");
    EXPECT_EQ(read_file(folder / "a.md"), "alpha 2\n");
    EXPECT_EQ(read_file(folder / "u.md"), "user\n");
}

// A pull whose changes are all plain writes them itself; one whose working folder holds anything
// a safe checkout must not overwrite leaves that file as it is and the branch where it was.
TEST_F(Pull, FilesWrittenStraightFromThePullLeaveAStatusAsCleanAsGitsAndLocalWorkUntouched) {
    struct Case {
        const char* name;
        std::optional<std::pair<std::string, std::string>> local;
    };
    const std::vector<Case> cases = {
        {"nothing local", std::nullopt},
        {"an edit of a file the pull changes", std::pair{"a.md", "my edit\n"}},
        {"an untracked file where the pull adds one", std::pair{"sub/new.md", "mine\n"}},
        {"a file where the pull needs a folder", std::pair{"sub", "a file\n"}},
    };
    commit("a.md", "alpha\n");
    commit("old/gone.md", "bye\n");
    push();
    mate_sync();
    mate_commit({{"a.md", "alpha 2\n"},
                 {"old/gone.md", std::nullopt},
                 {"sub/new.md", "new\n"},
                 {"sub/deep/er.md", "deeper\n"}});
    const std::string before = git({"rev-parse", "HEAD"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        git({"reset", "-q", "--hard", before});
        git({"clean", "-q", "-fd"});
        if (c.local) test::write_file(folder / c.local->first, c.local->second);

        // A umask that would take bits from a new file's mode leaves its mode as git gives it.
        const mode_t umask_before = c.local ? 0 : ::umask(077);
        const std::string error = error_of([&] { pull(); });
        if (!c.local) ::umask(umask_before);
        if (!c.local) {
            EXPECT_EQ(error, "(no error)");
            EXPECT_EQ(git({"rev-parse", "HEAD"}), remote_git({"rev-parse", "master"}));
            EXPECT_EQ(read_file(folder / "a.md"), "alpha 2\n");
            EXPECT_EQ(read_file(folder / "sub/new.md"), "new\n");
            EXPECT_EQ(read_file(folder / "sub/deep/er.md"), "deeper\n");
            for (const char* path : {"a.md", "sub/new.md", "sub/deep/er.md"}) {
                SCOPED_TRACE(path);
                EXPECT_EQ(fs::status(folder / path).permissions(), static_cast<fs::perms>(0644));
            }
            // The new folders were written aside and moved in whole; nothing of that stays.
            EXPECT_FALSE(fs::exists(folder / ".git" / "pelko-pull.stage"));
            // The folder the deleted file emptied goes with it, as git removes it.
            EXPECT_FALSE(fs::exists(folder / "old"));
            // The index holds each written file as it stands: nothing reads as changed.
            EXPECT_EQ(git({"status", "--porcelain"}), "");
            EXPECT_EQ(git({"diff-files", "--name-only"}), "");
            continue;
        }
        EXPECT_NE(error, "(no error)");
        EXPECT_EQ(read_file(folder / c.local->first), c.local->second);
        EXPECT_EQ(git({"rev-parse", "HEAD"}), before);
        EXPECT_EQ(read_file(folder / "old/gone.md"), "bye\n");
    }
}

// The files written straight from the pull whose staging the library keeps to itself (a name it
// may take for another name of ".git", a staged file where a folder comes) end in an index git
// takes as whole, with every pulled file staged as written.
TEST_F(Pull, FilesWrittenStraightButStagedByTheLibraryLeaveAWholeIndex) {
    struct Case {
        const char* name;
        const char* path;
        // A file staged here and gone from the folder, where the pull brings a folder.
        const char* staged_and_gone;
    };
    const Case cases[] = {
        {"a name with a tilde", "sub/a~b.md", nullptr},
        {"a staged file where a folder comes", "sub/new.md", "sub"},
    };
    commit("a.md", "alpha\n");
    push();
    mate_sync();
    mate_commit({{"sub/a~b.md", "tilde\n"}, {"sub/new.md", "new\n"}});
    const std::string before = git({"rev-parse", "HEAD"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        git({"reset", "-q", "--hard", before});
        git({"clean", "-q", "-fd"});
        if (c.staged_and_gone != nullptr) {
            test::write_file(folder / c.staged_and_gone, "mine\n");
            git({"add", c.staged_and_gone});
            fs::remove(folder / c.staged_and_gone);
        }
        EXPECT_EQ(error_of([&] { pull(); }), "(no error)");
        EXPECT_EQ(git({"rev-parse", "HEAD"}), remote_git({"rev-parse", "master"}));
        EXPECT_NE(git({"ls-files", "--stage", c.path}), "");
        // No file of the index stands where another entry needs its folder.
        EXPECT_EQ(git({"write-tree"}), git({"rev-parse", "HEAD^{tree}"}));
        EXPECT_EQ(git({"diff-files", "--name-only"}), "");
    }
}

// The rows are written before the checkout, while the folder still lacks the pulled schema and
// pages; they must still be those of the pulled commit.
TEST_F(Pull, ACollectionArrivingWithItsRecordsAndLinksToLaterPagesAreIndexedAsPulled) {
    commit("a.md", "alpha\n");
    push();
    mate_sync();
    mate_commit({{"b.md", "---\nid: B\ntitle: Bee\n---\n\nSee [[Zed]] and [[First task]].\n"},
                 {"tasks/_collection.yaml", "name: Tasks\nfields:\n  - name: status\n    type: text\n"},
                 {"tasks/records/t1.md", "---\nid: T1\ntitle: First task\nstatus: open\n---\n\n[[Bee]]\n"},
                 {"tasks/_views/board.yaml", "name: Board\ntype: board\n"},
                 {"z.md", "---\nid: Z\ntitle: Zed\n---\n\nThe last page.\n"}});

    ASSERT_EQ(pull().kind, PullOutcome::Kind::Pulled);

    db::Lease connection = pool.acquire();
    auto texts = [&](std::string_view sql) {
        db::Result result = connection->exec(sql, {db::param(project.id)});
        Paths values;
        for (int row = 0; row < result.rows(); ++row) values.push_back(result.get(row, 0).value_or("NULL"));
        return values;
    };
    EXPECT_EQ(
        texts(
            R"(select p.doc_id || ' ' || coalesce(c.rel_path, '-') from pages p left join collections c on c.id = p.collection_id where p.project_id = $1 order by p.doc_id)"),
        (Paths{"B -", "T1 tasks", "Z -"}));
    EXPECT_EQ(
        texts(
            R"(select v.rel_path from views v join collections c on c.id = v.collection_id where c.project_id = $1)"),
        (Paths{"tasks/_views/board.yaml"}));
    EXPECT_EQ(
        texts(
            R"(select src_doc_id || ' ' || raw_target || ' ' || coalesce(dst_doc_id, '-') from links where project_id = $1 order by 1)"),
        (Paths{"B First task T1", "B Zed Z", "T1 Bee B"}));
}

TEST_F(Pull, DivergedHistoriesWithoutConflictsGetOneMergeCommitLocalFirst) {
    commit("a.md", "alpha\n");
    push();
    mate_sync();
    mate_commit({{"theirs.md", "t\n"}});
    commit("ours.md", "o\n");
    std::string ours = git({"rev-parse", "HEAD"});

    PullOutcome outcome = pull();

    EXPECT_EQ(outcome.paths, (Paths{"theirs.md"}));
    EXPECT_EQ(git({"log", "-1", "--format=%s"}), "pelko: sync");
    EXPECT_EQ(git({"log", "-1", "--format=%P"}), ours + " " + remote_git({"rev-parse", "master"}));
    EXPECT_EQ(git({"log", "-1", "--format=%an"}), "Ann");
    EXPECT_EQ(read_file(folder / "theirs.md"), "t\n");
    EXPECT_EQ(read_file(folder / "ours.md"), "o\n");
}

// Both sides edit a.md; the teammate also changes b.md, deletes c.md and adds d.md. The
// conflicting file stays ours without markers, every clean change of theirs lands in the
// folder, the rows and the local history, and the finalised merge keeps them.
TEST_F(Pull, RealConflictRecordsRowsAndKeepsTheRemotesCleanChanges) {
    commit("a.md", "base\n");
    commit("b.md", "b\n");
    commit("c.md", "c\n");
    push();
    std::string base_blob = git({"rev-parse", "HEAD:a.md"});
    mate_sync();
    mate_commit({{"a.md", "theirs\n"}, {"b.md", "b 2\n"}, {"c.md", std::nullopt}, {"d.md", "d\n"}});
    commit("a.md", "ours\n");
    std::string ours_blob = git({"rev-parse", "HEAD:a.md"});
    std::string remote_head = remote_git({"rev-parse", "master"});

    PullOutcome outcome = pull();

    EXPECT_EQ(outcome.kind, PullOutcome::Kind::Conflicts);
    EXPECT_EQ(outcome.conflicts, 1);
    EXPECT_EQ(outcome.paths, (Paths{"b.md", "c.md", "d.md"}));
    EXPECT_EQ(
        conflict_rows(),
        (std::vector<ConflictRow>{{"a.md", base_blob, ours_blob, remote_git({"rev-parse", "master:a.md"})}}));
    EXPECT_EQ(pending_head(), remote_head);
    EXPECT_EQ(read_file(folder / "a.md"), "ours\n");
    EXPECT_EQ(read_file(folder / "b.md"), "b 2\n");
    EXPECT_FALSE(fs::exists(folder / "c.md"));
    EXPECT_EQ(git({"show", "HEAD:d.md"}), "d");
    EXPECT_FALSE(watcher::get_indexed_file(pool, project.id, "c.md"));
    EXPECT_EQ(last_commit("b.md"), git({"rev-parse", "HEAD"}));
    EXPECT_EQ(git({"log", "-1", "--format=%P"}).find(' '), std::string::npos) << "not a merge yet";

    // While the merge waits, a pull answers from the rows and asks the remote nothing.
    std::size_t before = host->requests();
    PullOutcome waiting = pull();
    EXPECT_EQ(waiting.kind, PullOutcome::Kind::Conflicts);
    EXPECT_EQ(waiting.conflicts, 1);
    EXPECT_EQ(host->requests(), before);

    sync::resolve_conflict(pool, project.id, "a.md", "keep_mine", std::nullopt);
    EXPECT_EQ(pending_head(), std::nullopt);
    EXPECT_EQ(git({"log", "-1", "--format=%s"}), "pelko: sync (merge)");
    EXPECT_EQ(git({"rev-parse", "HEAD^2"}), remote_head);
    EXPECT_EQ(git({"show", "HEAD:b.md"}), "b 2") << "the merge never reverts the teammate's change";
    EXPECT_EQ(git({"show", "HEAD:a.md"}), "ours");
}

TEST_F(Pull, FileDeletedHereAndChangedThereIsRestoredAndTheMergeFinalisedAtOnce) {
    commit("a.md", "a\n");
    commit("keep.md", "k\n");
    push();
    mate_sync();
    mate_commit({{"a.md", "a 2\n"}});
    fs::remove(folder / "a.md");
    watcher::process_delete(pool, workspace, project, author, "a.md");

    PullOutcome outcome = pull();

    EXPECT_EQ(outcome.kind, PullOutcome::Kind::Pulled);
    EXPECT_EQ(outcome.paths, (Paths{"a.md"}));
    EXPECT_EQ(read_file(folder / "a.md"), "a 2\n");
    EXPECT_TRUE(conflict_rows().empty());
    EXPECT_EQ(pending_head(), std::nullopt);
    EXPECT_EQ(git({"log", "-1", "--format=%s"}), "pelko: sync (merge)");
    EXPECT_EQ(git({"rev-parse", "HEAD^2"}), remote_git({"rev-parse", "master"}));
    EXPECT_EQ(last_commit("a.md"), git({"rev-parse", "HEAD^1"}));
}

TEST_F(Pull, FileBothAddedHasAConflictRowWithoutBase) {
    commit("a.md", "a\n");
    push();
    mate_sync();
    mate_commit({{"n.md", "theirs\n"}});
    commit("n.md", "ours\n");

    ASSERT_EQ(pull().kind, PullOutcome::Kind::Conflicts);
    ASSERT_EQ(conflict_rows().size(), 1u);
    EXPECT_EQ(conflict_rows()[0].base, std::nullopt);
    EXPECT_TRUE(conflict_rows()[0].ours && conflict_rows()[0].theirs);
}

TEST_F(Pull, AStuckPendingMergeWithoutRowsIsFinalisedAndThePullGoesOn) {
    commit("a.md", "a\n");
    push();
    mate_sync();
    mate_commit({{"t1.md", "1\n"}});
    std::string first = remote_git({"rev-parse", "master"});
    mate_commit({{"t2.md", "2\n"}});
    commit("o.md", "o\n");
    // The earlier pull that recorded the pending head had fetched it.
    git({"fetch", "-q", bare.string(), "master"});
    db::Lease(pool.acquire())
        ->exec(R"(update projects set pending_remote_head = $1 where id = $2)",
               {db::param(first), db::param(project.id)});

    PullOutcome outcome = pull();

    EXPECT_EQ(outcome.kind, PullOutcome::Kind::Pulled);
    EXPECT_EQ(pending_head(), std::nullopt);
    EXPECT_EQ(read_file(folder / "t2.md"), "2\n");
    EXPECT_EQ(git({"merge-base", "--is-ancestor", first, "HEAD"}), "");
}

TEST_F(Pull, RemoteFileWhereALocalOnlyFileStandsPausesWithoutChangingAnything) {
    commit("a.md", "a\n");
    push();
    test::write_file(folder / ".env", "SECRET=1\n");
    watcher::process_change(pool, workspace, author, "notes/.env");
    ASSERT_TRUE(watcher::get_indexed_file(pool, project.id, ".env")->local_only);
    mate_sync();
    mate_commit({{".env", "THEIRS=1\n"}, {"other.md", "o\n"}});
    std::string head = git({"rev-parse", "HEAD"});

    EXPECT_EQ(
        error_of([&] { pull(); }),
        "sync paused: a teammate added \".env\" where you have a local file that's too large/secret to sync "
        "— remove or rename it to let sync continue");
    EXPECT_EQ(read_file(folder / ".env"), "SECRET=1\n");
    EXPECT_FALSE(watcher::get_indexed_file(pool, project.id, "other.md"));
    EXPECT_EQ(git({"rev-parse", "HEAD"}), head);
}

TEST_F(Pull, UnsafeRemotePathsStopThePullBeforeAnythingIsWritten) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string path;
    } cases[] = {
        {"backslash", [](const fs::path& mate) { test::write_file(mate / "a\\b.md", "x\n"); }, "a\\b.md"},
        {"link out", [](const fs::path& mate) { fs::create_symlink("../../etc/passwd", mate / "evil"); },
         "evil"},
        {"absolute link", [](const fs::path& mate) { fs::create_symlink("/etc/passwd", mate / "evil2"); },
         "evil2"},
        {"link into the repository", [](const fs::path& mate) { fs::create_symlink(".git", mate / "repo"); },
         "repo"},
        {"link into the repository from a folder",
         [](const fs::path& mate) {
             fs::create_directories(mate / "sub");
             fs::create_symlink("../.git/hooks", mate / "sub" / "hooks");
         },
         "sub/hooks"},
    };
    commit("a.md", "a\n");
    push();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mate_sync();
        c.make(mate);
        mate_commit({{"fine.md", c.name}});
        std::string head = git({"rev-parse", "HEAD"});

        EXPECT_EQ(error_of([&] { pull(); }), sync::unsafe_path_message(c.path));
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / c.path)));
        EXPECT_FALSE(watcher::get_indexed_file(pool, project.id, "fine.md"));
        EXPECT_EQ(git({"rev-parse", "HEAD"}), head);
        // The teammate takes the path away again for the next case.
        fs::remove(mate / c.path);
        mate_commit({{"fine.md", std::nullopt}});
        ASSERT_EQ(pull().kind, PullOutcome::Kind::Pulled);
    }
}

// A tree that names one path twice (git itself would call it corrupt) has no one content to
// write there: the pull stops before anything is written, as for an unsafe path, instead of
// leaving the index and the file at odds with the branch.
TEST_F(Pull, ARemoteTreeNamingAPathTwiceStopsThePullBeforeAnythingIsWritten) {
    commit("a.md", "a\n");
    push();
    const std::string base = remote_git({"rev-parse", "master"});
    git::Repository remote = git::open(bare);
    std::string raw;
    for (const char* content : {"first\n", "second\n"}) {
        git_oid blob;
        ASSERT_EQ(git_blob_create_from_buffer(&blob, remote.get(), content, std::strlen(content)), 0);
        raw += std::string("100644 a.md") + '\0';
        raw.append(reinterpret_cast<const char*>(blob.id), GIT_OID_RAWSZ);
    }
    git_odb* odb_raw = nullptr;
    ASSERT_EQ(git_repository_odb(&odb_raw, remote.get()), 0);
    git::Handle<git_odb, git_odb_free> odb(odb_raw);
    git_oid tree;
    ASSERT_EQ(git_odb_write(&tree, odb.get(), raw.data(), raw.size(), GIT_OBJECT_TREE), 0);
    const std::string twice = remote_git({"-c", "user.name=Bob", "-c", "user.email=bob@example.com",
                                          "commit-tree", git::to_hex(tree), "-p", base, "-m", "twice"});
    remote_git({"update-ref", "refs/heads/master", twice});
    ASSERT_EQ(remote_git({"rev-parse", "master"}), twice) << twice;
    const std::string head = git({"rev-parse", "HEAD"});

    EXPECT_EQ(error_of([&] { pull(); }), sync::unsafe_path_message("a.md"));
    EXPECT_EQ(git({"rev-parse", "HEAD"}), head);
    EXPECT_EQ(read_file(folder / "a.md"), "a\n");
    EXPECT_EQ(git({"status", "--porcelain"}), "");
}

TEST_F(Pull, RemoteLinkInsideTheProjectIsCheckedOut) {
    commit("a.md", "a\n");
    push();
    mate_sync();
    fs::create_symlink("a.md", mate / "alias.md");
    mate_commit({});

    EXPECT_EQ(pull().paths, (Paths{"alias.md"}));
    EXPECT_TRUE(fs::is_symlink(folder / "alias.md"));
}

// A link the remote brought can be taken away, pointed elsewhere or made a file again by the
// remote: none of these writes through the link, and each ends as the remote holds it.
TEST_F(Pull, ARemoteLinkIsRemovedRetargetedOrReplacedAsTheRemoteHoldsIt) {
    commit("a.md", "a\n");
    commit("b.md", "b\n");
    push();
    mate_sync();
    fs::create_symlink("a.md", mate / "gone.md");
    fs::create_symlink("a.md", mate / "moved.md");
    fs::create_symlink("a.md", mate / "file.md");
    mate_commit({});
    pull();
    ASSERT_TRUE(fs::is_symlink(folder / "gone.md"));

    fs::remove(mate / "gone.md");
    fs::remove(mate / "moved.md");
    fs::create_symlink("b.md", mate / "moved.md");
    fs::remove(mate / "file.md");
    mate_commit({{"file.md", "own text\n"}});
    std::string failure;
    try {
        pull();
    } catch (const std::exception& e) {
        failure = full_message(e);
    }

    EXPECT_EQ(failure, "");
    EXPECT_EQ(git({"rev-parse", "HEAD"}), remote_git({"rev-parse", "master"}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "gone.md")));
    EXPECT_EQ(fs::read_symlink(folder / "moved.md"), "b.md");
    EXPECT_FALSE(fs::is_symlink(folder / "file.md"));
    EXPECT_EQ(read_file(folder / "file.md"), "own text\n");
    EXPECT_EQ(read_file(folder / "a.md"), "a\n") << "nothing was written through a link";
    EXPECT_EQ(git({"status", "--porcelain"}), "");
}

// A path that changes its kind between the two heads (a file that becomes a folder or a link, a
// folder that becomes a file, a file that turns executable) or a folder removed with everything
// below it: the working folder ends as the remote's tree, with nothing left over.
TEST_F(Pull, PathsThatChangeKindOrLeaveWithTheirFolderEndAsTheRemoteHoldsThem) {
    using Shape = std::function<void(const fs::path&)>;
    const auto write = [](std::string path, std::string content) {
        return [=](const fs::path& mate) { test::write_file(mate / path, content); };
    };
    struct Case {
        const char* name;
        Shape before;
        Shape change;
        std::function<bool(const fs::path&)> holds;
    } cases[] = {
        {"a file that becomes a folder", write("doc", "file\n"),
         [](const fs::path& mate) {
             fs::remove(mate / "doc");
             test::write_file(mate / "doc/inner.md", "inner\n");
         },
         [](const fs::path& local) { return read_file(local / "doc/inner.md") == "inner\n"; }},
        {"a folder that becomes a file",
         [](const fs::path& mate) {
             test::write_file(mate / "dir/x.md", "x\n");
             test::write_file(mate / "dir/sub/y.md", "y\n");
         },
         [](const fs::path& mate) {
             fs::remove_all(mate / "dir");
             test::write_file(mate / "dir", "now a file\n");
         },
         [](const fs::path& local) { return read_file(local / "dir") == "now a file\n"; }},
        {"a file that turns executable", write("run.sh", "#!/bin/sh\n"),
         [](const fs::path& mate) {
             fs::permissions(mate / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
         },
         [](const fs::path& local) {
             return (fs::status(local / "run.sh").permissions() & fs::perms::owner_exec) != fs::perms::none;
         }},
        {"a file that becomes a link", write("alias.md", "own text\n"),
         [](const fs::path& mate) {
             fs::remove(mate / "alias.md");
             fs::create_symlink("a.md", mate / "alias.md");
         },
         [](const fs::path& local) { return fs::is_symlink(local / "alias.md"); }},
        {"a folder removed with everything below it",
         [](const fs::path& mate) {
             test::write_file(mate / "old/deep/a.md", "a\n");
             test::write_file(mate / "old/deep/b.md", "b\n");
             test::write_file(mate / "old/c.md", "c\n");
         },
         [](const fs::path& mate) { fs::remove_all(mate / "old"); },
         [](const fs::path& local) { return !fs::exists(local / "old"); }},
    };
    commit("a.md", "a\n");
    push();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mate_sync();
        c.before(mate);
        mate_commit({});
        ASSERT_EQ(pull().kind, PullOutcome::Kind::Pulled);
        c.change(mate);
        mate_commit({});

        EXPECT_EQ(pull().kind, PullOutcome::Kind::Pulled);
        EXPECT_EQ(git({"rev-parse", "HEAD"}), remote_git({"rev-parse", "master"}));
        EXPECT_EQ(git({"status", "--porcelain", "--untracked-files=all"}), "");
        EXPECT_TRUE(c.holds(folder));
    }
}

TEST_F(Pull, PulledPointerFilesAreIndexedAsUploadedAndMaterialisedThreeAtATime) {
    test::FakeBlobStore store(cloud.cloud);
    // The downloads are held a little so that overlapping ones show.
    auto running = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    std::vector<std::pair<std::string, std::string>> pointers;
    for (int i = 0; i < 5; ++i) {
        std::string bytes = "big file " + std::to_string(i) + std::string(1000, 'x');
        std::string digest = sha256::hex_digest(bytes);
        store.put_object(digest, bytes);
        pointers.emplace_back("big" + std::to_string(i) + ".bin",
                              blobs::BlobPointer{digest, bytes.size()}.text());
    }
    cloud.cloud.http().on("GET", "/store/*", [&store, running, most](const test::RecordedRequest& request) {
        int now = ++*running;
        int seen = most->load();
        while (now > seen && !most->compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        --*running;
        std::string digest = request.path.substr(std::string("/store/").size());
        test::FakeResponse response;
        response.body = store.object(digest).value_or("");
        response.content_type = "application/octet-stream";
        return response;
    });
    commit("a.md", "a\n");
    push();
    mate_sync();
    std::vector<std::pair<std::string, std::optional<std::string>>> files;
    for (const auto& [path, text] : pointers) files.emplace_back(path, text);
    mate_commit(files);

    PullOutcome outcome = pull();

    EXPECT_EQ(outcome.paths.size(), 5u);
    EXPECT_LE(most->load(), 3);
    EXPECT_GE(most->load(), 2);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const std::string& path = pointers[static_cast<std::size_t>(i)].first;
        EXPECT_EQ(read_file(folder / path).substr(0, 10), "big file " + std::to_string(i));
        std::optional<watcher::IndexedFile> row = watcher::get_indexed_file(pool, project.id, path);
        ASSERT_TRUE(row);
        EXPECT_TRUE(row->blob_uploaded);
        EXPECT_FALSE(row->local_only);
        EXPECT_EQ(row->blob_sha256, row->content_hash);
    }
}

// An offloaded file whose working copy holds its real bytes: the checkout must see the committed
// pointer, so the bytes wait in the blob cache; other bytes there pause the pull instead.
TEST_F(Pull, PointerSwapsParkMatchingBytesAndPauseOnLocalEdits) {
    test::FakeBlobStore store(cloud.cloud);
    const std::string bytes(6 * 1024 * 1024, 'm');
    commit("big.bin", bytes);
    push();
    ASSERT_EQ(read_file(folder / "big.bin"), bytes);
    std::string digest = sha256::hex_digest(bytes);
    std::string committed = test::run_git({"-C", folder.string(), "show", "HEAD:big.bin"}).second;
    ASSERT_TRUE(blobs::BlobPointer::parse(committed));

    git::init();
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open(&raw, folder.c_str()), 0);
    git::Repository repo(raw);
    sync::prepare_pointer_swaps(*repo, folder, {"big.bin", "missing.bin"});
    EXPECT_EQ(read_file(folder / "big.bin"), committed);
    EXPECT_EQ(read_file(folder / blobs::BLOB_CACHE_DIR / digest), bytes);

    test::write_file(folder / "big.bin", std::string(6 * 1024 * 1024, 'e'));
    EXPECT_EQ(
        error_of([&] { sync::prepare_pointer_swaps(*repo, folder, {"big.bin"}); }),
        "sync paused: big.bin changed locally while a teammate's version arrived — retrying after the local "
        "change is committed");
}

TEST_F(Pull, ARestoreOntoALocalOnlyFilePausesInsteadOfOverwritingIt) {
    commit("notes.md", "small\n");
    commit("keep.md", "k\n");
    push();
    mate_sync();
    mate_commit({{"notes.md", "theirs\n"}});
    fs::remove(folder / "notes.md");
    watcher::process_delete(pool, workspace, project, author, "notes.md");
    // Too large to sync, so it stays on this machine only.
    const std::string local(watcher::MARKDOWN_SIZE_LIMIT + 1, 'l');
    test::write_file(folder / "notes.md", local);
    watcher::process_change(pool, workspace, author, "notes/notes.md");
    ASSERT_TRUE(watcher::get_indexed_file(pool, project.id, "notes.md")->local_only);

    EXPECT_EQ(
        error_of([&] { pull(); }),
        "sync paused: a teammate added \"notes.md\" where you have a local file that's too large/secret to "
        "sync — remove or rename it to let sync continue");
    EXPECT_EQ(fs::file_size(folder / "notes.md"), local.size());
    EXPECT_EQ(pending_head(), std::nullopt);
}

// A pull writes files as the git command line would: line-ending and $Id$ conversion apply
// wherever attributes or core.autocrlf ask for them, whichever source names them.
struct ConversionCase {
    std::string name;
    std::function<void(PullWorld&)> setup;
    std::vector<std::pair<std::string, std::optional<std::string>>> pulled;
    std::string file;
    std::function<bool(const std::string&)> written;
};

// "$Id: " and the blob id of "$Id$\n", then " $\n".
bool expanded(const std::string& text) { return text.rfind("$Id: ", 0) == 0 && text.size() == 48; }

std::vector<ConversionCase> conversion_cases() {
    return {
        {"nothing asks",
         [](PullWorld&) {},
         {{"id.txt", "$Id$\n"}},
         "id.txt",
         [](const std::string& text) { return text == "$Id$\n"; }},
        {"attributes arriving with the file",
         [](PullWorld&) {},
         {{".gitattributes", "*.txt ident\n"}, {"id.txt", "$Id$\n"}},
         "id.txt",
         expanded},
        {"attributes already committed here",
         [](PullWorld& world) {
             world.commit("docs/.gitattributes", "*.txt ident\n");
             world.push();
             world.mate_sync();
         },
         {{"docs/id.txt", "$Id$\n"}},
         "docs/id.txt",
         expanded},
        {"untracked attributes in the folder",
         [](PullWorld& world) { test::write_file(world.folder / ".gitattributes", "*.txt ident\n"); },
         {{"id.txt", "$Id$\n"}},
         "id.txt",
         expanded},
        {"the repository's info attributes",
         [](PullWorld& world) { test::write_file(world.folder / ".git/info/attributes", "*.txt ident\n"); },
         {{"id.txt", "$Id$\n"}},
         "id.txt",
         expanded},
        {"core.autocrlf",
         [](PullWorld& world) {
             world.git({"config", "core.autocrlf", "true"});
         },
         {{"crlf.txt", "a\nb\n"}},
         "crlf.txt",
         [](const std::string& text) { return text == "a\r\nb\r\n"; }},
    };
}

class PullConversions : public PullWorld, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(PullConversions, PulledFilesKeepTheConversionsThatAttributesOrAutocrlfAsk) {
    const ConversionCase c = conversion_cases().at(GetParam());
    SCOPED_TRACE(c.name);
    commit("README.md", "# here\n");
    push();
    mate_sync();
    c.setup(*this);
    mate_commit(c.pulled);

    ASSERT_EQ(pull().kind, PullOutcome::Kind::Pulled);
    const std::string text = read_file(folder / c.file);
    EXPECT_TRUE(c.written(text)) << text;
}

INSTANTIATE_TEST_SUITE_P(Sources, PullConversions,
                         ::testing::Range<std::size_t>(0, conversion_cases().size()));

// A kill in the middle of a pull leaves git's lock files of the index and the branch beside the
// repository's mark of a run of ours that is gone: the next pull clears them and goes on, where
// they would otherwise hold it, and every commit of the project, back for good.
TEST_F(Pull, TheLockFilesOfAKilledPullAreClearedByTheNextOne) {
    commit("a.md", "a\n");
    push();
    mate_sync();
    mate_commit({{"b.md", "b\n"}});
    const fs::path git_dir = folder / ".git";
    const fs::path marker = watcher::commit_marker_path(git_dir);
    test::write_file(marker, "1 0\n");
    fs::last_write_time(marker, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const char* locks[] = {"index.lock", "refs/heads/master.lock"};
    for (const char* lock : locks) test::write_file(git_dir / lock, "");

    ASSERT_EQ(pull().kind, PullOutcome::Kind::Pulled);
    EXPECT_EQ(read_file(folder / "b.md"), "b\n");
    EXPECT_EQ(git({"rev-parse", "HEAD"}), remote_git({"rev-parse", "master"}));
    for (const char* lock : locks) EXPECT_FALSE(fs::exists(git_dir / lock)) << lock;
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Pull, AnotherCommitHereBetweenPlanAndApplyLeavesTheBranch) {
    commit("a.md", "a\n");
    push();
    mate_sync();
    mate_commit({{"b.md", "b\n"}});
    std::string stale = git({"rev-parse", "HEAD"});
    git({"fetch", "-q", bare.string(), "master"});
    commit("c.md", "c\n");

    EXPECT_EQ(error_of([&] {
                  sync::apply_pull(folder, stale, remote_git({"rev-parse", "master"}), {}, {});
              }),
              "local history moved during the pull; retrying next cycle");
    EXPECT_FALSE(fs::exists(folder / "b.md"));
}

// A pull cut off by a kill leaves its record, and files the pull wrote, cut or never reached. The
// next pull, or the start before its catch-up, puts each of the record's paths back as the old
// head holds it and applies the pull again: every file ends with the teammate's bytes, the branch
// on the teammate's commit, the index and the rows with it, and no commit of this machine's.
TEST_F(Pull, APullCutOffAtAnyPointIsFinishedFromItsRecord) {
    const Paths files{"big/f0.md", "big/f1.md", "big/f2.md", "big/f3.md", "top.md"};
    const auto bytes = [](int round, const std::string& path) {
        std::string text;
        while (text.size() < 200'000 + static_cast<std::size_t>(round) * 100)
            text += path + " round " + std::to_string(round) + "\n";
        return text;
    };
    for (const std::string& path : files) commit(path, bytes(0, path));
    commit("gone.md", "gone\n");
    push();
    mate_sync();

    const auto cut = [&](const std::string& path, const std::string& text) {
        // Written in place and stopped part-way, as an in-place writer leaves a file.
        std::ofstream out(folder / path, std::ios::binary | std::ios::trunc);
        out << text.substr(0, text.size() / 3);
    };
    // The pull's mark that it began to write the working folder, once its checks passed.
    const auto began_writing = [&] { test::write_file(folder / ".git" / "pelko-pull.writing", ""); };
    // Each round the teammate rewrites every file, adds one and removes the one added before.
    int round = 0;
    std::string head;
    std::string target;
    std::vector<sync::ChangedFile> paths;
    const auto added = [&] { return "added-" + std::to_string(round) + ".md"; };
    const auto removed = [&] {
        return round == 1 ? std::string("gone.md") : "added-" + std::to_string(round - 1) + ".md";
    };
    const auto all_new = [&] {
        for (const std::string& path : files) test::write_file(folder / path, bytes(round, path));
        test::write_file(folder / added(), "added\n");
        fs::remove(folder / removed());
    };
    struct Case {
        const char* name;
        std::function<void()> leave;
        bool by_the_start;
    };
    const Case cases[] = {
        {"nothing written yet", [] {}, true},
        {"a file cut, one new, the others old, an added file cut",
         [&] {
             began_writing();
             test::write_file(folder / files[0], bytes(round, files[0]));
             cut(files[1], bytes(round, files[1]));
             cut(added(), "added\n");
             fs::remove(folder / removed());
         },
         true},
        {"new folders written aside and never moved in, a file cut",
         [&] {
             began_writing();
             test::write_file(folder / ".git" / "pelko-pull.stage" / "0" / "f9" / "x.md", "aside\n");
             cut(files[2], bytes(round, files[2]));
         },
         true},
        {"every file written and staged, the branch not moved",
         [&] {
             began_writing();
             all_new();
             git({"read-tree", remote_git({"rev-parse", "master"})});
         },
         false},
        {"the branch moved, the record left",
         [&] {
             fs::remove(folder / ".git" / "pelko-pull.journal");
             EXPECT_EQ(pull().kind, PullOutcome::Kind::Pulled);
             sync::write_pull_journal(folder, head, target, paths, true);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        std::vector<std::pair<std::string, std::optional<std::string>>> change;
        for (const std::string& path : files) change.emplace_back(path, bytes(round, path));
        change.emplace_back(added(), "added\n");
        change.emplace_back(removed(), std::nullopt);
        mate_commit(change);
        head = git({"rev-parse", "HEAD"});
        target = remote_git({"rev-parse", "master"});
        git({"fetch", "-q", bare.string(), "master"});
        paths.clear();
        for (const auto& [path, content] : change) paths.push_back({path, content, false});
        sync::write_pull_journal(folder, head, target, paths, true);
        c.leave();

        if (c.by_the_start) {
            sync::finish_left_pull(pool, workspace, project);
        } else {
            EXPECT_EQ(pull().kind, PullOutcome::Kind::UpToDate);
        }

        EXPECT_EQ(git({"rev-parse", "HEAD"}), target) << "no commit of this machine's";
        EXPECT_FALSE(fs::exists(folder / ".git" / "pelko-pull.journal"));
        EXPECT_FALSE(fs::exists(folder / ".git" / "pelko-pull.stage"));
        for (const auto& [path, content] : change) {
            SCOPED_TRACE(path);
            if (content) {
                EXPECT_EQ(read_file(folder / path), *content);
                EXPECT_EQ(last_commit(path), target);
            } else {
                EXPECT_FALSE(fs::exists(folder / path));
                EXPECT_FALSE(watcher::get_indexed_file(pool, project.id, path));
            }
        }
        EXPECT_EQ(git({"status", "--porcelain"}), "");
        EXPECT_EQ(sync::pending_count(pool, project.id), 0) << "the remote holds every pulled file";
        EXPECT_EQ(pull().kind, PullOutcome::Kind::UpToDate);
        EXPECT_TRUE(conflict_rows().empty());
    }
}

// An adoption into a repository without commits, cut off: the files it wrote are taken away and
// the adoption made again.
TEST_F(Pull, AnAdoptionCutOffIsMadeAgainFromItsRecord) {
    mate_commit({{"a.md", std::string(100'000, 'a')}, {"docs/b.md", "beta\n"}});
    const std::string target = remote_git({"rev-parse", "master"});
    git({"fetch", "-q", bare.string(), "master"});
    sync::write_pull_journal(folder, "", target,
                             {{"a.md", std::nullopt, false}, {"docs/b.md", std::nullopt, false}});
    test::write_file(folder / ".git" / "pelko-pull.writing", "");
    test::write_file(folder / "a.md", std::string(1000, 'a'));

    sync::finish_left_pull(pool, workspace, project);

    EXPECT_EQ(git({"rev-parse", "HEAD"}), target);
    EXPECT_EQ(read_file(folder / "a.md"), std::string(100'000, 'a'));
    EXPECT_EQ(read_file(folder / "docs/b.md"), "beta\n");
    EXPECT_EQ(last_commit("docs/b.md"), target);
    EXPECT_FALSE(fs::exists(folder / ".git" / "pelko-pull.journal"));
}

// A pull cut off before it began to write its files leaves a local edit of one of them as the
// user's: the pull taken again refuses to overwrite it, as it would have, and leaves no record.
TEST_F(Pull, AnEditOfAFileAPullCutOffBeforeItsWritesIsKept) {
    commit("a.md", "alpha\n");
    push();
    mate_sync();
    mate_commit({{"a.md", "alpha 2\n"}});
    const std::string head = git({"rev-parse", "HEAD"});
    git({"fetch", "-q", bare.string(), "master"});
    sync::write_pull_journal(folder, head, remote_git({"rev-parse", "master"}),
                             {{"a.md", "alpha 2\n", false}});
    test::write_file(folder / "a.md", "my edit\n");

    EXPECT_NE(error_of([&] { sync::finish_left_pull(pool, workspace, project); }), "(no error)");

    EXPECT_EQ(read_file(folder / "a.md"), "my edit\n");
    EXPECT_EQ(git({"rev-parse", "HEAD"}), head);
    EXPECT_FALSE(fs::exists(folder / ".git" / "pelko-pull.journal"));
}

TEST_F(Pull, NoLocalIdentityFailsBeforeTheRemoteIsAsked) {
    db::Lease(pool.acquire())->exec(R"(delete from users)");
    std::size_t before = host->requests();

    EXPECT_EQ(error_of([&] { pull(); }), "no identity for the merge author");
    EXPECT_EQ(host->requests(), before);
}

}  // namespace
}  // namespace pelko
