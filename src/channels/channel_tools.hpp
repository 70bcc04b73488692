#pragma once

#include <optional>
#include <string>

#include "cloud_channels/cloud_channels.hpp"
#include "core/app.hpp"
#include "core/db.hpp"

// The native tools of the channels: the channels an agent can talk in, a project channel's
// history, and a post as the calling agent.
namespace pelko::channels {

// Adds channels_list, channels_history and channels_post to the native tool server.
void register_tools();

}  // namespace pelko::channels

namespace pelko::mcp_native {

// Wakes the project agent that the first agent link "[@Label](agent:{uid})" of an agent's post in
// a cloud project channel names, through a cloud turn in the thread of the posted message; "agent"
// names the channel's own project, and an agent never wakes itself. A mention refused (a private
// channel of another project, a project no home project here holds, the chain's limit) is told
// in the channel by a system note, after which "channels://changed" is emitted; any other
// failure is a warning. Never fails.
void trigger_mentioned_agent(App* app, const db::Pool& pool, const cloud_channels::ProjectChannel& channel,
                             const std::string& content, const std::optional<std::string>& author_id,
                             const std::string& channel_id, const std::string& posted_message_id);

}  // namespace pelko::mcp_native
