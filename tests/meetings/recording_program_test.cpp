#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "meetings/history.hpp"
#include "meetings/notes_engine.hpp"
#include "meetings/transcribe.hpp"
#include "support/desktop_program.hpp"
#include "support/env.hpp"
#include "support/fake_engine_script.hpp"
#include "support/git_cli.hpp"
#include "support/home_program.hpp"
#include "support/ipc_events.hpp"
#include "support/notification_server.hpp"
#include "support/pg.hpp"
#include "support/private_pipewire.hpp"
#include "support/secret_service.hpp"
#include "support/tavlin_ipc.hpp"
#include "support/tiny_whisper.hpp"
#include "workspace/workspace.hpp"

// A new user records a meeting on the real desktop program, under a display of the test's own, a
// session bus and a private PipeWire whose virtual microphone and null output are fed with
// espeak-ng's speech; then a recording cut off by kill -9 comes back 'recorded' after a restart.
// With a speech model and an engine, a stopped recording goes on to its transcript, its note and
// the agent's sections, and the note is found and filed with the note commands.
namespace pelko::meetings {
namespace recording_program_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* UNDER_BUS = "PELKO_TEST_MEETINGS_PROGRAM_BUS";

std::string tool(const char* name) {
    const auto path = process::on_process_path(name);
    return path ? path->string() : name;
}

// The 16-bit samples of a WAV file after its 44-byte header, with the size the header claims.
struct Wav {
    std::uint32_t data_size = 0;
    std::vector<float> samples;
};

Wav read_wav(const fs::path& path) {
    const std::string bytes = test::read_file(path);
    Wav wav;
    if (bytes.size() < 44) return wav;
    std::memcpy(&wav.data_size, bytes.data() + 40, 4);
    std::vector<std::int16_t> raw((bytes.size() - 44) / 2);
    std::memcpy(raw.data(), bytes.data() + 44, raw.size() * 2);
    for (const std::int16_t s : raw) wav.samples.push_back(static_cast<float>(s) / 32768.0f);
    return wav;
}

// The shown X window of that exact title, as xdotool finds it.
bool window_shown(const std::string& title) {
    const process::Result found = process::run(
        {.argv = {tool("xdotool"), "search", "--onlyvisible", "--name", "^" + title + "$"}}, 30s);
    return found.succeeded() && !found.out.empty();
}

double seconds_of_sound(const std::vector<float>& samples) {
    std::size_t loud = 0;
    for (const float s : samples) loud += std::fabs(s) > 0.05f ? 1 : 0;
    return static_cast<double>(loud) / 16000.0;
}

// Whether the test runs elsewhere: again in this binary, under a session bus of its own, unless it
// already is.
bool runs_elsewhere() {
    if (std::getenv(UNDER_BUS) != nullptr) return false;
    test::rerun_under_session_bus(UNDER_BUS, test::NEEDS_PIPEWIRE);
    return true;
}

bool tools_missing() { return !test::pipewire_installed() || !process::on_process_path("espeak-ng"); }

// A private PipeWire with its virtual microphone, the two phrases espeak-ng speaks for "you"
// and "them", a display, and the program's world with a home of the test's own; the
// organisation's General Space is a managed project, the place a personal recording goes.
struct RecordingMachine {
    explicit RecordingMachine(std::string_view database)
        : world(database, "org_meet", "Meetings"), home(test::temp_dir("meetings-home")) {}

    // Speaks the phrases and starts the program with `env` beside the display's; "" or why not.
    std::string start(const std::map<std::string, std::optional<std::string>>& env = {}) {
        if (pipewire.failure()) return *pipewire.failure();
        if (!pipewire.add_microphone()) return "no virtual microphone";
        for (const auto& [path, text] : {std::pair{mine, "let us go through the plan for the release"},
                                         std::pair{theirs, "the others answer that the plan looks good"}}) {
            if (!process::run({.argv = {tool("espeak-ng"), "-w", path.string(), text}}, 60s).succeeded())
                return "espeak-ng failed";
        }
        extra_env = env;
        if (std::string failed = world.start(windowed()); !failed.empty()) return failed;
        general = workspace::ensure_project(world.pool, world.workspace_id, "General", "general").id;
        workspace::set_project_space(world.pool, general, "general", std::nullopt);
        return "";
    }

