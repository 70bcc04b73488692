// The meeting recording's writer against sox: an hour of 48 kHz mono audio on each side (the
// microphone and the system audio), fed to run_writer in 10 ms chunks as fast as it takes them, so
// that it resamples both to 16 kHz, pairs, meters and writes the two WAV files; and sox converting
// the same two sides, read from 48 kHz 16-bit WAV files, to 16 kHz mono 16-bit (the anchor, one file
// after the other). The last line prints ratio=<writer time>/<sox time>, which should stay at or
// below 2.
//
// With PELKO_BENCH_TINY set it is ten seconds of audio, so CI proves the benchmark works in a
// moment. The two take turns in each of three rounds, and each side's figures
// are the medians of its runs.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../common/fastest.hpp"
#include "../common/ratio.hpp"
#include "../common/turns.hpp"
#include "meetings/capture/recorder.hpp"
#include "platform/process.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
namespace recorder = meetings::capture::recorder;

constexpr std::uint32_t INPUT_RATE = 48000;
constexpr std::size_t CHUNK = 480;

std::size_t seconds_of_audio() { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 10 : 3600; }

const fs::path& work_dir() {
    static const fs::path dir = [] {
        const fs::path path =
            fs::temp_directory_path() / ("meeting-writer-bench-" + std::to_string(::getpid()));
        fs::create_directories(path);
        return path;
    }();
    return dir;
}

// One second of speech-like audio for a side: tones that come and go with a little noise. The hour
// repeats it; the writer's work does not depend on what the samples hold.
std::vector<std::int16_t> one_second(double low, double high) {
    std::vector<std::int16_t> out(INPUT_RATE);
    unsigned noise = 1;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / INPUT_RATE;
        noise = noise * 1103515245u + 12345u;
        const double envelope = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 2.0 * t);
        const double value = envelope * (0.3 * std::sin(2.0 * std::numbers::pi * low * t) +
                                         0.2 * std::sin(2.0 * std::numbers::pi * high * t)) +
                             0.01 * (static_cast<double>(noise >> 16) / 65536.0 - 0.5);
        out[i] = static_cast<std::int16_t>(std::lround(value * 32767.0));
    }
    return out;
}

const std::vector<std::int16_t>& mic_second() {
    static const std::vector<std::int16_t> samples = one_second(220.0, 1250.0);
    return samples;
}
const std::vector<std::int16_t>& system_second() {
    static const std::vector<std::int16_t> samples = one_second(180.0, 900.0);
    return samples;
}

std::vector<float> as_floats(const std::vector<std::int16_t>& samples) {
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
    return out;
}

// A side's hour as a 48 kHz mono 16-bit WAV file, for sox.
fs::path write_input(const char* name, const std::vector<std::int16_t>& second) {
    const fs::path file = work_dir() / name;
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot write the input file");
    const auto put32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, out); };
    const auto put16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, out); };
    const auto data_size = static_cast<std::uint32_t>(seconds_of_audio() * second.size() * 2);
    std::fwrite("RIFF", 1, 4, out);
    put32(36 + data_size);
    std::fwrite("WAVEfmt ", 1, 8, out);
    put32(16);
    put16(1);
    put16(1);
    put32(INPUT_RATE);
    put32(INPUT_RATE * 2);
    put16(2);
    put16(16);
    std::fwrite("data", 1, 4, out);
    put32(data_size);
    for (std::size_t s = 0; s < seconds_of_audio(); ++s) std::fwrite(second.data(), 2, second.size(), out);
    std::fclose(out);
    return file;
}

const fs::path& mic_input() {
    static const fs::path path = write_input("mic48.wav", mic_second());
    return path;
}
const fs::path& system_input() {
    static const fs::path path = write_input("system48.wav", system_second());
    return path;
}

bench::Cost writer_runs;
bench::Cost sox_runs;
std::uint64_t writer_samples = 0;

