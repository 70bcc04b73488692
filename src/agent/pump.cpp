#include <cstdio>
#include <tuple>

#include "agent/audit.hpp"
#include "agent/manager.hpp"
#include "agent/sinks.hpp"
#include "agent/usage.hpp"
#include "cloud/cloud.hpp"
#include "core/runtime.hpp"
#include "formats/wiki.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "workspace/signed_in.hpp"
#include "workspace/workspace.hpp"

namespace pelko::agent {

namespace {

constexpr std::string_view STALE_CURSOR = "No conversation found with session ID";

// The longest a pump waits for an event before it looks whether its session has gone idle.
constexpr auto IDLE_CHECK = std::chrono::seconds(1);

bool is_policy_refusal(const AgentEvent& event) {
    const auto* requested = std::get_if<event::ApprovalRequested>(&event.value);
    return requested != nullptr && requested->request.request_type == "policyBlocked";
}

// The thread status an event implies, if any.
std::optional<std::string> implied_status(const AgentEvent& event) {
    if (std::holds_alternative<event::TurnStarted>(event.value)) return "running";
    if (std::holds_alternative<event::ApprovalRequested>(event.value)) {
        if (is_policy_refusal(event)) return std::nullopt;
        return "waiting_approval";
    }
    if (std::holds_alternative<event::ApprovalResolved>(event.value)) return "running";
    if (std::holds_alternative<event::TurnCompleted>(event.value)) return "idle";
    return std::nullopt;
}

void set_surface(PumpFacts& facts) {
    if (facts.task_run_id) {
        facts.surface = "task";
    } else if (facts.cloud_turn_id) {
        facts.surface = "cloud_channel";
    } else if (facts.channel_id) {
        facts.surface = "channel";
    } else if (facts.scope == "copelko") {
        facts.surface = "brell";
    } else {
        facts.surface = "project";
    }
}

PumpFacts load_facts(const db::Pool& pool, const std::string& thread_id) {
    try {
        return pump_facts(get_thread(pool, thread_id));
    } catch (const std::exception&) {
        // A thread that cannot be read runs without sinks, counted as a project thread.
        PumpFacts facts;
        facts.thread_id = thread_id;
        set_surface(facts);
        return facts;
    }
}

// Runs a step whose failure must not stop the pump: the failure is reported on standard error
// as "<what>: <error chain>" and the pump goes on with its next step.
template <class F>
void best_effort_to_stderr(std::string_view what, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        log::to_stderr(fmt::format("{}: {}", what, full_message(e)));
    }
}

class Pump {
public:
    Pump(const db::Pool& pool, const ShellCallbacks& callbacks, const PumpSinks& sinks,
         const std::shared_ptr<LiveSessions>& sessions, const std::string& thread_id, std::uint64_t serial,
         PumpFacts facts, std::shared_ptr<SessionActivity> activity)
        : pool_(pool),
          callbacks_(callbacks),
          sinks_(sinks),
          sessions_(sessions),
          thread_id_(thread_id),
          serial_(serial),
          facts_(std::move(facts)),
          sink_failure_(fmt::format("agent: session sink failed for {}", thread_id)),
          clock_(clock::current()),
          activity_(std::move(activity)),
          last_heard_(clock_->now()) {}

