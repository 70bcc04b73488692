#pragma once

#include "core/ipc.hpp"

namespace pelko::wiki {

// The wiki area's commands: ensure_wiki_context.
void register_commands(ipc::Registry& registry);

}  // namespace pelko::wiki
