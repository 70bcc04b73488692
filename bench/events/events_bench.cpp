// Events emitted to subscribers of the instance socket: the rate at which a burst of events is
// emitted and reaches a reading subscriber, alone (the anchor) and with a second subscriber that
// never reads. The stalled one must cost the emitters nothing, so the last line prints
// ratio=<rate with the stalled subscriber>/<rate without it>, which should stay near 1, and before
// it cpu_ratio= of the same form: the processor time of a burst without the stalled subscriber
// over that with it (every thread of this process: the emitters, the writers and the reader).
//
// With PELKO_BENCH_TINY set a burst is 10,000 events, so CI proves the benchmark works in a
// moment; otherwise 200,000, during which the stalled subscriber outgrows its queue and is
// dropped. The two cases take turns, five bursts each, each burst with a new stalled subscriber,
// and the figures are the medians of each case's bursts.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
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

#include "../common/cpu.hpp"
#include "../common/ratio.hpp"
#include "../common/turns.hpp"
#include "core/app.hpp"
#include "core/ipc.hpp"
#include "platform/services/socket_transport.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

int burst_size() { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 10'000 : 200'000; }

UniqueFd subscribe(const fs::path& socket) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw Error("connect to the bench socket");
    }
    std::string request = "{\"id\":1,\"subscribe\":true}\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        throw Error("subscribe on the bench socket");
    }
    // The acknowledgement ends with the first newline.
    char byte = 0;
    while (::recv(fd.get(), &byte, 1, 0) == 1 && byte != '\n') {
    }
    return fd;
}

// Counts event lines until `expected` arrived or the stream ends.
void read_events(int fd, int expected, std::atomic<int>& heard) {
    char chunk[65536];
    while (heard < expected) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        int lines = 0;
        for (ssize_t i = 0; i < n; ++i) lines += chunk[i] == '\n' ? 1 : 0;
        heard += lines;
    }
}

// The bursts so far (bench::keep_fastest), without and with a stalled subscriber.
bench::Cost burst_runs[2];

// Emits one burst to a reading subscriber, with `stalled` more subscribers that never read;
// the time runs until the reader has every event.
void emit_burst(benchmark::State& state, int stalled) {
    const int events = burst_size();
    std::string pattern = "/tmp/pelko-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("could not create a temporary folder");
        return;
    }
    fs::path dir = pattern;
    {
        App app;
        auto server = socket_transport::Server::bind(dir / "s");
        server->serve(app, std::make_shared<ipc::Dispatcher>(app, std::make_shared<ipc::Registry>()),
                      nullptr);
        UniqueFd reader = subscribe(dir / "s");
        const nlohmann::ordered_json payload = {{"rel_path", "notes/a-document-with-a-longer-name.md"},
                                                {"kind", "modified"}};
        for (auto _ : state) {
            std::vector<UniqueFd> stalled_peers;
            for (int i = 0; i < stalled; ++i) stalled_peers.push_back(subscribe(dir / "s"));
            std::atomic<int> heard{0};
            const bench::Cost run = bench::cost_of([&] {
                std::thread listening([&] { read_events(reader.get(), events, heard); });
                // Emitted in rounds that a reader keeps up with, as the watcher's bursts are: a
                // tight loop of a million emits would outrun any reader and any bound.
                for (int i = 0; i < events; ++i) {
                    if (i % 1000 == 0) {
                        while (heard < i - 2000) std::this_thread::yield();
                    }
                    app.emit("file-changed", payload);
                }
                listening.join();
            });
            state.SetIterationTime(run.wall);
            if (heard < events) {
                state.SkipWithError("the reading subscriber missed events");
                break;
            }
            bench::keep_fastest(burst_runs[stalled > 0 ? 1 : 0], run);
        }
        state.counters["events"] = events;
        state.counters["stalled_subscribers"] = stalled;
        server->stop();
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

void BM_EmitToAReadingSubscriber(benchmark::State& state) { emit_burst(state, 0); }
void BM_EmitToAReadingAndAStalledSubscriber(benchmark::State& state) { emit_burst(state, 1); }

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pelko::bench::register_turns("BM_EmitToAReadingSubscriber", pelko::BM_EmitToAReadingSubscriber,
                                 "BM_EmitToAReadingAndAStalledSubscriber",
                                 pelko::BM_EmitToAReadingAndAStalledSubscriber, 5, 1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const pelko::bench::Cost alone = pelko::bench::medians(pelko::burst_runs[0]);
    const pelko::bench::Cost stalled = pelko::bench::medians(pelko::burst_runs[1]);
    const double events = pelko::burst_size();
    std::printf("events/s without a stalled subscriber: %.0f, with one: %.0f (medians of five bursts)\n",
                alone.wall > 0 ? events / alone.wall : 0.0, stalled.wall > 0 ? events / stalled.wall : 0.0);
    // A rate is events over a burst's time: the rate with the stalled subscriber over the rate
    // without it is the time without over the time with.
    return pelko::bench::print_ratios(alone, stalled, 0, "", 3);
}
