#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "index/changes.hpp"
#include "index/disk_stat.hpp"
#include "index/watch.hpp"
#include "index/watcher_commit.hpp"
#include "util/git.hpp"
#include "watch/world.hpp"

namespace pelko::test::watch {
namespace {

using Kind = watcher::ChangeOutcome::Kind;
using BootReconcile = World;

// The marker text of this very process, which is alive.
std::string own_marker_text() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    return std::to_string(::getpid()) + " " + field + "\n";
}

std::string pointer_text(const std::string& sha, std::size_t size) {
    return "tavlin-blob v1\nsha256 " + sha + "\nsize " + std::to_string(size) + "\n";
}

// Files committed by an earlier run, then changed while nothing watched: the start of the
// watcher catches up with all of it.
TEST_F(BootReconcile, ChangesMadeWhileNothingWatchedAreCommittedAndAnnounced) {
    const std::string edited_before = page("01J00000000000000000EDIT01", "Edit", "Before.");
    const std::string edited_after = page("01J00000000000000000EDIT01", "Edit", "After.");
    const std::string big(6 * 1024 * 1024 + 1, 'x');
    write_file(folder / "notes" / "edit.md", edited_before);
    write_file(folder / "notes" / "gone.md", page("01J00000000000000000GONE01", "Gone"));
    write_file(folder / "keep.md", "keep");
    write_file(folder / "media" / "big.bin", big);
    for (const char* path : {"notes/edit.md", "notes/gone.md", "keep.md", "media/big.bin"}) {
        ASSERT_EQ(watcher::process_change(pool, workspace, author, std::string("acme/") + path).kind,
                  Kind::Indexed);
    }
    const std::size_t commits_before = subjects().size();

    write_file(folder / "notes" / "edit.md", edited_after);
    fs::remove(folder / "notes" / "gone.md");
    write_file(folder / ".agents" / "skills" / "a" / "SKILL.md", "---\nname: a\n---\nA.\n");
    write_file(folder / ".agents" / "skills" / "b" / "SKILL.md", "---\nname: b\n---\nB.\n");
    write_file(folder / "people" / "_collection.yaml",
               "name: People\nfields:\n  - name: role\n    type: text\n");
    write_file(folder / "people" / "records" / "ada.md",
               "---\nid: 01J000000000000000000ADA01\ntitle: Ada\nrole: lead\nstale: old\n---\n\nAda.\n");
    // The working copy of the offloaded file lost its bytes; they wait in the blob cache.
    write_file(folder / ".git" / "tavlin-blob-cache" / sha256(big), big);
    write_file(folder / "media" / "big.bin", pointer_text(sha256(big), big.size()));

    watcher::ensure_watcher(*app, pool, workspace.id);
    ASSERT_TRUE(eventually([&] { return recorder->count("capabilities://changed") == 1; }));
    ASSERT_TRUE(eventually([&] { return read_file(folder / "media" / "big.bin") == big; }));
    ASSERT_TRUE(eventually([&] {
        return read_file(folder / "people" / "records" / "ada.md").find("stale") == std::string::npos;
    }));

    EXPECT_TRUE(indexed_as("notes/edit.md", edited_after));
    EXPECT_EQ(committed("notes/edit.md"), edited_after);
    EXPECT_FALSE(row("notes/gone.md"));
    EXPECT_EQ(page_path("01J00000000000000000GONE01"), std::nullopt);
    EXPECT_EQ(committed("notes/gone.md"), std::nullopt);
    EXPECT_EQ(commits_with("pelko: update notes/edit.md"), 2u);
    EXPECT_EQ(commits_with("pelko: delete notes/gone.md"), 1u);
    EXPECT_EQ(commits_with("pelko: update .agents/skills/a/SKILL.md"), 1u);
    EXPECT_EQ(commits_with("pelko: update .agents/skills/b/SKILL.md"), 1u);
    EXPECT_EQ(commits_with("pelko: update keep.md"), 1u);
    EXPECT_EQ(commits_with("pelko: update media/big.bin"), 1u);
    EXPECT_GE(subjects().size(), commits_before + 6);

    // Removals are announced first, each as "file-changed" then "doc-deleted"; the adds
    // follow, and one "capabilities://changed" closes the project's skills.
    EXPECT_EQ(recorder->about(project.id, "notes/gone.md"),
              (std::vector<std::string>{"file-changed", "doc-deleted"}));
    EXPECT_EQ(recorder->about(project.id, "notes/edit.md"), std::vector<std::string>{"file-changed"});
    EXPECT_TRUE(recorder->about(project.id, "keep.md").empty());
    EXPECT_TRUE(recorder->about(project.id, "media/big.bin").empty());
    int deleted = recorder->index_of("doc-deleted", file_event(project.id, "notes/gone.md"));
    int skill_a = recorder->index_of("file-changed", file_event(project.id, ".agents/skills/a/SKILL.md"));
    int skill_b = recorder->index_of("file-changed", file_event(project.id, ".agents/skills/b/SKILL.md"));
    int capabilities = recorder->index_of("capabilities://changed");
    EXPECT_LT(deleted, skill_a);
    EXPECT_LT(skill_a, skill_b);
    EXPECT_LT(skill_b, capabilities);
    EXPECT_EQ(recorder->count("doc-deleted"), 1u);
}

TEST_F(BootReconcile, NothingChangedMeansNoCommitsAndNoEvents) {
    workspace::Project referenced;
    fs::path outside = temp_dir("reconcile_ref");
    write_file(outside / "r.md", "outside");
    {
        db::Lease connection = pool.acquire();
        referenced = workspace::project_from_row(
            connection->exec(
                R"(insert into projects (workspace_id, name, slug, mode, root_path) values ($1, 'Ref', 'ref', 'referenced', $2) returning id, workspace_id, name, slug, mode, root_path, space_kind)",
                {db::param(workspace.id), db::param(outside.string())}),
            0);
    }
    write_file(folder / "a.md", page("01J00000000000000000SAME01", "Same"));
    write_file(folder / "b" / "c.txt", "c");
    for (const char* path : {"acme/a.md", "acme/b/c.txt"}) {
        ASSERT_EQ(watcher::process_change(pool, workspace, author, path).kind, Kind::Indexed);
    }
    std::vector<std::string> before = subjects();

    watcher::reconcile_workspace(*app, pool, workspace);
    EXPECT_EQ(subjects(), before);
    EXPECT_TRUE(recorder->all().empty());
    EXPECT_TRUE(watcher::list_files(pool, referenced.id).empty());
    EXPECT_TRUE(watcher::reconcile_adds(pool, workspace, referenced).empty());
    EXPECT_TRUE(watcher::reconcile_deletes(pool, workspace, referenced).empty());
}

TEST_F(BootReconcile, SweepsWithoutAUserLeaveEverythingAsItIs) {
    write_file(folder / "a.md", "a");
    ASSERT_EQ(watcher::process_change(pool, workspace, author, "acme/a.md").kind, Kind::Indexed);
    fs::remove(folder / "a.md");
    write_file(folder / "new.md", "new");
    {
        db::Lease connection = pool.acquire();
        connection->exec(R"(delete from users)");
    }
    EXPECT_TRUE(watcher::reconcile_deletes(pool, workspace, project).empty());
    EXPECT_TRUE(watcher::reconcile_adds(pool, workspace, project).empty());
    EXPECT_TRUE(row("a.md"));
    EXPECT_FALSE(row("new.md"));
    EXPECT_EQ(subjects(), std::vector<std::string>{"pelko: update a.md"});
}

TEST_F(BootReconcile, SweepsReportWhatTheyCommitted) {
    write_file(folder / "old.md", "old");
    write_file(folder / "same.md", "same");
    for (const char* path : {"acme/old.md", "acme/same.md"}) {
        ASSERT_EQ(watcher::process_change(pool, workspace, author, path).kind, Kind::Indexed);
    }
    fs::remove(folder / "old.md");
    write_file(folder / "z.md", "z");
    write_file(folder / "a" / "b.md", "b");
    write_file(folder / ".env", "SECRET=1\n");

    EXPECT_EQ(watcher::reconcile_deletes(pool, workspace, project), std::vector<std::string>{"old.md"});
    std::vector<watcher::IndexedFile> added = watcher::reconcile_adds(pool, workspace, project);
    std::vector<std::string> paths;
    for (const watcher::IndexedFile& file : added) paths.push_back(file.rel_path);
    // In byte order, and neither the unchanged nor the local-only file.
    EXPECT_EQ(paths, (std::vector<std::string>{"a/b.md", "z.md"}));
    EXPECT_TRUE(row(".env")->local_only);
    EXPECT_TRUE(recorder->all().empty());
}

// A run killed between a commit and the write of its row leaves the file in the repository
// only; when the file is deleted before the next start, its removal must still be committed.
TEST_F(BootReconcile, CommittedFileWithoutARowIsRemovedOnceGone) {
    write_file(folder / "orphan.md", "orphan");
    write_file(folder / "kept.md", "kept");
    ASSERT_EQ(git(folder, {"add", "orphan.md", "kept.md"}).first, 0);
    ASSERT_EQ(
        git(folder, {"-c", "user.name=Git", "-c", "user.email=git@example.com", "commit", "-q", "-m", "x"})
            .first,
        0);
    fs::remove(folder / "orphan.md");

    EXPECT_EQ(watcher::reconcile_deletes(pool, workspace, project), std::vector<std::string>{"orphan.md"});
    EXPECT_EQ(subjects().front(), "pelko: delete orphan.md");
    EXPECT_EQ(committed("orphan.md"), std::nullopt);
    EXPECT_EQ(committed("kept.md"), "kept");
    EXPECT_TRUE(git(folder, {"status", "--porcelain"}).second.empty());
}

// A run of ours killed in the middle of a commit leaves git's lock files beside its commit
// marker; only those are cleared. A lock file without our marker, or one that a process holds
// open, belongs to someone else and stays.
TEST_F(BootReconcile, LockFilesLeftByAKilledRunAreClearedBeforeTheSweeps) {
    write_file(folder / "a.md", "a");
    ASSERT_EQ(watcher::process_change(pool, workspace, author, "acme/a.md").kind, Kind::Indexed);
    const fs::path git_dir = folder / ".git";
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // The marker of a process that is gone: no process started at tick 0.
    write_file(watcher::commit_marker_path(git_dir), "1 0\n");
    fs::last_write_time(watcher::commit_marker_path(git_dir), long_ago);
    for (const fs::path& lock : {git_dir / "index.lock", git_dir / "refs" / "heads" / "master.lock"}) {
        write_file(lock, "");
        fs::last_write_time(lock, long_ago);
    }
    // A git command running now holds its lock open.
    write_file(git_dir / "refs" / "heads" / "other.lock", "");
    std::ifstream held(git_dir / "refs" / "heads" / "other.lock");
    // Older than the marker: taken before our killed commit began, so not ours.
    write_file(git_dir / "refs" / "heads" / "older.lock", "");
    fs::last_write_time(git_dir / "refs" / "heads" / "older.lock", long_ago - std::chrono::minutes(1));
    write_file(folder / "b.md", "b");

    watcher::reconcile_workspace(*app, pool, workspace);
    EXPECT_FALSE(fs::exists(git_dir / "index.lock"));
    EXPECT_FALSE(fs::exists(git_dir / "refs" / "heads" / "master.lock"));
    EXPECT_TRUE(fs::exists(git_dir / "refs" / "heads" / "other.lock"));
    EXPECT_TRUE(fs::exists(git_dir / "refs" / "heads" / "older.lock"));
    EXPECT_FALSE(fs::exists(watcher::commit_marker_path(git_dir)));
    EXPECT_TRUE(indexed_as("b.md", "b"));
    EXPECT_EQ(subjects().front(), "pelko: update b.md");
    EXPECT_EQ(recorder->about(project.id, "b.md"), std::vector<std::string>{"file-changed"});
}

// The fields of /proc/PID/stat after the command name: the state first, the start time 20th.
std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream after(stat.substr(stat.rfind(')') + 1));
    std::vector<std::string> fields;
    for (std::string field; after >> field;) fields.push_back(field);
    return fields;
}

