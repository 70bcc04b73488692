/*
 * Binds the fallback scaffold to an IPC command whose handler reads two arguments, borrows the
 * pool from the shared state and answers with the run's report as JSON.
 */
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "project_agents/launch_scaffold.hpp"
#include "util/json.hpp"

// The IPC command of the fallback scaffold.
namespace pelko::launch_scaffold {

void register_launch_scaffold_commands(ipc::Registry& registry) {
    registry.add("launch_fallback_scaffold", ipc::Mode::Async, [](ipc::Call& call) {
        // Typed as a UUID, unlike the free-text challenge; the run gets the parsed value's text.
        const std::string home_project_id = call.arg<json::Uuid>("homeProjectId").text;
        const std::string challenge = call.arg<std::string>("challenge");
        const db::Pool& pool = call.state<AppState>("state")->pool;
        // Nothing is caught here, so an Error from a failed step leaves the handler unchanged.
        return launch_fallback_scaffold(call.app(), pool, home_project_id, challenge).to_json();
    });
}

}  // namespace pelko::launch_scaffold
