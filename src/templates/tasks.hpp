#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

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

// Creates a task in the cloud ("/tasks") and answers the cloud's reply; throws the cloud
// client's error.
nlohmann::json create(const nlohmann::ordered_json& task);

// The app events (trigger types) of one Composio toolkit, as the cloud answers them; the
// toolkit travels as one query value.
nlohmann::json composio_trigger_types(std::string_view toolkit);

// The JSON Schema of one trigger type's setup configuration, as the cloud answers it.
nlohmann::json composio_trigger_config(std::string_view slug);

}  // namespace pelko::tasks