// A process that has exited and that nobody has waited for yet: a zombie, as a program killed a
// moment ago stays until its parent (or init) reaps it. Waited for when it goes out of scope.
struct Unreaped {
    pid_t pid = ::fork();
    Unreaped() {
        if (pid == 0) ::_exit(0);
    }
    ~Unreaped() {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    // The marker its run would have written.
    std::string marker() const { return std::to_string(pid) + " " + stat_fields(pid).at(19) + "\n"; }
};

// A change that comes before the start's sweeps (a save right after the start) meets the lock
// files a killed run left beside its marker: it clears them as the sweeps would and commits,
// where waiting for them would end in a failure and leave the lock without the marker that says
// whose it is, for every later commit to fail on. A run killed a moment ago whose process is not
// reaped yet is as dead as one long gone, for the change as for the sweeps.
TEST_F(BootReconcile, AChangeBeforeTheSweepsClearsTheLockFilesOfAKilledRun) {
    write_file(folder / "a.md", "a");
    ASSERT_EQ(watcher::process_change(pool, workspace, author, "acme/a.md").kind, Kind::Indexed);
    const fs::path git_dir = folder / ".git";
    Unreaped killed;
    ASSERT_GT(killed.pid, 0);
    ASSERT_TRUE(eventually([&] { return stat_fields(killed.pid).at(0) == "Z"; }));
    // A git command running now holds its lock open.
    write_file(git_dir / "refs" / "heads" / "other.lock", "");
    std::ifstream held(git_dir / "refs" / "heads" / "other.lock");

    // The marker of a process that is gone (no process started at tick 0), then that of the
    // unreaped one; each met first by a change, then by the sweeps.
    int step = 0;
    for (const std::string& marker : {std::string("1 0\n"), killed.marker()}) {
        for (const bool sweeps : {false, true}) {
            SCOPED_TRACE(marker + (sweeps ? " sweeps" : " change"));
            write_file(watcher::commit_marker_path(git_dir), marker);
            for (const fs::path& lock : {git_dir / "index.lock", git_dir / "refs" / "heads" / "master.lock"})
                write_file(lock, "");
            const std::string path = "b" + std::to_string(++step) + ".md";
            write_file(folder / path, path);

            if (sweeps) {
                watcher::reconcile_workspace(*app, pool, workspace);
            } else {
                EXPECT_EQ(watcher::process_change(pool, workspace, author, "acme/" + path).kind,
                          Kind::Indexed);
            }
            EXPECT_FALSE(fs::exists(git_dir / "index.lock"));
            EXPECT_FALSE(fs::exists(git_dir / "refs" / "heads" / "master.lock"));
            EXPECT_TRUE(fs::exists(git_dir / "refs" / "heads" / "other.lock"));
            EXPECT_FALSE(fs::exists(watcher::commit_marker_path(git_dir)));
            EXPECT_TRUE(indexed_as(path, path));
            EXPECT_EQ(subjects().front(), "pelko: update " + path);
        }
    }
}

// A save cut by a kill between writing its temporary file and renaming it leaves the temporary
// beside the document, under the document's own id. The next run's sweep takes it away and
// commits nothing of it; one this run is still writing, and a look-alike of another writer, stay.
TEST_F(BootReconcile, ATemporaryFileLeftByAKilledSaveIsRemovedAndNeverCommitted) {
    write_file(folder / "a.md", "---\nid: 01JTEMPORARYLEFT0000000000\n---\nSaved.\n");
    ASSERT_EQ(watcher::process_change(pool, workspace, author, "acme/a.md").kind, Kind::Indexed);
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const fs::path left = folder / ".a.md.pelko-Xy12Zq";
    const fs::path writing = folder / "sub" / ".b.md.pelko-Ab34Cd";
    const fs::path other_writer = folder / ".a.md.Xy12Zq";
    write_file(left, "---\nid: 01JTEMPORARYLEFT0000000000\n---\nCut.\n");
    fs::last_write_time(left, long_ago);
    write_file(writing, "half");
    write_file(other_writer, "theirs");
    fs::last_write_time(other_writer, long_ago);

    watcher::reconcile_workspace(*app, pool, workspace);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(writing));
    EXPECT_TRUE(fs::exists(other_writer));
    EXPECT_TRUE(indexed_as("a.md", "---\nid: 01JTEMPORARYLEFT0000000000\n---\nSaved.\n"));
    const std::string tracked = git(folder, {"ls-files"}).second;
    EXPECT_EQ(tracked.find("pelko-"), std::string::npos) << tracked;
    EXPECT_NE(tracked.find(".a.md.Xy12Zq"), std::string::npos) << tracked;
}

