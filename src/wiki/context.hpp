#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/app.hpp"
#include "core/db.hpp"
#include "core/ipc.hpp"
#include "util/record.hpp"
#include "workspace/workspace.hpp"

// Opening an organisation's workspace: the workspace with its folder, the user's Personal
// project and what the areas above seed in it (the home project "general"), then the
// workspace's watcher and the start-up passes over its index. Every step is idempotent, since
// the front end opens the workspace from several views at once and again later.
namespace pelko::wiki {

// The answer of an opening.
struct WikiContext {
    std::string workspace_id;
    std::string project_id;    // the Personal project
    std::string project_name;  // its stored name

    static constexpr std::string_view NAME = "WikiContext";
    static constexpr auto FIELDS = std::tuple{
        record::field("workspace_id", &WikiContext::workspace_id),
        record::field("project_id", &WikiContext::project_id),
        record::field("project_name", &WikiContext::project_name),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// What an area above the wiki makes sure of in every opened workspace (the home area seeds
// its "general" home project). Registered at start-up and run in the order registered, after
// the Personal project; a seed reports its own failures and never throws.
using WorkspaceSeed = std::function<void(const db::Pool& pool, const std::string& workspace_id)>;
void add_workspace_seed(WorkspaceSeed seed);

// Makes sure of the organisation's workspace (its oldest one, created with its folder below
// the workspace base when there is none), its Personal project and the registered seeds.
// Throws the database or folder error.
WikiContext ensure_context(const db::Pool& pool, const std::string& organization_id);

// The workspace's Personal project, created with its folder and repository when missing, and
// offered to the cloud as the user's Personal space while it is not marked as one.
workspace::Project resolve_wiki_project(const db::Pool& pool, const workspace::Workspace& workspace);

// The workspace's project with space kind 'personal', if any.
std::optional<workspace::Project> personal_space_project(const db::Pool& pool,
                                                         const std::string& workspace_id);

// Asks the cloud to adopt the project as the user's Personal space and marks its `space_kind`
// 'personal' when the cloud agrees. Best effort: failures and a disagreeing cloud are warnings
// on standard error, never errors.
void register_as_personal(const db::Pool& pool, const workspace::Project& project);

// The whole opening: the author (ensure_current_user; without one the opening throws
// Error before any work), ensure_context on the main pool, then, on the background pool, the
// workspace's watcher (a failure is a warning), and the referenced-source pass and the
// re-seed of empty indexes as detached tasks. The app must outlive those tasks.
WikiContext ensure_wiki_context(App& app, const db::Pool& main_pool, const db::Pool& background_pool,
                                const std::string& organization_id);

// The opening's watcher and passes at start-up, so that what changed while the program was
// stopped is committed without waiting for a client: for the workspace the stored session's
// organisation already has on this machine, after making sure of its author as the opening
// does. Creates no workspace or project; without a stored session, an organisation or a known
// workspace it does nothing. Throws the session store's, the database's or the author's error.
// The app must outlive the tasks it launches.
void open_session_workspace(App& app, const db::Pool& main_pool, const db::Pool& background_pool);

// The catch-up of every other workspace on this machine at start-up, those of organisations
// other than the session's among them: what changed in them while the program was stopped is
// committed now, not once a client opens them. A workspace whose watcher runs already had its
// catch-up from its opening. Each failure is logged; the app must outlive the call.
void catch_up_other_workspaces(App& app, const db::Pool& background_pool);

}  // namespace pelko::wiki
