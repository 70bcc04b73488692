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
    void write_burst(int documents, int from = 0) {
        for (int i = from; i < from + documents; ++i) {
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

    // Every burst file (and `others` more) is in HEAD with the bytes on disk, and git sees nothing
    // left to commit.
    void expect_committed(std::size_t others = 0) {
        // The index file is written when the run of commits lets the repository lock go, a moment
        // after the last row.
        std::pair<int, std::string> status;
        eventually(
            [&] {
                return (status = git(folder, {"status", "--porcelain"})) == std::pair(0, std::string());
            },
            std::chrono::seconds(10));
        EXPECT_EQ(status.first, 0);
        EXPECT_EQ(status.second, "");
        std::vector<std::string> tracked = lines(git(folder, {"ls-files"}).second);
        std::erase(tracked, MARKER);
        EXPECT_EQ(tracked.size(), on_disk.size() + others);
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

// The watcher takes the changes of a burst one after another under one hold of the repository
// lock; what takes that lock itself must still get it: removals, and the repair of a collection's
// records once its schema is committed (it drops the key the schema does not know).
TEST_F(Burst, RemovalsAndACollectionSchemaAmidABurstAreCarriedOut) {
    start_watching();
    // The record stands indexed before its collection exists, so the schema's commit has an
    // orphan to repair.
    const fs::path ada = folder / "people" / "records" / "ada.md";
    write_and_wait("people/records/ada.md",
                   "---\nid: 01J000000000000000000ADA01\ntitle: Ada\nrole: lead\nstale: old\n---\n\nAda.\n");
    write_burst(100);
    ASSERT_TRUE(eventually([&] { return all_indexed(); }, BURST_DEADLINE));

    for (int i = 0; i < 20; ++i) {
        const std::string gone = fmt::format("b000/n{:03}.md", i);
        fs::remove(folder / gone);
        on_disk.erase(gone);
    }
    write_file(folder / "people" / "_collection.yaml",
               "name: People\nfields:\n  - name: role\n    type: text\n");
    write_burst(300, 100);

    auto first_folder_rows = [&] {
        db::Lease connection = pool.acquire();
        return connection
            ->exec(R"(select count(*) from files where project_id = $1 and rel_path like 'b000/%')",
                   {db::param(project.id)})
            .int64(0, 0);
    };
    ASSERT_TRUE(eventually(
        [&] {
            return all_indexed() && first_folder_rows() == 80 &&
                   read_file(ada).find("stale") == std::string::npos;
        },
        BURST_DEADLINE))
        << indexed_and_pages().first << " of " << on_disk.size() << " indexed, " << first_folder_rows()
        << " rows in b000, ada: " << read_file(ada);
    expect_committed(2);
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
