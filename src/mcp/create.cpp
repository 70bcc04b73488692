/*
 * Registers a tool server: shapes the input, puts secret values into the secret store, inserts the
 * row with everything else and attaches the server for the personal agent. The id is made first
 * because the secrets are stored under it before the row exists.
 */
#include "capabilities/capabilities.hpp"
#include "mcp/mcp.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace pelko::mcp {

namespace {

std::string stored_json(const std::vector<StoredEnv>& entries) { return json::array_of(entries).dump(); }

}  // namespace

McpServerView create(const db::Pool& pool, const std::string& workspace_id, const McpServerInput& input,
                     const std::optional<std::string>& creator, Enabled enabled) {
    const std::string id = uuid::random_v4();
    const std::string slug = unique_slug(pool, workspace_id, slugify(input.name));
    // Throws on invalid input, so it has to run before persist_list writes the first secret.
    const ShapedInput shaped = shape_input(input);
    const std::unique_ptr<SecretStore> store = secret_store();
    const auto [env, env_keys] = persist_list(*store, id, shaped.env, "", true);
    // The prefix keeps the two lists apart in the store: a secret variable TOKEN has the key
    // "TOKEN", a secret header TOKEN has "hdr:TOKEN".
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
    // A session start selects servers by their attachments, so an enabled row alone would not
    // reach an engine.
    capabilities::attach(pool, workspace_id, "mcp", id, capabilities::Anchor::person());
    return McpRow::from_result(row, 0).into_view();
}

}  // namespace pelko::mcp
