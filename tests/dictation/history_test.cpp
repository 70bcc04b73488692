/*
 * Exercises the dictation history against a real PostgreSQL database and real files in a temporary
 * folder. The fixture registers the dictation commands and counts history-changed events, so a
 * test can arrange rows and recordings, act through a command or a direct call, then check the
 * database, the disk and the count together. Rows come either from the history functions
 * themselves or from plain SQL, which emits no event and can set any status or age. Retries run
 * through a scripted engine, which has to be installed first, and tests that depend on file ages
 * install a manual clock before setting them.
 */
#include "dictation/history.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <set>

#include "core/state.hpp"
#include "dictation/commands.hpp"
#include "dictation/dictation.hpp"
#include "dictation/recording_action.hpp"
#include "dictation/temp_dir.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/run_command.hpp"
#include "util/clock.hpp"

namespace pelko::dictation::history {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// An engine whose answer the test sets.
class ScriptedEngine final : public engine::SttEngine {
public:
    // The function runs anew for each transcription, so a test that captures a variable by
    // reference can change the next answer, or throw, without replacing the engine.
    explicit ScriptedEngine(std::function<std::string()> answer) : answer_(std::move(answer)) {}
    void load(const fs::path&) override {}
    void unload() override {}
    std::string transcribe(std::span<const float>, const std::optional<std::string>&) override {
        return answer_();
    }
    // With no local model required and the engine always reported as loaded, a retry works even
    // when the settings name a model that no test puts on disk.
    bool requires_local_model() const override { return false; }
    bool is_loaded() const override { return true; }

private:
    std::function<std::string()> answer_;
};

// Sets the file's modification time `age` before the clock's wall time.
void age_file(const fs::path& path, std::chrono::seconds age) {
    // The age is counted from the program's clock, not the system's. A test that installs a manual
    // clock must do so before calling this, or the file's time and the sweep's idea of now come
    // from different clocks.
    const std::int64_t when = clock::current()->unix_seconds() - age.count();
    // The first element is the access time and the second the modification time; both get the same
    // whole second. A negative age puts them in the future.
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    // A fatal assertion needs a function returning void and leaves only this helper: the calling
    // test goes on after a failure here.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A database of its own, the app data directory in a temporary folder, and the history-changed
// events the application emitted.
class History : public ::testing::Test {
protected:
    // Members are initialised in declaration order: the temporary folder exists before the
    // environment variable points at it, and the variable is set before the body asks for the
    // recordings folder.
    History()
        : data_home("XDG_DATA_HOME", home.path().c_str()),
          pool(db::Pool::open(test::fresh_database_url("dictation_history"), db::main_options())),
          store(home.path() / "settings") {
        // The history functions find the pool through this managed state. An application without
        // it has no database to write to, a case the first test covers with a bare App.
        app.manage(std::make_shared<AppState>(AppState{pool}));
        app.listen([this](const std::string& event, const nlohmann::ordered_json& payload) {
            // Other events pass through uncounted, so the expected counts below concern the
            // history alone.
            if (event != HISTORY_CHANGED) return;
            EXPECT_TRUE(payload.is_null());
            std::lock_guard lock(mutex);
            ++changes;
        });
        commands::register_commands(registry);
        // Made up front because the tests write recordings straight into it.
        fs::create_directories(recordings_dir());
    }

    int changed() {
        std::lock_guard lock(mutex);
        return changes;
    }
    // A row as the pipeline writes it, created at `created_at` when given.
    std::string insert(const std::string& text, const fs::path& wav, const std::string& status = "ok",
                       const std::optional<std::string>& created_at = std::nullopt) {
        // Plain SQL bypasses the history functions, so these rows raise no event and the count
        // stays at what the code under test emitted.
        db::Lease conn = pool.acquire();
        return conn
            ->exec(
                "insert into dictation_history (duration_ms, text, engine, model_id, audio_path, status, "
                "created_at) values (1000, $1, 'local', 'base-q5', $2, $3, coalesce($4::timestamptz, now())) "
                "returning id",
                {text, wav.string(), status, created_at})
            .text(0, 0);
    }
    // One sample is enough where only the file's existence matters; tests that transcribe a
    // recording pass a longer one.
    fs::path wav_with(const std::string& name, std::vector<float> samples = {0.5f}) {
        const fs::path path = recordings_dir() / name;
        write_wav_16k_mono(path, samples);
        return path;
    }
    ipc::Answer call(const std::string& command, const Json& args = Json::object()) {
        return test::run_command(app, registry, command, args);
    }
    // Until this is called the application has no dictation state and a retry is refused, which
    // the retry test checks first.
    void start_dictation(std::function<std::string()> answer) {
        app.manage(std::make_shared<DictationState>(
            DictationState{coordinator::DictationCoordinator(std::make_shared<test::RecordingAction>()),
                           engine::make_slot(std::make_unique<ScriptedEngine>(std::move(answer))),
                           std::make_shared<model::DownloadRegistry>()}));
    }
    // Calls the command's function directly with the fixture's settings store, and folds an Error
    // into the returned text so that success and failure compare as one string. Other exception
    // types still escape.
    std::string retry(const std::string& id) {
        commands::Context context{app, store};
        try {
            return commands::history_retry(context, pool, id);
        } catch (const Error& e) {
            return "error: " + e.message();
        }
    }

    test::TempDir home;
    test::ScopedEnv data_home;
    db::Pool pool;
    settings::Store store;
    App app;
    ipc::Registry registry;
    std::mutex mutex;
    int changes = 0;
};

TEST_F(History, RecordEntryInsertsAnnouncesAndNeverFails) {
    const fs::path wav = wav_with("a.wav");
    // The fields run text, model, recording, engine, status, duration, as the values read back
    // below confirm.
    record_entry(app, NewEntry{"Hello there.", std::nullopt, wav, "cloud", "ok", 1250});
    EXPECT_EQ(changed(), 1);
    const Json list = call("dictation_history_list").value;
    ASSERT_EQ(list.size(), 1u);
    // The listed record leaves out the recording's path, so the row is read directly to check it.
    const std::optional<HistoryEntry> read = get(pool, list[0]["id"]);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->audio_path, wav);
    EXPECT_EQ(read->duration_ms, 1250);
    EXPECT_EQ(read->engine, "cloud");
    EXPECT_FALSE(read->model_id);

    // A row the table refuses is only logged; so is an application without a database.
    record_entry(app, NewEntry{"", std::nullopt, wav, "neither", "ok", 1});
    App bare;
    // This application has no listener either: the point is that the call returns without
    // throwing. The unchanged count below speaks for the refused row before it.
    record_entry(bare, NewEntry{"x", std::nullopt, wav, "local", "ok", 1});
    EXPECT_EQ(changed(), 1);
    EXPECT_EQ(call("dictation_history_list").value.size(), 1u);
}

// The database keeps neither a NUL nor a broken UTF-8 sequence: whichever engine answered one,
// each write of a row's text stores the rest of the text around a U+FFFD instead of failing.
TEST_F(History, EveryWriteOfARowsTextStoresWhatANulOrABrokenByteWouldHaveLost) {
    struct Case {
        std::string given;
        std::string stored;
    };
    const Case cases[] = {
        {std::string("Jam\0jar", 7), "Jam\uFFFDjar"},
        {"caf\xC3 au lait", "caf\uFFFD au lait"},
    };
    std::string answer;
    start_dictation([&answer] { return answer; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // Three routes write a text: a finished entry, a pending row given its outcome, and a
        // retry of a failed row. Each leaves one row, hence the three listed below.
        record_entry(app, NewEntry{c.given, std::nullopt, wav_with("e.wav"), "cloud", "ok", 1});
        const std::optional<std::string> pending =
            record_pending(app, NewEntry{"", std::nullopt, wav_with("p.wav"), "cloud", "pending", 1});
        ASSERT_TRUE(pending);
        finish_pending(app, *pending, "ok", c.given);
        EXPECT_EQ(get(pool, *pending)->text, c.stored);
        // 1600 samples at 16 kHz make a tenth of a second of sound for the retry to read.
        const std::string retried = insert("", wav_with("r.wav", std::vector<float>(1600, 0.1f)), "failed");
        answer = c.given;
        EXPECT_EQ(retry(retried), c.stored);
        EXPECT_EQ(get(pool, retried)->text, c.stored);

        const Json listed = call("dictation_history_list").value;
        ASSERT_EQ(listed.size(), 3u);
        for (const Json& entry : listed) EXPECT_EQ(entry["text"], c.stored);
        // Emptied so that the next case again counts exactly three rows.
        pool.acquire()->exec("delete from dictation_history");
    }
}

// A row written before its dictation's transcription: left out of the list until its outcome,
// never expired nor its recording swept meanwhile, and shown failed by the next start when the
// run that wrote it ended first, but not while this run is transcribing it.
TEST_F(History, APendingRowWaitsForItsOutcomeAndOneARunLeftIsShownFailedWithItsRecording) {
    // Installed before the first age_file call, which reads this clock.
    clock::Scoped still(std::make_shared<clock::ManualClock>());
    const fs::path cut_wav = wav_with("cut.wav");
    age_file(cut_wav, std::chrono::hours(24 * 365));
    // Written by SQL rather than record_pending, this row stands for one left by an earlier run.
    // The live row below goes through record_pending, and fail_interrupted has to tell the two
    // apart.
    const std::string cut = insert("", cut_wav, "pending", "2020-01-01T00:00:00Z");
    const fs::path live_wav = wav_with("live.wav");
    const std::optional<std::string> live =
        record_pending(app, NewEntry{"", "base-q5", live_wav, "local", "pending", 1000});
    ASSERT_TRUE(live);
    EXPECT_EQ(get(pool, *live)->status, "pending");
    EXPECT_TRUE(call("dictation_history_list").value.empty());
    EXPECT_EQ(changed(), 0);

    // Both the row and its file are far past a retention of 14, so only the pending status
    // protects them. The same sweep at the end of the test removes them once the row has failed.
    sweep_once(app, 14);
    EXPECT_EQ(get(pool, cut)->status, "pending");
    EXPECT_TRUE(fs::exists(cut_wav));

    // Returns how many rows it turned to failed, and announces the change once.
    EXPECT_EQ(fail_interrupted(app), 1u);
    EXPECT_EQ(changed(), 1);
    EXPECT_EQ(get(pool, cut)->status, "failed");
    EXPECT_EQ(get(pool, *live)->status, "pending");
    EXPECT_TRUE(fs::exists(cut_wav));
    const Json listed = call("dictation_history_list").value;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], cut);

