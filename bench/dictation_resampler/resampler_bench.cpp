// The frame resampler against a one-shot conversion: ten minutes of 48 kHz microphone audio fed
// to FrameResampler in 480-sample device chunks (blocks of 1024 through the converter, cut into
// 30 ms frames at 16 kHz), and the same samples converted by one soxr_oneshot call of the same
// quality (the anchor). The last line prints ratio=<resampler time>/<one-shot time>, which should
// stay at or below 1.5.
//
// With PELKO_BENCH_TINY set it is ten seconds of audio, so CI proves the benchmark works in a
// moment. The two take turns in each of five rounds, and each side's figures
// are the medians of its runs.

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "../common/fastest.hpp"
#include "../common/ratio.hpp"
#include "../common/turns.hpp"
#include "dictation/audio/resampler.hpp"

namespace pelko {
namespace {

constexpr std::uint32_t INPUT_RATE = 48000;
constexpr std::uint32_t OUTPUT_RATE = 16000;
constexpr std::size_t DEVICE_CHUNK = 480;

std::size_t seconds_of_audio() { return std::getenv("PELKO_BENCH_TINY") != nullptr ? 10 : 600; }

// Speech-like input: a few tones that come and go, with a little noise.
const std::vector<float>& audio() {
    static const std::vector<float> samples = [] {
        std::vector<float> out(seconds_of_audio() * INPUT_RATE);
        unsigned noise = 1;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double t = static_cast<double>(i) / INPUT_RATE;
            noise = noise * 1103515245u + 12345u;
            const double envelope = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
            out[i] = static_cast<float>(envelope * (0.3 * std::sin(2.0 * std::numbers::pi * 220.0 * t) +
                                                    0.2 * std::sin(2.0 * std::numbers::pi * 1250.0 * t)) +
                                        0.01 * (static_cast<double>(noise >> 16) / 65536.0 - 0.5));
        }
        return out;
    }();
    return samples;
}

bench::Cost resampler_runs;
bench::Cost oneshot_runs;
std::size_t resampler_samples = 0;
std::size_t oneshot_samples = 0;

void bm_frame_resampler(benchmark::State& state) {
    const std::vector<float>& input = audio();
    bench::time_each_run(state, resampler_runs, [&] {
        dictation::audio::resampler::FrameResampler resampler(INPUT_RATE, OUTPUT_RATE,
                                                              std::chrono::milliseconds(30));
        std::size_t produced = 0;
        const dictation::audio::resampler::Sink sink = [&](std::vector<float> frame) {
            produced += frame.size();
        };
        const std::span<const float> all(input);
        for (std::size_t at = 0; at < all.size(); at += DEVICE_CHUNK)
            resampler.push(all.subspan(at, std::min(DEVICE_CHUNK, all.size() - at)), sink);
        resampler.flush(sink);
        resampler_samples = produced;
        benchmark::DoNotOptimize(produced);
    });
}

void bm_soxr_oneshot(benchmark::State& state) {
    const std::vector<float>& input = audio();
    std::vector<float> output(input.size() / 3 + 1024);
    bench::time_each_run(state, oneshot_runs, [&] {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        std::size_t produced = 0;
        soxr_error_t error = soxr_oneshot(INPUT_RATE, OUTPUT_RATE, 1, input.data(), input.size(), nullptr,
                                          output.data(), output.size(), &produced, &io, &quality, nullptr);
        if (error != nullptr) throw std::runtime_error(error);
        oneshot_samples = produced;
        benchmark::DoNotOptimize(output.data());
    });
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    pelko::audio();
    pelko::bench::register_turns("FrameResampler/48k", pelko::bm_frame_resampler, "soxr_oneshot/48k",
                                 pelko::bm_soxr_oneshot, 5, 3);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf(
        "%zu s of 48 kHz audio: FrameResampler %.1f ms (%zu samples out), one-shot soxr %.1f ms (%zu)\n",
        pelko::seconds_of_audio(), pelko::bench::medians(pelko::resampler_runs).wall * 1e3,
        pelko::resampler_samples, pelko::bench::medians(pelko::oneshot_runs).wall * 1e3,
        pelko::oneshot_samples);
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::resampler_runs),
                                      pelko::bench::medians(pelko::oneshot_runs));
}
