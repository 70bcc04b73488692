#include "wiki/history.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "index/history_objects.hpp"
#include "index/history_rows.hpp"
#include "index/moves.hpp"
#include "index/watcher_commit.hpp"
#include "support/env.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "wiki/history_commands.hpp"
#include "wiki_project.hpp"

namespace pelko::history {
namespace {

namespace fs = std::filesystem;

// A repository written with git's own command line, each commit at a fixed time, so the order
// of the walk is known.
class ScriptedRepo : public ::testing::Test {
protected:
    fs::path root = test::temp_dir("history");
    std::vector<std::string> shas;  // in commit order

    void SetUp() override { git({"init", "-q", "-b", "main"}); }

    std::string git(std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"-C", root.string(), "-c", "user.name=Ann", "-c", "user.email=ann@example.com"});
        auto [status, out] = test::run_git(args);
        EXPECT_EQ(status, 0) << args[6];
        return out;
    }
    void commit(long when, const std::string& message) {
        const std::string date = "@" + std::to_string(when) + " +0000";
        test::replace_environment_variable("GIT_COMMITTER_DATE", date);
        test::replace_environment_variable("GIT_AUTHOR_DATE", date);
        git({"add", "-A"});
        git({"commit", "-q", "-m", message});
        test::replace_environment_variable("GIT_COMMITTER_DATE", std::nullopt);
        test::replace_environment_variable("GIT_AUTHOR_DATE", std::nullopt);
        std::string sha = git({"rev-parse", "HEAD"});
        shas.push_back(sha.substr(0, 40));
    }
    void put(const std::string& rel, const std::string& text) { test::write_file(root / rel, text); }
    static std::string doc(const std::string& id, const std::string& title) {
        return "---\nid: " + id + "\ntitle: " + title + "\n---\n\nbody\n";
    }
    std::vector<std::string> messages(const std::string& path) {
        std::vector<std::string> out;
        for (const HistoryEntry& entry : file_history(root, path)) out.push_back(entry.message);
        return out;
    }

    // Edits, a move, a delete and re-create, a binary, and "n[1].md" beside "n1.md".
    void script() {
        put("notes.md", "one\n");
        put("n1.md", "x\n");
        put("n[1].md", "y\n");
        put("twice.md", doc("01TWICE", "Twice"));
        put("dir/inner.md", "inner\n");
        commit(1000, "first");
        put("notes.md", "one\ntwo\n");
        commit(2000, "second\n\nwith  a   body");
        put("other.md", "other\n");
        put(".pelko/types/t.md", "type\n");
        put("plain.txt", "text\n");
        commit(3000, "others");
        put("n1.md", "x2\n");
        commit(4000, "touch n1");
        git({"mv", "notes.md", "moved.md"});
        fs::remove(root / "twice.md");
        fs::remove(root / ".pelko/types/t.md");
        fs::remove(root / "plain.txt");
        commit(5000, "move and deletions");
        put("twice.md", doc("01TWICE", "Twice again"));
        put("bin.png", std::string("\x89PNG\0\xff\xfe", 7));
        commit(6000, "recreate");
        fs::remove(root / "twice.md");
        fs::remove(root / "other.md");
        commit(7000, "delete again");
        put("other.md", "back\n");
    }
};

