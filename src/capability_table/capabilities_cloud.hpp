#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

// The team and workspace grants, owned by the cloud service and mirrored into the local
// attachment table, where the rows of those two scopes are a disposable copy.
namespace pelko::capabilities_cloud {

// One grant as the cloud lists it.
struct SpaceCapabilityRow {
    std::string scope_kind;
    std::optional<std::string> team_id;
    std::string capability_kind;
    std::string capability_ref;

    static constexpr std::string_view NAME = "SpaceCapabilityRow";
    static constexpr auto FIELDS = std::tuple{
        record::field("scope_kind", &SpaceCapabilityRow::scope_kind),
        record::field("team_id", &SpaceCapabilityRow::team_id),
        record::field("capability_kind", &SpaceCapabilityRow::capability_kind),
        record::field("capability_ref", &SpaceCapabilityRow::capability_ref),
    };
    static SpaceCapabilityRow from_json(const json::Json& value) {
        return record::read<SpaceCapabilityRow>(value);
    }
    json::OrderedJson to_json() const { return record::write(*this); }
};

// The signed-in user's right to change workspace grants, as the cloud answers it.
struct SpaceScopeContext {
    bool can_manage_workspace = false;

    static constexpr std::string_view NAME = "SpaceScopeContext";
    static constexpr auto FIELDS = std::tuple{
        record::field("canManageWorkspace", &SpaceScopeContext::can_manage_workspace),
    };
    static SpaceScopeContext from_json(const json::Json& value) {
        return record::read<SpaceScopeContext>(value);
    }
    json::OrderedJson to_json() const { return record::write(*this); }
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
