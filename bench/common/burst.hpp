#pragma once

// What the write-path benchmarks share: a managed project in a database of its own with the
// production background pool, documents written in bulk, the yardstick of a loop of `git add`
// and `git commit` of one file each on a copy of the same tree, and the figure printed last.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "identity/identity.hpp"
#include "platform/secret_store.hpp"
#include "ratio.hpp"
#include "server.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"
#include "workspace/workspace.hpp"

namespace pelko::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The watcher asks for the signed-in account, which lives in the desktop's secret store; a
// benchmark has no desktop session, so it runs with a store that holds no session (the local
// user of the project signs the commits).
class NoSecrets : public secret_store::SecretStore {
public:
    std::optional<std::string> load(std::string_view, std::string_view) override { return std::nullopt; }
    void save(std::string_view, std::string_view, std::string_view) override {}
    void remove(std::string_view, std::string_view) override {}
};

inline void use_no_secrets() { secret_store::set_current(std::make_shared<NoSecrets>()); }

inline bool tiny() { return std::getenv("PELKO_BENCH_TINY") != nullptr; }

// A size of the run: `full` by default, `small` with PELKO_BENCH_TINY, and PELKO_BENCH_DOCUMENTS=N
// asks for N instead (a size between the two, on a busy machine).
inline int size_of(int full, int small) {
    if (const char* asked = std::getenv("PELKO_BENCH_DOCUMENTS")) {
        const int documents = std::atoi(asked);
        if (documents > 0) return documents;
    }
    return tiny() ? small : full;
}

// The runs of a side: `full` by default, one with PELKO_BENCH_TINY, and PELKO_BENCH_RUNS=N asks for N
// (one run of each side is what a manual run at the largest sizes has time for).
inline int runs_of(int full) {
    if (const char* asked = std::getenv("PELKO_BENCH_RUNS")) {
        const int runs = std::atoi(asked);
        if (runs > 0) return runs;
    }
    return tiny() ? 1 : full;
}

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw Error("could not write " + path.string());
}

inline std::string document_path(int index) {
    return fmt::format("b{:03}/n{:03}.md", index / 100, index % 100);
}

// Documents [from, from + count) of the tree: a page each, a hundred to a folder.
inline void write_documents(const fs::path& root, int from, int count) {
    for (int index = from; index < from + count; ++index) {
        write_file(root / document_path(index),
                   fmt::format("---\nid: 01J0000000000000000B{:06}\ntitle: Document {}\n---\n\n"
                               "The quick brown fox jumps over the lazy dog, paragraph one of document {}.\n",
                               index, index, index));
    }
}

inline void git(const fs::path& root, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", root.string(), "-c", "user.name=Bench", "-c",
                               "user.email=bench@example.com", "-c", "commit.gpgsign=false"});
    auto [status, out] = test::run_git(args);
    if (status != 0) {
        throw Error(
            fmt::format("git {} exited with {}", fmt::join(args.begin() + 8, args.end(), " "), status));
    }
}

// One managed project in a fresh database, on the pool the watcher uses in production.
struct Project {
    db::Pool pool;
    identity::User author;
    workspace::Workspace workspace;
    workspace::Project project;
    fs::path root;
};

inline Project make_project(const std::string& name) {
    Project made;
    made.pool = db::connect_background(test::fresh_database_url(name));
    count_test_server();
    made.author = identity::get_or_create_identity(made.pool, "Bench", "bench@example.com");
    fs::path workspace_root = test::temp_dir(name);
    std::string workspace_id;
    {
        db::Lease connection = made.pool.acquire();
        workspace_id =
            connection
                ->exec(R"(insert into workspaces (name, root_path) values ('Bench', $1) returning id)",
                       {db::param(workspace_root.string())})
                .text(0, 0);
    }
    made.workspace = workspace::get_workspace(made.pool, workspace_id);
    made.project = workspace::ensure_project(made.pool, workspace_id, "Bench", "bench");
    made.root = workspace::project_root(made.workspace, made.project);
    return made;
}

// A project whose first `documents` documents stand committed in one commit by git itself.
inline Project make_committed_project(const std::string& name, int documents) {
    Project made = make_project(name);
    write_documents(made.root, 0, documents);
    git(made.root, {"add", "-A"});
    // So many loose objects start git's automatic clean-up; in the foreground it is over before
    // the tree is copied, where in the background it could prune files under the copy.
    git(made.root, {"-c", "gc.autoDetach=false", "commit", "-q", "-m", "base"});
    return made;
}

// Rows of the project with a commit.
inline std::int64_t committed_rows(const Project& project) {
    db::Lease connection = project.pool.acquire();
    return connection
        ->exec(R"(select count(*) from files where project_id = $1 and last_commit is not null)",
               {db::param(project.project.id)})
        .int64(0, 0);
}

// Whether the row of the document at `rel_path` has its commit: one look-up by the table's key,
// cheap enough to poll often without taking from the run it watches (a count of the rows scans
// them all).
inline bool committed_row(const Project& project, const std::string& rel_path) {
    db::Lease connection = project.pool.acquire();
    return connection
               ->exec(
                   R"(select 1 from files where project_id = $1 and rel_path = $2 and last_commit is not null)",
                   {db::param(project.project.id), db::param(rel_path)})
               .rows() > 0;
}

