#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <sstream>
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

// The pids of the speech engine processes whose parent is `parent`.
std::vector<pid_t> speech_engines_of(pid_t parent) {
    std::vector<pid_t> found;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const std::string stat =
            fs::exists(entry.path() / "stat", error) ? test::read_file(entry.path() / "stat") : "";
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(tavlin-speech)") == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent) found.push_back(std::stoi(name));
    }
    return found;
}

// The only model file is one whose 64 text layers abort the speech engine as it loads: the
// dictation fails naming the model and what happened, the program stays up and answers, the model
// is not tried again, and a good file put in its place transcribes. The engine's
// process ends with the program, a kill -9 included.
TEST(DictationStartUp, AModelThatAbortsTheEngineFailsTheDictationWhileTheProgramGoesOn) {
    const fs::path home = test::temp_dir("dictation-abort");
    const fs::path data = home / "d" / "ai.pelko.desktop" / "dictation";
    test::write_file(data / "settings.json", R"({"schema_version":1,"enabled":false,"engine":"local"})");
    const fs::path model = data / "models" / "ggml-layers.gguf";
    fs::create_directories(model.parent_path());
    test::write_tiny_whisper(model, {.text_layers = 64});
    const fs::path wav = home / "said.wav";
    dictation::history::write_wav_16k_mono(wav, std::vector<float>(16000, 0.25f));

    test::Program::Options options;
    options.home = home;
    test::Program program(options);
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const std::string id =
        db::connect(test::embedded_database_url(program))
            .acquire()
            ->exec(
                "insert into dictation_history (duration_ms, text, engine, audio_path, status) "
                "values (1000, 'said', 'local', $1, 'ok') returning id::text",
                {wav.string()})
            .text(0, 0);
    const test::IpcAnswer failed = test::tavlin_ipc(program, "dictation_history_retry", {{"id", id}});
    EXPECT_FALSE(failed.ok);
    EXPECT_THAT(failed.value.get<std::string>(),
                testing::StartsWith(
                    "Retry failed: the speech engine stopped while loading ggml-layers.gguf: aborted: "));
    EXPECT_THAT(failed.value.get<std::string>(), testing::HasSubstr("GGML_ASSERT"));
    EXPECT_TRUE(program.running()) << program.err();
    EXPECT_TRUE(test::tavlin_ipc(program, "dictation_list_models").ok);
    // Refused again without an engine started (or, by the automatic choice, not chosen at all).
    EXPECT_FALSE(test::tavlin_ipc(program, "dictation_history_retry", {{"id", id}}).ok);
    EXPECT_TRUE(speech_engines_of(program.pid()).empty());

    // A good file put in its place is tried, and transcribes.
    const fs::path good = home / "good.bin";
    test::write_tiny_whisper(good);
    fs::rename(good, model);
    const test::IpcAnswer retried = test::tavlin_ipc(program, "dictation_history_retry", {{"id", id}});
    ASSERT_TRUE(retried.ok) << retried.value.dump() << program.err();
    EXPECT_THAT(retried.value.get<std::string>(), testing::HasSubstr("hello"));

    const std::vector<pid_t> engines = speech_engines_of(program.pid());
    ASSERT_EQ(engines.size(), 1u) << "the loaded model's engine runs";
    program.kill_hard();
    EXPECT_TRUE(test::eventually([&] { return !fs::exists("/proc/" + std::to_string(engines[0])); },
                                 std::chrono::seconds(30)));
}

}  // namespace
}  // namespace pelko
