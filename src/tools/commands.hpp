#pragma once

#include "core/ipc.hpp"

namespace pelko::tools {

// The commands of the native tool server's area: the workspace's security posture.
void register_commands(ipc::Registry& registry);

}  // namespace pelko::tools
