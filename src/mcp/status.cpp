#include "agent/sinks.hpp"
#include "mcp/mcp.hpp"
#include "util/unicode.hpp"

namespace pelko::mcp {

void set_status(const db::Pool& pool, const std::string& workspace_id, const std::string& slug,
                const std::string& status, const std::optional<std::string>& error) {
    static constexpr std::string_view SQL =
        R"(update mcp_servers set last_status = $3, last_error = $4, updated_at = now()
         where workspace_id = $1 and slug = $2)";
    // The engine passes on what the server told it, in whatever bytes and at whatever length.
    std::optional<std::string> shown;
    if (error) shown = unicode::excerpt(*error);
    pool.acquire()->exec(
        SQL, {db::param(workspace_id), db::param(slug), db::param(unicode::excerpt(status)), shown});
}

agent::PumpSinks status_sink(const db::Pool& pool, const agent::ShellCallbacks&, const agent::SinkOptions&) {
    agent::PumpSinks hooks;
    hooks.persist_mcp_status = [pool](const agent::session_event::McpStatus& status) {
        set_status(pool, status.workspace_id, status.server, status.status, status.error);
    };
    return hooks;
}

}  // namespace pelko::mcp
