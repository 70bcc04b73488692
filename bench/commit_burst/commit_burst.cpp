// Time for the program to commit (one commit each) and index 10,000 documents written at once
// into a watched project: real inotify, the production background pool, real git, from the first
// file written to the last files row with its commit. Beside it, `git add -A` and `git commit` of
// the same documents, already on disk, in a copy of the project that nothing watches: the
// tools' own way to bring such a burst into a repository. The two take turns; the last line is
// the ratio of the two.
//
// With PELKO_BENCH_TINY set the burst is 50 documents, so CI proves the benchmark works in
// seconds; PELKO_BENCH_DOCUMENTS=N asks for a burst of N. Run it as an unprivileged user
// (PostgreSQL refuses root).

#include <string>

#include "../common/burst.hpp"
#include "../common/watched.hpp"

namespace pelko::bench {
namespace {

// The commits of the repository at `root`, as git counts them.
long commit_count(const fs::path& root) {
    auto [status, out] = test::run_git({"-C", root.string(), "rev-list", "--count", "HEAD"});
    if (status != 0) throw Error("git rev-list exited with " + std::to_string(status));
    return std::stol(out);
}

void BM_CommitBurst(benchmark::State& state) {
    // A project with one committed document, so both sides start from a repository with a HEAD.
    const int base = 1;
    const int burst = size_of(10'000, 50);
    figures() = {"commit burst", "git add -A + commit"};
    run_once(state, [&] {
        Project project = make_committed_project("bench_commit_burst", base);
        auto registry = start_watching(project, base);

        const fs::path copy = copy_tree(project.root);
        write_documents(copy, base, burst);

        const Clock::time_point start = Clock::now();
        write_documents(project.root, base, burst);
        wait_for_each_row(project, base, burst, std::chrono::seconds(1800));
        figures().ours = seconds_since(start);
        // Stopped before the count, and before the harness removes the folders and the
        // database server at exit.
        registry->remove(project.workspace.id);
        if (commit_count(project.root) != base + burst) throw Error("not one commit per document");

        const Clock::time_point anchor_start = Clock::now();
        git(copy, {"add", "-A"});
        git(copy, {"-c", "gc.auto=0", "commit", "-q", "-m", "burst"});
        figures().anchor = seconds_since(anchor_start);
    });
}

BENCHMARK(BM_CommitBurst)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelko::bench

int main(int argc, char** argv) { return pelko::bench::bench_main(argc, argv); }
