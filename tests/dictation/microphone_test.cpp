#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "core/capture_flags.hpp"
#include "dictation/audio/recorder.hpp"
#include "dictation/audio_manager.hpp"
#include "support/fake_audio.hpp"
#include "support/files.hpp"
#include "util/error.hpp"

namespace pelko::dictation {
namespace {

using namespace std::chrono_literals;
using audio::recorder::AudioRecorder;
using audio_manager::AudioRecordingManager;
using audio_manager::RecordingState;
using pelko::audio::SampleFormat;
using pelko::audio::StreamConfig;
using settings::VadPolicy;
using test::FakeAudioDevice;
using test::FakeAudioHost;

// Polls with a generous deadline.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s) {
    return test::eventually(done, deadline);
}

std::vector<std::byte> bytes_of(SampleFormat format, const std::vector<float>& values) {
    std::vector<std::byte> out;
    for (const float v : values) test::append_sample(out, format, v);
    return out;
}

std::vector<float> constant(std::size_t count, float value) { return std::vector<float>(count, value); }

// Records exactly the queued buffers: the device holds back until the Start is on its way, so every
// buffer lands in the recording, and then delivers empty buffers so the stop ends at once.
std::optional<std::vector<float>> record_exactly(AudioRecordingManager& manager, FakeAudioDevice& device,
                                                 const std::vector<std::vector<std::byte>>& buffers,
                                                 VadPolicy policy = VadPolicy::Disabled) {
    device.delivering = false;
    const std::size_t before = device.frames_delivered();
    manager.try_start_recording(policy);
    std::size_t frames = 0;
    const std::size_t frame_bytes = pelko::audio::sample_size(device.default_config.format) *
                                    std::max<std::size_t>(device.default_config.channels, 1);
    for (const auto& buffer : buffers) {
        frames += buffer.size() / frame_bytes;
        device.queue_buffer(buffer);
    }
    device.delivering = true;
    EXPECT_TRUE(eventually([&] { return device.frames_delivered() >= before + frames; }));
    return manager.stop_recording(manager.cancel_generation());
}

struct Fixture : ::testing::Test {
    std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
};

struct ConversionCase {
    const char* name;
    StreamConfig config;
    std::vector<std::byte> buffer;
    std::vector<float> expected;  // the first mono samples of the recording
};

template <class T>
std::vector<std::byte> raw(std::vector<T> samples) {
    std::vector<std::byte> out(samples.size() * sizeof(T));
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

using MicrophoneCapture = Fixture;

TEST_F(MicrophoneCapture, EachFormatIsConvertedAndDownMixedToMono) {
    const ConversionCase cases[] = {
        {"stereo f32 left 0.5 right -0.5",
         {2, 16000, std::nullopt, SampleFormat::F32},
         raw<float>({0.5f, -0.5f, 0.25f, 0.75f}),
         {0.0f, 0.5f}},
        {"u8",
         {1, 16000, std::nullopt, SampleFormat::U8},
         raw<std::uint8_t>({128, 0, 255, 192}),
         {0.0f, -1.0f, 127.0f / 128.0f, 0.5f}},
        {"i8",
         {1, 16000, std::nullopt, SampleFormat::I8},
         raw<std::int8_t>({-128, 64, 0}),
         {-1.0f, 0.5f, 0.0f}},
        {"i16",
         {1, 16000, std::nullopt, SampleFormat::I16},
         raw<std::int16_t>({-32768, 16384, 32767}),
         {-1.0f, 0.5f, 32767.0f / 32768.0f}},
        {"i32",
         {1, 16000, std::nullopt, SampleFormat::I32},
         raw<std::int32_t>({std::numeric_limits<std::int32_t>::min(), 1 << 30}),
         {-1.0f, 0.5f}},
        // Three channels: the incomplete last group is dropped, not mixed with the next buffer.
        {"three channels",
         {3, 16000, std::nullopt, SampleFormat::F32},
         raw<float>({0.3f, 0.3f, 0.3f, 0.9f, 0.9f}),
         {0.3f, 0.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioHost fake;
        auto device = fake.add("mic", c.config);
        AudioRecordingManager manager({}, std::shared_ptr<FakeAudioHost>(&fake, [](FakeAudioHost*) {}));
        const auto samples = record_exactly(manager, *device, {c.buffer});
        ASSERT_TRUE(samples.has_value());
        // Under one second the recording is padded with zeros to 1.25 s.
        ASSERT_EQ(samples->size(), 20000u);
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_FLOAT_EQ((*samples)[i], c.expected[i]) << i;
    }
}

TEST_F(MicrophoneCapture, RecordingLengthsWithVoiceDetectionOff) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::size_t frames;
        std::size_t expected;
    };
    const Case cases[] = {
        {"half a second at 48 kHz is padded to 1.25 s", 48000, 24000, 20000},
        // The flush fills the last 30 ms frame with zeros, so lengths are whole frames.
        {"a second and a bit at 16 kHz is kept as it is", 16000, 16000, 16320},
        {"just under a second at 16 kHz is padded", 16000, 15840, 20000},
        {"nothing recorded answers an empty list", 16000, 0, 0},
        {"three seconds at 16 kHz", 16000, 48000, 48000},
        {"a partial last frame at 16 kHz", 16000, 17000, 17280},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioHost fake;
        auto device = fake.add("mic", {1, c.rate, std::nullopt, SampleFormat::F32});
        AudioRecordingManager manager({}, std::shared_ptr<FakeAudioHost>(&fake, [](FakeAudioHost*) {}));
        std::vector<std::vector<std::byte>> buffers;
        for (std::size_t at = 0; at < c.frames; at += 480)
            buffers.push_back(
                bytes_of(SampleFormat::F32, constant(std::min<std::size_t>(480, c.frames - at), 0.25f)));
        const auto samples = record_exactly(manager, *device, buffers);
        ASSERT_TRUE(samples.has_value());
        EXPECT_EQ(samples->size(), c.expected);
        if (c.frames > 0 && c.frames < c.rate) {
            EXPECT_EQ(samples->back(), 0.0f);
        }
        if (c.rate == 16000 && c.frames > 0) {
            EXPECT_FLOAT_EQ((*samples)[c.frames - 1], 0.25f);
        }
    }
}

TEST_F(MicrophoneCapture, SecondRecordingOnTheSameManagerStartsFresh) {
    auto device = host->add("mic", {1, 16000, std::nullopt, SampleFormat::F32});
    AudioRecordingManager manager({}, host);
    const auto first = record_exactly(manager, *device, {bytes_of(SampleFormat::F32, constant(16320, 0.5f))});
    const auto second =
        record_exactly(manager, *device, {bytes_of(SampleFormat::F32, constant(16480, -0.5f))});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 16320u);
    ASSERT_EQ(second->size(), 16800u);
    EXPECT_FLOAT_EQ(second->front(), -0.5f);
    EXPECT_EQ(device->streams_built(), 2u) << "each recording opens its own stream";
    EXPECT_FALSE(device->stream_running());
}

TEST_F(MicrophoneCapture, StopWhenIdleAnswersAbsentWithoutOpeningAnything) {
    auto device = host->add("mic");
    AudioRecordingManager manager({}, host);
    EXPECT_FALSE(manager.stop_recording(manager.cancel_generation()).has_value());
    manager.cancel_recording();
    EXPECT_EQ(device->streams_built(), 0u);
}

TEST_F(MicrophoneCapture, TheCapturingFlagFollowsTheOpenStream) {
    auto device = host->add("mic", {1, 16000, std::nullopt, SampleFormat::F32});
    AudioRecordingManager manager({}, host);
    manager.try_start_recording(VadPolicy::Disabled);
    EXPECT_TRUE(meetings::policy::DICTATION_CAPTURING.load());
    EXPECT_THAT([&] { manager.try_start_recording(VadPolicy::Disabled); },
                ::testing::ThrowsMessage<Error>(::testing::StrEq("Already recording")));
    manager.cancel_recording();
    EXPECT_FALSE(meetings::policy::DICTATION_CAPTURING.load());
    EXPECT_EQ(manager.state(), RecordingState::Idle);
    EXPECT_FALSE(device->stream_running());
    manager.try_start_recording(VadPolicy::Disabled);
    EXPECT_TRUE(manager.stop_recording(manager.cancel_generation()).has_value());
    EXPECT_FALSE(meetings::policy::DICTATION_CAPTURING.load());
}

// A device that stops delivering (silent from the start, or gone mid-recording) never leaves the
// stop waiting: it answers what came before, after the drain's wait, and the next start works.
TEST_F(MicrophoneCapture, SilentOrVanishedDeviceEndsTheStopWithTheSamplesSoFar) {
    for (const bool vanish : {false, true}) {
        SCOPED_TRACE(vanish ? "vanished" : "silent");
        FakeAudioHost fake;
        auto device = fake.add("mic", {1, 16000, std::nullopt, SampleFormat::F32});
        AudioRecordingManager manager({}, std::shared_ptr<FakeAudioHost>(&fake, [](FakeAudioHost*) {}));
        device->delivering = false;
        manager.try_start_recording(VadPolicy::Disabled);
        std::size_t expected = 0;
        if (vanish) {
            device->queue_buffer(bytes_of(SampleFormat::F32, constant(17280, 0.5f)));
            device->delivering = true;
            ASSERT_TRUE(eventually([&] { return device->frames_delivered() >= 17280; }));
            device->vanish();
            expected = 17280;
        }
        const auto started = std::chrono::steady_clock::now();
        const auto samples = manager.stop_recording(manager.cancel_generation());
        const auto waited = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(samples.has_value());
        EXPECT_EQ(samples->size(), expected);
        EXPECT_GE(waited, 1900ms);
        EXPECT_LT(waited, 8s);
        EXPECT_EQ(manager.state(), RecordingState::Idle);

        auto healthy = fake.add("other", {1, 16000, std::nullopt, SampleFormat::F32});
        fake.default_device = healthy;
        const auto again =
            record_exactly(manager, *healthy, {bytes_of(SampleFormat::F32, constant(16320, 0.1f))});
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->size(), 16320u);
    }
}

