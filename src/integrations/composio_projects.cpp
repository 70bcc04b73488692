#include "capability_table/capabilities.hpp"
#include "integrations/composio.hpp"
#include "workspace/workspace.hpp"

namespace pelko::composio {

namespace {

std::map<std::string, std::string> two_columns(const db::Result& result) {
    std::map<std::string, std::string> values;
    for (int row = 0; row < result.rows(); ++row) values[result.text(row, 0)] = result.text(row, 1);
    return values;
}

}  // namespace

std::optional<std::string> project_connection(const db::Pool& pool, const std::string& home_project_id,
                                              const std::string& toolkit_slug) {
    db::Result result = pool.acquire()->exec(
        R"(select connection_id from composio_project_connection where home_project_id = $1 and toolkit_slug = $2)",
        {db::param(home_project_id), db::param(toolkit_slug)});
    if (result.rows() == 0) return std::nullopt;
    return result.text(0, 0);
}

std::map<std::string, std::string> project_connections(const db::Pool& pool,
                                                       const std::string& home_project_id) {
    return two_columns(pool.acquire()->exec(
        R"(select toolkit_slug, connection_id from composio_project_connection where home_project_id = $1)",
        {db::param(home_project_id)}));
}

std::map<std::string, std::string> project_connections_of(const db::Pool& pool,
                                                          const std::string& toolkit_slug) {
    return two_columns(pool.acquire()->exec(
        R"(select home_project_id::text, connection_id from composio_project_connection where toolkit_slug = $1)",
        {db::param(toolkit_slug)}));
}

void set_project_connection(const db::Pool& pool, const std::string& home_project_id,
                            const std::string& toolkit_slug,
                            const std::optional<std::string>& connection_id) {
    if (!connection_id) {
        pool.acquire()->exec(
            R"(delete from composio_project_connection where home_project_id = $1 and toolkit_slug = $2)",
            {db::param(home_project_id), db::param(toolkit_slug)});
        return;
    }
    // The foreign key is the test of the project's existence, so no project can go between a
    // check and the insert.
    db::naming_violations(
        {{"composio_project_connection_home_project_id_fkey",
          workspace::home_project_not_found(home_project_id)}},
        [&] {
            pool.acquire()->exec(
                R"(insert into composio_project_connection (home_project_id, toolkit_slug, connection_id)
           values ($1, $2, $3)
           on conflict (home_project_id, toolkit_slug) do update set connection_id = excluded.connection_id)",
                {db::param(home_project_id), db::param(toolkit_slug), db::param(*connection_id)});
        });
}

std::vector<std::string> list_scopes(const db::Pool& pool, const std::string& app_slug) {
    return capabilities::project_grants(pool, "app", app_slug);
}

}  // namespace pelko::composio
