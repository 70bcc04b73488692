#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace pelko::agent {
struct PumpSinks;
struct ShellCallbacks;
struct SinkOptions;
}  // namespace pelko::agent

// Scheduled tasks: runs of the cloud's agent tasks that this machine executes, streamed to the
// cloud service while their turn runs and reported when it ends.
namespace pelko::tasks {

// The outcome of a task run.
enum class RunStatus { Done, Failed };

// Reports the end of the run with its transcript (a JSON array), optional result text and
// optional error text; throws the cloud client's error.
void finish_run(const std::string& run_id, RunStatus status, const std::optional<std::string>& result,
                const std::optional<std::string>& error, const nlohmann::ordered_json& transcript);

// Sends the run's progress so far: the whole result text and the whole transcript; throws
// the cloud client's error.
void stream_run_delta(const std::string& run_id, const std::string& result,
                      const nlohmann::ordered_json& transcript);

// The pump's hooks of a thread that executes a task run: every recorded event goes into the
// run's transcript, each completed agent message is added to the result and streamed with it,
// and the turn's end, its error or the session's end reports the run. A completed run of a
// heartbeat round reports the round's outcome ("HEARTBEAT_OK" or the alert, which is also
// notified) and a bare knowledge-maintenance answer "KNOWLEDGE_OK"; a run that ends well asks
// for a sync of the thread's project. The run's own failures are swallowed or printed.
agent::PumpSinks run_sink(const db::Pool& pool, const agent::ShellCallbacks& callbacks,
                          const agent::SinkOptions& options);

// Creates a task in the cloud ("/tasks") and answers the cloud's reply; throws the cloud
// client's error.
nlohmann::json create(const nlohmann::ordered_json& task);

// The app events (trigger types) of one Composio toolkit, as the cloud answers them; the
// toolkit travels as one query value.
nlohmann::json composio_trigger_types(std::string_view toolkit);

// The JSON Schema of one trigger type's setup configuration, as the cloud answers it.
nlohmann::json composio_trigger_config(std::string_view slug);

}  // namespace pelko::tasks
