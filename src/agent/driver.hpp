#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/agent.hpp"
#include "agent/read_scope.hpp"
#include "util/channel.hpp"

// The contract between the agent runtime and an engine driver: one blocking operation that
// runs a whole engine session, fed by a channel of commands and feeding a channel of events.
namespace pelko::agent {

namespace command {
// One user turn; `context`, when present, reaches the engine as a separate text block ahead
// of `text`.
struct Turn {
    std::string text;
    std::vector<std::string> images;
    std::optional<std::string> context;
};
// Stop the turn in progress.
struct Interrupt {};
// The user's answer ("accept", "acceptForSession", "decline" or "cancel") to an approval
// request the engine raised.
struct ApprovalDecision {
    std::string request_id;
    std::string decision;
};
// End the session.
struct Shutdown {};
}  // namespace command

using SessionCommand =
    std::variant<command::Turn, command::Interrupt, command::ApprovalDecision, command::Shutdown>;

namespace session_event {
// The engine's own conversation id: the thread's resume cursor.
struct ExternalThreadId {
    std::string id;
};
struct Event {
    AgentEvent event;
};
// The start-up state of one tool server of the session's workspace.
struct McpStatus {
    std::string workspace_id;
    std::string server;
    std::string status;
    std::optional<std::string> error;
};
// Sent once by the driver task after the session returned: the failure's whole chain, or
// none when it ended well. Never sent by a driver.
struct Ended {
    std::optional<std::string> error;
};
}  // namespace session_event

using SessionEvent = std::variant<session_event::ExternalThreadId, session_event::Event,
                                  session_event::McpStatus, session_event::Ended>;

inline constexpr std::size_t COMMAND_CAPACITY = 32;
inline constexpr std::size_t EVENT_CAPACITY = 256;

using CommandSender = channel::Sender<SessionCommand>;
using CommandReceiver = channel::Receiver<SessionCommand>;
using EventSender = channel::Sender<SessionEvent>;
using EventReceiver = channel::Receiver<SessionEvent>;

// A session's command channel (32) and event channel (256).
std::pair<CommandSender, CommandReceiver> command_channel();
std::pair<EventSender, EventReceiver> event_channel();

// Sends an event to the pump, waiting while 256 are queued; an event for a pump that is
// gone is dropped and the driver goes on.
void send_event(const EventSender& events, SessionEvent event);

// ---- The tool servers of a session ----

// One header of a remote server.
struct HttpHeader {
    // The header name as stored.
    std::string name;
    // The environment variable that carries the value to an engine that reads headers from
    // its environment.
    std::string env_var;
    // Secret values already resolved.
    std::string value;
};

// A local server run as a child process speaking MCP over its standard input and output.
struct StdioServer {
    // The server's slug: its key in both engines' configurations.
    std::string name;
    std::string command;
    std::vector<std::string> args;
    // In order; secret values already resolved.
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> cwd;
    std::vector<std::string> disabled_tools;
};

// A remote server reached over MCP's streamable HTTP transport.
struct HttpServer {
    std::string name;
    std::string url;
    std::vector<HttpHeader> headers;
    std::vector<std::string> disabled_tools;
};

using McpServerSpec = std::variant<StdioServer, HttpServer>;

// Everything a driver is started with; drivers only read it.
struct SessionOptions {
    std::filesystem::path cwd;
    std::string developer_instructions;
    std::vector<McpServerSpec> tool_servers;
    std::string thread_id;
    read_scope::ReadScope read_scope;
    std::vector<std::filesystem::path> skill_dirs;
    std::string skill_set_name;
    // The engine conversation to resume.
    std::optional<std::string> external_thread_id;
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    std::optional<std::filesystem::path> native_skills_root;
    std::string workspace_id;
    bool sandboxed = false;
    PermissionMode permission_mode = PermissionMode::Ask;
    // A session whose input others wrote: sandboxed, reading only its working folder, without
    // the shell, the web and sub-agents (CONFINED_OFF_TOOLS), and with no network.
    bool confined = false;
    // What a confined session may change without a card: normalised files and folders, the
    // working folder unless its turn may change less. Any other write waits on the user.
    std::vector<std::filesystem::path> write_scope;
};

// The built-in tools a confined session goes without.
inline constexpr const char* CONFINED_OFF_TOOLS[] = {"Bash", "Task", "WebFetch", "WebSearch"};

// An engine driver. `run_session` runs the engine child for the whole session and returns
// when it is over: success on Shutdown or when every command sender is gone; an Error with
// its causes when the session failed.
class AgentDriver {
public:
    virtual ~AgentDriver() = default;
    virtual void run_session(SessionOptions options, CommandReceiver commands, EventSender events) = 0;
};

// The closed choice of engine, branched on by the runtime. Each case holds its driver
// through AgentDriver, so a test can put a fake in either slot.
struct Driver {
    struct Codex {
        std::shared_ptr<AgentDriver> driver;
    };
    struct ClaudeCode {
        std::shared_ptr<AgentDriver> driver;
    };
    std::variant<Codex, ClaudeCode> value;
};

// The engine kind word of a driver: "codex" or "claudeCode".
std::string_view driver_kind(const Driver& driver);

// What the front end may offer for an engine kind: "claudeCode", or anything else (codex).
AgentCapabilities capabilities_for(std::string_view kind);

// Runs the driver's session on the worker pool, then sends Ended once: with the error's
// chain joined by ": " when it failed, without text when it succeeded. A failed send of
// Ended is ignored.
void spawn_driver_task(Driver driver, SessionOptions options, CommandReceiver commands, EventSender events);

// Waits up to `limit` until no driver task is running (each one's engine gone and its session's
// files removed); whether none is.
bool wait_for_driver_tasks(std::chrono::milliseconds limit);

// What the driver task does, on the calling thread.
void run_driver_task(const Driver& driver, SessionOptions options, CommandReceiver commands,
                     EventSender events);

}  // namespace pelko::agent