    void run(EventReceiver& events) {
        // The sinks' cloud calls (the task run, the cloud turn) are made for the thread's
        // organisation, whoever is signed in.
        const cloud::ActingFor acting(
            workspace::organization_of_row(pool_, thread_id_, workspace::thread_not_found));
        if (sinks_.on_start) best_effort_to_stderr(sink_failure_, [&] { sinks_.on_start(facts_, state_); });
        for (;;) {
            const auto limit = std::min<std::chrono::milliseconds>(sessions_->idle_limit.load(), IDLE_CHECK);
            std::optional<SessionEvent> message = events.recv_until(std::chrono::steady_clock::now() + limit);
            if (!message) {
                if (events.closed()) break;
                end_if_idle();
                continue;
            }
            last_heard_ = clock_->now();
            if (auto* ended = std::get_if<session_event::Ended>(&*message)) {
                end(ended->error);
                state_.heartbeat_ticker.reset();
                return;
            }
            if (auto* cursor = std::get_if<session_event::ExternalThreadId>(&*message)) {
                store_cursor(cursor->id);
            } else if (auto* status = std::get_if<session_event::McpStatus>(&*message)) {
                store_mcp_status(*status);
            } else {
                handle(std::get<session_event::Event>(*message).event);
            }
        }
        // The driver task vanished without saying so: the next turn must start afresh.
        remove_own_entry();
        state_.heartbeat_ticker.reset();
    }

private:
    void emit(std::optional<std::int64_t> event_id, AgentEvent event) const {
        if (callbacks_.emit) callbacks_.emit(AgentEventEnvelope{thread_id_, event_id, std::move(event)});
    }

    void notify(const std::string& title) const {
        if (callbacks_.notify) callbacks_.notify(title, attention_body(pool_, thread_id_));
    }

    void store_cursor(const std::string& conversation_id) const {
        best_effort_to_stderr("agent: failed to persist resume cursor", [&] {
            pool_.acquire()->exec(
                R"(update agent_threads set external_thread_id = $2, updated_at = now() where id = $1)",
                {db::param(thread_id_), db::param(conversation_id)});
        });
    }

    void store_mcp_status(const session_event::McpStatus& status) const {
        if (!sinks_.persist_mcp_status) return;
        best_effort_to_stderr("mcp: failed to persist server status",
                              [&] { sinks_.persist_mcp_status(status); });
    }

    void handle(const AgentEvent& event) {
        const std::optional<std::string> status = implied_status(event);

        if (is_policy_refusal(event)) {
            const ApprovalRequest& request = std::get<event::ApprovalRequested>(event.value).request;
            audit::record(pool_, thread_id_, "sandboxEscalation",
                          audit::command_target(request.command.value_or("")), "deny", "org");
        }
        if (std::holds_alternative<event::TurnStarted>(event.value)) {
            state_.turn_started_at = std::chrono::system_clock::now();
            turn_under_way_ = clock_->now();
        }
        const bool turn_over = std::holds_alternative<event::TurnCompleted>(event.value);
        if (const auto* completed = std::get_if<event::TurnCompleted>(&event.value)) {
            if (completed->usage) {
                record_usage(completed->turn_id, *completed->usage);
                state_.turn_started_at.reset();
            }
            if (sinks_.reconcile_after_turn)
                best_effort_to_stderr(sink_failure_, [&] { sinks_.reconcile_after_turn(facts_); });
        }
        if (sinks_.on_event)
            best_effort_to_stderr(sink_failure_, [&] { sinks_.on_event(facts_, state_, event); });

        // A session of one turn goes before the turn's end is stored or shown: whoever sees the
        // turn over and then interrupts the thread finds no session, where an interrupt that came
        // between the two reached an engine whose turn was already done.
        if (turn_over) {
            const std::optional<clock::Clock::TimePoint> started =
                std::exchange(turn_under_way_, std::nullopt);
            if (activity_ && activity_->end_after_turn) end_after_turn(started);
        }

        // Only final events are stored: the consolidated items carry the whole text. A thread
        // bound to a local channel keeps its conversation in the channel's messages instead.
        std::optional<std::int64_t> event_id;
        if (!facts_.channel_id && is_recorded_kind(event.kind())) {
            best_effort_to_stderr("agent: failed to persist event",
                                  [&] { event_id = insert_event(pool_, thread_id_, event); });
        }
        emit(event_id, event);

        if (status) {
            try {
                set_thread_status(pool_, thread_id_, *status, std::nullopt);
            } catch (const std::exception&) {
                // The status event still tells the front end.
            }
            emit(std::nullopt, AgentEvent{event::ThreadStatus{*status, std::nullopt}});
            if (*status == "waiting_approval") notify("Agent waiting for approval");
        }
    }

