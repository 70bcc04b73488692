#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "dictation/history.hpp"
#include "platform/shell/shell.hpp"
#include "support/desktop_program.hpp"
#include "support/fake_http.hpp"
#include "support/paste_target.hpp"
#include "support/pg.hpp"
#include "support/private_pipewire.hpp"
#include "support/sign_in.hpp"
#include "support/tavlin_ipc.hpp"
#include "support/tiny_whisper.hpp"
#include "support/x_tools.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* HOTKEY = "ctrl+alt+d";
constexpr const char* PHRASE = "hello there, this is a dictation";
constexpr const char* OLD_CLIPBOARD = "old clipboard text";

// Where the pill stands and how big it is, as xdotool reports a window: "x,y" and "WxH".
struct Placement {
    std::string position;
    std::string size;
};

// The real program under the display, recording through the test's own PipeWire with a
// virtual microphone, with the spoken phrase ready to play into it.
class DictationDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::display_name() || !shell::display_available()) GTEST_SKIP() << "runs under xvfb-run";
        if (!test::pipewire_installed()) GTEST_SKIP() << test::NEEDS_PIPEWIRE;
        pipewire.emplace();
        ASSERT_FALSE(pipewire->failure()) << *pipewire->failure();
        ASSERT_TRUE(pipewire->add_microphone());
        home = test::temp_dir("dictation-desktop");
        phrase = home / "phrase.wav";
        dictation::history::write_wav_16k_mono(phrase, test::spoken_clip(PHRASE, home));
    }

    void TearDown() override {
        if (program) program->terminate();
    }

    fs::path dictation_data() const { return home / "d" / "ai.pelko.desktop" / "dictation"; }

    std::string log() const {
        const fs::path file = home / "s" / "ai.pelko.desktop" / "logs" / "tavlin.log";
        return fs::exists(file) ? test::read_file(file) : "";
    }

    // Starts the program with the window in the fixture's home, the window's environment laid
    // over what `options` sets (the sign-in fakes, say).
    bool start(test::Program::Options options) {
        const test::Program::Options window = test::window_options();
        for (const auto& [name, value] : window.env) options.env[name] = value;
        options.args = window.args;
        options.home = home;
        program = std::make_unique<test::Program>(std::move(options));
        return program->wait_ready();
    }

    // Holds the hotkey while the phrase plays, as a user holds it while speaking; gives where the
    // pill stood meanwhile, once it showed.
    std::optional<Placement> hold_while_speaking() {
        std::optional<Placement> placement;
        EXPECT_EQ(test::run_x_tool("xdotool", {"keydown", HOTKEY}).exit_code, 0);
        // The pill shows once the recording runs, so the phrase is spoken into a running one.
        std::string pill;
        test::pump_until(
            [&] {
                const process::Result found =
                    test::run_x_tool("xdotool", {"search", "--onlyvisible", "--name", "^Dictation$"});
                pill = found.out.substr(0, found.out.find('\n'));
                return found.exit_code == 0 && !pill.empty();
            },
            30s);
        if (!pill.empty()) {
            const std::string geometry = test::run_x_tool("xdotool", {"getwindowgeometry", pill}).out;
            placement = Placement{word_after(geometry, "Position: "), word_after(geometry, "Geometry: ")};
        }
        EXPECT_EQ(pipewire->speak(phrase).exit_code, 0);
        EXPECT_EQ(test::run_x_tool("xdotool", {"keyup", HOTKEY}).exit_code, 0);
        return placement;
    }

    // Whether the text the clipboard held before the paste comes back once the keys are released.
    static bool old_clipboard_returns() {
        std::string clipboard;
        const bool back = test::pump_until(
            [&] {
                clipboard = test::read_clipboard("UTF8_STRING");
                return clipboard == OLD_CLIPBOARD;
            },
            10s);
        EXPECT_TRUE(back) << clipboard;
        return back;
    }

    static std::string word_after(const std::string& text, const std::string& label) {
        const auto at = text.find(label);
        if (at == std::string::npos) return "";
        const auto from = at + label.size();
        return text.substr(from, text.find_first_of(" \n", from) - from);
    }

    std::optional<test::PrivatePipewire> pipewire;
    fs::path home;
    fs::path phrase;
    std::unique_ptr<test::Program> program;
};

