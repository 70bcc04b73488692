/*
 * Checks the task that runs one engine session: it gives a driver its options and commands, passes
 * the driver's events on, and closes with an Ended event that carries an error or none. The tests
 * script a FakeDriver, create the two channels themselves and start the task in the background
 * with spawn_driver_task() or directly with run_driver_task(). drain() then collects the events
 * until the channel closes, and ended_error() reads the last one. The final tests turn to the
 * Codex and Claude Code drivers and to the capabilities listed for each kind of engine.
 */
#include "agent/driver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engines/claude.hpp"
#include "engines/codex.hpp"
#include "support/fake_driver.hpp"

namespace pelko::agent {
namespace {

using test::FakeDriver;

// Every event up to and including Ended, read until the channel closes.
std::vector<SessionEvent> drain(EventReceiver& events) {
    // The tests move the event sender into the task, so the task's end is what closes the channel
    // and lets this loop stop.
    std::vector<SessionEvent> seen;
    while (std::optional<SessionEvent> event = events.recv()) seen.push_back(std::move(*event));
    return seen;
}

// nullopt stands for a session that ended without an error. If the last event is not Ended, the
// placeholder text is returned, so a comparison with nullopt fails as well.
std::optional<std::string> ended_error(const std::vector<SessionEvent>& events) {
    EXPECT_FALSE(events.empty());
    const auto* ended = std::get_if<session_event::Ended>(&events.back());
    EXPECT_NE(ended, nullptr);
    return ended != nullptr ? ended->error : std::optional<std::string>("<no Ended>");
}

TEST(DriverTask, DroppingEveryCommandSenderEndsTheSessionLikeShutdown) {
    // Both rounds play the same script and expect the same two events with no error. They differ
    // only in what the driver records: the turn alone, or the turn and the Shutdown.
    for (const bool send_shutdown : {false, true}) {
        auto fake = std::make_shared<FakeDriver>(std::vector<FakeDriver::Step>{
            FakeDriver::send(session_event::ExternalThreadId{"engine-thread-1"})});
        auto [command_tx, command_rx] = command_channel();
        auto [event_tx, event_rx] = event_channel();
        spawn_driver_task(Driver{Driver::Codex{fake}}, SessionOptions{.thread_id = "T1"},
                          std::move(command_rx), std::move(event_tx));
        command_tx.send(command::Turn{"hello", {"data:,x"}, "context"});
        if (send_shutdown) command_tx.send(command::Shutdown{});
        // In the first round this is the only thing that ends the session, because no Shutdown was
        // sent.
        command_tx.close();

        const std::vector<SessionEvent> events = drain(event_rx);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(std::get<session_event::ExternalThreadId>(events[0]).id, "engine-thread-1");
        EXPECT_EQ(ended_error(events), std::nullopt);
        const auto commands = fake->commands();
        // Stops here if nothing was recorded, since the next line reads the first command.
        ASSERT_GE(commands.size(), 1u);
        EXPECT_EQ(std::get<command::Turn>(commands[0]).context, "context");
        EXPECT_EQ(commands.size(), send_shutdown ? 2u : 1u);
        EXPECT_EQ(fake->options()->thread_id, "T1");
    }
}

TEST(DriverTask, AFailureEndsWithTheWholeChain) {
    auto fake = std::make_shared<FakeDriver>(std::vector<FakeDriver::Step>{
        FakeDriver::send(session_event::Event{AgentEvent{event::TurnStarted{"t1"}}}),
        FakeDriver::fail("the engine exited", {"exit status 2", "no such model"})});
    auto [command_tx, command_rx] = command_channel();
    auto [event_tx, event_rx] = event_channel();
    spawn_driver_task(Driver{Driver::ClaudeCode{fake}}, SessionOptions{}, std::move(command_rx),
                      std::move(event_tx));

    const std::vector<SessionEvent> events = drain(event_rx);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<session_event::Event>(events[0]).event.kind(), "turnStarted");
    // The message comes first and its causes follow in order, joined by a colon and a space.
    EXPECT_EQ(ended_error(events), "the engine exited: exit status 2: no such model");
}

TEST(DriverTask, AFullEventChannelHoldsTheDriverBack) {
    std::vector<FakeDriver::Step> script;
    // The number has to be larger than EVENT_CAPACITY, or the driver would finish without ever
    // finding the channel full.
    for (int index = 0; index < 300; ++index) {
        script.push_back(
            FakeDriver::send(session_event::Event{AgentEvent{event::TurnStarted{std::to_string(index)}}}));
    }
    auto fake = std::make_shared<FakeDriver>(std::move(script));
    auto [command_tx, command_rx] = command_channel();
    auto [event_tx, event_rx] = event_channel();
    command_tx.close();

    std::atomic<bool> returned = false;
    // Runs on a thread of the test's own so that `returned` can show whether the call is still
    // blocked. The channel ends are moved in, and the lambda is mutable because it has to move
    // them on.
    std::thread task([&, rx = std::move(command_rx), tx = std::move(event_tx)]() mutable {
        run_driver_task(Driver{Driver::Codex{fake}}, SessionOptions{}, std::move(rx), std::move(tx));
        returned = true;
    });
    while (event_rx.size() < EVENT_CAPACITY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Gives a driver that does not wait the time to overrun the limit or return, which the next
    // two checks would catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(event_rx.size(), EVENT_CAPACITY);
    EXPECT_FALSE(returned);

    // Reading makes the room the driver is waiting for, so this must come before the join; the
    // other way round both threads would wait for ever.
    const std::vector<SessionEvent> events = drain(event_rx);
    task.join();
    // The 300 scripted events and the closing Ended.
    ASSERT_EQ(events.size(), 301u);
    // Each turn id is its index in the script, so this finds a lost, repeated or reordered event.
    for (int index = 0; index < 300; ++index) {
        const auto& started =
            std::get<event::TurnStarted>(std::get<session_event::Event>(events[index]).event.value);
        EXPECT_EQ(started.turn_id, std::to_string(index));
    }
    EXPECT_EQ(ended_error(events), std::nullopt);
}

TEST(DriverTask, EventsForAPumpThatIsGoneAreDropped) {
    auto fake = std::make_shared<FakeDriver>(
        std::vector<FakeDriver::Step>{FakeDriver::send(session_event::ExternalThreadId{"a"}),
                                      FakeDriver::send(session_event::ExternalThreadId{"b"})});
    auto [command_tx, command_rx] = command_channel();
    auto [event_tx, event_rx] = event_channel();
    { EventReceiver gone = std::move(event_rx); }
    command_tx.close();
    // The receiver was moved into a block of its own and destroyed at its end, and the sender must
    // notice that before the task starts.
    EXPECT_FALSE(event_tx.is_open());
    // Returns instead of waiting for room that will never come.
    run_driver_task(Driver{Driver::Codex{fake}}, SessionOptions{}, std::move(command_rx),
                    std::move(event_tx));
    // The driver was still run once: a missing reader drops the events, not the session.
    EXPECT_EQ(fake->sessions(), 1);
}

TEST(EngineDrivers, FailAtOnceNamingTheEngineUntilTheirSessionsExist) {
    const auto codex = std::make_shared<CodexDriver>("/usr/bin/codex");
    EXPECT_THAT(codex->args(), testing::ElementsAre("app-server"));
    struct Case {
        Driver driver;
        const char* kind;
        // The start of the session's error: neither driver can start a binary that is not there.
        const char* error;
    };
    // The expected errors need a machine with no program at either path. Only the start is
    // compared, as the rest is the system's own reason.
    const Case cases[] = {
        {Driver{Driver::Codex{codex}}, "codex", "failed to spawn /usr/bin/codex: "},
        {Driver{Driver::ClaudeCode{std::make_shared<claude::ClaudeCodeDriver>("/usr/bin/claude")}},
         "claudeCode", "failed to spawn /usr/bin/claude: "},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(driver_kind(test.driver), test.kind);
        auto [command_tx, command_rx] = command_channel();
        auto [event_tx, event_rx] = event_channel();
        run_driver_task(test.driver, SessionOptions{}, std::move(command_rx), std::move(event_tx));
        const std::vector<SessionEvent> events = drain(event_rx);
        // A session that ended without an error becomes an empty string, which fails the prefix
        // check.
        EXPECT_THAT(ended_error(events).value_or(""), testing::StartsWith(test.error));
    }
}

TEST(EngineCapabilities, EachKindHasItsRow) {
    EXPECT_EQ(capabilities_for("claudeCode").to_json().dump(),
              R"({"permissionModes":["ask","autoAccept","bypass"],"plan":false,)"
              R"("reasoningEfforts":["low","medium","high","xhigh","max"],"interrupt":true,)"
              R"("perActionApproval":true,"steer":false})");
    // The empty and the unknown kind get the same row as codex. The claudeCode row differs only in
    // its reasoning efforts, which run from low to max instead of minimal to high.
    for (const char* kind : {"codex", "", "anything"}) {
        EXPECT_EQ(capabilities_for(kind).to_json().dump(),
                  R"({"permissionModes":["ask","autoAccept","bypass"],"plan":false,)"
                  R"("reasoningEfforts":["minimal","low","medium","high"],"interrupt":true,)"
                  R"("perActionApproval":true,"steer":false})")
            << kind;
    }
}

}  // namespace
}  // namespace pelko::agent
