// Round trips of one client of the instance socket while another client sends 32 MiB requests
// (a base64 byte body, the largest kind of request there is) one after the other, against the
// anchor: the same round trips on an idle server, in the same run. The large requests are
// parsed away from the socket's I/O thread, so they must not hold up anybody else: the last
// line prints ratio=<mean round trip beside them>/<mean round trip when idle>, which should stay
// <= 2. The mean, since a round trip that waits for a whole large request is one of thousands
// and the median would never see it. Each side is measured in rounds, the busy one from one
// large answer to the next, the idle one of 1,000 round trips, and its figure is the median of
// its rounds' means; the median and the worst round trip of all rounds are printed too.
//
// With PELKO_BENCH_TINY set each side is 3 rounds, so CI proves the benchmark works in a moment;
// otherwise 12.

#include <benchmark/benchmark.h>
#include <glib.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/ipc.hpp"
#include "core/runtime.hpp"
#include "platform/services/socket_transport.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool tiny() { return std::getenv("PELKO_BENCH_TINY") != nullptr; }
int rounds() { return tiny() ? 3 : 12; }
constexpr int IDLE_ROUND_TRIPS = 1'000;

UniqueFd connect_to(const fs::path& socket) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw Error("connect to the bench socket");
    }
    return fd;
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) throw Error("send to the bench socket");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads until `lines` more newlines arrived.
void read_lines(int fd, int lines) {
    char chunk[65536];
    while (lines > 0) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) throw Error("the bench socket closed");
        for (ssize_t i = 0; i < n; ++i) lines -= chunk[i] == '\n' ? 1 : 0;
    }
}

// One greeting and its answer, in microseconds.
double round_trip(int fd) {
    static const std::string request = R"({"id":1,"cmd":"greet","args":{"name":"bench"}})"
                                       "\n";
    auto start = Clock::now();
    send_all(fd, request);
    read_lines(fd, 1);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Result {
    double median_round_mean_us = 0;
    double median_us = 0;
    double worst_us = 0;
    std::size_t round_trips = 0;
};
Result results[2];

// The round trips of each round, in microseconds.
Result summary(const std::vector<std::vector<double>>& rounds) {
    Result result;
    std::vector<double> all;
    std::vector<double> means;
    for (const auto& round : rounds) {
        if (round.empty()) continue;
        double total = 0;
        for (double time : round) total += time;
        means.push_back(total / static_cast<double>(round.size()));
        all.insert(all.end(), round.begin(), round.end());
    }
    std::sort(all.begin(), all.end());
    if (all.empty()) return result;
    std::sort(means.begin(), means.end());
    const std::size_t middle = means.size() / 2;
    result.median_round_mean_us =
        means.size() % 2 == 1 ? means[middle] : (means[middle - 1] + means[middle]) / 2;
    result.median_us = all[all.size() / 2];
    result.worst_us = all.back();
    result.round_trips = all.size();
    return result;
}

// A server on its own main loop, with a greeting and a byte-body command.
class Bench {
public:
    Bench() {
        std::string pattern = "/tmp/pelko-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw Error("create a temporary folder");
        dir_ = pattern;
        loop_ = std::thread([] { runtime::run_main_loop(); });
        auto registry = std::make_shared<ipc::Registry>();
        registry->add("greet", ipc::Mode::Main,
                      [](ipc::Call& call) { return ipc::Value(call.arg<std::string>("name")); });
        registry->add("message_attachment_upload", ipc::Mode::Async, [](ipc::Call& call) {
            return ipc::Value(std::get<ipc::Bytes>(call.payload()).body.size());
        });
        server_ = socket_transport::Server::bind(dir_ / "s");
        server_->serve(app_, std::make_shared<ipc::Dispatcher>(app_, registry), nullptr);
    }
    ~Bench() {
        server_->stop();
        runtime::quit_main_loop();
        loop_.join();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path socket() const { return dir_ / "s"; }

private:
    fs::path dir_;
    std::thread loop_;
    App app_;
    std::unique_ptr<socket_transport::Server> server_;
};

// A 24 MiB body, which base64 makes a 32 MiB request line.
std::string large_request() {
    std::string body(24 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
    char* encoded = g_base64_encode(reinterpret_cast<const guchar*>(body.data()), body.size());
    std::string line =
        R"({"id":2,"cmd":"message_attachment_upload","bytes":")" + std::string(encoded) + "\"}\n";
    g_free(encoded);
    return line;
}

void BM_RoundTripOnAnIdleServer(benchmark::State& state) {
    Bench bench;
    UniqueFd client = connect_to(bench.socket());
    for (auto _ : state) {
        for (int i = 0; i < 50; ++i) round_trip(client.get());
        std::vector<std::vector<double>> times(rounds());
        for (auto& round : times) {
            for (int i = 0; i < IDLE_ROUND_TRIPS; ++i) round.push_back(round_trip(client.get()));
        }
        results[0] = summary(times);
        state.SetIterationTime(results[0].median_round_mean_us / 1e6);
    }
}

void BM_RoundTripBesideLargeRequests(benchmark::State& state) {
    Bench bench;
    const std::string line = large_request();
    UniqueFd client = connect_to(bench.socket());
    UniqueFd large = connect_to(bench.socket());
    for (auto _ : state) {
        for (int i = 0; i < 50; ++i) round_trip(client.get());
        std::atomic<int> answered{0};
        std::thread sender([&] {
            for (int i = 0; i < rounds(); ++i) send_all(large.get(), line);
        });
        std::thread reader([&] {
            for (int i = 0; i < rounds(); ++i) {
                read_lines(large.get(), 1);
                ++answered;
            }
        });
        // A round trip counts in the round during which it began.
        std::vector<std::vector<double>> times(rounds());
        for (int round = answered; round < rounds(); round = answered)
            times[round].push_back(round_trip(client.get()));
        sender.join();
        reader.join();
        results[1] = summary(times);
        state.SetIterationTime(results[1].median_round_mean_us / 1e6);
    }
    state.counters["large_requests"] = rounds();
}

BENCHMARK(BM_RoundTripOnAnIdleServer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripBesideLargeRequests)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto& idle = pelko::results[0];
    const auto& busy = pelko::results[1];
    for (const auto& [name, result] :
         {std::pair{"when idle", idle}, std::pair{"beside 32 MiB requests", busy}}) {
        std::printf(
            "round trip %s: mean %.1f us (median round), median %.1f us, worst %.1f us (%zu round trips)\n",
            name, result.median_round_mean_us, result.median_us, result.worst_us, result.round_trips);
    }
    std::printf("ratio=%.3f\n",
                idle.median_round_mean_us > 0 ? busy.median_round_mean_us / idle.median_round_mean_us : 0.0);
    return 0;
}
