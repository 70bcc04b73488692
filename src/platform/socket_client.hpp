#pragma once

#include <sys/un.h>

#include <filesystem>
#include <string>
#include <vector>

// The client side of the instance socket (what it carries: platform/services/socket_transport.hpp):
// `tavlin ipc` and the hand-over of a second launch. It needs nothing of the program but the
// socket, so the small `tavlin` executable, which answers `tavlin ipc` itself, links it alone.
namespace pelko::socket_transport {

// The address of the socket file at `path`; throws Error when the path is too long for one.
sockaddr_un socket_address(const std::filesystem::path& path);

// Whether the process at the other end of `fd` runs as this user.
bool peer_is_same_user(int fd);

// `tavlin ipc COMMAND [JSON]` and `tavlin ipc --events`: gives the process exit code.
int ipc_client(const std::filesystem::path& socket_path, const std::vector<std::string>& args);

// Hands a second launch to the running process; true when it acknowledged.
bool hand_over_launch(const std::filesystem::path& socket_path, const std::vector<std::string>& args,
                      const std::string& cwd);

}  // namespace pelko::socket_transport
