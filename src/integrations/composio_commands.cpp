#include "integrations/composio_commands.hpp"

#include "capability_table/capabilities.hpp"
#include "core/state.hpp"
#include "integrations/composio.hpp"

namespace pelko::composio {

namespace {

using ipc::Call;
using ipc::Mode;
using ipc::Value;

using Fields = std::map<std::string, json::Json>;

db::Pool pool_of(const Call& call) { return call.state<AppState>("state")->pool; }

}  // namespace

void register_commands(ipc::Registry& registry) {
    registry.add("composio_catalog", Mode::Async, [](Call&) { return json::array_of(catalog()); });
    registry.add("composio_connections", Mode::Async, [](Call&) { return json::array_of(connections()); });
    registry.add("composio_connect", Mode::Async, [](Call& call) {
        auto app_slug = call.arg<std::string>("appSlug");
        auto label = call.opt_arg<std::string>("label");
        auto fields = call.opt_arg<Fields>("fields").value_or(Fields{});
        return connect(app_slug, label, fields).to_json();
    });
    registry.add("composio_connect_info", Mode::Async,
                 [](Call& call) { return connect_info(call.arg<std::string>("slug")).to_json(); });
    registry.add("composio_connect_credential", Mode::Async, [](Call& call) {
        auto slug = call.arg<std::string>("slug");
        auto label = call.opt_arg<std::string>("label");
        auto fields = call.arg<Fields>("fields");
        return connect_credential(slug, label, fields).to_json();
    });
    registry.add("composio_set_enabled", Mode::Async, [](Call& call) {
        auto connection_id = call.arg<std::string>("connectionId");
        auto enabled = call.arg<bool>("enabled");
        set_enabled(connection_id, enabled);
        return Value(nullptr);
    });
    registry.add("composio_disconnect", Mode::Async, [](Call& call) {
        auto connection_id = call.arg<std::string>("connectionId");
        disconnect(pool_of(call), connection_id);
        return Value(nullptr);
    });
    registry.add("composio_rename", Mode::Async, [](Call& call) {
        auto connection_id = call.arg<std::string>("connectionId");
        auto label = call.arg<std::string>("label");
        rename(connection_id, label);
        return Value(nullptr);
    });
    registry.add("composio_set_default", Mode::Async, [](Call& call) {
        set_default(call.arg<std::string>("connectionId"));
        return Value(nullptr);
    });
    registry.add("composio_project_connection", Mode::Async, [](Call& call) {
        auto home_project_id = call.arg<json::Uuid>("homeProjectId").text;
        auto toolkit_slug = call.arg<std::string>("toolkitSlug");
        return Value(json::or_null(project_connection(pool_of(call), home_project_id, toolkit_slug)));
    });
    registry.add("composio_project_connections", Mode::Async, [](Call& call) {
        auto toolkit_slug = call.arg<std::string>("toolkitSlug");
        Value answer = Value::object();
        for (const auto& [home_project_id, connection_id] :
             project_connections_of(pool_of(call), toolkit_slug))
            answer[home_project_id] = connection_id;
        return answer;
    });
    registry.add("composio_set_project_connection", Mode::Async, [](Call& call) {
        auto home_project_id = call.arg<json::Uuid>("homeProjectId").text;
        auto toolkit_slug = call.arg<std::string>("toolkitSlug");
        auto connection_id = call.opt_arg<std::string>("connectionId");
        set_project_connection(pool_of(call), home_project_id, toolkit_slug, connection_id);
        return Value(nullptr);
    });
    registry.add("composio_tools", Mode::Async,
                 [](Call& call) { return json::array_of(tools(call.arg<std::string>("slug"))); });
    registry.add("composio_set_tools", Mode::Async, [](Call& call) {
        auto slug = call.arg<std::string>("slug");
        auto disabled = call.arg<std::vector<std::string>>("disabled");
        set_tool_prefs(slug, disabled);
        return Value(nullptr);
    });
    registry.add("composio_scopes", Mode::Async, [](Call& call) {
        return json::array_of(list_scopes(pool_of(call), call.arg<std::string>("appSlug")));
    });
    registry.add("composio_set_scopes", Mode::Async, [](Call& call) {
        auto app_slug = call.arg<std::string>("appSlug");
        std::vector<std::string> home_project_ids;
        for (json::Uuid& id : call.arg<std::vector<json::Uuid>>("homeProjectIds"))
            home_project_ids.push_back(std::move(id.text));
        capabilities::set_project_grants(pool_of(call), "app", app_slug, home_project_ids);
        return Value(nullptr);
    });
}

}  // namespace pelko::composio
