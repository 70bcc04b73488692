#pragma once

// The last line every benchmark prints: `ratio=` of its own figure over its anchor's, both measured
// in the same run. A run without a figure for either side failed: it prints no ratio and its exit
// status says so, so a broken measurement never reads as a fast one.

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cpu.hpp"

namespace pelko::bench {

// Gives main's exit status.
inline int print_ratio(double ours, double anchor, int digits = 2, const char* note = "") {
    if (!(ours > 0) || !(anchor > 0) || !std::isfinite(ours) || !std::isfinite(anchor)) {
        std::fprintf(stderr, "no ratio: the measurement failed\n");
        return 1;
    }
    std::printf("ratio=%.*f%s\n", digits, ours / anchor, note);
    return 0;
}

// `aim` at full size, none at the smallest (PELKO_BENCH_TINY): for a benchmark whose aim is a claim
// about full-size runs, whose tiny run's few milliseconds on a loaded machine prove only that it works.
inline double aim_above_tiny(double aim) { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 0 : aim; }

// Both figures of a side: its wall time and its processor time (cpu.hpp), each over its anchor's.
// Prints `cpu_ratio=` and then, as the last line, `ratio=` of the wall times. Gives main's exit
// status: 1 when a figure is missing, or when `aim` (> 0) is given and a ratio is above it. At the
// smallest size (PELKO_BENCH_TINY, CI's proof that the benchmark still works) the processor times are
// a few milliseconds of start-up noise, so only the wall ratio is held to the aim there.
// With `judge_processor` false only the wall ratio is held to the aim, at every size: for a benchmark
// whose processor time is printed beside its wall time but not yet held to anything.
inline int print_ratios(const Cost& ours, const Cost& anchor, double aim = 0, const char* note = "",
                        int digits = 2, bool judge_processor = true) {
    const bool cpu_known =
        ours.cpu > 0 && anchor.cpu > 0 && std::isfinite(ours.cpu) && std::isfinite(anchor.cpu);
    if (cpu_known) {
        std::printf("cpu_ratio=%.*f (processor time %.3f s / %.3f s)\n", digits, ours.cpu / anchor.cpu,
                    ours.cpu, anchor.cpu);
    } else {
        std::printf("cpu_ratio=unknown (processor time %.3f s / %.3f s)\n", ours.cpu, anchor.cpu);
    }
    if (int failed = print_ratio(ours.wall, anchor.wall, digits, note)) return failed;
    if (aim <= 0) return 0;
    if (ours.wall > aim * anchor.wall) {
        std::fprintf(stderr, "the wall time is over %.2f times its anchor's\n", aim);
        return 1;
    }
    const bool tiny = std::getenv("PELKO_BENCH_TINY") != nullptr;
    if (judge_processor && !tiny && (!cpu_known || ours.cpu > aim * anchor.cpu)) {
        std::fprintf(stderr, "the processor time is over %.2f times its anchor's\n", aim);
        return 1;
    }
    return 0;
}

}  // namespace pelko::bench
