#pragma once

#include "tools/tool_frame.hpp"

// The workspace tools: facts an agent cannot make up, and the workspace's own records.
namespace pelko::mcp_native {

// {"ulid": a fresh ULID}, random bits drawn anew for every call.
Route generate_ulid_route();

}  // namespace pelko::mcp_native
