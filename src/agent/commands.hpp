#pragma once

#include "core/ipc.hpp"

namespace pelko::agent {

// The agent runtime's commands.
void register_commands(ipc::Registry& registry);

}  // namespace pelko::agent
