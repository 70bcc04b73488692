/*
 * Records speech through a running PipeWire daemon and judges the result by loudness and timing,
 * not by exact samples. A guard macro at the top of each test skips it where the tools are missing
 * and, while the marker variable is unset, hands the test to a rerun and returns, so the rest of
 * the body runs only in the process under the private bus. There a fixture brings up the daemon
 * and has two phrases synthesised, which the tests play into the sink or speak into the virtual
 * microphone while the capture code listens. The fixture's failure has to be asserted on before
 * anything else in it is used.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "meetings/capture/recorder.hpp"
#include "meetings/capture/system_audio.hpp"
#include "meetings/permissions.hpp"
#include "platform/audio.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/private_pipewire.hpp"
#include "support/secret_service.hpp"
#include "util/error.hpp"

// Meeting capture through the real PipeWire path, on a daemon of the test's own: the system audio
// is a capture stream on the null sink's monitor, the microphone the virtual source, both fed by
// espeak-ng's speech. Each test runs itself again under a session bus of its own.
namespace pelko::meetings::capture {
namespace capture_pipewire_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* UNDER_BUS = "PELKO_TEST_PIPEWIRE_BUS";
constexpr const char* OUTPUT_SINK = "test-sink";

// Only the variable's presence counts; its value is not looked at.
bool inside_bus_run() { return std::getenv(UNDER_BUS) != nullptr; }

std::string program(const char* name) {
    const auto path = process::on_process_path(name);
    return path ? path->string() : name;
}

std::vector<float> read_wav_samples(const fs::path& path) {
    const std::string bytes = test::read_file(path);
    std::vector<float> out;
    // Besides giving an empty result for a missing header, this keeps the unsigned subtraction
    // below from wrapping round for a file of, say, 10 bytes.
    if (bytes.size() < 44) return out;
    // An odd byte at the end is left out: 49 bytes give (49 - 44) / 2 = 2 samples.
    std::vector<std::int16_t> samples((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    for (const std::int16_t s : samples) out.push_back(static_cast<float>(s) / 32768.0f);
    return out;
}

double rms(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    // The end is clamped to the samples there are. A range that starts at or past that end has a
    // level of 0.0, so it passes any check for quiet.
    to = std::min(to, samples.size());
    for (std::size_t i = from; i < to; ++i) sum += samples[i] * samples[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

// The first and last sample louder than a whisper, in seconds at 16 kHz: where the speech is.
std::pair<double, double> loud_span(const std::vector<float>& samples) {
    // These starting values mark silence by a start that is not before the end: 32,000 quiet
    // samples give (2.0, 0.0) and none at all give (0.0, 0.0). Callers assert that from is less
    // than to before they use the span.
    std::size_t first = samples.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) < 0.05f) continue;
        first = std::min(first, i);
        last = i;
    }
    return {static_cast<double>(first) / 16000.0, static_cast<double>(last) / 16000.0};
}

// When the daemon fails to come up, the constructor returns early and both phrase paths stay
// empty.
struct PipewireRun {
    test::PrivatePipewire pipewire;
    fs::path mic_phrase;
    fs::path system_phrase;

    PipewireRun() {
        if (pipewire.failure()) return;
        mic_phrase = pipewire.dir() / "mine.wav";
        system_phrase = pipewire.dir() / "theirs.wav";
        for (const auto& [path, text] : {std::pair{mic_phrase, "this is what I say into my microphone"},
                                         std::pair{system_phrase, "and this is what the others say back"}}) {
            const auto spoken =
                process::run({.argv = {program("espeak-ng"), "-w", path.string(), text}}, 60s);
            // Fatal assertions cannot be used in a constructor, so a failed synthesis is recorded
            // here and the construction goes on.
            EXPECT_TRUE(spoken.succeeded()) << spoken.err;
        }
    }

    // Plays `wav` to the output, as a meeting application plays the other side.
    process::Result play_to_output(const fs::path& wav) {
        // Returns only when the player has ended or its time is up. The first test therefore calls
        // it on a thread of its own, while the second relies on the wait to play its phrases one
        // after the other.
        return process::run(
            {.argv = {program("pw-cat"), "--playback", "--target", OUTPUT_SINK, wav.string()}}, 60s);
    }
};

// This has to be a macro: both the skip and the return must leave the test body itself, and from a
// function they would leave only that function.
#define RUN_UNDER_PRIVATE_PIPEWIRE()                                               \
    do {                                                                           \
        if (!test::pipewire_installed() || !process::on_process_path("espeak-ng")) \
            GTEST_SKIP() << test::NEEDS_PIPEWIRE << ", with espeak-ng";            \
        if (!inside_bus_run()) {                                                   \
            test::rerun_under_session_bus(UNDER_BUS, test::NEEDS_PIPEWIRE);        \
            return;                                                                \
        }                                                                          \
    } while (false)

TEST(CapturePipewire, TheMonitorStreamRecordsWhatIsPlayedIntoTheOutput) {
    RUN_UNDER_PRIVATE_PIPEWIRE();
    PipewireRun run;
    ASSERT_FALSE(run.pipewire.failure()) << *run.pipewire.failure();

    system_audio::SystemAudioStream stream = system_audio::SystemAudioInput::create().start();
    const std::uint32_t rate = stream.sample_rate();
    EXPECT_GT(rate, 0u);
    std::vector<float> captured;
    std::atomic<bool> playing{true};
    std::thread player([&] {
        // The check is non-fatal so that the store below is reached even when playing fails; a
        // fatal one would return first and the reading loop would never end.
        const process::Result played = run.play_to_output(run.system_phrase);
        EXPECT_TRUE(played.succeeded()) << played.err;
        playing = false;
    });
    // Reads as the capture thread does, until a little after the player has finished.
    auto quiet_since = std::chrono::steady_clock::now();
    // The mark moves along while the player runs, so reading goes on for 500 ms after it ends and
    // late samples are still taken.
    while (playing || std::chrono::steady_clock::now() - quiet_since < 500ms) {
        if (playing) quiet_since = std::chrono::steady_clock::now();
        if (auto chunk = stream.poll_chunk()) {
            EXPECT_EQ(chunk->second, rate);
            captured.insert(captured.end(), chunk->first.begin(), chunk->first.end());
        } else {
            std::this_thread::sleep_for(2ms);
        }
    }
    player.join();
    EXPECT_EQ(stream.dropped(), 0u);
    double sum = 0;
    for (const float s : captured) sum += s * s;
    // Stops the test before the division below, which would be 0 / 0 for an empty capture.
    ASSERT_FALSE(captured.empty());
    EXPECT_GT(std::sqrt(sum / static_cast<double>(captured.size())), 0.01) << "the capture is silent";
}

TEST(CapturePipewire, ARecordingKeepsTheMicrophoneAndTheOutputOnTheirOwnChannels) {
    RUN_UNDER_PRIVATE_PIPEWIRE();
    PipewireRun run;
    ASSERT_FALSE(run.pipewire.failure()) << *run.pipewire.failure();
    ASSERT_TRUE(run.pipewire.add_microphone());

    const fs::path dir = run.pipewire.dir() / "session";
    recorder::RecordingSession session = recorder::RecordingSession::start(dir);
    // A failing system side does not make the start throw; the session keeps the reason, so it has
    // to be asked for.
    ASSERT_FALSE(session.system_audio_error()) << *session.system_audio_error();
    // First I speak, then the others answer.
    const process::Result mine = run.pipewire.speak(run.mic_phrase);
    ASSERT_TRUE(mine.succeeded()) << mine.err;
    const process::Result theirs = run.play_to_output(run.system_phrase);
    ASSERT_TRUE(theirs.succeeded()) << theirs.err;
    const recorder::RecordingOutput output = session.stop();

    const std::vector<float> mic = read_wav_samples(output.mic_path);
    const std::vector<float> system = read_wav_samples(output.system_path);
    EXPECT_EQ(mic.size(), system.size());
    EXPECT_EQ(mic.size(), output.samples);
    const auto [mic_from, mic_to] = loud_span(mic);
    const auto [system_from, system_to] = loud_span(system);
    ASSERT_LT(mic_from, mic_to) << "the microphone channel is silent";
    ASSERT_LT(system_from, system_to) << "the system channel is silent";
    // An overlap of up to 0.3 s is allowed: a phrase ending at 2.1 s passes against one beginning
    // at 1.9 s.
    EXPECT_LT(mic_to, system_from + 0.3) << "my phrase ends before theirs begins";
    EXPECT_GT(rms(mic, 0, static_cast<std::size_t>(mic_to * 16000)), 0.01);
    // Each phrase is on its own channel only.
    EXPECT_LT(rms(system, 0, static_cast<std::size_t>(mic_to * 16000)), 0.005);
    // Starts 0.3 s after the last loud sample, so that the faint end of my own phrase is not
    // counted. For an end at 1.5 s that is sample 28,800.
    EXPECT_LT(rms(mic, static_cast<std::size_t>((mic_to + 0.3) * 16000), mic.size()), 0.005);
}

TEST(CapturePipewire, TheProbeSeesTheOutputAndWithoutASoundServerSaysWhy) {
    RUN_UNDER_PRIVATE_PIPEWIRE();
    {
        PipewireRun run;
        ASSERT_FALSE(run.pipewire.failure()) << *run.pipewire.failure();
        // An empty result means that the probe succeeded; otherwise it holds the reason as text.
        EXPECT_EQ(permissions::probe_tap(), std::nullopt);
        EXPECT_TRUE(permissions::request_system_audio());
    }
    const fs::path empty = test::temp_dir("meeting-no-pipewire");
    // PipeWire clients look for the daemon's socket through either variable, so both have to point
    // at the empty folder, or a daemon outside the test could answer.
    test::ScopedEnv runtime("PIPEWIRE_RUNTIME_DIR", empty.c_str());
    test::ScopedEnv xdg("XDG_RUNTIME_DIR", empty.c_str());
    EXPECT_EQ(permissions::probe_tap(), "tap creation failed: no default output");
    EXPECT_THAT([] { permissions::request_system_audio(); },
                ::testing::ThrowsMessage<Error>(::testing::StrEq("tap creation failed: no default output")));
    EXPECT_THAT([] { system_audio::SystemAudioInput::create(); },
                ::testing::ThrowsMessage<Error>(::testing::StrEq(std::string(system_audio::TAP_CONTEXT))));
}

}  // namespace capture_pipewire_test
}  // namespace pelko::meetings::capture
