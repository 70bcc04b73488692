#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "dictation/history.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/tavlin_ipc.hpp"
#include "support/tiny_whisper.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string log_of(const test::Program& program) {
    const fs::path file = program.home() / "s" / "ai.pelko.desktop" / "logs" / "tavlin.log";
    return fs::exists(file) ? test::read_file(file) : "";
}

// Enabled with a hotkey the headless program cannot take: the state is there all the same, with
// its history commands, its recordings folder and the boot's error line.
TEST(DictationStartUp, AHotkeyRefusedAtBootLeavesDictationWorking) {
    const fs::path home = test::temp_dir("dictation-boot");
    test::write_file(home / "d" / "ai.pelko.desktop" / "dictation" / "settings.json",
                     R"({"schema_version":1,"enabled":true,"engine":"cloud"})");
    test::Program::Options options;
    options.home = home;
    test::Program program(options);
    ASSERT_TRUE(program.wait_ready()) << program.err();

    EXPECT_TRUE(fs::is_directory(program.app_data() / "dictation" / "recordings"));
    EXPECT_TRUE(fs::is_directory(program.app_data() / "dictation" / "models"));
    const test::IpcAnswer listed = test::tavlin_ipc(program, "dictation_history_list", {{"limit", 5}});
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    EXPECT_EQ(listed.value, Json::array());
    const test::IpcAnswer retried = test::tavlin_ipc(program, "dictation_history_retry",
                                                     {{"id", "7b4f0a52-52a4-4a34-9a4e-7c2f8a0d9c11"}});
    EXPECT_EQ(retried.value, "History entry not found\n");
    // The model commands find the state that start-up registered.
    EXPECT_TRUE(test::tavlin_ipc(program, "dictation_list_models").ok);
    ASSERT_TRUE(test::eventually(
        [&] {
            return log_of(program).find(
                       "Dictation hotkey unavailable at boot: Could not register 'alt+space'") !=
                   std::string::npos;
        },
        std::chrono::seconds(30)))
        << log_of(program);
    EXPECT_NE(
        log_of(program).find("No local dictation model; the Tavlin Cloud engine is active and needs none."),
        std::string::npos);
}

// The model dictation runs is one whose header whisper.cpp aborted the process on (three heads
// for a width of 64): every dictation of every start is refused by the model's name, and the
// program stays up.
TEST(DictationStartUp, AModelTheEngineCannotRunIsRefusedAtEveryStartAndTheProgramStaysUp) {
    const fs::path home = test::temp_dir("dictation-model");
    const fs::path data = home / "d" / "ai.pelko.desktop" / "dictation";
    test::write_file(data / "settings.json", R"({"schema_version":1,"enabled":false,"engine":"local"})");
    const fs::path model = data / "models" / "mine.gguf";
    fs::create_directories(model.parent_path());
    test::write_tiny_whisper(model);
    std::string bytes = test::read_file(model);
    const std::int32_t heads = 3;
    std::memcpy(bytes.data() + 16, &heads, sizeof heads);
    test::write_file(model, bytes);
    const fs::path wav = home / "said.wav";
    dictation::history::write_wav_16k_mono(wav, std::vector<float>(16000, 0.25f));

    std::string id;
    for (int start = 0; start < 2; ++start) {
        test::Program::Options options;
        options.home = home;
        test::Program program(options);
        ASSERT_TRUE(program.wait_ready()) << program.err();
        if (id.empty())
            id = db::connect(test::embedded_database_url(program))
                     .acquire()
                     ->exec(
                         "insert into dictation_history (duration_ms, text, engine, audio_path, status) "
                         "values (1000, 'said', 'local', $1, 'ok') returning id::text",
                         {wav.string()})
                     .text(0, 0);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const test::IpcAnswer retried =
                test::tavlin_ipc(program, "dictation_history_retry", {{"id", id}});
            EXPECT_FALSE(retried.ok);
            EXPECT_EQ(retried.value,
                      "Retry failed: Failed to load whisper model " + model.string() +
                          ": the header gives 3 audio heads for a width of 64, which they must "
                          "divide\n")
                << start;
        }
        EXPECT_TRUE(program.running()) << program.err();
        EXPECT_TRUE(test::tavlin_ipc(program, "dictation_list_models").ok);
        EXPECT_EQ(program.terminate(), 0) << program.err();
    }
}

}  // namespace
}  // namespace pelko
