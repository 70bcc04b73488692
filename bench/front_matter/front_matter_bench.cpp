// Time of reading a document whose front matter is large: 20,000 keys ("key17: value of key 17"),
// about 600 KB, read whole by read_doc as the index and the watcher read it. Beside it, the anchor:
// the same lines read as documents of at most 64 KB each, the size of the front matters that are
// common. Reading past the limit should cost at most ten times the fast
// path per key, the same order.
//
// With PELKO_BENCH_TINY set the front matter holds 3,000 keys (still past 64 KB), so CI proves
// the benchmark works in a moment. The two sides take turns, one read each a round, the first of a
// round alternating; the last line is `ratio=…`: the median full read over the median fast reads,
// and the line before it `cpu_ratio=…` of their processor times.

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../common/fastest.hpp"
#include "../common/ratio.hpp"
#include "formats/wiki.hpp"

namespace pelko {
namespace {

bool tiny() { return std::getenv("PELKO_BENCH_TINY") != nullptr; }

std::string line(int key) { return fmt::format("key{}: value of key {}\n", key, key); }

std::string document(const std::string& front) { return "---\nid: BENCH\n" + front + "---\n\nBody\n"; }

}  // namespace
}  // namespace pelko

int main() {
    using namespace pelko;
    const int keys = tiny() ? 3'000 : 20'000;
    std::string whole;
    std::vector<std::string> parts(1);
    for (int k = 0; k < keys; ++k) {
        whole += line(k);
        if (parts.back().size() + 200 > 64 * 1024) parts.emplace_back();
        parts.back() += line(k);
    }
    const std::string big = document(whole);
    std::vector<std::string> small;
    for (const std::string& part : parts) small.push_back(document(part));
    constexpr int ROUNDS = 9;
    std::size_t read_keys = 0;
    std::size_t fast_keys = 0;
    bench::Cost full_runs;
    bench::Cost fast_runs;
    const auto read_full = [&] { read_keys += wiki::read_doc(big)->props.prop_data.size(); };
    const auto read_fast = [&] {
        for (const std::string& text : small) fast_keys += wiki::read_doc(text)->props.prop_data.size();
    };
    for (int round = 0; round < ROUNDS; ++round) {
        if (round % 2 == 0) {
            bench::keep_fastest(full_runs, bench::cost_of(read_full));
            bench::keep_fastest(fast_runs, bench::cost_of(read_fast));
        } else {
            bench::keep_fastest(fast_runs, bench::cost_of(read_fast));
            bench::keep_fastest(full_runs, bench::cost_of(read_full));
        }
    }
    const bench::Cost full = bench::medians(full_runs);
    const bench::Cost fast = bench::medians(fast_runs);
    if (read_keys != fast_keys || read_keys != ROUNDS * static_cast<std::size_t>(keys)) {
        std::fprintf(stderr, "the reads gave %zu and %zu keys\n", read_keys, fast_keys);
        return 1;
    }
    fmt::print("{} keys, {} bytes: {:.1f} µs a key read whole, {:.2f} µs a key through the fast path\n", keys,
               big.size(), full.wall / keys * 1e6, fast.wall / keys * 1e6);
    return bench::print_ratios(full, fast, 10);
}
