/*
 * Checks source indexing from the bare folder walk up to the running app. The walk tests build
 * temporary trees and compare the relative paths and stamps that come back. The fixture tests add
 * a folder or file as a referenced project, through the add_source command or
 * source::ensure_source, then change the disk and read the files table back through the same pool
 * the app state was built from. Rescans come from direct calls, which have finished when they
 * return, or from watchers and scheduled tasks in the background. Background results are polled
 * for with a deadline, and the absence of a further rescan is shown by a planted row that outlives
 * a fixed wait.
 */
#include "index/source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "core/ipc.hpp"
#include "core/opener.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "index/commands.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using platform::FsEvent;
using EventKind = FsEvent::Kind;

// Long enough for a loaded machine; only a fault makes a test wait this long.
constexpr std::chrono::seconds DEADLINE{60};
// Comfortably longer than the rescan delay, for the checks that nothing more happens.
constexpr std::chrono::seconds SETTLE{4};

bool eventually(const std::function<bool()>& condition) { return test::eventually(condition, DEADLINE); }
constexpr auto& write = test::write_file;

// Sets access and modification time alike, and on a symbolic link changes the link itself, not its
// target. A failed ASSERT here leaves just this helper; the calling test records the failure and
// carries on.
void set_mtime(const fs::path& path, time_t seconds, long nanoseconds = 0) {
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The stamp as the file system reports it, worked out here rather than by the code under test.
std::string stamp_of(const fs::path& path) {
    struct ::stat info {};
    // EXPECT rather than ASSERT, because an ASSERT needs a function that returns void.
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Nanoseconds are dropped, not rounded, and times before 1970 count as 0. A file of 5 bytes
    // modified at 1700000000.9 gives "local:5:1700000000"; one of 3 bytes modified at -100 gives
    // "local:3:0".
    long long seconds = info.st_mtim.tv_sec < 0 ? 0 : static_cast<long long>(info.st_mtim.tv_sec);
    return "local:" + std::to_string(info.st_size) + ":" + std::to_string(seconds);
}

// The set makes the comparisons independent of the order in which the walk lists the files.
std::set<std::string> rel_paths(const std::vector<source::SourceFile>& files) {
    std::set<std::string> paths;
    for (const source::SourceFile& file : files) paths.insert(file.rel_path);
    return paths;
}

// Every entry below a folder with what a write into it would change.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keyed by path relative to the root, so created, deleted and renamed entries show up as
    // different keys. The value holds mode, size and modification time to the nanosecond, which
    // catches a rewrite that keeps the size. Access time is left out, since merely reading a file
    // may change it.
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // lstat describes a link itself, so a link with a missing target still gets an entry of
        // its own.
        struct ::stat info {};
        ::lstat(entry.path().c_str(), &info);
        entries[entry.path().lexically_relative(root).string()] =
            std::to_string(info.st_mode) + ":" + std::to_string(info.st_size) + ":" +
            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    }
    return entries;
}

// ---- The folder walk ----

TEST(SourceWalk, HonoursIgnoreFilesAndLeavesOutGitJunkAndLinks) {
    fs::path root = test::temp_dir("walk");
    fs::path config = test::temp_dir("walkcfg");
    // A global ignore file that would hide every Markdown file: the walk must not read it.
    write(config / "git" / "ignore", "*.md\n");
    // Git finds global rules in two ways: at git/ignore below XDG_CONFIG_HOME and through
    // core.excludesFile in the home folder's .gitconfig. Both lead to the same file here, so
    // honouring either one would drop notes.md from the result.
    write(config / ".gitconfig", "[core]\n\texcludesFile = " + (config / "git" / "ignore").string() + "\n");
    test::ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
    test::ScopedEnv home("HOME", config.c_str());

    write(root / ".gitignore", "build/\n");
    write(root / ".ignore", "*.tmp\n");
    write(root / "notes.md", "n");
    // Dot files and dot folders are ordinary content to the walk: .env and .hidden/h.txt have no
    // rule against them and must be listed.
    write(root / ".env", "SECRET=1");
    write(root / ".hidden" / "h.txt", "h");
    write(root / "build" / "out.bin", "b");
    write(root / "scratch.tmp", "t");
    // A nested ignore file applies to its own folder, so sub/local.txt goes while its neighbour
    // kept.txt stays.
    write(root / "sub" / ".gitignore", "local.txt\n");
    write(root / "sub" / "local.txt", "l");
    write(root / "sub" / "kept.txt", "k");
    // No ignore rule in this tree names .git, node_modules, __pycache__, .DS_Store or Thumbs.db,
    // so their absence from the result comes from the walk itself.
    write(root / ".git" / "HEAD", "ref: refs/heads/master\n");
    write(root / "app" / "node_modules" / "a.js", "a");
    write(root / "__pycache__" / "m.pyc", "p");
    write(root / ".DS_Store", "d");
    write(root / "docs" / "Thumbs.db", "d");
    fs::path outside = test::temp_dir("walkout");
    write(outside / "far.txt", "f");
    // Both links have existing targets, so they are missing from the result because they are
    // links, not because they dangle. Following the second one would add linked-folder/far.txt.
    fs::create_symlink(root / "notes.md", root / "link.md");
    fs::create_directory_symlink(outside, root / "linked-folder");

    // The ignore files are themselves listed, since they are content of the source like anything
    // else.
    EXPECT_EQ(rel_paths(source::walk_source(root)),
              (std::set<std::string>{".env", ".gitignore", ".hidden/h.txt", ".ignore", "notes.md",
                                     "sub/.gitignore", "sub/kept.txt"}));
}