TEST_F(MicrophoneCapture, CancelDuringAStopDiscardsItsSamplesAndAStartThenIsRefused) {
    auto device = host->add("mic", {1, 16000, std::nullopt, SampleFormat::F32});
    AudioRecordingManager manager({}, host);
    device->delivering = false;
    manager.try_start_recording(VadPolicy::Disabled);
    device->queue_buffer(bytes_of(SampleFormat::F32, constant(16000, 0.5f)));
    device->delivering = true;
    ASSERT_TRUE(eventually([&] { return device->frames_delivered() >= 16000; }));
    // Silent from here, so the stop waits out its drain while the cancel and the start come in.
    device->delivering = false;
    const std::uint64_t generation = manager.cancel_generation();
    auto stop = std::async(std::launch::async, [&] { return manager.stop_recording(generation); });
    ASSERT_TRUE(eventually([&] { return manager.state() == RecordingState::Stopping; }));
    EXPECT_THAT([&] { manager.try_start_recording(VadPolicy::Disabled); },
                ::testing::ThrowsMessage<Error>(::testing::StrEq("Already recording")));
    manager.cancel_recording();
    EXPECT_FALSE(stop.get().has_value());
    EXPECT_EQ(manager.state(), RecordingState::Idle);
}

TEST_F(MicrophoneCapture, StartFailuresLeaveTheManagerIdleAndTheStreamClosed) {
    struct Case {
        const char* name;
        std::function<void(FakeAudioHost&)> arrange;
        std::string message;
    };
    const Case cases[] = {
        {"no device at all", [](FakeAudioHost& h) { h.default_device = nullptr; }, "No input device found"},
        {"only the meeting tap", [](FakeAudioHost& h) { h.all.front()->device_name = "tavlin-audio-tap"; },
         "No input device found"},
        {"the device list cannot be read", [](FakeAudioHost& h) { h.devices_error = "no audio system"; },
         "No input device found"},
        {"no default device", [](FakeAudioHost& h) { h.default_device = nullptr; },
         "Failed to open recorder: No input device found"},
        {"no default configuration", [](FakeAudioHost& h) { h.all.front()->default_config_error = "busy"; },
         "Failed to open recorder: Failed to fetch preferred config: busy"},
        {"a format capture cannot read",
         [](FakeAudioHost& h) { h.all.front()->default_config.format = SampleFormat::I24; },
         "Failed to open recorder: Unsupported sample format: i24"},
        {"the stream cannot be built", [](FakeAudioHost& h) { h.all.front()->build_error = "no ports"; },
         "Failed to open recorder: Failed to build input stream: no ports"},
        {"the stream cannot start", [](FakeAudioHost& h) { h.all.front()->play_error = "Permission denied"; },
         "Failed to open recorder: Failed to start microphone stream: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioHost fake;
        if (std::string(c.name) != "no device at all")
            fake.add("mic", {1, 16000, std::nullopt, SampleFormat::F32});
        c.arrange(fake);
        AudioRecordingManager manager({}, std::shared_ptr<FakeAudioHost>(&fake, [](FakeAudioHost*) {}));
        EXPECT_THAT([&] { manager.try_start_recording(VadPolicy::Disabled); },
                    ::testing::ThrowsMessage<Error>(::testing::StrEq(c.message)));
        EXPECT_EQ(manager.state(), RecordingState::Idle);
        EXPECT_FALSE(meetings::policy::DICTATION_CAPTURING.load());
    }
}

TEST_F(MicrophoneCapture, AnAudioSystemThatNeverStartsTimesOutAndTheNextStartWorks) {
    auto device = host->add("mic", {1, 16000, std::nullopt, SampleFormat::F32});
    device->play_delay = 6s;
    AudioRecordingManager manager({}, host);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THAT([&] { manager.try_start_recording(VadPolicy::Disabled); },
                ::testing::ThrowsMessage<Error>(::testing::StrEq(
                    "Failed to open recorder: Failed to initialize microphone worker: timed out")));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5900ms);
    EXPECT_EQ(manager.state(), RecordingState::Idle);
    device->play_delay = 0ms;
    const auto samples =
        record_exactly(manager, *device, {bytes_of(SampleFormat::F32, constant(16320, 0.5f))});
    ASSERT_TRUE(samples.has_value());
    EXPECT_EQ(samples->size(), 16320u);
    // The abandoned worker's stream starts late and must end at once rather than linger.
    EXPECT_TRUE(eventually([&] { return device->streams_started() == 2 && !device->stream_running(); }, 15s));
}

