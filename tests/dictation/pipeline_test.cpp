#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "core/notify.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "dictation/action.hpp"
#include "dictation/commands.hpp"
#include "dictation/dictation.hpp"
#include "dictation/history.hpp"
#include "dictation/recording_action.hpp"
#include "dictation/recording_shortcuts.hpp"
#include "dictation/temp_dir.hpp"
#include "support/env.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/x_tools.hpp"
#include "util/clock.hpp"

namespace pelko::dictation::action {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* PASTE_REFUSED =
    "Could not paste the text. Grant Tavlin Accessibility access in System Settings \u2192 Privacy & "
    "Security \u2192 Accessibility.";

// One list of what every fake saw, in the order it happened.
struct CallLog {
    std::mutex mutex;
    std::vector<std::string> calls;

    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }
    bool has(const std::string& call) {
        std::lock_guard lock(mutex);
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    void clear() {
        std::lock_guard lock(mutex);
        calls.clear();
    }
};

class FakeRecorder final : public Recorder {
public:
    explicit FakeRecorder(CallLog& log) : log_(log) {}

    void try_start_recording(settings::VadPolicy) override {
        ++starts;
        if (start_failure) throw Error(*start_failure);
        log_.add("start recording");
    }
    std::optional<std::vector<float>> stop_recording(std::uint64_t generation) override {
        ++stops;
        if (during_stop) during_stop();
        if (stop_throws) throw std::runtime_error("the worker is gone");
        if (discard_on_cancel && generation_.load() != generation) return std::nullopt;
        return samples;
    }
    void cancel_recording() override {
        generation_.fetch_add(1);
        log_.add("cancel recording");
    }
    std::uint64_t cancel_generation() const override { return generation_.load(std::memory_order_acquire); }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    // Set by a test before the dictation it shapes.
    std::optional<std::string> start_failure;
    std::optional<std::vector<float>> samples = std::vector<float>(16000, 0.1f);
    std::function<void()> during_stop;
    bool stop_throws = false;
    // As the real manager does; off, the samples come back although a cancel came in between.
    bool discard_on_cancel = true;

private:
    CallLog& log_;
    std::atomic<std::uint64_t> generation_{0};
};

// The engine's answer for the next transcription: a text, an Error, or the end of its job.
class FakeEngine final : public engine::SttEngine {
public:
    void load(const fs::path&) override {}
    void unload() override {}
    std::string transcribe(std::span<const float>, const std::optional<std::string>& language) override {
        languages.push_back(language.value_or("(none)"));
        return answer();
    }
    bool requires_local_model() const override { return local; }
    bool is_loaded() const override { return true; }

    std::function<std::string()> answer;
    bool local = false;
    std::vector<std::string> languages;
};

class LoggingNotifier final : public notify::Notifier {
public:
    explicit LoggingNotifier(CallLog& log) : log_(log) {}
    void show(const std::string& title, const std::string& body) override {
        log_.add("notify " + title + ": " + body);
    }

private:
    CallLog& log_;
};

// Runs the main context from the test's thread until everything posted to it so far has run: the
// paste step among it.
void flush_main() {
    bool flushed = false;
    runtime::post_main([&flushed] { flushed = true; });
    ASSERT_TRUE(test::pump_until([&flushed] { return flushed; }));
}

using coordinator::Command;

class Pipeline : public ::testing::Test {
public:
    Pipeline()
        : data_home("XDG_DATA_HOME", home.path().c_str()),
          pool(db::Pool::open(test::fresh_database_url("dictation_pipeline"), db::main_options())),
          store(home.path() / "settings") {
        app.manage(std::make_shared<AppState>(AppState{pool}));
        app.manage<keyboard::GlobalShortcuts>(shortcuts);
        app.set_notifier(std::make_unique<LoggingNotifier>(log));
        shortcuts->on_call = [this](const std::string& call) {
            log.add(call + " [" + std::to_string(finished.size()) + "]");
        };
        auto held = std::make_unique<FakeEngine>();
        engine = held.get();
        engine->answer = [] { return "uh, hello world"; };
        slot = engine::make_slot(std::move(held));
        pipeline = std::make_shared<DictationPipeline>(app, recorder, slot, surfaces(), store);
        fs::create_directories(history::recordings_dir());
    }

