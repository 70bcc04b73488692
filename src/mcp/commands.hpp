#pragma once

#include "core/ipc.hpp"

namespace pelko::mcp {

// The registry commands of the user's own tool servers; none of them emits an event.
void register_commands(ipc::Registry& registry);

}  // namespace pelko::mcp
