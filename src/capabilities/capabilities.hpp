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
// The store skills folders of the attached plugins that have skill members (missing ones too).
std::vector<std::filesystem::path> plugin_skill_dirs(const db::Pool& pool, const std::string& workspace_id,
                                                     const std::vector<Anchor>& anchors);
// The folder of the Space of a workspace anchor (the General space) or a team anchor.
std::optional<std::filesystem::path> space_root_for(const db::Pool& pool, const std::string& workspace_id,
                                                    const Anchor& anchor);
// The skills folders of the Spaces of the team and workspace anchors and of the plugins copied
// into them.
std::vector<std::filesystem::path> space_skill_dirs(const db::Pool& pool, const std::string& workspace_id,
                                                    const std::vector<Anchor>& anchors);

// ---- Suggestions made by agents ----

// The state of the scope's row of the capability, or "pending" for a new pending row.
std::string suggest(const db::Pool& pool, const std::string& workspace_id, const std::string& kind,
                    const std::string& ref, const Anchor& anchor, const std::string& rationale);

struct Suggestion {
    std::string id;
    std::string kind;
    std::string ref;
    std::string label;
    std::optional<std::string> rationale;
    json::OrderedJson to_json() const;
};

// The pending agent suggestions of a home project (given) or of the personal agent.
std::vector<Suggestion> list_suggestions(const db::Pool& pool, const std::optional<std::string>& workspace_id,
                                         const std::optional<std::string>& home_project_id);
// Makes a pending row active; gives its kind and ref, nothing when it was not pending.
std::optional<KindRef> accept_suggestion(const db::Pool& pool, const std::string& id);
// Accepts the suggestion and connects an accepted connector that has no connection yet; gives
// the app slug when the user still has to enter credentials.
std::optional<std::string> accept(const db::Pool& pool, const std::string& id);
void dismiss(const db::Pool& pool, const std::string& id);

// ---- Trust in a team's capabilities ----

struct TrustGrant {
    std::string kind;
    std::string label;
    json::OrderedJson to_json() const;
};

struct PendingTeamTrust {
    std::string team_id;
    std::string team_name;
    std::vector<TrustGrant> grants;
    json::OrderedJson to_json() const;
};

// The team's active team rows, then the skill folders of its Space.
std::vector<TrustGrant> team_grants(const db::Pool& pool, const std::string& workspace_id,
                                    const std::string& team_id);
// SHA-256 over the sorted "kind:label" texts, each followed by a zero byte.
std::string grants_fingerprint(const std::vector<TrustGrant>& grants);
// The teams with a Space here whose accepted fingerprint is that of their current grants.
std::vector<std::string> trusted_team_anchors(const db::Pool& pool, const std::string& workspace_id);
std::vector<PendingTeamTrust> pending_team_trust(const db::Pool& pool, const std::string& workspace_id);
void accept_team_trust(const db::Pool& pool, const std::string& workspace_id, const std::string& team_id);

// ---- Skills and plugins kept in a Space ----

// Replaces the Space's copy of the plugin's store folder.
void space_plugin_port(const db::Pool& pool, const std::string& workspace_id, const std::string& slug,
                       const Anchor& anchor);
// Removes the Space's copy of the plugin; nothing when the Space is not here.
void space_plugin_remove(const db::Pool& pool, const std::string& workspace_id, const std::string& slug,
                         const Anchor& anchor);
// Moves a personal or project skill into the Space under a vacant name; gives the new skill's
// folder name and name.
std::pair<std::string, std::string> space_skill_add(const db::Pool& pool, const std::string& workspace_id,
                                                    const Anchor& anchor, const std::string& from_kind,
                                                    const std::optional<std::string>& from_project_id,
                                                    const std::string& from_dir);
// Moves a Space's skill back into the personal skills folder.
void space_skill_remove(const db::Pool& pool, const std::string& workspace_id, const Anchor& anchor,
                        const std::string& name);

}  // namespace pelko::capabilities