TEST_F(ScriptedRepo, EntriesComeNewestFirstAndOnlyForTheLiteralPath) {
    EXPECT_TRUE(file_history(root, "notes.md").empty());  // no HEAD yet
    EXPECT_FALSE(last_editor(root, "notes.md"));
    EXPECT_TRUE(deleted_files(root).empty());
    script();

    const struct {
        const char* path;
        std::vector<std::string> messages;
    } cases[] = {
        {"notes.md", {"move and deletions", "second", "first"}},
        {"moved.md", {"move and deletions"}},
        {"n[1].md", {"first"}},
        {"n1.md", {"touch n1", "first"}},
        {"twice.md", {"delete again", "recreate", "move and deletions", "first"}},
        {"dir", {"first"}},
        {"never.md", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(messages(c.path), c.messages) << c.path;

    const HistoryEntry first = file_history(root, "notes.md").back();
    EXPECT_EQ(first.sha, shas[0]);
    EXPECT_EQ(first.short_sha, shas[0].substr(0, 7));
    EXPECT_EQ(first.author, "Ann");
    EXPECT_EQ(first.email, "ann@example.com");
    EXPECT_EQ(first.timestamp, 1000);
    EXPECT_EQ(first.to_json().dump(),
              "{\"sha\":\"" + shas[0] + "\",\"short_sha\":\"" + shas[0].substr(0, 7) +
                  "\",\"author\":\"Ann\",\"email\":\"ann@example.com\",\"message\":\"first\","
                  "\"timestamp\":1000}");
    EXPECT_EQ(last_editor(root, "n1.md")->sha, shas[3]);
}

// The walk reads commits and trees from loose objects and from a pack of deltas alike, and takes
// a path as the library's lookup by path does: a trailing "/" names a folder only, an empty part
// names nothing. A commit that changes nothing, a mode change and a folder whose tree is unchanged
// are walked past or found as a diff would.
TEST_F(ScriptedRepo, TheWalkAnswersAlikeFromLooseAndPackedObjects) {
    script();
    put("dir/inner.md", "inner two\n");
    commit(8000, "inner");
    git({"commit", "-q", "--allow-empty", "-m", "empty"});
    shas.push_back(git({"rev-parse", "HEAD"}).substr(0, 40));
    git({"update-index", "--chmod=+x", "n1.md"});
    git({"commit", "-q", "-m", "mode"});
    shas.push_back(git({"rev-parse", "HEAD"}).substr(0, 40));
    const struct {
        const char* path;
        std::vector<std::string> messages;
    } cases[] = {
        {"dir/", {"inner", "first"}},
        {"dir", {"inner", "first"}},
        {"dir/inner.md", {"inner", "first"}},
        {"n1.md", {"mode", "touch n1", "first"}},
        {"n1.md/", {}},
        {"dir//inner.md", {}},
        {"/notes.md", {}},
        {"", {}},
        {"dir/inner.md/", {}},
        {"dir/inner.md/x", {}},
        {"other.md", {"inner", "delete again", "others"}},
    };
    for (const char* layout : {"loose", "packed"}) {
        if (std::string(layout) == "packed") git({"gc", "-q", "--aggressive"});
        for (const auto& c : cases) EXPECT_EQ(messages(c.path), c.messages) << layout << ": " << c.path;
        EXPECT_EQ(last_editor(root, "dir/")->message, "inner") << layout;
        EXPECT_FALSE(last_editor(root, "dir//inner.md")) << layout;
        std::vector<DeletedEntry> deleted = deleted_files(root);
        ASSERT_EQ(deleted.size(), 2U) << layout;
        EXPECT_EQ(deleted[0].restore_sha, shas[5]) << layout;
    }
}

TEST_F(ScriptedRepo, PatchesAndVersionsAtACommit) {
    script();
    // Golden patches: git's own rendering of the same change.
    EXPECT_EQ(file_diff(root, "notes.md", shas[1]), git({"diff", shas[0], shas[1], "--", "notes.md"}));
    EXPECT_EQ(file_diff(root, "notes.md", shas[0]),
              git({"diff", "4b825dc642cb6eb9a060e54bf8d69288fbee4904", shas[0], "--", "notes.md"}));
    EXPECT_NE(file_diff(root, "notes.md", shas[0]).find("\n+one\n"), std::string::npos);
    EXPECT_EQ(file_diff(root, "notes.md", shas[2]), "");

    EXPECT_EQ(file_blob_at(root, "notes.md", shas[1]), "one\ntwo\n");
    EXPECT_EQ(file_blob_at(root, "moved.md", shas[0]), std::nullopt);
    EXPECT_EQ(file_bytes_at(root, "bin.png", shas[5]), std::string("\x89PNG\0\xff\xfe", 7));
    EXPECT_EQ(file_blob_at(root, "bin.png", shas[5]),
              "\xef\xbf\xbdPNG" + std::string(1, '\0') + "\xef\xbf\xbd\xef\xbf\xbd");

    const struct {
        std::function<void()> call;
        const char* message;
    } refused[] = {
        {[&] { file_blob_at(root, "notes.md", "xyz"); }, "invalid sha"},
        {[&] { file_diff(root, "notes.md", shas[0].substr(0, 39) + "g"); }, "invalid sha"},
        {[&] { file_blob_at(root, "dir", shas[0]); }, "path is not a file in the commit"},
        // Well formed, but naming no commit of this repository: one of another project's, or a tree.
        {[&] { file_blob_at(root, "notes.md", std::string(40, 'a')); }, "version not found"},
        {[&] { file_diff(root, "notes.md", std::string(40, 'a')); }, "version not found"},
        {[&] {
             file_bytes_at(root, "notes.md", git({"rev-parse", shas[0] + "^{tree}"}).substr(0, 40));
         },
         "version not found"},
        {[&] { file_history(root / "dir", "inner.md"); }, "open the project repo"},
    };
    for (const auto& c : refused) EXPECT_EQ(test::error_message(c.call), c.message);
}

TEST_F(ScriptedRepo, DeletedDocumentsOncePerPathWhileTheirPathIsFree) {
    script();
    std::vector<DeletedEntry> deleted = deleted_files(root);
    // twice.md at its newer deletion; other.md is back on disk; .pelko/ and non-.md skipped;
    // notes.md left its path by the move.
    ASSERT_EQ(deleted.size(), 2U);
    EXPECT_EQ(deleted[0].to_json().dump(),
              "{\"rel_path\":\"twice.md\",\"title\":\"Twice again\",\"doc_id\":\"01TWICE\","
              "\"deleted_at\":7000,\"restore_sha\":\"" +
                  shas[5] + "\"}");
    EXPECT_EQ(deleted[1].rel_path, "notes.md");
    EXPECT_EQ(deleted[1].title, std::nullopt);
    EXPECT_EQ(deleted[1].doc_id, std::nullopt);
    EXPECT_EQ(deleted[1].restore_sha, shas[3]);
}

}  // namespace
}  // namespace pelko::history

