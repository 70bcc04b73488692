// The local engine's transcription against a bare whisper.cpp run: ten seconds of speech-like
// samples through LocalWhisper::transcribe on the generated test model, and the same samples
// through one whisper_full_with_state call with the same options on its own context of the same
// model (the anchor). The engine runs in its own process, whose processor time counts as the
// engine's. The last line prints ratio=<engine time>/<bare time>; above 1.05, in wall or processor
// time, the run fails (not at the tiny size, which only shows the benchmark works). Before it, a line gives
// the engine's cold start (its process started and the model loaded) beside a bare load in this process.
//
// The two take turns in each of five rounds of three runs, and each side's figures are the medians of its
// runs. With PELKO_BENCH_TINY set the clip is one second and the turns are two of one run each: that run only
// shows the benchmark still works.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <whisper.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/bare_whisper.hpp"
#include "../common/fastest.hpp"
#include "../common/ratio.hpp"
#include "../common/turns.hpp"
#include "dictation/engine.hpp"
#include "support/tiny_whisper.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

bool tiny() { return std::getenv("PELKO_BENCH_TINY") != nullptr; }

std::size_t seconds_of_audio() { return tiny() ? 1 : 10; }

const std::vector<float>& clip() {
    static const std::vector<float> samples = [] {
        std::vector<float> out(seconds_of_audio() * 16000);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double t = static_cast<double>(i) / 16000.0;
            out[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 220.0 * t) *
                                        (0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 0.7 * t)));
        }
        return out;
    }();
    return samples;
}

const fs::path& model_path() {
    static const fs::path path = [] {
        fs::path file =
            fs::temp_directory_path() / ("bench-tiny-whisper-" + std::to_string(::getpid()) + ".bin");
        test::write_tiny_whisper(file);
        return file;
    }();
    return path;
}

bench::Cost engine_runs;
bench::Cost bare_runs;
std::string engine_text;
std::string bare_text;

void bm_engine(benchmark::State& state) {
    static dictation::engine::LocalWhisper whisper;
    whisper.load(model_path());
    const pid_t engine = whisper.engine_process().value();
    // The engine's process does the side's work: its processor time is the side's.
    for (auto _ : state) {
        const double engine_before = bench::process_cpu_seconds(engine);
        bench::Cost run = bench::cost_of([&] { engine_text = whisper.transcribe(clip(), "en"); });
        run.cpu += bench::process_cpu_seconds(engine) - engine_before;
        state.SetIterationTime(run.wall);
        bench::keep_fastest(engine_runs, run);
    }
}

void bm_bare(benchmark::State& state) {
    static bench::BareWhisper bare;
    bare.load(model_path());
    bench::time_each_run(state, bare_runs, [&] { bare_text = bare.transcribe(clip(), "en"); });
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
    // The engine's program is built beside the program, not beside the benchmarks.
    const pelko::test::ScopedSpeechEngine speech_engine;
    pelko::dictation::engine::init_transcribe_backend();
    pelko::bench::register_turns("LocalWhisper::transcribe", pelko::bm_engine, "whisper_full", pelko::bm_bare,
                                 pelko::tiny() ? 2 : 5, pelko::tiny() ? 1 : 3);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A cold start: the engine's process started and loading the model, against a bare load of the
    // same model in this process.
    const double engine_start = pelko::bench::wall_seconds();
    {
        pelko::dictation::engine::LocalWhisper cold;
        cold.load(pelko::model_path());
    }
    const double engine_cold = pelko::bench::wall_seconds() - engine_start;
    const double bare_start = pelko::bench::wall_seconds();
    whisper_context* bare = whisper_init_from_file_with_params_no_state(pelko::model_path().c_str(),
                                                                        whisper_context_default_params());
    whisper_state* bare_state = bare != nullptr ? whisper_init_state(bare) : nullptr;
    const double bare_cold = pelko::bench::wall_seconds() - bare_start;
    if (bare_state != nullptr) whisper_free_state(bare_state);
    if (bare != nullptr) whisper_free(bare);
    std::printf("cold start: engine process (start and load) %.1f ms, bare load in process %.1f ms\n",
                engine_cold * 1e3, bare_cold * 1e3);
    std::filesystem::remove(pelko::model_path());
    std::printf("%zu s clip: engine %.1f ms ('%s'), bare whisper_full %.1f ms ('%s')\n",
                pelko::seconds_of_audio(), pelko::bench::medians(pelko::engine_runs).wall * 1e3,
                pelko::engine_text.c_str(), pelko::bench::medians(pelko::bare_runs).wall * 1e3,
                pelko::bare_text.c_str());
    // The engine's own process costs a hotkey hold no more than a twentieth over the bare run.
    return pelko::bench::print_ratios(pelko::bench::medians(pelko::engine_runs),
                                      pelko::bench::medians(pelko::bare_runs),
                                      pelko::bench::aim_above_tiny(1.05));
}
