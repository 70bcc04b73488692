#pragma once

#include "tools/tool_frame.hpp"

// The generate_ulid tool: a fresh ULID for the agent, which cannot make one up correctly.
namespace pelko::mcp_native {

// {"ulid": a fresh ULID}, random bits drawn anew for every call.
Route generate_ulid_route();

}  // namespace pelko::mcp_native
