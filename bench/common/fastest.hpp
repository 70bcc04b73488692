#pragma once

// The timed loop of a benchmark that takes turns with its anchor (turns.hpp): each run of the
// body is one iteration's manual time (its wall time), and every run's wall and processor time is
// kept (keep_fastest) for the medians of the ratios (cpu.hpp: this process's threads, its
// waited-for children and the counted trees, such as the database server).

#include <benchmark/benchmark.h>

#include "cpu.hpp"

namespace pelko::bench {

// Runs `body` once per iteration, each run measured alone, and keeps it in `fastest`
// (keep_fastest). What the body throws ends the loop and reaches the caller.
template <class Body>
void time_each_run(benchmark::State& state, Cost& fastest, Body&& body) {
    for (auto _ : state) {
        const Cost run = cost_of(body);
        state.SetIterationTime(run.wall);
        keep_fastest(fastest, run);
    }
}

// The same loop for a body that needs a fresh subject each run: `prepare` makes it before the
// clock starts, `body` runs on it measured, and `check` looks at what the run left once the clock
// has stopped (throwing when the run went wrong).
template <class Prepare, class Body, class Check>
void time_each_run(benchmark::State& state, Cost& fastest, Prepare&& prepare, Body&& body, Check&& check) {
    for (auto _ : state) {
        auto subject = prepare();
        const Cost run = cost_of([&] { body(subject); });
        state.SetIterationTime(run.wall);
        keep_fastest(fastest, run);
        check(subject);
    }
}

}  // namespace pelko::bench