    finish_pending(app, *live, "ok", "hello");
    EXPECT_EQ(changed(), 2);
    EXPECT_EQ(call("dictation_history_list").value.size(), 2u);
    EXPECT_EQ(get(pool, *live)->text, "hello");
    // Nothing is pending any more, so the call changes no row and emits no event.
    EXPECT_EQ(fail_interrupted(app), 0u);
    EXPECT_EQ(changed(), 2);

    // A dictation ended without an outcome leaves neither its row nor its recording.
    const fs::path dropped_wav = wav_with("dropped.wav");
    const std::optional<std::string> dropped =
        record_pending(app, NewEntry{"", std::nullopt, dropped_wav, "cloud", "pending", 1});
    ASSERT_TRUE(dropped);
    discard_pending(app, *dropped, dropped_wav);
    EXPECT_FALSE(get(pool, *dropped));
    EXPECT_FALSE(fs::exists(dropped_wav));

    // Failed, the old row expires as any other.
    sweep_once(app, 14);
    EXPECT_FALSE(get(pool, cut));
    EXPECT_FALSE(fs::exists(cut_wav));
    EXPECT_TRUE(fs::exists(live_wav));
}

TEST_F(History, ListAnswersTheDocumentedRecordNewestFirstWithoutThePath) {
    // Half a second is written as ".5", without trailing zeros, and has to come back in that form.
    const std::string older = insert("first", wav_with("1.wav"), "failed", "2026-03-01T08:00:00.5Z");
    const std::string newer = insert("second", wav_with("2.wav"), "ok", "2026-03-01T08:00:01Z");
    const ipc::Answer answer = call("dictation_history_list");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_EQ(answer.value.size(), 2u);
    EXPECT_EQ(answer.value[0]["id"], newer);
    // Comparing the serialised text pins the order of the keys and the absence of a path as well
    // as the values.
    EXPECT_EQ(
        answer.value[1].dump(),
        R"({"id":")" + older +
            R"(","created_at":"2026-03-01T08:00:00.5Z","duration_ms":1000,"text":"first","engine":"local","model_id":"base-q5","status":"failed"})");
}

