// Time to build the index of a project from its repository: a generated project of 10,000
// documents (front matter, wikilinks, a collection with records and a view) is committed, then
// indexed from HEAD into empty tables. Beside it, `git add -A` and `git commit` of the same tree
// on the same machine, as the yardstick of what reading and hashing the tree costs at all.
//
// With PELKO_BENCH_TINY set the project has 50 documents, so CI proves the benchmark works in
// seconds; PELKO_BENCH_DOCUMENTS=N asks for N documents instead (a size between the two), and
// PELKO_BENCH_RUNS=N for N rounds. Each side's memory peak is printed above the ratios. Run it as an
// unprivileged user (PostgreSQL refuses root). The two sides take turns, one run each, for five
// rounds, so that neither a cold first run nor a busy spell of the machine decides the figure. Each
// side's processor time counts every thread of this process but the memory sampler's, the git
// commands it waited for and the database server's processes: the rebuild's work is mostly the
// server's. Before each rebuild the tables are emptied and vacuumed, so that no run inherits the
// dead rows of the one before it or the server's clean-up of them. The last two lines are
// `cpu_ratio=…` and `ratio=…`: the median processor time and the median wall time of the rebuilds
// over those of the git runs, as a user's machine runs them rather than at each side's luckiest. A
// full-size run whose wall ratio or processor ratio is above 1 exits non-zero (a tiny one proves
// only that it works, and its processor times are not judged).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "../common/cpu.hpp"
#include "../common/doc_tree.hpp"
#include "../common/memory.hpp"
#include "../common/ratio.hpp"
#include "../common/turns.hpp"
#include "core/db.hpp"
#include "index/reindex.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

using bench::commit_tree;
using bench::document_count;
using bench::generate_tree;
using bench::git;

using IndexedProject = bench::TreeProject;

std::unique_ptr<IndexedProject> make_project(int documents) {
    return bench::make_tree_project("bench_index", documents);
}

void empty_index(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view DELETE_LINKS_SQL = R"(delete from links where project_id = $1)";
    static constexpr std::string_view DELETE_COLLECTIONS_SQL =
        R"(delete from collections where project_id = $1)";
    // The pages rows go with their files rows.
    static constexpr std::string_view DELETE_FILES_SQL = R"(delete from files where project_id = $1)";
    // The deleted rows stay in the tables and their indexes until a vacuum: a rebuild run over them
    // would check every unique key against the dead row of the same key and add each lexeme of the
    // search index beside the dead rows' entries, and the server's own vacuum of them would land in
    // whichever side's run it fell in. The tables are emptied as a project's first indexing finds
    // them, so each run measures the rebuild alone.
    static constexpr std::string_view VACUUM_SQL =
        R"(vacuum files, pages, links, collections, views, page_names)";
    db::Lease connection = pool.acquire();
    connection->exec(DELETE_LINKS_SQL, {db::param(project_id)});
    connection->exec(DELETE_COLLECTIONS_SQL, {db::param(project_id)});
    connection->exec(DELETE_FILES_SQL, {db::param(project_id)});
    connection->exec(VACUUM_SQL);
}

// The most the rebuild's wall time and processor time may be, as multiples of git's.
constexpr double AIM = 1.0;

// Each side's runs so far (bench::keep_fastest), for the medians of the ratio lines.
bench::Cost rebuild_runs;
bench::Cost git_runs;
// Each side's largest memory peak (memory.hpp).
double rebuild_peak = 0;
double git_peak = 0;

// The cost of one run of `body`, the database server's processes included and the memory
// sampler's own processor time left out.
template <class Body>
bench::Cost measured(bench::PeakMemory& memory, Body&& body) {
    return bench::cost_beside(memory, body, {bench::postmaster_pid(test::cluster().settings().data_dir)});
}

std::unique_ptr<IndexedProject> PROJECT;

void BM_ReindexFromHeadIntoEmptyTables(benchmark::State& state) {
    const int documents = document_count();
    try {
        if (!PROJECT) PROJECT = make_project(documents);
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
        return;
    }
    IndexedProject& project = *PROJECT;
    std::size_t files = 0;
    for (auto _ : state) {
        try {
            empty_index(project.pool, project.project.id);
            bench::PeakMemory memory;
            const bench::Cost run = measured(memory, [&] {
                files = watcher::reindex_from_head(project.pool, project.workspace, project.project);
            });
            rebuild_peak = std::max(rebuild_peak, memory.stop());
            state.SetIterationTime(run.wall);
            keep_fastest(rebuild_runs, run);
        } catch (const std::exception& e) {
            state.SkipWithError(full_message(e).c_str());
            break;
        }
    }
    state.counters["documents"] = documents;
    state.counters["files"] = static_cast<double>(files);
    state.counters["files_per_second"] =
        benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GitAddAndCommitOfTheSameTree(benchmark::State& state) {
    const int documents = document_count();
    static fs::path root;
    try {
        if (root.empty()) {
            root = test::temp_dir("bench_git") / "tree";
            generate_tree(root, documents);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
        return;
    }
    for (auto _ : state) {
        try {
            // A new repository each time, so every iteration hashes and writes the whole tree.
            std::error_code ignored;
            fs::remove_all(root / ".git", ignored);
            git(root, {"init", "-q"});
            // Without the repack git starts in the background after a commit of thousands of
            // objects: it would run beside the next measurement and hold the folder the next
            // round removes.
            git(root, {"config", "gc.auto", "0"});
            bench::PeakMemory memory;
            const bench::Cost run = measured(memory, [&] { commit_tree(root); });
            git_peak = std::max(git_peak, memory.stop());
            state.SetIterationTime(run.wall);
            keep_fastest(git_runs, run);
        } catch (const std::exception& e) {
            state.SkipWithError(full_message(e).c_str());
            break;
        }
    }
    state.counters["documents"] = documents;
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pelko::bench::register_turns("BM_ReindexFromHeadIntoEmptyTables",
                                 pelko::BM_ReindexFromHeadIntoEmptyTables, "BM_GitAddAndCommitOfTheSameTree",
                                 pelko::BM_GitAddAndCommitOfTheSameTree, 5, 1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    pelko::PROJECT.reset();
    const pelko::bench::Cost rebuild = pelko::bench::medians(pelko::rebuild_runs);
    const pelko::bench::Cost git = pelko::bench::medians(pelko::git_runs);
    std::printf(
        "rebuild %.3f s (%.3f s processor), git add and commit %.3f s (%.3f s processor), medians of %zu "
        "and %zu runs, %d documents\n",
        rebuild.wall, rebuild.cpu, git.wall, git.cpu, pelko::rebuild_runs.wall_runs.size(),
        pelko::git_runs.wall_runs.size(), pelko::bench::document_count());
    pelko::bench::print_memory_peaks("rebuild", pelko::rebuild_peak, "git add and commit", pelko::git_peak);
    return pelko::bench::print_ratios(rebuild, git, pelko::bench::aim_above_tiny(pelko::AIM),
                                      " (rebuild / git add and commit; aim at most 1.00)");
}
