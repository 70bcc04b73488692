#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/app.hpp"
#include "core/db.hpp"
#include "core/ipc.hpp"

namespace pelko::workspace {

// The workspace and project commands and the file listing of a project.
void register_commands(ipc::Registry& registry);

// What three of those commands answer is held by areas above the registry (the index, the
// wiki, the Spaces), which register their part at start-up. A part left unregistered answers
// as if there were nothing: no files, no files read, no Spaces.
struct ProjectContent {
    // `list_files`: the project's index rows in path order, as records.
    std::function<nlohmann::ordered_json(const db::Pool& pool, const std::string& project_id)> list_files;
    // `rescan_workspace_files`, per managed project: its full re-index, giving the number of
    // files read from its head commit.
    std::function<std::size_t(const db::Pool& pool, const std::string& project_id)> reindex;
    // `reconcile_spaces`: the workspace's Space projects brought in line with the cloud's
    // Spaces, giving those Spaces as records.
    std::function<nlohmann::ordered_json(App* app, const db::Pool& pool, const std::string& workspace_id,
                                         const std::string& wiki_project_id)>
        reconcile_spaces;
};
void set_project_content(ProjectContent content);

}  // namespace pelko::workspace
