#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/ipc_events.hpp"
#include "support/program.hpp"
#include "support/tavlin_ipc.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* CHANGED = "dictation://settings-changed";

TEST(DictationProgram, TheSettingsCommandsWorkOverTavlinIpcOnTheHeadlessProgram) {
    test::Program program;
    ASSERT_TRUE(program.wait_ready()) << program.err();

    const test::IpcAnswer initial = test::tavlin_ipc(program, "dictation_get_settings");
    ASSERT_TRUE(initial.ok) << initial.value.dump();
    EXPECT_EQ(initial.value.size(), 13u);
    EXPECT_EQ(initial.value["hotkey"], "alt+space");
    EXPECT_EQ(initial.value["enabled"], false);
    EXPECT_FALSE(fs::exists(program.app_data() / "dictation" / "settings.json"));

    // Patching until the subscription shows the event.
    const fs::path out = program.home() / "events.jsonl";
    test::EventsClient events(program.environment(), out);
    const bool subscribed = test::eventually(
        [&] {
            EXPECT_TRUE(
                test::tavlin_ipc(program, "dictation_set_settings", {{"patch", {{"sounds", false}}}}).ok);
            return !events.payloads_of(CHANGED).empty();
        },
        std::chrono::seconds(90));
    ASSERT_TRUE(subscribed) << program.err();
    const std::size_t seen = events.payloads_of(CHANGED).size();

    const test::IpcAnswer read = test::tavlin_ipc(program, "dictation_get_settings");
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.value["sounds"], false);

    const test::IpcAnswer patched = test::tavlin_ipc(
        program, "dictation_set_settings",
        {{"patch",
          {{"language", " de "}, {"custom_words", {" Kubernetes ", "", "  "}}, {"enabled", false}}}});
    ASSERT_TRUE(patched.ok) << patched.value.dump();
    EXPECT_EQ(patched.value["language"], "de");
    EXPECT_EQ(patched.value["custom_words"], Json::array({"Kubernetes"}));
    EXPECT_EQ(patched.value["enabled"], false);
    ASSERT_TRUE(test::eventually([&] { return events.payloads_of(CHANGED).size() >= seen + 1; },
                                 std::chrono::seconds(60)));
    EXPECT_EQ(events.payloads_of(CHANGED).back(), patched.value);

    // Without an X11 display the hotkey cannot be taken, and nothing changes.
    const test::IpcAnswer enabled = test::tavlin_ipc(program, "dictation_enable");
    EXPECT_FALSE(enabled.ok);
    EXPECT_EQ(enabled.value,
              "Could not register 'alt+space' \u2014 it may already be in use by another app (global "
              "shortcuts need "
              "an X11 display)\n");
    EXPECT_EQ(test::tavlin_ipc(program, "dictation_get_settings").value["enabled"], false);

    const test::IpcAnswer local = test::tavlin_ipc(program, "dictation_set_engine", {{"engine", "Local"}});
    EXPECT_EQ(local.value, "Unknown dictation engine 'Local' (expected 'local' or 'cloud')\n");
    const test::IpcAnswer microphone =
        test::tavlin_ipc(program, "dictation_request_permission", {{"kind", "Microphone"}});
    EXPECT_EQ(microphone.value,
              "Unknown permission 'Microphone' (expected 'microphone' or 'accessibility')\n");
    const test::IpcAnswer permissions = test::tavlin_ipc(program, "dictation_check_permissions");
    ASSERT_TRUE(permissions.ok);
    EXPECT_EQ(permissions.value, Json::parse(R"({"microphone":true,"accessibility":false})"));
    const test::IpcAnswer support = test::tavlin_ipc(program, "voice_platform_support");
    EXPECT_EQ(support.value, Json::parse(R"({"dictation":true,"meetings":true})"));
    // The answers keep their documented key order.
    EXPECT_NE(program.request_line(R"({"id":1,"cmd":"dictation_check_permissions"})")
                  .find(R"({"microphone":true,"accessibility":false})"),
              std::string::npos);
    const test::IpcAnswer cancelled = test::tavlin_ipc(program, "dictation_cancel");
    EXPECT_TRUE(cancelled.ok);
    EXPECT_TRUE(cancelled.value.is_null());
    const test::IpcAnswer missing = test::tavlin_ipc(program, "dictation_set_engine");
    EXPECT_FALSE(missing.ok);

    // The next event is the engine's: the refusals above announced nothing.
    ASSERT_TRUE(test::tavlin_ipc(program, "dictation_set_engine", {{"engine", "cloud"}}).ok);
    ASSERT_TRUE(test::eventually([&] { return events.payloads_of(CHANGED).size() >= seen + 2; },
                                 std::chrono::seconds(60)));
    const std::vector<Json> all = events.payloads_of(CHANGED);
    ASSERT_EQ(all.size(), seen + 2);
    EXPECT_EQ(all.back()["engine"], "cloud");
    EXPECT_EQ(all.back()["enabled"], false);

    // A setting the patch does not change is refused by name, and so is a key the record does not
    // have, not ignored; the record sent back whole, with the value it has, passes.
    const fs::path file_path = program.app_data() / "dictation" / "settings.json";
    const auto in_file = [&](const std::string& key) {
        return key + " is not changed by a command: edit it in " + file_path.string() +
               " while the program is not running\n";
    };
    const std::string expected_keys =
        ", expected one of `schema_version`, `enabled`, `hotkey`, `sounds`, `engine`, `model_id`, "
        "`model_unload_minutes`, `language`, `vad_policy`, `custom_words`, `word_correction_threshold`, "
        "`custom_filler_words`, `retention_days`\n";
    const std::string unknown = "invalid args `patch` for command `dictation_set_settings`: unknown field `";
    const std::pair<Json, std::string> fixed_cases[] = {
        {{{"model_unload_minutes", 0}}, in_file("model_unload_minutes")},
        {{{"vad_policy", "streaming"}}, in_file("vad_policy")},
        {{{"sounds", true}, {"word_correction_threshold", 0.5}}, in_file("word_correction_threshold")},
        {{{"model_id", "base.en"}},
         "model_id is changed by dictation_set_active_model, not by this command\n"},
        {{{"enabled", true}},
         "enabled is changed by dictation_enable and dictation_disable, not by this command\n"},
        {{{"schema_version", 2}},
         "schema_version is the settings file's format version, which no command changes\n"},
        {{{"sounds", true}, {"modelId", "base.en"}}, unknown + "modelId`" + expected_keys},
        {{{std::string(100'000, 'k'), 1}},
         unknown + std::string(64, 'k') + "`\u2026 (100000 bytes)" + expected_keys},
    };
    for (const auto& [patch, message] : fixed_cases) {
        const test::IpcAnswer fixed = test::tavlin_ipc(program, "dictation_set_settings", {{"patch", patch}});
        EXPECT_FALSE(fixed.ok) << patch.dump().substr(0, 100);
        EXPECT_EQ(fixed.value, message);
    }
    EXPECT_EQ(test::tavlin_ipc(program, "dictation_get_settings").value["sounds"], false);
    Json whole = all.back();
    whole["sounds"] = true;
    const test::IpcAnswer echoed = test::tavlin_ipc(program, "dictation_set_settings", {{"patch", whole}});
    ASSERT_TRUE(echoed.ok) << echoed.value.dump();
    EXPECT_EQ(echoed.value["sounds"], true);
    EXPECT_EQ(echoed.value["model_unload_minutes"], 10);

    // An unknown model id of any length is named by its start and its length.
    EXPECT_EQ(
        test::tavlin_ipc(program, "dictation_set_active_model", {{"modelId", std::string(100'000, 'x')}})
            .value,
        "Unknown dictation model '" + std::string(64, 'x') + "\u2026' (100000 bytes)\n");

    const Json file = Json::parse(test::read_file(file_path));
    EXPECT_EQ(file["engine"], "cloud");
    EXPECT_EQ(file["language"], "de");
    EXPECT_EQ(program.terminate(), 0);
}

}  // namespace
}  // namespace pelko