TEST(SourceWalk, IgnoreFilesAboveTheRootAndTheRepositoryExcludeCount) {
    fs::path repo = test::temp_dir("walkrepo");
    write(repo / ".git" / "HEAD", "ref: refs/heads/master\n");
    write(repo / ".git" / "info" / "exclude", "secret.txt\n");
    write(repo / ".gitignore", "*.log\n");
    // The walk starts one level below the repository, so the rules that hide files here sit above
    // its root: in the parent's .gitignore and in .git/info/exclude.
    fs::path root = repo / "docs";
    write(root / "keep.txt", "k");
    write(root / "run.log", "l");
    write(root / "secret.txt", "s");
    // A pattern without a slash matches at any depth, so *.log hides this file too. The folder is
    // then left with nothing to list, and folders do not appear in the result on their own.
    write(root / "deeper" / "more.log", "m");

    EXPECT_EQ(rel_paths(source::walk_source(root)), (std::set<std::string>{"keep.txt"}));
}

TEST(SourceWalk, StampIsSizeAndWholeSecondsWithZeroBeforeTheEpoch) {
    fs::path root = test::temp_dir("walkstamp");
    write(root / "recent.txt", "12345");
    // Nine tenths of a second past the whole one: rounding would give 1700000001 where the stamp
    // must say 1700000000.
    set_mtime(root / "recent.txt", 1'700'000'000, 900'000'000);
    write(root / "old.txt", "abc");
    timespec before_epoch[2] = {{-100, 0}, {-100, 0}};
    // A file system that refuses negative times cannot show this case, so the test is skipped
    // there instead of failing.
    if (::utimensat(AT_FDCWD, (root / "old.txt").c_str(), before_epoch, 0) != 0) {
        GTEST_SKIP() << "this file system keeps no times before 1970";
    }

    std::map<std::string, std::string> stamps;
    for (const source::SourceFile& file : source::walk_source(root))
        stamps[file.rel_path] = file.content_hash;
    EXPECT_EQ(stamps, (std::map<std::string, std::string>{{"old.txt", "local:3:0"},
                                                          {"recent.txt", "local:5:1700000000"}}));
}

// ---- Adding, rescanning, watching and revealing sources ----

struct FileRow {
    std::string content_hash;
    // Empty when the column is null, which keeps null apart from an empty text.
    std::optional<std::string> last_commit;
    bool local_only = false;
    std::optional<std::string> reason;
    // Kept as the text Postgres prints. The year comes first, so plain string comparison is enough
    // to tell an old row from a new one.
    std::string updated_at;
};

// GoogleTest makes a new fixture object for each test, so pool, app, registry and folder are not
// carried over from one test to the next. Tests must still allow for background work: a source
// added through the command is watched from then on, and changes on disk can set off a rescan
// beside the test's own calls.
class Sources : public ::testing::Test {
protected:
    void SetUp() override {
        pool = db::connect(test::fresh_database_url("sources"));
        app.manage(std::make_shared<AppState>(AppState{pool}));
        registry = std::make_shared<source::SourceWatcherRegistry>();
        // The app and the fixture share one registry object, so the tests can ask it directly
        // about the watchers that the commands started through the app.
        app.manage(registry);
        source::register_commands(commands);
        dir = test::temp_dir("src");
        db::Lease connection = pool.acquire();
        // The root path is just a value in the row; SetUp does not create that folder.
        workspace_id = connection
                           ->exec(R"(insert into workspaces (name, root_path) values ('W', $1) returning id)",
                                  {db::param((dir / "workspace").string())})
                           .text(0, 0);
    }

    // Runs one registered command the way the dispatcher's worker does.
    ipc::Answer call(const std::string& name, Json args) {
        const ipc::Registry::Entry* entry = commands.find(name);
        EXPECT_NE(entry, nullptr) << name;
        ipc::Answer answer;
        // The callback stores into a local variable by reference, so the handler has to reply
        // before run_handler returns. An answer that came later would write to an object that no
        // longer exists.
        ipc::Invocation invocation{
            name, std::move(args), [&answer](ipc::Answer a) { answer = std::move(a); }, {}};
        ipc::run_handler(app, entry->handler, invocation);
        return answer;
    }

    ipc::Answer add(const fs::path& path) {
        return call("add_source", {{"workspaceId", workspace_id}, {"path", path.string()}});
    }

    // Adds the source and gives its project id, failing the test when the command fails.
    std::string add_ok(const fs::path& path) {
        // This method returns a value, so it cannot use ASSERT: a failed command is recorded and
        // the test goes on with an empty id.
        ipc::Answer answer = add(path);
        EXPECT_TRUE(answer.ok) << answer.value;
        return answer.ok ? answer.value["id"].get<std::string>() : std::string();
    }

    std::map<std::string, FileRow> rows(const std::string& project_id) {
        // The lease ends with the method, so a test that polls through here holds no connection
        // between two looks.
        db::Lease connection = pool.acquire();
        db::Result result = connection->exec(
            R"(select rel_path, content_hash, last_commit, local_only, local_only_reason, updated_at::text from files where project_id = $1)",
            {db::param(project_id)});
        std::map<std::string, FileRow> found;
        for (int row = 0; row < result.rows(); ++row) {
            // Columns are read by position, so the select list and these indexes have to change
            // together. last_commit and local_only_reason go through get, which keeps null apart
            // from text.
            found[result.text(row, 0)] =
                FileRow{result.text(row, 1), result.get(row, 2), result.boolean(row, 3), result.get(row, 4),
                        result.text(row, 5)};
        }
        return found;
    }

    std::set<std::string> row_paths(const std::string& project_id) {
        std::set<std::string> paths;
        for (const auto& [path, row] : rows(project_id)) paths.insert(path);
        return paths;
    }

    // A row no file stands for: every rescan deletes it, so its presence tells that no rescan
    // ran since it was put there.
    void put_canary(const std::string& project_id) {
        db::Lease connection = pool.acquire();
        connection->exec(
            R"(insert into files (project_id, rel_path, content_hash) values ($1, 'zz-canary', 'x'))",
            {db::param(project_id)});
    }
    bool has_canary(const std::string& project_id) { return rows(project_id).contains("zz-canary"); }

    void age_rows(const std::string& project_id) {
        db::Lease connection = pool.acquire();
        // A fixed date far in the past makes any rewrite visible, even one that happens within
        // moments of the first insert.
        connection->exec(R"(update files set updated_at = '2000-01-01T00:00:00Z' where project_id = $1)",
                         {db::param(project_id)});
    }

    // Counts over the whole database, not one workspace, so a row filed under a wrong workspace
    // would be noticed too.
    int64_t referenced_count() {
        db::Lease connection = pool.acquire();
        return connection->exec(R"(select count(*) from projects where mode = 'referenced')").int64(0, 0);
    }

    workspace::Project project(const std::string& id) { return workspace::get_project(pool, id); }
    workspace::Workspace workspace_row() { return workspace::get_workspace(pool, workspace_id); }

    // Declared first and therefore destroyed last, after the app whose state was built from it.
    db::Pool pool;
    App app;
    std::shared_ptr<source::SourceWatcherRegistry> registry;
    ipc::Registry commands;
    fs::path dir;
    std::string workspace_id;
};

TEST_F(Sources, AddSourceRefusesBadPathsWithTheDocumentedMessages) {
    fs::path fifo = dir / "pipe";
    // A pipe exists and can be examined, so it gets past the check for a missing path and reaches
    // the one for the kind of entry.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir / "real");
    struct Case {
        std::string path;
        std::string message;
    };
    // The last two paths are absolute and name existing folders, yet end in no usable name: the
    // root has none, and ".." is not resolved to the folder it stands for. Messages repeat the
    // path exactly as it was given.
    const std::vector<Case> cases = {
        {"relative/folder", "source path must be absolute: relative/folder"},
        {(dir / "missing").string(), "No such file or directory"},
        {fifo.string(), "source path is neither a folder nor a file: " + fifo.string()},
        {"/", "source path has no name: /"},
        {(dir / "real" / "..").string(), "source path has no name: " + (dir / "real" / "..").string()},
    };
    for (const Case& c : cases) {
        ipc::Answer answer = call("add_source", {{"workspaceId", workspace_id}, {"path", c.path}});
        EXPECT_FALSE(answer.ok) << c.path;
        EXPECT_EQ(answer.value, c.message) << c.path;
    }

    // Text that is no UUID is turned down while the arguments are read, hence the different form
    // of the message.
    ipc::Answer bad_id =
        call("add_source", {{"workspaceId", "not-a-uuid"}, {"path", (dir / "real").string()}});
    EXPECT_FALSE(bad_id.ok);
    // With position 0, rfind can match at the very start alone, so this tests for a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(bad_id.value.get<std::string>().rfind("invalid args `workspaceId` for command `add_source`", 0),
              0u)
        << bad_id.value;
    // A well-formed id that no workspace has. Just the failure is checked, not its wording.
    ipc::Answer unknown_workspace =
        call("add_source",
             {{"workspaceId", "00000000-0000-0000-0000-0000000000aa"}, {"path", (dir / "real").string()}});
    EXPECT_FALSE(unknown_workspace.ok);
    // Covers the refusals above together: none of them may leave a project row behind.
    EXPECT_EQ(referenced_count(), 0);
}

