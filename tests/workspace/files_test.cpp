/*
 * Checks how index rows change as a path moves between plain, blob and local-only states, and how
 * rows are looked up, listed and removed. SetUp inserts one workspace and one project by SQL, and
 * most tests call the watcher functions with that project id. Columns and pages rows that those
 * functions do not return are read or planted by SQL. No repository or file on disk is involved.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/db.hpp"
#include "index/watcher.hpp"
#include "support/pg.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

// Two distinct hashes and two distinct commits let a test tell an overwritten column from one that
// was kept.
const std::string HASH_A(64, 'a');
const std::string HASH_B(64, 'b');
const std::string COMMIT_1(40, '1');
const std::string COMMIT_2(40, '2');

class FileIndex : public ::testing::Test {
protected:
    void SetUp() override {
        pool = db::connect(test::fresh_database_url("file_index"));
        db::Lease connection = pool.acquire();
        workspace_id =
            connection
                ->exec(R"(insert into workspaces (name, root_path) values ('W', '/nowhere/w') returning id)")
                .text(0, 0);
        project_id =
            connection
                ->exec(
                    R"(insert into projects (workspace_id, name, slug) values ($1, 'P', 'p') returning id)",
                    {db::param(workspace_id)})
                .text(0, 0);
    }

    // Adds a pages row for the file, as the document index would.
    void add_page(const std::string& file_id, const std::string& rel_path) {
        db::Lease connection = pool.acquire();
        connection->exec(
            R"(insert into pages (file_id, project_id, doc_id, rel_path) values ($1, $2, $3, $4))",
            {db::param(file_id), db::param(project_id), db::param("doc-" + rel_path), db::param(rel_path)});
    }

    int64_t pages_of(const std::string& file_id) {
        db::Lease connection = pool.acquire();
        return connection->exec(R"(select count(*) from pages where file_id = $1)", {db::param(file_id)})
            .int64(0, 0);
    }

    // A SQL null comes back as nullopt, meaning no reason is stored. The file row itself must
    // exist, since the first result row is read unconditionally.
    std::optional<std::string> reason_of(const std::string& rel_path) {
        db::Lease connection = pool.acquire();
        return connection
            ->exec(R"(select local_only_reason from files where project_id = $1 and rel_path = $2)",
                   {db::param(project_id), db::param(rel_path)})
            .get(0, 0);
    }

    db::Pool pool;
    std::string workspace_id;
    std::string project_id;
};

TEST_F(FileIndex, UpsertKeepsTheIdAndClearsLocalOnlyAndOffloadMarkers) {
    watcher::IndexedFile local =
        watcher::upsert_local_only(pool, project_id, "notes.md", "local:5:9", "secret");
    EXPECT_TRUE(local.local_only);
    EXPECT_EQ(reason_of("notes.md"), "secret");
    std::string id = *watcher::get_file_id(pool, project_id, "notes.md");

    // The row is updated in place: the id stays the same, so pages rows that refer to it by
    // file_id remain attached.
    EXPECT_EQ(watcher::upsert_file(pool, project_id, "notes.md", HASH_A, COMMIT_1), id);
    watcher::IndexedFile committed = *watcher::get_indexed_file(pool, project_id, "notes.md");
    EXPECT_EQ(committed.content_hash, HASH_A);
    EXPECT_EQ(committed.last_commit, COMMIT_1);
    EXPECT_FALSE(committed.local_only);
    EXPECT_EQ(reason_of("notes.md"), std::nullopt);

    watcher::IndexedFile blob = watcher::upsert_blob_file(pool, project_id, "notes.md", HASH_B, COMMIT_2);
    EXPECT_EQ(blob.blob_sha256, HASH_B);
    {
        db::Lease connection = pool.acquire();
        connection->exec(R"(update files set blob_uploaded = true where id = $1)", {db::param(id)});
    }
    EXPECT_EQ(watcher::upsert_file(pool, project_id, "notes.md", HASH_A, COMMIT_1), id);
    watcher::IndexedFile plain = *watcher::get_indexed_file(pool, project_id, "notes.md");
    EXPECT_EQ(plain.blob_sha256, std::nullopt);
    EXPECT_FALSE(plain.blob_uploaded);
}

TEST_F(FileIndex, BlobAndLocalOnlyUpsertsDropThePageButPlainUpsertKeepsIt) {
    std::string id = watcher::upsert_file(pool, project_id, "doc.md", HASH_A, COMMIT_1);
    add_page(id, "doc.md");
    // Even with a new hash and commit, a plain upsert leaves the page row alone; only the two
    // calls below remove it.
    watcher::upsert_file(pool, project_id, "doc.md", HASH_B, COMMIT_2);
    EXPECT_EQ(pages_of(id), 1);

    watcher::upsert_blob_file(pool, project_id, "doc.md", HASH_B, COMMIT_2);
    EXPECT_EQ(pages_of(id), 0);
    watcher::IndexedFile stored = *watcher::get_indexed_file(pool, project_id, "doc.md");
    // For a blob file the one hash passed in is stored both as content_hash and as blob_sha256.
    EXPECT_EQ(stored.content_hash, HASH_B);
    EXPECT_EQ(stored.blob_sha256, HASH_B);
    EXPECT_EQ(stored.last_commit, COMMIT_2);

    // The blob upsert already removed the page, so it is added again; otherwise a count of 0 below
    // would prove nothing about the local-only upsert.
    add_page(id, "doc.md");
    watcher::IndexedFile local =
        watcher::upsert_local_only(pool, project_id, "doc.md", "local:1:2", "derived");
    EXPECT_EQ(pages_of(id), 0);
    // Compares the whole struct, so the value returned by the upsert must match what was stored.
    EXPECT_EQ(*watcher::get_indexed_file(pool, project_id, "doc.md"), local);
}

TEST_F(FileIndex, SyncedCommitSurvivesEveryUpsert) {
    std::string id = watcher::upsert_file(pool, project_id, "s.md", HASH_A, COMMIT_1);
    {
        db::Lease connection = pool.acquire();
        // synced_commit is planted by SQL and must still be COMMIT_1 after an upsert with COMMIT_2
        // and a local-only one, so it does not follow last_commit.
        connection->exec(R"(update files set synced_commit = $1 where id = $2)",
                         {db::param(COMMIT_1), db::param(id)});
    }
    watcher::upsert_file(pool, project_id, "s.md", HASH_B, COMMIT_2);
    watcher::upsert_local_only(pool, project_id, "s.md", "local:1:2", "oversize");
    db::Lease connection = pool.acquire();
    EXPECT_EQ(connection->exec(R"(select synced_commit from files where id = $1)", {db::param(id)}).get(0, 0),
              COMMIT_1);
}

TEST_F(FileIndex, PathsAreComparedByteForByteAndListedInOrder) {
    // Inserted out of order and with two paths that differ only in case: "a/b.md" must move to the
    // front, and the two notes paths must get separate rows.
    for (const char* path : {"b.md", "notes/a.md", "notes/A.md", "a/b.md"}) {
        watcher::upsert_file(pool, project_id, path, HASH_A, COMMIT_1);
    }
    std::vector<watcher::IndexedFile> files = watcher::list_files(pool, project_id);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].rel_path, "a/b.md");
    EXPECT_EQ(files[1].rel_path, "b.md");
    EXPECT_NE(*watcher::get_file_id(pool, project_id, "notes/a.md"),
              *watcher::get_file_id(pool, project_id, "notes/A.md"));
    EXPECT_EQ(watcher::get_indexed_file(pool, project_id, "NOTES/a.md"), std::nullopt);
}

TEST_F(FileIndex, RemoveDeletesTheRowWithItsPageAndMissingRowsAreNoError) {
    std::string id = watcher::upsert_file(pool, project_id, "gone.md", HASH_A, COMMIT_1);
    add_page(id, "gone.md");
    watcher::remove_indexed_file(pool, project_id, "gone.md");
    EXPECT_EQ(watcher::get_file_id(pool, project_id, "gone.md"), std::nullopt);
    EXPECT_EQ(pages_of(id), 0);
    // Removing the path a second time finds no row and is accepted, so callers need not check for
    // it first.
    EXPECT_NO_THROW(watcher::remove_indexed_file(pool, project_id, "gone.md"));
    EXPECT_TRUE(watcher::list_files(pool, "00000000-0000-0000-0000-000000000009").empty());
}

TEST_F(FileIndex, UpsertForAProjectWithoutARowFailsWithTheDatabaseError) {
    // The id is well formed but has no projects row. Listing files for such an id gives an empty
    // result, while writing under it throws.
    EXPECT_THROW(watcher::upsert_file(pool, "00000000-0000-0000-0000-000000000009", "x.md", HASH_A, COMMIT_1),
                 Error);
}

TEST_F(FileIndex, FindProjectMatchesTheSlugExactly) {
    std::optional<workspace::Project> found = watcher::find_project(pool, workspace_id, "p");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, project_id);
    // The stored slug is "p", so "P" finds nothing, and a miss is reported as nullopt rather than
    // an exception.
    EXPECT_EQ(watcher::find_project(pool, workspace_id, "P"), std::nullopt);
}

}  // namespace
}  // namespace pelko
