// The session event pump's cost per streamed delta: a burst of `textDelta` events goes from an
// engine driver through a live session's pump (real manager, pool, registry entry and the sinks
// as the setup hook wires them) to a counting emit sink, and, as the anchor, the same burst goes
// through a bare event channel drained by a thread that hands each event to the same sink.
// Deltas are only streamed, never stored, so the pump should stay within a small factor of the
// bare channel; the last line prints ratio=<pump time>/<bare time>, which should stay <= 3.
//
// With PELKO_BENCH_TINY set a burst is 1,000 events, so CI proves the benchmark works in a
// moment; otherwise 10,000. Each case runs five bursts and keeps the fastest, since other work
// on the machine only ever slows a burst down.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "../common/ratio.hpp"
#include "agent/manager.hpp"
#include "agent/sinks.hpp"
#include "core/db.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"

namespace pelko {
namespace {

constexpr const char* THREAD_ID = "01JBENCHPUMP00000000000000";

int burst_size() { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 1'000 : 10'000; }

agent::AgentEvent delta() {
    return agent::AgentEvent{agent::event::TextDelta{"turn-1", "item-1", "Hello, "}};
}

// Counts the deltas that reached the front end; a waiter wakes when a burst is complete.
struct CountingSink {
    std::atomic<int> heard{0};

    void take(const agent::AgentEventEnvelope& envelope) {
        if (!std::holds_alternative<agent::event::TextDelta>(envelope.event.value)) return;
        heard.fetch_add(1);
        heard.notify_all();
    }
    void wait_for(int expected) {
        for (int now = heard.load(); now < expected; now = heard.load()) heard.wait(now);
    }
};

// Answers every turn with a burst of deltas, sent the way a real driver sends its events.
class DeltaEngine : public agent::AgentDriver {
public:
    explicit DeltaEngine(int burst) : burst_(burst) {}

    void run_session(agent::SessionOptions, agent::CommandReceiver commands,
                     agent::EventSender events) override {
        while (std::optional<agent::SessionCommand> command = commands.recv()) {
            if (std::holds_alternative<agent::command::Shutdown>(*command)) return;
            if (!std::holds_alternative<agent::command::Turn>(*command)) continue;
            for (int i = 0; i < burst_; ++i) agent::send_event(events, agent::session_event::Event{delta()});
        }
    }

private:
    int burst_;
};

double best_seconds[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};

void keep_best(int which, double seconds) { best_seconds[which] = std::min(best_seconds[which], seconds); }

void BM_DeltasThroughALivePump(benchmark::State& state) {
    const int burst = burst_size();
    db::Pool pool = db::connect(test::fresh_database_url("bench_pump"));
    const std::filesystem::path root = test::temp_dir("bench_pump");
    std::filesystem::create_directories(root / "shared");
    const std::string workspace_id =
        pool.acquire()
            ->exec(R"(insert into workspaces (name, root_path) values ('W', $1) returning id)",
                   {db::param(root.string())})
            .text(0, 0);
    const std::string project_id =
        pool.acquire()
            ->exec(
                R"(insert into projects (workspace_id, name, slug) values ($1, 'Shared', 'shared') returning id)",
                {db::param(workspace_id)})
            .text(0, 0);
    agent::create_thread(pool, THREAD_ID, project_id, "codex", "Bench");

    auto sink = std::make_shared<CountingSink>();
    agent::ShellCallbacks callbacks;
    callbacks.emit = [sink](const agent::AgentEventEnvelope& envelope) { sink->take(envelope); };
    auto engine = std::make_shared<DeltaEngine>(burst);
    agent::AgentManager manager(
        pool, agent::DriverRegistry(agent::Driver{agent::Driver::Codex{engine}}, std::nullopt), callbacks);
    // As the setup hook wires them.
    manager.set_pump_sinks(agent::make_pump_sinks(pool, manager.callbacks()));
    const agent::CommandSender session = manager.ensure_session(THREAD_ID, std::nullopt, std::nullopt);

    int expected = 0;
    for (auto _ : state) {
        expected += burst;
        const auto start = std::chrono::steady_clock::now();
        agent::send_turn_command(session, agent::command::Turn{"go", {}, std::nullopt});
        sink->wait_for(expected);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
        keep_best(0, elapsed.count());
    }
    state.counters["events"] = burst;
    manager.shutdown_thread(THREAD_ID);
}

void BM_DeltasThroughABareChannel(benchmark::State& state) {
    const int burst = burst_size();
    auto sink = std::make_shared<CountingSink>();
    const std::function<void(const agent::AgentEventEnvelope&)> emit =
        [sink](const agent::AgentEventEnvelope& envelope) { sink->take(envelope); };
    for (auto _ : state) {
        sink->heard = 0;
        auto [sender, receiver] = agent::event_channel();
        // The pump's task is already waiting when its turn is sent; so is this reader.
        std::thread draining([&receiver, &emit] {
            while (std::optional<agent::SessionEvent> message = receiver.recv()) {
                if (auto* event = std::get_if<agent::session_event::Event>(&*message)) {
                    emit(agent::AgentEventEnvelope{THREAD_ID, std::nullopt, std::move(event->event)});
                }
            }
        });
        const auto start = std::chrono::steady_clock::now();
        std::thread producing([&sender, burst] {
            for (int i = 0; i < burst; ++i) agent::send_event(sender, agent::session_event::Event{delta()});
        });
        sink->wait_for(burst);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        producing.join();
        sender.close();
        draining.join();
        state.SetIterationTime(elapsed.count());
        keep_best(1, elapsed.count());
    }
    state.counters["events"] = burst;
}

BENCHMARK(BM_DeltasThroughALivePump)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltasThroughABareChannel)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pump: %s\n", pelko::full_message(e).c_str());
        return 1;
    }
    benchmark::Shutdown();
    const double pump = pelko::best_seconds[0];
    const double bare = pelko::best_seconds[1];
    std::printf("%d deltas: %.2f ms through the pump, %.2f ms through a bare channel (best of five bursts)\n",
                pelko::burst_size(), pump * 1e3, bare * 1e3);
    return pelko::bench::print_ratio(pump, bare, 3);
}
