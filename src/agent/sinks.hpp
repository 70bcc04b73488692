#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/manager.hpp"
#include "cloud/cloud.hpp"
#include "core/db.hpp"
#include "util/clock.hpp"

// The outside sinks of the event pump: the reply in a local channel, the cloud channel turn
// (its heartbeat, deltas and finish) and the task run (deltas and finish, with the heartbeat
// and knowledge-maintenance results), and the reconcile of the thread's projects with the
// index after every turn.
namespace pelko::agent {

// The interval of a cloud turn's heartbeat.
inline constexpr std::chrono::seconds TURN_HEARTBEAT_INTERVAL{30};

struct SinkOptions {
    // The clock of the cloud turn heartbeat; null means clock::current() when a pump starts.
    std::shared_ptr<clock::Clock> clock;
};

// The hooks of every pump: each sink looks at its own binding among the pump's facts only; a
// tool server's start-up state is stored in `mcp_servers`.
PumpSinks make_pump_sinks(db::Pool pool, ShellCallbacks callbacks, SinkOptions options = {});

// Whether events of this kind are stored and go into a task run's transcript: userMessage,
// turnCompleted, itemCompleted, approvalRequested, approvalResolved, questionAsked,
// questionAnswered and error.
bool is_recorded_kind(std::string_view kind);

// Reconciles the projects the thread works in (every managed project of a copelko thread's
// workspace, else the thread's project) with the index, and announces each file found deleted
// or added through the callbacks. Failures are printed and the remaining projects still run.
void reconcile_after_turn(const db::Pool& pool, const ShellCallbacks& callbacks,
                          const std::string& thread_id);

}  // namespace pelko::agent
