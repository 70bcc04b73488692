#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "util/json.hpp"

// The one record of which capability (a tool server, a connector app, a skill folder, a plugin)
// is attached to which scope of a workspace, and in which state. Every operation here runs plain
// SQL on the pool it is given and lets the database's error through unchanged.
namespace pelko::capabilities {

enum class ScopeKind { Person, Project, Team, Workspace };

// The stored text of a scope kind: "person", "project", "team" or "workspace".
std::string_view scope_kind_text(ScopeKind kind);

// One scope: a project anchor carries the home project's id, a team anchor the cloud team's id;
// person and workspace anchors carry none.
struct Anchor {
    ScopeKind kind = ScopeKind::Person;
    std::optional<std::string> scope_id;

    static Anchor person() { return {ScopeKind::Person, std::nullopt}; }
    static Anchor workspace() { return {ScopeKind::Workspace, std::nullopt}; }
    static Anchor project(std::string home_project_id) {
        return {ScopeKind::Project, std::move(home_project_id)};
    }
    static Anchor team(std::string team_id) { return {ScopeKind::Team, std::move(team_id)}; }
};

// Adds an active, human row for the capability at the anchor; an existing row of the same key is
// left as it is, whatever its state. Person and workspace rows have no scope id, so for those a
// second call adds a second row.
void attach(const db::Pool& pool, const std::string& workspace_id, const std::string& kind,
            const std::string& ref, const Anchor& anchor);

// Deletes every row of the capability, in every workspace, scope and state.
void detach_all(const db::Pool& pool, const std::string& kind, const std::string& ref);

// The home projects to which the capability is actively granted, in database order.
std::vector<std::string> project_grants(const db::Pool& pool, const std::string& kind,
                                        const std::string& ref);

// Makes the active project grants of the capability exactly the listed home projects that exist,
// in one transaction: a listed project's pending or denied row turns active and keeps its source
// and rationale; rows of unlisted projects that are not active stay.
void set_project_grants(const db::Pool& pool, const std::string& kind, const std::string& ref,
                        const std::vector<std::string>& home_project_ids);

struct KindRef {
    std::string kind;
    std::string ref;
    bool operator==(const KindRef&) const = default;
};
struct KindRefHash {
    std::size_t operator()(const KindRef& key) const;
};

// The state of every capability attached at exactly this scope, by (kind, ref).
std::unordered_map<KindRef, std::string, KindRefHash> states_for_scope(const db::Pool& pool,
                                                                       const std::string& workspace_id,
                                                                       const Anchor& anchor);

// Brings the "skill" rows of one scope in line with a skills folder: a row is added for every
// skill folder that has none and every row whose folder is gone is deleted; states are never
// changed. An unreadable folder counts as empty. Fails with the first database error; what was
// written before it stays.
void reconcile_skills(const db::Pool& pool, const std::string& workspace_id,
                      const std::filesystem::path& skills_folder, const Anchor& anchor);

// Whether the capability has a person row in the workspace, in any state.
bool has_person(const db::Pool& pool, const std::string& workspace_id, const std::string& kind,
                const std::string& ref);
// On: attaches the capability for the personal agent. Off: deletes every person row of it,
// whatever its state.
void set_person(const db::Pool& pool, const std::string& workspace_id, const std::string& kind,
                const std::string& ref, bool on);

// ---- What a session is given ----

// The refs of the active rows of `kind` at any of the anchors, in database order: person and
// workspace rows when such an anchor is present, the first project anchor's rows, the teams'.
std::vector<std::string> refs_for(const db::Pool& pool, const std::string& workspace_id,
                                  const std::string& kind, const std::vector<Anchor>& anchors);
// The attached local plugins (refs that are no UUID are dropped).
std::vector<std::string> plugin_ids_for(const db::Pool& pool, const std::string& workspace_id,
                                        const std::vector<Anchor>& anchors);
// The member refs of `member_kind` of the attached plugins.
std::vector<std::string> plugin_member_refs(const db::Pool& pool, const std::string& workspace_id,
                                            const std::vector<Anchor>& anchors,
                                            const std::string& member_kind);
// The servers attached directly or through a plugin, sorted, each once.
std::vector<std::string> mcp_server_ids(const db::Pool& pool, const std::string& workspace_id,
                                        const std::vector<Anchor>& anchors);

}  // namespace pelko::capabilities
