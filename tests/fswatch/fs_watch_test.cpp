/*
 * Runs a real FsWatcher over a temporary folder tree, changes files and folders in it, and checks
 * which events reach the handler. The watcher calls back on its own thread into a Recorder, which
 * stores the events under one mutex and wakes the test thread waiting for them. A fixture test
 * first builds the tree it wants to begin with, then calls start(), makes its changes and waits
 * for named events. Several tests call settle() before they count events or check that something
 * was not reported, because silence proves nothing until the earlier changes have been delivered.
 */
#include "platform/fs_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "formats/relpath.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using platform::FsEvent;
using platform::FsWatcher;
using Kind = FsEvent::Kind;

// Generous, since the machine may be busy; a passing test never waits this long.
constexpr auto DEADLINE = std::chrono::seconds(10);

// Truncates a file that exists and creates one that does not. The stream closes on return, so the
// kernel sees a finished write and not a file still held open.
void write(const fs::path& file, std::string_view text = "x") {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Compares whole path components, not characters, so "/r/notes-1" is not below "/r/notes" although
// the text is a prefix. A folder counts as below itself.
bool is_below(const fs::path& path, const fs::path& folder) {
    // The four-iterator form of mismatch stops at the end of the shorter path, so a `path` shorter
    // than `folder` is handled: `end` then stays short of folder.end() and the answer is false.
    auto [end, ignored] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// Collects what the watcher delivers, and can hold the watcher's thread inside the handler.
class Recorder {
public:
    // Runs on the watcher's thread. The event is stored and announced before the check for a
    // block, so a test waiting for the blocking event itself still sees it.
    void add(const FsEvent& event) {
        std::unique_lock lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
        // The last path is the only one for a single-path event and the new one for a rename, so a
        // file renamed to the blocking name stops the handler too.
        if (!block_name_.empty() && event.paths.back().filename() == block_name_) {
            blocked_ = true;
            changed_.notify_all();
            // Waiting gives up the mutex, so the test thread can go on using the recorder and call
            // release(). The 60 seconds outlast DEADLINE, which lets a test's own wait fail first,
            // and they still free the thread if nobody releases it.
            changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !blocked_; });
        }
    }
    void overflow() {
        std::lock_guard lock(mutex_);
        ++overflows_;
        changed_.notify_all();
    }

    // `done` runs with mutex_ held, so it must not call a recorder method that locks; wait_for()
    // uses count_locked() for that reason. It is checked before the first sleep too, so an event
    // that came earlier counts. The result is false once DEADLINE has passed.
    bool wait_until(const std::function<bool()>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, DEADLINE, done);
    }
    // Matches the full list of paths in order: one path for a created, modified or removed file,
    // old then new for a rename. Events are kept for the recorder's whole life, so an earlier
    // match satisfies the wait at once.
    bool wait_for(Kind kind, std::vector<fs::path> paths) {
        return wait_until([&] { return count_locked(kind, paths) > 0; });
    }

    std::size_t count(Kind kind, const std::vector<fs::path>& paths) {
        std::lock_guard lock(mutex_);
        return count_locked(kind, paths);
    }
    // Every event that names a path at or below `folder`.
    std::vector<FsEvent> touching(const fs::path& folder) {
        // Copies are returned, so a test can loop over them without the lock while the watcher
        // goes on adding events.
        std::lock_guard lock(mutex_);
        std::vector<FsEvent> found;
        for (const auto& event : events_) {
            if (std::any_of(event.paths.begin(), event.paths.end(),
                            [&](const fs::path& p) { return is_below(p, folder); }))
                found.push_back(event);
        }
        return found;
    }
    // Unlike touching(), this wants the exact path: for "/r/d" an event of "/r/d/a.md" does not
    // count. A rename is found by its old path as well as its new one.
    std::vector<FsEvent> of(const fs::path& path) {
        std::lock_guard lock(mutex_);
        std::vector<FsEvent> found;
        for (const auto& event : events_) {
            if (std::find(event.paths.begin(), event.paths.end(), path) != event.paths.end())
                found.push_back(event);
        }
        return found;
    }
    bool wait_overflow() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, DEADLINE, [&] { return overflows_ > 0; });
    }

    // The handler stops at the first event of a file with this name until release().
    void block_on(std::string name) {
        std::lock_guard lock(mutex_);
        block_name_ = std::move(name);
    }
    bool wait_blocked() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, DEADLINE, [&] { return blocked_; });
    }
    // The name is cleared along with the flag, so later events of the same file pass straight
    // through. With nothing blocked this changes nothing, which lets TearDown() call it after
    // every test.
    void release() {
        std::lock_guard lock(mutex_);
        block_name_.clear();
        blocked_ = false;
        changed_.notify_all();
    }