    clock::Clock::TimePoint last_handed() const {
        return clock::Clock::TimePoint(std::chrono::nanoseconds(activity_->last_handed.load()));
    }

    // Ends the engine of a session that has been idle for the limit: no turn under way, nothing
    // heard from it and nothing handed to it since. Taken from the map under its lock, so a hand
    // either came first and is seen, or comes later and starts a new session.
    void end_if_idle() {
        if (!activity_ || turn_under_way_) return;
        const std::chrono::milliseconds limit = sessions_->idle_limit.load();
        if (clock_->now() - last_heard_ < limit) return;
        std::lock_guard guard(sessions_->lock);
        if (clock_->now() - last_handed() < limit) return;
        shut_down_locked();
    }

    // The session's one turn is over: its engine goes, unless something was handed to it while
    // the turn ran (a follow-up waits in its queue), which leaves the session to the idle limit.
    void end_after_turn(std::optional<clock::Clock::TimePoint> turn_started) {
        std::lock_guard guard(sessions_->lock);
        if (turn_started && last_handed() > *turn_started) return;
        shut_down_locked();
    }

    void shut_down_locked() const {
        auto entry = sessions_->sessions.find(thread_id_);
        if (entry == sessions_->sessions.end() || entry->second.serial != serial_) return;
        const ActiveSession session = std::move(entry->second);
        sessions_->sessions.erase(entry);
        session.commands.send(command::Shutdown{});
    }

    void record_usage(const std::string& turn_id, const TokenUsage& usage) const {
        if (usage.input_tokens == 0 && usage.output_tokens == 0 && usage.cache_write_tokens == 0 &&
            usage.cache_read_tokens == 0) {
            return;
        }
        const auto now = std::chrono::system_clock::now();
        usage::LedgerRow row;
        row.turn_id = turn_id;
        row.thread_id = thread_id_;
        row.surface = facts_.surface;
        row.driver = facts_.driver;
        row.model = usage.model;
        row.project_id = facts_.project_id;
        row.input_tokens = usage.input_tokens;
        row.output_tokens = usage.output_tokens;
        row.cache_write_tokens = usage.cache_write_tokens;
        row.cache_read_tokens = usage.cache_read_tokens;
        row.reported_cost_usd = usage.reported_cost_usd;
        row.started_at = wiki::rfc3339(state_.turn_started_at.value_or(now));
        row.ended_at = wiki::rfc3339(now);
        try {
            usage::record(pool_, row);
        } catch (const std::exception& e) {
            log::warn("pelko_lib::usage", "usage: failed to record turn {}: {}", turn_id, full_message(e));
        }
    }

    // Whether a newer session of the thread is registered: this one then leaves the thread's
    // status, resume cursor and cards to it.
    bool superseded() const {
        std::lock_guard guard(sessions_->lock);
        auto entry = sessions_->sessions.find(thread_id_);
        return entry != sessions_->sessions.end() && entry->second.serial != serial_;
    }

    void remove_own_entry() const {
        std::optional<ActiveSession> removed;
        std::lock_guard guard(sessions_->lock);
        auto entry = sessions_->sessions.find(thread_id_);
        if (entry == sessions_->sessions.end() || entry->second.serial != serial_) return;
        removed = std::move(entry->second);
        sessions_->sessions.erase(entry);
    }

