/*
 * Binds the tool server command names to handlers that read their arguments from the call, pass
 * them to the registry, discovery or OAuth functions and turn the result into JSON. The handlers
 * capture nothing: each fetches the database pool from the application state through its own call.
 * Commands with nothing to report answer null, so their failures show only as thrown errors.
 */
#include "mcp/commands.hpp"

#include "core/state.hpp"
#include "identity/identity.hpp"
#include "mcp/discovery.hpp"
#include "mcp/mcp.hpp"
#include "mcp/oauth.hpp"
#include "util/json.hpp"

namespace pelko::mcp {

namespace {

const db::Pool& pool_of(ipc::Call& call) { return call.state<AppState>("state")->pool; }

// Takes the argument as plain JSON first, so that a record that does not read is reported as
// invalid arguments naming both "input" and the command. Only json::ReadError is reworded; other
// exceptions pass through.
McpServerInput input_arg(ipc::Call& call) {
    const nlohmann::json value = call.arg<nlohmann::json>("input");
    try {
        return McpServerInput::from_json(value);
    } catch (const json::ReadError& e) {
        throw Error(ipc::invalid_args("input", call.command(), e.message()));
    }
}

// A failed lookup of the signed-in user only leaves the server without a recorded creator.
std::optional<std::string> creator(const db::Pool& pool) {
    try {
        if (auto user = identity::current_user(pool)) return user->id;
    } catch (const std::exception&) {
    }
    // Reached both when nobody is signed in and when the lookup threw; the caller cannot tell the
    // two apart.
    return std::nullopt;
}

}  // namespace

void register_commands(ipc::Registry& registry) {
    registry.add("mcp_list", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string workspace_id = call.arg<json::Uuid>("workspaceId").text;
        // Starts as an array, so a workspace without servers answers [] and not null.
        ipc::Value out = ipc::Value::array();
        for (const McpServerView& view : list(pool_of(call), workspace_id)) out.push_back(view.to_json());
        return out;
    });
    registry.add("mcp_create", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string workspace_id = call.arg<json::Uuid>("workspaceId").text;
        const McpServerInput input = input_arg(call);
        const db::Pool& pool = pool_of(call);
        // The new server starts switched on. The answer is the masked view, so secrets just
        // entered do not come back.
        return create(pool, workspace_id, input, creator(pool), Enabled::Yes).to_json();
    });
    registry.add("mcp_update", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string id = call.arg<json::Uuid>("id").text;
        const McpServerInput input = input_arg(call);
        return update(pool_of(call), id, input).to_json();
    });
    registry.add("mcp_delete", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        delete_server(pool_of(call), call.arg<json::Uuid>("id").text);
        return nullptr;
    });
    registry.add("mcp_set_enabled", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string id = call.arg<json::Uuid>("id").text;
        const bool enabled = call.arg<bool>("enabled");
        set_enabled(pool_of(call), id, enabled);
        return nullptr;
    });
    registry.add("mcp_scopes", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        return list_scopes(pool_of(call), call.arg<json::Uuid>("mcpServerId").text);
    });
    registry.add("mcp_set_scopes", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string id = call.arg<json::Uuid>("mcpServerId").text;
        std::vector<std::string> ids;
        for (const json::Uuid& project : call.arg<std::vector<json::Uuid>>("homeProjectIds"))
            ids.push_back(project.text);
        // The list replaces the earlier grants: with A and B stored, sending B and C leaves B and
        // C, and an empty list withdraws every project.
        set_scopes(pool_of(call), id, ids);
        return nullptr;
    });
    registry.add("mcp_discover", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string id = call.arg<json::Uuid>("id").text;
        try {
            // A failed listing comes back as a result with its status; the catch is for a server
            // that cannot be resolved or an outcome that cannot be recorded.
            return mcp_discovery::probe(pool_of(call), id, mcp_discovery::list_timeout()).to_json();
        } catch (const std::exception& e) {
            // The whole chain: "listing tools" alone would not tell the user what went wrong.
            throw Error(full_message(e));
        }
    });
    registry.add("mcp_set_tools", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string id = call.arg<json::Uuid>("id").text;
        const auto disabled = call.arg<std::vector<std::string>>("disabled");
        // Takes the full set of names switched off, so a name missing from the list counts as
        // switched on again.
        set_disabled_tools(pool_of(call), id, disabled);
        return nullptr;
    });
    registry.add("mcp_oauth_connect", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string id = call.arg<json::Uuid>("id").text;
        const db::Pool& pool = pool_of(call);
        // Where a sign-in stopped is only told by the whole chain.
        try {
            mcp_oauth::connect(pool, id);
        } catch (const std::exception& e) {
            throw Error(full_message(e));
        }
        return nullptr;
    });
    registry.add("mcp_oauth_disconnect", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        mcp_oauth::disconnect(pool_of(call), call.arg<json::Uuid>("id").text);
        return nullptr;
    });
}

}  // namespace pelko::mcp
