#pragma once

#include "core/ipc.hpp"

namespace pelko::mcp {

// The commands of the user's own tool servers (the registry, testing a server, its tool
// switches); none of them emits an event.
void register_commands(ipc::Registry& registry);

}  // namespace pelko::mcp
