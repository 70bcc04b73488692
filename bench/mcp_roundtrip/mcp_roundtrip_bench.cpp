// Round trips of tools/call through the native tool server: the official MCP TypeScript SDK
// client (run by node) calls generate_ulid one call after another over one session, against our
// server and, as the anchor, against the SDK's own server (node, the stateful streamable HTTP
// transport) offering the same tool, in the same run. The calls go in blocks that take turns
// between the two servers, the first of each pair alternating, so a load on the machine that
// comes and goes falls on both alike. The same client runs against both, so the ratio sets our
// server beside the SDK's, each with the client's own time on top (which is most of a round trip
// on our side). The last line prints ratio=<our p50>/<their p50>, which should stay <= 0.5; the
// worker pool's threads are printed before and after, since no call may hold a worker while it
// is open.
//
// With PELKO_BENCH_TINY set a run is 200 round trips a side, so CI proves the benchmark works in
// a moment; otherwise 1,000.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/ratio.hpp"
#include "core/runtime.hpp"
#include "platform/process.hpp"
#include "support/native_server.hpp"
#include "util/error.hpp"

namespace pelko {
namespace {

int round_trips() { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 200 : 1'000; }

// The blocks each side's round trips are run in.
constexpr int BLOCKS = 5;

double p50[2] = {0, 0};
int workers_before = 0;
int workers_after = 0;
int threads_before = 0;
int threads_after = 0;

// The times of `count` round trips in milliseconds, over one session.
std::vector<double> round_trip_times(const std::string& url, const std::string& token, int count) {
    json::Json operations = json::Json::array(
        {{{"op", "connect"}}, {{"op", "bench"}, {"count", count}, {"warmup", 50}}, {{"op", "close"}}});
    std::vector<json::Json> lines = test::run_mcp_client(url, token, operations);
    if (lines.size() != 3 || lines[1]["ok"] != true)
        throw Error("the client's run failed: " +
                    (lines.size() > 1 ? lines[1].dump() : std::string("no output")));
    return lines[1]["times"].get<std::vector<double>>();
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The SDK's server as a child, on the port it prints.
class ReferenceServer {
public:
    ReferenceServer() {
        process::Spec spec;
        spec.argv = {test::node_program().string(),
                     (test::mcp_client_dir() / "reference_server.mjs").string()};
        spec.cwd = test::mcp_client_dir();
        spec.stderr_stream = process::Stream::Inherit;
        child_.emplace(process::Child::spawn(spec));
        std::string line;
        char c;
        while (::read(child_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
        port_ = std::atoi(line.c_str());
        if (port_ <= 0) throw Error("the reference server did not start");
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

private:
    std::optional<process::Child> child_;
    int port_ = 0;
};

void BM_GenerateUlidOnOurServerAndTheSdks(benchmark::State& state) {
    test::native_server();
    auto loopback = mcp_native::mint_loopback(test::TEST_WORKSPACE_ID, "01JBENCHMCP000000000000000");
    ReferenceServer reference;
    workers_before = runtime::worker_count();
    threads_before = test::process_thread_count();
    const int per_block = std::max(1, round_trips() / BLOCKS);
    std::vector<double> ours;
    std::vector<double> theirs;
    for (auto _ : state) {
        double total_ms = 0;
        auto run = [&](const std::string& url, const std::string& token, std::vector<double>& into) {
            for (double t : round_trip_times(url, token, per_block)) {
                total_ms += t;
                into.push_back(t);
            }
        };
        for (int block = 0; block < BLOCKS; ++block) {
            if (block % 2 == 0) {
                run(test::native_mcp_url(), loopback->token, ours);
                run(reference.url(), "unused", theirs);
            } else {
                run(reference.url(), "unused", theirs);
                run(test::native_mcp_url(), loopback->token, ours);
            }
        }
        state.SetIterationTime(total_ms / 1e3);
    }
    workers_after = runtime::worker_count();
    threads_after = test::process_thread_count();
    p50[0] = median(ours);
    p50[1] = median(theirs);
    state.counters["ours_p50_ms"] = p50[0];
    state.counters["sdk_p50_ms"] = p50[1];
}

BENCHMARK(BM_GenerateUlidOnOurServerAndTheSdks)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_mcp_roundtrip: %s\n", pelko::full_message(e).c_str());
        return 1;
    }
    benchmark::Shutdown();
    std::printf(
        "%d round trips of generate_ulid a side, in %d blocks taking turns: p50 %.3f ms on our server, %.3f ms on "
        "the SDK's server\n",
        pelko::round_trips(), pelko::BLOCKS, pelko::p50[0], pelko::p50[1]);
    std::printf("worker threads: %d before, %d after; threads of the process: %d before, %d after\n",
                pelko::workers_before, pelko::workers_after, pelko::threads_before, pelko::threads_after);
    return pelko::bench::print_ratio(pelko::p50[0], pelko::p50[1], 3);
}
