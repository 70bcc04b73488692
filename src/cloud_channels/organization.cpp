/*
 * Guards cloud work against a switch of the signed-in organisation. A CloudOrg pairs the
 * organisation a record belongs to with the generation counter of that moment, and check_cloud_org
 * compares the counter again after a wait, so that an answer fetched across a switch fails with
 * OTHER_ORG instead of being stored. The lookups by workspace or home project take the
 * organisation from the database.
 */
#include "cloud_channels/cloud_channels.hpp"
#include "identity/auth.hpp"
#include "workspace/signed_in.hpp"
#include "workspace/workspace.hpp"

namespace pelko::cloud_channels {

CloudOrg require_cloud_org(const std::optional<std::string>& org_id) {
    // The generation is read first: a switch landing between the two reads then shows up in
    // check_cloud_org instead of passing unseen.
    const std::uint64_t generation = auth::ACTIVE_ORG_GENERATION.load(std::memory_order_relaxed);
    // Two absent ids compare equal, so a record without an organisation passes while the session
    // has none either.
    if (auth::session_workos_org_id() != org_id) throw Error(std::string(OTHER_ORG));
    return CloudOrg{org_id, generation};
}

void check_cloud_org(const CloudOrg& org) {
    if (auth::ACTIVE_ORG_GENERATION.load(std::memory_order_relaxed) != org.generation)
        throw Error(std::string(OTHER_ORG));
}

std::optional<std::string> workspace_org_id(const db::Pool& pool, const std::string& workspace_id) {
    return workspace::existing_organization_of(pool, workspace_id, workspace::workspace_not_found)
        .workos_org_id;
}

CloudOrg require_cloud_org_of_home_project(const db::Pool& pool, const std::string& home_project_id) {
    return require_cloud_org(
        workspace::existing_organization_of(pool, home_project_id, workspace::home_project_not_found)
            .workos_org_id);
}

CacheScope workspace_scope(const db::Pool& pool, const std::string& workspace_id) {
    return CacheScope{workspace_org_id(pool, workspace_id), workspace_id};
}

}  // namespace pelko::cloud_channels
