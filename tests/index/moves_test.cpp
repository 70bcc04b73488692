/*
 * Drives the move and rename-by-write operations against a real git repository and a fresh
 * database, then compares commits, bytes on disk and rows. The fixture's put leaves a file
 * committed and indexed, and its order matters: a document must be indexed before the ones that
 * link to it, or their links do not resolve. A test then changes the disk and calls process_move
 * or process_rename_write, which expect the new file to be in place already. The commit log reads
 * newest first, so index 0 is the last commit made. The closing test needs no database and builds
 * a repository of its own.
 */
#include "index/moves.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "identity/identity.hpp"
#include "index/blob_pointer.hpp"
#include "index/indexer.hpp"
#include "index/watcher.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "workspace/repo.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

// Puts extra inside the front matter, right after the title, so it has to end with a line break or
// the closing dashes would join its last line. Values go in unquoted. The blank line after the
// front matter is part of the result, which lets tests compare whole files byte for byte.
std::string doc(const std::string& id, const std::string& title, const std::string& body,
                const std::string& extra = "") {
    return "---\nid: " + id + "\ntitle: " + title + "\n" + extra + "---\n\n" + body;
}

// A managed project with its folder and repository in a fresh database. Files are put in place
// as the write path would leave them: committed, then indexed from the same bytes.
class Moves : public ::testing::Test {
protected:
    void SetUp() override {
        pool = db::connect(test::fresh_database_url("moves"));
        fs::path base = test::temp_dir("moves");
        // Stays leased until SetUp returns, so the calls below that are handed the pool run while
        // this connection is still taken.
        db::Lease connection = pool.acquire();
        std::string workspace_id =
            connection
                ->exec(R"(insert into workspaces (name, root_path) values ('W', $1) returning id)",
                       {db::param(base.string())})
                .text(0, 0);
        workspace = workspace::get_workspace(pool, workspace_id);
        project = workspace::ensure_project(pool, workspace_id, "P", "p");
        // Every relative path in the tests is taken from here: the project's folder, which also
        // holds the repository, not the workspace's base folder.
        root = workspace::project_root(workspace, project);
        author = identity::get_or_create_identity(pool, "Ann", "ann@example.com");
    }