TEST_F(MicrophoneCapture, TheLevelMeterSeesTheMicrophoneAtTheDeviceRate) {
    auto device = host->add("mic", {2, 48000, std::nullopt, SampleFormat::I16});
    device->signal = [](std::size_t frame, std::size_t) {
        return 0.5f * static_cast<float>(
                          std::sin(2.0 * 3.14159265358979 * 1000.0 * static_cast<double>(frame) / 48000));
    };
    std::mutex mutex;
    std::vector<std::vector<float>> bars;
    AudioRecordingManager manager(
        [&](const std::vector<float>& levels) {
            std::lock_guard lock(mutex);
            bars.push_back(levels);
        },
        host);
    manager.try_start_recording(VadPolicy::Disabled);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return bars.size() >= 3;
    }));
    const auto samples = manager.stop_recording(manager.cancel_generation());
    ASSERT_TRUE(samples.has_value());
    std::lock_guard lock(mutex);
    ASSERT_EQ(bars.back().size(), 16u);
    EXPECT_GT(*std::max_element(bars.back().begin(), bars.back().end()), 0.5f) << "a loud 1 kHz tone shows";
}

// A detector that counts its calls and answers as told.
struct CountingDetector final : audio::vad::VoiceActivityDetector {
    std::size_t pushes = 0;
    std::vector<std::size_t> hangovers;
    std::size_t resets = 0;
    bool fail = false;
    audio::vad::VadDecision push_frame(std::span<const float> frame) override {
        ++pushes;
        if (fail) throw Error("detector failed");
        // Every second frame is speech.
        if (pushes % 2 == 0) return {true, frame};
        return audio::vad::VadDecision::silence();
    }
    bool is_voice(std::span<const float>) override { return true; }
    void set_hangover_frames(std::size_t count) override { hangovers.push_back(count); }
    void reset() override { ++resets; }
};

