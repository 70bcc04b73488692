// Time to find the documents whose bodies hold a word: `search_doc_bodies` over the indexed
// project of the index benchmark (10,000 documents), against `rg -l -i` for the same word over
// the same folder in the same run. One document in a hundred holds the word.
//
// With PELKO_BENCH_TINY set the project has 50 documents; PELKO_BENCH_DOCUMENTS=N asks for N.
// Run it as an unprivileged user (PostgreSQL refuses root). Each side runs a number of times and
// its fastest run counts; the last line is `ratio=…`: the fastest search over the fastest ripgrep.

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
        return built;
    }();
    return made.get();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double fastest_search = 0;
double fastest_ripgrep = 0;

void keep_fastest(double& fastest, double seconds) {
    if (fastest == 0 || seconds < fastest) fastest = seconds;
}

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
            const auto start = std::chrono::steady_clock::now();
            const std::vector<std::string> found =
                wiki::search_doc_bodies(searched->tree->pool, searched->tree->project.id, WORD);
            const double seconds = seconds_since(start);
            if (found.size() != searched->marked) {
                state.SkipWithError(fmt::format("found {} of {}", found.size(), searched->marked).c_str());
                break;
            }
            state.SetIterationTime(seconds);
            keep_fastest(fastest_search, seconds);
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
        const auto start = std::chrono::steady_clock::now();
        const process::Result result = process::run(spec);
        const double seconds = seconds_since(start);
        std::size_t lines = 0;
        std::istringstream out(result.out);
        for (std::string line; std::getline(out, line);) ++lines;
        if (!result.succeeded() || lines != searched->marked) {
            state.SkipWithError(
                fmt::format("rg exited {} with {} of {} files", result.exit_code, lines, searched->marked)
                    .c_str());
            break;
        }
        state.SetIterationTime(seconds);
        keep_fastest(fastest_ripgrep, seconds);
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
    if (pelko::fastest_search > 0 && pelko::fastest_ripgrep > 0) {
        fmt::print("search={:.3f}ms ripgrep={:.3f}ms\n", pelko::fastest_search * 1000,
                   pelko::fastest_ripgrep * 1000);
        fmt::print("ratio={:.3f}\n", pelko::fastest_search / pelko::fastest_ripgrep);
    } else {
        fmt::print("ratio=unknown\n");
    }
    return 0;
}
