// Time for the live watcher to commit (one commit each) and index a burst of 1,000 documents
// saved at once into a watched project that already holds 1,000 committed and indexed
// documents: real inotify, the production background pool, real git. Beside it, a loop of
// 1,000 `git add` and `git commit` of one file each on a copy of the same tree. The last lines
// are the ratios of the two, of processor time (the database server's included) and, last, of wall
// time.
//
// With PELKO_BENCH_TINY set the sizes are 20 and 50, so CI proves the benchmark works in
// seconds; PELKO_BENCH_DOCUMENTS=N asks for a burst of N. Run it as an unprivileged user (PostgreSQL refuses
// root).

#include "../common/burst.hpp"
#include "../common/watched.hpp"

namespace pelko::bench {
namespace {

void BM_LiveWatcherBurst(benchmark::State& state) {
    const int base = tiny() ? 20 : 1'000;
    const int burst = size_of(1'000, 50);
    figures() = {"live burst", "git add + commit loop"};
    run_medians(state, [&] {
        Project project = make_committed_project("bench_live_burst", base);
        auto registry = start_watching(project, base);

        // The yardstick's copy holds the same base, committed, and the same burst.
        const fs::path copy = copy_tree(project.root);
        write_documents(copy, base, burst);

        figures().set_ours(cost_of([&] {
            write_documents(project.root, base, burst);
            wait_for_each_row(project, base, burst, std::chrono::seconds(900));
        }));

        figures().set_anchor(cost_of([&] { git_loop(copy, base, burst); }));
        // Stopped before the harness removes the folders and the database server at exit.
        registry->remove(project.workspace.id);
    });
}

BENCHMARK(BM_LiveWatcherBurst)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelko::bench

int main(int argc, char** argv) { return pelko::bench::bench_main(argc, argv); }
