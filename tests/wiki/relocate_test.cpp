/*
 * Moves and renames wiki folders and files, within a project and into another one, and checks that
 * the disk, git and the database end up telling the same story. A rename is one commit and
 * rewrites the sidebar's path keys, while a move commits file by file and leaves those keys alone.
 * Tests seed documents through the shared fixture, run one operation, then read back tracked
 * paths, file rows, page paths and commit subjects. The failure tests hold or block the repository
 * to show that an operation either completes or is undone.
 */
#include "wiki/relocate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "support/errors.hpp"
#include "sync/blobs.hpp"
#include "wiki/tree.hpp"
#include "wiki_project.hpp"

namespace pelko::wiki {
namespace {

namespace fs = std::filesystem;

using Relocate = test::WikiProject;

// The neighbours are chosen to catch loose prefix matching. The folder a-b begins with a but is
// not below it. In an SQL LIKE pattern % and _ are wildcards, so an unescaped 50%_x would also
// take 50a_x. The é is one character but two bytes in UTF-8, so a prefix length counted in the
// wrong unit would cut the path in the wrong place.
TEST_F(Relocate, ARenameRePointsExactlyTheRowsAndKeysBelowTheFolder) {
    put_doc("a/x.md", "01AX", "AX");
    put_doc("a/sub/y.md", "01AY", "AY");
    put("a/x.png", "png");
    put_doc("a-b/y.md", "01ABY", "ABY");
    put_doc("50%_x/z.md", "01PCT", "PCT");
    put_doc("50a_x/z.md", "01NOT", "NOT");
    put_doc("café/x.md", "01CAFE", "CAFE");
    put("café/x.png", "png");
    // Covers each kind of key: dir, file and coll carry a path and must follow the folder, while
    // doc carries an id and must stay as it is. The key coll:a/c has to become coll:c/c, with only
    // its leading folder replaced.
    for (const char* key : {"dir:a", "dir:a/sub", "file:a/x.png", "dir:a-b", "coll:a/c", "dir:50%_x",
                            "dir:50a_x", "file:café/x.png", "doc:01AX"})
        set_bookmark(pool, project.id, key, true);
    const std::size_t commits = log().size();

    rename_folder(pool, project.id, "a", "c");
    rename_folder(pool, project.id, "50%_x", "pct");
    rename_folder(pool, project.id, "café", "menu");
    EXPECT_EQ(log().size(), commits + 3);
    // The log runs newest first, so after three renames the first of them stands at index 2.
    EXPECT_EQ(log()[2], "pelko: rename dir a -> c");

    db::Result files =
        query("select rel_path from files where project_id = $1 order by rel_path", {db::param(project.id)});
    std::vector<std::string> paths;
    for (int row = 0; row < files.rows(); ++row) paths.push_back(files.text(row, 0));
    EXPECT_EQ(paths, (std::vector<std::string>{"50a_x/z.md", "a-b/y.md", "c/sub/y.md", "c/x.md", "c/x.png",
                                               "menu/x.md", "menu/x.png", "pct/z.md"}));
    db::Result keys = query("select item_key from tree_order where project_id = $1 order by item_key",
                            {db::param(project.id)});
    std::vector<std::string> names;
    for (int row = 0; row < keys.rows(); ++row) names.push_back(keys.text(row, 0));
    EXPECT_EQ(names, (std::vector<std::string>{"coll:c/c", "dir:50a_x", "dir:a-b", "dir:c", "dir:c/sub",
                                               "dir:pct", "doc:01AX", "file:c/x.png", "file:menu/x.png"}));
    EXPECT_EQ(*page_path("01AX"), "c/x.md");
    EXPECT_EQ(*page_path("01CAFE"), "menu/x.md");
    EXPECT_EQ(tracked(),
              "50a_x/z.md\na-b/y.md\nc/sub/y.md\nc/x.md\nc/x.png\nmenu/x.md\nmenu/x.png\npct/z.md\n");
}

TEST_F(Relocate, CaseOnlyRenamesAndTakenTargets) {
    put_doc("Docs/a.md", "01DA", "DA");
    rename_folder(pool, project.id, "Docs", "docs");
    // Both checks rely on a file system that tells upper from lower case; elsewhere the old
    // spelling would still be found.
    EXPECT_TRUE(fs::is_directory(root / "docs"));
    EXPECT_FALSE(fs::exists(root / "Docs"));
    EXPECT_EQ(tracked(), "docs/a.md\n");

    // A distinct folder under the other case is a folder of its own here.
    put_doc("Notes/b.md", "01NB", "NB");
    put_doc("notes/c.md", "01NC", "NC");
    // A rename that differs only in case may not be waved through when the target is really
    // another folder, or the two would be merged.
    EXPECT_EQ(test::error_message([&] { rename_folder(pool, project.id, "Notes", "notes"); }),
              "something already exists at notes");
    EXPECT_TRUE(exists("Notes/b.md"));
    EXPECT_TRUE(exists("notes/c.md"));

    // Targets and sources are trimmed of outer slashes before they are judged. So "/" ends up
    // empty and is refused, while "/docs/" to docs is a rename onto itself and passes without an
    // error. "Invalid argument" is the system's own text for moving a folder into its own
    // subfolder.
    const struct {
        const char* from;
        const char* to;
        const char* message;
    } refused[] = {
        {"missing", "x", "source folder does not exist: missing"},
        {"docs", "notes", "something already exists at notes"},
        {"docs", "/", "path must not be empty: \"/\""},
        {"../x", "y", "invalid path: \"../x\""},
        {"docs", "docs/inner", "Invalid argument"},
        {"/docs/", "docs", "<no error>"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(test::error_message([&] { rename_folder(pool, project.id, c.from, c.to); }), c.message)
            << c.from;

    // The parents x and x/y do not exist beforehand, so the rename has to create them.
    rename_folder(pool, project.id, "docs", "x/y/z");
    EXPECT_TRUE(exists("x/y/z/a.md"));
}

TEST_F(Relocate, MoveFolderCommitsEachFileAndLeavesTheSidebarKeys) {
    put_doc("f/one.md", "01ONE", "One");
    put_doc("f/sub/two.md", "01TWO", "Two");
    put("f/three.txt", "three\n");
    // The link is written as a path, so it would break if the move did not rewrite it in this
    // file, which is itself not moved.
    put_doc("linker.md", "01LNK", "Linker", "See [[f/one]].");
    set_bookmark(pool, project.id, "dir:f", true);
    set_bookmark(pool, project.id, "dir:f/sub", true);
    const std::size_t commits = log().size();
    move_folder(pool, project.id, "f", "g/h");
    std::vector<std::string> moves;
    const std::vector<std::string> subjects = log();
    // New commits come first in the log, so with 4 before and 9 after the indexes 0 to 4 are
    // looked at. Adding to i rather than subtracting keeps the unsigned arithmetic from wrapping.
    // Commits with other subjects are passed over.
    for (std::size_t i = 0; i + commits < subjects.size(); ++i)
        if (subjects[i].starts_with("pelko: move ")) moves.push_back(subjects[i]);
    // The order in which the files are moved is not part of the contract, so the subjects are
    // sorted before comparing.
    std::sort(moves.begin(), moves.end());
    EXPECT_EQ(moves, (std::vector<std::string>{"pelko: move f/one.md -> g/h/one.md",
                                               "pelko: move f/sub/two.md -> g/h/sub/two.md",
                                               "pelko: move f/three.txt -> g/h/three.txt"}));
    EXPECT_EQ(tracked(), "g/h/one.md\ng/h/sub/two.md\ng/h/three.txt\nlinker.md\n");
    EXPECT_EQ(*page_path("01ONE"), "g/h/one.md");
    EXPECT_EQ(*page_path("01TWO"), "g/h/sub/two.md");
    EXPECT_NE(read("linker.md").find("[[g/h/one]]"), std::string::npos);
    // Only a rename rewrites path keys; a move leaves them as they were.
    db::Result keys = query("select item_key from tree_order where project_id = $1 order by item_key",
                            {db::param(project.id)});
    ASSERT_EQ(keys.rows(), 2);
    EXPECT_EQ(keys.text(0, 0), "dir:f");
    EXPECT_EQ(keys.text(1, 0), "dir:f/sub");

    move_folder(pool, project.id, "missing", "x");  // nothing to move
    put("taken/file.md", "t\n");
    // The folder g exists here because f was moved to g/h. The target is refused for being there
    // at all, although none of its files clashes with one of g's.
    EXPECT_EQ(test::error_message([&] { move_folder(pool, project.id, "g", "taken"); }),
              "a folder named \"taken\" already exists in this space");
}

// Another process's git command holds `.git/index.lock` for longer than one commit waits for it:
// a folder rename or move waits it out and is committed whole.
TEST_F(Relocate, FolderRenameAndMoveWaitOutAHeldRepositoryLock) {
    put_doc("f/one.md", "01ONE", "One");
    put_doc("f/sub/two.md", "01TWO", "Two");
    const fs::path lock = root / ".git" / "index.lock";
    // Both functions share one signature, so a plain function pointer can hold either. The cases
    // depend on their order: the move starts from g, where the rename left the files.
    const struct {
        const char* name;
        void (*run)(const db::Pool&, const std::string&, std::string_view, std::string_view);
        const char* from;
        const char* to;
    } cases[] = {{"rename", rename_folder, "f", "g"}, {"move", move_folder, "g", "h/i"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Git creates this file before it changes the index and gives up if it is already there,
        // so an empty one is enough to block a commit.
        test::write_file(lock, "");
        // The lock goes away from a second thread because the call under test blocks this one
        // while it waits.
        auto holder = std::async(std::launch::async, [&] {
            std::this_thread::sleep_for(std::chrono::seconds(9));
            fs::remove(lock);
        });
        std::string message = test::error_message([&] { c.run(pool, project.id, c.from, c.to); });
        // Joins the thread before the next round. Otherwise it could still be running when that
        // round writes its own lock.
        holder.get();
        EXPECT_EQ(message, "<no error>");
        const std::string to = c.to;
        EXPECT_EQ(tracked(), to + "/one.md\n" + to + "/sub/two.md\n");
        // An empty status means that nothing is left staged, changed or untracked, so the commit
        // took in the whole folder.
        EXPECT_EQ(git({"status", "--porcelain", "--untracked-files=all"}), "");
        EXPECT_EQ(*page_path("01TWO"), to + "/sub/two.md");
    }
}

// A folder rename or move whose commit fails for good (the repository cannot store a new tree)
// puts the folder back where it was: the disk, the history and the index agree on its old place.
TEST_F(Relocate, FolderRenameOrMoveThatCannotBeCommittedPutsTheFolderBack) {
    put_doc("f/one.md", "01ONE", "One");
    put_doc("f/sub/two.md", "01TWO", "Two");
    const std::size_t commits = log().size();
    const fs::path objects = root / ".git" / "objects";
    // Takes the owner's write permission from the object store's folders only. Git can still read
    // the objects it has but cannot add a file for a new tree, so the commit fails however often
    // it is tried.
    auto set_writable = [&](bool writable) {
        const auto option = writable ? fs::perm_options::add : fs::perm_options::remove;
        // The iterator below yields what is inside the folder but not the folder itself, so it is
        // handled separately.
        fs::permissions(objects, fs::perms::owner_write, option);
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(objects)) {
            if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::owner_write, option);
        }
    };
    set_writable(false);
    // An account such as root is not bound by the permission bits, and the commit would then
    // succeed. The permissions are given back before skipping so that the folder can be cleaned
    // up.
    if (::access(objects.c_str(), W_OK) == 0) {
        set_writable(true);
        GTEST_SKIP() << "this account writes into read-only folders";
    }
    const std::string renamed = test::error_message([&] { rename_folder(pool, project.id, "f", "g"); });
    // Starts from f again, so it also relies on the failed rename having put the folder back.
    const std::string moved = test::error_message([&] { move_folder(pool, project.id, "f", "h/i"); });
    // Restored before the first check, so a failing expectation cannot leave the repository
    // read-only.
    set_writable(true);

    EXPECT_NE(renamed, "<no error>");
    EXPECT_NE(moved, "<no error>");
    EXPECT_TRUE(exists("f/one.md"));
    EXPECT_TRUE(exists("f/sub/two.md"));
    EXPECT_FALSE(exists("g"));
    EXPECT_FALSE(exists("h/i"));
    EXPECT_EQ(log().size(), commits);
    EXPECT_EQ(tracked(), "f/one.md\nf/sub/two.md\n");
    EXPECT_EQ(git({"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_EQ(*page_path("01TWO"), "f/sub/two.md");
}

// The watcher can index a renamed folder's files at their new paths before the rename's own rows
// move (it saw the folder arrive as a new one): the rename still stands, with one row per file.
TEST_F(Relocate, AFolderRenameWhoseFilesTheWatcherIndexedAtTheNewPathFirstStands) {
    put_doc("f/one.md", "01ONE", "One");
    put_doc("f/sub/two.md", "01TWO", "Two");
    // Plays the watcher's part by hand: a row for the new path exists while the old row f/one.md
    // is still there, and the page already points at the new one. Moving the old row must cope
    // with its target path being taken.
    const std::string ahead = query(
                                  "insert into files (project_id, rel_path, content_hash) "
                                  "values ($1, 'g/one.md', 'h') returning id::text",
                                  {db::param(project.id)})
                                  .text(0, 0);
    query("update pages set file_id = $2 where project_id = $1 and doc_id = '01ONE'",
          {db::param(project.id), db::param(ahead)});

    EXPECT_EQ(test::error_message([&] { rename_folder(pool, project.id, "f", "g"); }), "<no error>");
    EXPECT_TRUE(exists("g/one.md"));
    EXPECT_FALSE(exists("f"));
    EXPECT_EQ(tracked(), "g/one.md\ng/sub/two.md\n");
    db::Result files =
        query("select rel_path from files where project_id = $1 order by 1", {db::param(project.id)});
    // Three rows existed before the rename: f/one.md, f/sub/two.md and g/one.md. The first and the
    // last stand for the same file, so two must remain.
    ASSERT_EQ(files.rows(), 2);
    EXPECT_EQ(files.text(0, 0), "g/one.md");
    EXPECT_EQ(files.text(1, 0), "g/sub/two.md");
    // The page has to survive the merging of the two rows, whichever of them is dropped.
    EXPECT_EQ(*page_path("01ONE"), "g/one.md");
    EXPECT_EQ(*page_path("01TWO"), "g/sub/two.md");
}

TEST_F(Relocate, OffloadedFilesStayPointersThroughAFolderRename) {
    // A pointer committed for a large file: the rename keeps the entry as it is.
    const std::string pointer = blobs::BlobPointer{std::string(64, 'a'), 99999999}.text();
    fs::create_directories(root / "big");
    test::write_file(root / "big/video.mp4", pointer);
    git({"add", "big/video.mp4"});
    git({"-c", "user.name=A", "-c", "user.email=a@x", "commit", "-q", "-m", "pointer"});
    const std::string blob = git({"rev-parse", "HEAD:big/video.mp4"});
    rename_folder(pool, project.id, "big", "large");
    // Git names a blob by its content, so an equal id means that the pointer text was carried over
    // byte for byte.
    EXPECT_EQ(git({"rev-parse", "HEAD:large/video.mp4"}), blob);
}

// A second project of the same workspace, as the destination of a move.
class SpaceMoves : public test::WikiProject {
protected:
    // Members are initialised in order of declaration after the base class, so the pool and
    // workspace are ready here, and the root below can use this project.
    workspace::Project other = workspace::ensure_project(pool, workspace.id, "Other", "other");
    fs::path other_root = workspace::project_root(workspace, other);
};

TEST_F(SpaceMoves, AFileLandsAtTheTopAndLeavesItsSubPagesBehind) {
    put_doc("notes/plan.md", "01PLAN", "Plan");
    put_doc("notes/plan/child.md", "01CHILD", "Child");
    // Makes the child a sub-page of the plan, so that moving the plan has to deal with a page that
    // depends on it.
    query("insert into doc_parent (project_id, child_doc_id, parent_doc_id) values ($1, '01CHILD', '01PLAN')",
          {db::param(project.id)});
    put_doc("b/plan.md", "01PLAN2", "Plan two");
    put("loose.bin", "bytes");

    MovedItem moved = move_to_space(pool, project.id, "notes/plan.md", other.id);
    // Compared as text, which pins the field names and their order for whoever reads the JSON.
    EXPECT_EQ(moved.to_json().dump(), "{\"project_id\":\"" + other.id + "\",\"rel_path\":\"plan.md\"}");
    EXPECT_TRUE(fs::exists(other_root / "plan.md"));
    EXPECT_EQ(log().front(), "pelko: delete notes/plan.md");
    EXPECT_EQ(test::commit_subjects(other_root).front(), "pelko: update plan.md");
    EXPECT_EQ(scalar("select count(*) from doc_parent where project_id = $1", {db::param(project.id)}), "0");
    // The sub-page stays in the old project: its parent link is gone and it now sits at the top
    // level instead of below notes/plan.
    EXPECT_EQ(*page_path("01CHILD"), "child.md");

    MovedItem second = move_to_space(pool, project.id, "b/plan.md", other.id);
    // The first move took the name plan.md, so the second gets four random characters before the
    // extension, as in plan-3f9k.md. Only the shape can be checked.
    EXPECT_TRUE(std::regex_match(second.rel_path, std::regex("plan-[0-9a-z]{4}\\.md"))) << second.rel_path;
    EXPECT_EQ(move_to_space(pool, project.id, "loose.bin", other.id).rel_path, "loose.bin");
    EXPECT_EQ(log().front(), "pelko: delete loose.bin");

    // A source that does not exist is no error: the answer names the old project and the path with
    // its outer slashes trimmed, which tells the caller that nothing moved.
    EXPECT_EQ(move_to_space(pool, project.id, "/missing.md/", other.id).to_json(),
              (MovedItem{project.id, "missing.md"}.to_json()));
    // Moving into the project the file is already in changes nothing, and in particular adds no
    // suffix for a clash with itself.
    EXPECT_EQ(move_to_space(pool, project.id, "child.md", project.id).rel_path, "child.md");
    EXPECT_TRUE(exists("child.md"));
}

TEST_F(SpaceMoves, AFolderIsCommittedFileByFileThereAndDeletedAtOnceHere) {
    put_doc("docs/a.md", "01A", "A");
    put_doc("docs/b.md", "01B", "B");
    put("docs/c.txt", "c\n");
    // An empty folder already counts as taking the name, so the moved one gets a suffix.
    fs::create_directories(other_root / "docs");

    MovedItem moved = move_to_space(pool, project.id, "docs", other.id);
    EXPECT_TRUE(std::regex_match(moved.rel_path, std::regex("docs-[0-9a-z]{4}"))) << moved.rel_path;
    std::vector<std::string> there = test::commit_subjects(other_root);
    // One commit for each of the three files there, against a single commit for the whole folder
    // on this side.
    EXPECT_EQ(there.size(), 3U);
    EXPECT_EQ(log().front(), "pelko: delete dir docs");
    EXPECT_EQ(tracked(), "");
    EXPECT_EQ(
        scalar("select rel_path from pages where project_id = $1 and doc_id = '01A'", {db::param(other.id)}),
        moved.rel_path + "/a.md");
    EXPECT_EQ(scalar("select count(*) from files where project_id = $1", {db::param(project.id)}), "0");
}

}  // namespace
}  // namespace pelko::wiki
