#pragma once

#include "core/ipc.hpp"
#include "team/profile.hpp"

namespace pelko::agent {

// The agent runtime's commands.
void register_commands(ipc::Registry& registry);

// Onboarding's engine questions, answered by the call's managed agent manager (its absence
// fails the call): whether any engine is available, and whether a default one is chosen.
team::EngineSetup onboarding_engine_setup(const ipc::Call& call);

}  // namespace pelko::agent