namespace pelko::wiki {
namespace {

namespace fs = std::filesystem;

using HistoryCommands = test::WikiProject;

TEST_F(HistoryCommands, RestoreIsTheNewestEntryAndMovedDocumentsAreNoDeletedOnes) {
    put_doc("plan.md", "01PLAN", "Plan", "first");
    put_doc("plan.md", "01PLAN", "Plan", "second");
    put_doc("gone.md", "01GONE", "Gone");
    put_doc("old/moved.md", "01MOVE", "Moved");
    put("pic.png", std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
    const std::string first = file_history(pool, project.id, "plan.md").back().sha;
    const std::string picture = file_history(pool, project.id, "pic.png").front().sha;

    file_restore(pool, project.id, "plan.md", first);
    EXPECT_NE(read("plan.md").find("first"), std::string::npos);
    EXPECT_EQ(log().front(), "pelko: update plan.md");
    EXPECT_EQ(doc_last_editor(pool, project.id, "plan.md")->sha,
              file_history(pool, project.id, "plan.md").front().sha);
    EXPECT_EQ(file_history(pool, project.id, "plan.md").size(), 3U);

    // A binary comes back byte for byte.
    put("pic.png", "overwritten");
    file_restore(pool, project.id, "pic.png", picture);
    EXPECT_EQ(read("pic.png"), std::string("\x89PNG\r\n\x1a\n\0\xff", 10));

    fs::remove(root / "gone.md");
    watcher::process_delete(pool, workspace, project, author, "gone.md");
    fs::create_directories(root / "new");
    fs::rename(root / "old/moved.md", root / "new/moved.md");
    watcher::process_move(pool, workspace, project, author, "old/moved.md", "new/moved.md");
    std::vector<history::DeletedEntry> deleted = list_deleted_docs(pool, project.id);
    ASSERT_EQ(deleted.size(), 1U);
    EXPECT_EQ(deleted[0].rel_path, "gone.md");

    file_restore(pool, project.id, "gone.md", deleted[0].restore_sha);
    EXPECT_TRUE(exists("gone.md"));
    EXPECT_TRUE(list_deleted_docs(pool, project.id).empty());
    EXPECT_EQ(*page_path("01GONE"), "gone.md");

    EXPECT_EQ(test::error_message([&] { file_restore(pool, project.id, "/", first); }),
              "path must not be empty: \"/\"");
    EXPECT_EQ(test::error_message([&] { file_restore(pool, project.id, "new/moved.md", first); }),
              "version not found for this file");
    EXPECT_TRUE(file_history(pool, project.id, "never.md").empty());
    EXPECT_EQ(file_content_at(pool, project.id, "new/moved.md", first), std::nullopt);
}

// The history the command gives (from the recorded rows) against the walk of the repository, entry
// for entry, for paths of files, of a folder, and of none.
class RecordedHistory : public test::WikiProject {
protected:
    // A commit made with git's command line, outside the program, at a fixed time.
    void outside_commit(long when, const std::string& message) {
        const std::string date = "@" + std::to_string(when) + " +0000";
        test::replace_environment_variable("GIT_COMMITTER_DATE", date);
        test::replace_environment_variable("GIT_AUTHOR_DATE", date);
        git({"-c", "user.name=Bob", "-c", "user.email=bob@example.com", "commit", "-q", "-a", "-m", message});
        test::replace_environment_variable("GIT_COMMITTER_DATE", std::nullopt);
        test::replace_environment_variable("GIT_AUTHOR_DATE", std::nullopt);
    }
    std::string head() { return git({"rev-parse", "HEAD"}).substr(0, 40); }
    std::string mark() {
        return scalar("select head_sha from history_marks where project_id = $1", {db::param(project.id)});
    }
    std::string recorded() {
        return scalar("select count(*) from history_commits where project_id = $1", {db::param(project.id)});
    }
    std::string reachable() {
        std::string count = git({"rev-list", "--count", "HEAD"});
        return count.substr(0, count.find('\n'));
    }
    static std::vector<std::string> dumped(const std::vector<history::HistoryEntry>& entries) {
        std::vector<std::string> out;
        for (const history::HistoryEntry& entry : entries) out.push_back(entry.to_json().dump());
        return out;
    }
    static std::vector<std::string> dumped(const std::vector<history::DeletedEntry>& entries) {
        std::vector<std::string> out;
        for (const history::DeletedEntry& entry : entries) out.push_back(entry.to_json().dump());
        return out;
    }
    static std::string dumped(const std::optional<history::HistoryEntry>& entry) {
        return entry ? entry->to_json().dump() : "none";
    }
    // The deleted documents as the rows give them, before the command drops the moved ones.
    std::vector<history::DeletedEntry> recorded_deletions() {
        git::Repository repo = git::open(root);
        std::vector<history::Deletion> deletions;
        for (watcher::DeletionRow& row : watcher::deletion_rows(pool, project.id, *repo)) {
            deletions.push_back(history::Deletion{row.sha, row.path});
        }
        return history::deleted_entries(root, *repo, deletions);
    }
    void expect_as_the_walk(const std::string& when) {
        for (const std::string path : {"a.md", "dir", "dir/b.md", "dir/side.md", "kind", "kind/inner.md",
                                       "gone.md", "turned.md", "turned.md/inner.md", "never.md", "dir/"}) {
            EXPECT_EQ(dumped(file_history(pool, project.id, path)), dumped(history::file_history(root, path)))
                << when << ": " << path;
            EXPECT_EQ(dumped(doc_last_editor(pool, project.id, path)),
                      dumped(history::last_editor(root, path)))
                << when << ": " << path;
        }
        EXPECT_EQ(dumped(recorded_deletions()), dumped(history::deleted_files(root))) << when;
        EXPECT_EQ(mark(), head()) << when;
        EXPECT_EQ(recorded(), reachable()) << when;
    }
};

TEST_F(RecordedHistory, AnswersAsTheWalkThroughOutsideCommitsMergesAndRewrites) {
    put("a.md", "one\n");
    // A project's rows start with its first reader...
    expect_as_the_walk("the first reader");
    put("dir/b.md", "one\n");
    // ...and from then on the watcher records its commits as it makes them.
    EXPECT_EQ(mark(), head());
    EXPECT_EQ(recorded(), reachable());
    expect_as_the_walk("the watcher's commits");

    test::write_file(root / "a.md", "two\n");
    outside_commit(2000000000, "outside edit");
    EXPECT_EQ(file_history(pool, project.id, "a.md").front().message, "outside edit");
    expect_as_the_walk("a commit made outside");

    // A side branch whose commits fall between those of main by time, merged into main.
    const std::string fork = head();
    std::string branch = git({"rev-parse", "--abbrev-ref", "HEAD"});
    branch = branch.substr(0, branch.find('\n'));
    test::write_file(root / "dir/b.md", "two\n");
    outside_commit(2000000100, "main edit");
    // Recorded before the side branch's commits, which the merge brings in: their numbers do not
    // follow commit time across the two branches.
    expect_as_the_walk("before a merge");
    git({"checkout", "-q", "-b", "side", fork});
    test::write_file(root / "dir/side.md", "side\n");
    git({"add", "dir/side.md"});
    outside_commit(2000000050, "side add");
    test::write_file(root / "dir/side.md", "side edit\n");
    outside_commit(2000000150, "side edit");
    git({"checkout", "-q", branch});
    const std::string date = "@2000000200 +0000";
    test::replace_environment_variable("GIT_COMMITTER_DATE", date);
    test::replace_environment_variable("GIT_AUTHOR_DATE", date);
    git({"-c", "user.name=Bob", "-c", "user.email=bob@example.com", "merge", "-q", "--no-ff", "-m", "merge",
         "side"});
    test::replace_environment_variable("GIT_COMMITTER_DATE", std::nullopt);
    test::replace_environment_variable("GIT_AUTHOR_DATE", std::nullopt);
    expect_as_the_walk("a merge");

    // A watcher commit after the merge extends the rows again.
    put("dir/b.md", "three\n");
    EXPECT_EQ(mark(), head());
    expect_as_the_walk("a watcher commit after a merge");

    // Documents the watcher deletes: one for good, one that comes back.
    put_doc("gone.md", "01GONE", "Gone");
    put_doc("back.md", "01BACK", "Back");
    for (const char* rel : {"gone.md", "back.md"}) {
        fs::remove(root / rel);
        watcher::process_delete(pool, workspace, project, author, rel);
    }
    put_doc("back.md", "01BACK", "Back again");
    EXPECT_EQ(mark(), head());
    expect_as_the_walk("documents deleted by the watcher");

    // A file turned folder, then a whole folder removed, outside.
    put("kind", "file\n");
    git({"rm", "-q", "kind"});
    test::write_file(root / "kind/inner.md", "inner\n");
    git({"add", "kind/inner.md"});
    outside_commit(2000000300, "file to folder");
    git({"rm", "-q", "-r", "dir"});
    outside_commit(2000000400, "folder removed");
    expect_as_the_walk("a file turned folder and a folder removed");
    EXPECT_EQ(recorded_deletions().size(), 3U);  // dir/b.md, dir/side.md, gone.md

    // A document whose path becomes a folder, one that becomes a link, and files that are no
    // documents (a text file, a type under .pelko/), all removed outside.
    for (const char* rel : {"turned.md", "link.md", ".pelko/types/t.md", "plain.txt"}) {
        test::write_file(root / rel, "text\n");
    }
    git({"add", "-f", "turned.md", "link.md", ".pelko/types/t.md", "plain.txt"});
    outside_commit(2000000450, "kinds to change");
    git({"rm", "-q", "turned.md", "link.md", ".pelko/types/t.md", "plain.txt"});
    test::write_file(root / "turned.md/inner.md", "inner\n");
    fs::create_symlink("plain.txt", root / "link.md");
    git({"add", "-f", "turned.md/inner.md", "link.md"});
    outside_commit(2000000500, "kinds changed");
    fs::remove_all(root / "turned.md");
    fs::remove(root / "link.md");
    expect_as_the_walk("a document turned folder and one turned link");
    EXPECT_EQ(recorded_deletions().size(), 5U);  // and link.md, turned.md

    // History rewritten outside: HEAD is no descendant of the mark, and the rows are rebuilt.
    git({"reset", "-q", "--hard", fork});
    expect_as_the_walk("a reset");
    EXPECT_TRUE(file_history(pool, project.id, "dir/side.md").empty());
}

TEST_F(RecordedHistory, CommitsWhoseRowsWereNeverWrittenAreRecordedByTheNextReaderOrCommit) {
    put("a.md", "one\n");
    expect_as_the_walk("the first reader");
    // What a run killed between its commit and its rows leaves: the commit in git, no rows.
    auto commit_without_rows = [&](const std::string& text) {
        test::write_file(root / "a.md", text);
        git::Repository repo = git::open(root);
        return watcher::commit_path(*repo, "a.md", {author.name, author.email});
    };
    const std::string gap = commit_without_rows("two\n");
    EXPECT_NE(mark(), head());
    std::vector<history::HistoryEntry> entries = file_history(pool, project.id, "a.md");
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries.front().sha, gap);
    expect_as_the_walk("a reader after the gap");

    // The watcher's next commit records the gap along with its own.
    const std::string second_gap = commit_without_rows("three\n");
    put("dir/b.md", "one\n");
    EXPECT_EQ(mark(), head());
    EXPECT_EQ(recorded(), reachable());
    EXPECT_EQ(file_history(pool, project.id, "a.md").front().sha, second_gap);
    expect_as_the_walk("a watcher commit after the gap");

    // A long way past the mark is left to the reader: the commit path never walks far.
    for (int i = 0; i < 20; ++i) commit_without_rows("long " + std::to_string(i) + "\n");
    put("dir/b.md", "two\n");
    EXPECT_NE(mark(), head());
    EXPECT_EQ(file_history(pool, project.id, "a.md").size(), 23U);
    expect_as_the_walk("a reader after a long gap");

    // The rows go with their project.
    pool.acquire()->exec("delete from projects where id = $1", {db::param(project.id)});
    EXPECT_EQ(recorded(), "0");
    EXPECT_EQ(scalar("select count(*) from history_paths where project_id = $1", {db::param(project.id)}),
              "0");
}

// Commits and trees no program of ours writes, made with git's own command line as raw objects:
// signed and tagged merges, odd signatures and times, messages of every form, an octopus merge, a
// second first commit, and tree entries git itself would refuse to stage. Each commit's rows hold
// what libgit2's parse of it gives and the paths git's own diff of it names, and every answer is
// the walk's.
class HostileHistory : public RecordedHistory {
protected:
    std::string object(const std::string& type, const std::string& bytes) {
        const fs::path file = base / "object";
        test::write_file(file, bytes);
        return git({"hash-object", "-w", "--literally", "-t", type, file.string()}).substr(0, 40);
    }
    struct Item {
        std::string mode;
        std::string name;
        std::string id;
    };
    // A tree of these entries, in this order.
    std::string tree(const std::vector<Item>& items) {
        std::string bytes;
        for (const Item& item : items) {
            git_oid id;
            git::check(git_oid_fromstr(&id, item.id.c_str()));
            bytes += item.mode + " " + item.name + std::string(1, '\0');
            bytes.append(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ);
        }
        return object("tree", bytes);
    }
    std::string commit(const std::string& tree_id, const std::vector<std::string>& parents,
                       const std::string& rest) {
        std::string bytes = "tree " + tree_id + "\n";
        for (const std::string& parent : parents) bytes += "parent " + parent + "\n";
        return object("commit", bytes + rest);
    }
    // The paths git's diff of the commit against its first parent names.
    std::set<std::string> git_changed(const std::string& sha) {
        const std::string parents = git({"rev-list", "--parents", "-n", "1", sha});
        const std::string listed =
            parents.size() > 41
                ? git({"diff-tree", "-r", "--no-renames", "--name-only", "-z", parents.substr(41, 40), sha})
                : git({"diff-tree", "-r", "--root", "--no-commit-id", "--name-only", "-z", sha});
        std::set<std::string> out;
        for (std::size_t start = 0; start < listed.size();) {
            const std::size_t end = listed.find('\0', start);
            out.insert(listed.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
};

TEST_F(HostileHistory, OddCommitsAndTreesAreRecordedAsLibgit2AndGitReadThem) {
    put("a.md", "one\n");
    const std::string first = head();
    const std::string one = object("blob", "one\n");
    const std::string two = object("blob", "two\n");
    const std::string three = object("blob", "three\n");
    const std::string who = "A U Thor <a@example.com> 1700000000 +0100\n";
    const std::string signature =
        "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----\n";
    const std::string tag =
        "mergetag object " + first + "\n type commit\n tag v1\n tagger T <t@x> 1 +0000\n \n message\n";

    const std::string signed_one =
        commit(tree({{"100644", "a.md", two}}), {first},
               "author J\xf6rg <j@example.com> 5 +0000\ncommitter " + who + signature + tag +
                   "encoding ISO-8859-1\n\nGr\xfc\xdf\n\nbody\n");
    const std::string odd_people =
        commit(tree({{"100644", "a.md", two}, {"100644", "sp ace.md", one}}), {signed_one},
               "author <nobody@x> 5 +0000\ncommitter Odd <a> B> -5 +9999\nx-unknown header\n continued\n\n"
               "\n\n  Subject \t\r\nwrapped\n");
    const std::string crlf =
        commit(tree({{"100644", "a.md", three}, {"100644", "sp ace.md", one}}), {odd_people},
               "author Win <w@x> 7 -1400\r\ncommitter Win <w@x> 4102444800 +0000\r\n\r\n"
               "Line\r\n\r\nbody\r\n");
    // Names git refuses to stage, as raw tree entries.
    const std::string inner = tree({{"100644", "x.md", one}});
    const std::string hostile_tree = tree({{"040000", "..", inner},
                                           {"040000", ".git", inner},
                                           {"100644", "a.md", three},
                                           {"100644", "line\nbreak.md", one},
                                           {"100644", "raw\xff.md", one},
                                           {"100644", "sp ace.md", one}});
    const std::string hostile = commit(hostile_tree, {crlf},
                                       "author N <n@x> 8 +0000\ncommitter N <n@x> 253402300800 +0000\n\nnul" +
                                           std::string(1, '\0') + "after\n");
    const std::string removed = commit(tree({{"100644", "a.md", three}}), {hostile},
                                       "author N <n@x> 9 +0000\ncommitter N <n@x> 10 +0000\n\n");
    const std::string side_root =
        commit(tree({{"100644", "side.md", one}}), {},
               "author S <s@x> 11 +0000\ncommitter S <s@x> 11 +0000\n\nno line end");
    const std::string side = commit(tree({{"100644", "a.md", one}}), {first},
                                    "author S <s@x> 12 +0000\ncommitter S <s@x> 12 +0000\n");
    const std::string octopus =
        commit(tree({{"100644", "a.md", three}, {"100644", "side.md", one}}), {removed, side_root, side},
               "author O <o@x> 13 +0000\ncommitter O <o@x> 13 +0000\n\nOctopus\n");
    // A file and a folder of one name, and a folder holding a name that is no UTF-8.
    const std::string twice =
        commit(tree({{"100644", "a", one},
                     {"100644", "a.md", two},
                     {"040000", "a", inner},
                     {"040000", "dir", tree({{"100644", "raw\xff.md", one}})},
                     {"100644", "side.md", one}}),
               {octopus}, "author T <t@x> 15 +0000\ncommitter T <t@x> 15 +0000\n\nTwice\n");
    git({"update-ref", "HEAD", twice});

    for (const std::string path : {"a.md", "sp ace.md", "line\nbreak.md", ".git", ".git/x.md", "..",
                                   "../x.md", "raw\xff.md", "side.md"}) {
        EXPECT_EQ(dumped(file_history(pool, project.id, path)), dumped(history::file_history(root, path)))
            << path;
        EXPECT_EQ(dumped(doc_last_editor(pool, project.id, path)), dumped(history::last_editor(root, path)))
            << path;
    }
    EXPECT_EQ(dumped(recorded_deletions()), dumped(history::deleted_files(root)));
    EXPECT_EQ(mark(), head());
    EXPECT_EQ(recorded(), reachable());

    // Each commit's row is libgit2's parse of it, and its paths are those git's diff names (a
    // name that is no UTF-8 stands as its nearest folder that is: none at the top).
    git::Repository repo = git::open(root);
    const db::Result rows = query(
        "select c.sha, c.author, c.email, c.message, c.committed_at, "
        "array(select p.rel_path from history_paths p where p.project_id = c.project_id and p.seq = c.seq "
        "order by p.rel_path) from history_commits c where c.project_id = $1",
        {db::param(project.id)});
    for (int row = 0; row < rows.rows(); ++row) {
        const std::string sha = rows.text(row, 0);
        SCOPED_TRACE(sha);
        git_oid id;
        git::check(git_oid_fromstr(&id, sha.c_str()));
        watcher::CommitRecord record;
        watcher::read_commit_by_library(*repo, id, record);
        EXPECT_EQ(rows.text(row, 1), record.author);
        EXPECT_EQ(rows.text(row, 2), record.email);
        EXPECT_EQ(rows.text(row, 3), record.summary);
        EXPECT_EQ(rows.text(row, 4), std::to_string(record.time));
        std::set<std::string> wanted = git_changed(sha);
        wanted.erase("raw\xff.md");
        if (wanted.erase("dir/raw\xff.md") != 0) wanted.insert("dir");
        std::set<std::string> stored;
        for (const std::string& path : rows.text_array(row, 5)) stored.insert(path);
        EXPECT_EQ(stored, wanted);
    }
}

// A commit libgit2 cannot parse (its time past what 64 bits hold), which git's log still shows:
// the answers fail as the walk's do, and nothing is recorded of it.
TEST_F(HostileHistory, ACommitLibgit2CannotParseFailsTheAnswersAsTheWalk) {
    put("a.md", "one\n");
    const std::string parent = head();
    const std::string two = object("blob", "two\n");
    const std::string bad =
        commit(tree({{"100644", "a.md", two}}), {parent},
               "author B <b@x> 5 +0000\ncommitter B <b@x> 12345678901234567890 +0000\n\nBad\n");
    git({"update-ref", "HEAD", bad});
    EXPECT_NE(git({"log", "--format=%H %s"}).find(bad + " Bad"), std::string::npos);
    const auto outcome = [](auto&& answer) {
        try {
            return dumped(answer());
        } catch (const Error& error) {
            return std::vector<std::string>{std::string("throws: ") + error.what()};
        }
    };
    const std::vector<std::string> walked = outcome([&] { return history::file_history(root, "a.md"); });
    ASSERT_EQ(walked.size(), 1U);
    EXPECT_EQ(walked.front().rfind("throws", 0), 0U) << walked.front();
    EXPECT_EQ(outcome([&] { return file_history(pool, project.id, "a.md"); }), walked);
    EXPECT_EQ(scalar("select count(*) from history_commits where project_id = $1 and sha = $2",
                     {db::param(project.id), db::param(bad)}),
              "0");
}

}  // namespace
}  // namespace pelko::wiki
