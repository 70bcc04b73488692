#include "meetings/transcribe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <cstring>

#include "core/ipc.hpp"
#include "dictation/dictation.hpp"
#include "meeting_world.hpp"
#include "meetings/note.hpp"
#include "meetings/note_commands.hpp"
#include "support/env.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/run_command.hpp"
#include "support/tiny_whisper.hpp"

namespace pelko::meetings::transcribe {
namespace {

namespace fs = std::filesystem;
using test::FakeStt;
using test::sox;

constexpr std::size_t FRAME = SilenceChunker::FRAME;

std::vector<Chunk> chunks_of(const std::vector<float>& samples, std::size_t block = 160'000) {
    SilenceChunker chunker;
    std::vector<Chunk> out;
    for (std::size_t at = 0; at < samples.size(); at += block) {
        const std::size_t end = std::min(samples.size(), at + block);
        chunker.push(std::span<const float>(samples).subspan(at, end - at));
        chunker.analyze_new_frames();
        while (std::optional<Chunk> chunk = chunker.cut()) out.push_back(std::move(*chunk));
    }
    if (std::optional<Chunk> last = chunker.finish()) out.push_back(std::move(*last));
    return out;
}

TEST(SilenceChunker, CutsAfterTheQuietestFrameOfTheLastThirtySecondsOfNinety) {
    // 90 s of tone, quiet in frames 2400 (0.004) and 2700 (0.002, the quietest).
    std::vector<float> samples(1'440'000, 0.5f);
    std::fill_n(samples.begin() + 2400 * FRAME, FRAME, 0.004f);
    std::fill_n(samples.begin() + 2700 * FRAME, FRAME, 0.002f);
    std::vector<Chunk> chunks = chunks_of(samples);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].start, 0u);
    EXPECT_EQ(chunks[0].samples.size(), 2701 * FRAME);
    EXPECT_TRUE(chunks[0].voiced);
    EXPECT_EQ(chunks[1].start, 2701 * FRAME);
    EXPECT_EQ(chunks[1].samples.size(), 299 * FRAME);

    // All silent: the earliest of equal minima, frame 1999, ends a 60 s chunk, and exactly 90 s
    // leave a 30 s rest; nothing is voiced.
    chunks = chunks_of(std::vector<float>(1'440'000, 0.0f));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].samples.size(), 2000 * FRAME);
    EXPECT_EQ(chunks[1].start, 2000 * FRAME);
    EXPECT_EQ(chunks[1].samples.size(), 1000 * FRAME);
    EXPECT_FALSE(chunks[0].voiced || chunks[1].voiced);

    // Quiet only at the very end: the cut takes all 3000 frames and nothing is left over.
    samples.assign(1'440'000, 0.5f);
    std::fill_n(samples.end() - FRAME, FRAME, 0.0f);
    chunks = chunks_of(samples);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].samples.size(), 1'440'000u);
}

TEST(SilenceChunker, TheFinalChunkKeepsAPartialFrameVoicedOnlyByItsOwnLevel) {
    const struct {
        float last;
        bool voiced;
    } cases[] = {{0.0f, false}, {0.011f, true}, {-0.02f, true}, {0.01f, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last);
        std::vector<float> samples(1'440'001, 0.0f);
        samples.back() = c.last;
        const std::vector<Chunk> chunks = chunks_of(samples);
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_EQ(chunks[1].samples.size(), 1000 * FRAME + 1);
        EXPECT_EQ(chunks[1].voiced, c.voiced);
    }
    // Under 90 s: one chunk from finish, a few samples of voice enough to make it voiced.
    std::vector<float> short_channel(100'000, 0.0f);
    std::fill_n(short_channel.begin() + 5000, FRAME, 0.3f);
    const std::vector<Chunk> chunks = chunks_of(short_channel);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].samples.size(), 100'000u);
    EXPECT_TRUE(chunks[0].voiced);
    EXPECT_TRUE(chunks_of({}).empty());
}

TEST(MeetingThreads, TheSystemNameIsCutToFifteenBytes) {
    for (const auto& [name, shown] :
         {std::pair<std::string, std::string>{"meeting-transcribe", "meeting-transcr"},
          {"meeting-enhance", "meeting-enhance"}}) {
        std::mutex mutex;
        std::condition_variable named;
        std::optional<std::string> seen;
        spawn_named(name, [&] {
            char buffer[32] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            std::lock_guard lock(mutex);
            seen = buffer;
            named.notify_all();
        });
        std::unique_lock lock(mutex);
        named.wait(lock, [&] { return seen.has_value(); });
        EXPECT_EQ(*seen, shown);
    }
}

