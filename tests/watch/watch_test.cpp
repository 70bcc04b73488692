/*
 * Exercises the live file watcher end to end, then its per-path tasks, event payloads and project
 * walk on their own. In the live tests a change on disk has to come out as a git commit, an index
 * row and recorded events, and all three are compared. Watching runs in the background, so tests
 * poll with eventually, and often write a sentinel file last to give surplus commits or events
 * time to appear before counting. The task tests call the same steps synchronously, without
 * starting a watcher, and so need no waiting.
 */
#include "index/watch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "index/changes.hpp"
#include "support/env.hpp"
#include "support/pg.hpp"
#include "watch/world.hpp"

namespace pelko::test::watch {
namespace {

// The session store is a file in a private home, so finding the current user never asks a
// desktop secret service that test machines do not run.
class PrivateHome : public ::testing::Environment {
public:
    // Google Test runs this before the first test, so the variables are in place before any
    // fixture looks up a user.
    void SetUp() override {
        fs::path home = temp_dir("watch_home");
        test::replace_environment_variable("HOME", home.string());
        test::replace_environment_variable("PELKO_UNSAFE_ENV", std::string("1"));
        test::replace_environment_variable("PELKO_SESSION_STORE", "file:" + (home / "sessions").string());
    }
    // Watcher tasks are detached; the last test's tasks (the removal of its folders) get the
    // moment they need to end before the process's static objects go.
    void TearDown() override { std::this_thread::sleep_for(std::chrono::seconds(1)); }
};

// The initializer registers the environment while statics are set up, ahead of the test run.
// Google Test owns and deletes the object, so the pointer is not freed here.
[[maybe_unused]] ::testing::Environment* const PRIVATE_HOME =
    ::testing::AddGlobalTestEnvironment(new PrivateHome);

using LiveWatcher = World;

TEST_F(LiveWatcher, NewPageIsCommittedIndexedAndAnnouncedOnce) {
    start_watching();
    std::string plan = page("01J00000000000000000PLAN01", "Plan");
    write_and_wait("notes/plan.md", plan);
    // Waiting for a later, unrelated file gives a second commit or event for plan.md time to show
    // up; without it the "once" checks could pass too early.
    write_and_wait("sentinel.txt", "done");

    EXPECT_EQ(committed("notes/plan.md"), plan);
    EXPECT_EQ(commits_with("pelko: update notes/plan.md"), 1u);
    EXPECT_EQ(page_path("01J00000000000000000PLAN01"), "notes/plan.md");
    EXPECT_EQ(recorder->about(project.id, "notes/plan.md"), std::vector<std::string>{"file-changed"});
    EXPECT_EQ(recorder->count("capabilities://changed"), 0u);
}

TEST_F(LiveWatcher, EachNewContentIsOneCommitAndAnUnchangedSaveAddsNothing) {
    start_watching();
    std::string first = page("01J00000000000000000EDIT01", "Draft", "First.");
    std::string second = page("01J00000000000000000EDIT01", "Draft", "Second.");
    write_and_wait("draft.md", first);
    write_and_wait("draft.md", second);
    // The index already holds this content, so waiting for it would prove nothing. A plain write
    // is used and the sentinel marks the moment to count: three saves, two contents, two commits.
    write_file(folder / "draft.md", second);
    write_and_wait("sentinel.txt", "done");

    EXPECT_EQ(committed("draft.md"), second);
    EXPECT_EQ(commits_with("pelko: update draft.md"), 2u);
    EXPECT_EQ(recorder->about(project.id, "draft.md"),
              (std::vector<std::string>{"file-changed", "file-changed"}));
}

TEST_F(LiveWatcher, LargeFileWrittenInManyChunksIsCommittedOnceAndWhole) {
    start_watching();
    std::string content;
    // Stops at the first line that reaches 4 MiB (4,194,304 bytes). The text ends up 4,194,310
    // bytes long, so the loop below writes 64 full chunks and a last one of 6 bytes.
    for (int i = 0; content.size() < 4u * 1024 * 1024; ++i) content += "line " + std::to_string(i) + "\n";
    {
        fs::create_directories(folder / "big");
        std::ofstream out(folder / "big" / "data.txt", std::ios::binary | std::ios::trunc);
        for (std::size_t at = 0; at < content.size(); at += 64 * 1024) {
            out.write(content.data() + at,
                      static_cast<std::streamsize>(std::min<std::size_t>(64 * 1024, content.size() - at)));
            // Hands each chunk to the system at once, so a reader can see the file half written.
            // The watcher still has to produce one commit, with the whole content.
            out.flush();
        }
    }
    // The stream closed at the end of the block above, so the file is complete here. Comparing the
    // full content keeps a partly indexed file from ending the wait.
    ASSERT_TRUE(eventually([&] { return indexed_as("big/data.txt", content); }));
    write_and_wait("sentinel.txt", "done");

    EXPECT_EQ(committed("big/data.txt"), content);
    EXPECT_EQ(commits_with("pelko: update big/data.txt"), 1u);
    EXPECT_EQ(recorder->about(project.id, "big/data.txt"), std::vector<std::string>{"file-changed"});
}

TEST_F(LiveWatcher, RenameCommitsTheRemovalAndTheNewPathAndTheDocumentFollows) {
    start_watching();
    std::string text = page("01J0000000000000000RENAME1", "Old");
    write_and_wait("notes/old.md", text);
    fs::rename(folder / "notes" / "old.md", folder / "notes" / "new.md");
    // A rename has two sides, a new path and a vanished one, so the wait covers both rows.
    ASSERT_TRUE(eventually([&] { return indexed_as("notes/new.md", text) && !row("notes/old.md"); }));
    // The row can be gone before the events are out, so they get their own wait. The three are one
    // from the first write and two from the removal.
    ASSERT_TRUE(eventually([&] { return recorder->about(project.id, "notes/old.md").size() == 3; }));

    EXPECT_EQ(commits_with("pelko: delete notes/old.md"), 1u);
    EXPECT_EQ(commits_with("pelko: update notes/new.md"), 1u);
    EXPECT_EQ(committed("notes/old.md"), std::nullopt);
    // The page is looked up by the id in its frontmatter, which the rename did not alter, so the
    // same id must now lead to the new path.
    EXPECT_EQ(page_path("01J0000000000000000RENAME1"), "notes/new.md");
    EXPECT_EQ(recorder->about(project.id, "notes/old.md"),
              (std::vector<std::string>{"file-changed", "file-changed", "doc-deleted"}));
    EXPECT_EQ(recorder->about(project.id, "notes/new.md"), std::vector<std::string>{"file-changed"});
}

TEST_F(LiveWatcher, FoldersMovedInsideIntoOutOfAndBetweenProjectsCommitEveryFile) {
    workspace::Project beta = workspace::ensure_project(pool, workspace.id, "Beta", "beta");
    // fs::rename cannot move a folder across file systems, so this folder has to be on the same
    // one as the workspace.
    fs::path outside = temp_dir("watch_outside");
    start_watching();
    // The target's parent must exist before the folder is renamed into it. Each move below is a
    // single rename of a folder, with no write to the files inside, yet every file must get its
    // own commit.
    fs::create_directories(folder / "archive");
    write_and_wait("notes/a.md", "a");
    write_and_wait("notes/deep/b.md", "b");

    // Inside the project: every file leaves its old path and arrives at its new one.
    fs::rename(folder / "notes", folder / "archive" / "notes");
    ASSERT_TRUE(eventually([&] {
        return indexed_as("archive/notes/a.md", "a") && indexed_as("archive/notes/deep/b.md", "b") &&
               !row("notes/a.md") && !row("notes/deep/b.md");
    }));
    for (const char* subject :
         {"pelko: delete notes/a.md", "pelko: delete notes/deep/b.md", "pelko: update archive/notes/a.md",
          "pelko: update archive/notes/deep/b.md"}) {
        EXPECT_EQ(commits_with(subject), 1u) << subject;
    }

    // In from outside the workspace: the files it holds are new.
    write_file(outside / "drafts" / "c.md", "c");
    // The folder is filled, with a nested level, before it is moved in, so its files arrive
    // together with it and are not written under the watcher's eyes.
    write_file(outside / "drafts" / "sub" / "d.txt", "d");
    fs::rename(outside / "drafts", folder / "drafts");
    ASSERT_TRUE(
        eventually([&] { return indexed_as("drafts/c.md", "c") && indexed_as("drafts/sub/d.txt", "d"); }));
    EXPECT_EQ(commits_with("pelko: update drafts/c.md"), 1u);
    EXPECT_EQ(commits_with("pelko: update drafts/sub/d.txt"), 1u);

    // Out of the workspace: the files it held are gone.
    fs::rename(folder / "archive", outside / "archive");
    // Nothing arrives anywhere in the workspace this time, so the vanished rows are the sign to
    // wait for.
    ASSERT_TRUE(eventually([&] { return !row("archive/notes/a.md") && !row("archive/notes/deep/b.md"); }));
    EXPECT_EQ(commits_with("pelko: delete archive/notes/a.md"), 1u);
    EXPECT_EQ(commits_with("pelko: delete archive/notes/deep/b.md"), 1u);

    // Into another project of the workspace: removed from one repository, added to the other.
    fs::rename(folder / "drafts", root / "beta" / "drafts");
    fs::path beta_folder = root / "beta";
    ASSERT_TRUE(eventually([&] {
        // The extra argument names the project to look in; without it the helpers use the
        // fixture's own project. Both projects are waited for, since the move is a removal in one
        // and an addition in the other.
        return !row("drafts/c.md") && !row("drafts/sub/d.txt") && indexed_as("drafts/c.md", "c", beta.id) &&
               indexed_as("drafts/sub/d.txt", "d", beta.id);
    }));
    EXPECT_EQ(commits_with("pelko: delete drafts/c.md"), 1u);
    EXPECT_EQ(commits_with("pelko: update drafts/c.md", beta_folder), 1u);
    EXPECT_EQ(committed("drafts/c.md", beta_folder), "c");
    EXPECT_EQ(committed("drafts/c.md"), std::nullopt);
    EXPECT_EQ(recorder->about(beta.id, "drafts/sub/d.txt"), std::vector<std::string>{"file-changed"});
}

TEST_F(LiveWatcher, DeletedPageIsCommittedDroppedAndAnnouncedInOrder) {
    start_watching();
    write_and_wait("gone.md", page("01J00000000000000000GONE01", "Gone"));
    fs::remove(folder / "gone.md");
    ASSERT_TRUE(eventually([&] { return !row("gone.md"); }));
    // The row disappears before all announcements are certain to be recorded, so the third event
    // is awaited separately.
    ASSERT_TRUE(eventually([&] { return recorder->about(project.id, "gone.md").size() == 3; }));

    // Subjects come newest first, so the front one is the deletion.
    EXPECT_EQ(subjects().front(), "pelko: delete gone.md");
    EXPECT_EQ(commits_with("pelko: delete gone.md"), 1u);
    EXPECT_EQ(page_path("01J00000000000000000GONE01"), std::nullopt);
    // The first event belongs to the write. The removal adds a file-changed and then a
    // doc-deleted, in that order.
    EXPECT_EQ(recorder->about(project.id, "gone.md"),
              (std::vector<std::string>{"file-changed", "file-changed", "doc-deleted"}));
}

TEST_F(LiveWatcher, AgentSkillFilesAlsoAnnounceCapabilities) {
    start_watching();
    const std::string skill = ".agents/skills/x/SKILL.md";
    write_and_wait(skill, "---\nname: x\n---\nDo x.\n");
    ASSERT_TRUE(eventually([&] { return recorder->count("capabilities://changed") == 1; }));
    // Listeners hear about the file before they are told that capabilities changed.
    EXPECT_LT(recorder->index_of("file-changed", file_event(project.id, skill)),
              recorder->index_of("capabilities://changed"));

    fs::remove(folder / skill);
    // One announcement came from the write, and the removal must bring exactly one more.
    ASSERT_TRUE(eventually([&] { return recorder->count("capabilities://changed") == 2; }));
    EXPECT_EQ(recorder->about(project.id, skill),
              (std::vector<std::string>{"file-changed", "file-changed", "doc-deleted"}));
    // On removal too the capability event closes the sequence, after doc-deleted.
    EXPECT_EQ(recorder->all().back().name, "capabilities://changed");
    EXPECT_EQ(commits_with("pelko: delete " + skill), 1u);
}

TEST_F(LiveWatcher, SecretFileStaysLocalAndAnnouncesTheLocalOnlyCount) {
    start_watching();
    write_file(folder / ".env", "TOKEN=1\n");
    ASSERT_TRUE(eventually([&] { return recorder->count("local-only-changed") == 1; }));
    // The local-only count must be the first event of all, so no file event went out ahead of it.
    EXPECT_EQ(recorder->all().front().name, "local-only-changed");
    EXPECT_EQ(recorder->all().front().payload, (Json{{"project_id", project.id}, {"local_only", 1}}));
    ASSERT_TRUE(row(".env"));
    // The file does get an index row, marked local only, but neither a file event nor a commit;
    // the repository has no commits at all here.
    EXPECT_TRUE(row(".env")->local_only);
    EXPECT_TRUE(recorder->about(project.id, ".env").empty());
    EXPECT_TRUE(subjects().empty());
}

TEST_F(LiveWatcher, JunkRepositoryAndForeignPathsProduceNothing) {
    start_watching();
    write_file(folder / "node_modules" / "x" / "y.js", "junk");
    write_file(folder / ".DS_Store", "junk");
    write_file(folder / "cache" / ".cache" / "z.md", "junk");
    // These two paths belong to no project: one is in a folder that matches no slug, the other
    // lies directly in the workspace root.
    write_file(root / "nobody" / "z.md", "no project");
    write_file(root / "loose.md", "no project");
    write_and_wait("sentinel.txt", "done");

    EXPECT_EQ(subjects(), std::vector<std::string>{"pelko: update sentinel.txt"});
    std::vector<watcher::IndexedFile> rows = watcher::list_files(pool, project.id);
    // The second row is the marker file, which this test did not write. Asserting the size first
    // keeps the indexing below within bounds.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].rel_path, "sentinel.txt");
    EXPECT_EQ(rows[1].rel_path, MARKER);
    // Every event was about the sentinel, though each commit also changed files below .git.
    for (const Recorder::Event& event : recorder->all())
        EXPECT_EQ(event.payload.value("rel_path", ""), "sentinel.txt");
}

TEST_F(LiveWatcher, WorkspaceBelowAFolderWithAJunkNameIsWatched) {
    // The junk name is above the workspace root here. It must not count, whereas a .cache folder
    // inside a project is skipped, as the test before this one shows.
    fs::path cached_root = temp_dir("watch_junk") / ".cache" / "ws";
    fs::create_directories(cached_root);
    // The fixture's members are pointed at the new workspace, because the helpers for watching,
    // writing and checking work on them. This has to happen before start_watching.
    workspace = add_workspace(cached_root);
    project = workspace::ensure_project(pool, workspace.id, "Acme", "acme");
    folder = cached_root / "acme";
    start_watching();
    write_and_wait("notes/kept.md", "kept");
    EXPECT_EQ(commits_with("pelko: update notes/kept.md"), 1u);
    EXPECT_EQ(recorder->about(project.id, "notes/kept.md"), std::vector<std::string>{"file-changed"});
}

TEST_F(LiveWatcher, EnsureWatcherWaitsForAUserAndAFolderAndStartsOnce) {
    {
        db::Lease connection = pool.acquire();
        connection->exec(R"(delete from users)");
    }
    auto registry = app->try_state<watcher::WatcherRegistry>();
    // With no user left the call throws, and it must not leave a registry entry behind, since that
    // would make a later attempt look already started.
    EXPECT_THROW(watcher::ensure_watcher(*app, pool, workspace.id), Error);
    EXPECT_FALSE(registry->contains(workspace.id));

    // The user was deleted above, so the author is created anew and the next failure can come only
    // from the missing folder.
    author = identity::get_or_create_identity(pool, "Ada Tester", "ada@example.com");
    fs::rename(root, root.string() + ".away");
    EXPECT_THROW(watcher::ensure_watcher(*app, pool, workspace.id), Error);
    EXPECT_FALSE(registry->contains(workspace.id));

    // With user and folder both back, the same workspace id can be started, so the two failed
    // attempts did not block it.
    fs::rename(root.string() + ".away", root);
    start_watching();
    EXPECT_TRUE(registry->contains(workspace.id));
    // A second call finds the watcher and starts nothing; one change still gives one event.
    watcher::ensure_watcher(*app, pool, workspace.id);
    write_and_wait("late.md", "late");
    EXPECT_EQ(commits_with("pelko: update late.md"), 1u);
    EXPECT_EQ(recorder->about(project.id, "late.md"), std::vector<std::string>{"file-changed"});

    // This app has no managed state, so there is no registry to keep a watcher in and the call
    // throws even though user and folder exist.
    App unmanaged;
    EXPECT_THROW(watcher::ensure_watcher(unmanaged, pool, workspace.id), Error);
}

// The tasks of one path, called directly: what they leave alone.
using WatcherTasks = World;

TEST_F(WatcherTasks, RemovalTaskLeavesPathsThatAreThereOrWereNeverIndexed) {
    // Declared outside the block so that its id outlives the connection lease, which is returned
    // before the calls below use the pool.
    workspace::Project outside_project;
    {
        db::Lease connection = pool.acquire();
        outside_project = workspace::project_from_row(
            connection->exec(
                R"(insert into projects (workspace_id, name, slug, mode, root_path) values ($1, 'Ref', 'ref', 'referenced', $2) returning id, workspace_id, name, slug, mode, root_path, space_kind)",
                {db::param(workspace.id), db::param((root / "ref").string())}),
            0);
    }
    write_file(folder / "here.md", "here");
    ASSERT_EQ(watcher::process_change(pool, workspace, author, "acme/here.md").kind,
              watcher::ChangeOutcome::Kind::Indexed);
    // Gives the referenced project a row for a file the test does not create on disk. A missing
    // file with a row would normally call for removal, so the row survives because of the
    // project's mode.
    watcher::upsert_local_only(pool, outside_project.id, "r.md", "local:1:1", "referenced");

    // The cases include a file that is still on disk, names that were not indexed, a folder with
    // no project and a file of a referenced project. None may touch a row, commit or send an
    // event.
    for (const char* path : {"acme/here.md", "acme/never.md", "acme/folder", "nobody/x.md", "ref/r.md", ""}) {
        watcher::process_remove_event(*app, pool, workspace, author, path);
    }
    EXPECT_TRUE(row("here.md"));
    EXPECT_TRUE(row("r.md", outside_project.id));
    // The single commit is the one process_change made during preparation.
    EXPECT_EQ(subjects(), std::vector<std::string>{"pelko: update here.md"});
    EXPECT_TRUE(recorder->all().empty());
}

TEST_F(WatcherTasks, ChangeTaskAnnouncesOnlyWhatTheWritePathDid) {
    write_file(folder / "notes" / "SKILL.md", "---\nname: notes\n---\nBody.\n");
    write_file(folder / "plain.md", "plain");
    watcher::process_change_event(*app, pool, workspace, author, "acme/notes/SKILL.md");
    watcher::process_change_event(*app, pool, workspace, author, "acme/plain.md");
    // The same call again with unchanged content; the single plain.md event expected below shows
    // that it stays silent.
    watcher::process_change_event(*app, pool, workspace, author, "acme/plain.md");
    watcher::process_change_event(*app, pool, workspace, author, "acme/missing.md");
    watcher::process_change_event(*app, pool, workspace, author, "nobody/plain.md");
    write_file(folder / "config" / ".env.local", "SECRET=1\n");
    watcher::process_change_event(*app, pool, workspace, author, "acme/config/.env.local");

    // A skill outside the agent folders is a document, not an agent capability.
    EXPECT_EQ(recorder->about(project.id, "notes/SKILL.md"), std::vector<std::string>{"file-changed"});
    EXPECT_EQ(recorder->about(project.id, "plain.md"), std::vector<std::string>{"file-changed"});
    std::vector<Recorder::Event> events = recorder->all();
    // Seven calls are made but three events come out: one for each of the two new files and one
    // for the local-only file. The repeat, the missing file and the unknown project add none, and
    // the size check guards the access to events[2].
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].name, "local-only-changed");
    EXPECT_EQ(events[2].payload, (Json{{"project_id", project.id}, {"local_only", 1}}));
}

