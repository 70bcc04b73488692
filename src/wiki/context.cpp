#include "wiki/context.hpp"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "identity/auth.hpp"
#include "identity/identity.hpp"
#include "index/reseed.hpp"
#include "index/source.hpp"
#include "index/watch.hpp"
#include "team/spaces.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "workspace/workspace.hpp"

namespace pelko::wiki {

namespace {

std::optional<workspace::Workspace> oldest_workspace(const db::Pool& pool,
                                                     const std::string& organization_id) {
    static constexpr std::string_view SQL =
        R"(select id, organization_id, name, root_path from workspaces where organization_id = $1 order by created_at)";
    db::Lease connection = pool.acquire();
    db::Result result = connection->exec(SQL, {db::param(organization_id)});
    if (result.rows() == 0) return std::nullopt;
    return workspace::workspace_from_row(result, 0);
}

workspace::Workspace create_workspace(const db::Pool& pool, const std::string& organization_id) {
    // Concurrent first openings meet at the unique root path; the conflict clause makes the
    // later insert return the row the earlier one wrote.
    static constexpr std::string_view SQL =
        R"(insert into workspaces (organization_id, name, root_path) values ($1, $2, $3) on conflict (root_path) do update set root_path = excluded.root_path returning id, organization_id, name, root_path)";
    std::filesystem::path root = paths::workspace_base() / organization_id;
    // The folder comes first, so a folder that cannot be made leaves no row behind.
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (error) throw Error(error.message());
    db::Lease connection = pool.acquire();
    db::Result result = db::naming_violations(
        {{"workspaces_organization_id_fkey", workspace::organization_not_found(organization_id)}}, [&] {
            return connection->exec(SQL, {db::param(organization_id), db::param("Workspace"),
                                          db::param(unicode::decode_lossy(root.string()))});
        });
    return workspace::workspace_from_row(result, 0);
}

std::optional<workspace::Project> personal_project(const db::Pool& pool, const std::string& workspace_id) {
    static constexpr std::string_view SQL =
        R"(select id, workspace_id, name, slug, mode, root_path, space_kind from projects where workspace_id = $1 and slug = 'personal')";
    db::Lease connection = pool.acquire();
    db::Result result = connection->exec(SQL, {db::param(workspace_id)});
    if (result.rows() == 0) return std::nullopt;
    return workspace::project_from_row(result, 0);
}

std::vector<WorkspaceSeed>& workspace_seeds() {
    static std::vector<WorkspaceSeed> seeds;
    return seeds;
}

// The watcher commits every change as the current user, so an opening makes sure there is
// one first: an account signed in moments ago gets its row now. Without any user the
// opening fails, where it would answer with no watcher behind it.
void ensure_author(const db::Pool& pool) {
    if (!identity::ensure_current_user(pool)) {
        throw Error("cannot open the workspace: there is no user to author its changes (sign in first)");
    }
}

// The part of an opening after its records: the watcher, waited for, and the passes that run
// on every opening, launched without waiting.
void open_workspace(App& app, const db::Pool& background_pool, const std::string& workspace_id) {
    try {
        watcher::ensure_watcher(app, background_pool, workspace_id);
    } catch (const std::exception& e) {
        log::to_stderr("warning: workspace watcher not started: " + full_message(e));
    }
    runtime::spawn(
        [&app, background_pool, workspace_id] { source::ensure_all(app, background_pool, workspace_id); });
    runtime::spawn(
        [background_pool, workspace_id] { watcher::reseed_empty_indexes(background_pool, workspace_id); });
}

}  // namespace

void add_workspace_seed(WorkspaceSeed seed) { workspace_seeds().push_back(std::move(seed)); }

WikiContext ensure_context(const db::Pool& pool, const std::string& organization_id) {
    std::optional<workspace::Workspace> found = oldest_workspace(pool, organization_id);
    workspace::Workspace workspace = found ? *found : create_workspace(pool, organization_id);
    workspace::Project project = resolve_wiki_project(pool, workspace);
    for (const WorkspaceSeed& seed : workspace_seeds()) seed(pool, workspace.id);
    return WikiContext{workspace.id, project.id, project.name};
}

workspace::Project resolve_wiki_project(const db::Pool& pool, const workspace::Workspace& workspace) {
    std::optional<workspace::Project> project = personal_project(pool, workspace.id);
    if (!project) {
        project =
            workspace::ensure_project(pool, workspace.id, workspace::PERSONAL_NAME, workspace::PERSONAL_SLUG);
        register_as_personal(pool, *project);
    } else if (project->space_kind != "personal") {
        // Until the cloud agrees, every opening asks again.
        register_as_personal(pool, *project);
    }
    return *project;
}

std::optional<workspace::Project> personal_space_project(const db::Pool& pool,
                                                         const std::string& workspace_id) {
    db::Result result = pool.acquire()->exec(
        R"(select id, workspace_id, name, slug, mode, root_path, space_kind from projects
           where workspace_id = $1 and space_kind = 'personal' limit 1)",
        {db::param(workspace_id)});
    if (result.rows() == 0) return std::nullopt;
    return workspace::project_from_row(result, 0);
}

void register_as_personal(const db::Pool& pool, const workspace::Project& project) {
    team::Space space;
    try {
        space = team::adopt_personal_space(project.id, workspace::PERSONAL_NAME);
    } catch (const std::exception& e) {
        log::to_stderr("warning: adopt Personal space failed: " + full_message(e));
        return;
    }
    if (space.project_id != project.id) {
        // The user's Personal space lives in another project; binding this one would split
        // the user's wiki in two, so the local row stays as it is.
        log::to_stderr("warning: local wiki " + project.id + " is not the user's Personal " +
                       space.project_id + " \u2014 reset this machine to adopt the shared state");
        return;
    }
    try {
        workspace::set_project_space(pool, project.id, "personal", std::nullopt);
    } catch (const std::exception&) {
        // Left unmarked, the project is offered again at the next opening.
    }
}

WikiContext ensure_wiki_context(App& app, const db::Pool& main_pool, const db::Pool& background_pool,
                                const std::string& organization_id) {
    ensure_author(main_pool);
    WikiContext context = ensure_context(main_pool, organization_id);
    open_workspace(app, background_pool, context.workspace_id);
    return context;
}

void open_session_workspace(App& app, const db::Pool& main_pool, const db::Pool& background_pool) {
    std::optional<std::string> organization = auth::session_workos_org_id();
    if (!organization) return;
    std::optional<std::string> workspace_id = workspace::find_local_workspace_id(main_pool, *organization);
    if (!workspace_id) return;
    ensure_author(main_pool);
    open_workspace(app, background_pool, *workspace_id);
}

void catch_up_other_workspaces(App& app, const db::Pool& background_pool) {
    static constexpr std::string_view SQL = R"(select id from workspaces order by created_at, id)";
    const std::vector<std::string> ids = db::first_column_texts(background_pool.acquire()->exec(SQL));
    std::shared_ptr<watcher::WatcherRegistry> registry = app.try_state<watcher::WatcherRegistry>();
    for (const std::string& id : ids) {
        if (registry && registry->contains(id)) continue;
        log::best_effort("pelko_lib::wiki", "catch up workspace " + id, [&] {
            watcher::reconcile_workspace(app, background_pool, workspace::get_workspace(background_pool, id));
        });
    }
}

}  // namespace pelko::wiki
