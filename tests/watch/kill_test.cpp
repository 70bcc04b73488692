#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "index/watch.hpp"
#include "watch/world.hpp"
#include "workspace/repo.hpp"

extern char** environ;

namespace pelko::test::watch {
namespace {

constexpr const char* CHILD_DATABASE = "PELKO_WATCH_CHILD_DATABASE";
constexpr const char* CHILD_WORKSPACE = "PELKO_WATCH_CHILD_WORKSPACE";
constexpr const char* CHILD_READY = "PELKO_WATCH_CHILD_READY";
// A project folder the child makes a repository in first: one on a file system only the child
// sees.
constexpr const char* CHILD_REPOSITORY = "PELKO_WATCH_CHILD_REPOSITORY";

// The test binary started again as the program would run the watcher: open the pool, start
// the workspace's watcher (with its boot reconciliation), then wait to be killed. It runs as
// a test environment, so every static object of the program exists by then and no test runs.
class WatchingChild : public ::testing::Environment {
public:
    void SetUp() override {
        const char* database = std::getenv(CHILD_DATABASE);
        if (database == nullptr) return;
        try {
            db::Pool pool = db::connect_background(database);
            App* app = new App();
            app->manage(std::make_shared<watcher::WatcherRegistry>());
            if (const char* repository = std::getenv(CHILD_REPOSITORY))
                workspace::ensure_git_repo(repository);
            watcher::ensure_watcher(*app, pool, std::getenv(CHILD_WORKSPACE));
            write_file(std::getenv(CHILD_READY), "ready");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "watching child: %s\n", full_message(e).c_str());
            std::_Exit(3);
        }
        while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    }
};

[[maybe_unused]] ::testing::Environment* const WATCHING_CHILD =
    ::testing::AddGlobalTestEnvironment(new WatchingChild);

class WatchKill : public World {
protected:
    void TearDown() override {
        for (pid_t pid : children) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        World::TearDown();
    }

    // Starts a watching child and waits until its watcher runs. `wrapper` is a command the
    // child is started through, found on PATH; `extra_env` adds to its environment.
    pid_t start_child(const fs::path& ready, const std::vector<std::string>& wrapper = {},
                      const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> env_storage;
        for (char** entry = environ; *entry != nullptr; ++entry) env_storage.emplace_back(*entry);
        env_storage.push_back(std::string(CHILD_DATABASE) + "=" + database_url);
        env_storage.push_back(std::string(CHILD_WORKSPACE) + "=" + workspace.id);
        env_storage.push_back(std::string(CHILD_READY) + "=" + ready.string());
        env_storage.insert(env_storage.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (std::string& entry : env_storage) envp.push_back(entry.data());
        envp.push_back(nullptr);

        std::string exe = fs::read_symlink("/proc/self/exe").string();
        // The filter names this suite, so the environments (and with them the child) run.
        std::string filter = "--gtest_filter=WatchKill.*";
        std::vector<std::string> arguments = wrapper;
        arguments.push_back(exe);
        arguments.push_back(filter);
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(failed, 0);
        if (failed != 0) return -1;
        children.push_back(pid);
        EXPECT_TRUE(eventually([&] { return fs::exists(ready); })) << "the watching child did not start";
        return pid;
    }

    void kill_child(pid_t pid) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::erase(children, pid);
    }

    std::size_t rows() const { return watcher::list_files(pool, project.id).size(); }

    // Whether every file of the burst folder is committed as it is on disk and indexed with
    // these bytes, and nothing else is.
    bool converged(const std::map<std::string, std::string>& on_disk) const {
        std::vector<watcher::IndexedFile> files = watcher::list_files(pool, project.id);
        if (files.size() != on_disk.size()) return false;
        for (const watcher::IndexedFile& file : files) {
            auto it = on_disk.find(file.rel_path);
            if (it == on_disk.end() || file.content_hash != sha256(it->second) || !file.last_commit)
                return false;
        }
        auto [status, out] = git(folder, {"status", "--porcelain"});
        return status == 0 && out.empty();
    }