    // The program's options with the display, the home and the extra environment.
    std::function<void(test::Program::Options&)> windowed() {
        return [this](test::Program::Options& options) {
            std::map<std::string, std::optional<std::string>> env = extra_env;
            env["DISPLAY"] = display.name();
            const test::Program::Options window = test::window_options(env);
            options.args = window.args;
            options.home = home;
            for (const auto& [name, value] : window.env) options.env[name] = value;
        };
    }

    // The answer of a command that should succeed.
    Json ok(const std::string& command, const Json& args = Json::object()) {
        const test::IpcAnswer answer = test::tavlin_ipc(*world.program, command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump() << "\n" << world.program->err();
        return answer.value;
    }

    test::PrivatePipewire pipewire;
    const fs::path mine = pipewire.dir() / "mine.wav";
    const fs::path theirs = pipewire.dir() / "theirs.wav";
    test::TestDisplay display;
    test::HomeProgramWorld world;
    const fs::path home;
    std::map<std::string, std::optional<std::string>> extra_env;
    std::string general;
};

TEST(RecordingProgram, ANewUserRecordsAMeetingAndAKilledRecordingComesBackRecorded) {
    if (tools_missing()) GTEST_SKIP() << test::NEEDS_PIPEWIRE << ", with espeak-ng";
    if (runs_elsewhere()) return;
    RecordingMachine machine("meetings_program");
    ASSERT_EQ(machine.start(), "");
    test::HomeProgramWorld& world = machine.world;
    test::PrivatePipewire& pipewire = machine.pipewire;
    const test::TestDisplay& display = machine.display;
    const fs::path& home = machine.home;
    const fs::path& mine = machine.mine;
    const fs::path& theirs = machine.theirs;
    const std::string& general = machine.general;
    const auto windowed = machine.windowed();
    const auto ok = [&](const std::string& command, const Json& args = Json::object()) {
        return machine.ok(command, args);
    };

    const auto enabled_at = std::chrono::steady_clock::now();
    EXPECT_EQ(ok("meetings_enable"), nullptr);
    EXPECT_EQ(ok("meetings_get_settings")["enabled"], true);
    test::ScopedEnv on_display("DISPLAY", display.name().c_str());

    // Another program holding the microphone for 15 s brings up the offer; it keeps holding it
    // through the recording, so no auto-stop question comes. Detection takes no change in its
    // first 500 ms, so the program starts after that; it is handed to the system through a shell
    // that exits at once, as an application the user started.
    std::this_thread::sleep_until(enabled_at + 1s);
    const process::Result held =
        process::run({.argv = {"/bin/sh", "-c", "\"$@\" >/dev/null 2>&1 & echo $!", "sh", tool("pw-cat"),
                               "--record", (pipewire.dir() / "held.wav").string()}},
                     10s);
    ASSERT_TRUE(held.succeeded()) << held.err;
    const pid_t meeting_app = static_cast<pid_t>(std::stol(held.out));
    EXPECT_TRUE(test::eventually([] { return window_shown("Meeting detected"); }, 60s));
    // The offer names the program; its page is told as much, and the log says it too.
    const fs::path log = home / "s" / "ai.pelko.desktop" / "logs" / "tavlin.log";
    EXPECT_TRUE(test::eventually(
        [&] { return test::read_file(log).find("meetings policy: detected [pw-cat]") != std::string::npos; },
        10s));
    const Json started = ok("meetings_start_personal");
    ASSERT_TRUE(started.contains("session_id")) << started.dump();
    const std::string id = started["session_id"];
    EXPECT_EQ(started["system_audio"], true) << started.dump();
    EXPECT_EQ(world.scalar("select project_id::text from meeting_sessions where id = $1", {db::param(id)}),
              general);

    EXPECT_TRUE(
        test::eventually([] { return window_shown("Meeting") && !window_shown("Meeting detected"); }, 30s))
        << "the bar replaces the offer";

    // "You" speak, then "they" answer through the output.
    ASSERT_TRUE(pipewire.speak(mine).succeeded());
    ASSERT_TRUE(
        process::run({.argv = {tool("pw-cat"), "--playback", "--target", "test-sink", theirs.string()}}, 60s)
            .succeeded());
    EXPECT_EQ(ok("meetings_stop"), nullptr);
    ::kill(meeting_app, SIGTERM);
    // The stop hands the recording to its transcription, which this machine cannot make without a
    // speech model: the bar shows the failure and goes, the row keeps its audio for a retry.
    EXPECT_TRUE(test::eventually([] { return !window_shown("Meeting"); }, 30s)) << "the bar goes";
    Json listed;
    EXPECT_TRUE(test::eventually(
        [&] {
            listed = ok("meetings_list_sessions");
            return listed.size() == 1 && listed[0]["status"] == "failed_transcribe";
        },
        30s))
        << listed.dump();
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_TRUE(listed[0]["error"].is_string()) << listed.dump();
    EXPECT_EQ(listed[0]["audio_available"], true);
    const fs::path dir = world.program->app_data() / "meetings" / "recordings" / id;
    const Wav mic = read_wav(dir / "mic.wav");
    const Wav system = read_wav(dir / "system.wav");
    EXPECT_EQ(mic.data_size, system.data_size) << "two files of equal length";
    EXPECT_EQ(listed[0]["duration_ms"], *history::wav_duration_ms(dir / "mic.wav"));
    const double spoken = static_cast<double>(read_wav(mine).samples.size()) / 22050.0;
    EXPECT_GT(static_cast<double>(mic.samples.size()) / 16000.0, spoken) << "at least both phrases' length";
    EXPECT_GT(seconds_of_sound(mic.samples), 0.3) << "the microphone heard the speech";
    EXPECT_GT(seconds_of_sound(system.samples), 0.3) << "the output's monitor heard the answer";
    const Json audio = ok("meetings_session_audio", {{"id", id}});
    EXPECT_THAT(audio["mic"].get<std::string>(), StartsWith("data:audio/wav;base64,UklGR"));
    EXPECT_THAT(audio["system"].get<std::string>(), StartsWith("data:audio/wav;base64,UklGR"));

    // A recording cut off by kill -9 is 'recorded' after the restart, as long as its header says.
    const Json second = ok("meetings_start_personal");
    const std::string cut = second.value("session_id", "");
    const fs::path cut_dir = world.program->app_data() / "meetings" / "recordings" / cut;
    ASSERT_TRUE(test::eventually(
        [&] { return history::wav_duration_ms(cut_dir / "mic.wav").value_or(0) >= 2000; }, 60s));
    world.program->kill_hard();
    world.program.reset();
    EXPECT_EQ(world.scalar("select status from meeting_sessions where id = $1", {db::param(cut)}),
              "recording");
    ASSERT_EQ(world.start(windowed), "");
    ASSERT_TRUE(test::eventually(
        [&] {
            return world.scalar("select status from meeting_sessions where id = $1", {db::param(cut)}) ==
                   "recorded";
        },
        60s));
    const std::optional<std::int32_t> header = history::wav_duration_ms(cut_dir / "mic.wav");
    ASSERT_TRUE(header.has_value());
    EXPECT_GE(*header, 2000);
    EXPECT_EQ(world.scalar("select duration_ms::text from meeting_sessions where id = $1", {db::param(cut)}),
              std::to_string(*header));
    EXPECT_EQ(read_wav(cut_dir / "system.wav").data_size > 0, true) << "both files parse";

    EXPECT_EQ(ok("meetings_delete_session", {{"id", id}}), nullptr);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(ok("meetings_list_sessions").size(), 1u);
}

// The note's three sections filled with the engine's edit tool.
Json filled_sections(const std::string& note) {
    const auto edit = [&](const std::string& heading, const std::string& text) {
        return Json{
            {"edit_file",
             {{"path", note}, {"find", heading + "\n\n_\u2026_"}, {"replace", heading + "\n\n" + text}}}};
    };
    return Json::array({edit("## Summary", "- The plan for the release was gone through."),
                        edit("## Decisions", "- The plan stands."),
                        edit("## Action items", "- You: ship the release.")});
}

// A new user with a speech model and Claude Code records a meeting under a calendar entry's
// title and stops it: the progress of its transcription comes to `tavlin ipc --events` in order, the
// transcript is written beside the audio, the note is committed, the agent fills its sections
// in a confined session, the session ends 'done' with the notification; then the note commands
// read the transcript, find the note and file it under a home project's storage.
TEST(RecordingProgram, AStoppedRecordingIsTranscribedNotedByTheAgentAndFiled) {
    if (tools_missing()) GTEST_SKIP() << test::NEEDS_PIPEWIRE << ", with espeak-ng";
    if (runs_elsewhere()) return;
    test::NotificationServer notifications;
    ASSERT_TRUE(notifications.started());
    const std::string note = "Meetings/release-planning.md";
    test::EngineScript engine("meeting_notes_engine");
    engine.script(test::notes_session(note, filled_sections(note)));
    RecordingMachine machine("meeting_notes_program");
    ASSERT_EQ(machine.start(test::claude_only(engine)), "");
    test::HomeProgramWorld& world = machine.world;
    test::Program& program = *world.program;
    const fs::path models = program.app_data() / "dictation" / "models";
    fs::create_directories(models);
    test::write_tiny_whisper(models / "tiny.gguf");
    const fs::path printed = test::temp_dir("meeting-notes-events") / "events.jsonl";
    test::EventsClient events(program.environment(), printed);
    ASSERT_TRUE(events.wait_subscribed(program, world.pool, machine.general)) << program.err();

    EXPECT_EQ(machine.ok("meetings_enable"), nullptr);
    const Json started = machine.ok("meetings_start_personal", {{"eventTitle", "Release planning"}});
    ASSERT_TRUE(started.contains("session_id")) << started.dump();
    const std::string id = started["session_id"];
    ASSERT_TRUE(machine.pipewire.speak(machine.mine).succeeded());
    ASSERT_TRUE(
        process::run(
            {.argv = {tool("pw-cat"), "--playback", "--target", "test-sink", machine.theirs.string()}}, 60s)
            .succeeded());
    EXPECT_EQ(machine.ok("meetings_stop"), nullptr);

    const auto status = [&] {
        return world.scalar("select status from meeting_sessions where id = $1", {db::param(id)});
    };
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::string now = status();
            return now == "done" || now.starts_with("failed");
        },
        240s))
        << status() << program.err();
    EXPECT_EQ(status(), "done") << world.scalar("select error from meeting_sessions where id = $1",
                                                {db::param(id)});
    EXPECT_TRUE(test::eventually(
        [&] {
            const std::vector<std::string> shown = notifications.received();
            return std::find(shown.begin(), shown.end(), "Meeting notes ready: Release planning") !=
                   shown.end();
        },
        30s))
        << testing::PrintToString(notifications.received());

    // The progress: from 0, never back, to one "done" at 1 and nothing after it.
    std::vector<Json> progress;
    for (const Json& payload : events.payloads_of(meetings::transcribe::PROGRESS_EVENT)) {
        if (payload["session_id"] == id) progress.push_back(payload);
    }
    ASSERT_GE(progress.size(), 2u) << Json(progress).dump();
    EXPECT_EQ(progress.front(), Json({{"session_id", id}, {"state", "transcribing"}, {"progress", 0}}));
    EXPECT_EQ(progress.back(), Json({{"session_id", id}, {"state", "done"}, {"progress", 1}}));
    double reached = 0;
    for (std::size_t at = 0; at + 1 < progress.size(); ++at) {
        EXPECT_EQ(progress[at]["state"], "transcribing") << Json(progress).dump();
        EXPECT_GE(progress[at]["progress"].get<double>(), reached) << Json(progress).dump();
        reached = progress[at]["progress"].get<double>();
    }

    // The transcript beside the audio, as the strict reader takes it, and as the command gives it.
    const fs::path audio = program.app_data() / "meetings" / "recordings" / id;
    ASSERT_TRUE(fs::exists(audio / "mic.wav"));
    ASSERT_TRUE(fs::exists(audio / "system.wav"));
    const meetings::transcribe::Transcript transcript =
        meetings::transcribe::parse_transcript(test::read_file(audio / "transcript.json"));
    EXPECT_FALSE(fs::exists(audio / "transcript.json.tmp"));
    ASSERT_FALSE(transcript.segments.empty());
    EXPECT_EQ(transcript.segments.front().speaker, meetings::transcribe::Speaker::You);
    const Json text = machine.ok("meetings_get_transcript", {{"id", id}});
    ASSERT_TRUE(text.is_string()) << text.dump();
    EXPECT_EQ(text.get<std::string>(), meetings::transcribe::render_markdown(transcript.segments));
    EXPECT_THAT(text.get<std::string>(), AllOf(StartsWith("["), HasSubstr("] You: ")));

    // The note, committed into the project's history and filled in by the agent above the
    // transcript it was given.
    EXPECT_EQ(machine.ok("meetings_note_path", {{"id", id}}).dump(),
              Json({{"project_id", machine.general}, {"rel_path", note}}).dump());
    const fs::path root = machine.ok("project_root", {{"projectId", machine.general}}).get<std::string>();
    EXPECT_TRUE(test::eventually(
        [&] {
            const auto [exit, files] =
                test::run_git({"-C", root.string(), "log", "--format=", "--name-only"});
            return exit == 0 && files.find(note + "\n") != std::string::npos;
        },
        60s))
        << testing::PrintToString(test::commit_subjects(root));
    const std::string written = test::read_file(root / note);
    EXPECT_THAT(written, HasSubstr("type: meeting\n"));
    EXPECT_THAT(written, HasSubstr("## Summary\n\n- The plan for the release was gone through.\n\n"
                                   "## Decisions\n\n- The plan stands.\n\n"
                                   "## Action items\n\n- You: ship the release.\n\n"
                                   "## Transcript\n\n" +
                                   text.get<std::string>()));

    // One engine run, the notes turn, in the project's folder and confined: edits go without a
    // card, the shell, the web and sub-agents are off, and the sandbox is on.
    const std::vector<test::FakeEngineRun> runs = engine.runs();
    ASSERT_EQ(runs.size(), 1u);
    test::expect_confined_notes_run(runs[0], root);
    EXPECT_EQ(world.scalar("select permission_mode from agent_threads where title = $1",
                           {db::param("Meeting notes \u00b7 Release planning")}),
              "autoAccept");

    // Filed into a home project's storage, with the agent's sections.
    const Json home =
        machine.ok("create_home_project", {{"workspaceId", world.workspace_id}, {"name", "Launch"}});
    ASSERT_TRUE(home.contains("id")) << home.dump();
    EXPECT_EQ(machine.ok("meetings_move_to_project", {{"sessionId", id}, {"homeProjectId", home["id"]}}),
              nullptr);
    const Json filed = machine.ok("meetings_note_path", {{"id", id}});
    EXPECT_EQ(filed["rel_path"], "launch/" + note) << filed.dump();
    EXPECT_THAT(test::read_file(world.storage_root() / "launch" / note), HasSubstr("- The plan stands.\n"));
    EXPECT_FALSE(fs::exists(root / note));
}

}  // namespace recording_program_test
}  // namespace pelko::meetings