    Surfaces surfaces() {
        return Surfaces{[this](App&, std::string_view state) { log.add("show " + std::string(state)); },
                        [this](App&) { log.add("hide [" + std::to_string(finished.size()) + "]"); },
                        [this](App&, std::string text, paste::Done done) {
                            log.add("paste " + text);
                            done(paste_failure);
                        }};
    }

    // The coordinator as a channel the test reads: the pipeline's end of a dictation shows there.
    void watch_coordinator() {
        auto [sender, receiver] = channel::bounded<Command>(std::numeric_limits<std::size_t>::max());
        finished = std::move(receiver);
        app.manage(std::make_shared<DictationState>(
            DictationState{coordinator::DictationCoordinator(std::move(sender)), slot,
                           std::make_shared<model::DownloadRegistry>()}));
    }

    // Starts and stops one dictation and waits for its end; false when it never ended.
    bool dictate(const std::function<void()>& between = {}) {
        if (!pipeline->start()) return false;
        if (between) between();
        pipeline->stop();
        if (!test::pump_until([this] { return finished.size() > 0; }, 60s)) return false;
        std::optional<Command> end = finished.try_recv();
        if (!end || !std::holds_alternative<coordinator::ProcessingFinished>(*end)) return false;
        // The paste step was handed to the main loop before the end.
        flush_main();
        return true;
    }

    struct Row {
        std::string status;
        std::string text;
        std::string engine;
        std::optional<std::string> model_id;
        std::int64_t duration_ms;
        fs::path audio_path;
    };
    std::vector<Row> rows() {
        db::Lease conn = pool.acquire();
        db::Result result = conn->exec(
            "select status, text, engine, model_id, duration_ms, audio_path from dictation_history order by "
            "created_at");
        std::vector<Row> out;
        for (int i = 0; i < result.rows(); ++i)
            out.push_back(Row{result.text(i, 0), result.text(i, 1), result.text(i, 2), result.get(i, 3),
                              result.int64(i, 4), result.text(i, 5)});
        return out;
    }
    std::vector<fs::path> recordings() {
        std::vector<fs::path> out;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(history::recordings_dir(), error))
            out.push_back(entry.path());
        return out;
    }
    std::vector<std::string> notifications() {
        std::vector<std::string> out;
        for (const std::string& call : log.seen())
            if (call.rfind("notify ", 0) == 0) out.push_back(call);
        return out;
    }
    // The last dictation ended by its guard: overlay hidden, then Escape released, both before the
    // coordinator heard of the end.
    void expect_guard_order() {
        const std::vector<std::string> calls = log.seen();
        ASSERT_GE(calls.size(), 2u);
        auto hide = std::find(calls.rbegin(), calls.rend(), "hide [0]");
        auto escape = std::find(calls.rbegin(), calls.rend(), "unregister escape [0]");
        ASSERT_NE(hide, calls.rend()) << testing::PrintToString(calls);
        ASSERT_NE(escape, calls.rend()) << testing::PrintToString(calls);
        EXPECT_GT(hide - calls.rbegin(), escape - calls.rbegin()) << testing::PrintToString(calls);
        EXPECT_EQ(finished.size(), 0u);
    }
    void reset() {
        db::Lease conn = pool.acquire();
        conn->exec("delete from dictation_history");
        std::error_code error;
        fs::remove_all(history::recordings_dir(), error);
        fs::create_directories(history::recordings_dir());
        recorder->start_failure.reset();
        recorder->samples = std::vector<float>(16000, 0.1f);
        recorder->during_stop = nullptr;
        recorder->stop_throws = false;
        recorder->discard_on_cancel = true;
        engine->answer = [] { return "uh, hello world"; };
        engine->local = false;
        paste_failure.reset();
        on_history_change = nullptr;
        log.clear();
    }

