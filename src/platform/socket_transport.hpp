#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/ipc.hpp"

// The instance socket: a Unix socket in the app data directory that carries the
// second-launch hand-over and, headless, the whole IPC surface. One JSON object a line:
//   {"id":1,"cmd":"greet","args":{"name":"x"}}   -> {"id":1,"ok":true,"value":"…"}
//                                                 or {"id":1,"ok":false,"error":"…"}
//   {"id":2,"cmd":"…","bytes":"<base64>","headers":{…}}  a raw byte body
//   {"id":3,"subscribe":true}                     -> events as {"event":"…","payload":…}
//   {"id":4,"launch":{"args":[…],"cwd":"…"}}      a second launch of the program
// Only processes of the same user are served: the peer's uid is checked on accept.
namespace pelko::socket_transport {

using LaunchHandler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

class Server {
public:
    // Binds and listens; an existing socket file is replaced, so call it only while
    // holding the instance lock. Connections wait in the backlog until serve().
    static std::unique_ptr<Server> bind(const std::filesystem::path& socket_path);
    ~Server();

    // Accepts connections on a thread of its own; commands are dispatched on the main
    // loop, events of `app` are pushed to subscribed connections.
    void serve(App& app, std::shared_ptr<ipc::Dispatcher> dispatcher, LaunchHandler on_launch);
    // Stops accepting, closes every connection and removes the socket file.
    void stop();

    const std::filesystem::path& path() const { return path_; }

private:
    struct State;
    Server(std::filesystem::path path, int fd);
    std::filesystem::path path_;
    std::shared_ptr<State> state_;
};

// `tavlin ipc COMMAND [JSON]` and `tavlin ipc --events`: gives the process exit code.
int ipc_client(const std::filesystem::path& socket_path, const std::vector<std::string>& args);

// Hands a second launch to the running process; true when it acknowledged.
bool hand_over_launch(const std::filesystem::path& socket_path, const std::vector<std::string>& args,
                      const std::string& cwd);

}  // namespace pelko::socket_transport
