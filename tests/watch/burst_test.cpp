#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "index/watch.hpp"
#include "support/git_cli.hpp"
#include "watch/world.hpp"

namespace pelko::test::watch {
namespace {

// Documents of a burst: `usual` by default so the suite stays quick; PELKO_BURST_DOCUMENTS=10000
// asks for the full burst.
int burst_size(int usual) {
    if (const char* asked = std::getenv("PELKO_BURST_DOCUMENTS")) {
        const int documents = std::atoi(asked);
        if (documents > 0) return documents;
    }
    return usual;
}

// Long enough for the full burst on a loaded machine.
constexpr std::chrono::minutes BURST_DEADLINE{10};

class Burst : public World {
protected:
    // Writes `documents` pages at once, a hundred to a folder, and remembers them.
    void write_burst(int documents) {
        for (int i = 0; i < documents; ++i) {
            const std::string rel_path = fmt::format("b{:03}/n{:03}.md", i / 100, i % 100);
            const std::string content =
                page(fmt::format("01J0000000000000000B{:06}", i), fmt::format("Burst {}", i));
            write_file(folder / rel_path, content);
            on_disk[rel_path] = content;
        }
    }

    // Counts of what stands now: rows with their commit and bytes as on disk, and pages.
    std::pair<std::size_t, std::size_t> indexed_and_pages() const {
        db::Lease connection = pool.acquire();
        db::Result result = connection->exec(
            R"(select f.rel_path, f.content_hash, f.last_commit is not null, exists (select 1 from pages p where p.file_id = f.id) from files f where f.project_id = $1)",
            {db::param(project.id)});
        std::size_t indexed = 0;
        std::size_t pages = 0;
        for (int row = 0; row < result.rows(); ++row) {
            auto it = on_disk.find(result.text(row, 0));
            if (it == on_disk.end() || !result.boolean(row, 2)) continue;
            if (result.text(row, 1) != sha256(it->second)) continue;
            ++indexed;
            pages += result.boolean(row, 3) ? 1 : 0;
        }
        return {indexed, pages};
    }

    bool all_indexed() const {
        auto [indexed, pages] = indexed_and_pages();
        return indexed == on_disk.size() && pages == on_disk.size();
    }

    // Every burst file is in HEAD with the bytes on disk, and git sees nothing left to commit.
    void expect_committed() {
        auto [status, out] = git(folder, {"status", "--porcelain"});
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, "");
        std::vector<std::string> tracked = lines(git(folder, {"ls-files"}).second);
        std::erase(tracked, MARKER);
        EXPECT_EQ(tracked.size(), on_disk.size());
        for (const std::string& rel_path : {on_disk.begin()->first, on_disk.rbegin()->first}) {
            EXPECT_EQ(committed(rel_path), on_disk[rel_path]) << rel_path;
        }
    }

    std::map<std::string, std::string> on_disk;
};

TEST_F(Burst, EveryDocumentOfABurstIsCommittedAndIndexed) {
    start_watching();
    write_burst(burst_size(2'000));
    ASSERT_TRUE(eventually([&] { return all_indexed(); }, BURST_DEADLINE))
        << indexed_and_pages().first << " of " << on_disk.size() << " indexed";
    expect_committed();
}

// What agent CLIs and users do all the time in a project folder: `git status` takes
// `.git/index.lock` to refresh the index while the watcher commits.
TEST_F(Burst, ABurstBesideARunningGitStatusAndLogLosesNothing) {
    start_watching();
    std::atomic<bool> stop{false};
    std::atomic<int> runs{0};
    std::thread git_loop([&] {
        while (!stop) {
            run_git({"-C", folder.string(), "status", "--short"});
            run_git({"-C", folder.string(), "log", "-3", "--oneline"});
            ++runs;
        }
    });
    // Smaller by default: every `git status` holds the index lock the commits need.
    write_burst(burst_size(500));
    const bool converged = eventually([&] { return all_indexed(); }, BURST_DEADLINE);
    stop = true;
    git_loop.join();
    ASSERT_TRUE(converged) << indexed_and_pages().first << " of " << on_disk.size() << " indexed";
    EXPECT_GT(runs.load(), 0);
    expect_committed();
}

}  // namespace
}  // namespace pelko::test::watch
