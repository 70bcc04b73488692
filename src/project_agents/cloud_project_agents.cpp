#include "project_agents/cloud_project_agents.hpp"

#include "util/json.hpp"

namespace pelko::cloud_project_agents {

nlohmann::ordered_json ProjectAgentConfig::to_json() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["homeProjectId"] = home_project_id;
    json["name"] = name;
    json["hasAvatar"] = has_avatar;
    json["defaultDriver"] = json::or_null(default_driver);
    json["defaultModel"] = json::or_null(default_model);
    json["defaultMode"] = json::or_null(default_mode);
    return json;
}

std::optional<ProjectAgentConfig> cached_config(const db::Pool& pool, const std::string& home_project_id) {
    static constexpr std::string_view SQL =
        R"(select home_project_id, name, has_avatar, default_driver, default_model, default_mode from project_agent_cache where home_project_id = $1)";
    db::Result result = pool.acquire()->exec(SQL, {db::param(home_project_id)});
    if (result.rows() == 0) return std::nullopt;
    ProjectAgentConfig config;
    config.home_project_id = result.text(0, "home_project_id");
    config.name = result.text(0, "name");
    config.has_avatar = result.boolean(0, 2);
    config.default_driver = result.get(0, "default_driver");
    config.default_model = result.get(0, "default_model");
    config.default_mode = result.get(0, "default_mode");
    return config;
}

}  // namespace pelko::cloud_project_agents