TEST(WatcherEvents, PayloadsKeepTheirKeyOrder) {
    watcher::FileChangedEvent changed{"p", "a/b.md"};
    watcher::LocalOnlyEvent local{"p", 3};
    // Comparing the dumped text pins the key order, which comparing values might not. The
    // local-only payload is the telling one: sorted by name, local_only would come before
    // project_id.
    EXPECT_EQ(changed.to_json().dump(), R"({"project_id":"p","rel_path":"a/b.md"})");
    EXPECT_EQ(local.to_json().dump(), R"({"project_id":"p","local_only":3})");
}

TEST(WalkProjectFiles, ListsOnlyRegularFilesOutsideRepositoryAndJunkFolders) {
    fs::path project_root = temp_dir("walk");
    write_file(project_root / "notes" / "a.md", "a");
    // On POSIX a backslash is an ordinary character in a file name. The walk reports it as a
    // slash, so this one file is expected as notes/odd/name.md.
    write_file(project_root / "notes" / "odd\\name.md", "odd");
    write_file(project_root / ".git" / "HEAD", "ref");
    write_file(project_root / "node_modules" / "x" / "y.js", "junk");
    write_file(project_root / "sub" / ".venv" / "lib.py", "junk");
    write_file(project_root / ".DS_Store", "junk");
    // A leading dot alone does not exclude a folder, so this file is expected in the list while
    // .git and .venv are skipped by name.
    write_file(project_root / ".hidden" / "kept.txt", "kept");
    // Neither link is listed. Following the folder link would report a.md a second time as
    // linked/a.md.
    fs::create_symlink(project_root / "notes" / "a.md", project_root / "link.md");
    fs::create_directory_symlink(project_root / "notes", project_root / "linked");
    // The folder loses all permissions before the walk, which must pass over it and still list the
    // rest. They are restored right after the walk, before any check can fail.
    write_file(project_root / "locked" / "secret.md", "secret");
    ::chmod((project_root / "locked").c_str(), 0);

    std::vector<std::string> files = watcher::walk_project_files(project_root);
    // The walk's order is not part of the check, so both lists are sorted before they are
    // compared.
    std::sort(files.begin(), files.end());
    ::chmod((project_root / "locked").c_str(), 0700);
    std::vector<std::string> expected{".hidden/kept.txt", "notes/a.md", "notes/odd/name.md"};
    // Root ignores permissions, so the unreadable folder is readable to it.
    if (::geteuid() == 0) expected.push_back("locked/secret.md");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
    // A root that does not exist gives an empty list and no exception.
    EXPECT_TRUE(watcher::walk_project_files(project_root / "missing").empty());
}

}  // namespace
}  // namespace pelko::test::watch