TEST_F(MicrophoneCapture, ThePolicyDecidesWhetherAndHowTheDetectorIsAsked) {
    struct Case {
        VadPolicy policy;
        bool fail;
        std::size_t pushes;
        std::vector<std::size_t> hangovers;
        std::size_t kept;
    };
    // Ten 30 ms frames at 16 kHz, then the flush adds nothing (the last frame is full).
    const Case cases[] = {
        {VadPolicy::Disabled, false, 0, {}, 4800},
        {VadPolicy::Offline, false, 10, {15}, 2400},
        {VadPolicy::Streaming, false, 10, {55}, 2400},
        {VadPolicy::Offline, true, 10, {15}, 4800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(settings::to_string(c.policy)) + (c.fail ? " failing" : ""));
        FakeAudioHost fake;
        auto device = fake.add("mic", {1, 16000, std::nullopt, SampleFormat::F32});
        auto shared = std::make_shared<audio::recorder::SharedVad>();
        auto detector = std::make_unique<CountingDetector>();
        CountingDetector* seen = detector.get();
        detector->fail = c.fail;
        shared->detector = std::move(detector);
        AudioRecorder recorder({}, std::shared_ptr<FakeAudioHost>(&fake, [](FakeAudioHost*) {}));
        recorder.with_vad(shared, 15, 55);
        device->delivering = false;
        recorder.open();
        recorder.start(c.policy);
        device->queue_buffer(bytes_of(SampleFormat::F32, constant(4800, 0.5f)));
        device->delivering = true;
        ASSERT_TRUE(eventually([&] { return device->frames_delivered() >= 4800; }));
        const std::vector<float> samples = recorder.stop();
        recorder.close();
        EXPECT_EQ(samples.size(), c.kept);
        std::lock_guard lock(shared->mutex);
        EXPECT_EQ(seen->pushes, c.pushes);
        EXPECT_EQ(seen->hangovers, c.hangovers);
        EXPECT_EQ(seen->resets, c.hangovers.size());
    }
}