private:
    // The caller must hold mutex_.
    std::size_t count_locked(Kind kind, const std::vector<fs::path>& paths) const {
        return std::count_if(events_.begin(), events_.end(),
                             [&](const FsEvent& e) { return e.kind == kind && e.paths == paths; });
    }

    std::mutex mutex_;
    // Shared by the test thread waiting for events and the watcher's thread waiting for release(),
    // hence notify_all() throughout: notify_one() could wake only the thread whose condition has
    // not changed.
    std::condition_variable changed_;
    std::vector<FsEvent> events_;
    int overflows_ = 0;
    std::string block_name_;
    // True while add() holds the watcher's thread; cleared by release(), which is what lets that
    // thread go on.
    bool blocked_ = false;
};

// A watched root and a folder beside it (on the same file system) to move things in from and
// out to.
class FsWatchTest : public ::testing::Test {
protected:
    // The watcher is not started here, so that each test can first create the files that should
    // count as already present.
    void SetUp() override {
        auto outer = test::temp_dir("fswatch");
        root_ = outer / "root";
        outside_ = outer / "outside";
        fs::create_directories(root_);
        fs::create_directories(outside_);
    }
    void TearDown() override {
        // Must come before the reset: a watcher thread still held inside add() has to leave the
        // handler before the watcher can be stopped.
        recorder_.release();
        watcher_.reset();
    }

    // What exists in root_ at this moment is the starting state: a file written before the call is
    // later reported as Modified, one written after it as Created. The handlers capture `this`,
    // and root_ is read here, so a test that changes root_ must do so first.
    void start() {
        watcher_ = FsWatcher::start(
            root_, [this](const FsEvent& event) { recorder_.add(event); }, [this] { recorder_.overflow(); },
            watcher::is_junk_name);
    }

    // Writes a new file and then changes its mode, and waits for both. Written files are
    // delivered in the order the kernel reports them, and held changes oldest first, so once
    // this returns every change made before it has been delivered, held ones included.
    void settle() {
        // Each call needs a fresh name, since the recorder would still hold the events of an
        // earlier sentinel and both waits would end at once. Names run from 1 to sentinels_, which
        // FoldersMovedIntoFoldersJustMadeKeepEveryFileKnown uses to strip them out again.
        fs::path sentinel = root_ / ("sentinel-" + std::to_string(++sentinels_));
        write(sentinel);
        // A failed ASSERT leaves only settle(), not the test that called it; the test is marked
        // failed but runs on.
        ASSERT_TRUE(recorder_.wait_for(Kind::Created, {sentinel})) << sentinel;
        // The mode is changed only after Created has arrived, so that the change has to come as a
        // Modified event of its own.
        fs::permissions(sentinel, fs::perms::owner_read, fs::perm_options::replace);
        ASSERT_TRUE(recorder_.wait_for(Kind::Modified, {sentinel})) << sentinel;
    }

    fs::path root_;
    fs::path outside_;
    Recorder recorder_;
    int sentinels_ = 0;
    // Declared last, so it stops before the recorder it calls goes away.
    std::unique_ptr<FsWatcher> watcher_;
};

// One write session must give one event, however many writes the kernel reports: here 200 flushed
// chunks of 512 bytes, 102,400 bytes in all. The kind depends on whether the file was there at the
// start.
TEST_F(FsWatchTest, WriteInManyChunksGivesOneChange) {
    write(root_ / "old.md", "before");
    start();
    struct Case {
        const char* name;
        Kind expected;
    };
    const Case cases[] = {{"old.md", Kind::Modified}, {"new.md", Kind::Created}};
    for (const auto& c : cases) {
        {
            // The extra block closes the stream before settle(), so the sentinel is written after
            // the whole change.
            std::ofstream out(root_ / c.name, std::ios::binary | std::ios::trunc);
            for (int chunk = 0; chunk < 200; ++chunk) {
                out << std::string(512, 'a' + chunk % 26);
                out.flush();
            }
        }
        settle();
        // The count is exact only because settle() has let any second event for this file arrive
        // first.
        auto events = recorder_.of(root_ / c.name);
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].kind, c.expected) << c.name;
    }
}

