#include <fmt/format.h>

#include <iostream>

#include "capability_table/capabilities.hpp"
#include "mcp/mcp.hpp"
#include "util/error.hpp"

namespace pelko::mcp {

namespace {

// A secret's value, or the stored one of a plain entry; nothing when a secret is not stored.
std::optional<std::string> entry_value(SecretStore& store, const std::string& server_id,
                                       const StoredEnv& entry, std::string_view prefix) {
    if (!entry.secret) return entry.value.value_or("");
    return store.get(server_id, std::string(prefix) + entry.key);
}

}  // namespace

std::string header_env_var(std::string_view slug, std::size_t n) {
    std::string upper(slug);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return fmt::format("MCP_HDR_{}_{}", upper, n);
}

std::optional<McpServerSpec> row_to_spec(SecretStore& store, const McpRow& row) {
    if (row.type == "remote_http") {
        if (!row.url || row.url->empty()) return std::nullopt;
        HttpServer server{row.slug, *row.url, {}, row.disabled_tools};
        // A header left out still uses up its position, so the variables of the others stay put.
        for (std::size_t n = 0; n < row.headers.size(); ++n) {
            const StoredEnv& header = row.headers[n];
            if (auto value = entry_value(store, row.id, header, "hdr:"))
                server.headers.push_back({header.key, header_env_var(row.slug, n), std::move(*value)});
        }
        return server;
    }
    if (!row.command || row.command->empty()) return std::nullopt;
    StdioServer server{row.slug, *row.command, row.args, {}, row.cwd, row.disabled_tools};
    for (const StoredEnv& entry : row.env)
        if (auto value = entry_value(store, row.id, entry, ""))
            server.env.emplace_back(entry.key, std::move(*value));
    return server;
}

std::vector<McpServerSpec> resolve_enabled_specs(const db::Pool& pool, const std::string& workspace_id,
                                                 const std::vector<capabilities::Anchor>& anchors) {
    const std::vector<std::string> ids = capabilities::mcp_server_ids(pool, workspace_id, anchors);
    if (ids.empty()) return {};
    static const std::string SELECT = "select " + std::string(SELECT_LIST) +
                                      " from mcp_servers where workspace_id = $1 and enabled = true and id = "
                                      "any($2::uuid[]) order by slug asc";
    const std::vector<std::optional<std::string>> elements(ids.begin(), ids.end());
    db::Result rows = pool.acquire()->exec(SELECT, {db::param(workspace_id), db::text_array_param(elements)});
    const std::unique_ptr<SecretStore> store = secret_store();
    std::vector<McpServerSpec> specs;
    for (int index = 0; index < rows.rows(); ++index) {
        const McpRow row = McpRow::from_result(rows, index);
        std::optional<McpServerSpec> spec = row_to_spec(*store, row);
        if (!spec) continue;
        if (row.oauth) inject_oauth_header(*spec, row.id);
        specs.push_back(std::move(*spec));
    }
    return specs;
}

agent::SessionContributor session_contributor() {
    agent::SessionContributor contributor;
    contributor.tool_servers = [](const db::Pool& pool, const agent::SessionFacts& facts) {
        try {
            return resolve_enabled_specs(pool, facts.workspace_id, facts.anchors);
        } catch (const std::exception& e) {
            std::cerr << "pelko: failed to resolve MCP servers: " << full_message(e) << '\n';
            return std::vector<McpServerSpec>{};
        }
    };
    return contributor;
}

}  // namespace pelko::mcp