TEST_F(Sources, FolderIsIndexedInPlaceAndReadOnly) {
    fs::path root = dir / "Outside Notes";
    write(root / "a.txt", "alpha");
    // Front matter and a [[a]] link are what would produce a page and a link if the content were
    // parsed. The zero counts further down show that a referenced file is recorded without that.
    write(root / "sub" / "b.md", "---\nid: doc-b\ntitle: B\n---\nbody [[a]]\n");
    write(root / ".gitignore", "build/\n");
    write(root / "build" / "out.bin", "o");
    write(root / "node_modules" / "x.js", "x");
    // Taken after the last write of the test and before the add, so any difference at the end
    // comes from indexing.
    std::map<std::string, std::string> before = snapshot(root);

    ipc::Answer answer = add(root);
    ASSERT_TRUE(answer.ok) << answer.value;
    // A vector rather than a set, so the order of the keys is checked along with their names.
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspace_id", "name", "slug", "mode", "root_path",
                                              "space_kind"}));
    EXPECT_EQ(answer.value["workspace_id"], workspace_id);
    EXPECT_EQ(answer.value["name"], "Outside Notes");
    // The class holds the ten digits and 22 lower-case letters, leaving out i, l, o and u. That is
    // 32 symbols, or 5 bits each, so the eight places can carry 40 bits.
    EXPECT_TRUE(
        std::regex_match(answer.value["slug"].get<std::string>(), std::regex("src-[0-9a-hjkmnp-tv-z]{8}")))
        << answer.value["slug"];
    EXPECT_EQ(answer.value["mode"], "referenced");
    EXPECT_EQ(answer.value["root_path"], root.string());
    EXPECT_TRUE(answer.value["space_kind"].is_null());
    std::string id = answer.value["id"];

    std::map<std::string, FileRow> found = rows(id);
    EXPECT_EQ(row_paths(id), (std::set<std::string>{".gitignore", "a.txt", "sub/b.md"}));
    for (const auto& [path, row] : found) {
        EXPECT_EQ(row.content_hash, stamp_of(root / path)) << path;
        EXPECT_EQ(row.last_commit, std::nullopt) << path;
        EXPECT_TRUE(row.local_only) << path;
        EXPECT_EQ(row.reason, "referenced") << path;
    }
    db::Lease connection = pool.acquire();
    EXPECT_EQ(
        connection->exec(R"(select count(*) from pages where project_id = $1)", {db::param(id)}).int64(0, 0),
        0);
    // Needs no project filter: the source added here is the one project in this test's database.
    EXPECT_EQ(connection->exec(R"(select count(*) from links)").int64(0, 0), 0);
    EXPECT_EQ(snapshot(root), before);
    EXPECT_TRUE(registry->contains(id));
}

