// Reading the cloud's catalog reply into app records, as the catalog command does, against the
// strict parse of the same text alone: 5,000 apps with every member set. The last line prints
// ratio=<reading into records>/<strict parse> of the wall times, and cpu_ratio= of the processor
// times before it; both should stay at or below 3, and the exit status says when one does not.
//
// With PELKO_BENCH_TINY set it is 200 apps, so CI proves the benchmark works in a moment. The two
// sides take turns within each of ten rounds (common/alternating.hpp).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../common/alternating.hpp"
#include "../common/ratio.hpp"
#include "cloud/cloud.hpp"
#include "integrations/composio.hpp"
#include "util/json.hpp"

namespace pelko {
namespace {

int app_count() { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 200 : 5'000; }

// A reply as the cloud writes it, with members the records do not read among those they do.
std::string catalog_reply() {
    nlohmann::ordered_json apps = nlohmann::ordered_json::array();
    for (int i = 0; i < app_count(); ++i) {
        const std::string slug = "app_" + std::to_string(i);
        apps.push_back({{"slug", slug},
                        {"name", "App " + std::to_string(i)},
                        {"description", "Reads and writes the records of " + slug + " for the agents."},
                        {"logo", "https://logos.example/" + slug + ".svg"},
                        {"categories", {"productivity", "communication", "developer tools"}},
                        {"connected", i % 7 == 0},
                        {"connectionCount", i % 3},
                        {"authMode", i % 5 == 0 ? "credential" : "oauth"},
                        {"popularity", i * 13},
                        {"meta", {{"beta", false}, {"tags", {"a", "b"}}}}});
    }
    return nlohmann::ordered_json{{"apps", apps}}.dump();
}

constexpr int ROUNDS = 10;
bench::Cost parse_runs;
bench::Cost records_runs;

void BM_CatalogRecordsAgainstStrictParse(benchmark::State& state) {
    const std::string text = catalog_reply();
    const auto expected = static_cast<std::size_t>(app_count());
    const auto parse = [&] {
        if (json::parse_strict(text)["apps"].size() != expected)
            state.SkipWithError("the text did not parse");
    };
    const auto records = [&] {
        const composio::Catalog catalog = cloud::decode_body<composio::Catalog>(text);
        if (catalog.apps.size() != expected || catalog.apps.back().categories.size() != 3)
            state.SkipWithError("the catalog did not read back");
    };
    bench::alternate_rounds(state, parse, records, parse_runs, records_runs);
    state.counters["apps"] = app_count();
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_CatalogRecordsAgainstStrictParse)
    ->UseManualTime()
    ->Iterations(ROUNDS)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("catalog of %d apps: strict parse %.1f ms, read into records %.1f ms (medians of %d)\n",
                pelko::app_count(), pelko::bench::medians(pelko::parse_runs).wall * 1000,
                pelko::bench::medians(pelko::records_runs).wall * 1000, pelko::ROUNDS);
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::records_runs),
                                      pelko::bench::medians(pelko::parse_runs), 3);
}
