#include "meetings/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "meetings/meeting_fixture.hpp"
#include "support/env.hpp"
#include "util/clock.hpp"

namespace pelko::meetings::session {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

class Controller : public test::MeetingFixture {
protected:
    StartInfo start(SessionController& controller, std::optional<std::string> title = std::nullopt) {
        return beside_main([&] { return controller.start(project, std::nullopt, title); });
    }
    std::string bar() { return float_bar::current_state().to_json().dump(); }
    std::vector<std::string> recordings() {
        std::vector<std::string> names;
        if (!fs::exists(recordings_dir())) return names;
        for (const auto& entry : fs::directory_iterator(recordings_dir()))
            names.push_back(entry.path().filename());
        return names;
    }
};

TEST_F(Controller, ARecordingRunsOneAtATimeAndItsStopLeavesARecordedRow) {
    SessionController controller = SessionController::spawn(app, hooks());
    const StartInfo info = start(controller, "  Weekly sync  ");
    EXPECT_EQ(info.to_json().dump(),
              R"({"session_id":")" + info.session_id + R"(","system_audio":true,"system_audio_error":null})");
    EXPECT_EQ(controller.active_id(), info.session_id);
    EXPECT_EQ(row(info.session_id), "recording|  Weekly sync  |false") << "the title is kept as given";
    EXPECT_EQ(bar(), R"({"state":"recording","mic_only":false})");
    EXPECT_TRUE(desktop->shown(float_bar::LABEL));
    EXPECT_EQ(settings::current().last_project_id, project);
    EXPECT_THAT(controller.trigger_apps(), UnorderedElementsAre("us.zoom.xos", "com.a"));

    // The second start changes nothing of the first.
    controller.add_trigger_apps(std::vector<std::string>{"org.extra"});
    EXPECT_EQ(outcome([&] { controller.start(project, std::nullopt, std::nullopt); }),
              "A meeting recording is already running");
    EXPECT_EQ(controller.active_id(), info.session_id);
    EXPECT_THAT(controller.trigger_apps(), UnorderedElementsAre("us.zoom.xos", "com.a", "org.extra"));
    EXPECT_THAT(controller.remove_trigger_apps({"not.there", "com.a"}), ElementsAre("com.a"));
    EXPECT_THAT(controller.trigger_apps(), UnorderedElementsAre("us.zoom.xos", "org.extra"));

    ASSERT_TRUE(::pelko::test::eventually(
        [&] {
            return history::wav_duration_ms(recordings_dir() / info.session_id / "mic.wav").value_or(0) > 0;
        },
        20s));
    const int changed = sessions_changed.load();
    EXPECT_EQ(outcome([&] { controller.stop(); }), "ok");
    EXPECT_EQ(row(info.session_id), "recorded|  Weekly sync  |true");
    EXPECT_EQ(sql("select duration_ms from meeting_sessions where id = $1", {db::param(info.session_id)}),
              std::to_string(*history::wav_duration_ms(recordings_dir() / info.session_id / "mic.wav")));
    EXPECT_EQ(controller.active_id(), std::nullopt);
    EXPECT_THAT(controller.trigger_apps(), IsEmpty());
    // No transcription in this build: the bar goes.
    EXPECT_EQ(bar(), R"({"state":"hidden","mic_only":false})");
    EXPECT_EQ(sessions_changed.load(), changed + 1);

    EXPECT_EQ(outcome([&] { controller.stop(); }), "No meeting recording is running");
    EXPECT_EQ(outcome([&] { controller.discard(); }), "No meeting recording is running");
}

TEST_F(Controller, ABlankEventTitleGivesTheDefaultTitleAtTheLocalStartTime) {
    {
        ::pelko::test::ScopedEnv zone("TZ", "Europe/Berlin");
        tzset();
        auto stepped = std::make_shared<test::StepClock>();
        stepped->set_unix_seconds(1741352700);  // 2025-03-07 13:05 UTC
        clock::Scoped scoped(stepped);
        SessionController controller = SessionController::spawn(app, hooks());
        const StartInfo info = start(controller, " \t ");
        EXPECT_EQ(row(info.session_id), "recording|Meeting \u2014 2025-03-07 14:05|false");
        EXPECT_EQ(outcome([&] { controller.discard(); }), "ok");
    }
    tzset();
}

TEST_F(Controller, AStartThatCannotRecordLeavesNothingBehind) {
    const std::vector<std::string> before = recordings();
    test::FakeSides broken;
    broken.mic_error = "no microphone here";
    SessionController failing = SessionController::spawn(app, hooks(broken));
    EXPECT_EQ(outcome([&] { failing.start(project, std::nullopt, std::nullopt); }),
              "Could not start recording: microphone capture failed to start: no microphone here");
    EXPECT_EQ(sql("select count(*) from meeting_sessions"), "0");
    EXPECT_EQ(recordings(), before) << "no folder is left";
    EXPECT_EQ(bar(), R"({"state":"hidden","mic_only":false})");
    EXPECT_EQ(failing.active_id(), std::nullopt);

    // A row that cannot be written fails the start; the bar goes again.
    EXPECT_THAT(outcome([&] { failing.start("not a project", std::nullopt, std::nullopt); }),
                StartsWith("Could not create the meeting session: "));
    EXPECT_EQ(bar(), R"({"state":"hidden","mic_only":false})");

    // The controller takes the next start.
    SessionController working = SessionController::spawn(app, hooks());
    const StartInfo info = start(working);
    EXPECT_EQ(row(info.session_id).substr(0, 10), "recording|");
    EXPECT_EQ(outcome([&] { working.discard(); }), "ok");

    // Without a monitor the bar cannot show and nothing is written.
    auto headless = std::make_unique<test::FakeDesktop>();
    headless->primary.reset();
    app.set_windows(std::move(headless));
    EXPECT_EQ(outcome([&] { working.start(project, std::nullopt, std::nullopt); }),
              "could not create the meeting floating bar");
    EXPECT_EQ(sql("select count(*) from meeting_sessions"), "0");
    EXPECT_EQ(working.active_id(), std::nullopt);
}

TEST_F(Controller, WithoutSystemAudioTheRecordingRunsOnTheMicrophoneAlone) {
    test::FakeSides mic_only;
    mic_only.system_error = "no default output";
    SessionController controller = SessionController::spawn(app, hooks(mic_only));
    const StartInfo info = start(controller);
    EXPECT_FALSE(info.system_audio);
    EXPECT_EQ(info.system_audio_error, "no default output");
    EXPECT_EQ(bar(), R"({"state":"recording","mic_only":true})");
    EXPECT_EQ(outcome([&] { controller.stop(); }), "ok");
    EXPECT_EQ(history::wav_duration_ms(recordings_dir() / info.session_id / "system.wav"),
              history::wav_duration_ms(recordings_dir() / info.session_id / "mic.wav"));
}

TEST_F(Controller, AStartedTranscriptionKeepsTheBar) {
    Hooks with = hooks();
    std::string begun;
    with.begin_transcription = [&](App& on, const std::string& id) -> std::optional<std::string> {
        begun = id;
        float_bar::set_state(on, float_bar::FloatState{"transcribing", 0.0f, false});
        return std::nullopt;
    };
    SessionController controller = SessionController::spawn(app, with);
    const StartInfo info = start(controller);
    EXPECT_EQ(outcome([&] { controller.stop(); }), "ok");
    EXPECT_EQ(begun, info.session_id);
    EXPECT_EQ(bar(), R"({"state":"transcribing","progress":0.0,"mic_only":false})");
    float_bar::hide(app);
}

TEST_F(Controller, ADiscardRemovesTheFolderEvenWhenTheRowIsGone) {
    SessionController controller = SessionController::spawn(app, hooks());
    const StartInfo info = start(controller);
    sql("delete from meeting_sessions where id = $1", {db::param(info.session_id)});
    EXPECT_EQ(outcome([&] { controller.discard(); }), "ok");
    EXPECT_FALSE(fs::exists(recordings_dir() / info.session_id));
    EXPECT_EQ(controller.active_id(), std::nullopt);
    EXPECT_THAT(controller.trigger_apps(), IsEmpty());
    EXPECT_EQ(bar(), R"({"state":"hidden","mic_only":false})");
}

TEST_F(Controller, RecoveryRunsBeforeTheFirstStart) {
    // A row a crash left in 'recording', with a WAV header of 0.5 s.
    const std::string orphan = "6c1b1d0e-4a53-4f0e-9a34-1f1a2f3b4c5d";
    const fs::path dir = recordings_dir() / orphan;
    history::insert_recording(pool, orphan, project, std::nullopt, "Cut off", dir.string());
    SessionController controller = SessionController::spawn(app, hooks());
    const StartInfo info = start(controller);
    EXPECT_EQ(row(orphan), "recorded|Cut off|false");
    EXPECT_EQ(row(info.session_id).substr(0, 10), "recording|") << "the new recording is not recovered";
    EXPECT_EQ(outcome([&] { controller.discard(); }), "ok");
}

TEST_F(Controller, RecoveryWaitsForTheStartsSettlingAndStillPrecedesTheFirstStart) {
    const std::string orphan = "0f6e8c57-2d0b-4c1e-8f4a-6b7d9e0a1c2b";
    history::insert_recording(pool, orphan, project, std::nullopt, "Cut off",
                              (recordings_dir() / orphan).string());
    std::promise<void> settling;
    Hooks held = hooks();
    held.recover_after = settling.get_future().share();
    SessionController controller = SessionController::spawn(app, held);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(row(orphan), "recording|Cut off|false") << "recovered before the settling ended";
    settling.set_value();
    const StartInfo info = start(controller);
    EXPECT_EQ(row(orphan), "recorded|Cut off|false");
    EXPECT_EQ(row(info.session_id).substr(0, 10), "recording|") << "the new recording is not recovered";
    EXPECT_EQ(outcome([&] { controller.discard(); }), "ok");
}

}  // namespace
}  // namespace pelko::meetings::session
