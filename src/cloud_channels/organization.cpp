#include "cloud_channels/cloud_channels.hpp"
#include "identity/auth.hpp"

namespace pelko::cloud_channels {

namespace {

constexpr std::string_view WORKSPACE_ORG =
    R"(select o.workos_org_id from workspaces w left join organizations o on o.id = w.organization_id where w.id = $1)";

// The organisation of the workspace the statement's one row names (by its first column, the
// workspace id) is held to the signed-in session's; no row passes.
void require_signed_in_row(const db::Pool& pool, std::string_view sql, const std::string& id) {
    db::Result result = pool.acquire()->exec(sql, {db::param(id)});
    if (result.rows() == 0) return;
    db::Result org = pool.acquire()->exec(WORKSPACE_ORG, {db::param(result.text(0, 0))});
    std::optional<auth::Session> session;
    try {
        session = auth::session_store()->load();
    } catch (const std::exception&) {
        throw Error(db::ROW_NOT_FOUND);
    }
    // Signed out, no organisation is active and none is held apart from another: every local row
    // is the user's own, and no cloud request can go out with an organisation's session.
    if (!session) return;
    if (org.rows() == 0 || org.get(0, 0) != auth::token_org_id(session->access_token))
        throw Error(db::ROW_NOT_FOUND);
}

}  // namespace

CloudOrg require_cloud_org(const std::optional<std::string>& org_id) {
    // The generation is read first: a switch landing between the two reads then shows up in
    // check_cloud_org instead of passing unseen.
    const std::uint64_t generation = auth::ACTIVE_ORG_GENERATION.load(std::memory_order_relaxed);
    if (auth::session_workos_org_id() != org_id) throw Error(std::string(OTHER_ORG));
    return CloudOrg{org_id, generation};
}

void check_cloud_org(const CloudOrg& org) {
    if (auth::ACTIVE_ORG_GENERATION.load(std::memory_order_relaxed) != org.generation)
        throw Error(std::string(OTHER_ORG));
}

std::optional<std::string> workspace_org_id(const db::Pool& pool, const std::string& workspace_id) {
    db::Result result = pool.acquire()->exec(WORKSPACE_ORG, {db::param(workspace_id)});
    if (result.rows() == 0) throw Error(db::ROW_NOT_FOUND);
    return result.get(0, 0);
}

CloudOrg require_cloud_org_of_home_project(const db::Pool& pool, const std::string& home_project_id) {
    db::Result home = pool.acquire()->exec(R"(select workspace_id from home_projects where id = $1)",
                                           {db::param(home_project_id)});
    if (home.rows() == 0) throw Error(db::ROW_NOT_FOUND);
    return require_cloud_org(workspace_org_id(pool, home.text(0, 0)));
}

CacheScope workspace_scope(const db::Pool& pool, const std::string& workspace_id) {
    return CacheScope{workspace_org_id(pool, workspace_id), workspace_id};
}

void require_signed_in_workspace(const db::Pool& pool, const std::string& workspace_id) {
    require_signed_in_row(pool, R"(select id from workspaces where id = $1)", workspace_id);
}

void require_signed_in_home_project(const db::Pool& pool, const std::string& home_project_id) {
    require_signed_in_row(pool, R"(select workspace_id from home_projects where id = $1)", home_project_id);
}

void require_signed_in_channel(const db::Pool& pool, const std::string& channel_id) {
    require_signed_in_row(
        pool,
        R"(select hp.workspace_id from channels c join home_projects hp on hp.id = c.home_project_id where c.id = $1)",
        channel_id);
}

}  // namespace pelko::cloud_channels
