// The channel event stream's reading against the JSON parser alone: 100,000 recorded message
// frames handed over in 4 KiB chunks, cut into frames and read as event records, against the same
// data texts parsed as JSON and nothing else. The last line prints ratio=<stream>/<parser>,
// which should stay at or below 1.5.
//
// With PELKO_BENCH_TINY set it is 2,000 frames, so CI proves the benchmark works in a moment.
// The two take turns within each of ten rounds, the first of a round alternating, and the
// figures are the medians of each side's runs (common/alternating.hpp); `cpu_ratio=` is printed
// before the ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/alternating.hpp"
#include "../common/ratio.hpp"
#include "cloud_channels/cloud_channels.hpp"
#include "util/json.hpp"

namespace pelko {
namespace {

int frame_count() { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 2'000 : 100'000; }
constexpr std::size_t CHUNK_BYTES = 4096;

// The data texts of the recorded frames: messages of one channel as the stream sends them.
std::vector<std::string> data_texts() {
    std::vector<std::string> texts;
    for (int i = 0; i < frame_count(); ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        texts.push_back(R"({"kind":"message","eventSeq":)" + std::to_string(i + 1) +
                        R"(,"channelId":"0f8fad5b-d9cb-469f-a165-70867728950e","payload":{"id":")" + id +
                        R"(","channelId":"0f8fad5b-d9cb-469f-a165-70867728950e","channelSeq":)" +
                        std::to_string(i + 1) + R"(,"authorId":"user_2","content":"message number )" +
                        std::to_string(i) + R"( with some text in it, über café","clientMsgId":")" + id +
                        R"(","createdAt":"2026-12-17T02:10:05.123Z","authorType":"human","state":"sent"}})");
    }
    return texts;
}

void read_stream(const std::string& body, std::size_t expected, benchmark::State& state) {
    cloud_channels::EventFrames frames;
    std::size_t read = 0;
    std::int64_t last = 0;
    for (std::size_t at = 0; at < body.size(); at += CHUNK_BYTES) {
        for (const std::string& data : frames.feed(std::string_view(body).substr(at, CHUNK_BYTES))) {
            last = cloud_channels::SseData::from_frame(data).event_seq;
            ++read;
        }
    }
    if (read != expected || last != static_cast<std::int64_t>(expected)) state.SkipWithError("frames lost");
}

void parse_only(const std::vector<std::string>& texts, benchmark::State& state) {
    std::size_t objects = 0;
    for (const std::string& text : texts) objects += json::parse_strict(text).is_object() ? 1 : 0;
    if (objects != texts.size()) state.SkipWithError("texts did not parse");
}

constexpr int ROUNDS = 10;
bench::Cost stream_runs;
bench::Cost parser_runs;

void BM_StreamAgainstParser(benchmark::State& state) {
    const std::vector<std::string> texts = data_texts();
    std::string body;
    for (const std::string& text : texts) body += "data: " + text + "\n\n";
    bench::alternate_rounds(
        state, [&] { read_stream(body, texts.size(), state); }, [&] { parse_only(texts, state); },
        stream_runs, parser_runs);
    state.counters["frames"] = static_cast<double>(texts.size());
}

BENCHMARK(BM_StreamAgainstParser)->UseManualTime()->Iterations(ROUNDS)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("frames read: stream %.1f ms, JSON parser alone %.1f ms (medians of %d)\n",
                pelko::bench::medians(pelko::stream_runs).wall * 1000,
                pelko::bench::medians(pelko::parser_runs).wall * 1000, pelko::ROUNDS);
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::stream_runs),
                                      pelko::bench::medians(pelko::parser_runs), 0, "", 3);
}
