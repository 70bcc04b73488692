// A month of a busy calendar (200 weekly series, 50 overrides) listed two ways through the same
// PostgreSQL in the same run: `tools/call` of calendar_list_events over the native tool server's
// streamable HTTP transport, against the calendar operation `calendar::list_events` called
// directly in this process. The tool adds the session's organisation lookup, the hop to a worker,
// the JSON text of every occurrence and the transport; the last line prints
// ratio=<median tool call>/<median direct call>, which should stay at or below 1.5.
//
// The tool side is timed on the wire by a keep-alive client in this process (mcp_wire.hpp): from
// just before the request is written to when the last byte of its answer has been read, on one
// session and one connection. Decoding the event stream and parsing the half megabyte of JSON is
// the caller's own cost, the same whatever server answered, so it stays outside the figure; the
// first answer is parsed and checked once the timed calls are done, and every other must have its
// length. The direct side times the call and the rows it gives back.
//
// The official MCP TypeScript SDK client (node) also calls the tool once per run, each round trip
// timed by the client with its decoding and schema checks included; its fastest call and its own
// ratio are printed on a line before the ratio, for comparison only.
//
// With PELKO_BENCH_TINY set each side runs a few times only, so CI proves the benchmark works in a
// moment. Run it as an unprivileged user (PostgreSQL refuses root). The wire and direct sides take
// turns (turns.hpp); each side's figures are the medians of its runs.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../common/busy_month.hpp"
#include "../common/fastest.hpp"
#include "../common/mcp_wire.hpp"
#include "../common/ratio.hpp"
#include "../common/server.hpp"
#include "../common/turns.hpp"
#include "calendar/calendar.hpp"
#include "support/native_server.hpp"
#include "tools/mcp_native.hpp"
#include "util/error.hpp"