TEST_F(BootReconcile, LockFilesWithoutOurMarkerOrOfALiveRunAreNeverRemoved) {
    write_file(folder / "a.md", "a");
    ASSERT_EQ(watcher::process_change(pool, workspace, author, "acme/a.md").kind, Kind::Indexed);
    const fs::path git_dir = folder / ".git";
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const fs::path lock = git_dir / "HEAD.lock";
    for (const std::optional<std::string>& marker :
         {std::optional<std::string>(), std::optional<std::string>(own_marker_text())}) {
        SCOPED_TRACE(marker.value_or("no marker"));
        fs::remove(watcher::commit_marker_path(git_dir));
        if (marker) {
            write_file(watcher::commit_marker_path(git_dir), *marker);
            fs::last_write_time(watcher::commit_marker_path(git_dir), long_ago);
        }
        write_file(lock, "");
        watcher::reconcile_workspace(*app, pool, workspace);
        EXPECT_TRUE(fs::exists(lock));
    }
}

// The page of a committed document whose run failed between its files row and its pages row
// is written by the next sweep, although the content hash already matches.
TEST_F(BootReconcile, DocumentRowWithoutItsPageIsRepaired) {
    const std::string content = page("01J0000000000000000REPAIR1", "Repair");
    write_file(folder / "b000" / "n000.md", content);
    write_file(folder / "plain.md", "no front matter");
    ASSERT_EQ(watcher::process_change(pool, workspace, author, "acme/b000/n000.md").kind, Kind::Indexed);
    ASSERT_EQ(watcher::process_change(pool, workspace, author, "acme/plain.md").kind, Kind::Indexed);
    {
        db::Lease connection = pool.acquire();
        connection->exec(R"(delete from pages where project_id = $1)", {db::param(project.id)});
    }
    const std::size_t commits = subjects().size();

    std::vector<watcher::IndexedFile> added = watcher::reconcile_adds(pool, workspace, project);
    EXPECT_EQ(page_path("01J0000000000000000REPAIR1"), "b000/n000.md");
    EXPECT_EQ(subjects().size(), commits);
    EXPECT_TRUE(indexed_as("b000/n000.md", content));
    // Once repaired, the next sweep has nothing to do for it.
    std::vector<std::string> again;
    for (const watcher::IndexedFile& file : watcher::reconcile_adds(pool, workspace, project)) {
        again.push_back(file.rel_path);
    }
    EXPECT_EQ(std::count(again.begin(), again.end(), "b000/n000.md"), 0);
}

