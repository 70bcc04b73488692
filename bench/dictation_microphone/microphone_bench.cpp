// The microphone worker against sox: ten minutes of 48 kHz stereo 16-bit audio delivered by the
// fake audio host in 10 ms buffers as fast as the worker takes them (down-mixed in the callback,
// metered, resampled and cut into 30 ms frames at 16 kHz by the consumer, answered by a stop), and
// the same samples converted to 16 kHz mono by sox (the anchor) from a WAV file. The last line
// prints ratio=<worker time>/<sox time>, which should stay at or below 1.5.
//
// With PELKO_BENCH_TINY set it is ten seconds of audio, so CI proves the benchmark works in a
// moment. The two take turns in each of five rounds, and each side's figures
// are the medians of its runs.

#include <benchmark/benchmark.h>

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
#include "dictation/audio/recorder.hpp"
#include "platform/process.hpp"
#include "support/fake_audio.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t INPUT_RATE = 48000;
constexpr std::size_t FRAMES_PER_BUFFER = 480;

std::size_t seconds_of_audio() { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 10 : 600; }

// Speech-like stereo input: a few tones that come and go, with a little noise, the right channel a
// little quieter than the left.
const std::vector<std::int16_t>& stereo_audio() {
    static const std::vector<std::int16_t> samples = [] {
        std::vector<std::int16_t> out(seconds_of_audio() * INPUT_RATE * 2);
        unsigned noise = 1;
        for (std::size_t i = 0; i < out.size() / 2; ++i) {
            const double t = static_cast<double>(i) / INPUT_RATE;
            noise = noise * 1103515245u + 12345u;
            const double envelope = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
            const double value = envelope * (0.3 * std::sin(2.0 * std::numbers::pi * 220.0 * t) +
                                             0.2 * std::sin(2.0 * std::numbers::pi * 1250.0 * t)) +
                                 0.01 * (static_cast<double>(noise >> 16) / 65536.0 - 0.5);
            out[2 * i] = static_cast<std::int16_t>(std::lround(value * 32767.0));
            out[2 * i + 1] = static_cast<std::int16_t>(std::lround(value * 0.8 * 32767.0));
        }
        return out;
    }();
    return samples;
}

// The same samples as a WAV file for sox.
const fs::path& input_wav() {
    static const fs::path path = [] {
        const fs::path dir = fs::temp_directory_path() / ("microphone-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const fs::path file = dir / "input.wav";
        const std::vector<std::int16_t>& samples = stereo_audio();
        FILE* out = std::fopen(file.c_str(), "wb");
        if (out == nullptr) throw std::runtime_error("cannot write the input file");
        const auto put32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, out); };
        const auto put16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, out); };
        const std::uint32_t data_size = static_cast<std::uint32_t>(samples.size() * 2);
        std::fwrite("RIFF", 1, 4, out);
        put32(36 + data_size);
        std::fwrite("WAVEfmt ", 1, 8, out);
        put32(16);
        put16(1);
        put16(2);
        put32(INPUT_RATE);
        put32(INPUT_RATE * 4);
        put16(4);
        put16(16);
        std::fwrite("data", 1, 4, out);
        put32(data_size);
        std::fwrite(samples.data(), 2, samples.size(), out);
        std::fclose(out);
        return file;
    }();
    return path;
}

bench::Cost worker_runs;
bench::Cost sox_runs;
std::size_t worker_samples = 0;

struct Run {
    std::shared_ptr<test::FakeAudioHost> host = std::make_shared<test::FakeAudioHost>();
    std::shared_ptr<test::FakeAudioDevice> device;
    std::unique_ptr<dictation::audio::recorder::AudioRecorder> recorder;
    std::vector<float> recorded;
};

void bm_microphone_worker(benchmark::State& state) {
    const std::vector<std::int16_t>& input = stereo_audio();
    bench::time_each_run(
        state, worker_runs,
        [&] {
            auto run = std::make_unique<Run>();
            run->device = run->host->add("bench", {2, INPUT_RATE, std::nullopt, audio::SampleFormat::I16});
            run->device->period = std::chrono::microseconds(0);
            run->device->delivering = false;
            for (std::size_t at = 0; at < input.size(); at += FRAMES_PER_BUFFER * 2) {
                const std::size_t count = std::min(FRAMES_PER_BUFFER * 2, input.size() - at);
                run->device->queue_samples(
                    std::vector<std::int16_t>(input.begin() + static_cast<std::ptrdiff_t>(at),
                                              input.begin() + static_cast<std::ptrdiff_t>(at + count)));
            }
            run->recorder = std::make_unique<dictation::audio::recorder::AudioRecorder>(
                [](const std::vector<float>& bars) { benchmark::DoNotOptimize(bars.data()); }, run->host);
            run->recorder->open();
            run->recorder->start(dictation::settings::VadPolicy::Disabled);
            return run;
        },
        [&](std::unique_ptr<Run>& run) {
            run->device->delivering = true;
            const std::size_t frames = input.size() / 2;
            while (run->device->frames_delivered() < frames)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            run->recorded = run->recorder->stop();
        },
        [&](std::unique_ptr<Run>& run) {
            run->recorder->close();
            worker_samples = run->recorded.size();
            // 16 kHz output of the whole input, give or take the converter's delay and the last frame.
            const double expected = static_cast<double>(input.size() / 2) / 3.0;
            if (std::abs(static_cast<double>(worker_samples) - expected) > 2000)
                throw std::runtime_error("the worker answered " + std::to_string(worker_samples) +
                                         " samples");
        });
}

void bm_sox(benchmark::State& state) {
    const fs::path& input = input_wav();
    const fs::path output = input.parent_path() / "output.wav";
    const auto sox = process::on_process_path("sox");
    if (!sox) {
        state.SkipWithError("sox is not installed");
        return;
    }
    bench::time_each_run(state, sox_runs, [&] {
        const process::Result result =
            process::run({.argv = {sox->string(), "-q", input.string(), output.string(), "channels", "1",
                                   "rate", "16000"}});
        if (!result.succeeded()) throw std::runtime_error("sox failed: " + result.err);
    });
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    pelko::stereo_audio();
    pelko::input_wav();
    pelko::bench::register_turns("MicrophoneWorker/48k-stereo", pelko::bm_microphone_worker, "sox/48k-stereo",
                                 pelko::bm_sox, 5, 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(pelko::input_wav().parent_path(), ignored);
    std::printf("%zu s of 48 kHz stereo: microphone worker %.1f ms (%zu samples out), sox %.1f ms\n",
                pelko::seconds_of_audio(), pelko::bench::medians(pelko::worker_runs).wall * 1e3,
                pelko::worker_samples, pelko::bench::medians(pelko::sox_runs).wall * 1e3);
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::worker_runs),
                                      pelko::bench::medians(pelko::sox_runs));
}
