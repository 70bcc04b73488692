#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/state.hpp"
#include "dictation/commands.hpp"
#include "dictation/dictation.hpp"
#include "dictation/model.hpp"
#include "dictation/recording_action.hpp"
#include "support/env.hpp"
#include "support/fake_cloud.hpp"
#include "support/pg.hpp"
#include "support/run_command.hpp"
#include "support/tiny_whisper.hpp"
#include "util/sha256.hpp"

namespace pelko::dictation {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class ModelCommands : public ::testing::Test {
protected:
    void SetUp() override {
        app.listen([this](const std::string& event, const nlohmann::ordered_json&) {
            std::lock_guard lock(mutex);
            events.push_back(event);
        });
    }
    void start() {
        state = std::make_shared<DictationState>(DictationState{coordinator::DictationCoordinator(action)});
        app.manage(state);
    }
    commands::Context context() { return commands::Context{app, store}; }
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
        for (const auto& info : commands::list_models(c))
            out[info["id"].get<std::string>()] = {info["downloaded"].get<bool>(), info["active"].get<bool>(),
                                                  info["downloading"].get<bool>()};
        return out;
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
    const model::CatalogEntry& entry(const std::string& id) { return *model::find_entry(id); }
    // The complete file of a catalog model: its length is all that counts.
    void place(const std::string& id) {
        write(models_dir() / entry(id).filename, std::string(entry(id).size_bytes, '\0'));
    }