class Transcription : public test::MeetingWorld {
protected:
    std::shared_ptr<dictation::engine::EngineSlot> slot;
    FakeStt* engine = nullptr;
    dictation::settings::DictationSettings settings;

    void SetUp() override {
        auto fake = std::make_unique<FakeStt>();
        engine = fake.get();
        slot = dictation::engine::make_slot(std::move(fake));
    }

    // `seconds` of tone with silence from `quiet_from` for half a second when given.
    void tone(const fs::path& path, double seconds, std::optional<double> quiet_from = std::nullopt,
              const std::string& format = "-r 16000 -c 1 -b 16") {
        const std::string out = "'" + path.string() + "'";
        if (!quiet_from) {
            sox("-D -n " + format + " " + out + " synth " + std::to_string(seconds) + " sine 300");
            return;
        }
        const fs::path dir = path.parent_path();
        const std::string a = "'" + (dir / "a.wav").string() + "'", s = "'" + (dir / "s.wav").string() + "'",
                          b = "'" + (dir / "b.wav").string() + "'";
        sox("-D -n " + format + " " + a + " synth " + std::to_string(*quiet_from) + " sine 300");
        sox("-D -n " + format + " " + s + " trim 0 0.5");
        sox("-D -n " + format + " " + b + " synth " + std::to_string(seconds - *quiet_from - 0.5) +
            " sine 300");
        sox("-D " + a + " " + s + " " + b + " " + out);
        for (const char* part : {"a.wav", "s.wav", "b.wav"}) fs::remove(dir / part);
    }

    std::string failure(const fs::path& dir) {
        try {
            transcribe_session(*slot, dir, settings, {});
        } catch (const Error& e) {
            return e.full();
        }
        return "ok";
    }
};