    // Binary mode keeps CR LF as given. The stream is a temporary, closed at the end of its
    // statement, so the bytes are on disk before a caller commits or indexes them.
    void write(const std::string& rel_path, std::string_view bytes) {
        fs::path path = root / rel_path;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    // A missing file reads as an empty string instead of failing, so a comparison with expected
    // text also shows that the file exists.
    std::string read(const std::string& rel_path) {
        std::ifstream in(root / rel_path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Commits the file as it stands and indexes it; gives the commit.
    std::string commit_and_index(const std::string& rel_path) {
        // Declared outside the block because the index row records it: the commit has to exist
        // before the file is indexed. The inner braces release the repository handle before
        // index_file_at runs.
        std::string commit;
        {
            git::Repository repo = git::open(root);
            commit = watcher::commit_path(*repo, rel_path, {author.name, author.email});
        }
        watcher::index_file_at(pool, project, root, rel_path, read(rel_path), commit);
        return commit;
    }

    void put(const std::string& rel_path, std::string_view bytes) {
        write(rel_path, bytes);
        commit_and_index(rel_path);
    }

    // Renames on disk, as the callers do before they call the operations.
    void rename_on_disk(const std::string& from, const std::string& to) {
        // A target directly under the root has the root as its parent, which exists, so nothing is
        // created then. The rename below replaces a file already at the target, which the test of
        // a move onto an occupied path relies on.
        fs::create_directories((root / to).parent_path());
        fs::rename(root / from, root / to);
    }

    // With "-C" and the root put in front, args[2] is the subcommand: {"ls-files"} becomes {"-C",
    // root, "ls-files"}. A non-zero status marks the test as failed but still returns the output,
    // which keeps its trailing line break.
    std::string git(std::vector<std::string> args) {
        args.insert(args.begin(), {"-C", root.string()});
        auto [status, out] = test::run_git(args);
        EXPECT_EQ(status, 0) << "git " << args[2];
        return out;
    }

    std::vector<std::string> log() { return test::commit_subjects(root); }

    // The cut to 40 characters drops the line break after the hash, so the value can be compared
    // with a last_commit column.
    std::string head() { return git({"rev-parse", "HEAD"}).substr(0, 40); }

    // Reads git's staging area, sorted by path with one line each, so it also catches a path left
    // staged after a move.
    std::string tracked() { return git({"ls-files"}); }

    // Takes a connection for this one statement and gives it back on return; callers read the
    // result after that.
    db::Result query(std::string_view sql, std::vector<db::Param> params = {}) {
        db::Lease connection = pool.acquire();
        return connection->exec(sql, params);
    }

    std::optional<std::string> file_id(const std::string& rel_path) {
        return watcher::get_file_id(pool, project.id, rel_path);
    }

    // An empty optional means the document has no page, so a comparison with a path checks both
    // that the page exists and where it lies.
    std::optional<std::string> page_path(const std::string& doc_id) {
        db::Result result = query(R"(select rel_path from pages where project_id = $1 and doc_id = $2)",
                                  {db::param(project.id), db::param(doc_id)});
        if (result.rows() == 0) return std::nullopt;
        return result.text(0, 0);
    }

    // Without a row the answer is an empty optional, so a match with a reason shows both that the
    // row exists and that it is marked local-only.
    std::optional<std::string> reason(const std::string& rel_path) {
        db::Result result =
            query(R"(select local_only_reason from files where project_id = $1 and rel_path = $2)",
                  {db::param(project.id), db::param(rel_path)});
        if (result.rows() == 0) return std::nullopt;
        return result.get(0, 0);
    }

    // The disk comes first: process_move fails when the new file is missing.
    void move(const std::string& from, const std::string& to) {
        rename_on_disk(from, to);
        watcher::process_move(pool, workspace, project, author, from, to);
    }

    db::Pool pool;
    workspace::Workspace workspace;
    workspace::Project project;
    fs::path root;
    identity::User author;
};

TEST_F(Moves, RenameByWriteRetitlesEveryLinkToTheDocumentOutsideFences) {
    // Indexed before its linkers, so that their links resolve to 01AAA by title, path, alias or
    // another letter case.
    put("notes/old-plan.md", doc("01AAA", "Plan", "See [[Plan]] here.\n", "aliases:\n  - Blueprint\n"));
    put("b.md",
        doc("01BBB", "B", "[[Plan]] and [[Plan|see plan]]\r\n```\n[[Plan]]\n```\n[[ Plan ]] [[Budget]]\r\n"));
    put("c.md", doc("01CCC", "C", "[[notes/old-plan]] and [[Blueprint|the plan]] and [[plan]]\n"));
    // Taken after the three puts, so the count below covers just what the rename commits.
    std::string before = head();

    // The id stays 01AAA while path and title change together; the id is what ties the new file to
    // the old page.
    write("notes/budget.md", doc("01AAA", "Budget", "See [[Plan]] here.\n", "aliases:\n  - Blueprint\n"));
    fs::remove(root / "notes/old-plan.md");
    watcher::process_rename_write(pool, workspace, project, author, "notes/old-plan.md", "notes/budget.md");

    // The move, then one commit per (document, written form) pair: b.md names the plan one
    // way, c.md three ways.
    std::vector<std::string> subjects = log();
    // Five is one move, one update for b.md and three for c.md. An assertion that stops the test,
    // because subjects[4] is read next.
    ASSERT_EQ(git({"rev-list", "--count", before + "..HEAD"}), "5\n");
    // The oldest of the five, so the move is committed before any link is rewritten.
    EXPECT_EQ(subjects[4], "pelko: move notes/old-plan.md -> notes/budget.md");
    std::vector<std::string> updates(subjects.begin(), subjects.begin() + 4);
    // Sorted because the order in which the linking documents are rewritten is not part of the
    // check.
    std::sort(updates.begin(), updates.end());
    EXPECT_EQ(updates, (std::vector<std::string>{"pelko: update b.md", "pelko: update c.md",
                                                 "pelko: update c.md", "pelko: update c.md"}));
    EXPECT_EQ(tracked(), "b.md\nc.md\nnotes/budget.md\n");

    EXPECT_TRUE(file_id("notes/budget.md"));
    EXPECT_FALSE(file_id("notes/old-plan.md"));
    EXPECT_EQ(page_path("01AAA"), "notes/budget.md");

    // Fenced links, blank-padded links and links already naming the title stay as written;
    // CR LF line ends come back as LF.
    EXPECT_EQ(read("b.md"), doc("01BBB", "B",
                                "[[Budget]] and [[Budget|see plan]]\n```\n[[Plan]]\n```\n"
                                "[[ Plan ]] [[Budget]]\n"));
    // Path, alias and lower-case title all become the new title, while the label after the bar is
    // kept: "[[Blueprint|the plan]]" turns into "[[Budget|the plan]]".
    EXPECT_EQ(read("c.md"), doc("01CCC", "C", "[[Budget]] and [[Budget|the plan]] and [[Budget]]\n"));
    // The document's link to itself is not rewritten.
    EXPECT_EQ(read("notes/budget.md"),
              doc("01AAA", "Budget", "See [[Plan]] here.\n", "aliases:\n  - Blueprint\n"));
    // The rewritten sources were re-indexed: their rows hold the new content and links.
    EXPECT_EQ(query(R"(select content_hash from files where project_id = $1 and rel_path = 'b.md')",
                    {db::param(project.id)})
                  .text(0, 0),
              watcher::hash_content(read("b.md")));
    // The table holds a row per link, not per distinct target: the three links in c.md now share
    // the target Budget, the label being no part of raw_target.
    EXPECT_EQ(
        query(
            R"(select count(*) from links where project_id = $1 and src_doc_id = '01CCC' and raw_target = 'Budget' and dst_doc_id = '01AAA')",
            {db::param(project.id)})
            .int64(0, 0),
        3);
}

// With no title in the new front matter there is no text to retitle links to, so "[[old]]" stays
// although it names the old path. The move being the newest commit shows that no rewrite followed
// it.
TEST_F(Moves, RenameByWriteWithoutTitleRewritesNoLink) {
    put("old.md", "---\nid: 01AAA\n---\n\nbody\n");
    put("b.md", doc("01BBB", "B", "[[old]]\n"));
    write("new.md", "---\nid: 01AAA\n---\n\nbody\n");
    fs::remove(root / "old.md");

    watcher::process_rename_write(pool, workspace, project, author, "old.md", "new.md");

    EXPECT_EQ(log()[0], "pelko: move old.md -> new.md");
    EXPECT_EQ(read("b.md"), doc("01BBB", "B", "[[old]]\n"));
    EXPECT_EQ(page_path("01AAA"), "new.md");
}

TEST_F(Moves, MoveRewritesOnlyLinksAnchoredOnTheOldPath) {
    put("notes/plan.md", doc("01AAA", "Plan", "body\n"));
    put("b.md", doc("01BBB", "B", "[[notes/plan]] [[NOTES/Plan|x]] [[Plan]] [[plan]]\n"));
    put("c.md", doc("01CCC", "C", "only [[Plan]]\n"));
    // Kept to show later that c.md, which links to the moved document by title alone, is neither
    // committed nor indexed anew.
    std::string c_commit =
        query(R"(select last_commit from files where project_id = $1 and rel_path = 'c.md')",
              {db::param(project.id)})
            .text(0, 0);

    move("notes/plan.md", "archive/plan.md");

    // A move keeps the title, so title links still hold. Path links match whatever their letter
    // case and take the new path's spelling: "[[NOTES/Plan|x]]" becomes "[[archive/plan|x]]",
    // label included.
    EXPECT_EQ(read("b.md"), doc("01BBB", "B", "[[archive/plan]] [[archive/plan|x]] [[Plan]] [[plan]]\n"));
    EXPECT_EQ(read("c.md"), doc("01CCC", "C", "only [[Plan]]\n"));
    std::vector<std::string> subjects = log();
    // The move, then one commit per path form found in b.md.
    ASSERT_GE(subjects.size(), 3u);
    EXPECT_EQ(subjects[2], "pelko: move notes/plan.md -> archive/plan.md");
    EXPECT_EQ(subjects[1], "pelko: update b.md");
    EXPECT_EQ(subjects[0], "pelko: update b.md");
    EXPECT_EQ(query(R"(select last_commit from files where project_id = $1 and rel_path = 'c.md')",
                    {db::param(project.id)})
                  .text(0, 0),
              c_commit);
    EXPECT_EQ(page_path("01AAA"), "archive/plan.md");
    EXPECT_EQ(tracked(), "archive/plan.md\nb.md\nc.md\n");
}

// The rewrite goes through a new file renamed over the old one; that file must take the old
// one's permission bits, or a private document would become readable by everyone.
TEST_F(Moves, LinkRewriteKeepsThePermissionBitsOfThePrivateDocument) {
    put("notes/plan.md", doc("01AAA", "Plan", "body\n"));
    put("b.md", doc("01BBB", "B", "[[notes/plan]]\n"));
    // Set after put, so the rewrite meets a file with owner-only access.
    fs::permissions(root / "b.md", fs::perms::owner_read | fs::perms::owner_write);

    move("notes/plan.md", "archive/plan.md");

    // Shows that a rewrite took place; an untouched file would keep its bits too and the next
    // check would prove nothing.
    EXPECT_EQ(read("b.md"), doc("01BBB", "B", "[[archive/plan]]\n"));
    EXPECT_EQ(fs::status(root / "b.md").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(log()[0], "pelko: update b.md");
}

// A document indexed while it was a file and since replaced by a link keeps its rows; following
// its links after a move must not read the link's target, write it into the project and commit it.
TEST_F(Moves, LinkingDocumentThatBecameASymbolicLinkIsNotRewritten) {
    put("notes/plan.md", doc("01AAA", "Plan", "body\n"));
    put("b.md", doc("01BBB", "B", "[[notes/plan]]\n"));
    const std::string committed = git({"show", "HEAD:b.md"});
    const fs::path outside = test::temp_dir("outside");
    // Carries the same path link as the committed text, so a rewrite that followed the symbolic
    // link would find something to change.
    const std::string foreign = doc("01BBB", "B", "[[notes/plan]] and private text\n");
    std::ofstream(outside / "b.md", std::ios::binary) << foreign;
    // Needed first, since creating a symbolic link fails where a file already stands.
    fs::remove(root / "b.md");
    fs::create_symlink(outside / "b.md", root / "b.md");

    move("notes/plan.md", "archive/plan.md");

    EXPECT_EQ(log()[0], "pelko: move notes/plan.md -> archive/plan.md");
    // A rewrite renamed over this path would have put a regular file in place of the link.
    EXPECT_TRUE(fs::is_symlink(root / "b.md"));
    std::ifstream in(outside / "b.md", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), foreign);
    EXPECT_EQ(git({"show", "HEAD:b.md"}), committed);
}

TEST_F(Moves, RewrittenRecordStaysARecordOfItsCollection) {
    put("people/_collection.yaml", "name: People\nfields:\n  - name: Role\n    type: text\n");
    put("people/records/ada.md", doc("01REC", "Ada", "Works on [[notes/plan]]\n", "Role: lead\n"));
    put("notes/plan.md", doc("01AAA", "Plan", "body\n"));
    // The record was indexed before the plan existed; index it again so its link resolves.
    commit_and_index("people/records/ada.md");

    move("notes/plan.md", "archive/plan.md");

    EXPECT_EQ(read("people/records/ada.md"),
              doc("01REC", "Ada", "Works on [[archive/plan]]\n", "Role: lead\n"));
    // The inner join drops a page without a collection, so getting one row is itself the
    // membership check. Rewriting the link indexes the record again, which must not lose its
    // collection or its fields.
    db::Result member = query(
        R"(select c.rel_path, p.prop_data::text from pages p join collections c on c.id = p.collection_id where p.project_id = $1 and p.doc_id = '01REC')",
        {db::param(project.id)});
    ASSERT_EQ(member.rows(), 1);
    EXPECT_EQ(member.text(0, 0), "people");
    EXPECT_EQ(member.text(0, 1), R"({"Role": "lead"})");
}

TEST_F(Moves, LocalOnlyFilesMoveWithoutCommitKeepingTheirRow) {
    write(".env", "SECRET=1\n");
    // The file is on disk and has a row but is in no commit. The 9 in the hash is the byte count
    // of "SECRET=1\n".
    watcher::upsert_local_only(pool, project.id, ".env", "local:9:1", "secret");
    std::string id = *file_id(".env");
    // A stale row where the file lands is replaced by the moved one.
    watcher::upsert_file(pool, project.id, "config/.env", std::string(64, 'a'), std::string(40, '1'));
    // Makes a commit, so that head() has one to name.
    put("keep.md", doc("01KKK", "Keep", "x\n"));
    std::string before = head();

    move(".env", "config/.env");

    EXPECT_EQ(head(), before);
    // The same id shows that the moved row survived and the stale one at the target gave way, not
    // the reverse.
    EXPECT_EQ(file_id("config/.env"), id);
    EXPECT_FALSE(file_id(".env"));
    EXPECT_EQ(reason("config/.env"), "secret");
    EXPECT_EQ(query(R"(select content_hash from files where id = $1)", {db::param(id)}).text(0, 0),
              "local:9:1");
}

TEST_F(Moves, RenameByWriteOfALocalOnlyDocumentStaysLocalOnly) {
    struct Case {
        const char* new_path;
        const char* reason;
    };
    // The reason is worked out for the new path. The first lies under channels and is derived
    // again; the second is an ordinary path, yet the row stays local-only and gets "oversize",
    // small as the file is.
    const Case cases[] = {
        {"channels/general/note.md", "derived"},
        {"notes/now-plain.md", "oversize"},
    };
    put("keep.md", doc("01KKK", "Keep", "x\n"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.new_path);
        write("channels/x/old.md", doc("01LOC", "Old", "x\n"));
        watcher::upsert_local_only(pool, project.id, "channels/x/old.md", "local:1:1", "derived");
        std::string before = head();
        write(c.new_path, doc("01LOC", "New", "x\n"));
        fs::remove(root / "channels/x/old.md");

        watcher::process_rename_write(pool, workspace, project, author, "channels/x/old.md", c.new_path);

        EXPECT_EQ(head(), before);
        EXPECT_EQ(reason(c.new_path), c.reason);
        EXPECT_FALSE(file_id("channels/x/old.md"));
        EXPECT_FALSE(page_path("01LOC"));
        std::string hash = query(R"(select content_hash from files where project_id = $1 and rel_path = $2)",
                                 {db::param(project.id), db::param(c.new_path)})
                               .text(0, 0);
        // The hash is made anew from the new file, not carried over from "local:1:1": the 32 bytes
        // written here give "local:32:" as the start.
        EXPECT_TRUE(hash.starts_with("local:" + std::to_string(fs::file_size(root / c.new_path)) + ":"))
            << hash;
        fs::remove(root / c.new_path);
    }
}

TEST_F(Moves, TrackedFileMovedOntoALocalOnlyPathIsNeverCommitted) {
    struct Case {
        const char* new_path;
        const char* reason;
        bool by_write;
    };
    // The first two targets are local-only by file name, the last two by folder. The flag picks
    // the operation, so both entry points are covered.
    const Case cases[] = {
        {".env", "secret", false},
        {"config/.env.local", "secret", false},
        {"channels/general/notes.md", "derived", false},
        {"channels/general/renamed.md", "derived", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.new_path);
        put("notes.md", doc("01TRK", "Notes", "x\n"));
        put("other.md", doc("01OTH", "Other", "[[notes]]\n"));
        rename_on_disk("notes.md", c.new_path);

        if (c.by_write) {
            watcher::process_rename_write(pool, workspace, project, author, "notes.md", c.new_path);
        } else {
            watcher::process_move(pool, workspace, project, author, "notes.md", c.new_path);
        }

        // History records a deletion, not a move, because a move would commit the content under
        // the local-only path.
        EXPECT_EQ(log()[0], "pelko: delete notes.md");
        // For an untracked path ls-files prints nothing and still exits with 0, so the helper's
        // own status check passes.
        EXPECT_EQ(git({"ls-files", c.new_path}), "");
        EXPECT_EQ(git({"ls-files", "notes.md"}), "");
        EXPECT_EQ(reason(c.new_path), c.reason);
        EXPECT_FALSE(file_id("notes.md"));
        EXPECT_FALSE(page_path("01TRK")) << "a local-only file has no document row";
        EXPECT_EQ(read("other.md"), doc("01OTH", "Other", "[[notes]]\n"));
        // File and row both go, so that the next case starts from a tracked notes.md alone.
        fs::remove(root / c.new_path);
        watcher::remove_indexed_file(pool, project.id, c.new_path);
    }
}

TEST_F(Moves, OffloadedFileMovesByItsPointerAndKeepsItsBlobMarkers) {
    std::string real(4096, 'x');
    // The pointer text stands in for the content in git, while the disk keeps the 4096 real bytes.
    blobs::BlobPointer pointer{watcher::hash_content(real), real.size()};
    write("media/big.bin", real);
    std::string commit;
    {
        git::Repository repo = git::open(root);
        commit = watcher::commit_pointer(*repo, "media/big.bin", pointer.text(), {author.name, author.email});
    }
    watcher::upsert_blob_file(pool, project.id, "media/big.bin", pointer.sha256, commit);
    // Set by hand after the row is made, so that the checks below can tell a moved row from one
    // built anew.
    query(R"(update files set blob_uploaded = true where project_id = $1)", {db::param(project.id)});
    std::string id = *file_id("media/big.bin");

    move("media/big.bin", "archive/big.bin");

    EXPECT_EQ(log()[0], "pelko: move media/big.bin -> archive/big.bin");
    // The commit at the new path must hold the pointer text again; committing the file as it lies
    // on disk would put the 4096 bytes into history.
    EXPECT_EQ(git({"show", "HEAD:archive/big.bin"}), pointer.text());
    EXPECT_EQ(read("archive/big.bin"), real);
    auto row = watcher::get_indexed_file(pool, project.id, "archive/big.bin");
    ASSERT_TRUE(row);
    EXPECT_EQ(file_id("archive/big.bin"), id);
    EXPECT_EQ(row->blob_sha256, pointer.sha256);
    EXPECT_TRUE(row->blob_uploaded);
    EXPECT_EQ(row->last_commit, head());

    // A rename by write of an offloaded file moves its rows the same way.
    rename_on_disk("archive/big.bin", "archive/huge.bin");
    watcher::process_rename_write(pool, workspace, project, author, "archive/big.bin", "archive/huge.bin");
    EXPECT_EQ(git({"show", "HEAD:archive/huge.bin"}), pointer.text());
    EXPECT_EQ(file_id("archive/huge.bin"), id);
    EXPECT_TRUE(watcher::get_indexed_file(pool, project.id, "archive/huge.bin")->blob_uploaded);
}

// The rename on disk overwrites b.md, so the row of a.md takes over the path with its id, and the
// page of the overwritten document goes with its row.
TEST_F(Moves, MoveOntoAPathWithARowReplacesThatRow) {
    put("a.md", doc("01AAA", "A", "x\n"));
    put("b.md", doc("01BBB", "B", "y\n"));
    std::string id = *file_id("a.md");

    move("a.md", "b.md");

    EXPECT_EQ(file_id("b.md"), id);
    EXPECT_FALSE(file_id("a.md"));
    EXPECT_EQ(page_path("01AAA"), "b.md");
    EXPECT_FALSE(page_path("01BBB"));
    EXPECT_EQ(log()[0], "pelko: move a.md -> b.md");
    EXPECT_EQ(tracked(), "b.md\n");
}

// Written without put, so neither git nor the index knows the file. The move still commits it at
// its new path, but it relocates rows and does not index, hence no row.
TEST_F(Moves, MoveOfAFileWithoutARowCommitsButCreatesNoRow) {
    write("loose.txt", "loose");
    move("loose.txt", "dir/loose.txt");

    EXPECT_EQ(log()[0], "pelko: move loose.txt -> dir/loose.txt");
    EXPECT_EQ(tracked(), "dir/loose.txt\n");
    EXPECT_FALSE(file_id("dir/loose.txt"));
}

TEST_F(Moves, SchemaAndViewMovesCommitAndMoveOnlyTheFileRows) {
    put("people/_collection.yaml", "name: People\nfields: []\n");
    put("people/_views/all.table.yaml", "type: table\nname: All\n");

    move("people/_views/all.table.yaml", "people/_views/everyone.table.yaml");
    move("people/_collection.yaml", "team/_collection.yaml");

    std::vector<std::string> subjects = log();
    EXPECT_EQ(subjects[0], "pelko: move people/_collection.yaml -> team/_collection.yaml");
    EXPECT_EQ(subjects[1], "pelko: move people/_views/all.table.yaml -> people/_views/everyone.table.yaml");
    EXPECT_TRUE(file_id("team/_collection.yaml"));
    EXPECT_TRUE(file_id("people/_views/everyone.table.yaml"));
    EXPECT_FALSE(file_id("people/_collection.yaml"));
    // The collection keeps its old folder although its schema file now lies in team; the view's
    // row below keeps its old path likewise.
    EXPECT_EQ(query(R"(select rel_path from collections where project_id = $1)", {db::param(project.id)})
                  .text(0, 0),
              "people");
    EXPECT_EQ(
        query(
            R"(select v.rel_path from views v join collections c on c.id = v.collection_id where c.project_id = $1)",
            {db::param(project.id)})
            .text(0, 0),
        "people/_views/all.table.yaml");
}

TEST_F(Moves, MoveOntoItsOwnPathMakesNoCommitAndOnlyRefreshesTheCommit) {
    put("data.csv", "a,b\n");
    // A marker value, so the last check can tell a refreshed column from an untouched one.
    query(R"(update files set last_commit = 'stale' where project_id = $1)", {db::param(project.id)});
    std::string before = head();
    std::string id = *file_id("data.csv");

    watcher::process_move(pool, workspace, project, author, "data.csv", "data.csv");

    EXPECT_EQ(head(), before);
    EXPECT_EQ(file_id("data.csv"), id);
    EXPECT_EQ(watcher::get_indexed_file(pool, project.id, "data.csv")->last_commit, before);
}

TEST_F(Moves, MissingNewFileFailsTheMoveAndChangesNoRow) {
    put("a.txt", "a");
    std::string before = head();
    fs::remove(root / "a.txt");

    // Called directly because the move helper would already throw in its rename on disk, before
    // reaching the operation.
    EXPECT_THROW(watcher::process_move(pool, workspace, project, author, "a.txt", "gone.txt"), Error);
    EXPECT_EQ(head(), before);
    EXPECT_TRUE(file_id("a.txt"));
    EXPECT_FALSE(file_id("gone.txt"));
}

TEST_F(Moves, UnopenableRepositoryFailsWithItsContext) {
    put("a.txt", "a");
    rename_on_disk("a.txt", "b.txt");
    fs::rename(root / ".git", root / ".git-away");
    // Caught by hand because the message matters as well as the type. FAIL returns from the test,
    // so a move that wrongly succeeds is still reported.
    try {
        watcher::process_move(pool, workspace, project, author, "a.txt", "b.txt");
        FAIL() << "the move succeeded without a repository";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "open the project repo");
    }
    fs::rename(root / ".git-away", root / ".git");
    EXPECT_TRUE(file_id("a.txt"));
}

TEST(PointerBlobAt, GivesOnlyACommittedPointerText) {
    fs::path root = test::temp_dir("pointer-at");
    workspace::ensure_git_repo(root);
    git::Repository repo = git::open(root);
    EXPECT_FALSE(watcher::pointer_blob_at(*repo, "big.bin")) << "no HEAD yet";

    // The pointer is made up: commit_pointer takes the text itself, and no big.bin lies in the
    // folder.
    blobs::BlobPointer pointer{std::string(64, 'a'), 42};
    watcher::commit_pointer(*repo, "big.bin", pointer.text(), {"Ann", "ann@example.com"});
    // Starts with a valid pointer but has one more line, so a check of the beginning alone would
    // wrongly accept it.
    watcher::commit_pointer(*repo, "dir/pointer-like.txt", pointer.text() + "extra\n",
                            {"Ann", "ann@example.com"});
    std::ofstream(root / "plain.txt") << "plain";
    watcher::commit_path(*repo, "plain.txt", {"Ann", "ann@example.com"});
    // Pointer text followed by 300 blanks, to show that trailing padding is not trimmed away to
    // make a match.
    std::ofstream(root / "large.txt") << pointer.text() << std::string(300, ' ');
    watcher::commit_path(*repo, "large.txt", {"Ann", "ann@example.com"});
    // The working copy does not count: only what HEAD holds.
    std::ofstream(root / "plain.txt", std::ios::trunc) << pointer.text();

    EXPECT_EQ(watcher::pointer_blob_at(*repo, "big.bin"), pointer.text());
    // Besides the near misses, this covers a folder, a path absent from HEAD and the empty path;
    // each must give an empty result, not an error.
    for (const char* path : {"dir/pointer-like.txt", "dir", "plain.txt", "large.txt", "absent.bin", ""}) {
        EXPECT_FALSE(watcher::pointer_blob_at(*repo, path)) << path;
    }
}

}  // namespace
}  // namespace pelko
