#pragma once

// The last line every benchmark prints: `ratio=` of its own figure over its anchor's, both measured
// in the same run. A run without a figure for either side failed: it prints no ratio and its exit
// status says so, so a broken measurement never reads as a fast one.

#include <cmath>
#include <cstdio>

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

}  // namespace pelko::bench
