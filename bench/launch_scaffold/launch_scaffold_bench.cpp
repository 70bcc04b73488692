// Time of the fallback scaffold's file writing for its largest template: the Overview, the
// collection with its schema, view and six records, and the app, each file made whole beside its
// place and renamed into it, every folder on the way reached without following links, into a
// fresh project folder. Beside it, the anchor: the same bytes to the same relative paths of a
// fresh folder of its own with plain mkdir, write and rename, the two taking turns in the same
// run. The scaffold should cost at most twice the anchor.
//
// With PELKO_BENCH_TINY set each turn writes a few scaffolds, so CI proves the benchmark works in
// seconds. The last line is `ratio=…`: the median scaffold over the median anchor of this same
// process.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../common/fastest.hpp"
#include "../common/plain_write.hpp"
#include "../common/ratio.hpp"
#include "../common/turns.hpp"
#include "project_agents/launch_scaffold.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using launch_scaffold::Template;

bool tiny() { return std::getenv("PELKO_BENCH_TINY") != nullptr; }

constexpr std::string_view CHALLENGE = "Publish a weekly newsletter and grow to 1,000 readers by the autumn";

void write_scaffold(const fs::path& folder, const Template& scaffold) {
    if (!launch_scaffold::write_overview(folder, scaffold, CHALLENGE)) throw Error("no overview written");
    if (launch_scaffold::write_collection(folder, scaffold).records != scaffold.records.size())
        throw Error("not every record written");
    const std::string collection = folder.filename().string() + "/Agent Assets/" + scaffold.collection_slug;
    if (!launch_scaffold::write_artifact(folder, scaffold, "shared", collection, CHALLENGE))
        throw Error("no app written");
}

// Every file below the folder by its relative path, and the folders, parents first.
struct Tree {
    std::vector<std::string> folders;
    std::map<std::string, std::string> files;
    std::size_t bytes = 0;
};

Tree read_tree(const fs::path& folder) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string rel = fs::relative(entry.path(), folder).string();
        if (entry.is_directory()) {
            tree.folders.push_back(rel);
        } else {
            tree.files[rel] = test::read_file(entry.path());
            tree.bytes += tree.files[rel].size();
        }
    }
    std::sort(tree.folders.begin(), tree.folders.end());
    return tree;
}

struct Setup {
    fs::path base;
    Template scaffold;
    std::string category;
    Tree tree;
};

// The template whose scaffold writes the most bytes, and that scaffold's tree.
Setup& setup() {
    static Setup made = [] {
        Setup s;
        s.base = test::temp_dir("bench_launch_scaffold");
        for (std::string_view category : launch_scaffold::CATEGORIES) {
            const Template scaffold =
                launch_scaffold::parse_template(launch_scaffold::template_text(category));
            const fs::path probe = s.base / ("probe-" + std::string(category));
            write_scaffold(probe, scaffold);
            Tree tree = read_tree(probe);
            if (tree.bytes > s.tree.bytes) {
                s.tree = std::move(tree);
                s.scaffold = scaffold;
                s.category = category;
            }
            fs::remove_all(probe);
        }
        return s;
    }();
    return made;
}

void write_plain(const fs::path& folder, const Tree& tree) {
    if (::mkdir(folder.c_str(), 0777) != 0) throw Error("mkdir the anchor's folder");
    for (const std::string& rel : tree.folders) {
        if (::mkdir((folder / rel).c_str(), 0777) != 0) throw Error("mkdir " + rel);
    }
    for (const auto& [rel, text] : tree.files) bench::plain_write_and_rename(folder / rel, text);
}

bench::Cost scaffold_runs;
bench::Cost anchor_runs;
int folder_number = 0;

// Each timed run writes `per_run` scaffolds into fresh folders; the folders go again untimed.
int per_run() { return tiny() ? 2 : 20; }

template <class Write>
void run_turn(benchmark::State& state, bench::Cost& runs, const char* kind, Write write) {
    try {
        Setup& s = setup();
        bench::time_each_run(
            state, runs,
            [&] {
                std::vector<fs::path> folders;
                for (int i = 0; i < per_run(); ++i)
                    folders.push_back(s.base / fmt::format("{}-{}", kind, ++folder_number));
                return folders;
            },
            [&](const std::vector<fs::path>& folders) {
                for (const fs::path& folder : folders) write(folder, s);
            },
            [&](const std::vector<fs::path>& folders) {
                if (read_tree(folders.front()).files.size() != s.tree.files.size())
                    state.SkipWithError("a folder does not hold the scaffold's files");
                for (const fs::path& folder : folders) fs::remove_all(folder);
            });
        state.counters["files"] = static_cast<double>(s.tree.files.size());
        state.counters["bytes"] = static_cast<double>(s.tree.bytes);
    } catch (const std::exception& e) {
        state.SkipWithError(full_message(e).c_str());
    }
}

void BM_ScaffoldFiles(benchmark::State& state) {
    run_turn(state, scaffold_runs, "scaffold",
             [](const fs::path& folder, const Setup& s) { write_scaffold(folder, s.scaffold); });
}

void BM_PlainWriteRenameSameBytes(benchmark::State& state) {
    run_turn(state, anchor_runs, "anchor",
             [](const fs::path& folder, const Setup& s) { write_plain(folder, s.tree); });
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pelko::bench::register_turns("BM_ScaffoldFiles", pelko::BM_ScaffoldFiles, "BM_PlainWriteRenameSameBytes",
                                 pelko::BM_PlainWriteRenameSameBytes, 5, pelko::tiny() ? 2 : 20);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fmt::print(
        "template {}: scaffold {:.3f} ms, plain mkdir, write and rename {:.3f} ms per {} folders (medians "
        "of each)\n",
        pelko::setup().category, pelko::bench::medians(pelko::scaffold_runs).wall * 1000,
        pelko::bench::medians(pelko::anchor_runs).wall * 1000, pelko::per_run());
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::scaffold_runs),
                                      pelko::bench::medians(pelko::anchor_runs));
}
