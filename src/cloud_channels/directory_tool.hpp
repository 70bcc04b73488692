#pragma once

// The native tool that names whom an agent can address: the organisation's people and the project
// agents reachable through the cloud channels.
namespace pelko::cloud_channels {

// Adds workspace_directory to the native tool server.
void register_tools();

}  // namespace pelko::cloud_channels
