#pragma once

#include "core/ipc.hpp"

namespace pelko::home {

// The home project commands: the registry, rename, context refs, the channel reconciliation
// and promotion, and the Home sidebar's sections and orders.
void register_commands(ipc::Registry& registry);

}  // namespace pelko::home