TEST(MicrophoneConfig, PreferredConfigurationTakesTheBestFormatAtTheDefaultRate) {
    using pelko::audio::ConfigRange;
    struct Case {
        const char* name;
        std::vector<ConfigRange> ranges;
        std::string ranges_error;
        StreamConfig expected;
    };
    const StreamConfig fallback{2, 44100, std::nullopt, SampleFormat::I16};
    const Case cases[] = {
        {"f32 beats i16",
         {{1, 8000, 48000, std::nullopt, SampleFormat::I16},
          {2, 8000, 48000, std::nullopt, SampleFormat::F32}},
         "",
         {2, 44100, std::nullopt, SampleFormat::F32}},
        {"the first of two f32 ranges",
         {{1, 8000, 48000, std::nullopt, SampleFormat::F32},
          {4, 8000, 48000, std::nullopt, SampleFormat::F32}},
         "",
         {1, 44100, std::nullopt, SampleFormat::F32}},
        {"i32 beats u8 but not i16",
         {{1, 8000, 48000, std::nullopt, SampleFormat::U8},
          {3, 8000, 48000, std::nullopt, SampleFormat::I32},
          {5, 8000, 48000, std::nullopt, SampleFormat::I16}},
         "",
         {5, 44100, std::nullopt, SampleFormat::I16}},
        {"ranges without the default rate are passed over",
         {{1, 48000, 96000, std::nullopt, SampleFormat::F32},
          {6, 8000, 44100, std::nullopt, SampleFormat::U8}},
         "",
         {6, 44100, std::nullopt, SampleFormat::U8}},
        {"no range holds the rate", {{1, 48000, 96000, std::nullopt, SampleFormat::F32}}, "", fallback},
        {"the ranges cannot be read", {}, "busy", fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioDevice device("mic", fallback);
        device.ranges = c.ranges;
        device.ranges_error = c.ranges_error;
        EXPECT_EQ(audio::recorder::get_preferred_config(device), c.expected);
    }
}

TEST(MicrophoneConfig, ErrorTextsAreClassifiedInAnyLetterCase) {
    struct Case {
        const char* text;
        bool no_device;
        bool denied;
    };
    const Case cases[] = {
        {"No input device found", true, false},
        {"Failed to open recorder: NO INPUT DEVICE FOUND", true, false},
        {"Failed to fetch preferred config: CoreAudio said no", true, false},
        {"failed to fetch PREFERRED config: coreaudio", true, false},
        {"Failed to fetch preferred config: busy", false, false},
        {"Failed to start microphone stream: Permission Denied", false, true},
        {"Access is denied.", false, true},
        {"error 0x80070005", false, true},
        {"Stream error: gone", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(audio::recorder::is_no_input_device_error(c.text), c.no_device);
        EXPECT_EQ(audio::recorder::is_microphone_access_denied(c.text), c.denied);
    }
}

TEST(MicrophoneConfig, LevelWindowIsTheSizeNearestAThirtiethOfTheRate) {
    const std::pair<std::uint32_t, std::size_t> cases[] = {
        {48000, 2048}, {44100, 1024}, {16000, 512}, {8000, 256}, {96000, 2048}, {23040, 512}, {11520, 256},
    };
    // 23,040 Hz and 11,520 Hz lie exactly between two sizes (768 and 384 samples): the smaller wins.
    for (const auto& [rate, window] : cases) EXPECT_EQ(audio::recorder::level_window(rate), window) << rate;
}

TEST(MicrophoneDevices, InputDevicesAreCountedNamedAndTheTapSkipped) {
    FakeAudioHost host;
    host.add("speakers")->input = false;
    host.add("tavlin-audio-tap");
    auto headset = host.add("headset");
    host.add("webcam");
    host.default_device = headset;
    const auto devices = audio::device::list_input_devices(host);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].index, "1");
    EXPECT_EQ(devices[0].name, "headset");
    EXPECT_TRUE(devices[0].is_default);
    EXPECT_EQ(devices[1].index, "2");
    EXPECT_EQ(devices[1].name, "webcam");
    EXPECT_FALSE(devices[1].is_default);

    host.devices_error = "no audio system";
    EXPECT_THROW(audio::device::list_input_devices(host), Error);
}

}  // namespace
}  // namespace pelko::dictation
