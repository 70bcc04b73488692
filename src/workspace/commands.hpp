#pragma once

#include "core/ipc.hpp"

namespace pelko::workspace {

// The workspace and project commands and the file listing of a project.
void register_commands(ipc::Registry& registry);

}  // namespace pelko::workspace
