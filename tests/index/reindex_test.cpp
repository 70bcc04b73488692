/*
 * Rebuilds a project's index tables from the HEAD of its repository or from its files rows, and
 * compares the result with what indexing file by file leaves. ReindexBase makes a project, runs
 * git on it and dumps the tables as text; the fixtures built on it add generated trees, a second
 * commit, a child process that gets killed, and stale rows written by hand. A typical test writes
 * files, commits, indexes, dumps, empties the tables, rebuilds and dumps again. Several tests hold
 * a database or repository lock to stop a rebuild at a known point. The last fixtures cover
 * removing documents of hidden agent folders from the index and filling in missing page bodies.
 */
#include "index/reindex.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "index/blob_pointer.hpp"
#include "index/indexer.hpp"
#include "index/reseed.hpp"
#include "index/watcher.hpp"
#include "support/git_cli.hpp"
#include "support/keys_checked.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

// Has the length of a SHA-256 in hex, so it can serve as the hash in a blob pointer. The tests
// compare the hash alone and write no content that belongs to it.
const std::string SHA_BIG(64, 'b');

// The id and title go into the YAML as they are, without quotes, so a title holding a colon and a
// space would no longer parse as one plain value.
std::string doc(const std::string& id, const std::string& title, const std::string& body) {
    return "---\nid: " + id + "\ntype: note\ntitle: " + title + "\n---\n\n" + body + "\n";
}

// A managed project made the way the program makes one (folder and repository inside a
// workspace folder), in a fresh database. Files are written to its folder, committed with the
// git command line and the index tables are read back whole, ids and times aside.
class ReindexBase : public ::testing::Test {
protected:
    void SetUp() override {
        url = test::fresh_database_url("reindex");
        pool = db::connect(url);
        fs::path workspace_root = test::temp_dir("reindex");
        std::string workspace_id;
        {
            // The scope hands this connection back before get_workspace and ensure_project, which
            // are given the same pool.
            db::Lease connection = pool.acquire();
            workspace_id =
                connection
                    ->exec(R"(insert into workspaces (name, root_path) values ('W', $1) returning id)",
                           {db::param(workspace_root.string())})
                    .text(0, 0);
        }
        workspace = workspace::get_workspace(pool, workspace_id);
        project = workspace::ensure_project(pool, workspace_id, "P", "p");
        root = workspace::project_root(workspace, project);
    }

