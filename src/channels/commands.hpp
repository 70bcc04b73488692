#pragma once

#include "core/ipc.hpp"

namespace pelko::channels {

// The local channel commands: opening a home project's channel or direct conversation and
// setting a channel's persona, posting (which may wake the project agent), reading a channel
// or a thread, the agent thread that serves a conversation, and the channel's pinned documents.
void register_commands(ipc::Registry& registry);

}  // namespace pelko::channels
