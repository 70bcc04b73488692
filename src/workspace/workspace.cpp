/*
 * Keeps the organisation, workspace and project rows in the database and works out where a
 * project's folder lies on disk. The database functions lease a connection from the caller's pool,
 * run one parameterised statement and turn the result into records; nothing is cached, so each
 * call sees the current rows. Throwing lookups are built on optional ones where both exist, and
 * the larger calls chain the smaller: a project leads to its workspace, and the two together give
 * the folder. ensure_project is the one call that also changes the disk.
 */
#include "workspace/workspace.hpp"

#include <system_error>

#include "core/record_row.hpp"
#include "formats/relpath.hpp"
#include "identity/auth.hpp"
#include "util/error.hpp"
#include "workspace/repo.hpp"

namespace pelko::workspace {

namespace {

// Creates the folder and its missing parents; an existing folder is fine. Fails with
// the operating system's text.
void create_folder(const std::filesystem::path& folder) {
    // The error_code overload does not throw filesystem_error for an operating system failure, so
    // callers get the module's own Error.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw Error(error.message());
}

}  // namespace

std::string_view project_mode_text(ProjectMode mode) {
    // Whatever is not Managed is written as "referenced", so a new mode needs its own case here
    // and in parse_project_mode, or it would be read back as Referenced.
    return mode == ProjectMode::Managed ? "managed" : "referenced";
}

ProjectMode parse_project_mode(std::string_view text) {
    // The match is exact and case-sensitive: "managed" is accepted, "Managed" and an empty text
    // throw.
    if (text == "managed") return ProjectMode::Managed;
    if (text == "referenced") return ProjectMode::Referenced;
    throw Error("unknown project mode `" + std::string(text) + "`");
}

// nlohmann::json finds this by argument-dependent lookup; without it the enum would be written as
// a number, Managed as 0.
void to_json(nlohmann::ordered_json& out, ProjectMode mode) { out = project_mode_text(mode); }

Workspace workspace_from_row(const db::Result& result, int row) {
    return record::read_row<Workspace>(result, row);
}

Project project_from_row(const db::Result& result, int row) {
    Project project = record::read_row<Project>(result, row);
    // The record's mode field names no column, so the mode is set here. A select whose rows come
    // through this reader must therefore include mode, and an unknown text in it throws.
    project.mode = parse_project_mode(result.text(row, "mode"));
    return project;
}

Organization ensure_organization(const db::Pool& pool, const std::string& workos_org_id,
                                 const std::string& name) {
    // The conflict branch is an update even when the name stays, because "do nothing" would return
    // no row. With "Acme" stored for org_1, a call naming it "org_1" keeps "Acme", while "Acme
    // Ltd" replaces it.
    static constexpr std::string_view SQL =
        R"(insert into organizations (workos_org_id, name) values ($1, $2) on conflict (workos_org_id) do update set name = case when excluded.name = excluded.workos_org_id then organizations.name else excluded.name end returning id, workos_org_id, name)";
    db::Lease connection = pool.acquire();
    db::Result result = connection->exec(SQL, {db::param(workos_org_id), db::param(name)});
    return record::read_row<Organization>(result, 0);
}

std::optional<std::string> find_local_workspace_id(const db::Pool& pool, const std::string& workos_org_id) {
    // The inner join drops workspaces that have no organisation. Without the ordering, limit 1
    // could pick a different workspace from call to call.
    static constexpr std::string_view SQL =
        R"(select w.id from workspaces w join organizations o on o.id = w.organization_id where o.workos_org_id = $1 order by w.created_at limit 1)";
    db::Lease connection = pool.acquire();
    db::Result result = connection->exec(SQL, {db::param(workos_org_id)});
    if (result.rows() == 0) return std::nullopt;
    return result.text(0, 0);
}

std::string local_workspace_id(const db::Pool& pool, const std::string& workos_org_id) {
    std::optional<std::string> found = find_local_workspace_id(pool, workos_org_id);
    if (!found) throw Error("no local workspace for the session's organization");
    return *found;
}

std::string organization_not_found(std::string_view organization_id) {
    return "organization not found: " + std::string(organization_id);
}

std::string workspace_not_found(std::string_view workspace_id) {
    return "workspace not found: " + std::string(workspace_id);
}

std::string project_not_found(std::string_view project_id) {
    return "project not found: " + std::string(project_id);
}

std::string home_project_not_found(std::string_view home_project_id) {
    return "home project not found: " + std::string(home_project_id);
}

std::string channel_not_found(std::string_view channel_id) {
    return "channel not found: " + std::string(channel_id);
}

std::string thread_not_found(std::string_view thread_id) {
    return "agent thread " + std::string(thread_id) + " not found";
}

Workspace get_workspace(const db::Pool& pool, const std::string& workspace_id) {
    static constexpr std::string_view SQL =
        R"(select id, organization_id, name, root_path from workspaces where id = $1)";
    db::Lease connection = pool.acquire();
    db::Result result = connection->exec(SQL, {db::param(workspace_id)});
    if (result.rows() == 0) throw Error(workspace_not_found(workspace_id));
    return workspace_from_row(result, 0);
}

std::optional<Project> find_project(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL =
        R"(select id, workspace_id, name, slug, mode, root_path, space_kind from projects where id = $1)";
    db::Lease connection = pool.acquire();
    db::Result result = connection->exec(SQL, {db::param(project_id)});
    if (result.rows() == 0) return std::nullopt;
    return project_from_row(result, 0);
}

Project get_project(const db::Pool& pool, const std::string& project_id) {
    std::optional<Project> project = find_project(pool, project_id);
    if (!project) throw Error(project_not_found(project_id));
    return *project;
}

std::vector<Project> list_projects(const db::Pool& pool, const std::string& workspace_id) {
    static constexpr std::string_view SQL =
        R"(select id, workspace_id, name, slug, mode, root_path, space_kind from projects where workspace_id = $1 order by created_at)";
    db::Lease connection = pool.acquire();
    // The reader runs on every row, so a single row with an unknown mode makes the whole listing
    // throw.
    return db::map_rows(connection->exec(SQL, {db::param(workspace_id)}), project_from_row);
}

Project ensure_project(const db::Pool& pool, const std::string& workspace_id, const std::string& name,
                       const std::string& slug) {
    // The insert names no mode, root_path or space_kind, so a new row takes the table's defaults
    // for them; a conflict changes nothing but the name.
    static constexpr std::string_view SQL =
        R"(insert into projects (workspace_id, name, slug) values ($1, $2, $3) on conflict (workspace_id, slug) do update set name = excluded.name returning id, workspace_id, name, slug, mode, root_path, space_kind)";
    // Looked up first, so an unknown workspace id throws before anything is created on disk.
    Workspace workspace = get_workspace(pool, workspace_id);
    // The slug becomes a folder name: one plain component, never a way out of the root.
    std::string folder_name = relpath::sanitize_name(slug);
    std::filesystem::path folder = std::filesystem::path(workspace.root_path) / folder_name;
    // Folder and repository come before the row: if either step throws, no new row points at a
    // half-made project. If the insert then fails, the folder stays, and a retry accepts it. The
    // connection is leased only afterwards, so this function holds none during the disk work.
    create_folder(folder);
    ensure_git_repo(folder);
    db::Lease connection = pool.acquire();
    // The cleaned folder name is stored as the slug, not the slug as given, so that project_root
    // later joins to this same folder. Two slugs that clean to the same name share one row.
    db::Result result =
        connection->exec(SQL, {db::param(workspace_id), db::param(name), db::param(folder_name)});
    return project_from_row(result, 0);
}

void set_project_space(const db::Pool& pool, const std::string& project_id, const std::string& space_kind,
                       const std::optional<std::string>& team_id) {
    static constexpr std::string_view SQL =
        R"(update projects set space_kind = $2, team_id = $3 where id = $1)";
    db::Lease connection = pool.acquire();
    // The optional team id is itself the parameter, so an empty optional is stored as null rather
    // than as empty text.
    connection->exec(SQL, {db::param(project_id), db::param(space_kind), team_id});
}

std::filesystem::path project_root(const Workspace& workspace, const Project& project) {
    // A stored root is used as it stands and the workspace is ignored. Otherwise a workspace root
    // of /w and the slug "road" give /w/road; the path is only computed, not checked on disk.
    if (project.root_path) return std::filesystem::path(*project.root_path);
    return std::filesystem::path(workspace.root_path) / project.slug;
}

std::string active_workspace_id(const db::Pool& pool) {
    std::optional<std::string> org_id;
    try {
        org_id = auth::session_workos_org_id();
    } catch (const std::exception& e) {
        // The prefix keeps a session that could not be read apart from one that was read but has
        // no organisation, which fails below with its own text.
        throw prefixed("session unavailable: ", e);
    }
    if (!org_id) throw Error("no active organization");
    return local_workspace_id(pool, *org_id);
}

ProjectRepoRoot project_repo_root(const db::Pool& pool, const std::string& project_id) {
    Project project = get_project(pool, project_id);
    Workspace workspace = get_workspace(pool, project.workspace_id);
    // Worked out before the moves below, since it reads both records and they are left moved-from
    // afterwards.
    std::filesystem::path folder = project_root(workspace, project);
    return ProjectRepoRoot{std::move(workspace), std::move(project), std::move(folder)};
}

}  // namespace pelko::workspace
