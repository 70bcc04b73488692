/*
 * Fetches the grants over HTTP, and a second call asks what the user may change. Reconciling runs
 * one way: the whole list is fetched first, then swapped into `capability_attachment` inside a
 * transaction.
 */
#include "capability_table/capabilities_cloud.hpp"

#include "cloud/cloud.hpp"

namespace pelko::capabilities_cloud {

namespace {

// Gives `call_json` a type with `from_json` for an answer that is a list of records.
struct Rows {
    std::vector<SpaceCapabilityRow> rows;
    static Rows from_json(const json::Json& value) { return {json::records_of<SpaceCapabilityRow>(value)}; }
};

}  // namespace

std::vector<SpaceCapabilityRow> list_scopes() {
    return cloud::call_json<Rows>("GET", "/spaces/capabilities").rows;
}

SpaceScopeContext scope_context() {
    return cloud::call_json<SpaceScopeContext>("GET", "/spaces/capabilities/context");
}

void reconcile(const db::Pool& pool, const std::string& workspace_id) {
    // The list is fetched before a connection is leased, so a failed request leaves the table
    // untouched.
    replace_local(pool, workspace_id, list_scopes());
}

void replace_local(const db::Pool& pool, const std::string& workspace_id,
                   const std::vector<SpaceCapabilityRow>& rows) {
    db::Lease connection = pool.acquire();
    db::transaction(*connection, [&](db::Connection& conn) {
        // Rows of other scope kinds stay; an empty list just clears these two.
        conn.exec(R"(delete from capability_attachment
                     where workspace_id = $1 and scope_kind in ('team', 'workspace'))",
                  {db::param(workspace_id)});
        for (const SpaceCapabilityRow& row : rows) {
            db::Param scope_id;
            if (row.scope_kind == "team") {
                // Skips this one row, so a malformed team id does not cost the others.
                if (!row.team_id || !json::is_hyphenated_uuid(*row.team_id)) continue;
                scope_id = db::param(*row.team_id);
            } else if (row.scope_kind != "workspace") {
                continue;
            }
            // A grant listed twice is stored once instead of failing the transaction.
            conn.exec(
                R"(insert into capability_attachment
                       (workspace_id, capability_kind, capability_ref, scope_kind, scope_id)
                   values ($1, $2, $3, $4, $5)
                   on conflict do nothing)",
                {db::param(workspace_id), db::param(row.capability_kind), db::param(row.capability_ref),
                 db::param(row.scope_kind), scope_id});
        }
    });
}

}  // namespace pelko::capabilities_cloud
