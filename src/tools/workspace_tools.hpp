#pragma once

#include "tools/tool_frame.hpp"

// The workspace tools: the channels an agent talks in, the scheduled tasks of its scope, the
// user's Desk pins, the people and agents it can address, and facts it cannot make up.
namespace pelko::mcp_native {

// {"ulid": a fresh ULID}, random bits drawn anew for every call.
Route generate_ulid_route();

// The cloud project channels known here, then the workspace's local channels.
Route channels_list_route();
// A cached cloud project channel's delivered messages, oldest first.
ToolDescriptor channels_history_tool_attr();
Route channels_history_route();
// A post as the calling agent, in a cloud project channel or a local channel.
ToolDescriptor channels_post_tool_attr();
Route channels_post_route();

// The scheduled tasks of the session's scope: its Home project's or the user's own.
Route tasks_list_route();
ToolDescriptor tasks_create_tool_attr();
Route tasks_create_route();
ToolDescriptor tasks_update_tool_attr();
Route tasks_update_route();
Route tasks_delete_route();
Route tasks_run_now_route();

// Pin and unpin an item of a project on the user's Desk.
Route myspace_pin_route();
Route myspace_unpin_route();

// The organisation's people and the project agents an agent can address.
Route workspace_directory_route();

}  // namespace pelko::mcp_native
