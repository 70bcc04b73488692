// Round trips of tools/call through the native tool server: the official MCP TypeScript SDK
// client (run by node) calls generate_ulid one call after another over one session, against our
// server and, as the anchor, against the SDK's own server (node, the stateful streamable HTTP
// transport) offering the same tool, in the same run. The calls go in blocks that take turns
// between the servers, the first of each turn rotating, so a load on the machine that comes and
// goes falls on all alike. The same client runs against both, so the ratio sets our server beside
// the SDK's, each with the client's own time on top. The last line prints
// ratio=<our p50>/<their p50>; the worker pool's threads are printed before and after, since no
// call may hold a worker while it is open.
//
// Two more figures tell the servers' own shares apart from the client's, and are printed above
// the ratio:
// - the same SDK client against a server in this process that answers every call at once with
//   bytes prepared before the clock starts, framed as ours are (an event stream, as the transport
//   must answer a POST). Its p50 is the client's own time, and its p50 over the SDK server's is
//   the least ratio a server answering so could have in this run;
// - a bare client of our own on the wire (mcp_wire.hpp), which holds no client library's work,
//   against our server and the SDK's.
//
// The processor time of each side is that of every process it runs on: this one (our server, the
// prepared one, the bare client) and the children it has waited for (each SDK client run), plus
// the SDK server's tree for every side, per round trip. `cpu_ratio=`, printed before the ratio, is
// that of the bare client's sides, ours over the SDK's: an SDK client run's start-up in node costs
// more than the calls it makes and would hide the servers' own share.
//
// With PELKO_BENCH_TINY set a run is 200 round trips a side, so CI proves the benchmark works in
// a moment; otherwise 1,000.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/mcp_wire.hpp"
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
// The calls of each session that go unmeasured first.
constexpr int WARMUP = 50;

// The p50s: our server and the SDK's with the SDK's client, the prepared answers with it, and our
// server and the SDK's with the bare client.
enum Side { OURS, SDK, PREPARED, OURS_BARE, SDK_BARE, SIDES };
double p50[SIDES] = {};
// Processor seconds per round trip of each side, its warm-up calls included: the median of its
// blocks.
double cpu_per_call[SIDES] = {};
int workers_before = 0;
int workers_after = 0;
int threads_before = 0;
int threads_after = 0;

// The times of `count` round trips in milliseconds, over one session.
std::vector<double> round_trip_times(const std::string& url, const std::string& token, int count) {
    json::Json operations = json::Json::array(
        {{{"op", "connect"}}, {{"op", "bench"}, {"count", count}, {"warmup", WARMUP}}, {{"op", "close"}}});
    std::vector<json::Json> lines = test::run_mcp_client(url, token, operations);
    if (lines.size() != 3 || lines[1]["ok"] != true)
        throw Error("the client's run failed: " +
                    (lines.size() > 1 ? lines[1].dump() : std::string("no output")));
    return lines[1]["times"].get<std::vector<double>>();
}

// The times of `count` round trips in milliseconds with the bare client, over one session.
std::vector<double> bare_round_trip_times(int port, const std::string& token, int count) {
    bench::McpWire client(port, token);
    std::vector<std::string> calls;
    for (int i = 0; i < WARMUP + count; ++i)
        calls.push_back(client.tools_call(i + 1, "generate_ulid", json::Json::object()));
    std::vector<double> times;
    for (int i = 0; i < WARMUP + count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        bench::McpWire::Answer answer = client.exchange(calls[static_cast<std::size_t>(i)]);
        const auto end = std::chrono::steady_clock::now();
        if (answer.status != 200) throw Error("a call failed: " + std::string(answer.head));
        if (i >= WARMUP) times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    return times;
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
    int port() const { return port_; }
    pid_t pid() const { return child_->pid(); }

private:
    std::optional<process::Child> child_;
    int port_ = 0;
};

// A server that does no work of its own: each answer is bytes prepared at start, framed as our
// server frames its answers (the event stream's head, its retry chunk, the message, the end of
// the stream), with only the request's id put in. It speaks just enough of the transport for the
// SDK's client: initialize, the initialized notification, the client's standing GET stream, and
// DELETE. A thread per connection, blocking on its socket.
class PreparedServer {
public:
    PreparedServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw Error("the prepared server could not listen");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~PreparedServer() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        std::lock_guard lock(mutex_);
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        for (std::thread& t : threads_) t.join();
        for (int fd : connections_) ::close(fd);
    }
    PreparedServer(const PreparedServer&) = delete;
    PreparedServer& operator=(const PreparedServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard lock(mutex_);
            connections_.push_back(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static bool send_all(int fd, std::string_view text) {
        while (!text.empty()) {
            ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    static std::string chunk(std::string_view data) {
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + std::string(data) + "\r\n";
    }

    void serve(int fd) {
        // Everything of a call's answer but its message, and that message but for its id.
        const std::string before = std::string(HEAD) + chunk("retry: 3000\n\n");
        constexpr std::string_view MESSAGE_START = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":";
        constexpr std::string_view MESSAGE_END =
            R"(,"result":{"content":[{"type":"text","text":"{\"ulid\":\"01KBENCHPREPARED0000000000\"}"}]}})"
            "\n\n";
        std::string in;
        char buffer[65536];
        for (;;) {
            std::size_t head_end;
            while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                in.append(buffer, static_cast<std::size_t>(n));
            }
            std::string head = in.substr(0, head_end);
            for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::size_t length = 0;
            if (std::size_t at = head.find("content-length:"); at != std::string::npos)
                length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
            while (in.size() < head_end + 4 + length) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                in.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string body = in.substr(head_end + 4, length);
            in.erase(0, head_end + 4 + length);
            std::string out;
            if (head.starts_with("get ")) {
                out = HEAD;
            } else if (head.starts_with("delete ")) {
                out = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n";
            } else {
                const json::Json message = json::Json::parse(body);
                if (!message.contains("id")) {
                    out = "HTTP/1.1 202 Accepted\r\ncontent-length: 0\r\n\r\n";
                } else if (message["method"] == "initialize") {
                    const json::Json reply = {
                        {"jsonrpc", "2.0"},
                        {"id", message["id"]},
                        {"result",
                         {{"protocolVersion", message["params"]["protocolVersion"]},
                          {"capabilities", {{"tools", json::Json::object()}}},
                          {"serverInfo", {{"name", "prepared"}, {"version", "1.0.0"}}}}}};
                    out = before + chunk("event: message\ndata: " + reply.dump() + "\n\n") + "0\r\n\r\n";
                } else {
                    std::string event(MESSAGE_START);
                    event.append(message["id"].dump()).append(MESSAGE_END);
                    out = before + chunk(event) + "0\r\n\r\n";
                }
            }
            if (!send_all(fd, out)) return;
        }
    }

    // The head of every event stream this server opens, up to its first chunk.
    static constexpr std::string_view HEAD =
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
        "mcp-session-id: 01KBENCHPREPAREDSESSION000\r\ntransfer-encoding: chunked\r\n\r\n";

    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
};

