#pragma once

#include "core/ipc.hpp"

// The commands of the organisation: members and invitations, the user's organisations, teams,
// the profile and onboarding state, avatars and chat attachments.
namespace pelko::team {

void register_commands(ipc::Registry& registry);

}  // namespace pelko::team
