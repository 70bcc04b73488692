#include "cloud_channels/commands.hpp"
#include "core/ipc.hpp"

namespace pelko::cloud_channels {

void register_public_channel_commands(ipc::Registry& registry) { (void)registry; }

}  // namespace pelko::cloud_channels