// Pages by passing the last entry's created_at as the next "before". The rows lie one microsecond
// apart, so the timestamp must keep full precision: cut to milliseconds, row 71's time would
// become 10:00:00.000, earlier than every row, and the second page would be empty.
TEST_F(History, PagesOf120RowsWithinOneSecondLoseNothing) {
    db::Lease conn = pool.acquire();
    conn->exec(
        "insert into dictation_history (duration_ms, text, engine, audio_path, status, created_at) "
        "select 1, 'row ' || i, 'cloud', '/x/' || i || '.wav', 'ok', "
        "'2026-05-01T10:00:00Z'::timestamptz + i * interval '1 microsecond' from generate_series(1, 120) i");
    std::set<std::string> seen;
    std::optional<std::string> before;
    std::vector<std::size_t> pages;
    // Three pages and one empty answer end the loop; the bound of ten stops a cursor that fails to
    // advance from looping forever.
    for (int round = 0; round < 10; ++round) {
        Json args = Json::object();
        if (before) args["before"] = *before;
        const ipc::Answer page = call("dictation_history_list", args);
        ASSERT_TRUE(page.ok) << page.value.dump();
        if (page.value.empty()) break;
        pages.push_back(page.value.size());
        for (const auto& entry : page.value) seen.insert(entry["id"].get<std::string>());
        before = page.value.back()["created_at"].get<std::string>();
    }
    // Newest first, the pages hold rows 120 to 71, 70 to 21 and 20 to 1, so the last cursor is row
    // 1's time.
    EXPECT_EQ(pages, (std::vector<std::size_t>{50, 50, 20}));
    EXPECT_EQ(seen.size(), 120u);
    EXPECT_EQ(*before, "2026-05-01T10:00:00.000001Z");
}