    test::TempDir home;
    test::ScopedEnv data_home;
    db::Pool pool;
    settings::Store store;
    App app;
    CallLog log;
    std::shared_ptr<test::RecordingShortcuts> shortcuts = std::make_shared<test::RecordingShortcuts>();
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>(log);
    FakeEngine* engine = nullptr;
    std::shared_ptr<engine::EngineSlot> slot;
    std::optional<std::string> paste_failure;
    std::function<void()> on_history_change;
    channel::Receiver<Command> finished;
    std::shared_ptr<DictationPipeline> pipeline;
};

TEST_F(Pipeline, EachOutcomeLeavesItsFileRowPasteAndNoticeAndTheNextDictationWorks) {
    watch_coordinator();
    app.listen([this](const std::string& event, const nlohmann::ordered_json&) {
        if (event == history::HISTORY_CHANGED && on_history_change) {
            auto once = std::move(on_history_change);
            on_history_change = nullptr;
            once();
        }
    });
    struct Case {
        const char* name;
        std::function<void(Pipeline&)> arrange;
        bool wav_kept;
        std::optional<std::string> status;
        std::string text;
        bool pasted;
        std::optional<std::string> notice;
    };
    const Case cases[] = {
        {"success", [](Pipeline&) {}, true, "ok", "hello world", true, std::nullopt},
        {"engine error",
         [](Pipeline& t) {
             t.engine->answer = []() -> std::string { throw Error("whisper.cpp transcription failed: -3"); };
         },
         true, "failed", "", false, "Transcription failed: whisper.cpp transcription failed: -3"},
        {"transcription job failure",
         [](Pipeline& t) {
             t.engine->answer = []() -> std::string { throw std::runtime_error("engine crashed"); };
         },
         true, "failed", "", false, "Transcription task failed: engine crashed"},
        {"local engine without a model file", [](Pipeline& t) { t.engine->local = true; }, true, "failed", "",
         false,
         "Transcription failed: No speech model available. Download one in Settings \u2192 Dictation and try "
         "again."},
        {"cleaned text empty", [](Pipeline& t) { t.engine->answer = [] { return "hmm, uh"; }; }, false,
         std::nullopt, "", false, std::nullopt},
        {"cancelled after the stop job",
         [](Pipeline& t) {
             t.recorder->discard_on_cancel = false;
             t.recorder->during_stop = [&t] { t.pipeline->cancel(); };
         },
         false, std::nullopt, "", false, std::nullopt},
        {"cancelled after an engine error",
         [](Pipeline& t) {
             t.engine->answer = [&t]() -> std::string {
                 t.pipeline->cancel();
                 throw Error("Tavlin Cloud transcription failed: 502");
             };
         },
         false, std::nullopt, "", false, std::nullopt},
        {"cancelled after text",
         [](Pipeline& t) {
             t.engine->answer = [&t] {
                 t.pipeline->cancel();
                 return "hello world";
             };
         },
         false, std::nullopt, "", false, std::nullopt},
        {"cancelled before paste", [](Pipeline& t) { t.on_history_change = [&t] { t.pipeline->cancel(); }; },
         true, "ok", "hello world", false, std::nullopt},
        {"WAV not saved",
         [](Pipeline&) {
             fs::remove_all(history::recordings_dir());
             test::write_file(history::recordings_dir(), "a file where the folder goes");
         },
         false, std::nullopt, "", true, std::nullopt},
        {"paste refused", [](Pipeline& t) { t.paste_failure = "Failed to click V key: no XTest"; }, true,
         "ok", "hello world", true, std::string("notify Dictation: ") + PASTE_REFUSED},
        {"stop job failure", [](Pipeline& t) { t.recorder->stop_throws = true; }, false, std::nullopt, "",
         false, "Recording stop task failed: the worker is gone"},
        {"cancelled inside the stop",
         [](Pipeline& t) { t.recorder->during_stop = [&t] { t.pipeline->cancel(); }; }, false, std::nullopt,
         "", false, std::nullopt},
        {"no samples kept at all", [](Pipeline& t) { t.recorder->samples = std::vector<float>(); }, false,
         std::nullopt, "", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.arrange(*this);
        ASSERT_TRUE(dictate());
        const std::vector<Row> written = rows();
        if (c.status) {
            ASSERT_EQ(written.size(), 1u);
            EXPECT_EQ(written[0].status, *c.status);
            EXPECT_EQ(written[0].text, c.text);
            EXPECT_EQ(written[0].duration_ms, 1000);
            EXPECT_TRUE(fs::exists(written[0].audio_path));
        } else {
            EXPECT_TRUE(written.empty());
        }
        if (fs::is_directory(history::recordings_dir())) {
            EXPECT_EQ(recordings().size(), c.wav_kept ? 1u : 0u);
        }
        EXPECT_EQ(log.has("paste hello world"), c.pasted);
        const std::vector<std::string> notices = notifications();
        if (c.notice) {
            const std::string expected =
                c.notice->rfind("notify ", 0) == 0 ? *c.notice : "notify Dictation: " + *c.notice;
            EXPECT_EQ(notices, std::vector<std::string>{expected});
        } else {
            EXPECT_TRUE(notices.empty()) << testing::PrintToString(notices);
        }
        expect_guard_order();

        // Whatever the first ended in, the next dictation runs through.
        std::error_code error;
        if (!fs::is_directory(history::recordings_dir())) {
            fs::remove(history::recordings_dir(), error);
            fs::create_directories(history::recordings_dir());
        }
        recorder->samples = std::vector<float>(16000, 0.1f);
        recorder->during_stop = nullptr;
        recorder->stop_throws = false;
        recorder->discard_on_cancel = true;
        paste_failure.reset();
        engine->local = false;
        engine->answer = [] { return "second take"; };
        log.clear();
        ASSERT_TRUE(dictate());
        EXPECT_TRUE(log.has("paste second take")) << testing::PrintToString(log.seen());
        EXPECT_EQ(rows().back().text, "second take");
    }
}

TEST_F(Pipeline, TheRowTakesTheSettingsOfTheStopAndTheDurationOfTheSamples) {
    watch_coordinator();
    store.update([](settings::DictationSettings& value) {
        value.engine = settings::DictationEngine::Cloud;
        value.language = "en";
    });
    recorder->samples = std::vector<float>(20000, 0.2f);
    ASSERT_TRUE(dictate([this] {
        store.update([](settings::DictationSettings& value) {
            value.engine = settings::DictationEngine::Local;
            value.model_id = "base-q5";
            value.language = "de";
        });
    }));
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].engine, "local");
    EXPECT_EQ(rows()[0].model_id, "base-q5");
    EXPECT_EQ(rows()[0].duration_ms, 1250);
    EXPECT_EQ(engine->languages.back(), "de");
    EXPECT_EQ(history::read_wav_16k_mono(rows()[0].audio_path).size(), 20000u);

    store.update([](settings::DictationSettings& value) { value.engine = settings::DictationEngine::Cloud; });
    ASSERT_TRUE(dictate());
    EXPECT_EQ(rows()[1].engine, "cloud");
    EXPECT_FALSE(rows()[1].model_id);

    EXPECT_EQ(duration_ms(16000), 1000);
    EXPECT_EQ(duration_ms(15), 0);
    EXPECT_EQ(duration_ms(std::numeric_limits<std::size_t>::max() / 1000),
              std::numeric_limits<std::int32_t>::max());
}