// Covers changes that never produce a close after writing, which the watcher can report only by
// noticing that the file has gone quiet.
TEST_F(FsWatchTest, ChangeWithoutCloseIsReportedOnceQuiet) {
    write(root_ / "held.md", "before");
    write(root_ / "mode.md", "before");
    start();

    // A writer that keeps the file open.
    int fd = ::open((root_ / "held.md").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "more", 4), 4);
    // Waits while `fd` is still open; closing it first would let the close trigger the report.
    EXPECT_TRUE(recorder_.wait_for(Kind::Modified, {root_ / "held.md"}));
    ::close(fd);

    // An attribute change sends no close at all.
    fs::permissions(root_ / "mode.md", fs::perms::owner_read, fs::perm_options::replace);
    EXPECT_TRUE(recorder_.wait_for(Kind::Modified, {root_ / "mode.md"}));
}

// Appends every 10 ms, so a watcher that waited for a pause with no upper limit would stay silent
// for as long as the writer runs.
TEST_F(FsWatchTest, WriterThatNeverPausesIsStillReported) {
    write(root_ / "log.txt", "start\n");
    start();
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        int fd = ::open((root_ / "log.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        while (fd >= 0 && writing) {
            if (::write(fd, "line\n", 5) != 5) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd >= 0) ::close(fd);
    });
    // The wait has to finish before `writing` is cleared, or the pause after the last write could
    // trigger the report. It is an EXPECT because leaving the test here would destroy a thread
    // that was not joined, which ends the program.
    EXPECT_TRUE(recorder_.wait_for(Kind::Modified, {root_ / "log.txt"}));
    writing = false;
    writer.join();
}

TEST_F(FsWatchTest, DeletedFileIsReportedRemoved) {
    write(root_ / "a.md");
    start();
    fs::remove(root_ / "a.md");
    EXPECT_TRUE(recorder_.wait_for(Kind::Removed, {root_ / "a.md"}));
}

// A renamed folder is reported file by file, each with its old and new path, at every depth.
TEST_F(FsWatchTest, RenameInsideTheTreeReportsOldAndNewPaths) {
    fs::create_directories(root_ / "docs" / "deep");
    fs::create_directories(root_ / "archive");
    write(root_ / "a.md");
    write(root_ / "docs" / "x.md");
    write(root_ / "docs" / "deep" / "y.md");
    write(root_ / "target.md", "old");
    start();

    fs::rename(root_ / "a.md", root_ / "archive" / "b.md");
    EXPECT_TRUE(recorder_.wait_for(Kind::Renamed, {root_ / "a.md", root_ / "archive" / "b.md"}));

    fs::rename(root_ / "docs", root_ / "archive" / "docs2");
    EXPECT_TRUE(
        recorder_.wait_for(Kind::Renamed, {root_ / "docs" / "x.md", root_ / "archive" / "docs2" / "x.md"}));
    EXPECT_TRUE(recorder_.wait_for(
        Kind::Renamed, {root_ / "docs" / "deep" / "y.md", root_ / "archive" / "docs2" / "deep" / "y.md"}));

    // The moved folder is still watched, under its new name.
    write(root_ / "archive" / "docs2" / "deep" / "z.md");
    EXPECT_TRUE(recorder_.wait_for(Kind::Created, {root_ / "archive" / "docs2" / "deep" / "z.md"}));

    // An editor's safe save: a new file renamed over the old one.
    write(root_ / ".target.md.tmp", "new");
    fs::rename(root_ / ".target.md.tmp", root_ / "target.md");
    EXPECT_TRUE(recorder_.wait_for(Kind::Renamed, {root_ / ".target.md.tmp", root_ / "target.md"}));
}

TEST_F(FsWatchTest, NewFoldersWithFilesWrittenAtOnceReportEveryFile) {
    start();
    // The files are written before the watcher can have added watches for the new folders.
    fs::create_directories(root_ / "n" / "a" / "b");
    std::vector<fs::path> files = {root_ / "n" / "x.md", root_ / "n" / "a" / "y.md",
                                   root_ / "n" / "a" / "b" / "z.md"};
    for (const auto& file : files) write(file);
    for (const auto& file : files) EXPECT_TRUE(recorder_.wait_for(Kind::Created, {file})) << file;

    write(root_ / "n" / "a" / "b" / "later.md");
    EXPECT_TRUE(recorder_.wait_for(Kind::Created, {root_ / "n" / "a" / "b" / "later.md"}));
    // Files found by a scan may also be announced by a new watch; whatever the mix, none of them
    // may be taken for deleted.
    for (const auto& event : recorder_.touching(root_ / "n")) EXPECT_NE(event.kind, Kind::Removed);
}