    test::CloudWorld world;
    test::ScopedSpeechEngine speech_engine;
    App app;
    settings::Store store{world.home() / "dictation-settings"};
    std::shared_ptr<test::RecordingAction> action = std::make_shared<test::RecordingAction>();
    std::shared_ptr<DictationState> state;
    std::mutex mutex;
    std::vector<std::string> events;
};

TEST_F(ModelCommands, ListingReportsFilesChoiceAndRunningDownloads) {
    EXPECT_EQ(message_of([&] { listed(); }), "Dictation is not initialized");
    start();
    for (const auto& [id, flags] : listed()) EXPECT_EQ(flags, std::make_tuple(false, false, false)) << id;

    commands::Context c = context();
    const auto first = commands::list_models(c)[0];
    EXPECT_EQ(
        first.dump(),
        R"({"id":"whisper-tiny","name":"Whisper Tiny","description":"Fastest, lower accuracy","quant":"Q8_0",)"
        R"("size_bytes":43537433,"default":false,"speed_score":100,"accuracy_score":61,"downloaded":false,)"
        R"("active":false,"downloading":false,"download_failure":null})");

    // Without a choice the first *.gguf by name is the active one.
    write(models_dir() / "b.gguf", "b");
    write(models_dir() / "A.GGUF", "a");
    for (const auto& [id, flags] : listed()) EXPECT_FALSE(std::get<1>(flags)) << id;

    store.update([](settings::DictationSettings& s) { s.model_id = "whisper-small"; });
    EXPECT_EQ(listed()["whisper-small"], std::make_tuple(false, true, false)) << "chosen, file missing";
    ASSERT_TRUE(state->downloads->begin("whisper-medium"));
    EXPECT_EQ(listed()["whisper-medium"], std::make_tuple(false, false, true));
}

TEST_F(ModelCommands, ChoosingAModelNeedsItsFileAndUnloadsTheEngine) {
    start();
    commands::Context c = context();
    EXPECT_EQ(message_of([&] { commands::set_active_model(c, "x"); }), "Unknown dictation model 'x'");
    EXPECT_EQ(message_of([&] { commands::set_active_model(c, "whisper-medium"); }),
              "Whisper Medium is not downloaded yet");
    EXPECT_FALSE(store.current().model_id.has_value());
    EXPECT_TRUE(seen().empty());

    const fs::path loaded = world.home() / "loaded.gguf";
    test::write_tiny_whisper(loaded);
    state->engine->engine->load(loaded);
    place("whisper-tiny");
    EXPECT_EQ(message_of([&] { commands::set_active_model(c, "whisper-tiny"); }), "ok");
    EXPECT_EQ(store.current().model_id, "whisper-tiny");
    EXPECT_FALSE(state->engine->engine->is_loaded());
    EXPECT_EQ(seen(), (std::vector<std::string>{model::MODELS_CHANGED, settings::SETTINGS_CHANGED}));
}

TEST_F(ModelCommands, DeletingRefusesARunningDownloadAndUnloadsTheModelInUse) {
    commands::Context c = context();
    EXPECT_EQ(message_of([&] { commands::delete_model(c, "x"); }), "Unknown dictation model 'x'");
    EXPECT_EQ(message_of([&] { commands::delete_model(c, "whisper-tiny"); }), "Dictation is not initialized");
    start();
    EXPECT_EQ(message_of([&] { commands::delete_model(c, "whisper-large-v3-turbo"); }), "ok")
        << "never downloaded";
    EXPECT_EQ(seen(), std::vector<std::string>{model::MODELS_CHANGED});

    ASSERT_TRUE(state->downloads->begin("whisper-small"));
    EXPECT_EQ(message_of([&] { commands::delete_model(c, "whisper-small"); }),
              "Whisper Small is downloading \u2014 cancel the download first");
    state->downloads->finish("whisper-small");

    place("whisper-small");
    store.update([](settings::DictationSettings& s) { s.model_id = "whisper-small"; });
    const fs::path loaded = world.home() / "loaded.gguf";
    test::write_tiny_whisper(loaded);
    state->engine->engine->load(loaded);
    EXPECT_EQ(message_of([&] { commands::delete_model(c, "whisper-small"); }), "ok");
    EXPECT_FALSE(fs::exists(models_dir() / entry("whisper-small").filename));
    EXPECT_FALSE(state->engine->engine->is_loaded());
    EXPECT_EQ(store.current().model_id, "whisper-small");
}

TEST_F(ModelCommands, ABurstOfDownloadsOfOneModelRunsOneDownload) {
    // The catalog's whisper-tiny address, served by a fake host behind the gate, slowly enough
    // that the burst arrives while the first download runs.
    test::FakeHttp host;
    const model::CatalogEntry& tiny = entry("whisper-tiny");
    const std::string file = tiny.url.substr(tiny.url.rfind('/'));
    host.on("GET", file, [](const test::RecordedRequest&) {
        test::FakeResponse response = test::FakeResponse::json(200, "");
        response.chunks = {"first", "second"};
        response.chunk_delay = std::chrono::milliseconds(300);
        return response;
    });
    test::ScopedEnv gate("DICTATION_MODEL_HOST_URL", host.base_url().c_str());
    EXPECT_EQ(message_of([&] { commands::download_model(app, "nope"); }), "Unknown dictation model 'nope'");
    EXPECT_EQ(message_of([&] { commands::download_model(app, "whisper-tiny"); }),
              "Dictation is not initialized");
    start();
    commands::cancel_download(app, "whisper-tiny");  // nothing runs: nothing happens

    std::vector<std::string> outcomes(10);
    std::vector<std::thread> burst;
    for (int i = 0; i < 10; ++i)
        burst.emplace_back(
            [&, i] { outcomes[i] = message_of([&] { commands::download_model(app, "whisper-tiny"); }); });
    for (std::thread& t : burst) t.join();
    EXPECT_EQ(host.count("GET", file), 1u);
    // The one that ran fails verification (the catalog's digest is not the fake's), the rest were refused.
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "Whisper Tiny is already downloading"), 9);
    EXPECT_EQ(
        std::count(outcomes.begin(), outcomes.end(),
                   "Download verification failed for Whisper Tiny: the file is corrupt and was removed. "
                   "Please retry."),
        1);
    EXPECT_FALSE(state->downloads->is_downloading("whisper-tiny"));
}

TEST_F(ModelCommands, AFailedDownloadIsListedWithItsReasonUntilADownloadOfItArrives) {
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

    // The model's own entry at a host that serves a file of its size and digest arrives.
    const std::string content(4096, 'm');
    host.on("GET", "/good.bin", [&](const test::RecordedRequest&) {
        test::FakeResponse response;
        response.content_type = "application/octet-stream";
        response.chunks = {content};
        return response;
    });
    model::CatalogEntry good = tiny;
    good.url = host.base_url() + "/good.bin";
    good.size_bytes = content.size();
    good.sha256 = sha256::hex_digest(content);
    model::download_and_mark(app, *state->downloads, pool, good);
    EXPECT_TRUE(failures()["whisper-tiny"].is_null());
}

}  // namespace
}  // namespace pelko::dictation
