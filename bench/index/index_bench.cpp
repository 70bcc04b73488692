// Time to build the index of a project from its repository: a generated project of 10,000
// documents (front matter, wikilinks, a collection with records and a view) is committed, then
// indexed from HEAD into empty tables. Beside it, `git add -A` and `git commit` of the same tree
// on the same machine, as the yardstick of what reading and hashing the tree costs at all.
//
// With PELKO_BENCH_TINY set the project has 50 documents, so CI proves the benchmark works in
// seconds; PELKO_BENCH_DOCUMENTS=N asks for N documents instead (a size between the two). Run it as an
// unprivileged user (PostgreSQL refuses root). One iteration by default; pass --benchmark_repetitions=N for a
// steadier figure. The last line is `ratio=…`: the fastest rebuild over the fastest git run of this
// same process.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "../common/doc_tree.hpp"
#include "../common/ratio.hpp"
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
    db::Lease connection = pool.acquire();
    connection->exec(DELETE_LINKS_SQL, {db::param(project_id)});
    connection->exec(DELETE_COLLECTIONS_SQL, {db::param(project_id)});
    connection->exec(DELETE_FILES_SQL, {db::param(project_id)});
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fastest run of each side so far, for the ratio line.
double fastest_rebuild = 0;
double fastest_git = 0;

void keep_fastest(double& fastest, double seconds) {
    if (fastest == 0 || seconds < fastest) fastest = seconds;
}

void BM_ReindexFromHeadIntoEmptyTables(benchmark::State& state) {
    const int documents = document_count();
    std::unique_ptr<IndexedProject> project;
    try {
        project = make_project(documents);
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
        return;
    }
    std::size_t files = 0;
    for (auto _ : state) {
        try {
            empty_index(project->pool, project->project.id);
            auto start = std::chrono::steady_clock::now();
            files = watcher::reindex_from_head(project->pool, project->workspace, project->project);
            const double seconds = seconds_since(start);
            state.SetIterationTime(seconds);
            keep_fastest(fastest_rebuild, seconds);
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
    fs::path root;
    try {
        root = test::temp_dir("bench_git") / "tree";
        generate_tree(root, documents);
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
            auto start = std::chrono::steady_clock::now();
            commit_tree(root);
            const double seconds = seconds_since(start);
            state.SetIterationTime(seconds);
            keep_fastest(fastest_git, seconds);
        } catch (const std::exception& e) {
            state.SkipWithError(full_message(e).c_str());
            break;
        }
    }
    state.counters["documents"] = documents;
}

BENCHMARK(BM_ReindexFromHeadIntoEmptyTables)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitAddAndCommitOfTheSameTree)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return pelko::bench::print_ratio(pelko::fastest_rebuild, pelko::fastest_git);
}
