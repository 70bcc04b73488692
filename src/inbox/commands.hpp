#pragma once

#include "core/ipc.hpp"

namespace pelko::inbox {

// The Inbox commands: the attention snapshot, the history pages and clearing an error.
void register_commands(ipc::Registry& registry);

}  // namespace pelko::inbox
