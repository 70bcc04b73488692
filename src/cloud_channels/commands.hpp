#pragma once

namespace pelko::ipc {
class Registry;
}  // namespace pelko::ipc

// The channel commands come in groups, each registered by the file that holds its operations;
// register_commands (cloud_channels.hpp) calls every group.
namespace pelko::cloud_channels {

// project_channel_*: a home project's channel, its messages and read position.
void register_project_channel_commands(ipc::Registry& registry);
// dm_* and message_*: direct conversations, and reactions, edits and deletions of any message.
void register_dm_commands(ipc::Registry& registry);
// Public channels, a home project's visibility, its participants, channel members and the agent
// directory.
void register_public_channel_commands(ipc::Registry& registry);
// inbox_state_*, inbox_mentions_history, channel_thread* and channels_palette_search.
void register_inbox_commands(ipc::Registry& registry);
// project_channel_agent_turn: an agent turn in a thread of a project channel, run on this machine.
void register_turn_commands(ipc::Registry& registry);

}  // namespace pelko::cloud_channels
