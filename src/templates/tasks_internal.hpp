#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/db.hpp"
#include "templates/tasks.hpp"

namespace pelko::agent {
class AgentManager;
}

// Shared by the task runs and the heartbeat rounds inside the templates module only.
namespace pelko::tasks {

// The application's agent manager; "agent manager is not running" without one.
agent::AgentManager& agent_manager(App& app);

// "/task-runs/{id}", the id one path segment, and what follows it ("/claim", "/finish").
std::string run_path(std::string_view run_id, std::string_view rest = {});

// Remembers that this machine won the run's claim, until the run is reported finished; throws
// the database error.
void record_claim(const db::Pool& pool, const std::string& run_id);

// finish_run, and then the claim forgotten; a finish that fails keeps the claim, so the next
// start finishes the run. Throws finish_run's error.
void finish_claimed_run(const db::Pool& pool, const std::string& run_id, RunStatus status,
                        const std::optional<std::string>& result, const std::optional<std::string>& error,
                        const nlohmann::ordered_json& transcript);

}  // namespace pelko::tasks
