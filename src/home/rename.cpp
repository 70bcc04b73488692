#include <algorithm>
#include <filesystem>

#include "agent/manager.hpp"
#include "channels/storage.hpp"
#include "cloud_channels/cloud_channels.hpp"
#include "engines/session_dirs.hpp"
#include "formats/wiki.hpp"
#include "home/contexts.hpp"
#include "home/home_projects.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "wiki/relocate.hpp"
#include "workspace/workspace.hpp"

namespace pelko::home {

namespace {

namespace fs = std::filesystem;

struct StoredName {
    std::string name;
    std::string project_uid;
    std::string workspace_id;
};

StoredName stored_name(const db::Pool& pool, const std::string& home_project_id) {
    db::Result row =
        pool.acquire()->exec(R"(select name, project_uid, workspace_id from home_projects where id = $1)",
                             {db::param(home_project_id)});
    if (row.rows() == 0) throw Error(workspace::home_project_not_found(home_project_id));
    return {row.text(0, 0), row.text(0, 1), row.text(0, 2)};
}

// Every ref of any home project at the old folder or below it in the storage project now names
// the same place under the new folder; a sibling whose name only begins with the old one stays.
// Answers the home projects whose refs changed, one per changed ref.
std::vector<std::string> repoint_refs(const db::Pool& pool, const std::string& storage_project_id,
                                      const std::string& old_folder, const std::string& new_folder) {
    static constexpr std::string_view SQL =
        R"(update project_contexts set rel_path = $3 || substring(rel_path from char_length($2::text) + 1) where project_id = $1 and (rel_path = $2 or rel_path like $2 || '/%') returning home_project_id)";
    db::Result changed = pool.acquire()->exec(
        SQL, {db::param(storage_project_id), db::param(old_folder), db::param(new_folder)});
    return db::first_column_texts(changed);
}

// The engines keep their sessions by folder path, and a live session still works in the old one.
void follow_folder(const db::Pool& pool, const std::string& home_project_id, const fs::path& old_path,
                   const fs::path& new_path) {
    agent::migrate_engine_session_dirs(old_path, new_path);
    agent::shutdown_project_sessions(pool, home_project_id);
}

// Moves the home project's folder when it exists. Once the folder stands under its new name, a
// failed index rebuild must not fail the rename: the stored name has to follow the folder, or
// the next lookup would name a folder that is gone.
void move_home_folder(const db::Pool& pool, const channels::WikiProject& storage,
                      const std::string& old_folder, const std::string& new_folder) {
    if (!fs::is_directory(storage.root / old_folder)) return;
    try {
        wiki::move_folder(pool, storage.id, old_folder, new_folder);
    } catch (const std::exception& e) {
        std::error_code error;
        const bool moved = !fs::exists(storage.root / old_folder, error) &&
                           fs::is_directory(storage.root / new_folder, error);
        if (!moved) throw;
        log::to_stderr("warning: rebuild the index after moving " + json::debug_quote(old_folder) + " to " +
                       json::debug_quote(new_folder) + " failed: " + std::string(e.what()));
    }
}

}  // namespace

HomeProject rename_home_project(const db::Pool& pool, const std::string& home_project_id,
                                const std::string& new_name) {
    static constexpr std::string_view STORE =
        R"(update home_projects set name = $2 where id = $1 returning id, workspace_id, name, project_uid, channel_id, last_opened_at, visibility, coalesce((select c.project_uid = 'org-general' from channel_cache c where c.id = home_projects.channel_id), false) as is_org_general)";
    const StoredName current = stored_name(pool, home_project_id);
    const std::string old_folder =
        wiki::home_project_slug(current.name, current.project_uid, home_project_id);
    const std::string new_folder = wiki::home_project_slug(new_name, current.project_uid, home_project_id);

    std::optional<channels::WikiProject> storage;
    std::vector<std::string> touched;
    if (old_folder != new_folder) {
        // Another home project's folder is its own, whether or not anything stands in it yet.
        const std::vector<std::string> taken =
            taken_folder_names(pool, current.workspace_id, home_project_id);
        if (std::find(taken.begin(), taken.end(), new_folder) != taken.end())
            throw Error("a folder named '" + new_folder + "' already belongs to another project");
        storage = channels::wiki_project_for_home_project(pool, home_project_id);
        move_home_folder(pool, *storage, old_folder, new_folder);
        touched = repoint_refs(pool, storage->id, old_folder, new_folder);
    }
    db::Result stored = pool.acquire()->exec(STORE, {db::param(home_project_id), db::param(new_name)});
    if (stored.rows() == 0) throw Error(workspace::home_project_not_found(home_project_id));
    const HomeProject renamed = HomeProject::from_row(stored, 0);
    if (storage) follow_folder(pool, home_project_id, storage->root / old_folder, storage->root / new_folder);

    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (const std::string& pushed : touched) {
        try {
            push_context_refs(pool, pushed);
        } catch (const std::exception& e) {
            log::to_stderr("warning: push context refs for " + pushed + " after rename failed: " + e.what());
        }
    }
    if (renamed.channel_id) {
        const cloud::JsonBody body(nlohmann::json{{"title", new_name}});
        try {
            cloud_channels::require_cloud_org_of_home_project(pool, home_project_id);
            cloud_channels::cloud_call(
                "PUT", "/channels/" + cloud::encode_path_segment(*renamed.channel_id) + "/title", &body);
        } catch (const std::exception& e) {
            log::to_stderr("warning: cloud rename for " + json::debug_quote(new_name) +
                           " failed: " + full_message(e));
        }
    }
    return renamed;
}

void converge_project_name(const db::Pool& pool, const std::string& home_project_id,
                           const std::string& new_name) {
    const StoredName current = stored_name(pool, home_project_id);
    if (current.name == new_name) return;
    const std::string old_folder =
        wiki::home_project_slug(current.name, current.project_uid, home_project_id);
    const std::string new_folder = wiki::home_project_slug(new_name, current.project_uid, home_project_id);
    std::optional<channels::WikiProject> storage;
    if (old_folder != new_folder) {
        try {
            storage = channels::wiki_project_for_home_project(pool, home_project_id);
        } catch (const std::exception&) {
            // Without its storage project there is no folder to follow; the name still follows.
        }
    }
    if (storage) repoint_refs(pool, storage->id, old_folder, new_folder);
    pool.acquire()->exec(R"(update home_projects set name = $2 where id = $1)",
                         {db::param(home_project_id), db::param(new_name)});
    if (storage) follow_folder(pool, home_project_id, storage->root / old_folder, storage->root / new_folder);
}

}  // namespace pelko::home
