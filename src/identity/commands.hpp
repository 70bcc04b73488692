#pragma once

#include "core/ipc.hpp"

namespace pelko::identity {

// The commands of sign-in, sessions and the local identity.
void register_commands(ipc::Registry& registry);

}  // namespace pelko::identity
