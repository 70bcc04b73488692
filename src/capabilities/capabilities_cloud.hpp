#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "util/json.hpp"

// The team and workspace grants, owned by the cloud service and mirrored into the local
// attachment table, where the rows of those two scopes are a disposable copy.
namespace pelko::capabilities_cloud {

// One grant as the cloud lists it.
struct SpaceCapabilityRow {
    std::string scope_kind;
    std::optional<std::string> team_id;
    std::string capability_kind;
    std::string capability_ref;
    static SpaceCapabilityRow from_json(const json::Json& value);
    json::OrderedJson to_json() const;
};

// The signed-in user's right to change workspace grants, as the cloud answers it.
struct SpaceScopeContext {
    bool can_manage_workspace = false;
    static SpaceScopeContext from_json(const json::Json& value);
    json::OrderedJson to_json() const;
};

// GET "/spaces/capabilities".
std::vector<SpaceCapabilityRow> list_scopes();
// GET "/spaces/capabilities/context".
SpaceScopeContext scope_context();
// Replaces the workspace's team and workspace rows with the cloud's list in one transaction;
// a failure leaves the old rows.
void reconcile(const db::Pool& pool, const std::string& workspace_id);
void replace_local(const db::Pool& pool, const std::string& workspace_id,
                   const std::vector<SpaceCapabilityRow>& rows);

}  // namespace pelko::capabilities_cloud