    std::vector<pid_t> children;
};

TEST_F(WatchKill, FilesWrittenAroundAKilledWatcherAreAllCommittedAfterARestart) {
    fs::path ready_dir = temp_dir("watch_ready");
    pid_t first = start_child(ready_dir / "first");
    ASSERT_GT(first, 0);

    constexpr int BURST = 120;
    std::map<std::string, std::string> on_disk;
    auto put = [&](const std::string& rel_path, const std::string& content) {
        write_file(folder / rel_path, content);
        on_disk[rel_path] = content;
    };
    for (int i = 0; i < BURST; ++i) {
        put("burst/f" + std::to_string(i) + ".md",
            "file " + std::to_string(i) + "\n" + std::string(2000, 'a' + i % 26));
        if (i == BURST / 2) {
            // In the middle of the burst, once the watcher is busy committing it.
            ASSERT_TRUE(eventually([&] { return rows() >= 5; }));
            kill_child(first);
        }
    }
    // Written while nothing watches: edits, removals and new files.
    for (int i = 0; i < 10; ++i)
        put("burst/f" + std::to_string(i) + ".md", "edited " + std::to_string(i) + "\n");
    for (int i = 10; i < 15; ++i) {
        std::string rel_path = "burst/f" + std::to_string(i) + ".md";
        fs::remove(folder / rel_path);
        on_disk.erase(rel_path);
    }
    put("late/after.md", "after the kill\n");

    pid_t second = start_child(ready_dir / "second");
    ASSERT_GT(second, 0);
    EXPECT_TRUE(eventually([&] { return converged(on_disk); }, std::chrono::seconds(180)))
        << rows() << " rows; git status:\n"
        << git(folder, {"status", "--porcelain"}).second;
    for (const char* rel_path : {"burst/f0.md", "burst/f119.md", "late/after.md"}) {
        EXPECT_EQ(committed(rel_path), on_disk[rel_path]) << rel_path;
    }
    EXPECT_EQ(committed("burst/f12.md"), std::nullopt);
    kill_child(second);
}

// Documents written while nothing watched, then a watcher killed while its start-up catch-up
// commits them and a restart: every document ends committed, indexed and staged, and none is
// missing from the history, wherever the kill left the index of the killed run.
TEST_F(WatchKill, CatchUpCutByAKillLosesNoFileAfterARestart) {
    constexpr int DOCUMENTS = 600;
    std::map<std::string, std::string> on_disk;
    for (int i = 0; i < DOCUMENTS; ++i) {
        std::string rel_path = "c" + std::to_string(i / 100) + "/n" + std::to_string(i % 100) + ".md";
        std::string content = "caught up " + std::to_string(i) + "\n";
        write_file(folder / rel_path, content);
        on_disk[rel_path] = content;
    }
    fs::path ready_dir = temp_dir("watch_ready");
    pid_t first = start_child(ready_dir / "first");
    ASSERT_GT(first, 0);
    ASSERT_TRUE(eventually([&] { return rows() >= DOCUMENTS / 4; }, std::chrono::seconds(300)));
    kill_child(first);

    pid_t second = start_child(ready_dir / "second");
    ASSERT_GT(second, 0);
    EXPECT_TRUE(eventually([&] { return converged(on_disk); }, std::chrono::seconds(300)))
        << rows() << " rows; git status:\n"
        << git(folder, {"status", "--porcelain"}).second;
    EXPECT_EQ(lines(git(folder, {"ls-tree", "-r", "--name-only", "HEAD"}).second).size(),
              static_cast<std::size_t>(DOCUMENTS));
    kill_child(second);
}

// Whether this account may make a user and mount namespace, in which it can mount a small
// tmpfs of its own: the one way to fill a real file system without privileges.
bool user_namespaces_work() {
    pid_t pid = -1;
    std::vector<std::string> arguments{"unshare", "-Urm", "true"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Fills the file system holding `folder` with one file until a write fails for lack of space.
void fill(const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    const std::string chunk(4096, 'f');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
    }
}

// The project lives on a small tmpfs that only the watching child sees (its own mount
// namespace); this test reaches it through /proc/{pid}/root. With the disk full the commit
// fails for real with ENOSPC; once space is freed the waiting file is committed, without a
// restart.
TEST_F(WatchKill, AFileWaitingForDiskSpaceIsCommittedOnceSpaceIsFreed) {
    if (!user_namespaces_work())
        GTEST_SKIP() << "this machine gives no user namespaces to mount a small tmpfs";
    fs::path ready_dir = temp_dir("watch_ready");
    pid_t child = start_child(ready_dir / "child",
                              {"unshare", "-Urm", "sh", "-c",
                               "mount -t tmpfs -o size=2m tmpfs \"$0\" && exec \"$@\"", folder.string()},
                              {std::string(CHILD_REPOSITORY) + "=" + folder.string()});
    ASSERT_GT(child, 0);
    const fs::path seen = fs::path("/proc/" + std::to_string(child) + "/root") / folder.relative_path();
    write_file(seen / "first.md", "first\n");
    ASSERT_TRUE(eventually([&] { return indexed_as("first.md", "first\n"); }));

    write_file(seen / ".git" / "reserve", std::string(8192, 'r'));
    fill(seen / ".git" / "filler");
    fs::remove(seen / ".git" / "reserve");
    const std::string content = page("01J000000000000000000FULL1", "Full");
    write_file(seen / "doc.md", content);
    ASSERT_EQ(read_file(seen / "doc.md"), content);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(indexed_as("doc.md", content));
    EXPECT_EQ(committed("doc.md", seen), std::nullopt);

    fs::remove(seen / ".git" / "filler");
    EXPECT_TRUE(eventually([&] { return indexed_as("doc.md", content); }));
    EXPECT_EQ(committed("doc.md", seen), content);
    EXPECT_EQ(committed("first.md", seen), "first\n");
    kill_child(child);
}

// The size of a burst of documents: PELKO_BURST_DOCUMENTS when it is set, else `usual`.
int killed_burst_size(int usual) {
    const char* asked = std::getenv("PELKO_BURST_DOCUMENTS");
    return asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : usual;
}

class WatchKillBurst : public WatchKill {
protected:
    // Writes `count` documents, each with its page, a hundred to a folder.
    void write_pages(int count) {
        for (int i = 0; i < count; ++i) {
            std::string rel_path = "b" + std::to_string(i / 100) + "/n" + std::to_string(i % 100) + ".md";
            std::string id = std::to_string(i);
            id.insert(0, 6 - id.size(), '0');
            std::string content = page("01J0000000000000000K" + id, "Killed " + std::to_string(i));
            write_file(folder / rel_path, content);
            on_disk[rel_path] = content;
        }
    }

    // Starts a second watcher: every document ends committed, indexed and with its page.
    void expect_all_pages_after_a_restart(const fs::path& ready) {
        pid_t second = start_child(ready);
        ASSERT_GT(second, 0);
        const auto expected = static_cast<std::int64_t>(on_disk.size());
        EXPECT_TRUE(eventually([&] { return converged(on_disk) && pages() == expected; }, std::chrono::seconds(600)))
            << rows() << " rows, " << pages() << " pages; git status:\n"
            << git(folder, {"status", "--porcelain"}).second;
        kill_child(second);
    }

    std::int64_t pages() const {
        db::Lease connection = pool.acquire();
        return connection->exec(R"(select count(*) from pages where project_id = $1)", {db::param(project.id)})
            .int64(0, 0);
    }

    // The commits of the project's history.
    long history() const {
        auto [status, out] = git(folder, {"rev-list", "--count", "HEAD"});
        return status == 0 ? std::atol(out.c_str()) : 0;
    }

    std::map<std::string, std::string> on_disk;
};

// A burst of documents, the watcher killed while it commits them, then a restart: every
// document ends committed, indexed and with its page, however far the killed run got with it
// (committed without a row, a row without its page).
TEST_F(WatchKillBurst, DocumentsOfABurstCutByAKillAllGetTheirPagesAfterARestart) {
    const int burst = killed_burst_size(1'000);
    fs::path ready_dir = temp_dir("watch_ready");
    pid_t first = start_child(ready_dir / "first");
    ASSERT_GT(first, 0);
    write_pages(burst);
    ASSERT_TRUE(
        eventually([&] { return rows() >= static_cast<std::size_t>(burst) / 4; }, std::chrono::seconds(300)));
    kill_child(first);
    expect_all_pages_after_a_restart(ready_dir / "second");
}

// A run writes the rows of the documents it published while it commits the next ones: the watcher
// killed while the history holds documents whose rows are still being written, then a restart,
// and every document ends committed, indexed and with its page.
TEST_F(WatchKillBurst, KilledWhileTheRowsOfPublishedCommitsAreWrittenLosesNoDocument) {
    const int burst = killed_burst_size(3'000);
    fs::path ready_dir = temp_dir("watch_ready");
    const long before = history();
    const std::size_t rows_before = rows();
    pid_t first = start_child(ready_dir / "first");
    ASSERT_GT(first, 0);
    write_pages(burst);
    ASSERT_TRUE(eventually(
        [&] {
            const long published = history() - before;
            return published > 20 && static_cast<std::size_t>(published) > rows() - rows_before + 20;
        },
        std::chrono::seconds(300)))
        << "the rows never fell behind the history";
    kill_child(first);
    expect_all_pages_after_a_restart(ready_dir / "second");
}

}  // namespace
}  // namespace pelko::test::watch
