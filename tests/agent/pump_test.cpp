/*
 * Checks the session pump, which takes an engine's events and turns them into shell callbacks,
 * stored events, thread status, notifications and outbox rows. Two tests go through AgentManager
 * with a scripted FakeDriver and wait for the trace to finish; the others call run_session_pump on
 * the test's own thread with a channel filled beforehand, so results can be read at once. Sinks
 * that count their calls show which hooks ran. In a trace, "#" marks an event that was also
 * stored. The serial in the map of live sessions decides whether a pump that ends may touch its
 * thread's status and cards.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "agent/manager.hpp"
#include "agent_world.hpp"

namespace pelko::agent {
namespace {

using test::AgentWorld;
using test::eventually;
using test::FakeDriver;

FakeDriver::Step emit_event(AgentEvent event) {
    return FakeDriver::send(session_event::Event{std::move(event)});
}

// The total is derived, so counts(10, 5) reports 15 and counts(0, 0) is a turn that used nothing.
TokenUsage counts(std::int64_t input, std::int64_t output, std::optional<std::string> model = std::nullopt) {
    TokenUsage usage;
    usage.input_tokens = input;
    usage.output_tokens = output;
    usage.total_tokens = input + output;
    usage.model = std::move(model);
    return usage;
}

AgentItem message_item(const std::string& id, const std::string& text) {
    return AgentItem{item::AgentMessage{id, text}};
}

// The item id follows from the approval id: "a1" belongs to "item-a1". Leave the command out for
// requests that have none, such as a file change.
ApprovalRequest approval(const std::string& id, const std::string& type,
                         std::optional<std::string> command = {}) {
    return ApprovalRequest{id,           type,         "item-" + id, std::move(command),
                           std::nullopt, std::nullopt, std::nullopt};
}

// Adds counting sinks and a way to run a pump without a manager to the shared fixture.
class PumpTest : public AgentWorld {
protected:
    // Shared with the sinks, which a pump may still call after its test.
    struct Counters {
        // Atomic, like the others, because a pump started by the manager counts on another thread
        // than the one that reads.
        std::atomic<int> reconciles{0};
        std::atomic<int> events{0};
        std::atomic<int> ends{0};
        std::atomic<int> mcp_statuses{0};
    };
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();

    // Each sink holds its own share of the counters and does not touch the fixture, so a late call
    // still has something to count into.
    PumpSinks counting_sinks() {
        PumpSinks sinks;
        sinks.reconcile_after_turn = [counters = counters](const PumpFacts&) { ++counters->reconciles; };
        sinks.on_event = [counters = counters](const PumpFacts&, PumpState&, const AgentEvent&) {
            ++counters->events;
        };
        sinks.on_end = [counters = counters](const PumpFacts&, PumpState&,
                                             const std::optional<std::string>&) { ++counters->ends; };
        sinks.persist_mcp_status = [counters = counters](const session_event::McpStatus& status) {
            // Counts only the status of the server "files", so the count also shows that the
            // status arrived with its content.
            if (status.server == "files") ++counters->mcp_statuses;
        };
        return sinks;
    }

    // Status events also occur in the middle of a trace, so the last entry alone does not prove
    // the end; the length has to be reached too. It is a lower limit, so surplus events still show
    // up in the exact comparison afterwards. rfind with position 0 tests for a prefix.
    bool ends_with_final_status(const std::string& thread_id, std::size_t length) {
        const std::vector<std::string> trace = shell.trace(thread_id);
        return trace.size() >= length && trace.back().rfind("threadStatus:", 0) == 0;
    }

    // Runs a pump on the calling thread over the given events, with the map holding `entries`.
    void pump_directly(const std::string& thread_id, std::uint64_t serial, std::vector<SessionEvent> events,
                       const std::shared_ptr<LiveSessions>& sessions) {
        auto [sender, receiver] = event_channel();
        // All events are queued and the sender is closed before the pump runs on this same thread.
        // With an open sender the pump would wait for more and the test would never get past it.
        for (SessionEvent& event : events) sender.send(std::move(event));
        sender.close();
        run_session_pump(pool, shell.callbacks(), counting_sinks(), sessions, thread_id, serial,
                         std::move(receiver));
    }
};

TEST_F(PumpTest, AProjectThreadStoresFinalEventsStreamsAllAndTracksItsStatus) {
    // Covers two turns: the first has an answered approval, a policy refusal, a question and an
    // error, and the second is interrupted with its approval still open. No step waits for a
    // command, so the script can play through although shutdown follows at once.
    auto engine = std::make_shared<FakeDriver>(std::vector<FakeDriver::Step>{
        FakeDriver::send(session_event::ExternalThreadId{"conversation-1"}),
        emit_event({event::TurnStarted{"t1"}}),
        emit_event({event::TextDelta{"t1", "i1", "Hel"}}),
        emit_event({event::ItemCompleted{"t1", message_item("i1", "Hello")}}),
        emit_event({event::ApprovalRequested{"t1", approval("a1", "command", "ls -la")}}),
        emit_event({event::ApprovalResolved{"a1", "accept"}}),
        emit_event({event::ApprovalRequested{
            "t1", approval("p1", "policyBlocked", "API_KEY=s3cret curl https://x")}}),
        emit_event({event::QuestionAsked{"t1", QuestionRequest{"q1", {}}}}),
        emit_event({event::QuestionAnswered{"q1", {}}}),
        emit_event({event::Usage{"t1", counts(10, 5)}}),
        emit_event({event::Error{"tool failed", "t1"}}),
        emit_event({event::TurnCompleted{"t1", "completed", counts(10, 5, "gpt-5")}}),
        emit_event({event::TurnStarted{"t2"}}),
        emit_event({event::ApprovalRequested{"t2", approval("a2", "fileChange")}}),
        emit_event({event::TurnCompleted{"t2", "interrupted", counts(0, 0, "gpt-5")}}),
        FakeDriver::send(session_event::McpStatus{workspace_id, "files", "ready", std::nullopt}),
    });
    AgentManager& agents = manager(codex(engine));
    agents.set_pump_sinks(counting_sinks());
    const std::string thread = project_thread("01JPUMPPROJECT000000000000", home_project("Home"));

    agents.ensure_session(thread, std::nullopt, std::nullopt);
    agents.shutdown_thread(thread);
    // The full trace has 24 entries: the 14 agent events of the script, 8 status changes, and 2
    // closing events for the cards still open at the end.
    ASSERT_TRUE(eventually([&] { return ends_with_final_status(thread, 24); }))
        << testing::PrintToString(shell.trace(thread));

    // The refused request p1 is shown but does not move the status to waiting, and neither does
    // the question. The external thread id and the server status do not appear, as they are not
    // thread events.
    EXPECT_THAT(
        shell.trace(thread),
        testing::ElementsAre("turnStarted", "threadStatus:running", "textDelta", "itemCompleted#",
                             "approvalRequested#", "threadStatus:waiting_approval", "approvalResolved#",
                             "threadStatus:running", "approvalRequested#", "questionAsked#",
                             "questionAnswered#", "usage", "error#", "turnCompleted#", "threadStatus:idle",
                             "turnStarted", "threadStatus:running", "approvalRequested#",
                             "threadStatus:waiting_approval", "turnCompleted#", "threadStatus:idle",
                             // the end of the session closes the cards left open, the refused
                             // one included
                             "approvalResolved#", "approvalResolved#", "threadStatus:idle"));
    // Turn starts, text deltas, usage and status changes are streamed only. That leaves 10 of the
    // 14 scripted events, and the 2 closing ones make 12.
    EXPECT_THAT(
        stored_kinds(thread),
        testing::ElementsAre("itemCompleted", "approvalRequested", "approvalResolved", "approvalRequested",
                             "questionAsked", "questionAnswered", "error", "turnCompleted",
                             "approvalRequested", "turnCompleted", "approvalResolved", "approvalResolved"));
    // Cards closed by the end of the session count as cancelled, since nobody answered them.
    EXPECT_EQ(list_events(pool, thread).back().payload.at("decision"), "cancel");

    const AgentThreadRow row = get_thread(pool, thread);
    EXPECT_EQ(row.status, "idle");
    // An error event inside a turn is part of the history; it does not mark the thread as failed.
    EXPECT_EQ(row.last_error, std::nullopt);
    EXPECT_EQ(row.external_thread_id, "conversation-1");

    // A policy refusal is audited instead of asking; only real cards notify.
    db::Result audit = pool.acquire()->exec(
        "select thread_id, request_type, target, decision, decided_by from agent_audit_outbox");
    ASSERT_EQ(audit.rows(), 1);
    EXPECT_EQ(audit.text(0, 0), thread);
    // The refusal arrives as "policyBlocked" but is audited under this type.
    EXPECT_EQ(audit.text(0, 1), "sandboxEscalation");
    // The target is the program name alone: the variable assignment before it and the arguments
    // after it are dropped, so their values do not reach the audit row.
    EXPECT_EQ(audit.text(0, 2), "curl");
    EXPECT_EQ(audit.text(0, 3), "deny");
    EXPECT_EQ(audit.text(0, 4), "org");
    const auto notifications = shell.notifications();
    // One each for a1 and a2; p1 was refused and needs no answer.
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_EQ(notifications[0].first, "Agent waiting for approval");
    EXPECT_EQ(notifications[0].second, "T \u00b7 Home");

    // The zero turn writes no ledger row.
    db::Result usage = pool.acquire()->exec(
        "select turn_id, surface, driver, model, project_id, input_tokens, output_tokens, started_at <= "
        "ended_at from "
        "agent_usage_outbox");
    // Turn t1 used 15 tokens and gets a row; t2 used none.
    ASSERT_EQ(usage.rows(), 1);
    EXPECT_EQ(usage.text(0, 0), "t1");
    EXPECT_EQ(usage.text(0, 1), "project");
    EXPECT_EQ(usage.text(0, 2), "codex");
    // The model comes from the counts of the completed turn: the session was opened without one,
    // and the earlier usage event names none.
    EXPECT_EQ(usage.text(0, 3), "gpt-5");
    EXPECT_EQ(usage.text(0, 4), storage_id);
    // The ledger takes the figures of the completed turn. Had the usage event before it been
    // added, this would be 20 and the output 10.
    EXPECT_EQ(usage.int64(0, 5), 10);
    EXPECT_EQ(usage.int64(0, 6), 5);
    // PostgreSQL gives a true boolean as "t" in its text form.
    EXPECT_EQ(usage.text(0, 7), "t");

    // Once for each completed turn, the interrupted one included.
    EXPECT_EQ(counters->reconciles.load(), 2);
    // The sink sees the events that come from the engine, not the status changes or the two
    // closing events that the pump adds.
    EXPECT_EQ(counters->events.load(), 14);
    EXPECT_EQ(counters->ends.load(), 1);
    EXPECT_EQ(counters->mcp_statuses.load(), 1);
}

TEST_F(PumpTest, AChannelThreadStoresNothingAndCountsUnderItsSurface) {
    auto engine = std::make_shared<FakeDriver>(std::vector<FakeDriver::Step>{
        emit_event({event::UserMessage{"hi", {}, false}}),
        emit_event({event::ItemCompleted{"t1", message_item("i1", "Hello")}}),
        // No turnStarted was seen: the turn starts and ends now.
        emit_event({event::TurnCompleted{"t1", "completed", counts(3, 4)}}),
    });
    AgentManager& agents = manager(codex(engine));
    const std::string home = home_project("Home");
    const std::string thread = project_thread("01JPUMPCHANNEL000000000000", std::nullopt);
    const std::string channel =
        scalar("insert into channels (home_project_id) values ($1) returning id", {db::param(home)});
    // The channel is what makes this a channel thread, so it has to be set before the session
    // starts.
    exec("update agent_threads set channel_id = $2 where id = $1", {db::param(thread), db::param(channel)});

    agents.ensure_session(thread, std::nullopt, std::nullopt);
    agents.shutdown_thread(thread);
    // The last two entries are both idle, one from the turn and one from the end of the session.
    // Waiting for fewer than five could stop at the first of them.
    ASSERT_TRUE(eventually([&] { return ends_with_final_status(thread, 5); }));
    EXPECT_THAT(shell.trace(thread), testing::ElementsAre("userMessage", "itemCompleted", "turnCompleted",
                                                          "threadStatus:idle", "threadStatus:idle"));
    // No entry in the trace has a "#" either. Usage is still counted, as the next check shows.
    EXPECT_TRUE(stored_kinds(thread).empty());
    // Without a recorded start, both times are the moment of completion and therefore equal. The
    // cast to text makes PostgreSQL write "true" here instead of "t".
    EXPECT_EQ(scalar("select surface || ' ' || (started_at = ended_at)::text from agent_usage_outbox"),
              "channel true");
}

// The last two rows share the words "No conversation found", but only the one that begins with
// "resume failed: " loses its cursor. The words alone are not enough, so an error of another
// origin keeps the conversation resumable.
TEST_F(PumpTest, TheEndOfASessionSetsItsStatusAndClearsOnlyAStaleCursor) {
    const struct {
        std::optional<std::string> error;
        std::string status;
        bool cursor_cleared;
        bool notified;
    } cases[] = {
        {std::nullopt, "idle", false, false},
        {"resume failed: No conversation found with session ID abc", "error", true, true},
        {"No conversation found", "error", false, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.value_or("clean end"));
        // Pads the index with zeros to 16 digits, which gives each row its own thread id of 26
        // characters.
        const std::string thread = project_thread(fmt::format("01JPUMPEND{:016}", index++), std::nullopt);
        exec("update agent_threads set external_thread_id = 'conversation' where id = $1",
             {db::param(thread)});
        auto sessions = std::make_shared<LiveSessions>();
        // Registered under the serial the pump runs with, so this pump owns the thread's status
        // and its entry in the map.
        sessions->sessions[thread] = ActiveSession{command_channel().first, 1};
        // Notifications pile up over the rows, so only the difference is compared.
        const std::size_t notified_before = shell.notifications().size();

        pump_directly(thread, 1, {session_event::Ended{c.error}}, sessions);

        const AgentThreadRow row = get_thread(pool, thread);
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.last_error, c.error);
        EXPECT_EQ(row.external_thread_id.has_value(), !c.cursor_cleared);
        EXPECT_EQ(shell.notifications().size() - notified_before, c.notified ? 1u : 0u);
        EXPECT_TRUE(sessions->sessions.empty());
        // The pump ran on this thread and has returned, so the last envelope is this row's closing
        // status.
        const AgentEventEnvelope closing = shell.envelopes().back();
        EXPECT_EQ(std::get<event::ThreadStatus>(closing.event.value).error, c.error);
    }
}

TEST_F(PumpTest, AnEndingPumpLeavesANewerSessionOfItsThreadAlone) {
    const std::string thread = project_thread("01JPUMPSERIAL0000000000000", std::nullopt);
    auto sessions = std::make_shared<LiveSessions>();
    // Serial 2 stands for a session that was opened while the pump of serial 1 was still draining
    // its events.
    sessions->sessions[thread] = ActiveSession{command_channel().first, 2};

    // The old session (serial 1) ends while the newer one (serial 2) is registered.
    pump_directly(thread, 1,
                  {session_event::Event{AgentEvent{event::ApprovalRequested{"t", approval("a9", "command")}}},
                   session_event::Ended{"old engine crashed"}},
                  sessions);
    EXPECT_EQ(sessions->sessions.at(thread).serial, 2u);
    // Events of the older session still count: its approval is stored and sets the status. Only
    // its end is held back, so the status does not become "error" and the card stays open.
    EXPECT_EQ(get_thread(pool, thread).status, "waiting_approval");
    EXPECT_THAT(stored_kinds(thread), testing::ElementsAre("approvalRequested"));
    EXPECT_THAT(shell.trace(thread),
                testing::ElementsAre("approvalRequested#", "threadStatus:waiting_approval"));
    // The end sink runs for the older pump too, although it leaves the thread alone.
    EXPECT_EQ(counters->ends.load(), 1);

    // The newer one ends: it owns the thread's status and cards.
    pump_directly(thread, 2, {session_event::Ended{std::nullopt}}, sessions);
    EXPECT_TRUE(sessions->sessions.empty());
    EXPECT_EQ(get_thread(pool, thread).status, "idle");
    // The second pump was never sent the request for a9, yet it closes the card, so open cards
    // must be found by thread and not from what the pump itself has seen.
    EXPECT_THAT(stored_kinds(thread), testing::ElementsAre("approvalRequested", "approvalResolved"));

    // A channel that closes without an end removes only its own entry and writes nothing.
    sessions->sessions[thread] = ActiveSession{command_channel().first, 3};
    pump_directly(thread, 3, {}, sessions);
    EXPECT_TRUE(sessions->sessions.empty());
    sessions->sessions[thread] = ActiveSession{command_channel().first, 5};
    // The pump has serial 4 and the entry 5, so the entry must stay.
    pump_directly(thread, 4, {}, sessions);
    EXPECT_EQ(sessions->sessions.at(thread).serial, 5u);
    EXPECT_EQ(get_thread(pool, thread).status, "idle");
    // Only the two ends that were sent are counted; a channel that merely closes does not call the
    // sink.
    EXPECT_EQ(counters->ends.load(), 2);
}

TEST_F(PumpTest, AThreadWithoutARowStillStreamsEverything) {
    // The map is empty, which must not be taken for a newer session: the end still sends its idle
    // status.
    auto sessions = std::make_shared<LiveSessions>();
    // The output has to be collected before the checks, so that the capture is over when they
    // report.
    testing::internal::CaptureStderr();
    pump_directly("01JNOSUCHTHREAD00000000000", 1,
                  {session_event::Event{AgentEvent{event::TurnStarted{"t"}}},
                   session_event::Event{AgentEvent{event::ItemCompleted{"t", message_item("i", "x")}}},
                   session_event::Ended{std::nullopt}},
                  sessions);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::HasSubstr("agent: failed to persist event: "));
    // A completed item would normally be stored. Here storing fails and is logged, and the event
    // is streamed all the same, without the "#".
    EXPECT_THAT(
        shell.trace("01JNOSUCHTHREAD00000000000"),
        testing::ElementsAre("turnStarted", "threadStatus:running", "itemCompleted", "threadStatus:idle"));
}

}  // namespace
}  // namespace pelko::agent