TEST_F(FsWatchTest, FolderMovedIntoANewFolderBeforeItsWatchIsRenamedAndStaysWatched) {
    fs::create_directories(root_ / "notes" / "sub");
    write(root_ / "notes" / "a.md");
    write(root_ / "notes" / "sub" / "b.md");
    start();

    // With the watcher's thread held, the move happens before the new folder is watched, so the
    // kernel reports only the half of it that leaves the old place.
    recorder_.block_on("block-me");
    write(root_ / "block-me");
    ASSERT_TRUE(recorder_.wait_blocked());
    fs::create_directory(root_ / "archive");
    fs::rename(root_ / "notes", root_ / "archive" / "notes");
    recorder_.release();

    fs::path moved = root_ / "archive" / "notes";
    EXPECT_TRUE(recorder_.wait_for(Kind::Renamed, {root_ / "notes" / "a.md", moved / "a.md"}));
    EXPECT_TRUE(
        recorder_.wait_for(Kind::Renamed, {root_ / "notes" / "sub" / "b.md", moved / "sub" / "b.md"}));

    write(moved / "sub" / "c.md");
    EXPECT_TRUE(recorder_.wait_for(Kind::Created, {moved / "sub" / "c.md"}));
    write(moved / "a.md", "changed");
    EXPECT_TRUE(recorder_.wait_for(Kind::Modified, {moved / "a.md"}));
    settle();
    // Exactly the two renames name a path under the old folder. A Removed and Created pair in
    // place of a rename, or a second report of one, would change the number.
    EXPECT_EQ(recorder_.touching(root_ / "notes").size(), 2u);
    for (const auto& event : recorder_.touching(moved)) EXPECT_NE(event.kind, Kind::Removed);
}

// Checks the net effect and not the single events, since the timing decides which ones arrive.
// `known` starts with the 60 files (30 folders of two) at their old places and must end as the
// same 60 at their new ones.
TEST_F(FsWatchTest, FoldersMovedIntoFoldersJustMadeKeepEveryFileKnown) {
    constexpr int FOLDERS = 30;
    const std::vector<fs::path> files = {"a.md", fs::path("sub") / "b.md"};
    std::set<fs::path> known;
    std::set<fs::path> expected;
    for (int i = 0; i < FOLDERS; ++i) {
        fs::path folder = root_ / ("notes-" + std::to_string(i));
        fs::create_directories(folder / "sub");
        for (const auto& file : files) {
            write(folder / file);
            known.insert(folder / file);
        }
    }
    start();

    // Each folder moves into one made just before, so the watcher meets the move's events, the
    // new folder's watch and its scan in every order.
    std::vector<fs::path> moved;
    for (int i = 0; i < FOLDERS; ++i) {
        fs::path folder = root_ / ("archive-" + std::to_string(i));
        fs::create_directory(folder);
        fs::rename(root_ / ("notes-" + std::to_string(i)), folder / "notes");
        moved.push_back(folder / "notes");
        for (const auto& file : files) expected.insert(folder / "notes" / file);
    }
    settle();

    // A receiver that applies every change in turn knows the files where they are now.
    for (const auto& event : recorder_.touching(root_)) {
        // Delivery order matters here. A rename takes out its first path and puts in its last; a
        // created or modified file has one path, which is both. Inserting a file twice does no
        // harm in a set.
        if (event.kind == Kind::Removed || event.kind == Kind::Renamed) known.erase(event.paths.front());
        if (event.kind != Kind::Removed) known.insert(event.paths.back());
    }
    for (int i = 1; i <= sentinels_; ++i) known.erase(root_ / ("sentinel-" + std::to_string(i)));
    EXPECT_EQ(known, expected);

    // All the writes go out before the first wait, so every moved folder is tested for its watch
    // at once.
    for (const auto& folder : moved) write(folder / "sub" / "c.md");
    for (const auto& folder : moved)
        EXPECT_TRUE(recorder_.wait_for(Kind::Created, {folder / "sub" / "c.md"})) << folder;
}

