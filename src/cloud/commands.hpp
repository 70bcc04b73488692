#pragma once

#include "core/ipc.hpp"

// The commands of the cloud client: the cloud's health and publishing.
namespace pelko::cloud {

void register_commands(ipc::Registry& registry);

}  // namespace pelko::cloud
