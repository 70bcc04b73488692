#include <algorithm>

#include "capability_table/capabilities.hpp"
#include "mcp/mcp.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace pelko::mcp {

namespace {

constexpr const char* KIND = "mcp";

std::string stored_json(const std::vector<StoredEnv>& entries) { return json::array_of(entries).dump(); }

bool contains(const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

std::optional<McpRow> find_row(const db::Pool& pool, const std::string& server_id) {
    static const std::string SELECT =
        "select " + std::string(SELECT_LIST) + " from mcp_servers where id = $1";
    db::Result row = pool.acquire()->exec(SELECT, {db::param(server_id)});
    if (row.rows() == 0) return std::nullopt;
    return McpRow::from_result(row, 0);
}

McpServerView create(const db::Pool& pool, const std::string& workspace_id, const McpServerInput& input,
                     const std::optional<std::string>& creator, Enabled enabled) {
    const std::string id = uuid::random_v4();
    const std::string slug = unique_slug(pool, workspace_id, slugify(input.name));
    const ShapedInput shaped = shape_input(input);
    const std::unique_ptr<SecretStore> store = secret_store();
    const auto [env, env_keys] = persist_list(*store, id, shaped.env, "", true);
    const auto [headers, header_keys] = persist_list(*store, id, shaped.headers, "hdr:", true);

    static const std::string INSERT = std::string(R"(insert into mcp_servers
               (id, workspace_id, type, name, slug, command, args, env, cwd, url, headers, created_by, enabled)
           values ($1, $2, $3, $4, $5, $6, $7::jsonb, $8::jsonb, $9, $10, $11::jsonb, $12, $13)
           returning )") + std::string(SELECT_LIST);
    db::Result row = pool.acquire()->exec(
        INSERT, {db::param(id), db::param(workspace_id), db::param(shaped.type),
                 db::param(unicode::trim_white_space(input.name)), db::param(slug), shaped.command,
                 db::param(json::Json(shaped.args).dump()), db::param(stored_json(env)), shaped.cwd,
                 shaped.url, db::param(stored_json(headers)), creator, db::param(enabled == Enabled::Yes)});
    capabilities::attach(pool, workspace_id, KIND, id, capabilities::Anchor::person());
    return McpRow::from_result(row, 0).into_view();
}

std::vector<McpServerView> list(const db::Pool& pool, const std::string& workspace_id) {
    static const std::string SELECT =
        "select " + std::string(SELECT_LIST) + " from mcp_servers where workspace_id = $1 order by name asc";
    db::Result rows = pool.acquire()->exec(SELECT, {db::param(workspace_id)});
    return db::map_rows(
        rows, [](const db::Result& result, int row) { return McpRow::from_result(result, row).into_view(); });
}

std::string server_not_found(std::string_view server_id) {
    return "MCP server not found: " + std::string(server_id);
}

McpServerView update(const db::Pool& pool, const std::string& server_id, const McpServerInput& input) {
    const std::optional<McpRow> old = find_row(pool, server_id);
    if (!old) throw Error(server_not_found(server_id));
    const std::vector<std::string> old_keys = row_secret_keys(*old);
    const ShapedInput shaped = shape_input(input);
    const std::unique_ptr<SecretStore> store = secret_store();
    const auto [env, env_keys] = persist_list(*store, server_id, shaped.env, "", false);
    const auto [headers, header_keys] = persist_list(*store, server_id, shaped.headers, "hdr:", false);
    // Secrets of entries that were removed, renamed or made plain, and those of the transport
    // the server no longer uses, would otherwise stay in the store with nothing naming them.
    for (const std::string& key : old_keys)
        if (!contains(env_keys, key) && !contains(header_keys, key)) store->remove(server_id, key);

    static const std::string UPDATE = std::string(R"(update mcp_servers
           set type = $2, name = $3, command = $4, args = $5::jsonb, env = $6::jsonb, cwd = $7, url = $8,
               headers = $9::jsonb, updated_at = now()
           where id = $1
           returning )") + std::string(SELECT_LIST);
    db::Result row =
        pool.acquire()->exec(UPDATE, {db::param(server_id), db::param(shaped.type),
                                      db::param(unicode::trim_white_space(input.name)), shaped.command,
                                      db::param(json::Json(shaped.args).dump()), db::param(stored_json(env)),
                                      shaped.cwd, shaped.url, db::param(stored_json(headers))});
    if (row.rows() == 0) throw Error(server_not_found(server_id));
    return McpRow::from_result(row, 0).into_view();
}

void delete_server(const db::Pool& pool, const std::string& server_id) {
    // An id no server has removes nothing: no secret, no attachment.
    const std::optional<McpRow> row = find_row(pool, server_id);
    if (!row) throw Error(server_not_found(server_id));
    const std::unique_ptr<SecretStore> store = secret_store();
    for (const std::string& key : row_secret_keys(*row)) store->remove(server_id, key);
    store->remove(server_id, OAUTH_CREDENTIALS_KEY);
    pool.acquire()->exec(R"(delete from mcp_servers where id = $1)", {db::param(server_id)});
    capabilities::detach_all(pool, KIND, server_id);
}

void set_enabled(const db::Pool& pool, const std::string& server_id, bool enabled) {
    db::Result updated = pool.acquire()->exec(
        R"(update mcp_servers set enabled = $2, updated_at = now() where id = $1 returning id)",
        {db::param(server_id), db::param(enabled)});
    if (updated.rows() == 0) throw Error(server_not_found(server_id));
}

std::vector<std::string> list_scopes(const db::Pool& pool, const std::string& server_id) {
    return capabilities::project_grants(pool, KIND, server_id);
}

void set_scopes(const db::Pool& pool, const std::string& server_id,
                const std::vector<std::string>& home_project_ids) {
    capabilities::set_project_grants(pool, KIND, server_id, home_project_ids);
}

}  // namespace pelko::mcp
