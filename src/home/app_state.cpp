#include "home/app_query.hpp"
#include "util/json.hpp"

namespace pelko::myspace {

void check_scope(std::string_view scope) {
    if (scope != "workspace" && scope != "project") {
        throw Error("invalid app_state scope: " + json::debug_quote(scope));
    }
}

nlohmann::json state_get(const db::Pool& pool, std::string_view scope, const std::string& owner_id,
                         const std::string& app_slug, const std::string& ns) {
    check_scope(scope);
    db::Result result = pool.acquire()->exec(
        R"(select key, value from app_state where scope = $1 and owner_id = $2 and app_slug = $3 and namespace = $4)",
        {db::param(scope), db::param(owner_id), db::param(app_slug), db::param(ns)});
    // nlohmann's plain object keeps its members in byte order at every level, where jsonb
    // would answer shorter keys first.
    nlohmann::json state = nlohmann::json::object();
    for (int row = 0; row < result.rows(); ++row) {
        state[result.text(row, 0)] = json::parse_strict(result.text(row, 1));
    }
    return state;
}

void state_set(const db::Pool& pool, std::string_view scope, const std::string& owner_id,
               const std::string& app_slug, const std::string& ns, const std::string& key,
               const nlohmann::json& value) {
    check_scope(scope);
    pool.acquire()->exec(
        R"(insert into app_state (scope, owner_id, app_slug, namespace, key, value, updated_at) values ($1, $2, $3, $4, $5, $6, now()) on conflict (scope, owner_id, app_slug, namespace, key) do update set value = excluded.value, updated_at = now())",
        {db::param(scope), db::param(owner_id), db::param(app_slug), db::param(ns), db::param(key),
         db::param(value.dump())});
}

std::string scope_organization(const db::Pool& pool, std::string_view scope, const std::string& owner_id) {
    check_scope(scope);
    const char* sql =
        scope == "workspace"
            ? R"(select organization_id from workspaces where id = $1)"
            : R"(select w.organization_id from workspaces w join home_projects hp on hp.workspace_id = w.id where hp.id = $1)";
    db::Result result = pool.acquire()->exec(sql, {db::param(owner_id)});
    if (result.rows() == 0) throw Error("unknown " + std::string(scope) + " " + owner_id);
    return result.text(0, 0);
}

}  // namespace pelko::myspace
