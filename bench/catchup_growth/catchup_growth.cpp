// Whether the catch-up's cost per commit stays flat as the repository grows: 20,000 documents
// written into an empty project while nothing watched, then one boot catch-up that commits
// each on its own and indexes it. A watching thread notes when the rows of the first 1,000
// and of the last 1,000 commits appeared. The last line is the ratio of the time of the last
// 1,000 to that of the first 1,000 (flat is 1; the aim is at most 1.5).
//
// With PELKO_BENCH_TINY set the sizes are 400 and 20; PELKO_BENCH_DOCUMENTS=N asks for N
// documents and slices of N / 20. Run it as an unprivileged user.

#include <algorithm>
#include <atomic>
#include <thread>

#include "../common/burst.hpp"
#include "index/watch.hpp"

namespace pelko::bench {
namespace {

void BM_CatchUpGrowth(benchmark::State& state) {
    const int total = size_of(20'000, 400);
    const int slice = std::max(1, total / 20);
    figures() = {"last slice", "first slice"};
    run_once(state, [&] {
        Project project = make_project("bench_catchup_growth");
        write_documents(project.root, 0, total);

        // When the row count passed 1, `slice`, total - slice and total. The sweep commits the
        // documents in the order of their paths, which is the order of their numbers, so the
        // n-th row is there once document n - 1 has its commit.
        std::atomic<bool> done{false};
        Clock::time_point marks[4];
        std::thread watch([&] {
            const int targets[4] = {1, slice, total - slice, total};
            int next = 0;
            while (next < 4 && !done) {
                while (next < 4 && committed_row(project, document_path(targets[next] - 1)))
                    marks[next++] = Clock::now();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        watcher::reconcile_adds(project.pool, project.workspace, project.project);
        // The last rows may land after the poll's last look.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done = true;
        watch.join();
        if (committed_rows(project) != total) throw Error("the catch-up missed documents");
        figures().anchor = std::chrono::duration<double>(marks[1] - marks[0]).count();
        figures().ours = std::chrono::duration<double>(marks[3] - marks[2]).count();
    });
}

BENCHMARK(BM_CatchUpGrowth)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelko::bench

int main(int argc, char** argv) { return pelko::bench::bench_main(argc, argv); }
