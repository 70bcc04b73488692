// Time to find the documents whose bodies hold a word: `search_doc_bodies` over the indexed
// project of the index benchmark (10,000 documents), against `rg -l -i` for the same word over
// the same folder in the same run. One document in a hundred holds the word.
//
// With PELKO_BENCH_TINY set the project has 50 documents; PELKO_BENCH_DOCUMENTS=N asks for N.
// Run it as an unprivileged user (PostgreSQL refuses root). Each side runs a number of times and
// the medians of its runs count; the last line is `ratio=…`: the median search over the median
// ripgrep, and the line before it `cpu_ratio=…`: the median processor time of a search (this process's and
// the database server's) over that of a ripgrep run (every thread of it).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "../common/doc_tree.hpp"
#include "../common/ratio.hpp"
#include "../common/server.hpp"
#include "core/db.hpp"
#include "index/reindex.hpp"
#include "platform/process.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"
#include "wiki/tree.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

constexpr const char* WORD = "zephyr";
constexpr int MARK_EVERY = 100;
// Not a multiple of RECORD_EVERY: the marked documents are plain pages, which the search finds
// (collection records never match).
constexpr int MARK_AT = 5;

int runs() { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 3 : 30; }

struct SearchedProject {
    std::unique_ptr<bench::TreeProject> tree;
    std::size_t marked = 0;
};

// The index benchmark's tree with the word written into one document in a hundred, committed
// and indexed from HEAD.
SearchedProject* project() {
    static std::unique_ptr<SearchedProject> made = [] {
        auto built = std::make_unique<SearchedProject>();
        const int documents = bench::document_count();
        built->tree = bench::make_tree_project("bench_search", documents, [&](const fs::path& root) {
            for (int index = MARK_AT; index < documents; index += MARK_EVERY) {
                std::ofstream(root / bench::document_path(index), std::ios::app)
                    << "\nA " << WORD << " was seen here.\n";
                ++built->marked;
            }
        });
        watcher::reindex_from_head(built->tree->pool, built->tree->workspace, built->tree->project);
        bench::count_test_server();
        return built;
    }();
    return made.get();
}

bench::Cost search_runs;
bench::Cost ripgrep_runs;

void BM_SearchDocBodies(benchmark::State& state) {
    SearchedProject* searched = nullptr;
    try {
        searched = project();
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
        return;
    }
    for (auto _ : state) {
        try {
            std::vector<std::string> found;
            const bench::Cost run = bench::cost_of([&] {
                found = wiki::search_doc_bodies(searched->tree->pool, searched->tree->project.id, WORD);
            });
            if (found.size() != searched->marked) {
                state.SkipWithError(fmt::format("found {} of {}", found.size(), searched->marked).c_str());
                break;
            }
            state.SetIterationTime(run.wall);
            bench::keep_fastest(search_runs, run);
        } catch (const std::exception& e) {
            state.SkipWithError(full_message(e).c_str());
            break;
        }
    }
    state.counters["matches"] = static_cast<double>(searched->marked);
}

void BM_RipgrepFilesWithMatches(benchmark::State& state) {
    SearchedProject* searched = nullptr;
    try {
        searched = project();
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
        return;
    }
    process::Spec spec;
    spec.argv = {"/usr/bin/rg", "-l", "-i", WORD, searched->tree->root.string()};
    spec.stderr_stream = process::Stream::Null;
    for (auto _ : state) {
        process::Result result;
        const bench::Cost run = bench::cost_of([&] { result = process::run(spec); });
        std::size_t lines = 0;
        std::istringstream out(result.out);
        for (std::string line; std::getline(out, line);) ++lines;
        if (!result.succeeded() || lines != searched->marked) {
            state.SkipWithError(
                fmt::format("rg exited {} with {} of {} files", result.exit_code, lines, searched->marked)
                    .c_str());
            break;
        }
        state.SetIterationTime(run.wall);
        bench::keep_fastest(ripgrep_runs, run);
    }
}

BENCHMARK(BM_SearchDocBodies)->UseManualTime()->Iterations(runs())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RipgrepFilesWithMatches)->UseManualTime()->Iterations(runs())->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fmt::print("search={:.3f}ms ripgrep={:.3f}ms\n", pelko::bench::medians(pelko::search_runs).wall * 1000,
               pelko::bench::medians(pelko::ripgrep_runs).wall * 1000);
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::search_runs),
                                      pelko::bench::medians(pelko::ripgrep_runs), 0, "", 3);
}