// The row and the whole recording are there before the engine runs, so that nothing of a
// dictation hangs on its transcription ending; the list shows only finished dictations.
TEST_F(Pipeline, TheRowIsWrittenPendingWithItsWholeRecordingBeforeTheEngineRuns) {
    watch_coordinator();
    std::vector<Row> during;
    std::size_t listed = 0;
    engine->answer = [&] {
        during = rows();
        listed = history::list(pool, std::nullopt, std::nullopt).size();
        return std::string("hello world");
    };
    ASSERT_TRUE(dictate());
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].status, "pending");
    EXPECT_EQ(during[0].text, "");
    EXPECT_EQ(during[0].duration_ms, 1000);
    EXPECT_EQ(history::read_wav_16k_mono(during[0].audio_path).size(), 16000u);
    EXPECT_EQ(listed, 0u);

    // The same row takes the outcome.
    const std::vector<Row> after = rows();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].status, "ok");
    EXPECT_EQ(after[0].text, "hello world");
    EXPECT_EQ(after[0].audio_path, during[0].audio_path);
    EXPECT_EQ(history::list(pool, std::nullopt, std::nullopt).size(), 1u);
}

// What the cloud heard is outside text: a NUL in it neither fails the row nor cuts the pasted
// text short, and a right-to-left override is shown by name instead of turning the text around.
TEST_F(Pipeline, TheCloudsTextIsStoredAndPastedWholeAndAsItReads) {
    watch_coordinator();
    test::CloudWorld world;
    world.sign_in(test::fresh_token("a"));
    fs::create_directories(history::recordings_dir());
    pipeline = std::make_shared<DictationPipeline>(
        app, recorder, engine::make_slot(std::make_unique<engine::CloudStt>()), surfaces(), store);
    store.update([](settings::DictationSettings& value) { value.engine = settings::DictationEngine::Cloud; });
    struct Case {
        std::string heard;
        std::string shown;
    };
    const Case cases[] = {
        {std::string("Jam\0jar", 7), "Jam\u2400jar"},
        {"\u202Eevil", "[U+202E]evil"},
        // A line break stays white space, which the cleanup makes one space.
        {"two\nlines", "two lines"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        log.clear();
        world.cloud.set_transcript(c.heard);
        ASSERT_TRUE(dictate());
        EXPECT_TRUE(notifications().empty()) << testing::PrintToString(notifications());
        EXPECT_EQ(rows().back().status, "ok");
        EXPECT_EQ(rows().back().text, c.shown);
        EXPECT_TRUE(log.has("paste " + c.shown)) << testing::PrintToString(log.seen());
    }
    EXPECT_EQ(rows().size(), std::size(cases));
}

TEST_F(Pipeline, AStartThatFailsNamesTheCauseAndTouchesNeitherOverlayNorEscape) {
    watch_coordinator();
    struct Case {
        const char* failure;
        const char* notice;
    };
    const Case cases[] = {
        {"Failed to open recorder: Failed to build input stream: Permission denied",
         "Microphone access is denied. Enable it for Tavlin in System Settings \u2192 Privacy & Security "
         "\u2192 "
         "Microphone."},
        {"No input device found", "No microphone found. Connect an input device and try again."},
        {"Already recording", "Could not start recording. Check the microphone and try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        reset();
        recorder->start_failure = c.failure;
        EXPECT_FALSE(pipeline->start());
        EXPECT_EQ(log.seen(), std::vector<std::string>{std::string("notify Dictation: ") + c.notice});
    }
    reset();
    ASSERT_TRUE(pipeline->start());
    EXPECT_EQ(log.seen(),
              (std::vector<std::string>{"start recording", "show recording", "register escape [0]"}));
    pipeline->cancel();
    EXPECT_EQ(log.seen().back(), "unregister escape [0]");
    EXPECT_EQ(finished.size(), 0u);
}

// The pipeline as the coordinator's thread drives it, counting the cancels it has come back from.
class CountingAction final : public coordinator::DictationAction {
public:
    explicit CountingAction(std::shared_ptr<DictationPipeline> pipeline) : pipeline_(std::move(pipeline)) {}
    bool start() override { return pipeline_->start(); }
    void stop() override { pipeline_->stop(); }
    void cancel() override {
        pipeline_->cancel();
        cancels.fetch_add(1);
    }

    std::atomic<int> cancels{0};

private:
    std::shared_ptr<DictationPipeline> pipeline_;
};

TEST_F(Pipeline, ABurstOfTwentyPressesInASecondLeavesTheCoordinatorReady) {
    // The coordinator's thread is never joined and each stop task ends in a guard that reaches
    // the application, so the test must know when both are done with the fixture: the coordinator
    // has come back from the test's last command (its last cancel), and every stop task has told
    // the end of its dictation. The application's handle goes to a relay that counts those ends
    // and hands each on to the coordinator.
    auto action = std::make_shared<CountingAction>(pipeline);
    const coordinator::DictationCoordinator coordinator(action);
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto [sender, receiver] = channel::bounded<Command>(std::numeric_limits<std::size_t>::max());
    std::thread([receiver = std::move(receiver), coordinator, ended]() mutable {
        while (std::optional<Command> command = receiver.recv()) {
            if (!std::holds_alternative<coordinator::ProcessingFinished>(*command)) continue;
            coordinator.notify_processing_finished();
            ended->fetch_add(1);
        }
    }).detach();
    app.manage(
        std::make_shared<DictationState>(DictationState{coordinator::DictationCoordinator(std::move(sender)),
                                                        slot, std::make_shared<model::DownloadRegistry>()}));
    int cancels = 0;
    for (int i = 0; i < 20; ++i) {
        coordinator.send_input(true);
        coordinator.send_input(false);
        // Presses closer than the debounce window would count as one; the main loop runs meanwhile.
        test::pump_until([] { return false; }, 45ms);
    }
    EXPECT_GE(recorder->stops.load(), 1);
    // An open recording is cancelled; a finishing one ends by itself. Then a press starts anew.
    coordinator.cancel();
    ++cancels;
    const int before = recorder->starts.load();
    bool started = false;
    for (int attempt = 0; attempt < 200 && !started; ++attempt) {
        coordinator.send_input(true);
        coordinator.send_input(false);
        started = test::pump_until([&] { return recorder->starts.load() > before; }, 100ms);
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(notifications().empty()) << testing::PrintToString(notifications());
    coordinator.cancel();
    ++cancels;
    // Past its last cancel the coordinator has taken every press, so no stop comes after; each
    // stop ("show transcribing") ends in one told end.
    ASSERT_TRUE(test::pump_until([&] { return action->cancels.load() == cancels; }, 120s));
    const std::vector<std::string> calls = log.seen();
    const auto stops = std::count(calls.begin(), calls.end(), "show transcribing");
    ASSERT_TRUE(test::pump_until([&] { return ended->load() == stops; }, 120s))
        << ended->load() << " of " << stops << " stops ended";
    flush_main();
}

// The crash test runs dictations in child processes of this program, each killed at one step.
constexpr const char* CRASH_DATABASE = "PELKO_TEST_CRASH_DATABASE";
constexpr const char* CRASH_POINT = "PELKO_TEST_CRASH_POINT";

// The child's side: one dictation that dies by SIGKILL at the step its environment names.
TEST(DictationCrash, ChildDictatesUntilKilled) {
    const char* url = std::getenv(CRASH_DATABASE);
    const char* point_env = std::getenv(CRASH_POINT);
    if (url == nullptr || point_env == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
    const std::string point = point_env;
    App app;
    app.manage(std::make_shared<AppState>(AppState{db::Pool::open(url, db::main_options())}));
    app.manage<keyboard::GlobalShortcuts>(std::make_shared<test::RecordingShortcuts>());
    app.listen([&point](const std::string& event, const nlohmann::ordered_json&) {
        if (event == history::HISTORY_CHANGED && point == "recorded") ::raise(SIGKILL);
    });
    CallLog log;
    auto held = std::make_unique<FakeEngine>();
    held->answer = [&point] {
        if (point == "transcribing") ::raise(SIGKILL);
        return std::string("hello world");
    };
    settings::Store store(history::recordings_dir().parent_path() / "child-settings");
    DictationPipeline pipeline(app, std::make_shared<FakeRecorder>(log), engine::make_slot(std::move(held)),
                               Surfaces{[](App&, std::string_view) {}, [](App&) {},
                                        [&point](App&, std::string, paste::Done done) {
                                            if (point == "pasting") ::raise(SIGKILL);
                                            done(std::nullopt);
                                        }},
                               store);
    ASSERT_TRUE(pipeline.start());
    pipeline.stop();
    test::pump_until([] { return false; }, 60s);
    FAIL() << "the child was not killed at " << point;
}

// A kill at any step after the stop leaves the dictation in the history with its whole
// recording: cut during its transcription it is shown failed by the next start, and its retry
// transcribes it; no recording is left for the orphan sweep.
TEST(DictationCrash, AKilledDictationIsInTheHistoryAfterTheNextStartWithItsRecording) {
    test::TempDir home;
    test::ScopedEnv data_home("XDG_DATA_HOME", home.path().c_str());
    const std::string url = test::fresh_database_url("dictation_crash");
    fs::create_directories(history::recordings_dir());
    for (const char* point : {"transcribing", "recorded", "pasting"}) {
        SCOPED_TRACE(point);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv(CRASH_DATABASE, url.c_str(), 1);
            ::setenv(CRASH_POINT, point, 1);
            const char* argv[] = {"dictation_tests", "--gtest_filter=DictationCrash.ChildDictatesUntilKilled",
                                  nullptr};
            ::execv("/proc/self/exe", const_cast<char* const*>(argv));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }

    App app;
    db::Pool pool = db::Pool::open(url, db::main_options());
    app.manage(std::make_shared<AppState>(AppState{pool}));
    struct Kept {
        std::string status;
        std::string text;
    };
    const auto kept = [&] {
        std::map<fs::path, Kept> out;
        db::Lease conn = pool.acquire();
        db::Result rows = conn->exec("select audio_path, status, text from dictation_history");
        for (int i = 0; i < rows.rows(); ++i) out[rows.text(i, 0)] = Kept{rows.text(i, 1), rows.text(i, 2)};
        return out;
    };
    const auto statuses = [&] {
        std::multiset<std::string> out;
        for (const auto& [path, row] : kept()) out.insert(row.status + ":" + row.text);
        return out;
    };
    EXPECT_EQ(statuses(), (std::multiset<std::string>{"pending:", "ok:hello world", "ok:hello world"}));
    for (const auto& [path, row] : kept()) {
        SCOPED_TRACE(path);
        EXPECT_EQ(history::read_wav_16k_mono(path).size(), 16000u);
    }

    // The next start's recovery.
    EXPECT_EQ(history::fail_interrupted(app), 1u);
    EXPECT_EQ(statuses(), (std::multiset<std::string>{"failed:", "ok:hello world", "ok:hello world"}));
    EXPECT_EQ(history::fail_interrupted(app), 0u);
    EXPECT_EQ(history::list(pool, std::nullopt, std::nullopt).size(), 3u);

    auto retried = std::make_unique<FakeEngine>();
    retried->answer = [] { return std::string("spoken again"); };
    app.manage(std::make_shared<DictationState>(
        DictationState{coordinator::DictationCoordinator(std::make_shared<test::RecordingAction>()),
                       engine::make_slot(std::move(retried)), std::make_shared<model::DownloadRegistry>()}));
    settings::Store store(home.path() / "retry-settings");
    commands::Context context{app, store};
    std::optional<history::HistoryEntry> cut;
    for (const history::HistoryEntry& entry : history::list(pool, std::nullopt, std::nullopt))
        if (entry.status == "failed") cut = entry;
    ASSERT_TRUE(cut);
    EXPECT_EQ(commands::history_retry(context, pool, cut->id), "spoken again");
    EXPECT_EQ(statuses(),
              (std::multiset<std::string>{"ok:spoken again", "ok:hello world", "ok:hello world"}));

    // Every recording is a row's: a sweep two hours later takes none.
    auto clock = std::make_shared<clock::ManualClock>();
    clock::Scoped installed(clock);
    clock->advance(2h);
    history::sweep_once(app, 14);
    std::set<fs::path> wavs;
    for (const auto& entry : fs::directory_iterator(history::recordings_dir())) wavs.insert(entry.path());
    std::set<fs::path> named;
    for (const auto& [path, row] : kept()) named.insert(path);
    EXPECT_EQ(wavs, named);
    EXPECT_EQ(wavs.size(), 3u);
}

}  // namespace
}  // namespace pelko::dictation::action
