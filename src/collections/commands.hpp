#pragma once

#include "core/ipc.hpp"

namespace pelko::collections {

// The collection commands: collections, records, views, their orders and the record query.
void register_commands(ipc::Registry& registry);

}  // namespace pelko::collections
