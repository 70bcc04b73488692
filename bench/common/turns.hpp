#pragma once

// Registers a benchmark and its anchor so that the two take turns, `rounds` times, each turn
// `iterations` timed runs measured by the benchmark itself (manual time: each run's wall time, its
// processor time kept beside it by fastest.hpp): a busy spell of the machine then slows both alike,
// and neither side's cold first run decides the figure.

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace pelko::bench {

inline void register_turns(const char* ours_name, void (*ours)(benchmark::State&), const char* anchor_name,
                           void (*anchor)(benchmark::State&), int rounds, int iterations) {
    // PELKO_BENCH_RUNS=N asks for N rounds: one of each side is what a manual run at the largest
    // sizes has time for.
    if (const char* asked = std::getenv("PELKO_BENCH_RUNS"); asked != nullptr && std::atoi(asked) > 0)
        rounds = std::atoi(asked);
    for (int round = 0; round < rounds; ++round) {
        benchmark::RegisterBenchmark(ours_name, ours)
            ->UseManualTime()
            ->Iterations(iterations)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(anchor_name, anchor)
            ->UseManualTime()
            ->Iterations(iterations)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace pelko::bench
