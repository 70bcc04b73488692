/*
 * Registers the IPC commands through which task requests arrive, each a small lambda that reads
 * its arguments by key and returns what the matching task function gives back. The project
 * commands first turn homeProjectId into a Space identity with a lookup on the pool held in
 * AppState, while the workspace ones skip that lookup. Bodies for create and update are rebuilt as
 * ordered JSON, and a project create also gets its project keys stamped on before it is passed on.
 */
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "templates/tasks.hpp"
#include "util/json.hpp"
#include "workspace/workspace.hpp"

namespace pelko::tasks {
namespace {

// The Space identity of the command's home project; nothing is sent for a local one.
workspace::SpaceProject space_project_of(const ipc::Call& call) {
    const std::string home_project_id = call.arg<json::Uuid>("homeProjectId").text;
    return workspace::resolve_space_project(call.state<AppState>("state")->pool, home_project_id);
}

const db::Pool& pool_of(const ipc::Call& call) { return call.state<AppState>("state")->pool; }

// The two JSON types are bridged through text, so the result is a separate copy. nlohmann::json
// keeps object keys sorted, so {"prompt":1,"name":2} comes out as name, prompt and not in the
// sender's order.
nlohmann::ordered_json ordered(const nlohmann::json& value) {
    return nlohmann::ordered_json::parse(value.dump());
}

}  // namespace

nlohmann::ordered_json task_body_for(const nlohmann::json& body, const workspace::SpaceProject& space) {
    // Only an object's members travel; anything else is dropped for the project keys alone.
    nlohmann::ordered_json out = body.is_object() ? ordered(body) : nlohmann::ordered_json::object();
    // Written after the body is copied, so a projectUid, projectId or projectName sent by the
    // caller is replaced by the resolved project's values. projectId takes the storage project id,
    // not the homeProjectId of the call.
    out["projectUid"] = space.project_uid;
    out["projectId"] = space.storage_project_id;
    out["projectName"] = space.name;
    return out;
}

void register_task_commands(ipc::Registry& registry) {
    using ipc::Call;
    using ipc::Mode;

    registry.add("tasks_list", Mode::Async,
                 [](Call& call) -> ipc::Value { return list(space_project_of(call).project_uid); });
    registry.add("tasks_create", Mode::Async, [](Call& call) -> ipc::Value {
        const nlohmann::json body = call.arg<nlohmann::json>("body");
        return create_checked(pool_of(call), task_body_for(body, space_project_of(call)));
    });
    registry.add("tasks_list_workspace", Mode::Async, [](Call&) -> ipc::Value { return list_workspace(); });
    // homeProjectId is not read here and no project keys are added; the body goes on as sent, even
    // when it is not an object.
    registry.add("tasks_create_workspace", Mode::Async, [](Call& call) -> ipc::Value {
        return create_checked(pool_of(call), ordered(call.arg<nlohmann::json>("body")));
    });
    registry.add("tasks_update", Mode::Async, [](Call& call) -> ipc::Value {
        const std::string id = call.arg<std::string>("id");
        return update(pool_of(call), id, ordered(call.arg<nlohmann::json>("body")));
    });
    registry.add("tasks_delete", Mode::Async,
                 [](Call& call) -> ipc::Value { return delete_task(call.arg<std::string>("id")); });
    registry.add("tasks_run_now", Mode::Async,
                 [](Call& call) -> ipc::Value { return run_now(call.arg<std::string>("id")); });
    registry.add("task_runs_list", Mode::Async,
                 [](Call& call) -> ipc::Value { return runs(call.arg<std::string>("taskId")); });
    registry.add("task_run_get", Mode::Async,
                 [](Call& call) -> ipc::Value { return run(call.arg<std::string>("runId")); });
    registry.add("task_webhook_reveal", Mode::Async,
                 [](Call& call) -> ipc::Value { return reveal_webhook(call.arg<std::string>("id")); });
    registry.add("task_webhook_rotate", Mode::Async,
                 [](Call& call) -> ipc::Value { return rotate_webhook(call.arg<std::string>("id")); });
    registry.add("composio_trigger_types", Mode::Async, [](Call& call) -> ipc::Value {
        return composio_trigger_types(call.arg<std::string>("toolkit"));
    });
    registry.add("composio_trigger_config", Mode::Async, [](Call& call) -> ipc::Value {
        return composio_trigger_config(call.arg<std::string>("slug"));
    });
}

}  // namespace pelko::tasks
