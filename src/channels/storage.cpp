#include "channels/storage.hpp"

#include "util/error.hpp"
#include "util/json.hpp"
#include "workspace/workspace.hpp"

namespace pelko::channels {

std::optional<std::string> cached_space_id(const db::Pool& pool, const std::string& channel_id) {
    db::Result result = pool.acquire()->exec(R"(select space_project_id from channel_cache where id = $1)",
                                             {db::param(channel_id)});
    if (result.rows() == 0) return std::nullopt;
    std::optional<std::string> space = result.get(0, 0);
    if (!space || !json::is_hyphenated_uuid(*space)) return std::nullopt;
    for (char& c : *space) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return space;
}

WikiProject wiki_project_for_home_project(const db::Pool& pool, const std::string& home_project_id) {
    db::Result home = pool.acquire()->exec(
        R"(select workspace_id, channel_id from home_projects where id = $1)", {db::param(home_project_id)});
    if (home.rows() == 0) throw Error(db::ROW_NOT_FOUND);
    const std::string workspace_id = home.text(0, 0);
    const std::optional<std::string> channel_id = home.get(0, 1);

    // Binding the cloud channel and materialising its Space need the cloud service; until they
    // have happened the home project has no storage here.
    const std::optional<std::string> space = channel_id ? cached_space_id(pool, *channel_id) : std::nullopt;
    if (!space)
        throw Error("This project's channel has no storage space anchored yet. Try again in a moment.");
    workspace::Project project;
    try {
        project = workspace::get_project(pool, *space);
    } catch (const std::exception&) {
        throw Error(
            "This project's storage space is not available on this machine yet. Try again in a moment.");
    }
    const workspace::Workspace workspace = workspace::get_workspace(pool, workspace_id);
    return WikiProject{project.id, project.name, workspace::project_root(workspace, project)};
}

}  // namespace pelko::channels
