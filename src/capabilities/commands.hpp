#pragma once

#include "core/ipc.hpp"

namespace pelko::capabilities {

// The skill commands: listing, slash commands, one skill's text, imports and copies.
void register_commands(ipc::Registry& registry);

}  // namespace pelko::capabilities