namespace pelko {
namespace {

bool tiny() { return std::getenv("PELKO_BENCH_TINY") != nullptr; }
int calls_per_turn() { return tiny() ? 3 : 20; }

struct Month {
    std::string organization;
    std::string token;
    // Keeps the session's token alive.
    std::optional<mcp_native::TokenGuard> guard;
};

// The rows, written once into the tool server's own database, in a workspace whose session
// token the client uses.
Month* month() {
    static std::unique_ptr<Month> made = [] {
        const mcp_native::NativeServer& server = test::native_server();
        bench::count_test_server();
        auto built = std::make_unique<Month>();
        auto conn = server.pool.acquire();
        built->organization =
            conn->exec(
                    "insert into organizations (workos_org_id, name) values ('org_bench', 'B') returning id")
                .text(0, 0);
        const std::string workspace = conn->exec(
                                              "insert into workspaces (organization_id, name, root_path) "
                                              "values ($1, 'W', '/nonexistent/w') "
                                              "returning id",
                                              {db::param(built->organization)})
                                          .text(0, 0);
        const std::string calendar =
            conn->exec("insert into calendars (organization_id, name) values ($1, 'Work') returning id",
                       {db::param(built->organization)})
                .text(0, 0);
        bench::write_busy_month(*conn, calendar);
        std::optional<mcp_native::Loopback> loopback =
            mcp_native::mint_loopback(workspace, "01JBENCHCALENDAR0000000000");
        if (!loopback) throw Error("the native tool server is not running");
        built->token = loopback->token;
        built->guard.emplace(std::move(loopback->guard));
        return built;
    }();
    return made.get();
}

bench::Cost wire_runs;
// The SDK client's own timings of its calls: wall time only, its process's processor time being
// that of its whole run.
double fastest_sdk = 0;
bench::Cost direct_runs;
std::size_t listed_by_wire = 0;
std::size_t listed_by_sdk = 0;
std::size_t listed_directly = 0;

json::Json month_arguments() { return {{"from", bench::BUSY_FROM}, {"to", bench::BUSY_TO}}; }

// The occurrences listed by one tools/call answer; throws unless it is a result whose text is a
// JSON array.
std::size_t listed_in(const json::Json& answer) {
    if (!answer.contains("result") || answer["result"].value("isError", false))
        throw Error("calendar_list_events failed: " + answer.dump().substr(0, 500));
    const json::Json listed = json::Json::parse(answer["result"]["content"][0]["text"].get<std::string>());
    if (!listed.is_array()) throw Error("calendar_list_events answered no array");
    return listed.size();
}

// One session per turn, on one connection: a warm-up call, then each iteration one call. Ids of
// one width keep the answers of one listing the same length byte for byte.
void BM_ToolsCallOnTheWire(benchmark::State& state) {
    Month* m = month();
    const json::Json arguments = month_arguments();
    bench::McpWire client(test::native_server().port, m->token);
    std::int64_t id = 1'000'000;
    client.exchange(client.tools_call(id++, "calendar_list_events", arguments));
    const std::int64_t first_id = id;
    std::vector<std::string> first;
    std::vector<std::size_t> lengths;
    bench::time_each_run(
        state, wire_runs,
        [&] {
            return std::make_pair(client.tools_call(id++, "calendar_list_events", arguments),
                                  bench::McpWire::Answer{});
        },
        [&](auto& call) { call.second = client.exchange(call.first); },
        [&](auto& call) {
            if (call.second.status != 200)
                throw Error("tools/call answered HTTP " + std::string(call.second.head));
            if (lengths.empty()) first = bench::McpWire::messages(call.second);
            lengths.push_back(call.second.body.size());
        });
    if (first.size() != 1) throw Error("tools/call answered " + std::to_string(first.size()) + " messages");
    const json::Json answer = json::Json::parse(first[0]);
    if (answer.value("id", json::Json()) != first_id)
        throw Error("tools/call answered another id: " + first[0].substr(0, 200));
    listed_by_wire = listed_in(answer);
    if (std::adjacent_find(lengths.begin(), lengths.end(), std::not_equal_to<>()) != lengths.end())
        throw Error("the timed answers differ in length");
}

// One client run: a warm-up call, then the iterations' calls one after another, each timed by
// the client; each iteration's time is one of those round trips.
void BM_ToolsCallBySdk(benchmark::State& state) {
    Month* m = month();
    const json::Json arguments = month_arguments();
    const json::Json operations =
        json::Json::array({{{"op", "connect"}},
                           {{"op", "call"}, {"name", "calendar_list_events"}, {"arguments", arguments}},
                           {{"op", "bench"},
                            {"name", "calendar_list_events"},
                            {"arguments", arguments},
                            {"count", state.max_iterations},
                            {"warmup", 1}},
                           {{"op", "close"}}});
    const std::vector<json::Json> lines = test::run_mcp_client(m->token, operations);
    if (lines.size() != 4 || lines[1]["ok"] != true || lines[2]["ok"] != true)
        throw Error("the client's run failed: " +
                    (lines.size() > 2 ? lines[1].dump() + lines[2].dump() : "no output"));
    listed_by_sdk = listed_in({{"result", lines[1]["result"]}});
    const std::vector<double> times = lines[2]["times"].get<std::vector<double>>();
    std::size_t next = 0;
    for (auto _ : state) {
        const double seconds = times.at(next++) / 1e3;
        state.SetIterationTime(seconds);
        if (fastest_sdk == 0 || seconds < fastest_sdk) fastest_sdk = seconds;
    }
}

void BM_ListEventsDirectly(benchmark::State& state) {
    Month* m = month();
    const db::Pool pool = test::native_server().pool;
    bench::time_each_run(state, direct_runs, [&] {
        listed_directly =
            calendar::list_events(pool, m->organization, bench::BUSY_FROM, bench::BUSY_TO).size();
    });
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    pelko::bench::register_turns("tools_call_calendar_list_events", pelko::BM_ToolsCallOnTheWire,
                                 "calendar_list_events_direct", pelko::BM_ListEventsDirectly,
                                 pelko::tiny() ? 2 : 8, pelko::calls_per_turn());
    benchmark::RegisterBenchmark("sdk_tools_call_calendar_list_events", pelko::BM_ToolsCallBySdk)
        ->UseManualTime()
        ->Iterations(pelko::calls_per_turn())
        ->Unit(benchmark::kMillisecond);
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_calendar_tools: %s\n", pelko::full_message(e).c_str());
        return 1;
    }
    benchmark::Shutdown();
    fmt::print("tools/call={:.3f}ms ({} occurrences) direct={:.3f}ms ({} occurrences)\n",
               pelko::bench::medians(pelko::wire_runs).wall * 1000, pelko::listed_by_wire,
               pelko::bench::medians(pelko::direct_runs).wall * 1000, pelko::listed_directly);
    if (pelko::listed_by_wire != pelko::listed_directly || pelko::listed_by_sdk != pelko::listed_directly) {
        std::fprintf(stderr, "the sides listed different months\n");
        return 1;
    }
    fmt::print("sdk tools/call={:.3f}ms (sdk ratio {:.2f})\n", pelko::fastest_sdk * 1000,
               pelko::bench::medians(pelko::direct_runs).wall > 0
                   ? pelko::fastest_sdk / pelko::bench::medians(pelko::direct_runs).wall
                   : 0.0);
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::wire_runs),
                                      pelko::bench::medians(pelko::direct_runs));
}
