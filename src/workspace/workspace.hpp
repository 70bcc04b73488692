#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capability_table/capabilities.hpp"
#include "core/db.hpp"
#include "util/record.hpp"

// The workspace registry: organisations, workspace folders and their projects, as
// mirrored in the local database. The folders on disk hold the content; these rows only
// say where it lies and how it is looked after.
namespace pelko::workspace {

// An organisation of the identity provider, mirrored locally.
struct Organization {
    std::string id;  // UUID, hyphenated lower case
    std::string workos_org_id;
    std::string name;

    static constexpr auto FIELDS = std::tuple{
        record::field("id", &Organization::id, "id"),
        record::field("workos_org_id", &Organization::workos_org_id, "workos_org_id"),
        record::field("name", &Organization::name, "name"),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// One workspace folder root.
struct Workspace {
    std::string id;
    std::optional<std::string> organization_id;
    std::string name;
    std::string root_path;

    static constexpr auto FIELDS = std::tuple{
        record::field("id", &Workspace::id, "id"),
        record::field("organization_id", &Workspace::organization_id, "organization_id"),
        record::field("name", &Workspace::name, "name"),
        record::field("root_path", &Workspace::root_path, "root_path"),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// How a project's folder is looked after: managed (a folder with its own repository) or
// referenced (an outside folder indexed in place). Stored and sent as "managed" and
// "referenced".
enum class ProjectMode { Managed, Referenced };

std::string_view project_mode_text(ProjectMode mode);
// Throws Error "unknown project mode `{text}`" for any other text.
ProjectMode parse_project_mode(std::string_view text);
// A mode is written as its text wherever a record holds one.
void to_json(nlohmann::ordered_json& out, ProjectMode mode);

// One project of a workspace: managed, referenced, or a Space (a managed project mirroring a
// cloud Space, whose id is the Space's id).
struct Project {
    std::string id;
    std::string workspace_id;
    std::string name;
    std::string slug;
    ProjectMode mode = ProjectMode::Managed;
    std::optional<std::string> root_path;
    std::optional<std::string> space_kind;

    static constexpr auto FIELDS = std::tuple{
        record::field("id", &Project::id, "id"),
        record::field("workspace_id", &Project::workspace_id, "workspace_id"),
        record::field("name", &Project::name, "name"),
        record::field("slug", &Project::slug, "slug"),
        // Its column's text is parsed by project_from_row.
        record::field("mode", &Project::mode),
        record::field("root_path", &Project::root_path, "root_path"),
        record::field("space_kind", &Project::space_kind, "space_kind"),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// The slug and name of every workspace's own managed project.
inline constexpr const char* PERSONAL_SLUG = "personal";
inline constexpr const char* PERSONAL_NAME = "Personal";

// Inserts or updates the organisation's row. A name equal to the organisation id is a
// placeholder: stored for a new row, but never written over a stored name.
Organization ensure_organization(const db::Pool& pool, const std::string& workos_org_id,
                                 const std::string& name);

// The oldest workspace of the organisation, by the identity provider's organisation id;
// none when it has none here.
std::optional<std::string> find_local_workspace_id(const db::Pool& pool, const std::string& workos_org_id);
// The same, failing with "no local workspace for the session's organization" when it has none.
std::string local_workspace_id(const db::Pool& pool, const std::string& workos_org_id);

// What a lookup by id says when no row has the id: "workspace not found: {id}" and so on.
std::string organization_not_found(std::string_view organization_id);
std::string workspace_not_found(std::string_view workspace_id);
std::string project_not_found(std::string_view project_id);
std::string home_project_not_found(std::string_view home_project_id);
std::string channel_not_found(std::string_view channel_id);
// An agent thread's: "agent thread {id} not found".
std::string thread_not_found(std::string_view thread_id);

// The row with that id; a missing row fails with workspace_not_found or project_not_found.
Workspace get_workspace(const db::Pool& pool, const std::string& workspace_id);
Project get_project(const db::Pool& pool, const std::string& project_id);
// The project row with that id, or none.
std::optional<Project> find_project(const db::Pool& pool, const std::string& project_id);

// Every project of the workspace, of every mode, oldest first.
std::vector<Project> list_projects(const db::Pool& pool, const std::string& workspace_id);

// Makes sure a managed project with this slug exists with its folder and repository;
// an existing row keeps its id and takes the new name.
Project ensure_project(const db::Pool& pool, const std::string& workspace_id, const std::string& name,
                       const std::string& slug);

// Marks (or clears, with a null team id) the project's Space columns; no row is no error.
void set_project_space(const db::Pool& pool, const std::string& project_id, const std::string& space_kind,
                       const std::optional<std::string>& team_id);

// The project's folder: its own root when set, else the workspace root joined with the slug.
std::filesystem::path project_root(const Workspace& workspace, const Project& project);

// The workspace id of the signed-in session's organisation.
std::string active_workspace_id(const db::Pool& pool);

// A project with its workspace and its folder, for the commands that open its repository.
struct ProjectRepoRoot {
    Workspace workspace;
    Project project;
    std::filesystem::path folder;
};
ProjectRepoRoot project_repo_root(const db::Pool& pool, const std::string& project_id);

// The capability scope of a Space: exactly "workspace", or exactly "team" with the team's id.
// Throws Error for a team without an id or any other kind; looks nothing up.
capabilities::Anchor space_scope(std::string_view scope_kind, const std::optional<std::string>& team_id);

// A home project's storage project id. Finding it takes the home project's cloud channel and its
// mirrored Space, both owned by areas above the registry; the channels area registers its lookup
// at start-up. Until then asking fails with "no storage lookup for home projects".
using HomeStorageLookup =
    std::function<std::string(const db::Pool& pool, const std::string& home_project_id)>;
void set_home_storage_lookup(HomeStorageLookup lookup);

// A home project that lives in a cloud Space: its durable uid, the id of the project that
// stores it and its name.
struct SpaceProject {
    std::string project_uid;
    std::string storage_project_id;
    std::string name;
};

// The home project's Space identity, for what only a cloud Space can hold. A storage project
// without a space kind (or without a row) fails with "Tasks are available in Team spaces — this
// project is local"; the storage lookup's and the database's errors are passed on.
SpaceProject resolve_space_project(const db::Pool& pool, const std::string& home_project_id);

// Row readers shared with the other modules that select the record's columns (id,
// organization_id, name, root_path / id, workspace_id, name, slug, mode, root_path, space_kind),
// read by name.
Workspace workspace_from_row(const db::Result& result, int row);
Project project_from_row(const db::Result& result, int row);

}  // namespace pelko::workspace
