#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/db.hpp"
#include "mcp/client.hpp"
#include "mcp/mcp.hpp"
#include "util/json.hpp"

// Testing a registered tool server: reaching it as an agent engine would, listing its tools and
// recording the outcome on its row.
namespace pelko::mcp_discovery {

// The most that launching (or reaching) a server, its handshake and its listing may take together.
inline constexpr std::chrono::seconds LIST_TIMEOUT{60};

// The limit a test runs under: LIST_TIMEOUT, or PELKO_MCP_DISCOVER_TIMEOUT_MS behind the open
// configuration gate, so an end-to-end run need not wait a minute for a silent server.
std::chrono::milliseconds list_timeout();

// The answer of a test: "ready" with the tools, or "failed" or "auth_required" with the
// cleaned error text.
struct DiscoveryResult {
    std::string status;
    std::vector<mcp::ToolInfo> tools;
    std::optional<std::string> error;
    static constexpr auto FIELDS = std::tuple{
        record::field("status", &DiscoveryResult::status),
        record::field("tools", &DiscoveryResult::tools),
        record::field("error", &DiscoveryResult::error),
    };
    json::OrderedJson to_json() const { return record::write(*this); }
};

// The tools a listing took, and the reasons of the listed items it could not take.
struct Listing {
    std::vector<mcp::ToolInfo> tools;
    std::vector<std::string> refused;
};

// Connects to the server the launch description names, lists every tool and closes the session, all within
// `limit`; past it the attempt is abandoned (a child process with its whole group is ended) and
// fails with "timed out after 60s waiting for the server".
Listing list_tools(const mcp::McpServerSpec& spec, std::chrono::milliseconds limit = LIST_TIMEOUT);

// How a listing's refused items are shown: "1 listed tool not taken: tool 3: …", each reason after
// the first after "; ", or none when every item was taken.
std::optional<std::string> refused_text(const std::vector<std::string>& refused);

mcp::ToolInfo tool_info(const mcp_client::Tool& tool);

// Whether a listing's error text says the server wants credentials.
bool is_auth_required(std::string_view text);

// The error text as the user sees it: the client library's tags removed, white space runs made
// one space, and a request for credentials replaced by the advice to sign in.
std::string sanitize_error(std::string_view text);

// Tests the server and records the outcome on its row. Throws when the server cannot be
// resolved or the outcome cannot be recorded; a failed listing is an answer, not an error.
DiscoveryResult probe(const db::Pool& pool, const std::string& server_id,
                      std::chrono::milliseconds limit = LIST_TIMEOUT);

}  // namespace pelko::mcp_discovery

namespace pelko::mcp {

// The server's launch description, exactly as a session start makes it, with its OAuth bearer
// token when the user connected it. Fails when there is no such server or it names nothing to connect to.
McpServerSpec resolve_spec_by_id(const db::Pool& pool, const std::string& server_id);

// A listing's outcome: the tools, or the error text to show.
using ListingOutcome = std::variant<std::vector<ToolInfo>, std::string>;

// Tools make the row 'ready' with them cached, its error the items not taken (`refused`, or null);
// an error makes it 'failed' and keeps the cache.
void set_discovery_result(const db::Pool& pool, const std::string& server_id, const ListingOutcome& outcome,
                          const std::optional<std::string>& refused = std::nullopt);

// Stores the names switched off, as given; an unknown id fails with server_not_found.
void set_disabled_tools(const db::Pool& pool, const std::string& server_id,
                        const std::vector<std::string>& disabled);

}  // namespace pelko::mcp