inline void wait_for_rows(const Project& project, std::int64_t rows, std::chrono::seconds timeout) {
    const Clock::time_point until = Clock::now() + timeout;
    while (committed_rows(project) < rows) {
        if (Clock::now() > until)
            throw Error(fmt::format("fewer than {} rows after {} s", rows, timeout.count()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// As wait_for_rows for the documents [from, from + count), probing one row by its key at a
// time: a count of every row each few milliseconds took a fifth of the database server's CPU
// away from the run it was timing.
inline void wait_for_each_row(const Project& project, int from, int count, std::chrono::seconds timeout) {
    const Clock::time_point until = Clock::now() + timeout;
    for (int index = from; index < from + count;) {
        if (committed_row(project, document_path(index))) {
            ++index;
            continue;
        }
        if (Clock::now() > until)
            throw Error(fmt::format("document {} without its commit after {} s", index, timeout.count()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A copy of the project folder (its repository included) for the yardstick, outside the
// workspace so that no watcher sees it.
inline fs::path copy_tree(const fs::path& root) {
    fs::path copy = test::temp_dir("bench_git") / "tree";
    fs::copy(root, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return copy;
}

// The yardstick: `git add` and `git commit` of one document at a time, for documents
// [from, from + count) already on disk in `root`. Gives the seconds it took.
inline double git_loop(const fs::path& root, int from, int count) {
    const Clock::time_point start = Clock::now();
    for (int index = from; index < from + count; ++index) {
        git(root, {"add", "--", document_path(index)});
        git(root, {"commit", "-q", "-m", "add " + document_path(index)});
    }
    return seconds_since(start);
}

// The two figures of the one run, printed after the table: ours and the anchor's, in seconds of
// wall time and of processor time (cpu.hpp; 0: not measured).
struct Figures {
    const char* ours_label = "ours";
    const char* anchor_label = "anchor";
    double ours = 0;
    double anchor = 0;
    bool failed = false;
    // A second anchor, printed as `floor_ratio=` before the ratio when it has a label.
    const char* floor_label = nullptr;
    double floor = 0;
    double ours_cpu = 0;
    double anchor_cpu = 0;
    double floor_cpu = 0;

    void set_ours(const Cost& cost) { ours = cost.wall, ours_cpu = cost.cpu; }
    void set_anchor(const Cost& cost) { anchor = cost.wall, anchor_cpu = cost.cpu; }
    void set_floor(const Cost& cost) { floor = cost.wall, floor_cpu = cost.cpu; }
    Cost ours_cost() const { return {ours, ours_cpu}; }
    Cost anchor_cost() const { return {anchor, anchor_cpu}; }
    Cost floor_cost() const { return {floor, floor_cpu}; }
};

inline Figures& figures() {
    static Figures kept;
    return kept;
}

// How run_once settles each figure over its runs.
enum class Settle { Best, Median };

// Runs of `body`, which fills in figures(), each figure keeping its best run (Settle::Best: the
// first run of each side is a cold one, caches, the page cache, the database's first plans, and
// must not decide the figure) or the median of its runs (Settle::Median: a side as a user's machine
// runs it, not at its luckiest). One run with PELKO_BENCH_TINY, otherwise three (runs_of). A failure becomes
// the benchmark's error.
template <class F>
void run_once(benchmark::State& state, F&& body, Settle settle = Settle::Best) {
    const int runs = runs_of(3);
    for (auto _ : state) {
        Figures settled = figures();
        std::vector<Figures> all;
        for (int run = 0; run < runs; ++run) {
            try {
                body();
            } catch (const std::exception& e) {
                figures().failed = true;
                state.SkipWithError(full_message(e).c_str());
                return;
            }
            all.push_back(figures());
        }
        const auto settle_figure = [&](double Figures::*figure) {
            std::vector<double> values;
            for (const Figures& run : all) values.push_back(run.*figure);
            std::sort(values.begin(), values.end());
            settled.*figure = settle == Settle::Best ? values.front() : values[values.size() / 2];
        };
        for (double Figures::*figure : {&Figures::ours, &Figures::anchor, &Figures::floor, &Figures::ours_cpu,
                                        &Figures::anchor_cpu, &Figures::floor_cpu})
            settle_figure(figure);
        figures() = settled;
        state.SetIterationTime(figures().ours);
    }
    state.counters["ours_s"] = figures().ours;
    state.counters["anchor_s"] = figures().anchor;
    state.counters["ours_cpu_s"] = figures().ours_cpu;
    state.counters["anchor_cpu_s"] = figures().anchor_cpu;
    if (figures().floor_label != nullptr) state.counters["floor_s"] = figures().floor;
}

// run_once with each figure the median of its runs.
template <class F>
void run_medians(benchmark::State& state, F&& body) {
    run_once(state, std::forward<F>(body), Settle::Median);
}

// Prints both figures of each side, then the ratios (print_ratios), judged against `aim` (0: none).
inline int print_figures(double aim = 0) {
    const Figures& kept = figures();
    std::printf("%s %.3f s (processor %.3f s), %s %.3f s (processor %.3f s)\n", kept.ours_label, kept.ours,
                kept.ours_cpu, kept.anchor_label, kept.anchor, kept.anchor_cpu);
    Cost ours = kept.ours_cost();
    if (kept.failed) ours = {};
    return print_ratios(ours, kept.anchor_cost(), aim);
}

// Runs the benchmarks, then prints both figures and, last, their ratios.
inline int bench_main(int argc, char** argv, double aim = 0) {
    use_no_secrets();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return print_figures(aim);
}

}  // namespace pelko::bench
