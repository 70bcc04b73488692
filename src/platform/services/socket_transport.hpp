#pragma once

#include <cstddef>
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
//
// One I/O thread serves every connection with non-blocking reads and writes, so no
// emitter and no answer ever waits for a peer. It cuts the input into lines: each
// connection's lines are parsed and dispatched by a task of the worker pool, one line
// after the other, so a peer's large request never holds up another peer and one peer's
// commands reach the main loop in the order it sent them. A short line of a peer that
// waits for no other answer is parsed on the I/O thread at once, and the rest of a long
// line is read by a task of the pool too. What is kept for a peer is
// bounded: a request line is at most MAX_REQUEST_LINE_BYTES (a longer one is refused and
// the connection closed); a peer stops being read while MAX_REQUESTS_IN_FLIGHT of its
// requests are unanswered or its unread answers reach PAUSE_READING_BYTES; a subscriber
// whose unread messages reach MAX_QUEUED_MESSAGES or MAX_QUEUED_BYTES when an event
// arrives is dropped (closed) and must reconnect to hear events again. What all peers'
// requests hold from being read until answered is bounded by MAX_HELD_REQUEST_BYTES: past
// it a peer holding ALWAYS_READ_BYTES or more is not read until earlier requests are
// answered, and when none is left to answer (the whole budget is in unfinished lines) the
// peer whose read would go past it is refused and closed.
namespace pelko::socket_transport {

// Room for the largest byte body a command takes (25 MiB, base64 encoded) with margin.
inline constexpr std::size_t MAX_REQUEST_LINE_BYTES = 64 * 1024 * 1024;
// Two requests of the largest size at once.
inline constexpr std::size_t MAX_HELD_REQUEST_BYTES = 2 * MAX_REQUEST_LINE_BYTES;
// Small requests are never held back by other peers' large ones.
inline constexpr std::size_t ALWAYS_READ_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_REQUESTS_IN_FLIGHT = 64;
inline constexpr std::size_t PAUSE_READING_BYTES = 1024 * 1024;
// A reader that keeps reading rides out a burst of tens of thousands of small events.
inline constexpr std::size_t MAX_QUEUED_MESSAGES = 65536;
inline constexpr std::size_t MAX_QUEUED_BYTES = 8 * 1024 * 1024;

using LaunchHandler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

class Server {
public:
    // Binds and listens; an existing socket file is replaced, so call it only while
    // holding the instance lock. Connections wait in the backlog until serve(). Raises
    // the soft limit of open files to the hard limit first, since every peer holds one.
    static std::unique_ptr<Server> bind(const std::filesystem::path& socket_path);
    ~Server();

    // Serves connections on an I/O thread of its own; commands are dispatched on the
    // main loop, events of `app` are queued to subscribed connections.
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

}  // namespace pelko::socket_transport