// The whole road of a dictation in the real program: the X11 hotkey held or tapped while a phrase
// plays into the private PipeWire's microphone, the local engine on the generated model, the paste
// into another application's entry and the clipboard given back, one history row each; Escape
// drops a recording.
TEST_F(DictationDesktop, HoldTapAndEscapeWorkOnTheRealProgramAndTheClipboardComesBack) {
    test::write_file(
        dictation_data() / "settings.json",
        std::string(R"({"schema_version":1,"enabled":true,"engine":"local","hotkey":")") + HOTKEY + R"("})");
    fs::create_directories(dictation_data() / "models");
    test::write_tiny_whisper(dictation_data() / "models" / "tiny.gguf");

    ASSERT_TRUE(start(test::Program::Options{})) << program->err();
    ASSERT_TRUE(test::pump_until(
        [&] {
            return log().find(std::string("Dictation hotkey registered: ") + HOTKEY) != std::string::npos;
        },
        60s))
        << log();

    test::PasteTarget target;
    ASSERT_TRUE(target.shows("ready"));
    test::put_on_clipboard("UTF8_STRING", OLD_CLIPBOARD);

    // Held for the phrase's length: a hold ends at the release.
    hold_while_speaking();
    EXPECT_TRUE(target.shows("hello")) << log();
    old_clipboard_returns();

    // Tapped: a quick press starts, the next press ends.
    ASSERT_EQ(test::run_x_tool("xdotool", {"key", HOTKEY}).exit_code, 0);
    EXPECT_EQ(pipewire->speak(phrase).exit_code, 0);
    ASSERT_EQ(test::run_x_tool("xdotool", {"key", HOTKEY}).exit_code, 0);
    EXPECT_TRUE(target.shows("hellohello")) << log();

    // Escape during a tapped recording drops it, so the next press starts a dictation rather than
    // ending that one: nothing is pasted until the new hold is released.
    ASSERT_EQ(test::run_x_tool("xdotool", {"key", HOTKEY}).exit_code, 0);
    EXPECT_EQ(pipewire->speak(phrase).exit_code, 0);
    ASSERT_EQ(test::run_x_tool("xdotool", {"key", "Escape"}).exit_code, 0);
    ASSERT_EQ(test::run_x_tool("xdotool", {"keydown", HOTKEY}).exit_code, 0);
    process::Child speaking = pipewire->start_speaking(phrase);
    EXPECT_FALSE(target.shows("hellohellohello", 1500ms));
    speaking.wait();
    ASSERT_EQ(test::run_x_tool("xdotool", {"keyup", HOTKEY}).exit_code, 0);
    EXPECT_TRUE(target.shows("hellohellohello")) << log();

    const test::IpcAnswer listed = test::tavlin_ipc(*program, "dictation_history_list");
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    ASSERT_EQ(listed.value.size(), 3u) << listed.value.dump();
    for (const Json& entry : listed.value) {
        EXPECT_EQ(entry["status"], "ok");
        EXPECT_EQ(entry["text"], "hello");
        EXPECT_EQ(entry["engine"], "local");
        EXPECT_GE(entry["duration_ms"].get<int>(), 1000);
    }
}

// A new user signs in, turns dictation on with the cloud engine and holds the hotkey while
// speaking: the pill shows centred above the bottom of the screen, the recording goes to the
// cloud's transcription route with the session's token, and the words the cloud heard land in
// the other application's entry with the old clipboard back and one "ok" row.
TEST_F(DictationDesktop, WithTheCloudEngineASignedInUsersHeldHotkeyPastesTheCloudsWords) {
    test::FakeIdentity identity;
    test::FakeCloud cloud;
    identity.set_exchange_org("org_dictation");
    cloud.set_orgs({"org_dictation"});
    cloud.set_org_name("Dictation");
    cloud.set_transcript(PHRASE);
    ASSERT_TRUE(start(test::shell_options(identity, cloud, {{"PELKO_SESSION_STORE", "file"}})))
        << program->err();
    const test::IpcAnswer login = test::sign_in(*program, identity);
    ASSERT_TRUE(login.ok) << login.value.dump() << program->err();

    const test::IpcAnswer hotkey =
        test::tavlin_ipc(*program, "dictation_set_settings", {{"patch", {{"hotkey", HOTKEY}}}});
    ASSERT_TRUE(hotkey.ok) << hotkey.value.dump();
    const test::IpcAnswer engine = test::tavlin_ipc(*program, "dictation_set_engine", {{"engine", "cloud"}});
    ASSERT_TRUE(engine.ok) << engine.value.dump();
    const test::IpcAnswer enabled = test::tavlin_ipc(*program, "dictation_enable");
    ASSERT_TRUE(enabled.ok) << enabled.value.dump() << log();

    test::PasteTarget target;
    ASSERT_TRUE(target.shows("ready"));
    test::put_on_clipboard("UTF8_STRING", OLD_CLIPBOARD);

    const std::optional<Placement> pill = hold_while_speaking();
    EXPECT_TRUE(target.shows(PHRASE)) << log();
    old_clipboard_returns();

    // Centred on the one screen, its lower edge 15 points above the bottom.
    ASSERT_TRUE(pill.has_value()) << "the pill never showed";
    std::istringstream screen(test::run_x_tool("xdotool", {"getdisplaygeometry"}).out);
    int width = 0;
    int height = 0;
    screen >> width >> height;
    EXPECT_EQ(pill->size, "256x46");
    EXPECT_EQ(pill->position, std::to_string((width - 256) / 2) + "," + std::to_string(height - 46 - 15));

    // One request with the signed-in session's token, and its body is the recording kept for the
    // history row, byte for byte.
    const auto sent = cloud.http().requests("POST", "/dictation/transcribe");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "");
    EXPECT_EQ(sent[0].header("content-type"), std::optional<std::string>("audio/wav"));
    const Json session = Json::parse(test::read_file(home / ".pelko" / "dev-session.org_dictation.json"));
    EXPECT_EQ(sent[0].bearer(), session["access_token"].get<std::string>());
    std::vector<fs::path> recordings;
    for (const auto& file : fs::directory_iterator(dictation_data() / "recordings"))
        recordings.push_back(file.path());
    ASSERT_EQ(recordings.size(), 1u);
    EXPECT_TRUE(sent[0].body == test::read_file(recordings[0]));
    float loudest = 0.0F;
    for (float sample : dictation::history::read_wav_16k_mono(recordings[0]))
        loudest = std::max(loudest, std::abs(sample));
    EXPECT_GT(loudest, 0.05F) << "the recording is silent";

    const test::IpcAnswer listed = test::tavlin_ipc(*program, "dictation_history_list");
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
    EXPECT_EQ(listed.value[0]["status"], "ok");
    EXPECT_EQ(listed.value[0]["text"], PHRASE);
    EXPECT_EQ(listed.value[0]["engine"], "cloud");
    EXPECT_TRUE(listed.value[0]["model_id"].is_null()) << listed.value.dump();
    EXPECT_GE(listed.value[0]["duration_ms"].get<int>(), 1000);
}

