#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "core/runtime.hpp"
#include "meetings/desktop_fakes.hpp"
#include "meetings/float.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notifwin.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/x_tools.hpp"

namespace pelko::meetings {
namespace {

using namespace std::chrono_literals;
using test::FakeDesktop;
using test::StepClock;
using ::testing::ElementsAre;

constexpr const char* STATE = "meetings://session-state ";
constexpr const char* DETECTED = "meetings://detected ";

// The panels keep process-wide state; each test starts from hidden panels and leaves no delayed
// hide behind that could reach the next test's desktop.
class Panels : public ::testing::Test {
protected:
    void SetUp() override {
        auto desktop = std::make_unique<FakeDesktop>();
        desktop_ = desktop.get();
        app_.set_windows(std::move(desktop));
        float_bar::hide(app_);
        notifwin::hide(app_);
        settle();
        desktop_->forget();
        done_before_ = delayed_tasks_done();
    }
    void TearDown() override {
        clock_->advance(1h);
        EXPECT_TRUE(
            ::pelko::test::eventually([&] { return delayed_tasks_done() >= done_before_ + armed_; }, 20s));
        settle();
    }

    // Runs what was handed to the main thread so far.
    void settle() { ASSERT_TRUE(::pelko::test::settle_main()); }
    // Moves the clock on and waits until the delayed tasks due by then have run.
    void advance(std::chrono::milliseconds by, int due) {
        clock_->advance(by);
        expect_done(due);
    }
    void expect_done(int count) {
        ASSERT_TRUE(
            ::pelko::test::eventually([&] { return delayed_tasks_done() >= done_before_ + count; }, 20s));
        settle();
    }
    void finish_with(std::string_view state, std::chrono::milliseconds linger) {
        ++armed_;
        float_bar::finish_with(app_, state, linger);
    }
    void offer(const notifwin::NotifyPayload& payload) {
        ++armed_;
        notifwin::show(app_, payload);
        settle();
    }
    // show_recording waits for the main thread, which this thread runs meanwhile.
    std::optional<std::string> show_recording() {
        auto shown = std::async(std::launch::async, [&]() -> std::optional<std::string> {
            try {
                float_bar::show_recording(app_);
                return std::nullopt;
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        });
        EXPECT_TRUE(
            ::pelko::test::pump_until([&] { return shown.wait_for(0s) == std::future_status::ready; }));
        return shown.get();
    }
    std::string bar_state() { return float_bar::current_state().to_json().dump(); }

    std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
    clock::Scoped scoped_{clock_};
    App app_;
    FakeDesktop* desktop_ = nullptr;
    std::uint64_t done_before_ = 0;
    int armed_ = 0;
};

TEST_F(Panels, ALingerHidesTheBarOnlyWhenNoOtherStateCameAfterIt) {
    finish_with("done", float_bar::DONE_LINGER);
    clock_->advance(1s);
    ASSERT_EQ(show_recording(), std::nullopt);
    advance(2s, 1);
    EXPECT_EQ(bar_state(), R"({"state":"recording","mic_only":false})") << "the new recording keeps the bar";
    EXPECT_TRUE(desktop_->shown(float_bar::LABEL));
    EXPECT_TRUE(float_bar::FLOAT_ENABLED.load());

    // Of two finishes in a row only the second one's linger hides the bar.
    finish_with("failed", float_bar::FAILED_LINGER);
    clock_->advance(1s);
    finish_with("notes_failed", float_bar::FAILED_LINGER);
    advance(3s, 2);
    EXPECT_EQ(bar_state(), R"({"state":"notes_failed","mic_only":false})");
    EXPECT_TRUE(desktop_->shown(float_bar::LABEL));
    advance(1s, 3);
    EXPECT_EQ(bar_state(), R"({"state":"hidden","mic_only":false})");
    EXPECT_FALSE(desktop_->shown(float_bar::LABEL));
    EXPECT_FALSE(float_bar::FLOAT_ENABLED.load()) << "no levels once hidden";
}

// A start that lands after a linger's hide let the state go, and whose show reaches the main
// thread before that hide's own work does, keeps its bar: the late hide sees a newer state.
TEST_F(Panels, ALateHideOnTheMainThreadLeavesTheBarOfAStartThatCameAfterIt) {
    ASSERT_EQ(show_recording(), std::nullopt);
    finish_with("done", float_bar::DONE_LINGER);
    // When the linger tells the page "hidden", the start is already on its way: its state and its
    // show are handed to the main thread ahead of the hide's panel work.
    auto handed = std::make_shared<std::atomic<bool>>(false);
    desktop_->on_emit = [this, handed](const std::string& event, const nlohmann::ordered_json& payload) {
        if (event != "meetings://session-state" || payload["state"] != "hidden" || handed->exchange(true))
            return;
        runtime::post_main([this] {
            float_bar::set_state(app_, float_bar::FloatState{"recording", std::nullopt, false});
            desktop_->show_panel(float_bar::LABEL);
        });
    };
    advance(float_bar::DONE_LINGER, 1);
    settle();
    EXPECT_EQ(bar_state(), R"({"state":"recording","mic_only":false})");
    EXPECT_TRUE(desktop_->shown(float_bar::LABEL))
        << ::testing::PrintToString(desktop_->calls(float_bar::LABEL));
}

TEST_F(Panels, TheBarStatesMoveOnlyFromTheStatesTheyBelongTo) {
    ASSERT_EQ(show_recording(), std::nullopt);
    EXPECT_FALSE(float_bar::resume_recording_if_ended(app_)) << "recording is not ended";
    float_bar::set_mic_only(app_);
    const std::uint64_t before = float_bar::state_generation();
    float_bar::show_ended_confirm(app_);
    EXPECT_EQ(bar_state(), R"({"state":"ended","mic_only":true})");
    EXPECT_TRUE(float_bar::resume_recording_if_ended(app_));
    EXPECT_EQ(bar_state(), R"({"state":"recording","mic_only":true})") << "mic_only survives the question";
    EXPECT_EQ(float_bar::state_generation(), before + 2);

    float_bar::set_state(app_, float_bar::FloatState{"transcribing", 0.25f, false});
    const auto emitted = desktop_->events(float_bar::LABEL).size();
    float_bar::set_mic_only(app_);
    EXPECT_EQ(desktop_->events(float_bar::LABEL).size(), emitted) << "nothing emitted outside recording";
    EXPECT_EQ(desktop_->events(float_bar::LABEL).back(),
              std::string(STATE) + R"({"state":"transcribing","progress":0.25,"mic_only":false})");

    // The levels reach only the bar, and only while it is enabled.
    float_bar::emit_levels(app_, {0.3f, 0.5f});
    EXPECT_EQ(desktop_->events(float_bar::LABEL).back(), R"(meetings://levels {"mic":0.3,"system":0.5})");
    float_bar::hide(app_);
    float_bar::emit_levels(app_, {0.1f, 0.1f});
    EXPECT_EQ(desktop_->events(float_bar::LABEL).back(),
              std::string(STATE) + R"({"state":"hidden","mic_only":false})");

    // A page that loads late is told the state in force.
    app_.emit("meetings://float-ready", nullptr);
    EXPECT_EQ(desktop_->events(float_bar::LABEL).back(),
              std::string(STATE) + R"({"state":"hidden","mic_only":false})");
}

TEST_F(Panels, TheBarComesBackWhereItWasSavedOnlyWhenItFitsOnAMonitor) {
    const auto data = ::pelko::test::temp_dir("meetings-float-position");
    ::pelko::test::ScopedEnv home("XDG_DATA_HOME", data.c_str());
    std::filesystem::create_directories(float_bar::position_file().parent_path());
    struct Case {
        const char* file;
        std::optional<App::Windows::Point> expected;
    };
    const Case cases[] = {
        {R"({"x":1620,"y":1028})", App::Windows::Point{1620, 1028}},  // touches the right and lower edges
        {R"({"x":1621,"y":100})", std::nullopt},                      // one point past the right edge
        {R"({"x":100,"y":-1})", std::nullopt},                        // one point above the top
        {R"({"x":10})", std::nullopt},
        {R"(not json)", std::nullopt},
        {R"({"x":2000,"y":10,"extra":true})", App::Windows::Point{2000, 10}},  // on the second monitor
    };
    desktop_->screens.push_back(App::Windows::Monitor{1920, 0, 1280, 1024, 2});
    for (const Case& c : cases) {
        ::pelko::test::write_file(float_bar::position_file(), c.file);
        const auto got = float_bar::restore_position(app_);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.file;
        if (got) {
            EXPECT_EQ(std::make_pair(got->x, got->y), std::make_pair(c.expected->x, c.expected->y)) << c.file;
        }
    }

    // Without a usable saved place the bar goes to the bottom right corner, and a hide saves it.
    ::pelko::test::write_file(float_bar::position_file(), "{}");
    ASSERT_EQ(show_recording(), std::nullopt);
    EXPECT_THAT(
        desktop_->calls(float_bar::LABEL),
        ElementsAre("open src/meetings/float/index.html 300x52 at 1604,1012", "move 1604,1012", "show"));
    float_bar::hide(app_);
    settle();
    EXPECT_EQ(::pelko::test::read_file(float_bar::position_file()), R"({"x":1604.0,"y":1012.0})");
}

TEST_F(Panels, WithoutAMonitorTheBarCannotShowAndStaysHidden) {
    desktop_->primary.reset();
    EXPECT_FALSE(float_bar::ensure_float(app_));
    EXPECT_EQ(show_recording(), "could not create the meeting floating bar");
    EXPECT_EQ(bar_state(), R"({"state":"hidden","mic_only":false})");
    EXPECT_FALSE(float_bar::FLOAT_ENABLED.load());
}

TEST_F(Panels, AShowTheMainThreadDoesNotAnswerInTimeLeavesNoBar) {
    // Nobody runs the main loop for five seconds: the start gives up and hides the bar, and the
    // late show does nothing once the loop runs.
    std::optional<std::string> failure;
    try {
        float_bar::show_recording(app_);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    EXPECT_EQ(failure, "timed out waiting for the meeting floating bar");
    EXPECT_EQ(bar_state(), R"({"state":"hidden","mic_only":false})");
    settle();
    settle();
    EXPECT_FALSE(desktop_->shown(float_bar::LABEL));
    EXPECT_THAT(desktop_->calls(float_bar::LABEL), ::testing::Not(::testing::Contains("show")));
    EXPECT_FALSE(float_bar::FLOAT_ENABLED.load());
}

TEST_F(Panels, TheOfferHidesItselfFortySecondsAfterItsLastChange) {
    const notifwin::NotifyPayload zoom{{{"us.zoom.xos", "Zoom"}}, std::nullopt, std::nullopt};
    const notifwin::NotifyPayload call{
        {{"meet", "Browser"}}, "Standup", "0b8f8c6e-2f6a-4a57-9b51-0c7c2b6cbb01"};
    EXPECT_EQ(zoom.to_json().dump(), R"({"apps":[{"id":"us.zoom.xos","name":"Zoom"}]})");

    // Nothing happens: hidden at 40 s.
    offer(zoom);
    EXPECT_TRUE(desktop_->shown(notifwin::LABEL));
    EXPECT_THAT(desktop_->calls(notifwin::LABEL),
                ElementsAre("open src/meetings/notify/index.html 340x92 at 1564,16", "move 1564,16", "show"));
    EXPECT_EQ(desktop_->events(notifwin::LABEL).back(), std::string(DETECTED) + zoom.to_json().dump());
    advance(40s, 1);
    EXPECT_FALSE(desktop_->shown(notifwin::LABEL));
    EXPECT_EQ(notifwin::current_offer(), std::nullopt);

    // A second offer at 30 s replaces the first and stays until 70 s.
    offer(zoom);
    clock_->advance(30s);
    offer(call);
    advance(10s, 2);
    EXPECT_TRUE(desktop_->shown(notifwin::LABEL));
    EXPECT_EQ(notifwin::current_offer(), call);
    advance(30s, 3);
    EXPECT_FALSE(desktop_->shown(notifwin::LABEL));

    // Hidden at 5 s and offered again at 38 s: the first auto-hide does nothing, the second acts.
    offer(zoom);
    clock_->advance(5s);
    notifwin::hide(app_);
    clock_->advance(33s);
    offer(call);
    advance(2s, 4);
    EXPECT_TRUE(desktop_->shown(notifwin::LABEL));
    advance(38s, 5);
    EXPECT_FALSE(desktop_->shown(notifwin::LABEL));
}

TEST_F(Panels, AHeldOfferStaysUntilDismissedAndALatePageIsToldIt) {
    const notifwin::NotifyPayload zoom{{{"us.zoom.xos", "Zoom"}}, "Review", std::nullopt};
    app_.emit("meetings://notify-ready", nullptr);
    EXPECT_TRUE(desktop_->events(notifwin::LABEL).empty()) << "no offer, nothing to tell";

    offer(zoom);
    clock_->advance(10s);
    notifwin::hold();
    advance(50s, 1);
    EXPECT_TRUE(desktop_->shown(notifwin::LABEL)) << "held past 40 s";
    app_.emit("meetings://notify-ready", nullptr);
    EXPECT_EQ(
        desktop_->events(notifwin::LABEL).back(),
        std::string(DETECTED) + R"({"apps":[{"id":"us.zoom.xos","name":"Zoom"}],"event_title":"Review"})");

    notifwin::hide(app_);
    settle();
    EXPECT_FALSE(desktop_->shown(notifwin::LABEL));
}

}  // namespace
}  // namespace pelko::meetings
