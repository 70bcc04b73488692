// Whether the catch-up's cost grows with the repository: the same 1,000 documents, written while
// nothing watched, caught up (each committed on its own and indexed) into a project that already
// holds 1,000 committed and indexed documents and into one that holds 20,000, the two taking turns
// five times. The last two lines are `cpu_ratio=` and `ratio=`: the median processor time and the
// median wall time of the catch-ups into the large project over those into the small one (flat is
// 1), as a user's machine runs them rather than at each side's luckiest; the line above them gives
// both and each project's catch-up with nothing new, the sweep's pass over what the project holds. A
// run whose catch-up did not give each new document its row and a commit of its own measured
// something else and fails, and so does either ratio above 2.5: the catch-up's cost then grows with
// the project. (On a shared machine the medians move with its load, from 1.4 to 2.3 in wall time and
// from 1.6 to 2.3 in processor time, with a run now and then above 3 in a spike of load.) Each
// project's database is vacuumed and analysed once its documents are indexed, before the timed
// catch-up, as a project that has held them a while has it.
//
// With PELKO_BENCH_TINY set the projects hold 20 and 400 documents, the burst is 50 and the sides run
// once, and the ratios are printed but not judged; PELKO_BENCH_DOCUMENTS=N asks for a large project
// of N. Run it as an unprivileged user.

#include <string>
#include <thread>

#include "../common/burst.hpp"
#include "index/disk_stat.hpp"
#include "index/watch.hpp"

namespace pelko::bench {
namespace {

// The most the large project's catch-up may cost over the small one's, in wall and processor time.
constexpr double MAX_GROWTH = 2.5;

int small_project() { return tiny() ? 20 : 1'000; }
int large_project() { return size_of(20'000, 400); }
int burst() { return tiny() ? 50 : 1'000; }

int commit_count(const fs::path& root) {
    auto [status, out] = test::run_git({"-C", root.string(), "rev-list", "--count", "HEAD"});
    if (status != 0) throw Error("git rev-list exited with " + std::to_string(status));
    return std::stoi(out);
}

// The fastest catch-up with nothing new of each project, large then small: what the sweep's pass
// over the documents a project holds costs by itself, printed beside the ratio to tell that pass
// from the commits.
double idle_sweep[2] = {0, 0};

void keep_least(double& least, double seconds) { least = least == 0 ? seconds : std::min(least, seconds); }

// Each project's catch-ups so far (keep_fastest), for the medians of the ratio lines.
Cost large_runs;
Cost small_runs;

// The wall and processor seconds of the catch-up of `count` new documents into a project holding
// `held` (the database server's included); what is set up before the clock starts is not timed.
Cost catch_up_into(int held, int count, double& idle) {
    Project project = make_committed_project("bench_catchup_growth", held);
    // A sweep trusts a file's stat in place of its bytes only once the file is older than the
    // window within which a second write could keep its times: the documents a project holds are
    // given that age, as any project's files have it by the time the program starts.
    std::this_thread::sleep_for(watcher::RACY_WINDOW);
    watcher::reconcile_adds(project.pool, project.workspace, project.project);
    if (committed_rows(project) != held) throw Error("the project's documents were not indexed");
    // A project that has held its documents a while has had its tables vacuumed and analysed by the
    // server. Here the server's own pass over the rows just written would come at any moment, in
    // either project's catch-up, and the catch-up's reads would be planned on whatever it had
    // analysed by then.
    project.pool.acquire()->exec("vacuum (analyze)");
    Clock::time_point start = Clock::now();
    watcher::reconcile_adds(project.pool, project.workspace, project.project);
    keep_least(idle, seconds_since(start));
    const int commits_before = commit_count(project.root);
    write_documents(project.root, held, count);

    const Cost cost =
        cost_of([&] { watcher::reconcile_adds(project.pool, project.workspace, project.project); });

    if (committed_rows(project) != held + count) throw Error("the catch-up missed documents");
    const int commits = commit_count(project.root) - commits_before;
    if (commits != count) {
        throw Error(
            fmt::format("the catch-up made {} commits for {} documents, not one each", commits, count));
    }
    return cost;
}

void BM_CatchUpGrowth(benchmark::State& state) {
    static const std::string large_label = fmt::format("catch-up into {}", large_project());
    static const std::string small_label = fmt::format("catch-up into {}", small_project());
    figures() = {large_label.c_str(), small_label.c_str()};
    const int runs = tiny() ? 1 : 5;
    for (auto _ : state) {
        try {
            // The two take turns, so neither always runs on a machine the other just warmed.
            for (int run = 0; run < runs; ++run) {
                if (run % 2 == 0) {
                    keep_fastest(small_runs, catch_up_into(small_project(), burst(), idle_sweep[1]));
                    keep_fastest(large_runs, catch_up_into(large_project(), burst(), idle_sweep[0]));
                } else {
                    keep_fastest(large_runs, catch_up_into(large_project(), burst(), idle_sweep[0]));
                    keep_fastest(small_runs, catch_up_into(small_project(), burst(), idle_sweep[1]));
                }
            }
        } catch (const std::exception& e) {
            figures().failed = true;
            state.SkipWithError(full_message(e).c_str());
            return;
        }
        figures().set_ours(medians(large_runs));
        figures().set_anchor(medians(small_runs));
        state.SetIterationTime(figures().ours);
    }
    state.counters["ours_s"] = figures().ours;
    state.counters["anchor_s"] = figures().anchor;
    state.counters["ours_cpu_s"] = figures().ours_cpu;
    state.counters["anchor_cpu_s"] = figures().anchor_cpu;
}

BENCHMARK(BM_CatchUpGrowth)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelko::bench

int main(int argc, char** argv) {
    using namespace pelko::bench;
    use_no_secrets();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("%d new documents (with nothing new %.3f s and %.3f s), medians of %zu and %zu runs:\n",
                burst(), idle_sweep[0], idle_sweep[1], large_runs.wall_runs.size(),
                small_runs.wall_runs.size());
    // A tiny run proves the benchmark works; its catch-ups of a few milliseconds are too short to judge.
    return print_figures(tiny() ? 0 : MAX_GROWTH);
}
