/*
 * Binds three Inbox calls to the queries of inbox.hpp: each handler reads its arguments by name,
 * takes the pool from shared state and returns the result as JSON, keeping nothing between calls.
 */
#include "inbox/commands.hpp"

#include "agent/manager.hpp"
#include "core/state.hpp"
#include "inbox/inbox.hpp"
#include "util/json.hpp"

namespace pelko::inbox {

void register_commands(ipc::Registry& registry) {
    using ipc::Call;
    using ipc::Mode;

    registry.add("inbox_attention", Mode::Async, [](Call& call) -> ipc::Value {
        const std::string workspace_id = call.arg<json::Uuid>("workspaceId").text;
        const db::Pool& pool = call.state<AppState>("state")->pool;
        // Taken before the queries: the session map's lock is never held across a query.
        const std::vector<std::string> live = call.state<agent::AgentManager>("manager")->live_thread_ids();
        // `live` can lag behind the rows, since a session may start or end after the ids were
        // listed.
        return snapshot(pool, workspace_id, live);
    });
    registry.add("inbox_agent_history", Mode::Async, [](Call& call) -> ipc::Value {
        const std::string workspace_id = call.arg<json::Uuid>("workspaceId").text;
        // To page back, a caller passes the smallest eventId it holds: after 90 to 41, beforeId 41
        // gives 40 and below.
        const std::optional<std::int64_t> before_id = call.opt_arg<std::int64_t>("beforeId");
        const std::optional<std::int64_t> limit = call.opt_arg<std::int64_t>("limit");
        return json::array_of(
            agent_history(call.state<AppState>("state")->pool, workspace_id, before_id, limit));
    });
    registry.add("inbox_dismiss_error", Mode::Async, [](Call& call) -> ipc::Value {
        const std::string thread_id = call.arg<std::string>("threadId");
        // Repeating this is harmless, as only a thread in 'error' changes.
        dismiss_error(call.state<agent::AgentManager>("manager")->pool(), thread_id);
        return nullptr;
    });
}

}  // namespace pelko::inbox