// What a sweep recorded of a file's stat when it last read it (see index/disk_stat.hpp), if any.
std::optional<std::string> recorded_stat(const db::Pool& pool, const std::string& project_id,
                                         const std::string& rel_path) {
    db::Lease connection = pool.acquire();
    db::Result result = connection->exec(R"(select disk_stat from files where project_id = $1 and rel_path = $2)",
                                         {db::param(project_id), db::param(rel_path)});
    return result.rows() == 0 ? std::nullopt : result.get(0, 0);
}

// Writes `content` over the file and puts its old modification time back, as `touch -d` would.
void rewrite_keeping_mtime(const fs::path& path, const std::string& content) {
    struct ::stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    write_file(path, content);
    const struct ::timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> paths_of(const std::vector<watcher::IndexedFile>& files) {
    std::vector<std::string> paths;
    for (const watcher::IndexedFile& file : files) paths.push_back(file.rel_path);
    return paths;
}

// The sweep passes over a file by its stat alone only while that stat is the one recorded when
// the row's content was read: whatever was done to a file while nothing watched is read and
// committed, and the untouched files are left as they are.
TEST_F(BootReconcile, ChangesMadeWhileNothingWatchedGetPastTheRecordedStats) {
    const std::map<std::string, std::string> first = {
        {"grown.txt", "grow"},          {"same_size.txt", "aaaa"},
        {"mtime_restored.txt", "bbbb"}, {"row_rewritten.txt", "cccc"},
        {"kept.txt", "keep"},           {"doc.md", page("01J0000000000000000STAT01", "Stat")}};
    for (const auto& [path, content] : first) {
        write_file(folder / path, content);
        ASSERT_EQ(watcher::process_change(pool, workspace, author, "acme/" + path).kind, Kind::Indexed);
    }
    // Once older than the window, a file's stat is recorded when a sweep reads it.
    std::this_thread::sleep_for(watcher::RACY_WINDOW + std::chrono::milliseconds(100));
    EXPECT_TRUE(watcher::reconcile_adds(pool, workspace, project).empty());
    for (const auto& [path, content] : first) EXPECT_TRUE(recorded_stat(pool, project.id, path)) << path;

    // While the program is stopped:
    write_file(folder / "grown.txt", "grown");
    write_file(folder / "same_size.txt", "AAAA");
    rewrite_keeping_mtime(folder / "mtime_restored.txt", "BBBB");
    // A row written anew by something else, its file as it was: the record was of other content.
    {
        db::Lease connection = pool.acquire();
        connection->exec(R"(update files set content_hash = 'other' where project_id = $1 and rel_path = $2)",
                         {db::param(project.id), db::param("row_rewritten.txt")});
    }

    EXPECT_EQ(paths_of(watcher::reconcile_adds(pool, workspace, project)),
              (std::vector<std::string>{"grown.txt", "mtime_restored.txt", "row_rewritten.txt", "same_size.txt"}));
    const std::map<std::string, std::string> now = {{"grown.txt", "grown"},
                                                    {"same_size.txt", "AAAA"},
                                                    {"mtime_restored.txt", "BBBB"},
                                                    {"row_rewritten.txt", "cccc"},
                                                    {"kept.txt", "keep"},
                                                    {"doc.md", first.at("doc.md")}};
    for (const auto& [path, content] : now) {
        EXPECT_TRUE(indexed_as(path, content)) << path;
        EXPECT_EQ(committed(path), content) << path;
    }
    EXPECT_EQ(page_path("01J0000000000000000STAT01"), "doc.md");
}

// A file read in the same moment it was written could be written again without its times
// moving: no stat is recorded of it, and the next sweep reads it, whatever its stat says.
TEST_F(BootReconcile, AFileReadRightAfterItsWriteIsReadAgainByTheNextSweep) {
    write_file(folder / "fresh.txt", "1111");
    ASSERT_EQ(watcher::process_change(pool, workspace, author, "acme/fresh.txt").kind, Kind::Indexed);
    EXPECT_TRUE(watcher::reconcile_adds(pool, workspace, project).empty());
    struct ::stat written {};
    ASSERT_EQ(::stat((folder / "fresh.txt").c_str(), &written), 0);
    const std::int64_t changed =
        static_cast<std::int64_t>(written.st_ctim.tv_sec) * 1'000'000'000 + written.st_ctim.tv_nsec;
    // Still inside the window after the sweep, so inside it at the sweep's read as well.
    if (changed >= watcher::trusted_before()) {
        EXPECT_FALSE(recorded_stat(pool, project.id, "fresh.txt"));
    }

    rewrite_keeping_mtime(folder / "fresh.txt", "2222");
    EXPECT_EQ(paths_of(watcher::reconcile_adds(pool, workspace, project)), std::vector<std::string>{"fresh.txt"});
    EXPECT_TRUE(indexed_as("fresh.txt", "2222"));
    EXPECT_EQ(committed("fresh.txt"), "2222");
}

// A run of commits killed before it wrote the index leaves files committed without a row and
// an index that does not stage them. The boot run restores the index, even when nothing in the
// project changed since, and the sweep gives the files their rows without committing again.
TEST_F(BootReconcile, IndexLeftBehindByAKilledRunIsRestored) {
    write_file(folder / "a.md", "a");
    ASSERT_EQ(watcher::process_change(pool, workspace, author, "acme/a.md").kind, Kind::Indexed);
    {
        git::Repository repo = git::open(folder);
        watcher::CommitRun run(*repo);
        for (const char* path : {"b.md", "notes/c.md"}) {
            write_file(folder / path, path);
            run.commit_path(path, {author.name, author.email});
        }
    }
    ASSERT_NE(git(folder, {"status", "--porcelain"}).second, "");
    const std::vector<std::string> before = subjects();

    watcher::reconcile_workspace(*app, pool, workspace);
    EXPECT_EQ(git(folder, {"status", "--porcelain"}).second, "");
    EXPECT_FALSE(fs::exists(watcher::pending_index_path(folder / ".git")));
    EXPECT_EQ(subjects(), before);
    EXPECT_TRUE(indexed_as("b.md", "b.md"));
    EXPECT_TRUE(indexed_as("notes/c.md", "notes/c.md"));
}

// Files committed by an earlier run and then moved on disk (a folder rename cut off by a kill
// before its commit, or a move made while nothing watched). The boot run finds each file again by
// its content and commits the moves before any removal, so no commit of the history lacks a
// file under both names, git reads them as renames, and each row and page follows its file.
class CatchUpMoves : public World {
protected:
    // Commits and indexes every file below the project as the sweeps of an earlier run did.
    void commit_all(const std::map<std::string, std::string>& files) {
        for (const auto& [path, content] : files) write_file(folder / path, content);
        watcher::reconcile_adds(pool, workspace, project);
        for (const auto& [path, content] : files) {
            ASSERT_TRUE(indexed_as(path, content) || (row(path) && row(path)->local_only)) << path;
        }
    }

    std::string head() const { return lines(git(folder, {"rev-parse", "HEAD"}).second).front(); }

    // The lines of `git show --name-status -M` of one commit.
    std::vector<std::string> name_status(const std::string& commit) const {
        return lines(git(folder, {"show", "-M", "--name-status", "--format=", commit}).second);
    }

    // Whether every commit after `since` holds each file under its old or its new name.
    bool history_keeps(const std::string& since, const std::map<std::string, std::string>& renamed) const {
        for (const std::string& commit : lines(git(folder, {"rev-list", since + "..HEAD"}).second)) {
            const std::vector<std::string> listed =
                lines(git(folder, {"ls-tree", "-r", "--name-only", commit}).second);
            const std::set<std::string> tree(listed.begin(), listed.end());
            for (const auto& [old_path, new_path] : renamed) {
                if (!tree.contains(old_path) && !tree.contains(new_path)) {
                    ADD_FAILURE() << "commit " << commit << " holds " << old_path << " under neither name";
                    return false;
                }
            }
        }
        return true;
    }

    std::string file_id(const std::string& rel_path) const {
        return watcher::get_file_id(pool, project.id, rel_path).value_or("(none)");
    }
};

TEST_F(CatchUpMoves, AFolderRenamedWhileNothingWatchedIsOneRenameCommit) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 150; ++i)
        files["docs/n" + std::to_string(i) + ".md"] = "note " + std::to_string(i) + "\n";
    // Files of one content can only be told apart by their names.
    for (int i = 0; i < 4; ++i) files["docs/copy" + std::to_string(i) + ".txt"] = "same\n";
    files["docs/sub/page.md"] = page("01J0000000000000000MOVED01", "Moved");
    files["keep.md"] = "keep\n";
    commit_all(files);
    std::map<std::string, std::string> ids;
    std::map<std::string, std::string> renamed;
    for (const auto& [path, content] : files) {
        if (!path.starts_with("docs/")) continue;
        renamed[path] = "notes/" + path.substr(5);
        ids[path] = file_id(path);
    }
    const std::string before = head();
    db::Lease(pool.acquire())
        ->exec(
            R"(insert into tree_order (project_id, item_key, position) values ($1, 'dir:docs', 2), ($1, 'file:docs/n1.md', 0))",
            {db::param(project.id)});

    fs::rename(folder / "docs", folder / "notes");
    watcher::reconcile_workspace(*app, pool, workspace);

    EXPECT_EQ(lines(git(folder, {"rev-list", before + "..HEAD"}).second).size(), 1u);
    EXPECT_EQ(subjects().front(), "pelko: rename dir docs -> notes");
    std::vector<std::string> expected;
    for (const auto& [old_path, new_path] : renamed)
        expected.push_back("R100\t" + old_path + "\t" + new_path);
    std::vector<std::string> shown = name_status("HEAD");
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, expected);
    EXPECT_TRUE(history_keeps(before, renamed));
    EXPECT_EQ(git(folder, {"status", "--porcelain"}).second, "");

    for (const auto& [old_path, new_path] : renamed) {
        EXPECT_FALSE(row(old_path)) << old_path;
        EXPECT_TRUE(indexed_as(new_path, files[old_path])) << new_path;
        EXPECT_EQ(file_id(new_path), ids[old_path]) << new_path;
    }
    EXPECT_EQ(page_path("01J0000000000000000MOVED01"), "notes/sub/page.md");
    db::Result keys = db::Lease(pool.acquire())
                          ->exec(R"(select item_key from tree_order where project_id = $1 order by item_key)",
                                 {db::param(project.id)});
    ASSERT_EQ(keys.rows(), 2);
    EXPECT_EQ(keys.text(0, 0), "dir:notes");
    EXPECT_EQ(keys.text(1, 0), "file:notes/n1.md");
    EXPECT_EQ(recorder->about(project.id, "docs/sub/page.md"),
              (std::vector<std::string>{"file-changed", "doc-deleted"}));
    EXPECT_EQ(recorder->about(project.id, "notes/sub/page.md"), std::vector<std::string>{"file-changed"});

    // Nothing is left for a later sweep.
    const std::string after = head();
    watcher::reconcile_workspace(*app, pool, workspace);
    EXPECT_EQ(head(), after);
}

