#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "capability_table/capabilities.hpp"
#include "core/db.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

// What the capability features build on the attachment table: the skill folders a session is
// given from plugins and Spaces, agents' suggestions, trust in a team's capabilities, and skills
// and plugins kept in a Space. They read the skills store and the Spaces, which sit above the
// table, so they are declared apart from it.
namespace pelko::capabilities {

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

    static constexpr auto FIELDS = std::tuple{
        record::field("id", &Suggestion::id, "id"),
        record::field("kind", &Suggestion::kind, "capability_kind"),
        record::field("ref", &Suggestion::ref, "capability_ref"),
        record::field("label", &Suggestion::label),
        record::field("rationale", &Suggestion::rationale, "rationale"),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

// The pending agent suggestions of a home project (given) or of the personal agent.
std::vector<Suggestion> list_suggestions(const db::Pool& pool, const std::optional<std::string>& workspace_id,
                                         const std::optional<std::string>& home_project_id);
// Makes a pending row active; gives its kind and ref, nothing when it was not pending.
std::optional<KindRef> accept_suggestion(const db::Pool& pool, const std::string& id);
// Accepts the suggestion and connects an accepted connector that has no connection yet; gives
// the app slug when the user still has to enter credentials.
std::optional<std::string> accept(const db::Pool& pool, const std::string& id);
// Denies a pending row and leaves any other as it is; "suggestion not found: {id}" when no row
// has the id.
void dismiss(const db::Pool& pool, const std::string& id);

// ---- Trust in a team's capabilities ----

struct TrustGrant {
    std::string kind;
    std::string label;

    static constexpr auto FIELDS = std::tuple{
        record::field("kind", &TrustGrant::kind, "capability_kind"),
        record::field("label", &TrustGrant::label, "capability_ref"),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

struct PendingTeamTrust {
    std::string team_id;
    std::string team_name;
    std::vector<TrustGrant> grants;

    static constexpr auto FIELDS = std::tuple{
        record::field("teamId", &PendingTeamTrust::team_id),
        record::field("teamName", &PendingTeamTrust::team_name),
        record::field("grants", &PendingTeamTrust::grants),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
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
