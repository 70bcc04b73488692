// Time of the boot reconciliation's catch-up with 1,000 documents written while the program was
// stopped, into a project that already holds 1,000 committed and indexed documents: each new
// document is committed on its own and indexed. Beside it, a loop of 1,000 `git add` and
// `git commit` of one file each on a copy of the same tree. The last lines are the ratios of the
// two, of processor time (the database server's included) and, last, of wall time.
//
// With PELKO_BENCH_TINY set the sizes are 20 and 50, so CI proves the benchmark works in
// seconds; PELKO_BENCH_DOCUMENTS=N asks for a burst of N. Run it as an unprivileged user (PostgreSQL refuses
// root).

#include "../common/burst.hpp"
#include "core/app.hpp"
#include "index/watch.hpp"

namespace pelko::bench {
namespace {

void BM_BootCatchUpOfABurst(benchmark::State& state) {
    const int base = tiny() ? 20 : 1'000;
    const int burst = size_of(1'000, 50);
    figures() = {"boot catch-up", "git add + commit loop"};
    run_medians(state, [&] {
        Project project = make_committed_project("bench_boot_burst", base);
        watcher::reconcile_adds(project.pool, project.workspace, project.project);
        write_documents(project.root, base, burst);
        const fs::path copy = copy_tree(project.root);

        App app;
        figures().set_ours(
            cost_of([&] { watcher::reconcile_workspace(app, project.pool, project.workspace); }));
        if (committed_rows(project) != base + burst) throw Error("the catch-up missed documents");
        figures().set_anchor(cost_of([&] { git_loop(copy, base, burst); }));
    });
}

BENCHMARK(BM_BootCatchUpOfABurst)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelko::bench

int main(int argc, char** argv) { return pelko::bench::bench_main(argc, argv); }