TEST_F(FsWatchTest, FolderMovedInReportsEveryFileCreated) {
    fs::create_directories(outside_ / "tree" / "sub");
    fs::create_directories(outside_ / "tree" / "node_modules" / "pkg");
    write(outside_ / "tree" / "a.md");
    write(outside_ / "tree" / "sub" / "b.md");
    write(outside_ / "tree" / "node_modules" / "pkg" / "index.js");
    start();

    fs::rename(outside_ / "tree", root_ / "tree");
    EXPECT_TRUE(recorder_.wait_for(Kind::Created, {root_ / "tree" / "a.md"}));
    EXPECT_TRUE(recorder_.wait_for(Kind::Created, {root_ / "tree" / "sub" / "b.md"}));

    write(root_ / "tree" / "sub" / "b.md", "changed");
    EXPECT_TRUE(recorder_.wait_for(Kind::Modified, {root_ / "tree" / "sub" / "b.md"}));
    // Junk folders are skipped in a moved tree as well, though the files beside them are reported.
    EXPECT_TRUE(recorder_.touching(root_ / "tree" / "node_modules").empty());
}

// The three folders leave in different ways, but each must look like a deletion: going to a name
// that is not watched is the same as going outside the root.
TEST_F(FsWatchTest, FolderLeavingTheTreeReportsEveryFileRemoved) {
    struct Case {
        const char* name;
        fs::path destination;
    };
    const Case cases[] = {
        {"moved-out", outside_ / "gone"},
        {"renamed-to-junk", root_ / "node_modules"},
        {"renamed-to-git", root_ / ".git"},
    };
    for (const auto& c : cases) {
        fs::create_directories(root_ / c.name / "sub");
        write(root_ / c.name / "a.md");
        write(root_ / c.name / "sub" / "b.md");
    }
    start();
    for (const auto& c : cases) {
        fs::rename(root_ / c.name, c.destination);
        EXPECT_TRUE(recorder_.wait_for(Kind::Removed, {root_ / c.name / "a.md"})) << c.name;
        EXPECT_TRUE(recorder_.wait_for(Kind::Removed, {root_ / c.name / "sub" / "b.md"})) << c.name;

        // The folder is no longer watched where it went.
        write(c.destination / "sub" / "c.md");
        settle();
        // This also rules out a Renamed event, since that would name the destination as its second
        // path.
        EXPECT_TRUE(recorder_.touching(c.destination).empty()) << c.name;
        // One Removed for a.md and one for sub/b.md; the later write of c.md must add nothing.
        EXPECT_EQ(recorder_.touching(root_ / c.name).size(), 2u) << c.name;
    }
}

TEST_F(FsWatchTest, DeletedFolderReportsEveryFileRemoved) {
    fs::create_directories(root_ / "d" / "sub");
    write(root_ / "d" / "a.md");
    write(root_ / "d" / "sub" / "b.md");
    start();
    fs::remove_all(root_ / "d");
    EXPECT_TRUE(recorder_.wait_for(Kind::Removed, {root_ / "d" / "a.md"}));
    EXPECT_TRUE(recorder_.wait_for(Kind::Removed, {root_ / "d" / "sub" / "b.md"}));
}

TEST_F(FsWatchTest, GitAndJunkFoldersAreNotWatched) {
    fs::create_directories(root_ / ".git" / "objects");
    fs::create_directories(root_ / "web" / "node_modules" / "pkg");
    fs::create_directories(root_ / "py" / "__pycache__");
    start();

    write(root_ / ".git" / "index");
    write(root_ / ".git" / "objects" / "ab");
    write(root_ / "web" / "node_modules" / "pkg" / "x.js");
    write(root_ / "py" / "__pycache__" / "m.pyc");
    // Created after the start, too.
    fs::create_directories(root_ / "new" / ".git");
    write(root_ / "new" / ".git" / "HEAD");
    fs::create_directories(root_ / "new" / ".venv" / "lib");
    write(root_ / "new" / ".venv" / "lib" / "site.py");
    settle();

    // The slashes in these names split into path components when joined to root_, so is_below()
    // compares them correctly.
    for (const char* folder : {".git", "web/node_modules", "py/__pycache__", "new/.git", "new/.venv"})
        EXPECT_TRUE(recorder_.touching(root_ / folder).empty()) << folder;
}

