#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/db.hpp"
#include "util/json.hpp"

// The tool servers handed to an agent engine for one session, and the start-up state that
// the engines report of them.
namespace pelko::mcp {

// One header of a remote server.
struct HttpHeader {
    // The header name as stored.
    std::string name;
    // The environment variable that carries the value to an engine that reads headers from
    // its environment.
    std::string env_var;
    // Secret values already resolved.
    std::string value;
};

// A local server run as a child process speaking MCP over its standard input and output.
struct StdioServer {
    // The server's slug: its key in both engines' configurations.
    std::string name;
    std::string command;
    std::vector<std::string> args;
    // In order; secret values already resolved.
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> cwd;
    std::vector<std::string> disabled_tools;
};

// A remote server reached over MCP's streamable HTTP transport.
struct HttpServer {
    std::string name;
    std::string url;
    std::vector<HttpHeader> headers;
    std::vector<std::string> disabled_tools;
};

using McpServerSpec = std::variant<StdioServer, HttpServer>;

// A TOML basic string of `text` (quoted, escaped), for Codex's "-c key=value" overrides.
std::string toml_string(std::string_view text);
// A TOML array of basic strings.
std::string toml_str_array(const std::vector<std::string>& items);

// The "-c" arguments that declare `server` to Codex under "mcp_servers.<slug>.".
std::vector<std::string> codex_overrides(const McpServerSpec& server);
// The environment pairs that the overrides name by variable: a local server's environment,
// a remote server's header values.
std::vector<std::pair<std::string, std::string>> child_env(const McpServerSpec& server);
// The server's key under "mcpServers" in Claude Code's configuration, and its entry.
std::pair<std::string, json::Json> claude_mcp_entry(const McpServerSpec& server);

// Stores the start-up status (and error text, none clearing it) that an engine last reported
// for the workspace's server with this slug; a server without a row is left alone.
void set_status(const db::Pool& pool, const std::string& workspace_id, const std::string& slug,
                const std::string& status, const std::optional<std::string>& error);

}  // namespace pelko::mcp