TEST_F(Sources, SamePathTwiceIsOneSourceAndATrailingSlashIsAnother) {
    fs::path root = dir / "shared";
    write(root / "a.txt", "a");
    ipc::Answer first = add(root);
    ASSERT_TRUE(first.ok) << first.value;
    {
        db::Lease connection = pool.acquire();
        // Changes the name behind the command's back. The second add must bring back "shared",
        // which shows that it updates the existing row and does not simply hand it out. The block
        // returns the connection before that add.
        connection->exec(R"(update projects set name = 'Stale' where id = $1)",
                         {db::param(first.value["id"].get<std::string>())});
    }
    ipc::Answer second = add(root);
    ASSERT_TRUE(second.ok) << second.value;
    EXPECT_EQ(second.value["id"], first.value["id"]);
    EXPECT_EQ(second.value["slug"], first.value["slug"]);
    EXPECT_EQ(second.value["name"], "shared");

    // Sources are told apart by the text of the path, so the same folder with a slash at the end
    // becomes a second project. Its name is still the last real component, not the empty one after
    // the slash.
    ipc::Answer slashed = add(root.string() + "/");
    ASSERT_TRUE(slashed.ok) << slashed.value;
    EXPECT_NE(slashed.value["id"], first.value["id"]);
    EXPECT_EQ(slashed.value["name"], "shared");
    EXPECT_EQ(slashed.value["root_path"], root.string() + "/");
    EXPECT_EQ(referenced_count(), 2);
}