TEST_F(FsWatchTest, SymlinkedFolderIsNotFollowed) {
    fs::create_directories(outside_ / "target" / "sub");
    fs::create_directory_symlink(outside_ / "target", root_ / "link");
    start();
    fs::create_directory_symlink(outside_ / "target", root_ / "later-link");

    write(outside_ / "target" / "f.md");
    write(outside_ / "target" / "sub" / "g.md");
    settle();

    EXPECT_TRUE(recorder_.touching(outside_).empty());
    for (const char* link : {"link", "later-link"}) {
        // The link itself may be reported, but nothing beneath it: any path found here must be the
        // link's own.
        for (const auto& event : recorder_.touching(root_ / link))
            for (const auto& path : event.paths) EXPECT_EQ(path, root_ / link);
    }
}

TEST_F(FsWatchTest, NoHandlerRunsAfterTheDestructorReturns) {
    fs::create_directories(root_ / "busy");
    write(root_ / "held.md");
    std::atomic<bool> destroyed{false};
    std::atomic<int> late_calls{0};
    std::atomic<int> calls{0};
    // A local watcher, declared after the counters its handler captures, so it is destroyed before
    // them even if the test leaves early.
    auto watcher = FsWatcher::start(
        root_,
        [&](const FsEvent& event) {
            if (destroyed) ++late_calls;
            // Counted before add(), whose notification makes the waiting test look at `calls`
            // again.
            ++calls;
            recorder_.add(event);
        },
        [] {}, watcher::is_junk_name);

    // A writer keeps events flowing while the watcher stops.
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; writing; ++i) {
            auto name = std::to_string(i % 50);
            write(root_ / "busy" / name);
            fs::rename(root_ / "busy" / name, root_ / ("moved-" + name));
        }
    });
    EXPECT_TRUE(recorder_.wait_until([&] { return calls > 20; }));
    // A change the watcher holds for its quiet period when it is told to stop.
    fs::permissions(root_ / "held.md", fs::perms::owner_read, fs::perm_options::replace);
    watcher.reset();
    // Set only once the destructor has returned, so any handler call that sees it is a late one.
    // The writer is still running then and keeps giving the kernel something to report.
    destroyed = true;
    writing = false;
    writer.join();
    EXPECT_EQ(late_calls, 0);
}

TEST_F(FsWatchTest, OverflowCallsItsHandlerAndFoldersMadeMeanwhileAreWatched) {
    int queue_limit = 0;
    // If the limit cannot be read it stays 0 or becomes 0, and the test is skipped.
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
    if (queue_limit <= 0 || queue_limit > 200'000)
        GTEST_SKIP() << "the kernel queue holds " << queue_limit << " events";
    fs::create_directories(root_ / "flood");
    start();

    // With the watcher's thread held in the handler, the kernel's queue fills up.
    recorder_.block_on("block-me");
    write(root_ / "block-me");
    ASSERT_TRUE(recorder_.wait_blocked());
    // One file more than the queue holds, and each creation is at least one event: a limit of
    // 16,384 gives 16,385 files. "flood" exists before the start, so it is already watched. The
    // loop must end within the 60 seconds that add() can hold the thread.
    for (int i = 0; i <= queue_limit; ++i) {
        int fd = ::open((root_ / "flood" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // Made while the queue is full, so the events that would announce these folders are lost; the
    // watcher has to find them by itself after the overflow.
    fs::create_directories(root_ / "late" / "inner");
    recorder_.release();

    ASSERT_TRUE(recorder_.wait_overflow());
    write(root_ / "late" / "inner" / "x.md");
    EXPECT_TRUE(recorder_.wait_for(Kind::Created, {root_ / "late" / "inner" / "x.md"}));
}

TEST_F(FsWatchTest, RootThatIsALinkToAFolderIsWatchedUnderTheLinksPath) {
    fs::path link = outside_ / "root-link";
    fs::create_directory_symlink(root_, link);
    // Replaced before start(), so the watcher is given the link. Events must carry the path as
    // given, not the folder it resolves to.
    root_ = link;
    start();
    write(link / "a.md");
    EXPECT_TRUE(recorder_.wait_for(Kind::Created, {link / "a.md"}));
}

// Both a missing path and a plain file must make start() itself throw, rather than give a watcher
// that reports nothing.
TEST(FsWatchStart, RootThatIsNoFolderFailsTheStart) {
    auto outer = test::temp_dir("fswatch");
    write(outer / "file");
    for (const fs::path& root : {outer / "missing", outer / "file"}) {
        EXPECT_THROW(FsWatcher::start(
                         root, [](const FsEvent&) {}, [] {}, watcher::is_junk_name),
                     Error)
            << root;
    }
}

}  // namespace
}  // namespace pelko