TEST_F(CatchUpMoves, MovesAmongRemovalsAndNewFilesAreCommittedTogetherBeforeThem) {
    commit_all({{"a.md", "alpha\n"},
                {"b.txt", "beta\n"},
                {"gone.md", "gone\n"},
                {"twin.md", "twin\n"},
                {"twin-copy.md", "twin\n"},
                {".env", "SECRET=1\n"}});
    const std::string before = head();
    const std::string a_id = file_id("a.md");

    fs::create_directories(folder / "archive");
    fs::rename(folder / "a.md", folder / "archive" / "a.md");
    fs::rename(folder / "b.txt", folder / "b-renamed.txt");
    fs::rename(folder / "twin.md", folder / "archive" / "twin.md");
    fs::remove(folder / "gone.md");
    write_file(folder / "new.md", "new\n");
    // Content that a vanished file had, at a path kept on this machine: never a move.
    fs::rename(folder / ".env", folder / "archive" / ".env");
    write_file(folder / ".env.gone", "gone\n");
    watcher::reconcile_workspace(*app, pool, workspace);

    std::vector<std::string> new_subjects = subjects();
    new_subjects.resize(3);
    EXPECT_EQ(new_subjects, (std::vector<std::string>{"pelko: update new.md", "pelko: delete gone.md",
                                                      "pelko: move 3 files"}));
    std::vector<std::string> shown = name_status("HEAD~2");
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::string>{"R100\ta.md\tarchive/a.md", "R100\tb.txt\tb-renamed.txt",
                                               "R100\ttwin.md\tarchive/twin.md"}));
    EXPECT_TRUE(history_keeps(before, {{"a.md", "archive/a.md"},
                                       {"b.txt", "b-renamed.txt"},
                                       {"twin.md", "archive/twin.md"},
                                       {"twin-copy.md", "twin-copy.md"}}));
    EXPECT_EQ(file_id("archive/a.md"), a_id);
    EXPECT_TRUE(indexed_as("twin-copy.md", "twin\n"));
    EXPECT_FALSE(row("gone.md"));
    EXPECT_TRUE(indexed_as("new.md", "new\n"));
    EXPECT_EQ(committed("archive/.env"), std::nullopt);
    for (const char* kept : {"archive/.env", ".env.gone"}) {
        ASSERT_TRUE(row(kept)) << kept;
        EXPECT_TRUE(row(kept)->local_only) << kept;
    }
}

}  // namespace
}  // namespace pelko::test::watch
