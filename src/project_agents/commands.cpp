/*
 * Registers the IPC commands for the project agent and joins them to the functions of this
 * namespace. A handler decodes its arguments, calls one of those functions and turns the answer
 * into a JSON value or null. Handlers hold no state; those that touch the database take the pool
 * from the application state. Exceptions leave a handler as they are, except those of the refresh
 * in project_agent_config.
 */
#include "project_agents/commands.hpp"

#include <cstdint>
#include <vector>

#include "core/state.hpp"
#include "project_agents/cloud_project_agents.hpp"
#include "util/json.hpp"

namespace pelko::json::detail {

// Makes call.arg<ConfigPatch> work, so it has to stand above the first use of that call below.
template <>
struct Reader<cloud_project_agents::ConfigPatch> {
    static cloud_project_agents::ConfigPatch read(const Json& value) {
        return cloud_project_agents::ConfigPatch::from_json(value);
    }
};

}  // namespace pelko::json::detail

namespace pelko::cloud_project_agents {

namespace {

using ipc::Call;
using ipc::Mode;
using ipc::Value;

const db::Pool& pool_of(const Call& call) { return call.state<AppState>("state")->pool; }

std::string home_project_of(const Call& call) { return call.arg<json::Uuid>("homeProjectId").text; }

// None becomes JSON null, while an empty text stays an empty string.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

}  // namespace

void register_commands(ipc::Registry& registry) {
    registry.add("project_agent_status", Mode::Async, [](Call& call) {
        const std::string home_project_id = home_project_of(call);
        return Value(agent_status(pool_of(call), home_project_id));
    });
    registry.add("project_agent_config", Mode::Async, [](Call& call) {
        const std::string home_project_id = home_project_of(call);
        const db::Pool& pool = pool_of(call);
        try {
            fetch_config(pool, home_project_id);
        } catch (const std::exception&) {
            // The refresh only brings the cache up to date where it can; offline, the cached row
            // (or the default config) is the answer.
        }
        // The row is read again instead of using fetch_config's answer, so success and failure
        // share one path, and config_or_default does not throw.
        return config_or_default(pool, home_project_id).to_json();
    });
    registry.add("project_agent_config_update", Mode::Async, [](Call& call) {
        const std::string home_project_id = home_project_of(call);
        const ConfigPatch patch = call.arg<ConfigPatch>("patch");
        return update_config(pool_of(call), home_project_id, patch).to_json();
    });
    registry.add("project_agent_avatar_upload", Mode::Async, [](Call& call) {
        const std::string home_project_id = home_project_of(call);
        const std::vector<std::uint8_t> data = call.arg<std::vector<std::uint8_t>>("data");
        const std::string content_type = call.arg<std::string>("contentType");
        // The string is only a byte container here: the range constructor copies zero bytes too,
        // so image data is not cut short.
        upload_avatar(pool_of(call), home_project_id, std::string(data.begin(), data.end()), content_type);
        return Value();
    });
    registry.add("project_agent_avatar_remove", Mode::Async, [](Call& call) {
        remove_avatar(pool_of(call), home_project_of(call));
        return Value();
    });
    registry.add("project_agent_avatar", Mode::Async, [](Call& call) {
        const std::string home_project_id = home_project_of(call);
        return optional_text(avatar_data_url(pool_of(call), home_project_id));
    });
    registry.add("project_agent_avatar_by_space", Mode::Async, [](Call& call) {
        // This command needs neither the pool nor a home project id, because the two keys go
        // straight to the lookup.
        const std::string space_project_id = call.arg<std::string>("spaceProjectId");
        const std::string project_uid = call.arg<std::string>("projectUid");
        return optional_text(avatar_data_url_by_space(space_project_id, project_uid));
    });
}

}  // namespace pelko::cloud_project_agents
