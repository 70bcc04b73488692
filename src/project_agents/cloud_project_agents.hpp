#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/db.hpp"

// The project agent of each home project: its name, avatar flag and the engine, model and
// mode its new sessions start with, kept in `project_agent_cache` so that session start-up
// reads it without the network.
namespace pelko::cloud_project_agents {

// One row of the cache; a default that is none means "no pick".
struct ProjectAgentConfig {
    std::string home_project_id;
    std::string name;
    bool has_avatar = false;
    std::optional<std::string> default_driver;
    std::optional<std::string> default_model;
    std::optional<std::string> default_mode;

    nlohmann::ordered_json to_json() const;
};

// The home project's row, or none when it has none; database errors are thrown.
std::optional<ProjectAgentConfig> cached_config(const db::Pool& pool, const std::string& home_project_id);

}  // namespace pelko::cloud_project_agents
