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

// A failure as a user reads it: a request that got no whole answer told by what became of it
// ("the answer broke off before its end"), since the client's own text names the cloud's
// internal address; any other error by its outermost message.
std::string failure_reason(const std::exception& e);

// The application's agent manager; "agent manager is not running" without one.
agent::AgentManager& agent_manager(App& app);

// "/task-runs/{id}", the id one path segment, and what follows it ("/claim", "/finish").
std::string run_path(std::string_view run_id, std::string_view rest = {});

// Remembers, before the cloud is asked, that this machine claims the run, until the run is
// reported finished, so that no claim the cloud grants is without its row. Answers whether this
// call made the row (another handler of the run, or a claim an earlier run left, may hold it);
// throws the database error.
bool record_claim(const db::Pool& pool, const std::string& run_id);

// The cloud granted the claim: its row says so, made again when it is gone. Throws the database
// error.
void record_granted(const db::Pool& pool, const std::string& run_id);

// The cloud refused the claim: the run's row goes unless it was seen granted. Never fails.
void forget_refused_claim(const db::Pool& pool, const std::string& run_id);

// Waits until the start has settled the claims an earlier run of the program left.
void await_settled_claims();

// finish_run, and then the claim forgotten; a finish that fails keeps the claim, so the next
// start finishes the run. Throws finish_run's error.
void finish_claimed_run(const db::Pool& pool, const std::string& run_id, RunStatus status,
                        const std::optional<std::string>& result, const std::optional<std::string>& error,
                        const nlohmann::ordered_json& transcript);

}  // namespace pelko::tasks