    void end(const std::optional<std::string>& error) {
        // The program is on its way out: the thread stays as it stood, and the next start settles
        // a turn that was cut short.
        if (sessions_->closing) {
            remove_own_entry();
            return;
        }
        if (superseded()) {
            if (sinks_.on_end)
                best_effort_to_stderr(sink_failure_, [&] { sinks_.on_end(facts_, state_, error); });
            return;
        }
        const std::string status = error ? "error" : "idle";
        try {
            set_thread_status(pool_, thread_id_, status, error);
        } catch (const std::exception&) {
            // The closing status event below still tells the front end.
        }
        if (error && error->find(STALE_CURSOR) != std::string::npos) {
            try {
                pool_.acquire()->exec(R"(update agent_threads set external_thread_id = null where id = $1)",
                                      {db::param(thread_id_)});
            } catch (const std::exception&) {
                // The next session fails the same way and tries again.
            }
            log::to_stderr(fmt::format(
                "agent: cleared stale resume cursor for {} (conversation not found by the engine)",
                thread_id_));
        }
        if (error) notify("Agent stopped with an error");
        if (sinks_.on_end)
            best_effort_to_stderr(sink_failure_, [&] { sinks_.on_end(facts_, state_, error); });
        best_effort_to_stderr(fmt::format("agent: failed to cancel dangling cards for {}", thread_id_),
                              [&] { cancel_dangling_cards(pool_, thread_id_, callbacks_.emit); });
        emit(std::nullopt, AgentEvent{event::ThreadStatus{status, error}});
        remove_own_entry();
    }

    const db::Pool& pool_;
    const ShellCallbacks& callbacks_;
    const PumpSinks& sinks_;
    const std::shared_ptr<LiveSessions>& sessions_;
    const std::string& thread_id_;
    const std::uint64_t serial_;
    const PumpFacts facts_;
    const std::string sink_failure_;
    PumpState state_;
    const std::shared_ptr<clock::Clock> clock_;
    // Shared with the live-session map's entry; none for a pump run without one.
    const std::shared_ptr<SessionActivity> activity_;
    // When the engine was last heard from, and when the turn under way started.
    clock::Clock::TimePoint last_heard_;
    std::optional<clock::Clock::TimePoint> turn_under_way_;
};

}  // namespace

PumpFacts pump_facts(const AgentThreadRow& thread) {
    PumpFacts facts;
    facts.thread_id = thread.id;
    facts.scope = thread.scope;
    facts.driver = thread.driver;
    facts.cloud_turn_id = thread.cloud_turn_id;
    facts.task_run_id = thread.task_run_id;
    facts.channel_id = thread.channel_id;
    facts.root_message_id = thread.root_message_id;
    facts.project_id = thread.project_id;
    set_surface(facts);
    return facts;
}

void run_session_pump(const db::Pool& pool, const ShellCallbacks& callbacks, const PumpSinks& sinks,
                      const std::shared_ptr<LiveSessions>& sessions, const std::string& thread_id,
                      std::uint64_t serial, EventReceiver events) {
    Pump pump(pool, callbacks, sinks, sessions, thread_id, serial, load_facts(pool, thread_id), nullptr);
    pump.run(events);
}

void pump_session_events(db::Pool pool, ShellCallbacks callbacks, PumpSinks sinks,
                         std::shared_ptr<LiveSessions> sessions, std::string thread_id, std::uint64_t serial,
                         PumpFacts facts, EventReceiver events, std::shared_ptr<SessionActivity> activity) {
    auto inputs =
        std::make_shared<std::tuple<db::Pool, ShellCallbacks, PumpSinks, std::shared_ptr<LiveSessions>,
                                    std::string, PumpFacts, EventReceiver>>(
            std::move(pool), std::move(callbacks), std::move(sinks), std::move(sessions),
            std::move(thread_id), std::move(facts), std::move(events));
    runtime::spawn([inputs, serial, activity = std::move(activity)] {
        auto& [task_pool, task_callbacks, task_sinks, task_sessions, task_thread_id, task_facts,
               task_events] = *inputs;
        Pump pump(task_pool, task_callbacks, task_sinks, task_sessions, task_thread_id, serial,
                  std::move(task_facts), activity);
        pump.run(task_events);
    });
}

}  // namespace pelko::agent
