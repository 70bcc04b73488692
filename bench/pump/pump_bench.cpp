// The session event pump's cost per streamed delta: a burst of `textDelta` events goes from an
// engine driver through a live session's pump (real manager, pool, registry entry and the sinks
// as the setup hook wires them) to a counting emit sink, and, as the anchor, the same engine's
// burst goes through a bare event channel drained by a thread that hands each event to the same
// sink. Deltas are only streamed, never stored, so the pump should stay within a small factor of
// the bare channel; the last line prints ratio=<pump time>/<bare time>, which should stay <= 3.
//
// A channel between two threads costs what the two threads' placement makes it: on one core the
// engine fills the channel before the reader runs, on two they hand over event by event, and
// left to the scheduler a burst took either time in turn. So on both sides the engine's thread
// runs on the first CPU the process may use and the thread that hands the sink its events on the
// second, the sink wakes the waiter only once its burst is complete, and the two sides take turns
// after a few untimed warm-up bursts each; the ratio is that of the two medians. Before it,
// cpu_ratio= of the two sides' median processor time per burst (every thread of this process and
// the database server the pump's sinks use).
//
// With PELKO_BENCH_TINY set a burst is 1,000 events, so CI proves the benchmark works in a
// moment; otherwise 10,000.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/cpu.hpp"
#include "../common/ratio.hpp"
#include "../common/server.hpp"
#include "agent/manager.hpp"
#include "agent/sinks.hpp"
#include "core/db.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"

namespace pelko {
namespace {

constexpr const char* THREAD_ID = "01JBENCHPUMP00000000000000";

bool tiny() { return std::getenv("PELKO_BENCH_TINY") != nullptr; }
int burst_size() { return tiny() ? 1'000 : 10'000; }
int warm_up_rounds() { return tiny() ? 2 : 5; }
int timed_rounds() { return tiny() ? 5 : 21; }

// The CPUs the engine's thread and the sink's feeding thread run on, on both sides: the first two
// the process may use (one for both when it may use only one). Set by main before any thread starts.
int engine_cpu = -1;
int reader_cpu = -1;

void choose_cpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (engine_cpu < 0) {
            engine_cpu = cpu;
        } else {
            reader_cpu = cpu;
            break;
        }
    }
    if (reader_cpu < 0) reader_cpu = engine_cpu;
}

void pin_this_thread(int cpu) {
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

agent::AgentEvent delta() {
    return agent::AgentEvent{agent::event::TextDelta{"turn-1", "item-1", "Hello, "}};
}

// Counts the deltas that reached the front end; the waiter is woken once, when its burst is
// complete, so that waking it takes nothing from the threads being timed. The thread that hands
// it deltas is pinned to the reader's CPU at its first.
struct CountingSink {
    std::atomic<int> heard{0};
    std::atomic<int> target{std::numeric_limits<int>::max()};

    void take(const agent::AgentEventEnvelope& envelope) {
        if (!std::holds_alternative<agent::event::TextDelta>(envelope.event.value)) return;
        thread_local bool pinned = false;
        if (!pinned) {
            pin_this_thread(reader_cpu);
            pinned = true;
        }
        if (heard.fetch_add(1) + 1 >= target.load()) heard.notify_all();
    }
    // Before the burst is sent.
    void expect(int expected) { target = expected; }
    void wait_for(int expected) {
        for (int now = heard.load(); now < expected; now = heard.load()) heard.wait(now);
    }
};

// Answers every turn with a burst of deltas, sent the way a real driver sends its events, from a
// thread pinned to the engine's CPU.
class DeltaEngine : public agent::AgentDriver {
public:
    explicit DeltaEngine(int burst) : burst_(burst) {}

    void run_session(agent::SessionOptions, agent::CommandReceiver commands,
                     agent::EventSender events) override {
        pin_this_thread(engine_cpu);
        while (std::optional<agent::SessionCommand> command = commands.recv()) {
            if (std::holds_alternative<agent::command::Shutdown>(*command)) return;
            if (!std::holds_alternative<agent::command::Turn>(*command)) continue;
            for (int i = 0; i < burst_; ++i) agent::send_event(events, agent::session_event::Event{delta()});
        }
    }

private:
    int burst_;
};

// One side: a session the bursts are asked of, and the sink they reach.
struct Side {
    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
    agent::CommandSender session;
    int expected = 0;

    // The wall and processor seconds from asking for a burst until the sink has heard all of it.
    bench::Cost burst(int size) {
        expected += size;
        sink->expect(expected);
        return bench::cost_of([&] {
            agent::send_turn_command(session, agent::command::Turn{"go", {}, std::nullopt});
            sink->wait_for(expected);
        });
    }
};

// The engine's session through a live pump.
struct ThroughThePump {
    db::Pool pool = db::connect(test::fresh_database_url("bench_pump"));
    Side side;
    std::unique_ptr<agent::AgentManager> manager;

    explicit ThroughThePump(int burst) {
        bench::count_test_server();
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

        agent::ShellCallbacks callbacks;
        callbacks.emit = [sink = side.sink](const agent::AgentEventEnvelope& envelope) {
            sink->take(envelope);
        };
        auto engine = std::make_shared<DeltaEngine>(burst);
        manager = std::make_unique<agent::AgentManager>(
            pool, agent::DriverRegistry(agent::Driver{agent::Driver::Codex{engine}}, std::nullopt),
            callbacks);
        // As the setup hook wires them.
        manager->set_pump_sinks(agent::make_pump_sinks(pool, manager->callbacks()));
        side.session = manager->ensure_session(THREAD_ID, std::nullopt, std::nullopt);
    }
    // As the program does on its way out, so the session's end writes nothing to a database that
    // is stopping with the process.
    ~ThroughThePump() { manager->end_all_sessions(std::chrono::seconds(5)); }
};

// The same engine's session on a thread of its own, its events read from a bare channel by a
// thread that hands each to the sink as the pump does.
struct ThroughABareChannel {
    Side side;
    std::thread engine;
    std::thread draining;

    explicit ThroughABareChannel(int burst) {
        auto [commands, command_receiver] = agent::command_channel();
        auto [events, event_receiver] = agent::event_channel();
        side.session = std::move(commands);
        engine = std::thread(
            [burst, receiver = std::move(command_receiver), sender = std::move(events)]() mutable {
                DeltaEngine(burst).run_session({}, std::move(receiver), std::move(sender));
            });
        const std::function<void(const agent::AgentEventEnvelope&)> emit =
            [sink = side.sink](const agent::AgentEventEnvelope& envelope) { sink->take(envelope); };
        draining = std::thread([receiver = std::move(event_receiver), emit]() mutable {
            while (std::optional<agent::SessionEvent> message = receiver.recv()) {
                if (auto* event = std::get_if<agent::session_event::Event>(&*message)) {
                    emit(agent::AgentEventEnvelope{THREAD_ID, std::nullopt, std::move(event->event)});
                }
            }
        });
    }
    ~ThroughABareChannel() {
        side.session.send(agent::command::Shutdown{});
        engine.join();
        draining.join();
    }
};

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
}

