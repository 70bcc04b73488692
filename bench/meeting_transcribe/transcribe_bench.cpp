// A meeting's transcription, in two pairs.
//
// The path around the engine, against libsndfile: an hour of speech-like 16 kHz mono 16-bit audio
// in "mic.wav", transcribed with a speech engine that answers at once, so that the figure is the
// reading, the frame levels, the cuts and the merge; and libsndfile reading the same file in the
// same blocks as floats (the anchor). Its ratio should stay at or below 2.
//
// The local engine, against whisper.cpp run in this process as it was before the engine had a
// process of its own: three minutes of the same audio transcribed chunk by chunk with the generated
// test model through LocalWhisper, whose process is warm and whose processor time counts as the
// side's, and through an engine that calls whisper.cpp here with the same options (the anchor).
// Its ratio must stay at or below 1.05 in wall and processor time, or the run fails (not at the
// tiny size). The last line before it gives the engine's cold start.
//
// With PELKO_BENCH_TINY set it is two minutes of audio for the first pair and one for the second,
// so CI proves the benchmark works in a moment. The two of each pair take turns in each of three
// rounds, and each side's figures are the medians of its runs.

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

#include "../common/bare_whisper.hpp"
#include "../common/fastest.hpp"
#include "../common/ratio.hpp"
#include "../common/turns.hpp"
#include "dictation/dictation.hpp"
#include "meetings/transcribe.hpp"
#include "support/env.hpp"
#include "support/tiny_whisper.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
namespace transcribe = meetings::transcribe;

constexpr std::uint32_t RATE = 16000;

bool tiny() { return std::getenv("PELKO_BENCH_TINY") != nullptr; }

std::size_t seconds_of_audio() { return tiny() ? 120 : 3600; }

// The local engine's meeting: short enough that each side runs in about a second at full size.
std::size_t local_seconds() { return tiny() ? 60 : 180; }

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

// A session folder whose "mic.wav" holds `seconds` of the pattern, repeated.
fs::path write_session(const std::string& name, std::size_t seconds) {
    const fs::path folder = work_dir() / name;
    fs::create_directories(folder);
    const std::vector<std::int16_t> block = pattern();
    FILE* out = std::fopen((folder / "mic.wav").c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot write mic.wav");
    const auto put32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, out); };
    const auto put16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, out); };
    const auto data_size = static_cast<std::uint32_t>(seconds * RATE * 2);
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
    for (std::size_t s = 0; s < seconds; s += 4) std::fwrite(block.data(), 2, block.size(), out);
    std::fclose(out);
    return folder;
}

const fs::path& session_dir() {
    static const fs::path dir = write_session("session", seconds_of_audio());
    return dir;
}

