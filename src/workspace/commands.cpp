/*
 * Exposes the workspace and project operations to the front end as named commands. A handler
 * decodes its arguments, takes the database pool from the shared AppState and passes both to a
 * function in the unnamed namespace, whose records go back as JSON. Creating a workspace or
 * project prepares the disk first and inserts the row last. Re-indexing, Space reconciliation and
 * file listing go through function hooks kept in one process-wide ProjectContent, looked up when
 * the command runs, so set_project_content may be called before or after register_commands.
 */
#include "workspace/commands.hpp"

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "core/record_row.hpp"
#include "core/state.hpp"
#include "formats/relpath.hpp"
#include "identity/auth.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "workspace/repo.hpp"
#include "workspace/workspace.hpp"

namespace pelko::workspace {

namespace {

constexpr std::string_view TARGET = "pelko_lib::workspace";

// Registered once at start-up, before any other thread runs, and only read afterwards.
ProjectContent& project_content() {
    // Built on first use, so registration does not depend on the order in which other source
    // files' statics are initialised. No lock guards the object, which is why the start-up rule
    // above matters.
    static ProjectContent content;
    return content;
}

template <class T>
nlohmann::ordered_json records(const std::vector<T>& items) {
    // Starting from an explicit array makes an empty list answer []; a default-constructed JSON
    // value would be null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const T& item : items) list.push_back(item.to_json());
    return list;
}

// Creates missing parents too and accepts a folder that already exists, so creation can be
// repeated after a later step failed. The error carries only the system's text, without the path.
void create_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw Error(error.message());
}

Workspace create_workspace(const db::Pool& pool, const std::string& organization_id, const std::string& name,
                           const std::string& root_path) {
    static constexpr std::string_view SQL =
        R"(insert into workspaces (organization_id, name, root_path) values ($1, $2, $3) returning id, organization_id, name, root_path)";
    // A relative root would land wherever the program happens to run and be registered
    // under a path that means something else from every other working folder.
    if (!std::filesystem::path(root_path).is_absolute()) {
        throw Error("root path must be absolute: " + json::debug_quote(root_path));
    }
    // The folder comes before the row, so a workspace is registered only once its root exists. If
    // the insert then fails, the folder stays on disk.
    create_folder(root_path);
    db::Lease connection = pool.acquire();
    // An unknown organisation is detected by the insert's foreign key instead of a query
    // beforehand, which leaves no gap between check and insert. The key here must match the
    // constraint's name in the schema.
    db::Result result = db::naming_violations(
        {{"workspaces_organization_id_fkey", organization_not_found(organization_id)}}, [&] {
            return connection->exec(SQL, {db::param(organization_id), db::param(name), db::param(root_path)});
        });
    return workspace_from_row(result, 0);
}

std::vector<Workspace> list_workspaces(const db::Pool& pool, const std::string& organization_id) {
    static constexpr std::string_view SQL =
        R"(select id, organization_id, name, root_path from workspaces where organization_id = $1 order by created_at)";
    db::Lease connection = pool.acquire();
    return record::read_rows<Workspace>(connection->exec(SQL, {db::param(organization_id)}));
}

// Answers at most one organisation, the one the session is scoped to, and inserts it on first
// sight, so this listing can also write.
std::vector<Organization> list_organizations(const db::Pool& pool) {
    static constexpr std::string_view SQL =
        R"(select id, workos_org_id, name from organizations where workos_org_id = $1)";
    std::optional<std::string> org_id;
    try {
        org_id = auth::session_workos_org_id();
    } catch (const std::exception& e) {
        throw prefixed("session unavailable: ", e);
    }
    // A session without an organisation is a normal state and gives an empty list, while a session
    // that cannot be read is an error.
    if (!org_id) return {};
    {
        // The enclosing block ends the lease before the cloud is asked for a name and before
        // ensure_organization is handed the pool, so no connection is held across either.
        db::Lease connection = pool.acquire();
        db::Result result = connection->exec(SQL, {db::param(*org_id)});
        if (result.rows() > 0) {
            return {record::read_row<Organization>(result, 0)};
        }
    }
    // The organisation is seen here for the first time; without a name from the cloud its
    // id stands in as the placeholder name, which a later real name replaces.
    std::string name = *org_id;
    log::best_effort(TARGET, "read the organization's name", [&] {
        if (std::optional<std::string> cloud_name = auth::active_org_name()) name = *cloud_name;
    });
    return {ensure_organization(pool, *org_id, name)};
}

// The steps run as folder, repository, row. A second project whose slug becomes "notes" under the
// root "/w" finds "/w/notes" already there, has its existing repository opened, and is refused
// only by the insert's unique key.
Project create_project(const db::Pool& pool, const std::string& workspace_id, const std::string& name,
                       const std::string& slug) {
    static constexpr std::string_view SQL =
        R"(insert into projects (workspace_id, name, slug) values ($1, $2, $3) returning id, workspace_id, name, slug, mode, root_path, space_kind)";
    Workspace workspace = get_workspace(pool, workspace_id);
    // Both texts come from the front end and the slug becomes a folder name: each must be
    // one plain name, never a way out of the workspace root.
    std::string folder_name = relpath::sanitize_name(slug);
    std::string display_name = relpath::sanitize_name(name);
    std::filesystem::path folder = std::filesystem::path(workspace.root_path) / folder_name;
    create_folder(folder);
    ensure_git_repo(folder);
    // Taken only after the folder and git work, so slow disk operations do not occupy a pooled
    // connection.
    db::Lease connection = pool.acquire();
    // Uniqueness applies to the sanitised slug, since that is what is stored: two different inputs
    // that sanitise to the same folder name collide, and the message quotes that name.
    db::Result result = db::naming_violations(
        {{"projects_workspace_id_slug_key",
          "a project with the slug " + json::debug_quote(folder_name) + " already exists in this workspace"}},
        [&] {
            return connection->exec(
                SQL, {db::param(workspace_id), db::param(display_name), db::param(folder_name)});
        });
    return project_from_row(result, 0);
}

// Rebuilds the index of every managed project of the workspace, one after the other; the
// first failure ends the rescan, and the projects rebuilt before it stay rebuilt.
std::uint64_t rescan_workspace_files(const db::Pool& pool, const std::string& workspace_id) {
    const auto& reindex = project_content().reindex;
    std::uint64_t total = 0;
    for (const Project& project : list_projects(pool, workspace_id)) {
        // Projects in another mode add nothing to the total. With no hook registered each project
        // is skipped and the answer is 0.
        if (project.mode != ProjectMode::Managed || !reindex) continue;
        total += reindex(pool, project.id);
    }
    return total;
}

nlohmann::ordered_json reconcile_spaces(App* app, const db::Pool& pool, const std::string& workspace_id,
                                        const std::string& wiki_project_id) {
    const auto& reconcile = project_content().reconcile_spaces;
    // Calling an empty std::function would throw std::bad_function_call, so the hook is tested
    // first.
    if (!reconcile) return nlohmann::ordered_json::array();
    return reconcile(app, pool, workspace_id, wiki_project_id);
}

nlohmann::ordered_json list_files(const db::Pool& pool, const std::string& project_id) {
    const auto& list = project_content().list_files;
    if (!list) return nlohmann::ordered_json::array();
    return list(pool, project_id);
}

}  // namespace

