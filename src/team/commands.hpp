#pragma once

#include <functional>

#include "core/ipc.hpp"
#include "team/profile.hpp"

// The commands of the organisation: members and invitations, the user's organisations, teams,
// the profile and onboarding state, avatars and chat attachments.
namespace pelko::team {

void register_commands(ipc::Registry& registry);

// The agent runtime answers onboarding's engine questions but sits above this area, so it
// registers at start-up how a call of `onboarding_status` finds its answers. Until then
// onboarding sees no engine available and none chosen.
using EngineSetupSource = std::function<EngineSetup(const ipc::Call& call)>;
void set_engine_setup_source(EngineSetupSource source);

}  // namespace pelko::team
