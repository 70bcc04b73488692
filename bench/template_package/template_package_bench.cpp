// Time of loading and validating a template package at its limits: 2,000 content files of some
// 50 MiB in all (documents, a collection's schema and records), every file walked, examined and
// read by its role. Beside it, the anchor: a plain recursive walk reading the same files whole, the
// two taking turns in the same run. Loading should cost at most twice the anchor.
//
// With PELKO_BENCH_TINY set the package holds 200 files, so CI proves the benchmark works in
// seconds. The last line is `ratio=…`: the median load over the median walk of this process.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../common/fastest.hpp"
#include "../common/ratio.hpp"
#include "../common/turns.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "templates/templates.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

bool tiny() { return std::getenv("PELKO_BENCH_TINY") != nullptr; }

constexpr int RECORDS = 19;
constexpr std::size_t DOCUMENT_BYTES = 26'000;

// A document of prose lines, about DOCUMENT_BYTES long, with front matter.
std::string document(int number) {
    std::string text = fmt::format("---\nid: DOC{}\ntitle: Note {}\n---\n\n", number, number);
    while (text.size() + 80 < DOCUMENT_BYTES)
        text +=
            fmt::format("Line {} of note {}: plans, decisions and what comes next.\n", text.size(), number);
    return text;
}

struct Setup {
    fs::path root;
    std::size_t files = 0;
    std::uintmax_t bytes = 0;
};

Setup& setup() {
    static Setup made = [] {
        Setup s;
        s.root = test::temp_dir("bench_template_package") / "package";
        test::write_file(s.root / "template.json", R"({"slug":"bench","name":"Bench","version":"1"})");
        const fs::path content = s.root / "content";
        test::write_file(content / "tasks" / "_collection.yaml",
                         "name: Tasks\nfields:\n  - name: status\n    type: string\n");
        for (int i = 0; i < RECORDS; ++i)
            test::write_file(content / "tasks" / "records" / fmt::format("r{}.md", i),
                             fmt::format("---\nid: R{}\nstatus: open\n---\nRecord {}\n", i, i));
        const int documents = (tiny() ? 200 : 2000) - RECORDS - 1;
        for (int i = 0; i < documents; ++i)
            test::write_file(content / fmt::format("docs{}", i / 100) / fmt::format("d{}.md", i),
                             document(i));
        for (const auto& entry : fs::recursive_directory_iterator(content)) {
            if (!entry.is_regular_file()) continue;
            ++s.files;
            s.bytes += entry.file_size();
        }
        if (s.files > templates::MAX_CONTENT_FILES || s.bytes > templates::MAX_CONTENT_BYTES)
            throw Error("the bench package is past the limits");
        return s;
    }();
    return made;
}

// The anchor: every content file found by a recursive walk and read whole by the same reader.
std::uintmax_t read_all_plainly(const fs::path& content) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(content)) {
        if (entry.is_regular_file()) bytes += atomic_file::read_contents(entry.path()).size();
    }
    return bytes;
}

bench::Cost load_runs;
bench::Cost walk_runs;

template <class Work>
void run_turn(benchmark::State& state, bench::Cost& runs, Work work) {
    try {
        const Setup& s = setup();
        bench::time_each_run(state, runs, [&] { work(s); });
        state.counters["files"] = static_cast<double>(s.files);
        state.counters["bytes"] = static_cast<double>(s.bytes);
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
    }
}

void BM_LoadPackage(benchmark::State& state) {
    run_turn(state, load_runs, [](const Setup& s) {
        benchmark::DoNotOptimize(templates::load_package(s.root).manifest.slug.size());
    });
}

void BM_PlainWalkReadingTheSameFiles(benchmark::State& state) {
    run_turn(state, walk_runs, [](const Setup& s) {
        if (read_all_plainly(s.root / "content") != s.bytes) throw Error("the walk read other bytes");
    });
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pelko::bench::register_turns("BM_LoadPackage", pelko::BM_LoadPackage, "BM_PlainWalkReadingTheSameFiles",
                                 pelko::BM_PlainWalkReadingTheSameFiles, 5, pelko::tiny() ? 2 : 5);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fmt::print("package of {} files, {} bytes: load {:.1f} ms, plain walk {:.1f} ms (medians of each)\n",
               pelko::setup().files, pelko::setup().bytes,
               pelko::bench::medians(pelko::load_runs).wall * 1000,
               pelko::bench::medians(pelko::walk_runs).wall * 1000);
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::load_runs),
                                      pelko::bench::medians(pelko::walk_runs));
}
