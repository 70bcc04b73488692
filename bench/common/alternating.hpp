#pragma once

// Two sides measured in the same rounds: within each round both run once, the first of a round
// alternating, and each keeps every run's wall and processor time (keep_fastest; cpu.hpp: every
// thread of this process, its waited-for children and the counted trees). On a shared
// machine a load that comes and goes then falls on both sides alike, and the side run first does
// not pay alone for the heap's first growth.

#include <benchmark/benchmark.h>

#include "cpu.hpp"

namespace pelko::bench {

// Runs `first` and `second` once per iteration, alternating which goes first, and keeps each
// side's run in `best_first` and `best_second` (keep_fastest).
template <class First, class Second>
void alternate_rounds(benchmark::State& state, First&& first, Second&& second, Cost& best_first,
                      Cost& best_second) {
    int round = 0;
    for (auto _ : state) {
        Cost first_cost;
        Cost second_cost;
        if (round++ % 2 == 0) {
            first_cost = cost_of(first);
            second_cost = cost_of(second);
        } else {
            second_cost = cost_of(second);
            first_cost = cost_of(first);
        }
        keep_fastest(best_first, first_cost);
        keep_fastest(best_second, second_cost);
        state.SetIterationTime(first_cost.wall + second_cost.wall);
    }
}

}  // namespace pelko::bench
