// A meeting's transcription against libsndfile: an hour of speech-like 16 kHz mono 16-bit audio in
// "mic.wav", transcribed with a speech engine that answers at once, so that the figure is the
// reading, the frame levels, the cuts and the merge; and libsndfile reading the same file in the
// same blocks as floats (the anchor). The last line prints ratio=<transcription>/<reading>, which
// should stay at or below 2.
//
// With PELKO_BENCH_TINY set it is two minutes of audio, so CI proves the benchmark works in a
// moment. The two take turns in each of three rounds, and each keeps its fastest run.

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "../common/fastest.hpp"
#include "../common/ratio.hpp"
#include "../common/turns.hpp"
#include "meetings/transcribe.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
namespace transcribe = meetings::transcribe;

constexpr std::uint32_t RATE = 16000;

std::size_t seconds_of_audio() { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 120 : 3600; }

const fs::path& work_dir() {
    static const fs::path dir = [] {
        const fs::path path =
            fs::temp_directory_path() / ("meeting-transcribe-bench-" + std::to_string(::getpid()));
        fs::create_directories(path);
        return path;
    }();
    return dir;
}

// Four seconds of speech-like audio: tones that come and go with a little noise and a pause, so
// that chunks are voiced and the quiet frames vary. The hour repeats it.
std::vector<std::int16_t> pattern() {
    std::vector<std::int16_t> out(4 * RATE);
    unsigned noise = 1;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / RATE;
        noise = noise * 1103515245u + 12345u;
        const double envelope = t > 3.4 ? 0.0 : 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 1.5 * t);
        const double value = envelope * (0.3 * std::sin(2.0 * std::numbers::pi * 220.0 * t) +
                                         0.2 * std::sin(2.0 * std::numbers::pi * 1250.0 * t)) +
                             0.002 * (static_cast<double>(noise >> 16) / 65536.0 - 0.5);
        out[i] = static_cast<std::int16_t>(std::lround(value * 32767.0));
    }
    return out;
}

const fs::path& session_dir() {
    static const fs::path dir = [] {
        const fs::path folder = work_dir() / "session";
        fs::create_directories(folder);
        const std::vector<std::int16_t> block = pattern();
        FILE* out = std::fopen((folder / "mic.wav").c_str(), "wb");
        if (out == nullptr) throw std::runtime_error("cannot write mic.wav");
        const auto put32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, out); };
        const auto put16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, out); };
        const auto data_size = static_cast<std::uint32_t>(seconds_of_audio() * RATE * 2);
        std::fwrite("RIFF", 1, 4, out);
        put32(36 + data_size);
        std::fwrite("WAVEfmt ", 1, 8, out);
        put32(16);
        put16(1);
        put16(1);
        put32(RATE);
        put32(RATE * 2);
        put16(2);
        put16(16);
        std::fwrite("data", 1, 4, out);
        put32(data_size);
        for (std::size_t s = 0; s < seconds_of_audio(); s += 4)
            std::fwrite(block.data(), 2, block.size(), out);
        std::fclose(out);
        return folder;
    }();
    return dir;
}

// Answers every chunk at once.
class InstantEngine : public dictation::engine::SttEngine {
public:
    void load(const fs::path&) override {}
    void unload() override {}
    std::string transcribe(std::span<const float> samples, const std::optional<std::string>&) override {
        benchmark::DoNotOptimize(samples.data());
        return "words";
    }
    bool requires_local_model() const override { return false; }
    bool is_loaded() const override { return true; }
};

bench::Cost fastest_transcription;
bench::Cost fastest_read;
std::size_t segments = 0;

void bm_transcribe(benchmark::State& state) {
    const auto slot = dictation::engine::make_slot(std::make_unique<InstantEngine>());
    const dictation::settings::DictationSettings settings;
    bench::time_each_run(state, fastest_transcription, [&] {
        const transcribe::Transcript transcript =
            transcribe::transcribe_session(*slot, session_dir(), settings, {});
        segments = transcript.segments.size();
        // Every chunk of 60 to 90 s holds voice.
        if (segments < seconds_of_audio() / 90) throw std::runtime_error("too few segments");
    });
}

void bm_sndfile(benchmark::State& state) {
    std::vector<float> block(160'000);
    bench::time_each_run(state, fastest_read, [&] {
        SF_INFO info{};
        SNDFILE* file = sf_open((session_dir() / "mic.wav").c_str(), SFM_READ, &info);
        if (file == nullptr) throw std::runtime_error("libsndfile cannot open mic.wav");
        double sum = 0;
        for (;;) {
            const sf_count_t read = sf_read_float(file, block.data(), static_cast<sf_count_t>(block.size()));
            if (read <= 0) break;
            sum += block[0];
        }
        benchmark::DoNotOptimize(sum);
        sf_close(file);
    });
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    pelko::session_dir();
    pelko::bench::register_turns("MeetingTranscribe/instant-engine", pelko::bm_transcribe,
                                 "libsndfile/read-floats", pelko::bm_sndfile, 3, 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(pelko::work_dir(), ignored);
    std::printf("%zu s of 16 kHz: transcription %.1f ms (%zu segments), libsndfile %.1f ms\n",
                pelko::seconds_of_audio(), pelko::fastest_transcription.wall * 1e3, pelko::segments,
                pelko::fastest_read.wall * 1e3);
    return pelko::bench::print_ratios(pelko::fastest_transcription, pelko::fastest_read);
}