// The median burst of each side, and the fastest; the median processor time of a burst.
double median_seconds[2] = {0, 0};
double fastest_seconds[2] = {0, 0};
double median_cpu_seconds[2] = {0, 0};

void BM_PumpAgainstABareChannel(benchmark::State& state) {
    const int burst = burst_size();
    ThroughThePump pump(burst);
    ThroughABareChannel bare(burst);
    for (int round = 0; round < warm_up_rounds(); ++round) {
        pump.side.burst(burst);
        bare.side.burst(burst);
    }
    std::vector<double> samples[2];
    bench::Cost costs[2];
    int round = 0;
    for (auto _ : state) {
        bench::Cost pump_cost;
        bench::Cost bare_cost;
        if (round++ % 2 == 0) {
            pump_cost = pump.side.burst(burst);
            bare_cost = bare.side.burst(burst);
        } else {
            bare_cost = bare.side.burst(burst);
            pump_cost = pump.side.burst(burst);
        }
        samples[0].push_back(pump_cost.wall);
        samples[1].push_back(bare_cost.wall);
        bench::keep_fastest(costs[0], pump_cost);
        bench::keep_fastest(costs[1], bare_cost);
        state.SetIterationTime(pump_cost.wall);
    }
    for (int side = 0; side < 2; ++side) {
        median_cpu_seconds[side] = bench::medians(costs[side]).cpu;
        median_seconds[side] = median(samples[side]);
        fastest_seconds[side] =
            samples[side].empty() ? 0 : *std::min_element(samples[side].begin(), samples[side].end());
    }
    state.counters["events"] = burst;
    state.counters["bare_ms"] = median_seconds[1] * 1e3;
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    pelko::choose_cpus();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RegisterBenchmark("BM_PumpAgainstABareChannel", pelko::BM_PumpAgainstABareChannel)
        ->UseManualTime()
        ->Iterations(pelko::timed_rounds())
        ->Unit(benchmark::kMillisecond);
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pump: %s\n", pelko::full_message(e).c_str());
        return 1;
    }
    benchmark::Shutdown();
    const pelko::bench::Cost pump{pelko::median_seconds[0], pelko::median_cpu_seconds[0]};
    const pelko::bench::Cost bare{pelko::median_seconds[1], pelko::median_cpu_seconds[1]};
    std::printf(
        "%d deltas: %.2f ms through the pump, %.2f ms through a bare channel (medians of %d bursts each, "
        "after %d warm-up bursts; fastest %.2f and %.2f ms; engine on CPU %d, reader on CPU %d)\n",
        pelko::burst_size(), pump.wall * 1e3, bare.wall * 1e3, pelko::timed_rounds(), pelko::warm_up_rounds(),
        pelko::fastest_seconds[0] * 1e3, pelko::fastest_seconds[1] * 1e3, pelko::engine_cpu,
        pelko::reader_cpu);
    return pelko::bench::print_ratios(pump, bare, 0, "", 3);
}
