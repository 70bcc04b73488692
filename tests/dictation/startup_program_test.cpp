#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/tavlin_ipc.hpp"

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

}  // namespace
}  // namespace pelko
