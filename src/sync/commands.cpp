/*
 * Binds the front end's sync commands to the functions of the sync module. Each handler reads its
 * arguments before it touches anything, passes the app's connection pool on where the work needs
 * the database, and shapes the answer as JSON. The handlers that use the pool are registered as
 * async, while the one that only queues a cycle runs in the main mode.
 */
#include "core/state.hpp"
#include "sync/sync.hpp"
#include "util/json.hpp"

namespace pelko::sync {

void register_commands(ipc::Registry& registry) {
    using ipc::Call;
    using ipc::Mode;

    // Only queues: the front end learns the outcome from "sync-state".
    registry.add("sync_now", Mode::Main, [](Call& call) {
        auto project_id = call.arg<json::Uuid>("projectId");
        request_sync_now(project_id.text, "ui");
        return ipc::Value(nullptr);
    });

    registry.add("sync_status", Mode::Async, [](Call& call) {
        auto project_id = call.arg<json::Uuid>("projectId");
        auto state = call.state<AppState>("state");
        return ipc::Value(status(state->pool, project_id.text).to_json());
    });

    registry.add("list_conflicts", Mode::Async, [](Call& call) {
        auto project_id = call.arg<json::Uuid>("projectId");
        auto state = call.state<AppState>("state");
        // Starts as an explicit empty array, since a default JSON value is null and a project
        // without conflicts must answer [].
        nlohmann::ordered_json paths = nlohmann::ordered_json::array();
        for (std::string& path : list_conflicts(state->pool, project_id.text))
            paths.push_back(std::move(path));
        return ipc::Value(std::move(paths));
    });

    registry.add("conflict_versions", Mode::Async, [](Call& call) {
        auto project_id = call.arg<json::Uuid>("projectId");
        auto rel_path = call.arg<std::string>("relPath");
        auto state = call.state<AppState>("state");
        return ipc::Value(conflict_versions(state->pool, project_id.text, rel_path).to_json());
    });

    registry.add("resolve_conflict", Mode::Async, [](Call& call) {
        auto project_id = call.arg<json::Uuid>("projectId");
        auto rel_path = call.arg<std::string>("relPath");
        auto resolution = call.arg<std::string>("resolution");
        // Optional here because only the "merged" resolution needs it: resolve_conflict throws
        // when it is absent for that one and ignores it for the others.
        auto merged = call.opt_arg<std::string>("merged");
        auto state = call.state<AppState>("state");
        resolve_conflict(state->pool, project_id.text, rel_path, resolution, merged);
        return ipc::Value(nullptr);
    });
}

}  // namespace pelko::sync