// A dictation the program is transcribing when it is killed (kill -9) or asked to quit (SIGTERM)
// is in the history after the restart: its row was written, with its whole recording, before the
// cloud was asked, and the next start shows it failed; its retry sends that recording again and
// stores the words.
TEST_F(DictationDesktop, ADictationCutByAKillOrAQuitDuringItsTranscriptionIsThereAfterTheRestart) {
    test::FakeIdentity identity;
    test::FakeCloud cloud;
    identity.set_exchange_org("org_dictation");
    cloud.set_orgs({"org_dictation"});
    cloud.set_org_name("Dictation");
    const test::Program::Options options =
        test::shell_options(identity, cloud, {{"PELKO_SESSION_STORE", "file"}});
    ASSERT_TRUE(start(options)) << program->err();
    const test::IpcAnswer login = test::sign_in(*program, identity);
    ASSERT_TRUE(login.ok) << login.value.dump() << program->err();
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"dictation_set_settings", {{"patch", {{"hotkey", HOTKEY}}}}},
             {"dictation_set_engine", {{"engine", "cloud"}}},
             {"dictation_enable", Json::object()}}) {
        const test::IpcAnswer answer = test::tavlin_ipc(*program, command, args);
        ASSERT_TRUE(answer.ok) << command << ": " << answer.value.dump() << log();
    }
    const auto hotkeys_registered = [&] {
        const std::string text = log();
        const std::string line = std::string("Dictation hotkey registered: ") + HOTKEY;
        std::size_t count = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
    };

    struct Cut {
        const char* name;
        int signal;
    };
    std::size_t runs = 1;
    for (const Cut& cut : {Cut{"kill -9", SIGKILL}, Cut{"SIGTERM", SIGTERM}}) {
        SCOPED_TRACE(cut.name);
        ASSERT_TRUE(test::pump_until([&] { return hotkeys_registered() >= runs; }, 60s)) << log();
        const std::size_t listed_before = test::tavlin_ipc(*program, "dictation_history_list").value.size();
        // The cloud holds its answer, so the program is mid-transcription when the cut comes.
        auto gate = std::make_shared<test::AnswerGate>();
        cloud.http().on("POST", "/dictation/transcribe", [gate](const test::RecordedRequest&) {
            test::FakeResponse held = test::FakeResponse::json(200, Json{{"text", "never heard"}}.dump());
            held.held = gate;
            return held;
        });
        cloud.http().clear_requests();
        hold_while_speaking();
        ASSERT_TRUE(
            test::pump_until([&] { return cloud.http().count("POST", "/dictation/transcribe") == 1; }, 60s))
            << log();

        std::string id;
        fs::path recording;
        {
            db::Pool pool = db::connect(test::embedded_database_url(*program));
            db::Result pending =
                pool.acquire()->exec("select id, audio_path from dictation_history where status = 'pending'");
            ASSERT_EQ(pending.rows(), 1);
            id = pending.text(0, 0);
            recording = pending.text(0, 1);
        }
        const std::string recorded = test::read_file(recording);
        EXPECT_TRUE(cloud.http().requests("POST", "/dictation/transcribe")[0].body == recorded);
        EXPECT_EQ(test::tavlin_ipc(*program, "dictation_history_list").value.size(), listed_before);

        if (cut.signal == SIGKILL) {
            program->kill_hard();
        } else {
            EXPECT_EQ(program->terminate(SIGTERM), 0) << program->err();
        }
        gate->release();
        program.reset();

        cloud.http().on("POST", "/dictation/transcribe",
                        test::FakeResponse::json(200, Json{{"text", "heard at last"}}.dump()));
        cloud.http().clear_requests();
        ASSERT_TRUE(start(options)) << program->err();
        ++runs;
        Json listed;
        ASSERT_TRUE(test::pump_until(
            [&] {
                listed = test::tavlin_ipc(*program, "dictation_history_list").value;
                return listed.size() == listed_before + 1;
            },
            60s))
            << listed.dump() << log();
        EXPECT_EQ(listed[0]["id"], id);
        EXPECT_EQ(listed[0]["status"], "failed");
        EXPECT_EQ(listed[0]["text"], "");
        EXPECT_EQ(listed[0]["engine"], "cloud");
        EXPECT_TRUE(test::read_file(recording) == recorded);

        const test::IpcAnswer retried = test::tavlin_ipc(*program, "dictation_history_retry", {{"id", id}});
        ASSERT_TRUE(retried.ok) << retried.value.dump() << log();
        EXPECT_EQ(retried.value, "heard at last");
        const auto sent = cloud.http().requests("POST", "/dictation/transcribe");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(sent[0].body == recorded);
        listed = test::tavlin_ipc(*program, "dictation_history_list").value;
        EXPECT_EQ(listed[0]["status"], "ok");
        EXPECT_EQ(listed[0]["text"], "heard at last");
    }
}

}  // namespace
}  // namespace pelko