TEST_F(Transcription, BothChannelsAreCutTimedAndMergedWithTheMicrophoneFirstOnEqualStarts) {
    const fs::path dir = audio_dir("both");
    fs::create_directories(dir);
    tone(dir / "mic.wav", 100, 75.0);
    tone(dir / "system.wav", 10);
    std::vector<float> shares;
    const Transcript transcript =
        transcribe_session(*slot, dir, settings, [&](float p) { shares.push_back(p); });

    // The microphone cuts after the first silent frame at 75 s: 2501 frames.
    EXPECT_EQ(engine->calls(), (std::vector<std::size_t>{2501 * FRAME, 1'600'000 - 2501 * FRAME, 160'000}));
    EXPECT_EQ(transcript.engine, "local");
    EXPECT_EQ(transcript.language, std::nullopt);
    EXPECT_EQ(transcript.segments, (std::vector<Segment>{{0, 75'030, Speaker::You, "words 1"},
                                                         {0, 10'000, Speaker::Them, "words 3"},
                                                         {75'030, 100'000, Speaker::You, "words 2"}}));
    const float total = 1'760'000.0f;
    EXPECT_EQ(shares, (std::vector<float>{2501 * FRAME / total, 1'600'000 / total, 1.0f}));
}

TEST_F(Transcription, OneChannelAloneSilenceAndEmptyTextsAddNoSegmentsButStillProgress) {
    const fs::path only_system = audio_dir("system-only");
    fs::create_directories(only_system);
    tone(only_system / "system.wav", 5);
    std::vector<float> shares;
    Transcript transcript =
        transcribe_session(*slot, only_system, settings, [&](float p) { shares.push_back(p); });
    EXPECT_EQ(transcript.segments, (std::vector<Segment>{{0, 5000, Speaker::Them, "words 1"}}));
    EXPECT_EQ(shares, (std::vector<float>{1.0f}));

    // A silent microphone never reaches the engine; a text that cleans up to nothing is dropped.
    const fs::path quiet = audio_dir("quiet");
    fs::create_directories(quiet);
    sox("-D -n -r 16000 -c 1 -b 16 '" + (quiet / "mic.wav").string() + "' trim 0 100");
    tone(quiet / "system.wav", 3);
    engine->answer = [](int, std::span<const float>) { return std::string(" \n  "); };
    shares.clear();
    transcript = transcribe_session(*slot, quiet, settings, [&](float p) { shares.push_back(p); });
    EXPECT_TRUE(transcript.segments.empty());
    EXPECT_EQ(engine->calls().size(), 2u);
    EXPECT_EQ(shares.size(), 3u);
    EXPECT_EQ(shares.back(), 1.0f);
}

TEST_F(Transcription, FilesOfAnotherFormatOrNoAudioFailWithTheirChannel) {
    const fs::path dir = audio_dir("formats");
    fs::create_directories(dir);
    const std::string mic = (dir / "mic.wav").string();
    const struct {
        const char* format;
        const char* shown;
    } cases[] = {
        {"-r 44100 -c 1 -b 16", "44100 Hz, 1 ch, Int16"},
        {"-r 16000 -c 2 -b 16", "16000 Hz, 2 ch, Int16"},
        {"-r 16000 -c 1 -b 24", "16000 Hz, 1 ch, Int24"},
        {"-r 16000 -c 1 -b 8", "16000 Hz, 1 ch, Int8"},
        {"-r 16000 -c 1 -b 32 -e floating-point", "16000 Hz, 1 ch, Float32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        tone(dir / "mic.wav", 1, std::nullopt, c.format);
        EXPECT_EQ(failure(dir), "mic channel (mic.wav): unexpected WAV format in " + mic + " (" + c.shown +
                                    ") \u2014 expected 16 kHz mono 16-bit PCM");
    }
    fs::remove(dir / "mic.wav");
    EXPECT_EQ(failure(dir), "no audio found for this session (mic.wav / system.wav are missing or empty)");
    sox("-D -n -r 16000 -c 1 -b 16 '" + mic + "' trim 0 0");
    EXPECT_EQ(failure(dir), "no audio found for this session (mic.wav / system.wav are missing or empty)");
    EXPECT_TRUE(engine->calls().empty());
}

// Sessions transcribed through begin, with the fake engine as dictation's shared one.
class TranscriptionRun : public Transcription {
protected:
    struct NoAction : dictation::coordinator::DictationAction {
        bool start() override { return false; }
        void stop() override {}
        void cancel() override {}
    };

    void SetUp() override {
        Transcription::SetUp();
        auto dictation_state = std::make_shared<dictation::DictationState>(dictation::DictationState{
            dictation::coordinator::DictationCoordinator(std::make_shared<NoAction>())});
        dictation_state->engine = slot;
        app.manage(dictation_state);
    }
    void TearDown() override { wait_idle(); }

    void wait_idle() {
        EXPECT_TRUE(test::eventually([] { return !active_session() && !note::active_session(); },
                                     std::chrono::seconds(60)));
    }
    std::vector<std::string> progress_of(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& each : emitted(PROGRESS_EVENT)) {
            EXPECT_EQ(each.payload.at("session_id"), id);
            out.push_back(each.payload.at("state").get<std::string>() + " " +
                          each.payload.at("progress").dump());
        }
        return out;
    }
    std::string begin_message(const std::string& id) {
        try {
            begin(app, id, false);
        } catch (const Error& e) {
            return e.message();
        }
        return "ok";
    }
};

TEST_F(TranscriptionRun, ARunWritesTheTranscriptReportsProgressInOrderAndHandsTheSessionOn) {
    const std::string id = session("recorded");
    tone(audio_dir(id) / "mic.wav", 100, 75.0);
    tone(audio_dir(id) / "system.wav", 20);
    begin(app, id, false);
    wait_idle();

    const std::optional<Transcript> transcript = load_transcript(audio_dir(id));
    ASSERT_TRUE(transcript);
    EXPECT_EQ(transcript->segments.size(), 3u);
    EXPECT_EQ(scalar("select engine from meeting_sessions where id = $1", {db::param(id)}), "local");
    EXPECT_THAT(
        progress_of(id),
        testing::ElementsAre("transcribing 0.0", testing::StartsWith("transcribing 0.6"),
                             testing::StartsWith("transcribing 0.8"), "transcribing 1.0", "done 1.0"));
    // The notes run took over: without an agent manager here it fails after writing the note.
    EXPECT_EQ(status_of(id), "failed_enhance|the agent manager is not initialized");
    EXPECT_NE(scalar("select doc_id from meeting_sessions where id = $1", {db::param(id)}), "<null>");

    // The transcript command reads it back as text; a session without a file answers null.
    ipc::Registry registry;
    note_commands::register_commands(registry);
    ipc::Answer answer = test::run_command(app, registry, "meetings_get_transcript", {{"id", id}});
    ASSERT_TRUE(answer.ok) << answer.value.get<std::string>();
    EXPECT_EQ(answer.value, render_markdown(transcript->segments));
    EXPECT_THAT(answer.value.get<std::string>(), testing::StartsWith("[00:00] You: words 1\n[00:00] Them: "));
    answer = test::run_command(app, registry, "meetings_get_transcript", {{"id", session("recorded")}});
    EXPECT_EQ(answer.value, nullptr);
    answer = test::run_command(app, registry, "meetings_get_transcript", {{"id", uuid::random_v4()}});
    EXPECT_EQ(answer.value.get<std::string>(), "Meeting session not found");
}

// What the cloud heard is outside text: the meeting's transcript and its note hold it as a reader
// should see it, without a NUL that would make the note a binary file to git or an override that
// would turn its line around.
TEST_F(TranscriptionRun, TheCloudsTextReachesTheTranscriptAndTheNoteAsText) {
    test::CloudWorld world;
    world.sign_in(test::fresh_token("a"));
    world.cloud.set_transcript(std::string("Jam\0jar \u202Eevil", 15));
    {
        std::lock_guard lock(slot->mutex);
        slot->engine = std::make_unique<dictation::engine::CloudStt>();
        engine = nullptr;
    }
    const std::string shown = "Jam\u2400jar [U+202E]evil";
    const std::string id = session("recorded");
    tone(audio_dir(id) / "mic.wav", 5);
    begin(app, id, false);
    wait_idle();

    const std::optional<Transcript> transcript = load_transcript(audio_dir(id));
    ASSERT_TRUE(transcript);
    ASSERT_EQ(transcript->segments.size(), 1u);
    EXPECT_EQ(transcript->segments[0].text, shown);
    const std::string doc_id = scalar("select doc_id from meeting_sessions where id = $1", {db::param(id)});
    const std::optional<std::string> rel_path = note::note_rel_path(pool, project.id, doc_id);
    ASSERT_TRUE(rel_path) << status_of(id);
    const std::string note = test::read_file(root / *rel_path);
    EXPECT_EQ(note.find('\0'), std::string::npos);
    EXPECT_NE(note.find(shown), std::string::npos) << note;
}

TEST_F(TranscriptionRun, AnEngineErrorOnTheSecondChunkWritesNothingAndStoresTheCutChain) {
    const std::string id = session("done");
    tone(audio_dir(id) / "mic.wav", 100, 75.0);
    const Transcript earlier{1, "local", std::nullopt, {{0, 1, Speaker::You, "earlier"}}};
    save_transcript(audio_dir(id), earlier);
    engine->answer = [](int call, std::span<const float>) -> std::string {
        if (call == 2) throw Error(std::string(600, 'e'));
        return "fine";
    };
    begin(app, id, false);
    wait_idle();
    const std::string stored = std::string("mic channel (mic.wav): ") + std::string(476, 'e') + "\u2026";
    EXPECT_EQ(status_of(id), "failed_transcribe|" + stored);
    EXPECT_EQ(load_transcript(audio_dir(id)), earlier);
    EXPECT_THAT(progress_of(id), testing::ElementsAre("transcribing 0.0",
                                                      testing::StartsWith("transcribing 0.7"), "failed 1.0"));

    // The retry command claims the failed session again.
    engine->answer = [](int, std::span<const float>) { return std::string("again"); };
    ipc::Registry registry;
    note_commands::register_commands(registry);
    const ipc::Answer answer = test::run_command(app, registry, "meetings_retry_transcription", {{"id", id}});
    ASSERT_TRUE(answer.ok) << answer.value.get<std::string>();
    EXPECT_EQ(answer.value, nullptr);
    wait_idle();
    EXPECT_EQ(load_transcript(audio_dir(id))->segments.at(0).text, "again");
}

TEST_F(TranscriptionRun, BeginIsRefusedWhileAnotherRunsAndForSessionsItCannotClaim) {
    for (const char* status : {"recording", "transcribing", "enhancing", "failed_enhance"}) {
        SCOPED_TRACE(status);
        const std::string id = session(status);
        EXPECT_EQ(
            begin_message(id),
            "This meeting cannot be transcribed right now (still recording, or already being transcribed)");
        EXPECT_EQ(status_of(id), std::string(status) + "|-");
    }
    EXPECT_TRUE(emitted(PROGRESS_EVENT).empty());

    // A run held in its engine keeps the slot until it ends.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    engine->answer = [&](int, std::span<const float>) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return std::string("held");
    };
    const std::string running = session("recorded");
    tone(audio_dir(running) / "mic.wav", 2);
    begin(app, running, false);
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    const std::string other = session("recorded");
    EXPECT_EQ(begin_message(other), "Another meeting transcription is already running (" + running +
                                        "); try again when it finishes");
    EXPECT_EQ(status_of(other), "recorded|-");
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    wait_idle();
    EXPECT_EQ(begin_message(uuid::random_v4()),
              "This meeting cannot be transcribed right now (still recording, or already being transcribed)");
}

TEST_F(Transcription, WhisperOnAGeneratedModelHearsTheModelsWordInASpokenRecording) {
    test::ScopedEnv data("XDG_DATA_HOME", (base / "data").c_str());
    test::ScopedSpeechEngine engine;
    const fs::path models = base / "data" / "ai.pelko.desktop" / "dictation" / "models";
    fs::create_directories(models);
    test::write_tiny_whisper(models / "tiny.gguf");
    const std::string id = session("recorded");
    dictation::history::write_wav_16k_mono(audio_dir(id) / "mic.wav",
                                           test::spoken_clip("Let us meet again on Monday", base));
    // No dictation state: the run makes a private on-device engine of its own.
    begin(app, id, false);
    ASSERT_TRUE(test::eventually([] { return !active_session(); }, std::chrono::seconds(120)));
    const std::optional<Transcript> transcript = load_transcript(audio_dir(id));
    ASSERT_TRUE(transcript) << status_of(id);
    ASSERT_EQ(transcript->segments.size(), 1u);
    EXPECT_EQ(transcript->segments[0].speaker, Speaker::You);
    EXPECT_THAT(transcript->segments[0].text, testing::HasSubstr("hello"));
    EXPECT_TRUE(test::eventually([] { return !note::active_session(); }, std::chrono::seconds(60)));
}

TEST_F(Transcription, AModelWhoseHeaderTheEngineCannotRunFailsTheMeetingByName) {
    test::ScopedEnv data("XDG_DATA_HOME", (base / "data").c_str());
    test::ScopedSpeechEngine engine;
    const fs::path models = base / "data" / "ai.pelko.desktop" / "dictation" / "models";
    fs::create_directories(models);
    const fs::path model = models / "tiny.gguf";
    test::write_tiny_whisper(model);
    // Three audio heads for the width of 64: whisper.cpp's reshape aborted the process on it.
    std::string bytes = test::read_file(model);
    const std::int32_t heads = 3;
    std::memcpy(bytes.data() + 16, &heads, sizeof heads);
    test::write_file(model, bytes);
    const std::string id = session("recorded");
    tone(audio_dir(id) / "mic.wav", 2.0);
    begin(app, id, false);
    ASSERT_TRUE(test::eventually([] { return !active_session(); }, std::chrono::seconds(120)));
    EXPECT_EQ(status_of(id),
              "failed_transcribe|mic channel (mic.wav): Failed to load whisper model " + model.string() +
                  ": the header gives 3 audio heads for a width of 64, which they must divide");
}

// The only model file is one whose 64 text layers abort the speech engine as it loads, with
// nothing chosen: the meeting fails naming the model and what happened, and this process goes on.
TEST_F(Transcription, AModelThatAbortsTheEngineFailsTheMeetingByNameAndThisProcessGoesOn) {
    test::ScopedEnv data("XDG_DATA_HOME", (base / "data").c_str());
    test::ScopedSpeechEngine engine;
    const fs::path models = base / "data" / "ai.pelko.desktop" / "dictation" / "models";
    fs::create_directories(models);
    test::write_tiny_whisper(models / "ggml-layers.gguf", {.text_layers = 64});
    const std::string id = session("recorded");
    tone(audio_dir(id) / "mic.wav", 2.0);
    begin(app, id, false);
    ASSERT_TRUE(test::eventually([] { return !active_session(); }, std::chrono::seconds(120)));
    EXPECT_THAT(status_of(id), testing::StartsWith(
                                   "failed_transcribe|mic channel (mic.wav): the speech engine stopped while "
                                   "loading ggml-layers.gguf: aborted: "));
}

}  // namespace
}  // namespace pelko::meetings::transcribe
