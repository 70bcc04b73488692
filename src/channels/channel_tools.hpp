#pragma once

// The native tools of the channels: the channels an agent can talk in, a project channel's
// history, and a post as the calling agent.
namespace pelko::channels {

// Adds channels_list, channels_history and channels_post to the native tool server.
void register_tools();

}  // namespace pelko::channels
