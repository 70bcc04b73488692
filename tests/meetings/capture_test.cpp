/*
 * Drives the recorder without sound hardware: scripted capture sides or a fake audio host feed
 * known samples into a session, and the WAV files are read back and compared with exact values. A
 * side is a function that gets a stop flag, a sender for its samples and a sender for its start-up
 * report; the microphone has to report before a file is made or the system side is launched. Most
 * tests start a session, stop it and only then read the files, because the headers cover
 * everything only after the end. The joiner, the sample conversion and the ring are also tested
 * alone. Many of the numbers rest on 16 kHz mono in frames of 480 samples, which is 30 ms or 960
 * bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "meetings/capture/joiner.hpp"
#include "meetings/capture/recorder.hpp"
#include "meetings/capture/system_audio.hpp"
#include "support/fake_audio.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/error.hpp"

namespace pelko::meetings::capture {
namespace capture_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using joiner::Frame;
using joiner::Joiner;
using pelko::audio::SampleFormat;
using recorder::CaptureSides;
using recorder::Feed;
using recorder::FeedSender;
using recorder::MicReport;
using recorder::RecordingSession;
using recorder::StopFlag;
using recorder::SystemReport;
using ::testing::Each;
using ::testing::ElementsAre;

// A WAV file as it lies on disk: the sizes its header claims and its 16-bit samples.
struct Wav {
    // In a finished file this is the data size plus 36, the 44 header bytes less the 8 that the
    // RIFF size does not count.
    std::uint32_t riff_size = 0;
    std::uint32_t data_size = 0;
    std::size_t file_size = 0;
    std::vector<std::int16_t> samples;
};

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    // Goes from the highest byte down because WAV numbers are little-endian: 80 3E 00 00 gives
    // 0x3E80, which is 16000. Without the cast a byte such as 0x80 could be negative as a char and
    // set all the bits above it.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

Wav read_wav(const fs::path& path) {
    const std::string bytes = test::read_file(path);
    Wav wav;
    wav.file_size = bytes.size();
    EXPECT_GE(bytes.size(), 44u) << path;
    // The check above does not leave the function, so a short file has to return here, with zero
    // sizes and no samples, before the header fields are read past its end.
    if (bytes.size() < 44) return wav;
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(bytes, 16), 16u);
    // Two 16-bit fields are read as one number, the first in the low half: format 1 and one
    // channel make 0x00010001. The check of block align and bit depth below works the same way.
    EXPECT_EQ(u32_at(bytes, 20), 1u | (1u << 16)) << "integer PCM, one channel";
    EXPECT_EQ(u32_at(bytes, 24), 16000u);
    EXPECT_EQ(u32_at(bytes, 28), 32000u);
    EXPECT_EQ(u32_at(bytes, 32), 2u | (16u << 16)) << "block align 2, 16 bits";
    EXPECT_EQ(bytes.substr(36, 4), "data");
    wav.riff_size = u32_at(bytes, 4);
    wav.data_size = u32_at(bytes, 40);
    // Counted from the file's length, not from the header's claim, so samples that the header does
    // not cover yet are included.
    wav.samples.resize((bytes.size() - 44) / 2);
    std::memcpy(wav.samples.data(), bytes.data() + 44, wav.samples.size() * 2);
    return wav;
}

// A capture side that plays a script: its report, then its chunks, then it waits for the stop.
struct ScriptedSide {
    // Started reports and then plays the feeds, Failed sends the error and ends, and Nothing ends
    // without a word. In the last case the report's sender goes away unused, which the waiting
    // session sees as a closed channel.
    enum class Report { Started, Failed, Nothing };
    Report report = Report::Started;
    std::uint32_t rate = 16000;  // the microphone's report
    std::string error;
    std::vector<Feed> feeds;
    // Set by the side: it was started, and it saw the stop flag before it ended.
    std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
    // Both flags are shared pointers because the functions made below hold copies of this object:
    // a copy sets the same flag that the test reads through its own side.
    std::shared_ptr<std::atomic<bool>> saw_stop = std::make_shared<std::atomic<bool>>(false);

    void play(const StopFlag& stop, const FeedSender& feed) const {
        // Every chunk is sent before the stop flag is first looked at. Tests can therefore stop a
        // session right after its start and still expect all the scripted samples in the file.
        for (const Feed& chunk : feeds) feed.send(chunk);
        while (!stop->load()) std::this_thread::sleep_for(2ms);
        saw_stop->store(true);
    }
    std::function<void(StopFlag, FeedSender, channel::Sender<MicReport>)> mic() const {
        // The side is copied when this function is made, so its report, error and feeds have to be
        // set beforehand; later changes to them do not reach the copy.
        return [side = *this](StopFlag stop, FeedSender feed, channel::Sender<MicReport> ready) {
            side.started->store(true);
            if (side.report == Report::Failed) ready.send(side.error);
            if (side.report != Report::Started) return;
            ready.send(side.rate);
            side.play(stop, feed);
        };
    }
    std::function<std::size_t(StopFlag, FeedSender, channel::Sender<SystemReport>)> system() const {
        return [side = *this](StopFlag stop, FeedSender feed, channel::Sender<SystemReport> ready) {
            side.started->store(true);
            if (side.report == Report::Failed) ready.send(SystemReport(side.error));
            if (side.report != Report::Started) return std::size_t{0};
            // An empty report means that the side has started; one with text carries its failure.
            ready.send(SystemReport());
            side.play(stop, feed);
            // The return value is the side's count of dropped samples, which the session passes on
            // as system_dropped_samples. A distinct number shows that it was passed on and not
            // made up as zero.
            return std::size_t{7};
        };
    }
};

Feed mic_chunk(std::size_t count, float value) { return Feed::mic(std::vector<float>(count, value)); }

// A microphone at 16 kHz delivering in real time, 10 ms a chunk, until the stop; `running` turns
// false as it ends.
std::function<void(StopFlag, FeedSender, channel::Sender<MicReport>)> paced_mic(
    std::shared_ptr<std::atomic<bool>> running) {
    return [running](StopFlag stop, FeedSender feed, channel::Sender<MicReport> ready) {
        ready.send(std::uint32_t{16000});
        while (!stop->load()) {
            // 160 samples are a third of a frame, so the writer has to put three chunks together
            // for each frame it writes.
            feed.send(mic_chunk(160, 0.1f));
            std::this_thread::sleep_for(10ms);
        }
        // Set after the last send, so a test that reads false knows that the side has left its
        // loop and feeds nothing more.
        running->store(false);
    };
}

// Collects what the levels callback is given. The callback runs on the writer's thread, hence the
// mutex, and it points back at this object, which must outlive the session that uses it.
struct Levels {
    std::mutex mutex;
    std::vector<std::pair<float, float>> readings;
    recorder::LevelsCallback callback() {
        return [this](float mic, float system) {
            std::lock_guard lock(mutex);
            readings.emplace_back(mic, system);
        };
    }
};

struct Capture : ::testing::Test {
    // Only the parent folder is made here; the session folder itself does not exist until a start
    // creates it.
    fs::path dir = test::temp_dir("meeting-capture") / "session";
};

TEST(Joiner, ASideLeadingByFourFramesWaitsAndByFiveIsWrittenAgainstSilence) {
    Joiner joiner;
    // Each frame is filled with its own number, so the value in a popped frame tells which one it
    // was.
    for (int i = 0; i < 4; ++i) joiner.push_mic(Frame(480, static_cast<float>(i)));
    EXPECT_FALSE(joiner.pop_pair());
    joiner.push_mic(Frame(480, 4.0f));
    // With five frames against none the lead is over the bound, so frame 0 leaves with silence as
    // its partner. That brings the lead back to four, and the next pop gives nothing.
    const auto pair = joiner.pop_pair();
    ASSERT_TRUE(pair);
    EXPECT_THAT(pair->first, Each(0.0f)) << "the oldest microphone frame";
    EXPECT_EQ(pair->second, Frame(480, 0.0f));
    EXPECT_FALSE(joiner.pop_pair()) << "four left: the lead is within bounds again";

    // The other way round, with a short frame: the silence takes the frame's own length.
    Joiner speaker_first;
    for (int i = 0; i < 5; ++i) speaker_first.push_speaker(Frame(100, 1.0f));
    const auto silent_mic = speaker_first.pop_pair();
    ASSERT_TRUE(silent_mic);
    EXPECT_EQ(silent_mic->first, Frame(100, 0.0f));
}

TEST(Joiner, FramesPairOldestWithOldestAndAFullQueueLosesItsOldest) {
    Joiner joiner;
    // Three frames against two make two pairs. The third microphone frame then leads by one, which
    // is within the bound, so it waits until the drain.
    for (int i = 0; i < 3; ++i) joiner.push_mic(Frame{static_cast<float>(i)});
    joiner.push_speaker(Frame{10.0f});
    joiner.push_speaker(Frame{11.0f});
    auto first = joiner.pop_pair();
    auto second = joiner.pop_pair();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, (joiner::FramePair{{0.0f}, {10.0f}}));
    EXPECT_EQ(*second, (joiner::FramePair{{1.0f}, {11.0f}}));
    EXPECT_FALSE(joiner.pop_pair());
    // What is left goes out against silence of its own length.
    EXPECT_THAT(joiner.drain(), ElementsAre(joiner::FramePair{{2.0f}, {0.0f}}));
    EXPECT_EQ(joiner.mic_queued(), 0u);

    Joiner full;
    // The queue holds 30 frames, so the 31st push drops frame 0 and leaves 1 to 30. Pushing alone
    // writes nothing out, however far one side leads.
    for (int i = 0; i < 31; ++i) full.push_speaker(Frame{static_cast<float>(i)});
    EXPECT_EQ(full.speaker_queued(), 30u);
    // The drain ignores the bound on the lead and gives out every frame that is left, here each
    // against silence.
    const auto pairs = full.drain();
    ASSERT_EQ(pairs.size(), 30u);
    EXPECT_EQ(pairs.front().second, Frame{1.0f}) << "frame 0 was the one lost";
    EXPECT_EQ(pairs.back().second, Frame{30.0f});
}

TEST(WavSamples, SamplesAreScaledTruncatedAndSaturatedAndDurationsRoundHalvesUp) {
    struct Case {
        float value;
        std::int16_t written;
    };
    // Values are multiplied by 32767 and cut towards zero: 0.5 gives 16383.5 and so 16383, and
    // -0.5 gives -16383. Only a value beyond full scale reaches -32768, by saturation, as -1.0
    // itself comes to -32767. NaN has no order to clamp by and is written as 0.
    const Case cases[] = {{1.5f, 32767},   {-1.5f, -32768}, {0.5f, 16383},
                          {-0.5f, -16383}, {1.0f, 32767},   {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const Case& c : cases) EXPECT_EQ(recorder::to_pcm16(c.value), c.written) << c.value;
    // There are 16 samples to a millisecond: 48,000 / 16 = 3,000, while 7 samples are 0.4375 ms
    // and round down to 0.
    EXPECT_EQ(recorder::duration_ms(48000), 3000u);
    EXPECT_EQ(recorder::duration_ms(480), 30u);
    EXPECT_EQ(recorder::duration_ms(8), 1u) << "half a millisecond rounds away from zero";
    EXPECT_EQ(recorder::duration_ms(7), 0u);
}

TEST_F(Capture, WithoutSystemAudioTheSystemFileIsSilenceOfTheMicrophonesLength) {
    struct Case {
        const char* name;
        ScriptedSide::Report report;
        std::string error;
        std::string expected;
    };
    const Case cases[] = {
        {"the side reports its failure", ScriptedSide::Report::Failed,
         "could not create the system-audio tap: no default output",
         "could not create the system-audio tap: no default output"},
        {"the side ends without a report", ScriptedSide::Report::Nothing, "",
         "system-audio worker failed to initialize: receiving on a closed channel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so it is emptied first; files left by the case before could
        // otherwise satisfy the checks.
        fs::remove_all(dir);
        ScriptedSide mic;
        // 1,000 samples at 16 kHz: two whole frames and 40 samples of a third.
        mic.feeds = {mic_chunk(600, 0.5f), mic_chunk(400, 0.5f)};
        ScriptedSide system;
        system.report = c.report;
        system.error = c.error;
        Levels levels;
        RecordingSession session =
            RecordingSession::start(dir, levels.callback(), {mic.mic(), system.system()});
        // A missing system side does not fail the start. The session goes on with the microphone
        // and keeps the reason here.
        EXPECT_EQ(session.system_audio_error(), c.expected);
        // No wait is needed before the stop: the scripted side sends all its chunks first, and the
        // writer has to take in what is queued before it finishes.
        const recorder::RecordingOutput output = session.stop();

        // 1,000 samples are filled up to three frames, 3 * 480 = 1,440, which at 16 samples a
        // millisecond last 90 ms.
        EXPECT_EQ(output.samples, 1440u);
        EXPECT_EQ(output.duration_ms, 90u);
        EXPECT_EQ(output.system_dropped_samples, 0u);
        EXPECT_EQ(output.mic_path, dir / "mic.wav");
        const Wav mic_wav = read_wav(output.mic_path);
        const Wav system_wav = read_wav(output.system_path);
        ASSERT_EQ(mic_wav.samples.size(), 1440u);
        // Two bytes a sample: 1,440 * 2 = 2,880, and with the 36 header bytes the RIFF size
        // counts, 2,916 below.
        EXPECT_EQ(mic_wav.data_size, 2880u);
        EXPECT_EQ(mic_wav.riff_size, 2916u);
        EXPECT_EQ(system_wav.samples.size(), 1440u);
        EXPECT_EQ(system_wav.data_size, 2880u);
        EXPECT_THAT(system_wav.samples, Each(0));
        // The last frame is the 40 samples that were left, padded with zeros.
        EXPECT_EQ(mic_wav.samples[999], 16383);
        // Sample 999 is the last one recorded, so the padding starts at index 1,000 and runs to
        // 1,439.
        EXPECT_THAT(std::vector<std::int16_t>(mic_wav.samples.begin() + 1000, mic_wav.samples.end()),
                    Each(0));
        std::lock_guard lock(levels.mutex);
        for (const auto& [mic_level, system_level] : levels.readings) {
            EXPECT_EQ(system_level, 0.0f);
            EXPECT_LE(mic_level, 1.0f);
        }
    }
}

TEST_F(Capture, AMicrophoneThatDoesNotStartFailsTheStartBeforeAnyFileOrSystemSide) {
    struct Case {
        const char* name;
        ScriptedSide::Report report;
        std::string expected;
    };
    const Case cases[] = {
        {"an error text", ScriptedSide::Report::Failed,
         "microphone capture failed to start: No input device found"},
        {"no report at all", ScriptedSide::Report::Nothing,
         "microphone worker failed to initialize: receiving on a closed channel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        ScriptedSide mic;
        mic.report = c.report;
        mic.error = "No input device found";
        // This side would report and run if it were launched, so its flag staying false shows that
        // the microphone's failure ends the start first.
        ScriptedSide system;
        EXPECT_THAT(
            [&] {
                RecordingSession::start(dir, {}, {mic.mic(), system.system()});
            },
            ::testing::ThrowsMessage<Error>(::testing::StrEq(c.expected)));
        EXPECT_FALSE(system.started->load()) << "no system capture is tried";
        // The folder is made before the microphone is tried, so it is there even after a failed
        // start.
        EXPECT_TRUE(fs::is_directory(dir));
        EXPECT_TRUE(fs::is_empty(dir)) << "no WAV file is created";
    }
}

TEST_F(Capture, AFileThatCannotBeCreatedStopsBothSidesFirst) {
    fs::create_directories(dir);
    // The system file cannot be made where a folder of that name stands.
    fs::create_directories(dir / "system.wav");
    ScriptedSide mic;
    ScriptedSide system;
    // Caught by hand because the chain of causes is checked as well as the message.
    try {
        RecordingSession::start(dir, {}, {mic.mic(), system.system()});
        ADD_FAILURE() << "the start succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "could not create " + (dir / "system.wav").string());
        EXPECT_EQ(e.chain().size(), 2u) << "over the system's reason";
    }
    // Both flags are read at once, without waiting, so the start has to see the two sides to their
    // end before it lets the error out.
    EXPECT_TRUE(mic.saw_stop->load());
    EXPECT_TRUE(system.saw_stop->load());

    const fs::path blocked = test::temp_dir("meeting-capture-blocked") / "file";
    // A plain file stands where a parent folder is needed, so the session folder cannot be made
    // below it. This fails earlier than the case above, at the folder and not at a WAV file.
    test::write_file(blocked, "");
    EXPECT_THAT(
        [&] {
            RecordingSession::start(blocked / "session", {}, {mic.mic(), system.system()});
        },
        ::testing::ThrowsMessage<Error>(
            ::testing::StrEq("could not create " + (blocked / "session").string())));
}

TEST_F(Capture, BothSidesAreWrittenSampleForSampleAtTheSameLength) {
    ScriptedSide mic;
    ScriptedSide system;
    for (int i = 0; i < 10; ++i) mic.feeds.push_back(mic_chunk(480, 0.25f));
    // The system side runs at 16 kHz as well, so no resampler blurs the values; its last chunk
    // leaves a partial frame.
    for (int i = 0; i < 10; ++i) system.feeds.push_back(Feed::system(std::vector<float>(480, -0.5f), 16000));
    // With this chunk the system side has 5,000 samples, ten frames and 200 over, so it ends in an
    // eleventh frame that the microphone has no partner for.
    system.feeds.push_back(Feed::system(std::vector<float>(200, -0.5f), 16000));
    RecordingSession session = RecordingSession::start(dir, {}, {mic.mic(), system.system()});
    EXPECT_FALSE(session.system_audio_error());
    const recorder::RecordingOutput output = session.stop();
    EXPECT_EQ(output.system_dropped_samples, 7u) << "what the system side answered";
    const Wav mic_wav = read_wav(output.mic_path);
    const Wav system_wav = read_wav(output.system_path);
    // The exact length is left open: when one side runs ahead by five frames its oldest is written
    // against silence, so the total depends on how the two threads interleave. It is still whole
    // frames and equal in both files.
    EXPECT_EQ(output.samples % 480, 0u);
    EXPECT_EQ(mic_wav.samples.size(), output.samples);
    EXPECT_EQ(system_wav.samples.size(), output.samples);
    // Counting values is not disturbed by silence put in between: 0.25 is written as 8191, ten
    // times 480, and -0.5 as -16383, ten times 480 plus 200.
    EXPECT_EQ(std::count(mic_wav.samples.begin(), mic_wav.samples.end(), 8191), 4800);
    EXPECT_EQ(std::count(system_wav.samples.begin(), system_wav.samples.end(), -16383), 5000);
}

TEST_F(Capture, ASystemRateChangeFinishesTheOldRateBeforeTheNewOne) {
    ScriptedSide mic;
    // In frame-sized chunks: one long chunk would overflow the pairing queue at once.
    for (int i = 0; i < 67; ++i) mic.feeds.push_back(mic_chunk(480, 0.0f));
    ScriptedSide system;
    // Half a second at 48 kHz, then half a second at 44.1 kHz: both halves reach the file, the
    // first one whole, padded to its last frame.
    system.feeds.push_back(Feed::system(std::vector<float>(24000, 0.5f), 48000));
    // Both chunks come to 8,000 samples at 16 kHz, 24,000 / 3 and 22,050 * 16,000 / 44,100, so
    // about 16,000 loud samples are expected in all. The bound below leaves 800 of them for the
    // edges.
    system.feeds.push_back(Feed::system(std::vector<float>(22050, 0.5f), 44100));
    RecordingSession session = RecordingSession::start(dir, {}, {mic.mic(), system.system()});
    const recorder::RecordingOutput output = session.stop();
    const Wav system_wav = read_wav(output.system_path);
    // The resampler does not give back exactly 0.5, so any value from 15,584 to 17,182 counts as
    // the tone. Padding and the ramps at the edges fall outside.
    const auto loud = std::count_if(system_wav.samples.begin(), system_wav.samples.end(),
                                    [](std::int16_t s) { return std::abs(s - 16383) < 800; });
    // Had the 48 kHz tail been dropped at the change, some 600 samples fewer would be loud.
    EXPECT_GT(loud, 15200) << "about a second of the tone at 16 kHz";
    EXPECT_EQ(system_wav.samples.size(), read_wav(output.mic_path).samples.size());
}

TEST_F(Capture, TheHeaderIsValidWhileRecordingAndADroppedSessionFinalisesItsFiles) {
    ScriptedSide mic;
    ScriptedSide system;
    system.report = ScriptedSide::Report::Failed;
    system.error = "none here";
    // Chunks keep coming for the flush to run: it looks at the clock once per chunk.
    auto running = std::make_shared<std::atomic<bool>>(true);
    CaptureSides sides{paced_mic(running), system.system()};
    // Held in an optional so that the test can destroy the session at a chosen moment without
    // calling stop.
    std::optional<RecordingSession> session(RecordingSession::start(dir, {}, sides));
    // 9,600 bytes are ten frames, or 300 ms of sound. Each poll also runs the header checks of
    // read_wav on the file while it is being written, so an invalid header at any of those moments
    // fails the test.
    ASSERT_TRUE(test::eventually([&] { return read_wav(dir / "mic.wav").data_size >= 9600; }, 20s));
    const Wav mid = read_wav(dir / "mic.wav");
    EXPECT_EQ(mid.riff_size, 36 + mid.data_size);
    // The sizes may lag behind the samples but not run ahead of them; a header that did would make
    // readers look past the end if recording broke off there.
    EXPECT_LE(mid.data_size, mid.file_size - 44) << "the header never claims more than the file holds";
    EXPECT_EQ(mid.data_size % 960, 0u) << "whole frames";

    session.reset();
    // Read straight after the reset, so the destructor has to wait for the capture side and not
    // merely signal it.
    EXPECT_FALSE(running->load()) << "the microphone side has ended";
    const Wav mic_wav = read_wav(dir / "mic.wav");
    const Wav system_wav = read_wav(dir / "system.wav");
    EXPECT_EQ(mic_wav.data_size, mic_wav.file_size - 44) << "finalised: the header covers everything";
    EXPECT_EQ(system_wav.data_size, mic_wav.data_size);
    EXPECT_GE(mic_wav.data_size, mid.data_size);
}

TEST_F(Capture, AWriterThatFailsMidRecordingMakesTheStopFail) {
    ScriptedSide mic;
    // About 200 KB a file, past the limit below.
    for (int i = 0; i < 200; ++i) mic.feeds.push_back(mic_chunk(480, 0.1f));
    ScriptedSide system;
    system.report = ScriptedSide::Report::Failed;
    RecordingSession session = RecordingSession::start(dir, {}, {mic.mic(), system.system()});
    // Files of this process may not grow past 64 KiB for a moment: the writer's next write fails
    // as it would on a full disk. The files exist already, and no other file is written meanwhile.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default this signal ends the process when a write crosses the limit. Once it is ignored,
    // the write itself fails with an error that the writer can report.
    const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = before;
    // Only the soft limit is lowered. An unprivileged process may raise that again up to the hard
    // one, which is what lets the old value be put back below.
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The error is kept and asserted on only after the limit and the signal handler are restored.
    // A fatal check before that would return and leave both in force for the tests that follow.
    std::optional<Error> failure;
    try {
        session.stop();
    } catch (const Error& e) {
        failure = e;
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, previous_handler);
    ASSERT_TRUE(failure) << "the stop reported success";
    EXPECT_EQ(failure->message(), "could not write " + (dir / "mic.wav").string());
    // A failed writer does not spare the capture sides their stop; they are told to end all the
    // same.
    EXPECT_TRUE(mic.saw_stop->load());
}

TEST_F(Capture, AWriterThatDiesOfAnUnexpectedFailureIsReportedAsPanicked) {
    auto running = std::make_shared<std::atomic<bool>>(true);
    ScriptedSide system;
    system.report = ScriptedSide::Report::Failed;
    // The levels callback runs on the writer thread; what it throws is not the writer's own error.
    std::atomic<bool> thrown{false};
    // The callback refers to the flag above, which is declared first so that it is still there
    // when the session is destroyed.
    RecordingSession session = RecordingSession::start(dir,
                                                       [&](float, float) {
                                                           // Stored before the throw, as nothing after it would
                                                           // run. The test waits for this flag so that the stop
                                                           // meets a writer that has already failed.
                                                           thrown = true;
                                                           throw std::logic_error("bad level");
                                                       },
                                                       {paced_mic(running), system.system()});
    ASSERT_TRUE(test::eventually([&] { return thrown.load(); }, 20s));
    // The fixed text replaces the callback's own: "bad level" does not appear, unlike a failed
    // write, whose message reaches the caller.
    EXPECT_THAT([&] { session.stop(); },
                ::testing::ThrowsMessage<Error>(::testing::StrEq("the recording writer thread panicked")));
}

// The real microphone side on a fake audio host: each format converted and mixed down to mono.
struct FakeHostCapture : Capture {
    std::shared_ptr<test::FakeAudioHost> host = std::make_shared<test::FakeAudioHost>();
    // The default host is shared by the whole process, so it is set back when the test ends and a
    // later test does not find this one's devices.
    FakeHostCapture() { pelko::audio::set_default_host(host); }
    ~FakeHostCapture() override { pelko::audio::set_default_host(nullptr); }
};

// Gives the samples' bytes as they lie in memory. Callers name T because it sets the width: {128,
// 0} as std::uint8_t makes two bytes, and a bare list could not tell the type.
template <class T>
std::vector<std::byte> raw(std::vector<T> samples) {
    std::vector<std::byte> out(samples.size() * sizeof(T));
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

TEST_F(FakeHostCapture, TheMicrophoneIsMixedDownToMonoInEachFormat) {
    struct Case {
        const char* name;
        pelko::audio::StreamConfig config;
        std::vector<std::byte> buffer;
        std::vector<std::int16_t> expected;  // the first samples of mic.wav
    };
    // Each integer format is scaled to -1.0 up to 1.0 and then written like a float: 16384 of
    // 32768, 64 of 128 and 2^30 of 2^31 all are 0.5 and give 16383. Unsigned samples are centred
    // on 128, so 128 is silence and 0 is -1.0. The lowest value of each format comes out as
    // -32767, not -32768, because the file scale is 32767.
    const Case cases[] = {
        // (0.2, 0.4) mixes to 0.3; the fifth sample is half a frame and is left out.
        {"stereo float",
         {2, 16000, std::nullopt, SampleFormat::F32},
         raw<float>({0.2f, 0.4f, 0.2f, 0.4f, 0.9f}),
         {9830, 9830, 0}},
        {"signed 16-bit",
         {1, 16000, std::nullopt, SampleFormat::I16},
         raw<std::int16_t>({-32768, 16384}),
         {-32767, 16383}},
        {"unsigned 8-bit",
         {1, 16000, std::nullopt, SampleFormat::U8},
         raw<std::uint8_t>({128, 0}),
         {0, -32767}},
        {"signed 8-bit",
         {1, 16000, std::nullopt, SampleFormat::I8},
         raw<std::int8_t>({64, -128}),
         {16383, -32767}},
        {"signed 32-bit",
         {1, 16000, std::nullopt, SampleFormat::I32},
         raw<std::int32_t>({1 << 30, std::numeric_limits<std::int32_t>::min()}),
         {16383, -32767}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        host->all.clear();
        auto device = host->add("mic", c.config);
        host->default_device = device;
        // Delivery is held back until the session runs, so the queued buffer is the first thing
        // recorded and the file can be compared from its first sample.
        device->delivering = false;
        device->queue_buffer(c.buffer);
        ScriptedSide system;
        system.report = ScriptedSide::Report::Failed;
        RecordingSession session =
            RecordingSession::start(dir, {}, {recorder::spawn_mic_capture, system.system()});
        device->delivering = true;
        // Whole frames only: five floats are 20 bytes, and 20 / (4 * 2) rounds down to 2. Waiting
        // for a third frame would wait for one that the buffer cannot fill.
        const std::size_t frames =
            c.buffer.size() / (pelko::audio::sample_size(c.config.format) * c.config.channels);
        ASSERT_TRUE(test::eventually([&] { return device->frames_delivered() >= frames; }, 20s));
        const recorder::RecordingOutput output = session.stop();
        const Wav wav = read_wav(output.mic_path);
        // Fatal, because the range built below would run past the end of a shorter file.
        ASSERT_GE(wav.samples.size(), c.expected.size());
        EXPECT_EQ(std::vector<std::int16_t>(wav.samples.begin(), wav.samples.begin() + c.expected.size()),
                  c.expected);
    }
}

TEST_F(FakeHostCapture, AMicrophoneThatCannotOpenNamesItsReason) {
    struct Case {
        const char* name;
        std::function<void(test::FakeAudioHost&)> arrange;
        std::string expected;
    };
    const Case cases[] = {
        {"no input device", [](test::FakeAudioHost&) {},
         "microphone capture failed to start: No input device found"},
        {"a 64-bit float device",
         [](test::FakeAudioHost& fake) {
             fake.add("mic", {1, 48000, std::nullopt, SampleFormat::F64});
         },
         "microphone capture failed to start: Unsupported sample format: f64"},
        {"a stream that does not build",
         [](test::FakeAudioHost& fake) { fake.add("mic")->build_error = "busy"; },
         "microphone capture failed to start: Failed to build input stream: busy"},
        {"a stream that does not start",
         [](test::FakeAudioHost& fake) { fake.add("mic")->play_error = "denied"; },
         "microphone capture failed to start: Failed to start microphone stream: denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        host->all.clear();
        // Devices of the case before are removed along with the default, so each case sees only
        // what its own arrange step sets up.
        host->default_device = nullptr;
        c.arrange(*host);
        // With no sides passed in, the start uses its own, and these open their devices on the
        // fake host.
        EXPECT_THAT([&] { RecordingSession::start(dir, {}); },
                    ::testing::ThrowsMessage<Error>(::testing::StrEq(c.expected)));
        EXPECT_TRUE(fs::is_empty(dir));
    }
}

TEST_F(FakeHostCapture, TheSystemSideRecordsTheMonitorAndSaysWhyWhenThereIsNone) {
    auto mic = host->add("mic", {1, 16000, std::nullopt, SampleFormat::F32});
    mic->signal = [](std::size_t, std::size_t) { return 0.25f; };

    // The host has no monitor device yet, so this session runs with the microphone alone and its
    // error text joins the context and the reason with a colon.
    RecordingSession without = RecordingSession::start(dir, {});
    EXPECT_EQ(without.system_audio_error(), std::string(system_audio::TAP_CONTEXT) +
                                                ": could not create the system-audio tap: no default output");
    // Stopped before the next start, since both sessions write to the same two files.
    without.stop();

    host->monitor_device = std::make_shared<test::FakeAudioDevice>(
        "speakers", pelko::audio::StreamConfig{1, 16000, std::nullopt, SampleFormat::F32});
    // A constant that is written as -16383 can be told from the zeros of padding, so counting it
    // later gives the number of recorded monitor samples.
    host->monitor_device->signal = [](std::size_t, std::size_t) { return -0.5f; };
    RecordingSession session = RecordingSession::start(dir, {});
    EXPECT_FALSE(session.system_audio_error());
    const auto opened = host->monitor_device->opened_config();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->channels, 1);
    EXPECT_EQ(opened->format, SampleFormat::F32);
    ASSERT_TRUE(test::eventually([&] { return host->monitor_device->frames_delivered() >= 16000; }, 20s));
    const recorder::RecordingOutput output = session.stop();
    // Read after the stop so that frames delivered while the session was ending are counted too.
    // The comparison is exact: one sample lost on the way from ring to file would fail it.
    const std::size_t delivered = host->monitor_device->frames_delivered();
    const Wav system_wav = read_wav(output.system_path);
    EXPECT_EQ(system_wav.samples.size(), read_wav(output.mic_path).samples.size());
    // Everything the monitor delivered before the stop is in the file: the ring is emptied first.
    EXPECT_EQ(
        static_cast<std::size_t>(std::count(system_wav.samples.begin(), system_wav.samples.end(), -16383)),
        delivered);
}

TEST(SystemAudioRing, AFullRingCountsWhatItDropsAndGivesBackTheRestInOrder) {
    system_audio::IoContext context(system_audio::RING_CAPACITY);
    std::vector<float> fill(system_audio::RING_CAPACITY);
    // Each sample holds its own index, so a value read back later shows which position it came
    // from.
    for (std::size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<float>(i);
    // The result is a view of the vector, not a copy. A temporary passed in below lives until the
    // end of the full expression, which covers the call to deliver.
    const auto as_input = [](const std::vector<float>& samples) {
        return pelko::audio::InputData{SampleFormat::F32,
                                       std::as_bytes(std::span<const float>(samples.data(), samples.size()))};
    };
    // Exactly as many samples as the ring is made for fit in; no slot is lost to telling full from
    // empty.
    system_audio::deliver(context, as_input(fill));
    EXPECT_EQ(context.dropped.load(), 0u);
    // With the ring full, the new samples are the ones dropped and counted. The joiner's queue
    // does the opposite and gives up its oldest frame.
    system_audio::deliver(context, as_input(std::vector<float>(512, 9.0f)));
    EXPECT_EQ(context.dropped.load(), 512u);
    // A buffer in another format or cut mid-sample is skipped without a count.
    const std::vector<std::byte> odd(6);
    system_audio::deliver(context, {SampleFormat::F32, odd});
    system_audio::deliver(context, {SampleFormat::I16, odd});
    EXPECT_EQ(context.dropped.load(), 512u);

    // Taken out across the ring's end and filled again: the order holds through the wrap.
    std::vector<float> out(1000);
    ASSERT_EQ(context.ring.pop(out), 1000u);
    EXPECT_EQ(out.front(), 0.0f);
    EXPECT_EQ(out.back(), 999.0f);
    // Exactly the 1,000 places just freed are filled again, so the ring is full once more and its
    // contents now run across the end of the storage.
    EXPECT_EQ(context.ring.push(std::vector<float>(1000, -1.0f)), 1000u);
    // Asks for ten more than the ring can hold, so the pop has to return the shorter count and not
    // wait for the rest.
    std::vector<float> rest(system_audio::RING_CAPACITY + 10);
    ASSERT_EQ(context.ring.pop(rest), system_audio::RING_CAPACITY);
    EXPECT_EQ(rest[0], 1000.0f);
    // Of the first fill, the capacity less 1,000 samples remain, so the last of them sits at the
    // capacity less 1,001. The refilled -1.0 samples begin at the next index.
    EXPECT_EQ(rest[system_audio::RING_CAPACITY - 1001], static_cast<float>(system_audio::RING_CAPACITY - 1));
    EXPECT_EQ(rest[system_audio::RING_CAPACITY - 1000], -1.0f);
    EXPECT_EQ(context.ring.pop(rest), 0u);
}

}  // namespace capture_test
}  // namespace pelko::meetings::capture
