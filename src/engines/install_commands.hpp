#pragma once

#include "agent/manager.hpp"
#include "core/ipc.hpp"

// The managed installs' links to the rest of the program: the install command of the settings
// view and the install of the machine's default engine at start.
namespace pelko::engines {

// engines_install.
void register_install_commands(ipc::Registry& registry);

// Installs the managed copy of the machine's default engine (none when the defaults name no
// engine), logging a failure as a warning, then has the manager discover the engines again.
// Run once at start, off the main thread. Never fails.
void startup_install(agent::AgentManager& manager);

}  // namespace pelko::engines
