#include "channels/storage.hpp"

#include "cloud_channels/cloud_channels.hpp"
#include "spaces/spaces.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "workspace/workspace.hpp"

namespace pelko::channels {

namespace {

// The project row, or none when the lookup fails for any reason: a missing row and a failed
// read both only mean the slower way must be taken.
std::optional<workspace::Project> local_project(const db::Pool& pool, const std::string& project_id) {
    try {
        return workspace::get_project(pool, project_id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

WikiProject located(const db::Pool& pool, const std::string& workspace_id,
                    const workspace::Project& project) {
    const workspace::Workspace workspace = workspace::get_workspace(pool, workspace_id);
    return WikiProject{project.id, project.name, workspace::project_root(workspace, project)};
}

std::string kept_elsewhere(const std::string& workspace_name) {
    return "This project's storage space is kept in another workspace on this machine, \"" + workspace_name +
           "\", and a storage space is set up in one workspace only. Open this project from \"" +
           workspace_name + "\" to use its storage.";
}

// The sentence of a failed step with the failure's whole chain in parentheses.
Error storage_failure(const std::string& sentence, const std::exception& cause) {
    return Error(sentence + " (" + full_message(cause) + ")");
}

}  // namespace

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
    if (home.rows() == 0) throw Error(workspace::home_project_not_found(home_project_id));
    const std::string workspace_id = home.text(0, 0);
    const std::optional<std::string> channel_id = home.get(0, 1);
    constexpr const char* NOT_HERE =
        "This project's storage space is not available on this machine yet. Try again in a moment.";
    // A project of another workspace lies under that workspace's root: joined to this one's it
    // would name a folder outside every repository and unwatched, so it never answers. Waiting
    // would not change that, so the user is told where the Space is instead.
    const auto own_project = [&](const std::string& space) -> std::optional<workspace::Project> {
        std::optional<workspace::Project> project = local_project(pool, space);
        if (project && project->workspace_id != workspace_id)
            throw Error(kept_elsewhere(workspace::get_workspace(pool, project->workspace_id).name));
        return project;
    };

    std::optional<std::string> space = channel_id ? cached_space_id(pool, *channel_id) : std::nullopt;
    if (space) {
        if (std::optional<workspace::Project> project = own_project(*space))
            return located(pool, workspace_id, *project);
    } else {
        // Unbound, or bound to a channel whose Space the cache does not know: only the cloud
        // can say which channel and which Space this home project has.
        std::string ensured;
        try {
            ensured = cloud_channels::ensure_project_channel_for_home(pool, home_project_id).id;
        } catch (const std::exception& e) {
            throw storage_failure(
                "This project's storage space is not ready. Tavlin could not finish setting it up. Try "
                "again in a moment.",
                e);
        }
        space = cached_space_id(pool, ensured);
        if (!space)
            throw Error("This project's channel has no storage space anchored yet. Try again in a moment.");
    }

    if (!own_project(*space)) {
        try {
            // The Spaces are listed with the signed-in session, which must be this workspace's.
            cloud_channels::require_cloud_org(cloud_channels::workspace_org_id(pool, workspace_id));
            spaces::materialize_space_by_id(pool, workspace_id, *space);
        } catch (const std::exception& e) {
            throw storage_failure(
                "This project's storage space could not be set up on this machine. Check your connection "
                "and try again.",
                e);
        }
    }
    // Mirroring succeeds without a project when the Space is not among the user's Spaces.
    std::optional<workspace::Project> project = own_project(*space);
    if (!project) throw Error(NOT_HERE);
    return located(pool, workspace_id, *project);
}

WikiProject wiki_project(const db::Pool& pool, const std::string& channel_id) {
    db::Result home = pool.acquire()->exec(
        R"(select hp.id from channels c join home_projects hp on hp.id = c.home_project_id where c.id = $1)",
        {db::param(channel_id)});
    if (home.rows() == 0) throw Error(workspace::channel_not_found(channel_id));
    return wiki_project_for_home_project(pool, home.text(0, 0));
}

WikiProject wiki_project_for_workspace(const db::Pool& pool, const std::string& workspace_id) {
    const workspace::Workspace workspace = workspace::get_workspace(pool, workspace_id);
    const workspace::Project project =
        workspace::ensure_project(pool, workspace_id, workspace::PERSONAL_NAME, workspace::PERSONAL_SLUG);
    return WikiProject{project.id, project.name, workspace::project_root(workspace, project)};
}

}  // namespace pelko::channels
