#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/manager.hpp"
#include "core/db.hpp"
#include "util/clock.hpp"

// The outside sinks of the event pump: the reconcile of the thread's projects with the index
// after every turn, and the hooks the areas that own a thread's bindings add (the reply in a
// local channel, the cloud channel turn, the task run) along with the tool servers' state.
namespace pelko::agent {

struct SinkOptions {
    // The clock of the cloud turn heartbeat; null means clock::current() when a pump starts.
    std::shared_ptr<clock::Clock> clock;
};

// The error a binding still open is closed with when its session ended without one.
inline constexpr const char* SESSION_ENDED = "agent session ended";
// The error of a turn that was still running when the program last stopped.
inline constexpr const char* INTERRUPTED_BY_RESTART = "interrupted by a restart";

// Makes one area's hooks for the pumps of a manager; each hook looks at its own binding among
// the pump's facts only and may be empty.
using SinkFactory = std::function<PumpSinks(const db::Pool& pool, const ShellCallbacks& callbacks,
                                            const SinkOptions& options)>;

// The hooks of one binding's sink object: on_event and on_end call its `event` and `end`, and
// on_start its `start` when it has one.
template <class Sink>
PumpSinks binding_hooks(std::shared_ptr<const Sink> sink) {
    PumpSinks hooks;
    if constexpr (requires(const PumpFacts& facts, PumpState& state) { sink->start(facts, state); }) {
        hooks.on_start = [sink](const PumpFacts& facts, PumpState& state) { sink->start(facts, state); };
    }
    hooks.on_event = [sink](const PumpFacts& facts, PumpState& state, const AgentEvent& event) {
        sink->event(facts, state, event);
    };
    hooks.on_end = [sink](const PumpFacts& facts, PumpState& state, const std::optional<std::string>& error) {
        sink->end(facts, state, error);
    };
    return hooks;
}

// Registered by the areas that own a binding, at start-up. Every pump calls the hooks of each
// in the order they were added, after its own reconcile.
void add_pump_sink(SinkFactory factory);

// The hooks of every pump: the reconcile after a turn, then those of every registered sink.
PumpSinks make_pump_sinks(db::Pool pool, ShellCallbacks callbacks, SinkOptions options = {});

// Whether events of this kind are stored and go into a task run's transcript: userMessage,
// turnCompleted, itemCompleted, approvalRequested, approvalResolved, questionAsked,
// questionAnswered and error.
bool is_recorded_kind(std::string_view kind);

// The text of the event's item when it is a completed agent message.
const std::string* completed_message(const AgentEvent& event);

// Reconciles the projects the thread works in (every managed project of a copelko thread's
// workspace, else the thread's project) with the index, and announces each file found deleted
// or added through the callbacks. Failures are printed and the remaining projects still run.
void reconcile_after_turn(const db::Pool& pool, const ShellCallbacks& callbacks,
                          const std::string& thread_id);

}  // namespace pelko::agent