    // Creates missing parent folders and replaces a file that exists. Binary mode keeps bytes such
    // as the \r\n in the PNG header, and the stream closes on return, so a git command run next
    // sees the whole content.
    void write(const std::string& rel_path, std::string_view bytes) {
        fs::path path = root / rel_path;
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    std::string read(const std::string& rel_path) {
        std::ifstream in(root / rel_path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::string git(std::vector<std::string> args) {
        // These options have to stand before the git subcommand. They supply an identity and turn
        // signing off, so a commit does not depend on the settings of the machine.
        args.insert(args.begin(), {"-C", root.string(), "-c", "user.name=Test", "-c",
                                   "user.email=test@example.com", "-c", "commit.gpgsign=false"});
        auto [status, out] = test::run_git(args);
        // Eight arguments were put in front (indexes 0 to 7), so index 8 is the subcommand, such
        // as "add" or "commit". A change to the list above must change this index too.
        EXPECT_EQ(status, 0) << "git " << args.at(8);
        return out;
    }

    void commit_all(const std::string& message) {
        git({"add", "-A"});
        git({"commit", "-q", "-m", message});
    }

    std::string head() {
        std::string out = git({"rev-parse", "HEAD"});
        // rev-parse ends its output with a newline, which would break comparisons with stored
        // commit ids.
        return out.substr(0, out.find('\n'));
    }

    // Every row of one query's first column, as text.
    std::vector<std::string> column(std::string_view sql) {
        db::Lease connection = pool.acquire();
        // The project id is bound for all queries, so the SQL must use $1 somewhere; PostgreSQL
        // refuses a bound parameter that the statement does not have. A null value comes back as
        // the text "NULL".
        db::Result result = connection->exec(sql, {db::param(project.id)});
        std::vector<std::string> values;
        for (int row = 0; row < result.rows(); ++row) values.push_back(result.get(row, 0).value_or("NULL"));
        return values;
    }

    // Turning the whole row into JSON and taking out the columns that differ from run to run means
    // a column added to the table later is compared as well. The "C" collation sorts by bytes,
    // whatever the locale of the database.
    std::vector<std::string> files() {
        return column(
            R"(select (to_jsonb(f) - 'id' - 'updated_at')::text from files f where project_id = $1 order by rel_path collate "C")");
    }

    // Pages name their collection by its folder, since a rebuilt collection has a new id.
    std::vector<std::string> pages() {
        // The left join keeps pages that belong to no collection, with null for its folder; an
        // inner join would drop them from the comparison without a word. The file's path stands in
        // for file_id in the same way.
        return column(
            R"(select ((to_jsonb(p) - 'id' - 'file_id' - 'updated_at' - 'collection_id') || jsonb_build_object('collection', c.rel_path, 'file', f.rel_path))::text from pages p join files f on f.id = p.file_id left join collections c on c.id = p.collection_id where p.project_id = $1 order by p.rel_path collate "C")");
    }

    std::vector<std::string> collections() {
        return column(
            R"(select (to_jsonb(c) - 'id' - 'updated_at')::text from collections c where project_id = $1 order by rel_path collate "C")");
    }

    // The project is found through the collection. A view is named by the collection's folder
    // rather than its id, because a rebuild gives collections new ids.
    std::vector<std::string> views() {
        return column(
            R"(select ((to_jsonb(v) - 'id' - 'collection_id') || jsonb_build_object('collection', c.rel_path))::text from views v join collections c on c.id = v.collection_id where c.project_id = $1 order by v.rel_path collate "C")");
    }

    std::vector<std::string> links() {
        // The rows are ordered by their whole text, as one document may hold many links.
        // Duplicates stay in the list, so a link written twice shows up as a difference.
        return column(
            R"(select (to_jsonb(l) - 'id' - 'created_at')::text from links l where project_id = $1 order by (to_jsonb(l) - 'id' - 'created_at')::text collate "C")");
    }

    std::vector<std::string> rel_paths() {
        return column(R"(select rel_path from files where project_id = $1 order by rel_path collate "C")");
    }

    std::vector<std::string> page_paths() {
        return column(R"(select rel_path from pages where project_id = $1 order by rel_path collate "C")");
    }

    std::optional<std::string> link_target(const std::string& src_doc_id, const std::string& raw_target) {
        db::Lease connection = pool.acquire();
        db::Result result = connection->exec(
            R"(select dst_doc_id from links where project_id = $1 and src_doc_id = $2 and raw_target = $3)",
            {db::param(project.id), db::param(src_doc_id), db::param(raw_target)});
        // The result is nullopt both for a link that found no page and for a missing or doubled
        // row, but the latter has already failed the test here.
        EXPECT_EQ(result.rows(), 1) << src_doc_id << " -> " << raw_target;
        return result.rows() == 1 ? result.get(0, 0) : std::nullopt;
    }

    void exec(std::string_view sql, const std::vector<db::Param>& params) {
        db::Lease connection = pool.acquire();
        connection->exec(sql, params);
    }

    // The rebuild writes its rows with their key checks left out.
    void expect_keys_checked() { test::expect_keys_checked(pool); }

    // Pages are not deleted by name: they go with their files rows. views() reads through
    // collections, so it gives nothing once those are gone. Rows of tree_order and doc_parent are
    // left alone.
    void empty_index() {
        exec(R"(delete from links where project_id = $1)", {db::param(project.id)});
        exec(R"(delete from collections where project_id = $1)", {db::param(project.id)});
        exec(R"(delete from files where project_id = $1)", {db::param(project.id)});
    }

    std::string url;
    db::Pool pool;
    workspace::Workspace workspace;
    workspace::Project project;
    fs::path root;
};

class ReindexFromHead : public ReindexBase {};

// Builds the expected rows by indexing the files of HEAD one at a time, dumps them, empties the
// tables and expects the rebuild to produce the same dumps.
TEST_F(ReindexFromHead, RebuildsTheRowsOfTheLivePathAfterTheTablesAreEmptied) {
    write("notes/alpha.md", doc("A1", "Alpha", "Links to [[Zeta]] and [[Beta]]."));
    write("notes/beta.md", doc("B1", "Beta", "First words."));
    write("old.md", doc("O1", "Old", "Gone later."));
    commit_all("first");
    // The second commit rewrites beta.md and drops old.md, so rows taken from history instead of
    // HEAD would show old words or a page O1.
    write("notes/beta.md", doc("B1", "Beta", "Back to [[Alpha]], new words."));
    fs::remove(root / "old.md");
    write("zeta.md", doc("Z1", "Zeta", "The last page."));
    write("tasks/_collection.yaml",
          "name: Tasks\nfields:\n  - name: status\n    type: select\n    options: [open, done]\n");
    write("tasks/records/t1.md", "---\nid: T1\ntitle: First task\nstatus: open\n---\n\nSee [[Alpha]].\n");
    write("tasks/_views/board.yaml", "name: Board\ntype: board\ngroup_by: status\n");
    // A pointer's text is committed in place of the content. The size it states lies in the range
    // that counts as offloaded, as the blob hash checked at the end shows.
    write("assets/big.bin", blobs::BlobPointer{SHA_BIG, 6'000'000}.text());
    // The length is given explicitly. The ten bytes are not valid UTF-8, so this is a file that
    // cannot be indexed as text.
    write("images/logo.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
    // This path and the .DS_Store below are candidates for is_junk. The rebuild has to leave out
    // the same paths as the filter on the listing, or its count and the list of paths will not
    // match.
    write("node_modules/pkg/index.js", "module.exports = 1;\n");
    write("notes/.DS_Store", "junk");
    commit_all("second");
    const std::string head_id = head();

    // The rows as the change path leaves them once every file of HEAD is committed and indexed,
    // the offloaded file by its pointer, and every page's links resolved against all pages.
    std::vector<std::string> committed;
    {
        std::istringstream listing(git({"ls-tree", "-r", "--name-only", "HEAD"}));
        for (std::string line; std::getline(listing, line);)
            if (!watcher::is_junk(line)) committed.push_back(line);
    }
    for (const std::string& rel_path : committed) {
        if (rel_path == "assets/big.bin") {
            watcher::upsert_blob_file(pool, project.id, rel_path, SHA_BIG, head_id);
        } else {
            watcher::index_file_at(pool, project, root, rel_path, read(rel_path), head_id);
        }
    }
    // Links need this second pass because alpha.md was indexed before zeta.md had a page, so its
    // [[Zeta]] had nothing to find the first time.
    for (const auto& [doc_id, rel_path] :
         std::vector<std::pair<std::string, std::string>>{{"A1", "notes/alpha.md"},
                                                          {"B1", "notes/beta.md"},
                                                          {"Z1", "zeta.md"},
                                                          {"T1", "tasks/records/t1.md"}})
        watcher::upsert_links(pool, project.id, doc_id, read(rel_path));
    const auto before_files = files();
    const auto before_pages = pages();
    const auto before_collections = collections();
    const auto before_views = views();
    const auto before_links = links();
    // The four pages are A1, B1, Z1 and T1. Without these checks two empty dumps would compare as
    // equal and the test would prove nothing.
    ASSERT_EQ(before_pages.size(), 4u);
    ASSERT_EQ(before_views.size(), 1u);

    empty_index();
    EXPECT_EQ(watcher::reindex_from_head(pool, workspace, project), committed.size());

    EXPECT_EQ(files(), before_files);
    EXPECT_EQ(pages(), before_pages);
    EXPECT_EQ(collections(), before_collections);
    EXPECT_EQ(views(), before_views);
    EXPECT_EQ(links(), before_links);
    // The listing from git and the query sorted by the "C" collation are both in byte order, so
    // the two lists can be compared as they stand.
    EXPECT_EQ(rel_paths(), committed);
    for (const watcher::IndexedFile& row : watcher::list_files(pool, project.id))
        EXPECT_EQ(row.last_commit, head_id) << row.rel_path;
    watcher::IndexedFile big = *watcher::get_indexed_file(pool, project.id, "assets/big.bin");
    EXPECT_EQ(big.blob_sha256, SHA_BIG);
    // For an offloaded file the content hash is the hash of the blob, not that of the short
    // pointer text that HEAD holds.
    EXPECT_EQ(big.content_hash, SHA_BIG);
    EXPECT_EQ(link_target("A1", "Zeta"), "Z1");
    EXPECT_EQ(link_target("T1", "Alpha"), "A1");
}

TEST_F(ReindexFromHead, PointerTextCountsAsOffloadedOnlyWhereFilesAreOffloaded) {
    struct Case {
        const char* rel_path;
        std::uint64_t size;
        bool offloaded;
    };
    // A pointer counts when its size is above OFFLOAD_THRESHOLD and no larger than
    // FILE_SIZE_LIMIT: edge.bin, exactly at the limit, still does, and huge.iso, one byte more,
    // does not. notes/pointer.md has a fitting size but is a document, so its text is taken as it
    // is.
    const Case cases[] = {
        {"media/clip.mov", watcher::OFFLOAD_THRESHOLD + 1, true},
        {"media/edge.bin", watcher::FILE_SIZE_LIMIT, true},
        {"notes/pointer.md", watcher::OFFLOAD_THRESHOLD + 1, false},
        {"media/small.bin", 100, false},
        {"media/huge.iso", watcher::FILE_SIZE_LIMIT + 1, false},
    };
    for (const Case& c : cases) write(c.rel_path, blobs::BlobPointer{SHA_BIG, c.size}.text());
    commit_all("pointers");

    EXPECT_EQ(watcher::reindex_from_head(pool, workspace, project), std::size(cases));
    for (const Case& c : cases) {
        watcher::IndexedFile row = *watcher::get_indexed_file(pool, project.id, c.rel_path);
        if (c.offloaded) {
            EXPECT_EQ(row.blob_sha256, SHA_BIG) << c.rel_path;
        } else {
            EXPECT_EQ(row.blob_sha256, std::nullopt) << c.rel_path;
            // Pointer text that does not count is ordinary content, so its hash is that of the
            // text in the file.
            EXPECT_EQ(row.content_hash, watcher::hash_content(read(c.rel_path))) << c.rel_path;
        }
    }
}

TEST_F(ReindexFromHead, RepositoryWithoutCommitGivesZeroAndTouchesNothing) {
    // This row has no file on disk or in git. A run that went on to clear out stale rows would
    // remove it, so its survival shows that the rebuild stopped before touching the table.
    watcher::upsert_file(pool, project.id, "ghost.md", std::string(64, 'a'), std::string(40, '1'));
    const auto before = files();

    EXPECT_EQ(watcher::reindex_from_head(pool, workspace, project), 0u);
    EXPECT_EQ(files(), before);
}

TEST_F(ReindexFromHead, StaleRowIsRemovedOnlyWhenItsFileIsGoneFromDisk) {
    write("a.md", doc("A1", "A", "Text."));
    commit_all("a");
    // Neither path is in HEAD. gone.md has no file either, while draft.md is written to disk just
    // below; that is the one difference the rebuild may act on.
    watcher::upsert_file(pool, project.id, "gone.md", std::string(64, 'a'), std::string(40, '1'));
    watcher::upsert_file(pool, project.id, "draft.md", std::string(64, 'b'), std::string(40, '1'));
    write("draft.md", doc("D1", "Draft", "Not committed yet."));

    // The count is one because it covers the files of HEAD, although draft.md also ends up with a
    // page.
    EXPECT_EQ(watcher::reindex_from_head(pool, workspace, project), 1u);
    EXPECT_EQ(rel_paths(), (std::vector<std::string>{"a.md", "draft.md"}));
    // The uncommitted file keeps its row and, being on disk, its document.
    EXPECT_EQ(page_paths(), (std::vector<std::string>{"a.md", "draft.md"}));
}

// Rows written in bulk take time-ordered ids, ascending in the order they are written, so the
// indexes of the ids grow at their end; a files row the index held already keeps the random id it
// had, which the pages row built from it names.
TEST_F(ReindexFromHead, NewRowsTakeAscendingTimeOrderedIdsAndRowsHeldKeepTheirs) {
    write("a.md", doc("A1", "A", "To [[B]] and [[C]]."));
    write("b.md", doc("B1", "B", "To [[A]]."));
    write("c.md", doc("C1", "C", "To [[A]] and [[B]]."));
    write("d/e.md", doc("E1", "E", "To [[C]]."));
    commit_all("first");
    // The row for b.md exists before the rebuild, so its id must survive while the other three
    // files get new ones.
    const std::string held = watcher::upsert_file(pool, project.id, "b.md", std::string(64, 'b'), head());
    // In the text form of a UUID, 8 digits, a dash, 4 digits and a dash come before index 14, so
    // that character is the version: 4 for random ids, 7 for time-ordered ones.
    ASSERT_EQ(held[14], '4');

    EXPECT_EQ(watcher::reindex_from_head(pool, workspace, project), 4u);
    EXPECT_EQ(*watcher::get_file_id(pool, project.id, "b.md"), held);
    EXPECT_EQ(column(R"(select file_id::text from pages where project_id = $1 and doc_id = 'B1')"),
              std::vector<std::string>{held});
    const auto versions = [&](std::string_view sql) {
        std::vector<std::string> ids = column(sql);
        std::string digits;
        for (const std::string& id : ids) digits += id.at(14);
        return digits;
    };
    // In path order the files are a.md, b.md, c.md and d/e.md. The second kept its random id,
    // hence 7, 4, 7, 7.
    EXPECT_EQ(versions(R"(select id::text from files where project_id = $1 order by rel_path collate "C")"),
              "7477");
    EXPECT_EQ(versions(R"(select id::text from pages where project_id = $1)"), "7777");
    // Six links: two from A, one from B, two from C and one from E.
    EXPECT_EQ(versions(R"(select id::text from links where project_id = $1)"), "777777");
    const std::vector<std::string> written = column(
        R"(select id::text from files where project_id = $1 and rel_path <> 'b.md' order by rel_path collate "C")");
    // The ids are lowercase hex of equal length, so sorting them as text is sorting them by value.
    // b.md is left out of the query because its random id could fall anywhere.
    EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));

    // Emptied, the index is written anew under new ids.
    empty_index();
    // The held row was deleted with the rest, so b.md too now gets a time-ordered id.
    EXPECT_EQ(watcher::reindex_from_head(pool, workspace, project), 4u);
    EXPECT_EQ(versions(R"(select id::text from files where project_id = $1 order by rel_path collate "C")"),
              "7777");
    const std::vector<std::string> rewritten =
        column(R"(select id::text from files where project_id = $1 order by rel_path collate "C")");
    EXPECT_TRUE(std::is_sorted(rewritten.begin(), rewritten.end()));
}

// The files rows hold HEAD's bytes and the pages the folder's, however the two differ: a document
// edited since the commit, one replaced by a link to a file of the same bytes, one gone from disk,
// and one left as committed beside them.
TEST_F(ReindexFromHead, FilesRowsTakeHeadsBytesAndPagesTheFoldersWhereTheyDiffer) {
    const std::string committed_edit = doc("E1", "Committed", "As committed.");
    const std::string committed_link = doc("L1", "Linked", "Same bytes.");
    const std::string committed_gone = doc("G1", "Gone", "Removed from disk.");
    const std::string committed_kept = doc("K1", "Kept", "Unchanged.");
    write("edited.md", committed_edit);
    write("linked.md", committed_link);
    write("gone.md", committed_gone);
    write("kept.md", committed_kept);
    commit_all("first");
    write("edited.md", doc("E1", "Edited on disk", "Not committed."));
    // The copy holds the same bytes as the committed linked.md. A comparison of content would find
    // no difference, so it takes a look at the kind of file to notice that linked.md is now a
    // link.
    write("elsewhere/linked-copy.md", committed_link);
    fs::remove(root / "linked.md");
    fs::create_symlink(root / "elsewhere/linked-copy.md", root / "linked.md");
    fs::remove(root / "gone.md");

    // Four files are in HEAD, and that is the count even though one is gone from disk and another
    // replaced. The uncommitted copy under elsewhere/ is not included.
    EXPECT_EQ(watcher::reindex_from_head(pool, workspace, project), 4u);

    for (const auto& [rel_path, bytes] :
         std::vector<std::pair<std::string, std::string>>{{"edited.md", committed_edit},
                                                          {"linked.md", committed_link},
                                                          {"gone.md", committed_gone},
                                                          {"kept.md", committed_kept}}) {
        std::optional<watcher::IndexedFile> row = watcher::get_indexed_file(pool, project.id, rel_path);
        ASSERT_TRUE(row) << rel_path;
        EXPECT_EQ(row->content_hash, watcher::hash_content(bytes)) << rel_path;
    }
    // A link is never followed, and a file gone has no text: neither has a page.
    EXPECT_EQ(page_paths(), (std::vector<std::string>{"edited.md", "kept.md"}));
    // The title comes from the edited text in the folder, while the hash checked for the same file
    // above is that of the committed text.
    EXPECT_EQ(column(R"(select title from pages where project_id = $1 order by rel_path collate "C")"),
              (std::vector<std::string>{"Edited on disk", "Kept"}));
}

TEST_F(ReindexFromHead, CommitDuringTheReadRemovesNoRowAndStillRebuilds) {
    write("a.md", doc("A1", "A", "Text."));
    commit_all("a");
    watcher::upsert_file(pool, project.id, "gone.md", std::string(64, 'a'), std::string(40, '1'));

    // The files table is held locked, so the run stops at its first row, after it read HEAD;
    // HEAD moves while it waits.
    db::Lease blocker = pool.acquire();
    blocker->exec("begin");
    // Exclusive mode still lets other sessions read the table but blocks their writes, so the
    // rebuild can get as far as its first write and then stops.
    blocker->exec("lock table files in exclusive mode");
    auto run =
        std::async(std::launch::async, [&] { return watcher::reindex_from_head(pool, workspace, project); });
    bool waiting = false;
    // Waits up to 30 seconds (600 times 50 ms) for a lock request that was not granted, which is
    // the sign that the rebuild has reached the locked table.
    for (int attempt = 0; attempt < 600 && !waiting; ++attempt) {
        db::Lease connection = pool.acquire();
        waiting = connection->exec(R"(select count(*) from pg_locks where not granted)").int64(0, 0) > 0;
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (waiting) {
        write("b.md", doc("B1", "B", "Committed during the read."));
        commit_all("b");
    }
    // The lock must be released before the assertion. If the test returned first, the destructor
    // of the future would wait for the rebuild, and the rebuild for this lock.
    blocker->exec("commit");
    ASSERT_TRUE(waiting);

    // The run covers the one file of the HEAD it read. As HEAD has moved since, b.md gets no row
    // from it, and gone.md keeps its row although the file is not on disk.
    EXPECT_EQ(run.get(), 1u);
    EXPECT_EQ(rel_paths(), (std::vector<std::string>{"a.md", "gone.md"}));
    EXPECT_EQ(page_paths(), (std::vector<std::string>{"a.md"}));
}

TEST_F(ReindexFromHead, WaitsForTheRepositoryLockSoACommitUnderItIsNotOverwritten) {
    write("a.md", doc("A1", "A", "First."));
    commit_all("a");
    // The future is declared outside the block, so the guard inside is destroyed first. A failed
    // assertion in the block then still frees the lock before the future's destructor waits for
    // the rebuild.
    std::future<std::size_t> run;
    std::string commit;
    {
        watcher::RepoLock lock = watcher::repo_lock(project.id);
        // The shared lock object is declared before the guard, so it outlives the guard that
        // unlocks it.
        std::lock_guard guard(*lock);
        run = std::async(std::launch::async,
                         [&] { return watcher::reindex_from_head(pool, workspace, project); });
        // Once the rebuild holds its head-rescan lock, it is waiting for the repository lock.
        watcher::RepoLock rescan = watcher::head_rescan_lock(project.id);
        bool started = false;
        for (int attempt = 0; attempt < 600 && !started; ++attempt) {
            // A failed try_lock means the rebuild's thread holds the head-rescan lock. When it
            // succeeds, this thread has taken the lock itself and must give it back at once, or
            // the rebuild could not get it.
            if (!rescan->try_lock()) {
                started = true;
            } else {
                rescan->unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        ASSERT_TRUE(started);
        // Half a second later the rebuild is still not done, although this small project holds a
        // single file: it is waiting for the repository lock.
        EXPECT_EQ(run.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
        // What the change path does under the lock: it commits new content and writes its row.
        write("a.md", doc("A1", "A", "Second."));
        git::Repository repo = git::open(root);
        commit = watcher::commit_path(*repo, "a.md", {"Ann", "ann@example.com"});
        // The row names the new commit. A rebuild that had read HEAD before taking the repository
        // lock would write the older hash and commit over it.
        watcher::upsert_file(pool, project.id, "a.md", watcher::hash_content(read("a.md")), commit);
    }
    EXPECT_EQ(run.get(), 1u);
    // Hash and commit are read as one string, so a row mixing the old content with the new commit
    // would fail as well.
    EXPECT_EQ(column(R"(select content_hash || ' ' || last_commit from files where project_id = $1)"),
              (std::vector<std::string>{watcher::hash_content(read("a.md")) + " " + commit}));
}

// A project without files rows has them only inserted; a row that another writer puts in at one
// of HEAD's paths meanwhile is updated as before, not a failure of the rebuild.
TEST_F(ReindexFromHead, RowWrittenBesideTheFirstRebuildIsUpdatedAsBefore) {
    write("a.md", doc("A1", "A", "First."));
    write("b.md", doc("B1", "B", "Second."));
    commit_all("a and b");
    db::Lease other = pool.acquire();
    other->exec("begin");
    // The row stays uncommitted for now. The rebuild cannot see it and finds the project without
    // files rows, yet the unique key on its path makes the rebuild's insert wait for this
    // transaction.
    other->exec(
        R"(insert into files (project_id, rel_path, content_hash, local_only, local_only_reason) values ($1, 'a.md', 'local:1:2', true, 'secret'))",
        {db::param(project.id)});
    const std::string other_pid = other->exec("select pg_backend_pid()::text").text(0, 0);
    std::future<std::size_t> run =
        std::async(std::launch::async, [&] { return watcher::reindex_from_head(pool, workspace, project); });
    // The rebuild's insert waits for the other transaction, whose row holds the same path.
    bool waiting = false;
    for (int attempt = 0; attempt < 600 && !waiting; ++attempt) {
        // An insert that meets an uncommitted row with the same key waits for the other
        // transaction's id, which pg_locks shows as locktype transactionid. The condition on $1 is
        // there to use the parameter that column() binds.
        waiting =
            !column(
                 R"(select pid::text from pg_locks where not granted and locktype = 'transactionid' and $1::uuid is not null)")
                 .empty();
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(waiting) << "backend " << other_pid;
    // Once committed, the other row is a real conflict, and the rebuild has to turn its insert of
    // a.md into an update.
    other->exec("commit");
    EXPECT_EQ(run.get(), 2u);
    // The update also clears the local-only mark and its reason: a.md is in HEAD, so it ends with
    // the hash of its content, "false" and no reason.
    EXPECT_EQ(
        column(
            R"(select rel_path || ' ' || content_hash || ' ' || local_only::text || ' ' || coalesce(local_only_reason, '-') from files where project_id = $1 order by rel_path collate "C")"),
        (std::vector<std::string>{"a.md " + watcher::hash_content(read("a.md")) + " false -",
                                  "b.md " + watcher::hash_content(read("b.md")) + " false -"}));
    EXPECT_EQ(page_paths(), (std::vector<std::string>{"a.md", "b.md"}));
    expect_keys_checked();
}

TEST_F(ReindexFromHead, RebuildUnderTheRepositoryLockFailsInsteadOfDeadlocking) {
    write("a.md", doc("A1", "A", "Text."));
    commit_all("a");
    watcher::RepoLock lock = watcher::repo_lock(project.id);
    // This thread holds the repository lock while it calls the rebuild, which takes its
    // head-rescan lock first and the repository lock second. Waiting would block the thread on
    // itself, so the wrong order has to be reported as an error.
    std::lock_guard guard(*lock);
    try {
        watcher::reindex_from_head(pool, workspace, project);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "lock order: head-rescan lock taken while holding repository lock");
    }
    // The error comes before any row is written, so the table is still empty.
    EXPECT_TRUE(rel_paths().empty());
}

// The documents are read ahead of the writes: a row the server refuses half-way through must
// still fail the rebuild at once, stop the reading, and leave the index as it stood.
TEST_F(ReindexFromHead, RowRefusedHalfWayFailsTheRebuildAndLeavesTheIndexAsItWas) {
    constexpr int DOCUMENTS = 1500;
    for (int index = 0; index < DOCUMENTS; ++index)
        write("notes/d" + std::to_string(index) + ".md",
              doc("D" + std::to_string(index), "T" + std::to_string(index), "See [[T1]]."));
    commit_all("documents");
    // A first, complete rebuild gives the rows that the failed one must leave in place.
    ASSERT_EQ(watcher::reindex_from_head(pool, workspace, project), static_cast<std::size_t>(DOCUMENTS));
    expect_keys_checked();
    const std::vector<std::string> files_before = files();
    const std::vector<std::string> pages_before = pages();

    // An id far past what an index entry can hold, in letters that do not compress away.
    std::string huge_id;
    unsigned state = 7;
    for (int index = 0; index < 20'000; ++index) {
        // Unsigned arithmetic wraps, which makes this a small pseudo-random generator. The fixed
        // start gives the same letters in each run, and the shift takes higher bits because the
        // low ones repeat quickly.
        state = state * 1'103'515'245u + 12'345u;
        huge_id += static_cast<char>('a' + (state >> 16) % 26);
    }
    write("notes/d750.md", doc(huge_id, "Huge", "Text."));
    commit_all("huge id");
    try {
        watcher::reindex_from_head(pool, workspace, project);
        // ADD_FAILURE does not return from the test, so the rows are still compared when the
        // expected error fails to come.
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        // The kind of refusal is checked, not just that something failed: a lost connection or
        // another error would also leave the rows unchanged.
        EXPECT_EQ(db::refusal_of(e), db::Refusal::TooLarge) << e.message();
    }
    // Equal dumps show that rows written before the refused one were rolled back with it. The key
    // checks must be in force again after a failure just as after a success.
    EXPECT_EQ(files(), files_before);
    EXPECT_EQ(pages(), pages_before);
    expect_keys_checked();
}

TEST_F(ReindexFromHead, FolderWithoutRepositoryFailsWithOpenTheProjectRepo) {
    fs::remove_all(root / ".git");
    try {
        watcher::reindex_from_head(pool, workspace, project);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "open the project repo");
        // The message is the context put around the failure; a chain of two or more entries shows
        // that the cause underneath was kept.
        EXPECT_GE(e.chain().size(), 2u);
    }
}

// Tests the rebuild that starts from the files rows and reads the documents from the folder.
// Nothing is committed here, so the commit id in the rows is a made-up string of forty letters.
class ReindexProject : public ReindexBase {
protected:
    // A files row for a file on disk, as a commit leaves it.
    std::string add_file(const std::string& rel_path, std::string_view bytes) {
        write(rel_path, bytes);
        return watcher::upsert_file(pool, project.id, rel_path, watcher::hash_content(bytes),
                                    std::string(40, 'c'));
    }
};

TEST_F(ReindexProject, RecordsFindTheirCollectionAndLinksResolveToLaterPages) {
    // a.md sorts before both pages it names, so its links can be resolved only after those pages
    // have been written.
    add_file("a.md", doc("A1", "Alpha", "See [[Zeta]] and [[First task]]."));
    add_file("tasks/records/t1.md", "---\nid: T1\ntitle: First task\nstatus: open\n---\n\nFor [[Alpha]].\n");
    add_file("tasks/_collection.yaml",
             "name: Tasks\nfields:\n  - name: status\n    type: select\n    options: [open, done]\n");
    add_file("tasks/_views/board.yaml", "name: Board\ntype: board\n");
    add_file("zeta.md", doc("Z1", "Zeta", "Last."));

    // Records are not counted: only documents indexed as pages.
    EXPECT_EQ(watcher::reindex_project(pool, workspace, project), 2u);
    // The record t1.md has a page although the count above leaves it out: two documents were
    // counted and three pages stand.
    EXPECT_EQ(page_paths(), (std::vector<std::string>{"a.md", "tasks/records/t1.md", "zeta.md"}));
    db::Lease connection = pool.acquire();
    // The record is handled together with a _collection.yaml of the same rebuild, and its page
    // must name that collection's row.
    EXPECT_EQ(
        connection
            ->exec(
                R"(select c.rel_path from pages p join collections c on c.id = p.collection_id where p.project_id = $1 and p.doc_id = 'T1')",
                {db::param(project.id)})
            .get(0, 0),
        "tasks");
    EXPECT_EQ(views().size(), 1u);
    EXPECT_EQ(link_target("A1", "Zeta"), "Z1");
    EXPECT_EQ(link_target("A1", "First task"), "T1");
    EXPECT_EQ(link_target("T1", "Alpha"), "A1");
}

// The rebuild inserts batches of new documents as they are; documents sharing an id, in one batch
// or batches apart, must still end as indexing each document in turn leaves them.
TEST_F(ReindexProject, DocumentsSharingAnIdEndAsIndexingEachInTurnLeavesThem) {
    constexpr int DOCUMENTS = 600;
    std::vector<std::pair<std::string, std::string>> files_added;
    for (int index = 0; index < DOCUMENTS; ++index) {
        std::string number = std::to_string(index);
        // Padding to three digits, 7 becoming 007, makes the order of the paths the same as the
        // order of the numbers, so it is known which documents share a batch.
        number.insert(0, 3 - number.size(), '0');
        // Documents go to the server 250 at a time: 3 and 7 share a batch, 10 and 550 do not.
        const std::string id = index == 7 ? "D003" : index == 550 ? "D010" : "D" + number;
        const std::string rel_path = "notes/d" + number + ".md";
        files_added.emplace_back(rel_path, add_file(rel_path, doc(id, "Title " + number, "Text.")));
    }
    // The expected rows come from calling index_page for one document after another, in the order
    // in which the files were added.
    for (const auto& [rel_path, file_id] : files_added)
        watcher::index_page(pool, rel_path, read(rel_path), file_id, project.id);
    const std::vector<std::string> one_at_a_time = pages();
    // Two of the 600 documents repeat an id, D003 and D010, and one id has one page in a project,
    // so 598 pages are left.
    ASSERT_EQ(one_at_a_time.size(), static_cast<std::size_t>(DOCUMENTS - 2));

    // The count is of documents read, so it stays at 600 although two of them do not end with a
    // page of their own.
    EXPECT_EQ(watcher::reindex_project(pool, workspace, project), static_cast<std::size_t>(DOCUMENTS));
    EXPECT_EQ(pages(), one_at_a_time);
}

TEST_F(ReindexProject, DerivedRowsAreRebuiltWhileOrganisationRowsStay) {
    std::string file_id = add_file("a.md", doc("A1", "Alpha", "Text."));
    add_file("b.md", doc("B1", "Beta", "Text."));
    // The stale page hangs on the files row of a.md, which stays. It has to go because the
    // document now carries the id A1, not because its file disappeared.
    exec(
        R"(insert into pages (file_id, project_id, doc_id, rel_path, title) values ($1, $2, 'OLD', 'a.md', 'Stale'))",
        {db::param(file_id), db::param(project.id)});
    exec(R"(insert into links (project_id, src_doc_id, raw_target) values ($1, 'OLD', 'Nowhere'))",
         {db::param(project.id)});
    exec(R"(insert into collections (project_id, rel_path, name, schema) values ($1, 'gone', 'Gone', '{}'))",
         {db::param(project.id)});
    // Sidebar order and parents cannot be worked out from the documents' text, so a rebuild that
    // deleted these rows could not bring them back.
    exec(R"(insert into tree_order (project_id, item_key, position) values ($1, 'doc:A1', 3))",
         {db::param(project.id)});
    exec(R"(insert into doc_parent (project_id, child_doc_id, parent_doc_id) values ($1, 'B1', 'A1'))",
         {db::param(project.id)});

    EXPECT_EQ(watcher::reindex_project(pool, workspace, project), 2u);
    EXPECT_EQ(
        column(
            R"(select doc_id || ':' || coalesce(title, '') from pages where project_id = $1 order by doc_id)"),
        (std::vector<std::string>{"A1:Alpha", "B1:Beta"}));
    // Neither document holds a link and no _collection.yaml is on disk, so the rows put in by hand
    // must be gone with nothing in their place.
    EXPECT_TRUE(links().empty());
    EXPECT_TRUE(collections().empty());
    EXPECT_EQ(column(R"(select item_key from tree_order where project_id = $1)"),
              (std::vector<std::string>{"doc:A1"}));
    EXPECT_EQ(column(R"(select child_doc_id from doc_parent where project_id = $1)"),
              (std::vector<std::string>{"B1"}));
}

TEST_F(ReindexProject, LocalOnlyAndUnreadableDocumentsAreLeftOut) {
    add_file("good.md", doc("G1", "Good", "Fine."));
    write("private.md", doc("L1", "Local", "Only here."));
    // The file is on disk and readable. It is the local-only mark on its row that keeps it from
    // getting a page.
    watcher::upsert_local_only(pool, project.id, "private.md", "local:1:2", "secret");
    add_file("missing.md", doc("M1", "Missing", "Removed below."));
    fs::remove(root / "missing.md");
    // A lone \xe9 followed by a newline is not valid UTF-8, so the document cannot be read as
    // text.
    add_file("latin1.md", "---\nid: X1\ntitle: Caf\xe9\n---\n\nText.\n");
    // A link to a document outside the project is not followed.
    fs::path outside = test::temp_dir("reindex_outside") / "outside.md";
    std::ofstream(outside) << doc("S1", "Outside", "Elsewhere.");
    watcher::upsert_file(pool, project.id, "linked.md", std::string(64, 'd'), std::string(40, 'c'));
    fs::create_symlink(outside, root / "linked.md");
    add_file("fifo.md", "");
    fs::remove(root / "fifo.md");
    // Opening a named pipe for reading blocks until a writer comes. The rebuild has to look at the
    // kind of file before it opens it, or this test would hang.
    ASSERT_EQ(::mkfifo((root / "fifo.md").c_str(), 0600), 0);

    // Six files rows stand in the table, and one of them is a document that can be indexed.
    EXPECT_EQ(watcher::reindex_project(pool, workspace, project), 1u);
    EXPECT_EQ(page_paths(), (std::vector<std::string>{"good.md"}));
}

// A generated project of many documents of every kind the index knows: pages linking each other
// by title, alias and front-matter property, records of a collection with a view, records of a
// folder without a schema, documents without front matter or with an invalid block, links to
// nothing, two files sharing one id, an offloaded file and a binary one.
class GeneratedTree : public ReindexBase {
protected:
    void generate(int documents) {
        write("tasks/_collection.yaml",
              "name: Tasks\nfields:\n  - name: status\n    type: select\n    options: [open, done]\n"
              "  - name: estimate\n    type: number\n");
        write("tasks/_views/board.yaml", "name: Board\ntype: board\ngroup_by: status\n");
        // The collection names an owner document, and its record b1.md gives the text "many" for a
        // number field, so a value that does not fit the schema is part of the comparison.
        write("books/_collection.yaml",
              "name: Books\nowner_doc: DOC1\nfields:\n  - name: pages\n    type: number\n");
        write("books/_views/list.yaml", "type: list\n");
        write("books/records/b1.md",
              "---\nid: BOOK1\ntitle: First book\npages: many\n---\n\nSee [[Document 2]].\n");
        // Both files claim the id DUP. Which of them ends with the page has to be the same for a
        // rebuild as for indexing file by file.
        write("dup/a.md", doc("DUP", "Dup A", "First of two with [[Document 1]]."));
        write("dup/b.md", doc("DUP", "Dup B", "Second of two with [[Document 2]]."));
        write("assets/big.bin", blobs::BlobPointer{SHA_BIG, 6'000'000}.text());
        write("images/logo.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
        auto title = [](int index) { return "Document " + std::to_string(index); };
        for (int index = 0; index < documents; ++index) {
            const std::string n = std::to_string(index);
            // The three links name their targets by title, alias and id. With 800 documents,
            // document 6 links to "Document 7", to d45 (6 * 7 + 3) and to DOC3 (6 / 2). Some
            // targets do not exist, since not all kinds of document have an alias or an id of this
            // form.
            const std::string body = "See [[" + title((index + 1) % documents) + "]], [[d" +
                                     std::to_string((index * 7 + 3) % documents) + "]] and [[DOC" +
                                     std::to_string(index / 2) + "]].\n\nWords of document " + n + ".\n";
            // The remainder decides the kind of document, so any run of eight documents holds each
            // kind once and the ordinary notes of the default case three times.
            switch (index % 8) {
                case 0:
                    write("tasks/records/task-" + n + ".md",
                          "---\nid: DOC" + n + "\ntitle: " + title(index) +
                              "\nstatus: " + (index % 16 == 0 ? "open" : "done") +
                              "\nestimate: " + std::to_string(index % 5) + "\n---\n\n" + body);
                    break;
                case 1:
                    // generate() writes no _collection.yaml for ideas/, so these records have no
                    // collection to belong to.
                    write("ideas/records/idea-" + n + ".md",
                          "---\nid: DOC" + n + "\ntitle: " + title(index) + "\n---\n\n" + body);
                    break;
                case 2:
                    write("loose/plain-" + n + ".md", "No front matter, yet [[" + title(index) + "]].\n");
                    break;
                case 3:
                    // A hundred numbers share a folder, so document 251 goes to notes/f2. The
                    // fenced block at the end holds text that is not valid YAML and must not stop
                    // the page from being indexed.
                    write("notes/f" + std::to_string(index / 100) + "/doc-" + n + ".md",
                          "---\nid: DOC" + n + "\ntitle: " + title(index) + "\n---\n\n" + body +
                              "\n```pelko\n: [not yaml\n```\n");
                    break;
                case 4:
                    // This kind carries a link in a front-matter property and one to a page that
                    // does not exist, so both have to come out alike in the links table.
                    write("notes/f" + std::to_string(index / 100) + "/doc-" + n + ".md",
                          "---\nid: DOC" + n + "\ntitle: " + title(index) + "\nrelated: \"[[" +
                              title(index / 3) + "]]\"\n---\n\n[[Nowhere " + n + "]] " + body);
                    break;
                default:
                    // The second alias contains a comma and is quoted, so it stays one alias;
                    // split at the comma it would give two.
                    write("notes/f" + std::to_string(index / 100) + "/doc-" + n + ".md",
                          "---\nid: DOC" + n + "\ntype: note\ntitle: " + title(index) + "\naliases: [d" + n +
                              ", \"Alias, " + n + "\"]\nicon: star\nupdated: 2024-01-02T00:00:00Z\ntags: [t" +
                              std::to_string(index % 3) + "]\n---\n\n" + body);
                    break;
            }
        }
        commit_all("generated");
    }

    // The rows the change path leaves once every file of HEAD is committed and indexed one by
    // one, the offloaded file by its pointer, and every page's links resolved against all pages.
    void index_one_by_one() {
        const std::string head_id = head();
        std::istringstream listing(git({"ls-tree", "-r", "--name-only", "HEAD"}));
        for (std::string rel_path; std::getline(listing, rel_path);) {
            if (watcher::is_junk(rel_path)) continue;
            if (rel_path == "assets/big.bin") {
                watcher::upsert_blob_file(pool, project.id, rel_path, SHA_BIG, head_id);
            } else {
                // The bytes come from the working folder while the list of paths comes from HEAD,
                // so the folder has to stand at HEAD when this is called.
                watcher::index_file_at(pool, project, root, rel_path, read(rel_path), head_id);
            }
        }
        db::Lease connection = pool.acquire();
        // Ids and paths are read back from pages instead of being worked out from the files:
        // documents without front matter name no id, and of two files that share one, a single
        // page remains.
        db::Result pages = connection->exec(R"(select doc_id, rel_path from pages where project_id = $1)",
                                            {db::param(project.id)});
        for (int row = 0; row < pages.rows(); ++row)
            watcher::upsert_links(pool, project.id, pages.text(row, 0), read(pages.text(row, 1)));
    }

    struct Dump {
        std::vector<std::string> files, pages, collections, views, links;
        bool operator==(const Dump&) const = default;
    };

    Dump dump() { return Dump{files(), pages(), collections(), views(), links()}; }

    // Compares table by table, so a failure says which table differs instead of reporting just
    // that two dumps are unequal.
    void expect_same(const Dump& actual, const Dump& expected) {
        EXPECT_EQ(actual.files, expected.files);
        EXPECT_EQ(actual.pages, expected.pages);
        EXPECT_EQ(actual.collections, expected.collections);
        EXPECT_EQ(actual.views, expected.views);
        EXPECT_EQ(actual.links, expected.links);
    }
};

TEST_F(GeneratedTree, RebuildWritesTheRowsOfTheFileByFilePath) {
    // Enough documents that the rebuild writes its links in more than one batch.
    generate(800);
    index_one_by_one();
    const Dump expected = dump();
    // These lower bounds make sure that the tree filled the tables. The two views are board.yaml
    // of tasks and list.yaml of books.
    ASSERT_GT(expected.pages.size(), 600u);
    ASSERT_GT(expected.links.size(), 2'200u);
    ASSERT_EQ(expected.views.size(), 2u);

    empty_index();
    watcher::reindex_from_head(pool, workspace, project);
    expect_same(dump(), expected);

    // A rebuild over the index it wrote itself changes nothing either.
    watcher::reindex_from_head(pool, workspace, project);
    expect_same(dump(), expected);
}

// A second commit over the generated tree, as a teammate's pull brings it: edits with links to
// pages that sort later, a document id moving between files, removals, a collection arriving
// for records that waited as orphans (with a new record and a view), a changed schema, a
// document turned into a pointer and a pointer turned back into bytes.
class CommittedTree : public GeneratedTree {
protected:
    void change_tree() {
        // The step of 40 keeps index % 8 at 3, the kind with the invalid block. The new links name
        // pages under zz/, which sort after the documents that hold them.
        for (int index = 3; index < 240; index += 40)
            write("notes/f0/doc-" + std::to_string(index) + ".md",
                  doc("DOC" + std::to_string(index), "Document " + std::to_string(index),
                      "Now [[Fresh 1]], [[Fresh 2]] and [[Document 11]]."));
        // aa/ sorts before both aaa/ and zz/, so this document comes ahead of the two pages it
        // links to, which are new in the same commit.
        write("aa/first.md", doc("FIRST", "First", "Ahead of [[Fresh 2]] and [[Dup New]]."));
        for (int index = 1; index <= 2; ++index)
            write("zz/fresh-" + std::to_string(index) + ".md",
                  doc("FRESH" + std::to_string(index), "Fresh " + std::to_string(index),
                      "Back to [[First]] and [[Document " + std::to_string(index) + "]]."));
        // The path stays and the id changes from DOC5 to RENAMED5, so the page of the old id must
        // not be left behind.
        write("notes/f0/doc-5.md", doc("RENAMED5", "Document 5", "A new id for an old file."));
        fs::remove(root / "dup/b.md");
        // The id goes to a new file while dup/a.md still carries it too. Two files share it after
        // this commit as they did before.
        write("aaa/dup.md", doc("DUP", "Dup New", "The id of a removed file."));
        fs::remove(root / "loose/plain-10.md");
        fs::remove(root / "tasks/records/task-8.md");
        // The idea records had no collection until now. Those already indexed are not in the
        // commit themselves, yet their pages have to be tied to the new collection.
        write("ideas/_collection.yaml", "name: Ideas\nfields:\n  - name: score\n    type: number\n");
        write("ideas/records/idea-new.md", "---\nid: IDEA\ntitle: New idea\nscore: 3\n---\n\n[[Fresh 1]]\n");
        write("ideas/_views/grid.yaml", "name: Grid\ntype: table\n");
        write("tasks/_collection.yaml",
              "name: Tasks\nfields:\n  - name: status\n    type: select\n    options: [open]\n");
        // Task 16 was generated as "open" and now says "done", a value that the schema changed in
        // the same commit no longer offers.
        write("tasks/records/task-16.md",
              "---\nid: DOC16\ntitle: Document 16\nstatus: done\n---\n\nSee [[Fresh 2]].\n");
        // An indexed note becomes a pointer, so its page has to go; big.bin just below takes the
        // opposite way, from pointer to plain bytes.
        write("notes/f0/doc-7.md", blobs::BlobPointer{SHA_BIG, 7'000'000}.text());
        write("assets/big.bin", "real bytes at last\n");
        // The explicit length matters here: the content holds a zero byte, at which a string built
        // from the bare literal would end.
        write("images/logo.png", std::string("\x89PNG\r\n\x1a\n\x00\x01", 10));
        commit_all("changed");
    }

    // The paths that differ between two commits, in path order, with their new bytes.
    std::vector<watcher::CommittedChange> changes_between(const std::string& from, const std::string& to) {
        std::vector<watcher::CommittedChange> changes;
        // With --no-renames a moved file is listed as one removal and one addition, so a line
        // holds a status letter, a tab and a single path, which is what the parsing below expects.
        std::istringstream listing(git({"diff", "--name-status", "--no-renames", from, to}));
        for (std::string line; std::getline(listing, line);) {
            watcher::CommittedChange& change = changes.emplace_back();
            change.rel_path = line.substr(line.find('\t') + 1);
            if (line[0] == 'D') {
                change.kind = watcher::CommittedChange::Kind::Removed;
                continue;
            }
            // The bytes are taken from the commit, not from the folder, since the changes are also
            // used while the folder holds the older commit.
            contents.push_back(std::make_unique<std::string>(git({"show", to + ":" + change.rel_path})));
            // Pointer text is told from content by parsing it, whatever the path:
            // notes/f0/doc-7.md becomes a Pointer change although it ends in .md.
            if (std::optional<blobs::BlobPointer> pointer = blobs::BlobPointer::parse(*contents.back())) {
                change.kind = watcher::CommittedChange::Kind::Pointer;
                change.sha256 = pointer->sha256;
            } else {
                change.bytes = *contents.back();
            }
        }
        return changes;
    }

    // The same changes brought in one path at a time into a working folder already at the new
    // commit, then the links of every document they touched resolved once all pages stand.
    void index_each(const std::vector<watcher::CommittedChange>& changes, const std::string& commit) {
        // The changes are applied in the order git lists them. The folder must already hold the
        // new commit, because index_file_at is given the folder along with the bytes.
        for (const watcher::CommittedChange& change : changes) {
            switch (change.kind) {
                case watcher::CommittedChange::Kind::Removed:
                    watcher::remove_indexed_file(pool, project.id, change.rel_path);
                    break;
                case watcher::CommittedChange::Kind::Pointer:
                    watcher::index_pointer_at(pool, project.id, change.rel_path, change.sha256, commit);
                    break;
                case watcher::CommittedChange::Kind::Content:
                    watcher::index_file_at(pool, project, root, change.rel_path, change.bytes, commit);
                    break;
            }
        }
        std::set<std::string> touched;
        for (const watcher::CommittedChange& change : changes) touched.insert(change.rel_path);
        db::Lease connection = pool.acquire();
        db::Result pages = connection->exec(R"(select doc_id, rel_path from pages where project_id = $1)",
                                            {db::param(project.id)});
        // The links come after all changes, because a document indexed early may name a page that
        // a later change brings.
        for (int row = 0; row < pages.rows(); ++row) {
            const std::string rel_path = pages.text(row, 1);
            // The records that waited for the new schema were indexed again with it.
            if (touched.contains(rel_path) || rel_path.starts_with("ideas/records/"))
                watcher::upsert_links(pool, project.id, pages.text(row, 0), read(rel_path));
        }
    }

    // Owns the texts that changes_between reads. Each string is held by pointer, so it stays at
    // its address when the vector grows, and it lives as long as the fixture that uses the
    // changes.
    std::vector<std::unique_ptr<std::string>> contents;
};

// Brings the same commit in twice from the same starting index, once as a batch and once path by
// path, and expects equal tables.
TEST_F(CommittedTree, BatchBeforeTheCheckoutWritesTheRowsOfOnePathAtATimeAfterIt) {
    generate(240);
    const std::string before = head();
    change_tree();
    const std::string after = head();
    const std::vector<watcher::CommittedChange> changes = changes_between(before, after);
    ASSERT_GT(changes.size(), 20u);

    // As a pull does: the rows are written while the working folder still holds the old commit.
    git({"checkout", "-q", before});
    // The folder and HEAD are both at the first commit now, so this writes the index as it stood
    // before the change.
    index_one_by_one();
    // At this point the folder still has the old files, so the new text can come from the list of
    // changes alone.
    watcher::index_committed(pool, project, root, changes, after);
    const Dump batched = dump();

    empty_index();
    // HEAD is still the first commit here, so this restores the same starting index. The checkout
    // must come after it and before index_each, which reads the new files.
    index_one_by_one();
    git({"checkout", "-q", after});
    index_each(changes, after);
    expect_same(batched, dump());

    // The cases above were really met.
    EXPECT_EQ(batched.views.size(), 3u);
    // link_target reads the tables as index_each left them. They were just found equal to the
    // batch's, so the answers hold for both.
    EXPECT_EQ(link_target("FIRST", "Fresh 2"), "FRESH2");
    EXPECT_EQ(link_target("FIRST", "Dup New"), "DUP");
    EXPECT_EQ(link_target("DOC3", "Fresh 1"), "FRESH1");
    // The note of DOC7 was replaced by pointer text, so no page with that id may remain.
    EXPECT_EQ(column(R"(select count(*) from pages where project_id = $1 and doc_id = 'DOC7')"),
              (std::vector<std::string>{"0"}));
    // Of the 240 generated documents, 30 have index % 8 equal to 1 and lie in ideas/records; with
    // idea-new.md that makes 31 records of the new collection.
    EXPECT_EQ(
        column(
            R"(select count(*) from pages p join collections c on c.id = p.collection_id where p.project_id = $1 and c.rel_path = 'ideas')"),
        (std::vector<std::string>{"31"}));
}

// The kill test's child: the test binary started again with this one case selected and the
// project named in a file, so the rebuild runs in a process of its own that can be killed.
constexpr const char* CHILD_ORDER = "PELKO_REBUILD_CHILD_ORDER";

TEST(RebuildChildProcess, RebuildsTheProjectNamedByItsParent) {
    const char* order_path = std::getenv(CHILD_ORDER);
    // In an ordinary run of the test binary the variable is not set, and the case is skipped
    // instead of failing for want of a project.
    if (order_path == nullptr) GTEST_SKIP() << "runs only as the child of the kill test";
    std::ifstream order(order_path);
    std::string url, project_id;
    // The order file holds the database URL on its first line and the project id on the second, in
    // the order in which the parent writes them.
    std::getline(order, url);
    std::getline(order, project_id);
    db::Pool pool = db::connect(url);
    workspace::Project project = workspace::get_project(pool, project_id);
    watcher::reindex_from_head(pool, workspace::get_workspace(pool, project.workspace_id), project);
}

class KilledRebuild : public GeneratedTree {
protected:
    // Whether a transaction of another session of this database has written anything yet.
    bool child_is_writing() {
        // PostgreSQL gives a transaction its id at its first write, so backend_xid stays null
        // while the child only reads. The condition on the pid leaves out the session that asks.
        return pool.acquire()
                   ->exec(
                       R"(select count(*) from pg_stat_activity where datname = current_database() and pid <> pg_backend_pid() and backend_xid is not null)")
                   .int64(0, 0) > 0;
    }

    // Starts the child rebuild, waits until its transaction has written, then `delay` later kills
    // it with SIGKILL; gives whether it was still running when killed.
    bool rebuild_in_child_and_kill(std::chrono::milliseconds delay) {
        fs::path order_path = test::temp_dir("reindex_order") / "order";
        {
            // The scope closes the stream, which puts the text on disk before the child is started
            // and reads it.
            std::ofstream order(order_path);
            order << url << "\n" << project.id << "\n";
        }
        fs::permissions(order_path, fs::perms::owner_read | fs::perms::owner_write);
        pid_t child = ::fork();
        if (child == 0) {
            ::setenv(CHILD_ORDER, order_path.c_str(), 1);
            // The first entry is just a name for the process; the filter selects the one case that
            // does the rebuild. Running /proc/self/exe starts this same binary, and if that fails,
            // _exit ends the child without running the parent's exit handlers.
            const char* args[] = {"reindex_child", "--gtest_filter=RebuildChildProcess.*", nullptr};
            ::execv("/proc/self/exe", const_cast<char* const*>(args));
            ::_exit(127);
        }
        EXPECT_GT(child, 0);
        bool writing = false;
        // Waits at most 30 seconds (6000 times 5 ms). The short pause keeps the moment of the kill
        // close to the child's first write when the delay is small.
        for (int attempt = 0; attempt < 6000 && !writing; ++attempt) {
            writing = child_is_writing();
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(delay);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // The server rolls the transaction back once it notices the connection is gone.
        for (int attempt = 0; attempt < 600 && child_is_writing(); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(writing);
        // A child that had already finished has a normal exit status even though the kill was
        // sent, so this tells a rebuild that was cut off from one that was complete.
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // Kills a child rebuild `delay` after it starts writing. On a busy machine the child can
    // finish before the delay ends, and a kill after the end proves nothing: then `reset` puts
    // the starting index back and it is tried again with half the delay, down to none.
    bool kill_a_running_rebuild(std::chrono::milliseconds delay, const std::function<void()>& reset) {
        // A delay of 400 ms is tried as 400, 200, 100, 50, 25 and 12 ms, as the division drops
        // fractions.
        for (int attempt = 0; attempt < 6; ++attempt, delay /= 2) {
            if (rebuild_in_child_and_kill(delay)) return true;
            // The child finished and may have filled the index, so the starting state must be put
            // back before the next attempt.
            reset();
        }
        return false;
    }

    // No files row names a file that is not on disk, and no pages row a file without its row.
    void expect_every_row_points_at_a_file() {
        // exists() follows links and says no for one whose target is missing, so a link counts as
        // a file on disk by itself.
        for (const std::string& rel_path : rel_paths())
            EXPECT_TRUE(fs::exists(root / rel_path) || fs::is_symlink(root / rel_path)) << rel_path;
        EXPECT_EQ(
            column(
                R"(select count(*) from pages p left join files f on f.id = p.file_id where p.project_id = $1 and f.id is null)"),
            (std::vector<std::string>{"0"}));
    }
};

TEST_F(KilledRebuild, LeavesTheIndexAsItStoodAndTheNextOpeningRebuildsIt) {
    // The tree is larger than in the other tests, so that the rebuild takes long enough to be
    // killed in the middle.
    generate(1200);
    const auto start = std::chrono::steady_clock::now();
    watcher::reindex_from_head(pool, workspace, project);
    // The child's run takes about as long, so these delays fall inside it.
    const auto run =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The rows of an undisturbed rebuild serve twice: as the state that must survive a kill and as
    // the goal of the new seeding at the end.
    const Dump complete = dump();
    ASSERT_GT(complete.pages.size(), 900u);

    // Killed over a complete index at several points of its run: the index stays as it was.
    for (auto delay : {std::chrono::milliseconds(0), run / 2}) {
        SCOPED_TRACE(delay.count());
        // The reset does nothing here, because a child that gets to its end over a complete index
        // leaves the same rows.
        EXPECT_TRUE(kill_a_running_rebuild(delay, [] {}));
        expect_same(dump(), complete);
        expect_every_row_points_at_a_file();
    }

    // Killed over an empty index: it stays empty, so the next opening re-seeds it whole.
    empty_index();
    const Dump empty = dump();
    // Here the reset has to empty the tables again, as a child that finished would have filled
    // them.
    EXPECT_TRUE(kill_a_running_rebuild(run / 3, [this] { empty_index(); }));
    expect_same(dump(), empty);
    // The function fills an index that is empty. Had the killed child left part of its rows,
    // neither this count nor the dump before it would match.
    EXPECT_EQ(watcher::reseed_empty_index(pool, workspace, project), complete.files.size());
    expect_same(dump(), complete);
    expect_every_row_points_at_a_file();
}

// Rows of pages, links, parents and sidebar order written straight into the tables, as an
// older version of the program could have left them.
class ScrubBase : public ReindexBase {
protected:
    void add_page(const std::string& rel_path, const std::string& doc_id) {
        std::string file_id =
            watcher::upsert_file(pool, project.id, rel_path, std::string(64, 'a'), std::string(40, 'c'));
        exec(R"(insert into pages (file_id, project_id, doc_id, rel_path) values ($1, $2, $3, $4))",
             {db::param(file_id), db::param(project.id), db::param(doc_id), db::param(rel_path)});
    }
    void add_link(const std::string& src, const std::string& dst) {
        // The target's id is used for both the raw text and the resolved target, so the link
        // counts as resolved to that document.
        exec(R"(insert into links (project_id, src_doc_id, raw_target, dst_doc_id) values ($1, $2, $3, $3))",
             {db::param(project.id), db::param(src), db::param(dst)});
    }
    void add_parent(const std::string& child, const std::string& parent) {
        exec(R"(insert into doc_parent (project_id, child_doc_id, parent_doc_id) values ($1, $2, $3))",
             {db::param(project.id), db::param(child), db::param(parent)});
    }
    void add_order(const std::string& doc_id) {
        // Items of the sidebar are keyed by kind and id, and a document's key is "doc:" followed
        // by its id.
        exec(R"(insert into tree_order (project_id, item_key, position) values ($1, $2, 0))",
             {db::param(project.id), db::param("doc:" + doc_id)});
    }
};

class ScrubAgentDocs : public ScrubBase {};

// The front matter mixes keys of a wiki page, such as id, type and title, with the skill's own
// name and description. Restoring has to take the first kind out and keep the second.
const std::string WIKI_SKILL =
    "---\nid: S1\ntype: skill\ntitle: Helper\ncreated: 2024-01-01T00:00:00Z\nupdated: 2024-01-01T00:00:00Z\n"
    "name: helper\ndescription: Helps.\n---\n\nDo the thing.\n";

TEST_F(ScrubAgentDocs, WikiSkillGetsItsOwnTextBackAndEveryRowPointingAtItGoes) {
    write(".agents/skills/x/SKILL.md", WIKI_SKILL);
    add_page(".agents/skills/x/SKILL.md", "S1");
    add_page("notes/p.md", "P1");
    add_page("notes/q.md", "Q1");
    // S1 appears once as source and once as target, and the third link does not touch it. The
    // parents below follow the same pattern, so a cleanup that looks at one side only would leave
    // a row behind.
    add_link("S1", "P1");
    add_link("P1", "S1");
    add_link("P1", "Q1");
    add_parent("S1", "P1");
    add_parent("Q1", "S1");
    add_parent("P1", "Q1");
    add_order("S1");
    add_order("P1");

    watcher::scrub_adopted_agent_docs(pool, workspace, project);

    std::string restored = read(".agents/skills/x/SKILL.md");
    // The expected text comes from the same function that defines the restored form; the two
    // searches that follow check its effect directly, so the test does not rest on that function
    // alone.
    EXPECT_EQ(restored, wiki::restore_pristine_skill(WIKI_SKILL));
    EXPECT_EQ(restored.find("id: S1"), std::string::npos);
    EXPECT_NE(restored.find("name: helper"), std::string::npos);
    EXPECT_EQ(page_paths(), (std::vector<std::string>{"notes/p.md", "notes/q.md"}));
    EXPECT_EQ(column(R"(select src_doc_id || '>' || dst_doc_id from links where project_id = $1)"),
              (std::vector<std::string>{"P1>Q1"}));
    EXPECT_EQ(column(R"(select child_doc_id || '<' || parent_doc_id from doc_parent where project_id = $1)"),
              (std::vector<std::string>{"P1<Q1"}));
    EXPECT_EQ(column(R"(select item_key from tree_order where project_id = $1)"),
              (std::vector<std::string>{"doc:P1"}));
    // The files row stays: the file is still part of the project, as a plain file.
    EXPECT_TRUE(watcher::get_file_id(pool, project.id, ".agents/skills/x/SKILL.md").has_value());
}

TEST_F(ScrubAgentDocs, OnlyDocumentsInsideHiddenAgentFoldersAreRemoved) {
    struct Case {
        const char* rel_path;
        bool removed;
    };
    // A folder counts when a whole part of the path is .agents or .pelko, at any depth. Names that
    // merely contain it, such as x.agents or .pelkox, or that lack the dot, do not.
    const Case cases[] = {
        {".agents/a.md", true},      {"notes/.agents/deep/a.md", true}, {".pelko/a.md", true},
        {"notes/.pelko/a.md", true}, {"notes/agents/a.md", false},      {"notes/x.agents/a.md", false},
        {"pelko/a.md", false},       {"notes/.pelkox/a.md", false},     {"skills/y/SKILL.md", false},
    };
    int next = 0;
    std::vector<std::string> kept;
    for (const Case& c : cases) {
        // The counter gives each page its own doc id. No file exists for the removed paths, so the
        // rows have to go without any text to restore.
        add_page(c.rel_path, "D" + std::to_string(next++));
        if (!c.removed) kept.push_back(c.rel_path);
    }
    // A wiki skill outside the agent folders is a document like any other and keeps its text.
    write("skills/y/SKILL.md", WIKI_SKILL);
    // page_paths() sorts by bytes through the "C" collation, and std::string compares by bytes
    // too, so the sorted list lines up with it.
    std::sort(kept.begin(), kept.end());

    watcher::scrub_adopted_agent_docs(pool, workspace, project);
    EXPECT_EQ(page_paths(), kept);
    EXPECT_EQ(read("skills/y/SKILL.md"), WIKI_SKILL);
}

TEST_F(ScrubAgentDocs, FailedRestoreIsLoggedAndTheRowsStillGo) {
    // Root may write into the folder whatever its mode says, so the restore would succeed and
    // there would be no failure to look at.
    if (::geteuid() == 0) GTEST_SKIP() << "a read-only folder does not stop root";
    write(".agents/skills/x/SKILL.md", WIKI_SKILL);
    add_page(".agents/skills/x/SKILL.md", "S1");
    add_order("S1");
    // The folder can still be read and entered, but no entry can be created, renamed or removed in
    // it. The skill can therefore be read, while putting back its text fails.
    fs::permissions(root / ".agents/skills/x", fs::perms::owner_read | fs::perms::owner_exec);

    testing::internal::CaptureStderr();
    watcher::scrub_adopted_agent_docs(pool, workspace, project);
    std::string err = testing::internal::GetCapturedStderr();
    // The write permission is given back before the checks, so the folder does not stay locked
    // when one of them fails.
    fs::permissions(root / ".agents/skills/x", fs::perms::owner_all);

    EXPECT_EQ(err, "scrub: restore .agents/skills/x/SKILL.md failed: Permission denied\n");
    // A failed restore has to leave the old text whole, neither empty nor half written, even
    // though the rows for it are gone.
    EXPECT_EQ(read(".agents/skills/x/SKILL.md"), WIKI_SKILL);
    EXPECT_TRUE(page_paths().empty());
    EXPECT_TRUE(column(R"(select item_key from tree_order where project_id = $1)").empty());
}

TEST_F(ScrubAgentDocs, WorkspacePassVisitsManagedProjectsAndLogsAListingFailure) {
    add_page(".pelko/a.md", "A1");
    std::string referenced_id;
    {
        db::Lease connection = pool.acquire();
        // The second project has the mode "referenced" and a page inside .pelko, which the pass
        // would remove if it visited the project. Its row staying is what shows that such projects
        // are passed over.
        referenced_id =
            connection
                ->exec(
                    R"(insert into projects (workspace_id, name, slug, mode, root_path) values ($1, 'R', 'r', 'referenced', $2) returning id)",
                    {db::param(workspace.id), db::param((root / "outside").string())})
                .text(0, 0);
        std::string file_id = watcher::upsert_file(pool, referenced_id, ".pelko/r.md", std::string(64, 'a'),
                                                   std::string(40, 'c'));
        connection->exec(
            R"(insert into pages (file_id, project_id, doc_id, rel_path) values ($1, $2, 'R1', '.pelko/r.md'))",
            {db::param(file_id), db::param(referenced_id)});
    }

    watcher::scrub_workspace_agent_docs(pool, workspace);
    EXPECT_TRUE(page_paths().empty());
    db::Lease connection = pool.acquire();
    EXPECT_EQ(
        connection->exec(R"(select count(*) from pages where project_id = $1)", {db::param(referenced_id)})
            .int64(0, 0),
        1);

    workspace::Workspace broken = workspace;
    // The database refuses this text as a uuid, so the query for the projects fails. The pass has
    // to log that and return rather than throw.
    broken.id = "not-a-uuid";
    testing::internal::CaptureStderr();
    watcher::scrub_workspace_agent_docs(pool, broken);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("scrub: failed to list projects of not-a-uuid: ")) << err;
    // The first newline is also the last character, so the log holds exactly one line even if the
    // database's message had several.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

class BackfillPageBodies : public ScrubBase {
protected:
    // Gives nullopt while the body has not been filled in. The page's row must exist, since the
    // first row of the result is read without looking at the count.
    std::optional<std::string> body_of(const std::string& rel_path) {
        db::Lease connection = pool.acquire();
        return connection
            ->exec(R"(select body_tsv::text from pages where project_id = $1 and rel_path = $2)",
                   {db::param(project.id), db::param(rel_path)})
            .get(0, 0);
    }
};

TEST_F(BackfillPageBodies, FillsEveryReadablePageAndReportsTheCount) {
    for (int i = 0; i < 10; ++i) {
        std::string rel_path = "notes/n" + std::to_string(i) + ".md";
        add_page(rel_path, "N" + std::to_string(i));
        // Page 4 has a row but no file, so it cannot be filled. The other nine must be filled all
        // the same and make up the reported count.
        if (i != 4)
            write(rel_path, doc("N" + std::to_string(i), "Frontword", "Bodyword number" + std::to_string(i)));
    }

    testing::internal::CaptureStdout();
    watcher::backfill_page_bodies(pool, workspace, project);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "body backfill: filled 9 page bodies in project " + project.id + "\n");
    EXPECT_EQ(body_of("notes/n4.md"), std::nullopt);
    // Only the body after the front matter is searchable.
    EXPECT_EQ(body_of("notes/n0.md"), "'bodyword':1 'number0':2");
    // Counts the filled rows in the table itself, so the number in the printed line is checked
    // against what was written.
    EXPECT_EQ(column(R"(select count(*) from pages where project_id = $1 and body_tsv is not null)"),
              (std::vector<std::string>{"9"}));
}

TEST_F(BackfillPageBodies, NothingToFillWritesNoLine) {
    add_page("a.md", "A1");
    write("a.md", doc("A1", "A", "Words."));
    // The body is set to a word that the file does not hold. If the pass filled this page again,
    // the text would change and give it away.
    exec(R"(update pages set body_tsv = to_tsvector('simple', 'kept') where project_id = $1)",
         {db::param(project.id)});

    testing::internal::CaptureStdout();
    watcher::backfill_page_bodies(pool, workspace, project);
    // The pass over the whole workspace has to stay silent as well, so both calls share one
    // capture.
    watcher::backfill_workspace_page_bodies(pool, workspace);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(body_of("a.md"), "'kept':1");
}

TEST_F(BackfillPageBodies, WorkspacePassLogsAListingFailure) {
    workspace::Workspace broken = workspace;
    // As in the scrub pass, an id that is not a uuid makes the listing fail, and the error must
    // end up in the log instead of reaching the caller.
    broken.id = "not-a-uuid";
    testing::internal::CaptureStderr();
    watcher::backfill_workspace_page_bodies(pool, broken);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("body backfill: failed to list projects of not-a-uuid: ")) << err;
}

}  // namespace
}  // namespace pelko