TEST_F(Sources, SingleFileSourceHasOneRowNamedAfterTheFile) {
    write(dir / "papers" / "report.pdf", "%PDF-1.4");
    // A neighbour in the same folder, which must not get a row. The file's own row is named
    // relative to its parent folder, hence plain "report.pdf".
    write(dir / "papers" / "notes.txt", "sibling");
    ipc::Answer answer = add(dir / "papers" / "report.pdf");
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["name"], "report.pdf");
    std::string id = answer.value["id"];
    std::map<std::string, FileRow> found = rows(id);
    ASSERT_EQ(row_paths(id), (std::set<std::string>{"report.pdf"}));
    EXPECT_EQ(found["report.pdf"].content_hash, stamp_of(dir / "papers" / "report.pdf"));
    EXPECT_EQ(found["report.pdf"].reason, "referenced");
    EXPECT_TRUE(registry->contains(id));
}

TEST_F(Sources, RescanFollowsTheDiskAndRewritesOnlyChangedStamps) {
    fs::path root = dir / "follow";
    write(root / "gone.txt", "g");
    write(root / "touched.txt", "t");
    write(root / "same.txt", "s");
    std::string id = add_ok(root);
    {
        db::Lease connection = pool.acquire();
        connection->exec(
            R"(insert into files (project_id, rel_path, content_hash) values ($1, 'ghost/old.txt', 'x'))",
            {db::param(id)});
    }
    // Has to come before the rescan: "same.txt" keeping the old date is the proof that its row was
    // not written again.
    age_rows(id);

    fs::remove(root / "gone.txt");
    // The size stays at 1 byte, so the time alone changes the stamp.
    set_mtime(root / "touched.txt", 1'800'000'000);
    write(root / "new" / "fresh.txt", "f");
    // Called directly, so the rows can be checked at once without polling. A rescan started by the
    // watcher meanwhile would find the same disk state.
    source::reindex_source(pool, workspace_row(), project(id));

    std::map<std::string, FileRow> found = rows(id);
    EXPECT_EQ(row_paths(id), (std::set<std::string>{"new/fresh.txt", "same.txt", "touched.txt"}));
    EXPECT_EQ(found["touched.txt"].content_hash, "local:1:1800000000");
    // Compared as text: "2000-01-01..." sorts before "2001" and any later year after it.
    EXPECT_GT(found["touched.txt"].updated_at, "2001");
    EXPECT_EQ(found["same.txt"].updated_at.substr(0, 10), "2000-01-01");
    EXPECT_EQ(found["new/fresh.txt"].reason, "referenced");
}

TEST_F(Sources, RescanOfAMissingRootSucceedsAndKeepsTheRows) {
    fs::path root = dir / "movable";
    write(root / "a.txt", "a");
    write(dir / "single" / "one.txt", "1");
    std::string folder_id = add_ok(root);
    std::string file_id = add_ok(dir / "single" / "one.txt");
    std::map<std::string, FileRow> folder_rows = rows(folder_id);
    std::map<std::string, FileRow> file_rows = rows(file_id);

    // A root that is gone must not be read as a folder with no files, which would delete the rows.
    // An exception from either call below would fail the test.
    fs::rename(root, dir / "moved-away");
    fs::remove(dir / "single" / "one.txt");
    source::reindex_source(pool, workspace_row(), project(folder_id));
    source::reindex_source(pool, workspace_row(), project(file_id));
    EXPECT_EQ(row_paths(folder_id), (std::set<std::string>{"a.txt"}));
    // Equal times show that the row was left alone, not deleted and put in again.
    EXPECT_EQ(rows(folder_id)["a.txt"].updated_at, folder_rows["a.txt"].updated_at);
    EXPECT_EQ(row_paths(file_id), (std::set<std::string>{"one.txt"}));
    EXPECT_EQ(rows(file_id)["one.txt"].updated_at, file_rows["one.txt"].updated_at);
}

TEST_F(Sources, EventHandlerAsksForARescanOnlyForPathsThatCount) {
    fs::path root = dir / "events";
    write(root / "a.txt", "a");
    fs::path junk_home = dir / ".cache" / "pkg";
    write(junk_home / "readme.txt", "r");
    write(dir / "papers" / "report.pdf", "p");
    write(dir / "papers" / "notes.txt", "n");
    workspace::Workspace ws = workspace_row();
    // A folder source is watched at its root and names no single file. The one for report.pdf
    // below watches the parent folder and carries the file's path as the last field.
    source::SourceWatch folder{pool, ws, project(add_ok(root)), root, std::nullopt};
    source::SourceWatch under_junk{pool, ws, project(add_ok(junk_home)), junk_home, std::nullopt};
    source::SourceWatch file{pool, ws, project(add_ok(dir / "papers" / "report.pdf")), dir / "papers",
                             dir / "papers" / "report.pdf"};

    struct Case {
        const source::SourceWatch* watch;
        FsEvent event;
        bool schedules;
    };
    // One path that counts is enough: the rename from .git/index.lock to b.txt schedules although
    // its first path does not count. Names above the root are not held against a source, so the
    // one living under .cache still gets its events. For a single file, changes to neighbours are
    // ignored, while a temporary file renamed onto it counts.
    const std::vector<Case> cases = {
        {&folder, {EventKind::Modified, {root / "a.txt"}}, true},
        {&folder, {EventKind::Created, {root / "deep" / "er" / "b.txt"}}, true},
        {&folder, {EventKind::Removed, {root / "a.txt"}}, true},
        {&folder, {EventKind::Created, {root / ".git" / "HEAD"}}, false},
        {&folder, {EventKind::Modified, {root / "app" / "node_modules" / "a.js"}}, false},
        {&folder, {EventKind::Created, {root / ".DS_Store"}}, false},
        {&folder, {EventKind::Renamed, {root / ".git" / "index.lock", root / "b.txt"}}, true},
        {&folder, {EventKind::Modified, {dir / "elsewhere.txt"}}, false},
        {&under_junk, {EventKind::Modified, {junk_home / "readme.txt"}}, true},
        {&file, {EventKind::Modified, {dir / "papers" / "notes.txt"}}, false},
        {&file, {EventKind::Modified, {dir / "papers" / "report.pdf"}}, true},
        {&file, {EventKind::Renamed, {dir / "papers" / ".report.pdf.tmp", dir / "papers" / "report.pdf"}}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(source::handle_source_event(*c.watch, c.event), c.schedules) << c.event.paths.back();
    }
}

TEST_F(Sources, WatchedFolderIsRescannedAfterChanges) {
    fs::path root = dir / "live";
    write(root / "keep.txt", "k");
    write(root / "drop.txt", "d");
    std::string id = add_ok(root);

    // The folder "added" does not exist when the watcher starts, so changes below folders created
    // later must be noticed as well.
    write(root / "added" / "new.txt", "new");
    // Grows from 1 byte to 14, so the stamp differs even if both writes fall within the same
    // second.
    write(root / "keep.txt", "longer content");
    fs::remove(root / "drop.txt");
    EXPECT_TRUE(eventually([&] {
        std::map<std::string, FileRow> found = rows(id);
        // The size is tested first, so a rescan that caught the disk halfway through simply leads
        // to another look.
        return found.size() == 2 && found.contains("added/new.txt") &&
               found["keep.txt"].content_hash == stamp_of(root / "keep.txt");
    })) << ::testing::PrintToString(row_paths(id));
}

TEST_F(Sources, BurstOfChangesGivesOneRescanAfterItEnds) {
    fs::path root = dir / "burst";
    write(root / "seed.txt", "s");
    std::string id = add_ok(root);
    // Goes in after the add, whose own scan would otherwise have removed it.
    put_canary(id);

    // Ten changes spread over more than the rescan delay: a rescan timed from the first of them
    // would already have run when the burst ends.
    for (int i = 0; i < 10; ++i) {
        write(root / ("f" + std::to_string(i) + ".txt"), std::string(static_cast<std::size_t>(i + 1), 'x'));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // Ten pauses of 250 ms make 2.5 seconds, and the row is still there: each change has put the
    // rescan off again.
    EXPECT_TRUE(has_canary(id));

    ASSERT_TRUE(eventually([&] { return !has_canary(id); }));
    // The seed file and the ten from the loop.
    EXPECT_EQ(row_paths(id).size(), 11u);
    // Planted anew to catch a second rescan: one that ran during the wait would delete it.
    put_canary(id);
    std::this_thread::sleep_for(SETTLE);
    EXPECT_TRUE(has_canary(id));
}

TEST_F(Sources, ManyRequestsShareOneWaitingTaskAndOneRescan) {
    fs::path root = dir / "many";
    write(root / "a.txt", "a");
    std::string id = add_ok(root);
    workspace::Workspace ws = workspace_row();
    workspace::Project source_project = project(id);
    put_canary(id);

    // Counted after the add, so workers which that started are part of the baseline. The margin of
    // 20 leaves room for unrelated work, yet is far below the 300 requests.
    int workers_before = runtime::worker_count();
    for (int i = 0; i < 300; ++i) source::schedule_rescan(pool, ws, source_project);
    // One sleeping thread per request would be hundreds of threads for one burst.
    EXPECT_LT(runtime::worker_count(), workers_before + 20);

    ASSERT_TRUE(eventually([&] { return !has_canary(id); }));
    put_canary(id);
    std::this_thread::sleep_for(SETTLE);
    EXPECT_TRUE(has_canary(id));
}

TEST_F(Sources, WatchedSingleFileIsRescannedWhenItChanges) {
    fs::path file = dir / "docs" / "report.pdf";
    write(file, "v1");
    write(dir / "docs" / "notes.txt", "n");
    std::string id = add_ok(file);

    // Saved the way editors do: a temporary file renamed over the original.
    write(dir / "docs" / ".report.pdf.tmp", "version two");
    // The rename puts a different file under the old name, so a watch tied to the original file
    // would miss it. The size goes from 2 bytes to 11, which changes the stamp whatever the clock
    // says.
    fs::rename(dir / "docs" / ".report.pdf.tmp", file);
    EXPECT_TRUE(eventually([&] { return rows(id)["report.pdf"].content_hash == stamp_of(file); }));
    EXPECT_EQ(row_paths(id), (std::set<std::string>{"report.pdf"}));
}

TEST_F(Sources, StoppedWatcherLeavesTheRegistryAndEnsureStartsItAgain) {
    fs::path root = dir / "stoppable";
    write(root / "a.txt", "a");
    std::string id = add_ok(root);
    ASSERT_TRUE(registry->contains(id));
    source::stop_source_watcher(app, id);
    EXPECT_FALSE(registry->contains(id));
    // Stopping a source that has no watcher must be harmless, so a second stop is made on purpose.
    source::stop_source_watcher(app, id);

    source::ensure_source_watcher(app, pool, workspace_row(), project(id));
    EXPECT_TRUE(registry->contains(id));
    write(root / "b.txt", "b");
    EXPECT_TRUE(eventually([&] { return row_paths(id).contains("b.txt"); }));

    fs::remove_all(root);
    // The earlier watcher has to leave the registry first, or its entry would hide that none can
    // be started for a missing folder. That failure must not come out as an exception.
    source::stop_source_watcher(app, id);
    source::ensure_source_watcher(app, pool, workspace_row(), project(id));
    EXPECT_FALSE(registry->contains(id));
}

TEST_F(Sources, EnsureAllRescansAndWatchesEverySourcePastAFailedOne) {
    fs::path missing = dir / "missing-later";
    fs::path present = dir / "present";
    write(missing / "a.txt", "a");
    write(present / "b.txt", "b");
    workspace::Project lost = source::ensure_source(pool, workspace_id, missing.string());
    workspace::Project kept = source::ensure_source(pool, workspace_id, present.string());
    // Put in by hand with a made-up stamp, so there is a row that the rescan of the missing folder
    // could wrongly delete.
    source::upsert_source_file(pool, lost.id, "a.txt", "local:1:1");
    fs::remove_all(missing);

    // One source has lost its folder, yet the call must return normally and still index and watch
    // the other.
    source::ensure_all(app, pool, workspace_id);
    EXPECT_EQ(row_paths(lost.id), (std::set<std::string>{"a.txt"}));
    EXPECT_EQ(row_paths(kept.id), (std::set<std::string>{"b.txt"}));
    EXPECT_FALSE(registry->contains(lost.id));
    EXPECT_TRUE(registry->contains(kept.id));
}

// Records what it was asked to show instead of asking a desktop.
class RecordingOpener : public opener::Opener {
public:
    void reveal(const fs::path& path) override {
        std::lock_guard lock(mutex);
        revealed.push_back(path);
    }
    // Does nothing, as does open_path, so a command that used the wrong method would leave the
    // list of revealed paths empty.
    void open_url(const std::string&) override {}
    void open_path(const fs::path&) override {}

    std::mutex mutex;
    std::vector<fs::path> revealed;
};

// The current opener is shared by the whole process, so it is saved before a test replaces it and
// put back in TearDown, which GoogleTest also runs after a failed ASSERT in the test body.
class SourceReveal : public Sources {
protected:
    void SetUp() override {
        Sources::SetUp();
        previous = opener::current_ptr();
    }
    void TearDown() override { opener::set_current(previous); }

    std::shared_ptr<opener::Opener> previous;
};

TEST_F(SourceReveal, ShowsTheCanonicalPathOfTheSource) {
    write(dir / "real" / "a.txt", "a");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    std::string id = add_ok(dir / "alias");
    auto recorder = std::make_shared<RecordingOpener>();
    opener::set_current(recorder);

    ipc::Answer answer = call("reveal_source", {{"projectId", id}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(answer.value.is_null());
    // The source was added by its alias, but the folder behind the link is shown. canonical is
    // applied to the expected path too, since the temporary folder may itself lie behind a link.
    EXPECT_EQ(recorder->revealed, (std::vector<fs::path>{fs::canonical(dir / "real")}));
}

TEST_F(SourceReveal, RefusalsCarryTheirMessages) {
    std::string managed;
    {
        db::Lease connection = pool.acquire();
        // The mode is left to the column's default, which makes this a project that is not
        // referenced.
        managed =
            connection
                ->exec(
                    R"(insert into projects (workspace_id, name, slug) values ($1, 'M', 'm') returning id)",
                    {db::param(workspace_id)})
                .text(0, 0);
    }
    write(dir / "vanishing" / "a.txt", "a");
    // The folder has to exist while it is added, so it is removed only afterwards.
    std::string vanished = add_ok(dir / "vanishing");
    fs::remove_all(dir / "vanishing");
    write(dir / "headless" / "a.txt", "a");
    std::string headless = add_ok(dir / "headless");
    opener::set_current(std::make_shared<opener::HeadlessOpener>());

    EXPECT_EQ(call("reveal_source", {{"projectId", managed}}).value, "not a referenced source");
    // The missing folder is reported even though there is no desktop either, so the path is
    // resolved before the opener is asked.
    EXPECT_EQ(call("reveal_source", {{"projectId", vanished}}).value, "No such file or directory");
    ipc::Answer no_desktop = call("reveal_source", {{"projectId", headless}});
    EXPECT_FALSE(no_desktop.ok);
    EXPECT_EQ(no_desktop.value,
              "there is no desktop session to show " + fs::canonical(dir / "headless").string() + " in");
    // A well-formed id that no project has; the wording of the refusal is left open.
    EXPECT_FALSE(call("reveal_source", {{"projectId", "00000000-0000-0000-0000-0000000000bb"}}).ok);
}

}  // namespace
}  // namespace pelko