const fs::path& local_session_dir() {
    static const fs::path dir = write_session("local-session", local_seconds());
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

bench::Cost transcription_runs;
bench::Cost read_runs;
std::size_t segments = 0;

void bm_transcribe(benchmark::State& state) {
    const auto slot = dictation::engine::make_slot(std::make_unique<InstantEngine>());
    const dictation::settings::DictationSettings settings;
    bench::time_each_run(state, transcription_runs, [&] {
        const transcribe::Transcript transcript =
            transcribe::transcribe_session(*slot, session_dir(), settings, {});
        segments = transcript.segments.size();
        // Every chunk of 60 to 90 s holds voice.
        if (segments < seconds_of_audio() / 90) throw std::runtime_error("too few segments");
    });
}

void bm_sndfile(benchmark::State& state) {
    std::vector<float> block(160'000);
    bench::time_each_run(state, read_runs, [&] {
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

// The test model, as the only file of the models folder the engine resolves its model in.
const fs::path& model_path() {
    static const fs::path path = [] {
        const fs::path file = dictation::models_dir() / "bench-tiny.gguf";
        fs::create_directories(file.parent_path());
        test::write_tiny_whisper(file);
        return file;
    }();
    return path;
}

dictation::settings::DictationSettings english() {
    dictation::settings::DictationSettings settings;
    settings.language = "en";
    return settings;
}

bench::Cost local_runs;
bench::Cost in_process_runs;
std::size_t local_segments = 0;
std::size_t in_process_segments = 0;

void bm_local(benchmark::State& state) {
    static const auto slot =
        dictation::engine::make_slot(std::make_unique<dictation::engine::LocalWhisper>());
    slot->engine->load(model_path());
    const auto* engine = dynamic_cast<const dictation::engine::LocalWhisper*>(slot->engine.get());
    const pid_t process = engine->engine_process().value();
    // The engine's process does the side's work: its processor time is the side's.
    for (auto _ : state) {
        const double before = bench::process_cpu_seconds(process);
        bench::Cost run = bench::cost_of([&] {
            local_segments =
                transcribe::transcribe_session(*slot, local_session_dir(), english(), {}).segments.size();
        });
        run.cpu += bench::process_cpu_seconds(process) - before;
        if (local_segments == 0) throw std::runtime_error("the local engine gave no segment");
        state.SetIterationTime(run.wall);
        bench::keep_fastest(local_runs, run);
    }
}

void bm_in_process(benchmark::State& state) {
    static const auto slot = dictation::engine::make_slot(std::make_unique<bench::BareWhisper>());
    bench::time_each_run(state, in_process_runs, [&] {
        in_process_segments =
            transcribe::transcribe_session(*slot, local_session_dir(), english(), {}).segments.size();
        if (in_process_segments == 0) throw std::runtime_error("whisper.cpp gave no segment");
    });
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    // The models folder is one of this run's own, and the engine's program is built beside the
    // program, not beside the benchmarks.
    const pelko::test::ScopedEnv data_home("XDG_DATA_HOME", (pelko::work_dir() / "data").c_str());
    const pelko::test::ScopedSpeechEngine speech_engine;
    pelko::session_dir();
    pelko::local_session_dir();
    pelko::model_path();
    pelko::bench::register_turns("MeetingTranscribe/instant-engine", pelko::bm_transcribe,
                                 "libsndfile/read-floats", pelko::bm_sndfile, 3, 1);
    pelko::bench::register_turns("MeetingTranscribe/local-engine", pelko::bm_local,
                                 "MeetingTranscribe/whisper-in-process", pelko::bm_in_process, 3, 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A cold start: the engine's process started and loading the model.
    const double cold_start = pelko::bench::wall_seconds();
    {
        pelko::dictation::engine::LocalWhisper cold;
        cold.load(pelko::model_path());
    }
    const double cold = pelko::bench::wall_seconds() - cold_start;
    std::error_code ignored;
    std::filesystem::remove_all(pelko::work_dir(), ignored);
    std::printf("%zu s of 16 kHz: transcription %.1f ms (%zu segments), libsndfile %.1f ms\n",
                pelko::seconds_of_audio(), pelko::bench::medians(pelko::transcription_runs).wall * 1e3,
                pelko::segments, pelko::bench::medians(pelko::read_runs).wall * 1e3);
    const int around = pelko::bench::print_ratios(pelko::bench::medians(pelko::transcription_runs),
                                                  pelko::bench::medians(pelko::read_runs));
    std::printf(
        "%zu s with the test model: local engine %.1f ms (%zu segments), whisper.cpp in process %.1f ms "
        "(%zu segments); the engine's cold start %.1f ms\n",
        pelko::local_seconds(), pelko::bench::medians(pelko::local_runs).wall * 1e3, pelko::local_segments,
        pelko::bench::medians(pelko::in_process_runs).wall * 1e3, pelko::in_process_segments, cold * 1e3);
    const int engine = pelko::bench::print_ratios(pelko::bench::medians(pelko::local_runs),
                                                  pelko::bench::medians(pelko::in_process_runs),
                                                  pelko::bench::aim_above_tiny(1.05));
    return around != 0 ? around : engine;
}
