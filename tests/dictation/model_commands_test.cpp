/*
 * Exercises the model commands (list, choose, delete, download, cancel) against a temporary home,
 * a real settings store and, for downloads, a fake HTTP host. A shared fixture holds the App, and
 * its start() puts the dictation state there; tests call commands before start() to pin the answer
 * given without that state. Outcomes are compared as text, with a thrown Error turned into its
 * message. Model files are put straight into the models directory, as zeros that fail the file
 * check or as a padded tiny model that passes it. The tests also reach into the state's download
 * registry and engine to set up conditions without a real transfer or dictation.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "core/state.hpp"
#include "dictation/commands.hpp"
#include "dictation/dictation.hpp"
#include "dictation/model.hpp"
#include "dictation/model_refusals.hpp"
#include "dictation/recording_action.hpp"
#include "support/env.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/run_command.hpp"
#include "support/tiny_whisper.hpp"
#include "util/sha256.hpp"

namespace pelko::dictation {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& bytes) {
    // An ofstream does not create missing directories, so the parent comes first. The temporary
    // stream closes at the end of its statement, so the bytes are on file before the caller goes
    // on.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Member order matters: world is built before store, whose path lies under world.home(), and is
// destroyed after it. The state pointer is null until start() runs, so a test may use state only
// after that call.
class ModelCommands : public ::testing::Test {
protected:
    void SetUp() override {
        app.listen([this](const std::string& event, const nlohmann::ordered_json&) {
            // Commands may emit from the burst test's threads, hence the lock. Only the event's
            // name is kept; its payload is dropped.
            std::lock_guard lock(mutex);
            events.push_back(event);
        });
    }
    void start() {
        // The fixture and the App share one state, so a test that changes state->downloads or
        // loads state->engine changes what the commands see.
        state = std::make_shared<DictationState>(DictationState{coordinator::DictationCoordinator(action)});
        app.manage(state);
    }
    commands::Context context() { return commands::Context{app, store}; }
    // Turns an outcome into one comparable string: the Error's message, or "ok" when nothing was
    // thrown. An exception of another type passes through and fails the test.
    std::string message_of(const std::function<void()>& body) {
        try {
            body();
        } catch (const Error& e) {
            return e.message();
        }
        return "ok";
    }
    // id → (downloaded, active, downloading)
    std::map<std::string, std::tuple<bool, bool, bool>> listed() {
        commands::Context c = context();
        std::map<std::string, std::tuple<bool, bool, bool>> out;
        // Looking up an id the listing lacks, as in listed()["whisper-small"], yields three false
        // flags. The lookups by id below each expect one true flag, so a missing entry still fails
        // them.
        for (const auto& info : commands::list_models(c))
            out[info["id"].get<std::string>()] = {info["downloaded"].get<bool>(), info["active"].get<bool>(),
                                                  info["downloading"].get<bool>()};
        return out;
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
    // The result is dereferenced unchecked, so the id must be in the catalog.
    const model::CatalogEntry& entry(const std::string& id) { return *model::find_entry(id); }
    // A file of a catalog model's length that the engine cannot run.
    void place(const std::string& id) {
        // The length is right but the leading bytes are zeros, so the file check stops at the
        // missing magic number.
        write(models_dir() / entry(id).filename, std::string(entry(id).size_bytes, '\0'));
    }
    // The tiny model, which the file check passes.
    const std::string& tiny_model() {
        // Built on first use and then kept; an empty string means not built yet.
        if (tiny_bytes.empty()) {
            test::write_tiny_whisper(world.home() / "tiny.gguf");
            tiny_bytes = test::read_file(world.home() / "tiny.gguf");
        }
        return tiny_bytes;
    }
    // The complete file of a catalog model that the file check passes: the tiny model, its first
    // vocabulary word lengthened to the catalog's size. Written beside and renamed into place, as
    // a download puts a file.
    void place_fit(const std::string& id) {
        const std::string bytes = test::tiny_whisper_of_size(entry(id).size_bytes, world.home());
        const fs::path file = models_dir() / entry(id).filename;
        write(file.string() + ".new", bytes);
        // The rename replaces a file already under that name, which lets the case table swap a
        // faulty file for a fit one without deleting anything.
        fs::rename(file.string() + ".new", file);
    }

    test::CloudWorld world;
    test::ScopedSpeechEngine speech_engine;
    App app;
    settings::Store store{world.home() / "dictation-settings"};
    std::shared_ptr<test::RecordingAction> action = std::make_shared<test::RecordingAction>();
    std::shared_ptr<DictationState> state;
    std::mutex mutex;
    std::vector<std::string> events;
    std::string tiny_bytes;
};

TEST_F(ModelCommands, ListingReportsFilesChoiceAndRunningDownloads) {
    EXPECT_EQ(message_of([&] { listed(); }), "Dictation is not initialized");
    start();
    for (const auto& [id, flags] : listed()) EXPECT_EQ(flags, std::make_tuple(false, false, false)) << id;

    commands::Context c = context();
    const auto first = commands::list_models(c)[0];
    // The object is compared as text, and ordered_json keeps insertion order, so an added, renamed
    // or moved field fails here.
    EXPECT_EQ(
        first.dump(),
        R"({"id":"whisper-tiny","name":"Whisper Tiny","description":"Fastest, lower accuracy","quant":"Q8_0",)"
        R"("size_bytes":43537433,"default":false,"speed_score":100,"accuracy_score":61,"downloaded":false,)"
        R"("active":false,"downloading":false,"download_failure":null})");

    // Without a choice the first *.gguf by name is the active one.
    write(models_dir() / "b.gguf", "b");
    write(models_dir() / "A.GGUF", "a");
    // Neither file belongs to a catalog entry, so whichever is active, no listed entry may claim
    // it.
    for (const auto& [id, flags] : listed()) EXPECT_FALSE(std::get<1>(flags)) << id;

    store.update([](settings::DictationSettings& s) { s.model_id = "whisper-small"; });
    EXPECT_EQ(listed()["whisper-small"], std::make_tuple(false, true, false)) << "chosen, file missing";
    // Only registers the download; nothing is transferred. The downloading flag thus comes from
    // the registry and not from files on disk.
    ASSERT_TRUE(state->downloads->begin("whisper-medium"));
    EXPECT_EQ(listed()["whisper-medium"], std::make_tuple(false, false, true));
}

TEST_F(ModelCommands, ChoosingAModelNeedsItsFileAndUnloadsTheEngine) {
    start();
    commands::Context c = context();
    EXPECT_EQ(message_of([&] { commands::set_active_model(c, "x"); }), "Unknown dictation model 'x'");
    EXPECT_EQ(message_of([&] { commands::set_active_model(c, "whisper-medium"); }),
              "Whisper Medium is not downloaded yet");
    place("whisper-tiny");
    EXPECT_EQ(message_of([&] { commands::set_active_model(c, "whisper-tiny"); }),
              "Whisper Tiny cannot be used: the file is not a whisper.cpp model (it does not begin with the "
              "ggml magic number)");
    // After three refusals the choice is still unset and no event has gone out, so the events
    // compared at the end come from the successful choice alone.
    EXPECT_FALSE(store.current().model_id.has_value());
    EXPECT_TRUE(seen().empty());

    // The engine first holds a model from outside the models directory, so that finding it
    // unloaded afterwards shows the choice did it.
    const fs::path loaded = world.home() / "loaded.gguf";
    test::write_tiny_whisper(loaded);
    state->engine->engine->load(loaded);
    place_fit("whisper-tiny");
    EXPECT_EQ(message_of([&] { commands::set_active_model(c, "whisper-tiny"); }), "ok");
    EXPECT_EQ(store.current().model_id, "whisper-tiny");
    EXPECT_FALSE(state->engine->engine->is_loaded());
    // The whole list is compared: each event once, the models' change before the settings' change.
    EXPECT_EQ(seen(), (std::vector<std::string>{model::MODELS_CHANGED, settings::SETTINGS_CHANGED}));
}

// What the screen is told of a catalog model's file that the engine cannot run or failed on,
// chosen or not; the user's choice of the one it failed on has it tried again.
TEST_F(ModelCommands, AModelTheEngineCannotRunOrFailedOnIsListedWithItsCauseAndNeverActive) {
    start();
    const fs::path file = models_dir() / entry("whisper-tiny").filename;
    const std::string faulty =
        "Whisper Tiny cannot be used: the file is not a whisper.cpp model (it does not begin with the ggml "
        "magic number)";
    const std::string failed = "the speech engine stopped while loading whisper-tiny-Q8_0.gguf: aborted";
    const std::string set_aside = "Whisper Tiny is set aside until it is chosen again: " + failed;
    // Faulty fails the file check; Failed passes it but carries a recorded engine refusal; Fit
    // passes with no refusal. The trace prints these as 0, 1 and 2, so "1 chosen" is the chosen
    // Failed case.
    enum class File { Faulty, Failed, Fit };
    struct Case {
        File file;
        bool chosen;
        bool downloaded;
        bool active;
        std::optional<std::string> cause;
    };
    // The cases share one directory and run in order. Fit follows Failed on the same path, so it
    // also shows that a newly placed file is free of the old one's refusal. Fit is active even
    // when not chosen, being the only model file there.
    const std::vector<Case> cases = {
        {File::Faulty, false, false, false, faulty},   {File::Faulty, true, false, false, faulty},
        {File::Failed, false, true, false, set_aside}, {File::Failed, true, true, false, set_aside},
        {File::Fit, false, true, true, std::nullopt},  {File::Fit, true, true, true, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(k.file) << (k.chosen ? " chosen" : ""));
        if (k.file == File::Faulty) {
            place("whisper-tiny");
        } else {
            place_fit("whisper-tiny");
            // Recorded after the file is placed, since a refusal does not carry over to a file
            // that replaces the refused one.
            if (k.file == File::Failed) model::refuse(file, failed);
        }
        // Written straight to the store: set_active_model would reject the Faulty file and would
        // clear the refusal that the chosen Failed case needs.
        store.update([&](settings::DictationSettings& s) {
            s.model_id = k.chosen ? std::optional<std::string>("whisper-tiny") : std::nullopt;
        });
        commands::Context c = context();
        const nlohmann::ordered_json tiny = commands::list_models(c)[0];
        EXPECT_EQ(tiny["downloaded"], k.downloaded);
        EXPECT_EQ(tiny["active"], k.active);
        // A case without a cause expects JSON null, not an absent key or an empty string.
        EXPECT_EQ(tiny["download_failure"], k.cause ? nlohmann::ordered_json(*k.cause) : nullptr);
    }

    // The file check's refusal is told when the model is chosen, and nothing changes.
    place("whisper-tiny");
    // The last case left whisper-tiny chosen; without this reset the check for an unset choice
    // below would fail.
    store.update([](settings::DictationSettings& s) { s.model_id = std::nullopt; });
    commands::Context c = context();
    EXPECT_EQ(message_of([&] { commands::set_active_model(c, "whisper-tiny"); }), faulty);
    EXPECT_FALSE(store.current().model_id.has_value());
    // A model the engine failed on is chosen, and loaded again at the next dictation.
    place_fit("whisper-tiny");
    model::refuse(file, failed);
    EXPECT_EQ(message_of([&] { commands::set_active_model(c, "whisper-tiny"); }), "ok");
    EXPECT_EQ(model::refusal_of(file), std::nullopt);
    EXPECT_EQ(commands::list_models(c)[0]["active"], true);
}

TEST_F(ModelCommands, DeletingRefusesARunningDownloadAndUnloadsTheModelInUse) {
    // Built before start() and used after it as well: the commands look the state up in the App
    // when called.
    commands::Context c = context();
    EXPECT_EQ(message_of([&] { commands::delete_model(c, "x"); }), "Unknown dictation model 'x'");
    EXPECT_EQ(message_of([&] { commands::delete_model(c, "whisper-tiny"); }), "Dictation is not initialized");
    start();
    // Deleting a model with no file succeeds and still announces the change.
    EXPECT_EQ(message_of([&] { commands::delete_model(c, "whisper-large-v3-turbo"); }), "ok")
        << "never downloaded";
    EXPECT_EQ(seen(), std::vector<std::string>{model::MODELS_CHANGED});

    ASSERT_TRUE(state->downloads->begin("whisper-small"));
    EXPECT_EQ(message_of([&] { commands::delete_model(c, "whisper-small"); }),
              "Whisper Small is downloading \u2014 cancel the download first");
    // Gives the registration back; otherwise the deletion further down would be refused as well.
    state->downloads->finish("whisper-small");

    place("whisper-small");
    store.update([](settings::DictationSettings& s) { s.model_id = "whisper-small"; });
    // The zero-filled file cannot be loaded, so a tiny model from another path stands in the
    // engine. It must be unloaded because the deleted model is the chosen one.
    const fs::path loaded = world.home() / "loaded.gguf";
    test::write_tiny_whisper(loaded);
    state->engine->engine->load(loaded);
    EXPECT_EQ(message_of([&] { commands::delete_model(c, "whisper-small"); }), "ok");
    EXPECT_FALSE(fs::exists(models_dir() / entry("whisper-small").filename));
    EXPECT_FALSE(state->engine->engine->is_loaded());
    // Deletion leaves the choice in place; such a model is listed as active but not downloaded.
    EXPECT_EQ(store.current().model_id, "whisper-small");
}

TEST_F(ModelCommands, ABurstOfDownloadsOfOneModelRunsOneDownload) {
    // The catalog's whisper-tiny address, served by a fake host behind the gate, slowly enough
    // that the burst arrives while the first download runs.
    test::FakeHttp host;
    const model::CatalogEntry& tiny = entry("whisper-tiny");
    // Keeps the slash, so the last segment of the address serves directly as the fake host's path.
    const std::string file = tiny.url.substr(tiny.url.rfind('/'));
    host.on("GET", file, [](const test::RecordedRequest&) {
        test::FakeResponse response = test::FakeResponse::json(200, "");
        response.chunks = {"first", "second"};
        response.chunk_delay = std::chrono::milliseconds(300);
        return response;
    });
    test::ScopedEnv gate("DICTATION_MODEL_HOST_URL", host.base_url().c_str());
    // The id is checked before the state: an unknown id gets its own message even before start().
    EXPECT_EQ(message_of([&] { commands::download_model(app, "nope"); }), "Unknown dictation model 'nope'");
    EXPECT_EQ(message_of([&] { commands::download_model(app, "whisper-tiny"); }),
              "Dictation is not initialized");
    start();
    commands::cancel_download(app, "whisper-tiny");  // nothing runs: nothing happens

    // Sized before the threads start, so each writes its own element without a lock or a
    // reallocation. The elements are read after the joins.
    std::vector<std::string> outcomes(10);
    std::vector<std::thread> burst;
    for (int i = 0; i < 10; ++i)
        burst.emplace_back(
            [&, i] { outcomes[i] = message_of([&] { commands::download_model(app, "whisper-tiny"); }); });
    for (std::thread& t : burst) t.join();
    // The nine refused calls never reached the host.
    EXPECT_EQ(host.count("GET", file), 1u);
    // The one that ran fails verification (the catalog's digest is not the fake's), the rest were refused.
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "Whisper Tiny is already downloading"), 9);
    EXPECT_EQ(
        std::count(outcomes.begin(), outcomes.end(),
                   "Download verification failed for Whisper Tiny: the file is corrupt and was removed. "
                   "Please retry."),
        1);
    // A failed download also frees its registration, so the model can be tried again.
    EXPECT_FALSE(state->downloads->is_downloading("whisper-tiny"));
}

TEST_F(ModelCommands, AFailedDownloadIsListedWithItsReasonUntilADownloadOfItArrives) {
    // Failure marks are kept in this database; the tests above list models without one.
    const db::Pool pool = db::Pool::open(test::fresh_database_url("model_marks"), db::main_options());
    app.manage(std::make_shared<AppState>(AppState{pool}));
    start();
    test::FakeHttp host;
    const model::CatalogEntry& tiny = entry("whisper-tiny");
    const std::string file = tiny.url.substr(tiny.url.rfind('/'));
    host.on("GET", file, test::FakeResponse::json(503, ""));
    test::ScopedEnv gate("DICTATION_MODEL_HOST_URL", host.base_url().c_str());
    const std::string failure = "download of whisper-tiny failed: HTTP 503 Service Unavailable";
    EXPECT_EQ(message_of([&] { commands::download_model(app, "whisper-tiny"); }), failure);

    // Lists afresh on each call, so it shows the marks as they stand at that moment.
    const auto failures = [&] {
        commands::Context c = context();
        std::map<std::string, nlohmann::ordered_json> out;
        for (const auto& info : commands::list_models(c))
            out[info["id"].get<std::string>()] = info["download_failure"];
        return out;
    };
    EXPECT_EQ(failures()["whisper-tiny"], failure);
    EXPECT_TRUE(failures()["whisper-small"].is_null());
    // A cancelled or refused second download is no outcome of the model's own: the mark stays.
    ASSERT_TRUE(state->downloads->begin("whisper-tiny"));
    EXPECT_EQ(message_of([&] { commands::download_model(app, "whisper-tiny"); }),
              "Whisper Tiny is already downloading");
    state->downloads->finish("whisper-tiny");
    EXPECT_EQ(failures()["whisper-tiny"], failure);

    // The model's own entry at a host that serves a file of its size and digest, which the
    // engine cannot run: it is a failed download, and no model.
    std::string content = tiny_model();
    host.on("GET", "/good.bin", [&](const test::RecordedRequest&) {
        test::FakeResponse response;
        response.content_type = "application/octet-stream";
        response.chunks = {content};
        return response;
    });
    model::CatalogEntry good = tiny;
    good.url = host.base_url() + "/good.bin";
    // Changes content, size and digest together. The handler reads content by reference when a
    // request comes, so the entry matches what is served and only the engine's check can refuse
    // it.
    const auto serve = [&](std::string bytes) {
        content = std::move(bytes);
        good.size_bytes = content.size();
        good.sha256 = sha256::hex_digest(content);
    };
    std::string refused_bytes = content;
    // The replacement has the same 15 characters, so the rest of the file keeps its position and
    // only the tensor's name is wrong.
    refused_bytes.replace(refused_bytes.find("decoder.ln.bias"), 15, "decoder.ln.bia_");
    serve(refused_bytes);
    const std::string refused =
        "download of whisper-tiny refused: the speech engine cannot run it: tensor 'decoder.ln.bia_' is not "
        "one of the model its header describes; the file was removed";
    // Calls the model layer directly because this entry is not the catalog's own. It keeps the id
    // whisper-tiny, so its mark shows up in that model's listing.
    EXPECT_EQ(message_of([&] { model::download_and_mark(app, *state->downloads, pool, good); }), refused);
    EXPECT_EQ(failures()["whisper-tiny"], refused);
    EXPECT_FALSE(fs::exists(models_dir() / good.filename));

    serve(tiny_model());
    // An Error here would fail the test; success clears the mark left by the refusal.
    model::download_and_mark(app, *state->downloads, pool, good);
    EXPECT_TRUE(failures()["whisper-tiny"].is_null());
}

}  // namespace
}  // namespace pelko::dictation
