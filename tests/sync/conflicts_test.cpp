/*
 * Drives a pull that stops on conflicts through listing, refusal, resolution and the cycle that
 * pushes the result. Each conflicted path is a database row. Settling a path writes the file,
 * commits it and removes its row, and the remote head stays pending until the last row goes, when
 * the merge commit is recorded. The two fixtures differ in what the remote side holds: plain text
 * in one, a pointer to bytes in an object store in the other. A separate test looks at the status
 * without a session.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fake_blob_store.hpp"
#include "sync/blobs.hpp"
#include "sync/pull_world.hpp"
#include "util/sha256.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using sync::PullOutcome;
using test::read_file;

// A project paused on conflicts: a.md and b.md edited on both sides, n.md added on both.
class Conflicts : public test::PullWorld {
protected:
    // The order makes the conflicts. The base must reach the teammate before either side edits, or
    // a.md and b.md would have no common ancestor, and the local commits must come before the pull
    // so that both histories have moved on.
    void SetUp() override {
        PullWorld::SetUp();
        commit("a.md", "base a\n");
        commit("b.md", "base b\n");
        push();
        mate_sync();
        mate_commit(
            {{"a.md", "theirs a\n"}, {"b.md", "theirs b\n"}, {"n.md", std::string("bad \xff byte\n")}});
        commit("a.md", "ours a\n");
        commit("b.md", "ours b\n");
        commit("n.md", "ours n\n");
        remote_head = remote_git({"rev-parse", "master"});
        ASSERT_EQ(pull().kind, PullOutcome::Kind::Conflicts);
    }

    // The teammate's commit at the tip of the remote, read before the pull. It is the value
    // expected as pending head and later as the merge's second parent.
    std::string remote_head;
};

TEST_F(Conflicts, ListingAndVersionsShowEachSide) {
    EXPECT_EQ(sync::list_conflicts(pool, project.id), (std::vector<std::string>{"a.md", "b.md", "n.md"}));

    EXPECT_EQ(sync::conflict_versions(pool, project.id, "a.md").to_json().dump(),
              R"({"base":"base a\n","mine":"ours a\n","theirs":"theirs a\n"})");
    sync::ConflictVersions added = sync::conflict_versions(pool, project.id, "n.md");
    EXPECT_EQ(added.base, std::nullopt) << "added on both sides";
    // The two sides treat invalid UTF-8 differently: in theirs the byte 0xFF becomes U+FFFD (EF BF
    // BD), while mine comes back empty. Mine is read from the folder at each call, so the edits
    // below show up without a new pull.
    EXPECT_EQ(added.theirs, "bad \xEF\xBF\xBD byte\n");

    test::write_file(folder / "b.md", "not \xfe utf-8");
    EXPECT_EQ(sync::conflict_versions(pool, project.id, "b.md").mine, std::nullopt);
    fs::remove(folder / "b.md");
    EXPECT_EQ(sync::conflict_versions(pool, project.id, "b.md").mine, std::nullopt);
    EXPECT_EQ(error_of([&] { sync::conflict_versions(pool, project.id, "zz.md"); }), "no conflict for zz.md");
}

// The first two rows carry several faults at once, and the error shows which check comes first: a
// missing conflict, then a missing identity, then an unknown word. Setting theirs_oid to null
// turns the remote side of b.md into a deletion. The user is put back after each row that removes
// it, since the later rows must get past the identity check.
TEST_F(Conflicts, RefusalsComeInTheirCheckOrder) {
    db::Lease(pool.acquire())
        ->exec(R"(update sync_conflicts set theirs_oid = null where project_id = $1 and rel_path = 'b.md')",
               {db::param(project.id)});
    struct Case {
        std::string path;
        std::string word;
        std::optional<std::string> merged;
        bool without_user;
        std::string error;
    } cases[] = {
        {"zz.md", "bogus", std::nullopt, true, "no conflict for zz.md"},
        {"a.md", "bogus", std::nullopt, true, "no identity for the resolution author"},
        {"a.md", "Keep_mine", std::nullopt, false, "unknown resolution: Keep_mine"},
        {"a.md", "merged", std::nullopt, false, "merged resolution without content"},
        {"b.md", "take_theirs", std::nullopt, false, "their side was a deletion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        if (c.without_user) db::Lease(pool.acquire())->exec(R"(delete from users)");
        EXPECT_EQ(error_of([&] { sync::resolve_conflict(pool, project.id, c.path, c.word, c.merged); }),
                  c.error);
        if (c.without_user) {
            db::Lease(pool.acquire())
                ->exec(R"(insert into users (name, email) values ('Ann', 'ann@example.com'))");
        }
    }
    EXPECT_EQ(sync::list_conflicts(pool, project.id).size(), 3u) << "no refusal removes a row";
}

TEST_F(Conflicts, EachWordSettlesItsFileAndTheLastRecordsTheMergeThatTheNextCyclePushes) {
    std::string ours = git({"rev-parse", "HEAD"});
    // The merged text passed along with this word has no effect; the file takes the remote
    // content.
    sync::resolve_conflict(pool, project.id, "a.md", "take_theirs", "ignored");
    EXPECT_EQ(read_file(folder / "a.md"), "theirs a\n");
    EXPECT_EQ(git({"show", "HEAD:a.md"}), "theirs a");
    EXPECT_EQ(sync::status(pool, project.id).conflicts, 2);

    // An empty string is valid merged content and gives an empty file. A missing value would be
    // refused.
    sync::resolve_conflict(pool, project.id, "b.md", "merged", "");
    EXPECT_EQ(read_file(folder / "b.md"), "");
    EXPECT_EQ(pending_head(), remote_head) << "rows remain";

    sync::resolve_conflict(pool, project.id, "n.md", "keep_mine", std::nullopt);
    EXPECT_EQ(pending_head(), std::nullopt);
    EXPECT_EQ(git({"log", "-1", "--format=%s"}), "pelko: sync (merge)");
    std::string merge = git({"rev-parse", "HEAD"});
    // The first parent descends from the old local head through the resolution commits, and the
    // second is the remote head itself, so the remote can fast-forward to the merge.
    EXPECT_EQ(git({"rev-parse", "HEAD^2"}), remote_head);
    EXPECT_EQ(git({"merge-base", "--is-ancestor", ours, "HEAD^1"}), "");

    sync::SyncOutcome outcome = sync::sync_project(pool, project.id);
    EXPECT_EQ(outcome.kind, sync::SyncOutcome::Kind::Synced);
    EXPECT_EQ(remote_git({"rev-parse", "master"}), merge);
    EXPECT_EQ(sync::status(pool, project.id).to_json().dump(),
              R"({"enabled":true,"pending":0,"conflicts":0,"local_only":0})");
}

// big.bin offloaded by the teammate and edited here: a conflict whose remote side is a pointer
// to 6 MiB that the object store holds.
class PointerConflict : public test::PullWorld {
protected:
    void SetUp() override {
        PullWorld::SetUp();
        store.emplace(cloud.cloud);
        store->put_object(digest, theirs);
        commit("a.md", "a\n");
        push();
        mate_sync();
        mate_commit({{"big.bin", pointer}});
        commit("big.bin", std::string(6 * 1024 * 1024, 'o'));
        ASSERT_EQ(pull().kind, PullOutcome::Kind::Conflicts);
    }

    // Built in SetUp(), since it needs the cloud that the base fixture sets up. The three
    // constants below depend on their order of declaration: digest is computed from theirs, and
    // pointer from both.
    std::optional<test::FakeBlobStore> store;
    const std::string theirs = std::string(6 * 1024 * 1024, 't');
    const std::string digest = sha256::hex_digest(theirs);
    const std::string pointer = blobs::BlobPointer{digest, theirs.size()}.text();
};

// Settling the single conflict also records the merge, so the resolution commit is HEAD^1. The
// folder holds the 6 MiB while git holds the pointer text.
TEST_F(PointerConflict, TheirPointerIsCommittedAsThePointerAndMaterialised) {
    sync::resolve_conflict(pool, project.id, "big.bin", "take_theirs", std::nullopt);

    EXPECT_EQ(test::run_git({"-C", folder.string(), "show", "HEAD^1:big.bin"}).second, pointer)
        << "the resolution commit holds the pointer";
    EXPECT_EQ(read_file(folder / "big.bin"), theirs);
    std::optional<watcher::IndexedFile> row = watcher::get_indexed_file(pool, project.id, "big.bin");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->blob_sha256, digest);
    EXPECT_TRUE(row->blob_uploaded);
    EXPECT_EQ(pending_head(), std::nullopt);
}

TEST_F(PointerConflict, BytesTheStoreRefusedAtTheResolutionArriveWithTheNextCycle) {
    store->refuse_downloads(true);
    // The capture spans both the resolution and the first cycle, so the log searched below holds
    // the output of both.
    testing::internal::CaptureStderr();
    sync::resolve_conflict(pool, project.id, "big.bin", "take_theirs", std::nullopt);
    ASSERT_EQ(read_file(folder / "big.bin"), pointer);
    // A cycle while the store still refuses leaves the pointer and the cycle goes through.
    EXPECT_EQ(sync::sync_project(pool, project.id).kind, sync::SyncOutcome::Kind::Synced);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(folder / "big.bin"), pointer);
    EXPECT_NE(log.find("blob heal: big.bin not materialized: blob download failed: HTTP 503"),
              std::string::npos)
        << log;

    // The file is asked for again once the pause of its mark is over.
    store->refuse_downloads(false);
    // Moves the retry time to the present, so that the next cycle need not wait out the pause.
    db::Lease(pool.acquire())->exec(R"(update unit_marks set retry_at = now())");
    EXPECT_EQ(sync::sync_project(pool, project.id).kind, sync::SyncOutcome::Kind::Synced);
    EXPECT_EQ(read_file(folder / "big.bin"), theirs);
    EXPECT_EQ(test::run_git({"-C", folder.string(), "show", "HEAD:big.bin"}).second, pointer);
}

// The id belongs to no project created here, and the status still answers with zero counts.
TEST(SyncStatusSignedOut, EnabledOnlyWhileASessionIsStored) {
    test::CloudWorld world;
    db::Pool pool = db::connect(test::fresh_database_url("sync_status"));
    const std::string id = "5d1c7c3e-0000-4000-8000-000000000001";
    EXPECT_EQ(sync::status(pool, id).to_json().dump(),
              R"({"enabled":false,"pending":0,"conflicts":0,"local_only":0})");
    world.sign_in(test::fresh_token("s"));
    EXPECT_TRUE(sync::status(pool, id).enabled);
}

}  // namespace
}  // namespace pelko