struct Run {
    std::optional<recorder::DualWavWriter> writer;
    recorder::FeedSender feed;
    recorder::FeedReceiver receiver;
    std::uint64_t samples = 0;
};

void bm_writer(benchmark::State& state) {
    const std::vector<float> mic = as_floats(mic_second());
    const std::vector<float> system = as_floats(system_second());
    bench::time_each_run(
        state, writer_runs,
        [&] {
            auto run = std::make_unique<Run>();
            const fs::path dir = work_dir() / "session";
            fs::create_directories(dir);
            run->writer.emplace(recorder::WavFile(dir / "mic.wav"), recorder::WavFile(dir / "system.wav"));
            // Bounded, so that an hour of feeds never sits in memory at once.
            auto [sender, receiver] = channel::bounded<recorder::Feed>(256);
            run->feed = std::move(sender);
            run->receiver = std::move(receiver);
            return run;
        },
        [&](std::unique_ptr<Run>& run) {
            // The two capture sides, interleaved chunk by chunk as they arrive while recording.
            std::thread producer([&, feed = std::move(run->feed)]() mutable {
                for (std::size_t s = 0; s < seconds_of_audio(); ++s) {
                    for (std::size_t at = 0; at < INPUT_RATE; at += CHUNK) {
                        feed.send(recorder::Feed::mic(
                            std::vector<float>(mic.begin() + static_cast<std::ptrdiff_t>(at),
                                               mic.begin() + static_cast<std::ptrdiff_t>(at + CHUNK))));
                        feed.send(recorder::Feed::system(
                            std::vector<float>(system.begin() + static_cast<std::ptrdiff_t>(at),
                                               system.begin() + static_cast<std::ptrdiff_t>(at + CHUNK)),
                            INPUT_RATE));
                    }
                }
            });
            run->samples = recorder::run_writer(std::move(run->receiver), INPUT_RATE, std::move(*run->writer),
                                                [](float a, float b) { benchmark::DoNotOptimize(a + b); });
            producer.join();
        },
        [&](std::unique_ptr<Run>& run) {
            writer_samples = run->samples;
            // 16 kHz output of the whole hour, give or take the converter's delay and the last frame.
            const double expected = static_cast<double>(seconds_of_audio()) * 16000.0;
            if (std::abs(static_cast<double>(writer_samples) - expected) > 2000)
                throw std::runtime_error("the writer wrote " + std::to_string(writer_samples) + " samples");
            const auto size = fs::file_size(work_dir() / "session" / "system.wav");
            if (size != 44 + 2 * writer_samples) throw std::runtime_error("system.wav has the wrong length");
        });
}

void bm_sox(benchmark::State& state) {
    const auto sox = process::on_process_path("sox");
    if (!sox) {
        state.SkipWithError("sox is not installed");
        return;
    }
    bench::time_each_run(state, sox_runs, [&] {
        for (const fs::path& input : {mic_input(), system_input()}) {
            const fs::path output = work_dir() / ("sox-" + input.filename().string());
            const process::Result result =
                process::run({.argv = {sox->string(), "-q", input.string(), "-b", "16", output.string(),
                                       "channels", "1", "rate", "16000"}},
                             std::chrono::minutes(30));
            if (!result.succeeded()) throw std::runtime_error("sox failed: " + result.err);
        }
    });
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    pelko::mic_input();
    pelko::system_input();
    pelko::bench::register_turns("MeetingWriter/48k-both-sides", pelko::bm_writer, "sox/48k-two-files",
                                 pelko::bm_sox, 3, 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(pelko::work_dir(), ignored);
    std::printf("%zu s of 48 kHz on both sides: writer %.1f ms (%llu samples a file), sox %.1f ms\n",
                pelko::seconds_of_audio(), pelko::bench::medians(pelko::writer_runs).wall * 1e3,
                static_cast<unsigned long long>(pelko::writer_samples),
                pelko::bench::medians(pelko::sox_runs).wall * 1e3);
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::writer_runs),
                                      pelko::bench::medians(pelko::sox_runs));
}
