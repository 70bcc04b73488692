// A task run's prompt against the plain indented JSON of its payload: build_task_prompt of a
// nested trigger payload of some 32 KiB, against dump(2) of the same value. The last line prints
// ratio=<prompt time>/<dump time>, which should stay at or below 1.5.
//
// With PELKO_BENCH_TINY set each round is 20 calls instead of 400, so CI proves the benchmark
// works in a moment. The two take turns within each of ten rounds, the first of a round
// alternating, and the figures are the medians of each side's rounds (common/alternating.hpp);
// `cpu_ratio=` is printed before the ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../common/alternating.hpp"
#include "../common/ratio.hpp"
#include "templates/tasks.hpp"

namespace pelko {
namespace {

int calls_per_round() { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 20 : 400; }

// An app event as a webhook or Composio trigger delivers it: objects within arrays within
// objects, texts with escapes, numbers and flags, some 32 KiB of indented text in all.
nlohmann::json payload() {
    nlohmann::json value = {{"action", "synchronize"},
                            {"repository", {{"full_name", "acme/app"}, {"private", true}}},
                            {"commits", nlohmann::json::array()}};
    for (int i = 0; value.dump(2).size() < 31'500; ++i) {
        value["commits"].push_back(
            {{"sha", "9f3c2b7e8a4d4c1e9b2f6d5e4a3b2c1d" + std::to_string(i)},
             {"message", "Fix the \"retry\" loop\n\nSee #" + std::to_string(100 + i)},
             {"author", {{"name", "Ana Lima"}, {"email", "ana@example.com"}, {"id", i}}},
             {"files", {{{"path", "src/net/retry.cpp"}, {"added", i % 7}, {"removed", i % 3}}}},
             {"verified", i % 2 == 0}});
    }
    return value;
}

template <class Body>
void round_of(Body&& body) {
    std::size_t bytes = 0;
    for (int i = 0; i < calls_per_round(); ++i) bytes += body().size();
    benchmark::DoNotOptimize(bytes);
}

constexpr int ROUNDS = 10;
bench::Cost dump_runs;
bench::Cost prompt_runs;

void BM_PromptAgainstDump(benchmark::State& state) {
    const nlohmann::json value = payload();
    const std::string prompt = "Review the pushed commits and flag anything risky.";
    if (value.dump(2).size() > tasks::PAYLOAD_LIMIT_BYTES) state.SkipWithError("the payload would be cut");
    const auto dump = [&] { return value.dump(2); };
    const auto framed = [&] { return tasks::build_task_prompt(prompt, value); };
    bench::alternate_rounds(
        state, [&] { round_of(dump); }, [&] { round_of(framed); }, dump_runs, prompt_runs);
    state.counters["payload_bytes"] = static_cast<double>(value.dump(2).size());
}

BENCHMARK(BM_PromptAgainstDump)->UseManualTime()->Iterations(ROUNDS)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("%d prompts against %d dumps: dump(2) %.2f ms, build_task_prompt %.2f ms (medians of %d)\n",
                pelko::calls_per_round(), pelko::calls_per_round(),
                pelko::bench::medians(pelko::dump_runs).wall * 1000,
                pelko::bench::medians(pelko::prompt_runs).wall * 1000, pelko::ROUNDS);
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::prompt_runs),
                                      pelko::bench::medians(pelko::dump_runs), 0, "", 3);
}
