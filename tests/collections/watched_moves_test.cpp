#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "index/watch.hpp"
#include "index/watcher.hpp"
#include "index/watcher_commit.hpp"
#include "support/files.hpp"
#include "world.hpp"

namespace pelko {
namespace watched_moves_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

constexpr std::chrono::seconds DEADLINE{60};

// Whether the thread `tid` of this process sleeps in a futex wait on `word`. The repository lock
// is a plain mutex whose futex word is its first byte, so this tells a writer that waits for the
// lock from one that is busy elsewhere.
bool waits_on(pid_t tid, const void* word) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::uintptr_t first = 0;
    if (!(in >> number >> std::hex >> first)) return false;
    return number == SYS_futex && first == reinterpret_cast<std::uintptr_t>(word);
}

// The regular files below the project folder outside the repository, sorted.
Strings files_below(const fs::path& root) {
    Strings paths;
    for (auto it = fs::recursive_directory_iterator(root); it != decltype(it)(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
        } else if (it->is_regular_file()) {
            paths.push_back(fs::relative(it->path(), root).string());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The collection "tasks" in a project the live watcher watches. Its tasks are detached and may
// outlive the test, so the handle they keep is never freed; the watcher itself stops with the
// test.
class WatchedMoves : public test::CollectionWorld {
protected:
    void SetUp() override {
        CollectionWorld::SetUp();
        ok("create_collection", args({{"name", "Tasks"}}));
        watching->manage(registry_of_watchers);
        // The start-up sweeps commit the marker: once it is indexed, only the live watcher acts.
        test::write_file(root / "started.txt", "started");
        watcher::ensure_watcher(*watching, pool, workspace_id);
        ASSERT_TRUE(indexed("started.txt"));
    }

    void TearDown() override { registry_of_watchers->remove(workspace_id); }

    Json coll(Json extra = Json::object()) const {
        extra["collRel"] = "tasks";
        return args(std::move(extra));
    }

    bool indexed(const std::string& rel_path) const {
        return test::eventually(
            [&] {
                auto file = watcher::get_indexed_file(pool, project.id, rel_path);
                return file && file->last_commit;
            },
            DEADLINE);
    }

    // The commits made since the history had `before` of them, oldest first.
    Strings commits_since(std::size_t before) const {
        Strings subjects = log();
        subjects.resize(subjects.size() - before);
        return {subjects.rbegin(), subjects.rend()};
    }

    App* watching = new App();
    std::shared_ptr<watcher::WatcherRegistry> registry_of_watchers =
        std::make_shared<watcher::WatcherRegistry>();
};

// A record's file given a new name is moved under the project's repository lock: while the lock
// is held elsewhere (the watcher committing another file), the writer waits before it changes
// any file, so the watcher never sees the new file before the move is committed and never
// commits it as an update and the old one as a removal.
TEST_F(WatchedMoves, ARecordRenamedOrPromotedBesideTheWatcherIsCommittedAsOneMove) {
    struct Case {
        std::string command;
        Json extra;
        std::string moved_to;
    };
    const std::vector<Case> cases = {
        {"rename_record", {{"newTitle", "Beta"}}, "tasks/records/beta.md"},
        {"write_record", {{"data", Json::object()}, {"title", "Gamma"}}, "tasks/records/gamma.md"},
        {"promote_member_to_doc", {{"destDir", ""}}, "alpha-3.md"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ++n;
        const std::string title = "Alpha " + std::to_string(n);
        const std::string id = ok("create_record", coll())["rec_id"];
        ok("rename_record", coll({{"recId", id}, {"newTitle", title}}));
        const std::string from = "tasks/records/alpha-" + std::to_string(n) + ".md";
        ASSERT_TRUE(fs::exists(root / from));
        ASSERT_TRUE(indexed(from));
        const std::size_t before = log().size();
        const Strings on_disk = files_below(root);

        // The lock is held here as the watcher holds it while it commits another file.
        watcher::RepoLock lock = watcher::repo_lock(project.id);
        std::unique_lock held(*lock);
        std::atomic<pid_t> tid{0};
        ipc::Answer answer;
        Json call_args = coll(c.extra);
        call_args["recId"] = id;
        std::thread writer([&] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            answer = call(c.command, call_args);
        });
        const bool waiting =
            test::eventually([&] { return tid != 0 && waits_on(tid, lock.get()); }, DEADLINE);
        EXPECT_TRUE(waiting);
        EXPECT_EQ(files_below(root), on_disk);
        held.unlock();
        writer.join();
        ASSERT_TRUE(answer.ok) << answer.value;

        EXPECT_FALSE(fs::exists(root / from));
        ASSERT_TRUE(indexed(c.moved_to));
        // A file written after the move is committed once the watcher has handed out every
        // change it saw before it.
        const std::string later = "later-" + std::to_string(n) + ".md";
        test::write_file(root / later, "later");
        ASSERT_TRUE(indexed(later));
        EXPECT_EQ(commits_since(before),
                  (Strings{"pelko: move " + from + " -> " + c.moved_to, "pelko: update " + later}));
        EXPECT_FALSE(watcher::get_indexed_file(pool, project.id, from));
        // The document keeps its page, now at the new path.
        EXPECT_EQ(db::Lease(pool.acquire())
                      ->exec(R"(select rel_path from pages where project_id = $1 and doc_id = $2)",
                             {db::param(project.id), db::param(id)})
                      .get(0, 0),
                  c.moved_to);
    }
}

}  // namespace watched_moves_test
}  // namespace pelko
