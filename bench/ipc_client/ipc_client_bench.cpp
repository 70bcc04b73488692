// `tavlin ipc greet '{"name":"bench"}'` as a whole process, from its start to its end, against
// `socat` sending the same request line to the same running program in the same run: socat reads
// the line from its standard input, which then ends, and prints the answer until the program
// closes the connection. Each round runs both, in turns, and checks what each printed; the
// fastest runs are printed too. The last line is `ratio=…`: the median client over the median
// socat; the line before it `cpu_ratio=…`: the median processor time of a client run over that of
// a socat run, each the child's own and that of the running program's tree (the program and its
// database server) while it ran. A failed measurement prints no ratio and exits non-zero.
//
// With PELKO_BENCH_TINY set each side runs 5 times, otherwise 200. PostgreSQL refuses root, so
// as root the benchmark only says so.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../common/ratio.hpp"
#include "platform/process.hpp"
#include "support/program.hpp"
#include "util/error.hpp"

namespace pelko {
namespace {

bool tiny() { return std::getenv("PELKO_BENCH_TINY") != nullptr; }
int runs() { return tiny() ? 5 : 200; }

const nlohmann::json ARGUMENTS = {{"name", "bench"}};
const std::string CLIENT_OUTPUT = "\"Hello, bench! You've been greeted from the Tavlin back end.\"\n";

std::vector<double> client_ms;
std::vector<double> socat_ms;
// Each side's runs (bench::keep_fastest), in seconds.
bench::Cost client_cost;
bench::Cost socat_cost;
std::string failure;

// Everything the child writes to its standard output, until it closes it.
std::string read_to_end(UniqueFd& pipe) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t count = ::read(pipe.get(), chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return text;
        text.append(chunk, static_cast<std::size_t>(count));
    }
}

// One run of `spec` fed `input`, measured from the spawn to the end, the program's tree (`program`)
// included; the output goes to `out`.
bench::Cost timed_run(const process::Spec& spec, const std::optional<std::string>& input, std::string& out,
                      const char* what, pid_t program) {
    std::optional<process::Exit> exit;
    const bench::Cost cost = bench::cost_of(
        [&] {
            process::Child child = process::Child::spawn(spec);
            if (input) {
                std::string_view rest = *input;
                while (!rest.empty()) {
                    const ssize_t count = ::write(child.stdin_pipe().get(), rest.data(), rest.size());
                    if (count <= 0) throw Error(fmt::format("could not write to {}", what));
                    rest.remove_prefix(static_cast<std::size_t>(count));
                }
                child.stdin_pipe().reset();
            }
            out = read_to_end(child.stdout_pipe());
            exit = child.wait();
        },
        {program});
    if (!exit->succeeded())
        throw Error(fmt::format("{} exited with {} (signal {})", what, exit->code, exit->signal));
    return cost;
}

void BM_IpcClientAgainstSocat(benchmark::State& state) {
    try {
        const auto socat = process::on_process_path("socat");
        if (!socat) throw Error("socat is not on PATH (scripts/setup installs it)");
        test::Program program;
        if (!program.wait_ready()) throw Error("the program did not start: " + program.err());

        process::Spec client;
        client.argv = {PELKO_TAVLIN_BINARY, "ipc", "greet", ARGUMENTS.dump()};
        for (const auto& [name, value] : program.environment()) {
            if (value) {
                client.set_env.emplace_back(name, *value);
            } else {
                client.unset_env.push_back(name);
            }
        }
        client.stderr_stream = process::Stream::Null;

        process::Spec anchor;
        anchor.argv = {socat->string(), "-", "UNIX-CONNECT:" + program.socket_path().string()};
        anchor.stdin_stream = process::Stream::Pipe;
        anchor.stderr_stream = process::Stream::Null;
        // The line the client sends, byte for byte.
        const std::string line =
            nlohmann::json{{"id", 1}, {"cmd", "greet"}, {"args", ARGUMENTS}}.dump() + "\n";

        int round = 0;
        for (auto _ : state) {
            std::string out;
            // Turns change sides each round, so neither always runs on a machine the other warmed.
            for (int side = 0; side < 2; ++side) {
                if ((side + round) % 2 == 0) {
                    const bench::Cost cost =
                        timed_run(client, std::nullopt, out, "tavlin ipc", program.pid());
                    if (out != CLIENT_OUTPUT) throw Error(fmt::format("tavlin ipc printed {:?}", out));
                    client_ms.push_back(cost.wall * 1000);
                    bench::keep_fastest(client_cost, cost);
                    state.SetIterationTime(cost.wall);
                } else {
                    const bench::Cost cost = timed_run(anchor, line, out, "socat", program.pid());
                    if (out.find(R"("id":1,"ok":true,"value":"Hello, bench!)") == std::string::npos)
                        throw Error(fmt::format("socat printed {:?}", out));
                    socat_ms.push_back(cost.wall * 1000);
                    bench::keep_fastest(socat_cost, cost);
                }
            }
            ++round;
        }
    } catch (const std::exception& e) {
        failure = full_message(e);
        state.SkipWithError(failure.c_str());
    }
}

BENCHMARK(BM_IpcClientAgainstSocat)->UseManualTime()->Iterations(runs())->Unit(benchmark::kMillisecond);

struct Figures {
    double fastest;
    double median;
};

Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples.front(), samples[samples.size() / 2]};
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    if (::geteuid() == 0) {
        std::puts(
            "bench_ipc_client: skipped, PostgreSQL does not run as root (run it as an unprivileged user)");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!pelko::failure.empty() || pelko::client_ms.empty() || pelko::socat_ms.empty()) {
        std::fprintf(stderr, "bench_ipc_client: the measurement failed: %s\n", pelko::failure.c_str());
        return 1;
    }
    const auto client = pelko::figures(pelko::client_ms);
    const auto socat = pelko::figures(pelko::socat_ms);
    fmt::print("tavlin_ipc fastest={:.2f}ms median={:.2f}ms; socat fastest={:.2f}ms median={:.2f}ms\n",
               client.fastest, client.median, socat.fastest, socat.median);
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::client_cost),
                                      pelko::bench::medians(pelko::socat_cost));
}