void BM_GenerateUlidOnOurServerAndTheSdks(benchmark::State& state) {
    test::native_server();
    auto loopback = mcp_native::mint_loopback(test::TEST_WORKSPACE_ID, "01JBENCHMCP000000000000000");
    ReferenceServer reference;
    PreparedServer prepared;
    workers_before = runtime::worker_count();
    threads_before = test::process_thread_count();
    const int per_block = std::max(1, round_trips() / BLOCKS);
    const std::function<std::vector<double>()> sides[SIDES] = {
        [&] { return round_trip_times(test::native_mcp_url(), loopback->token, per_block); },
        [&] { return round_trip_times(reference.url(), "unused", per_block); },
        [&] { return round_trip_times(prepared.url(), "unused", per_block); },
        [&] { return bare_round_trip_times(test::native_server().port, loopback->token, per_block); },
        [&] { return bare_round_trip_times(reference.port(), "unused", per_block); },
    };
    std::vector<double> times[SIDES];
    // Each block's processor time a call, for the median of a side's blocks.
    std::vector<double> block_cpu[SIDES];
    for (auto _ : state) {
        double total_ms = 0;
        for (int block = 0; block < BLOCKS; ++block) {
            for (int turn = 0; turn < SIDES; ++turn) {
                const int side = (block + turn) % SIDES;
                std::vector<double> block_times;
                const double cpu =
                    bench::cost_of([&] { block_times = sides[side](); }, {reference.pid()}).cpu;
                block_cpu[side].push_back(cpu / (per_block + WARMUP));
                for (double t : block_times) {
                    if (side == OURS || side == SDK) total_ms += t;
                    times[side].push_back(t);
                }
            }
        }
        state.SetIterationTime(total_ms / 1e3);
    }
    for (int side = 0; side < SIDES; ++side)
        cpu_per_call[side] = block_cpu[side].empty() ? 0 : median(block_cpu[side]);
    workers_after = runtime::worker_count();
    threads_after = test::process_thread_count();
    for (int side = 0; side < SIDES; ++side) p50[side] = median(times[side]);
    state.counters["ours_p50_ms"] = p50[OURS];
    state.counters["sdk_p50_ms"] = p50[SDK];
}

BENCHMARK(BM_GenerateUlidOnOurServerAndTheSdks)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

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
    using pelko::p50;
    std::printf(
        "%d round trips of generate_ulid a side, in %d blocks taking turns: "
        "p50 %.3f ms on our server, %.3f ms on the SDK's server\n",
        pelko::round_trips(), pelko::BLOCKS, p50[pelko::OURS], p50[pelko::SDK]);
    std::printf(
        "the client's own time: p50 %.3f ms against prepared answers, "
        "so no server answering in an event stream can go below ratio=%.3f here\n",
        p50[pelko::PREPARED], p50[pelko::PREPARED] / p50[pelko::SDK]);
    std::printf("with a bare client instead: p50 %.3f ms on our server, %.3f ms on the SDK's (%.3f)\n",
                p50[pelko::OURS_BARE], p50[pelko::SDK_BARE], p50[pelko::OURS_BARE] / p50[pelko::SDK_BARE]);
    std::printf("worker threads: %d before, %d after; threads of the process: %d before, %d after\n",
                pelko::workers_before, pelko::workers_after, pelko::threads_before, pelko::threads_after);
    using pelko::cpu_per_call;
    std::printf(
        "processor time a round trip: %.3f ms on our server, %.3f ms on the SDK's with the SDK's client "
        "(its start-up included); %.3f ms and %.3f ms with the bare client\n",
        cpu_per_call[pelko::OURS] * 1e3, cpu_per_call[pelko::SDK] * 1e3, cpu_per_call[pelko::OURS_BARE] * 1e3,
        cpu_per_call[pelko::SDK_BARE] * 1e3);
    return pelko::bench::print_ratios({p50[pelko::OURS] / 1e3, cpu_per_call[pelko::OURS_BARE]},
                                      {p50[pelko::SDK] / 1e3, cpu_per_call[pelko::SDK_BARE]}, 0, "", 3);
}