// Replaces all three hooks together: a member left empty in the new value clears the one set
// earlier, so the caller must pass the complete set.
void set_project_content(ProjectContent content) { project_content() = std::move(content); }

// The argument names are a contract with the front end and also with require_signed_in_arguments,
// which finds the ids to check by these names; an id argument under a name absent from its list
// would not be looked up there.
void register_commands(ipc::Registry& registry) {
    using ipc::Call;
    using ipc::Mode;

    registry.add("create_workspace", Mode::Async, [](Call& call) {
        auto organization_id = call.arg<json::Uuid>("organizationId");
        auto name = call.arg<std::string>("name");
        auto root_path = call.arg<std::string>("rootPath");
        auto state = call.state<AppState>("state");
        return create_workspace(state->pool, organization_id.text, name, root_path).to_json();
    });

    registry.add("list_workspaces", Mode::Async, [](Call& call) {
        auto organization_id = call.arg<json::Uuid>("organizationId");
        auto state = call.state<AppState>("state");
        return records(list_workspaces(state->pool, organization_id.text));
    });

    // Takes no arguments, because the organisation comes from the session and not from the caller.
    registry.add("list_organizations", Mode::Async, [](Call& call) {
        auto state = call.state<AppState>("state");
        return records(list_organizations(state->pool));
    });

    registry.add("create_project", Mode::Async, [](Call& call) {
        auto workspace_id = call.arg<json::Uuid>("workspaceId");
        auto name = call.arg<std::string>("name");
        auto slug = call.arg<std::string>("slug");
        auto state = call.state<AppState>("state");
        return create_project(state->pool, workspace_id.text, name, slug).to_json();
    });

    registry.add("list_projects", Mode::Async, [](Call& call) {
        auto workspace_id = call.arg<json::Uuid>("workspaceId");
        auto state = call.state<AppState>("state");
        return records(workspace::list_projects(state->pool, workspace_id.text));
    });

    registry.add("rescan_workspace_files", Mode::Async, [](Call& call) {
        auto workspace_id = call.arg<json::Uuid>("workspaceId");
        auto state = call.state<AppState>("state");
        return ipc::Value(rescan_workspace_files(state->pool, workspace_id.text));
    });

    // The argument guard exempts both ids by this exact command name, so a rename here must be
    // matched in its CHECKED_BY_COMMAND table.
    registry.add("reconcile_spaces", Mode::Async, [](Call& call) {
        auto workspace_id = call.arg<json::Uuid>("workspaceId");
        auto wiki_project_id = call.arg<json::Uuid>("wikiProjectId");
        auto state = call.state<AppState>("state");
        return reconcile_spaces(&call.app(), state->pool, workspace_id.text, wiki_project_id.text);
    });

    registry.add("list_files", Mode::Async, [](Call& call) {
        auto project_id = call.arg<json::Uuid>("projectId");
        auto state = call.state<AppState>("state");
        return list_files(state->pool, project_id.text);
    });
}

}  // namespace pelko::workspace