TEST_F(History, TheLimitIsClampedAndBeforeIsExclusiveInUtc) {
    db::Lease conn = pool.acquire();
    // 250 rows, more than the largest page, one second apart going back from 10:00:00 UTC.
    conn->exec(
        "insert into dictation_history (duration_ms, text, engine, audio_path, status, created_at) "
        "select 1, '', 'cloud', '/x', 'ok', '2024-05-01T10:00:00Z'::timestamptz - i * interval '1 second' "
        "from generate_series(0, 249) i");
    struct Case {
        Json limit;
        std::size_t count;
    };
    // A null limit is left out of the arguments and gives the default of 50. Zero and negative
    // values rise to 1, and 1000 falls to 200.
    const Case cases[] = {{nullptr, 50}, {0, 1}, {-7, 1}, {1, 1}, {199, 199}, {1000, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit.dump());
        Json args = Json::object();
        if (!c.limit.is_null()) args["limit"] = c.limit;
        EXPECT_EQ(call("dictation_history_list", args).value.size(), c.count);
    }
    // Noon at +02:00 is 10:00 UTC, when the newest row was made: it is not before itself.
    const Json page =
        call("dictation_history_list", {{"before", "2024-05-01T12:00:00+02:00"}, {"limit", 2}}).value;
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0]["created_at"], "2024-05-01T09:59:59Z");

    const ipc::Answer refused = call("dictation_history_list", {{"before", "yesterday"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Invalid 'before' timestamp: input contains invalid characters");
}

TEST_F(History, AudioAnswersTheRecordingAsAPaddedDataUrl) {
    // A single sample keeps the expected answer short enough to write out in full, and its length
    // leaves a remainder that needs the "==" padding.
    const std::string id = insert("x", wav_with("one.wav"));
    const ipc::Answer audio = call("dictation_history_audio", {{"id", id}});
    ASSERT_TRUE(audio.ok) << audio.value.dump();
    EXPECT_EQ(audio.value,
              "data:audio/wav;base64,UklGRiYAAABXQVZFZm10IBAAAAABAAEAgD4AAAB9AAACABAAZGF0YQIAAAD/Pw==");

    const std::string lost = insert("y", recordings_dir() / "gone.wav");
    const ipc::Answer missing = call("dictation_history_audio", {{"id", lost}});
    EXPECT_FALSE(missing.ok);
    // rfind from position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(missing.value.get<std::string>().rfind("Could not read the recording: ", 0), 0u)
        << missing.value;
    const ipc::Answer unknown =
        call("dictation_history_audio", {{"id", "7b4f0a52-52a4-4a34-9a4e-7c2f8a0d9c11"}});
    EXPECT_EQ(unknown.value, "History entry not found");
}

TEST_F(History, DeleteRemovesRowAndRecordingAndAnnouncesOnlyARealDelete) {
    const fs::path wav = wav_with("d.wav");
    const std::string id = insert("x", wav);
    // A row whose recording has already vanished must still be deletable, or it would stay in the
    // list for good.
    const std::string stale = insert("y", recordings_dir() / "already-gone.wav");

    const ipc::Answer unknown =
        call("dictation_history_delete", {{"id", "7b4f0a52-52a4-4a34-9a4e-7c2f8a0d9c11"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "History entry not found");
    EXPECT_EQ(changed(), 0);
    EXPECT_TRUE(fs::exists(wav));

    const ipc::Answer deleted = call("dictation_history_delete", {{"id", id}});
    EXPECT_TRUE(deleted.ok);
    EXPECT_EQ(deleted.value, nullptr);
    EXPECT_FALSE(fs::exists(wav));
    EXPECT_EQ(changed(), 1);

    EXPECT_EQ(call("dictation_history_delete", {{"id", stale}}).value, nullptr);
    EXPECT_EQ(changed(), 2);
    EXPECT_TRUE(call("dictation_history_list").value.empty());
    // Deleted once, the entry is gone for a second delete too.
    EXPECT_EQ(call("dictation_history_delete", {{"id", id}}).value, "History entry not found");
    EXPECT_EQ(changed(), 2);
}

TEST_F(History, RetryTranscribesAgainWithTheCurrentEngine) {
    const std::string id = insert("", wav_with("r.wav", std::vector<float>(16000, 0.1f)), "failed");
    // The row and its recording are in order; only the dictation state is missing.
    EXPECT_EQ(retry(id), "error: Dictation is not initialized");

    // The filler word is dropped before the text is stored and returned. An answer made of nothing
    // but fillers, as "hmm hmm" below, becomes an empty text and still counts as a success.
    std::string answer = "uh, hello world";
    start_dictation([&answer] {
        if (answer == "boom") throw Error("Tavlin Cloud transcription failed: 503");
        return answer;
    });
    // The row was inserted as local with a model. The retry must overwrite both with the engine
    // now in the settings, which clears the model for the cloud.
    store.update([](settings::DictationSettings& value) { value.engine = settings::DictationEngine::Cloud; });
    EXPECT_EQ(retry(id), "hello world");
    const std::optional<HistoryEntry> row = get(pool, id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "ok");
    EXPECT_EQ(row->text, "hello world");
    EXPECT_EQ(row->engine, "cloud");
    EXPECT_FALSE(row->model_id);
    EXPECT_EQ(changed(), 1);

    // The local engine's row names its model, and an empty result is stored too.
    store.update([](settings::DictationSettings& value) {
        value.engine = settings::DictationEngine::Local;
        value.model_id = "small-q5";
    });
    answer = "hmm hmm";
    EXPECT_EQ(retry(id), "");
    EXPECT_EQ(get(pool, id)->model_id, "small-q5");
    EXPECT_EQ(get(pool, id)->text, "");

    answer = "boom";
    EXPECT_EQ(retry(id), "error: Retry failed: Tavlin Cloud transcription failed: 503");
    // The recording is read during the retry, so a missing file is reported under the same prefix
    // as an engine failure.
    const std::string lost = insert("", recordings_dir() / "lost.wav", "failed");
    EXPECT_EQ(retry(lost).rfind("error: Retry failed: could not open ", 0), 0u) << retry(lost);
    EXPECT_EQ(retry("7b4f0a52-52a4-4a34-9a4e-7c2f8a0d9c11"), "error: History entry not found");
}

TEST_F(History, TheOrphanSweepTakesOnlyOldWavFilesNoRowNames) {
    // Ages are read on the program's clock, which stands still here.
    clock::Scoped still(std::make_shared<clock::ManualClock>());
    struct Case {
        const char* name;
        std::int64_t age_seconds;
        bool named_by_row;
        bool kept;
    };
    // The cases fix the rule: the extension matches in either case, an age of exactly 3600 seconds
    // is old enough while 3599 is not, and a file dated in the future counts as fresh. A recording
    // that a row names stays however old it is.
    const Case cases[] = {
        {"NOTES.WAV", 7200, false, false},   {"orphan.wav", 3600, false, false},
        {"fresh.wav", 3599, false, true},    {"notes.txt", 7200, false, true},
        {"of-a-row.wav", 99999, true, true}, {"future.wav", -600, false, true},
    };
    std::set<fs::path> known;
    for (const Case& c : cases) {
        const fs::path path = recordings_dir() / c.name;
        // Not a complete recording: the sweep judges by name and age, so the content is
        // irrelevant.
        test::write_file(path, "RIFF");
        age_file(path, std::chrono::seconds(c.age_seconds));
        if (c.named_by_row) known.insert(path);
    }
    EXPECT_EQ(sweep_orphans(recordings_dir(), known, ORPHAN_AGE), 2u);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(recordings_dir() / c.name), c.kept) << c.name;
    // A recordings folder that does not exist yet means nothing to sweep, not an error.
    EXPECT_EQ(sweep_orphans(home.path() / "no such folder", known, ORPHAN_AGE), 0u);
}

TEST_F(History, TheSweepExpiresOldRowsAndKeepsEverythingWithZeroRetention) {
    clock::Scoped still(std::make_shared<clock::ManualClock>());
    const fs::path old_wav = wav_with("old.wav");
    const fs::path new_wav = wav_with("new.wav");
    const fs::path stray = wav_with("stray.wav");
    // Two hours is past the orphan age, and no row names this file.
    age_file(stray, std::chrono::hours(2));
    insert("old", old_wav, "ok", "2020-01-01T00:00:00Z");
    insert("new", new_wav);

    // No expiry: the stray recording still goes, the rows' recordings stay whatever their age.
    age_file(old_wav, std::chrono::hours(24 * 365));
    sweep_once(app, 0);
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_TRUE(fs::exists(old_wav));
    EXPECT_EQ(call("dictation_history_list").value.size(), 2u);
    // Removing the stray file alone is announced, though no row changed; the next sweep removes
    // nothing and stays silent.
    EXPECT_EQ(changed(), 1);

    // A retention reaching before the first year keeps every row and fails nothing.
    sweep_once(app, 4294967295u);
    EXPECT_EQ(call("dictation_history_list").value.size(), 2u);
    EXPECT_EQ(changed(), 1);

    // Expiring the row takes its recording along in the same sweep, and both together raise one
    // event.
    sweep_once(app, 14);
    const Json left = call("dictation_history_list").value;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["text"], "new");
    EXPECT_FALSE(fs::exists(old_wav));
    EXPECT_TRUE(fs::exists(new_wav));
    EXPECT_EQ(changed(), 2);
}

}  // namespace
}  // namespace pelko::dictation::history
