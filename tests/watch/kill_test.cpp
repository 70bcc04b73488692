#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "index/watch.hpp"
#include "watch/world.hpp"

extern char** environ;

namespace pelko::test::watch {
namespace {

constexpr const char* CHILD_DATABASE = "PELKO_WATCH_CHILD_DATABASE";
constexpr const char* CHILD_WORKSPACE = "PELKO_WATCH_CHILD_WORKSPACE";
constexpr const char* CHILD_READY = "PELKO_WATCH_CHILD_READY";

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

    // Starts a watching child and waits until its watcher runs.
    pid_t start_child(const fs::path& ready) {
        std::vector<std::string> env_storage;
        for (char** entry = environ; *entry != nullptr; ++entry) env_storage.emplace_back(*entry);
        env_storage.push_back(std::string(CHILD_DATABASE) + "=" + database_url);
        env_storage.push_back(std::string(CHILD_WORKSPACE) + "=" + workspace.id);
        env_storage.push_back(std::string(CHILD_READY) + "=" + ready.string());
        std::vector<char*> envp;
        for (std::string& entry : env_storage) envp.push_back(entry.data());
        envp.push_back(nullptr);

        std::string exe = fs::read_symlink("/proc/self/exe").string();
        // The filter names this suite, so the environments (and with them the child) run.
        std::string filter = "--gtest_filter=WatchKill.*";
        std::vector<char*> argv{exe.data(), filter.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int failed = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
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

}  // namespace
}  // namespace pelko::test::watch
