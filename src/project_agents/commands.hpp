#pragma once

#include "core/ipc.hpp"

namespace pelko::cloud_project_agents {

// The project agent commands of the agent setup screen: the record, its change, the avatar
// (upload, removal, by home project and by cloud key) and whether the agent is set up.
void register_commands(ipc::Registry& registry);

}  // namespace pelko::cloud_project_agents
