#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "agent/driver.hpp"
#include "platform/process.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/unique_fd.hpp"

// What every engine child shares at launch: the PATH it runs with, the one constructor of its
// command, the session's tool servers written for its configuration, the bounded tail of its
// standard error, and the loop input of a session driver.
namespace pelko::agent {

// The agent PATH from its three sources: the login shell's PATH, the process's own PATH and
// the fixed folders under `home` (empty when HOME is unset). No empty and no repeated entries,
// in first-seen order, compared as exact texts.
std::string build_agent_path(const std::optional<std::string>& shell_path,
                             const std::optional<std::string>& process_path, const std::string& home);

// The PATH that `shell` reports when run as an interactive login shell, read between the two
// markers; none when the shell is not given, cannot start, prints no markers or takes longer
// than `limit` (it is then left to finish on its own thread).
std::optional<std::string> probe_login_shell_path(const std::optional<std::string>& shell,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(3));

// The agent PATH, computed once per process on first use (blocking up to about 3 s).
const std::string& agent_path_env();
// Computes the agent PATH; run once on the blocking pool at start.
void prewarm_agent_path();

// Whether an engine child gets this variable of this program's environment: the user's home,
// name, shell, locale, terminal and temporary and base folders, and the engines' own folders.
// Nothing else of it reaches an engine, whose model and tools may read their environment: the
// program's keys, tokens and servers, and whatever the user exported, stay out.
bool engine_variable(std::string_view name);

// The command of every engine child (a turn, a sign-in check, an app-server client): the program
// alone in argv, an environment of its own (the variables engine_variable keeps, PATH set to the
// agent PATH, DISABLE_AUTOUPDATER "1"), all three streams piped and a process group of its own,
// so that killing it takes its tool servers and shells with it. Callers add the rest, the
// variables the engine's configuration names included.
process::Spec agent_command(const std::filesystem::path& program);

// Writes all of `data` to a child's input pipe and throws Error `what` with the system's text
// when that fails. A child that has gone makes the write fail with EPIPE instead of raising the
// SIGPIPE that would end this whole program: the signal is held back for the write and a
// pending one it raised is taken off again.
void write_to_child(int fd, std::string_view data, std::string_view what);

// Caps a text taken from engine output at 20,000 bytes (cut at a character boundary, then
// "\n… [truncated]").
std::string truncate(std::string text);

// The member `key` of `value` when `value` is an object and the member a string.
std::optional<std::string> str_field(const json::Json& value, std::string_view key);

// ---- The session's tool servers in an engine's configuration ----

// A TOML basic string of `text` (quoted, escaped), for Codex's "-c key=value" overrides.
std::string toml_string(std::string_view text);
// A TOML array of basic strings.
std::string toml_str_array(const std::vector<std::string>& items);

// The "-c" arguments that declare `server` to Codex under "mcp_servers.<slug>.".
std::vector<std::string> codex_overrides(const McpServerSpec& server);
// The environment pairs that the overrides name by variable: a local server's environment,
// a remote server's header values.
std::vector<std::pair<std::string, std::string>> child_env(const McpServerSpec& server);
// The server's key under "mcpServers" in Claude Code's configuration, and its entry.
std::pair<std::string, json::Json> claude_mcp_entry(const McpServerSpec& server);

// The last 30 lines a child wrote to its standard error, shared between the task reading them
// and the session that owns the child.
class StderrTail {
public:
    // Waits for a started drain to read to the end of the stream.
    class Task {
    public:
        Task() = default;
        Task(Task&&) noexcept = default;
        Task& operator=(Task&&) noexcept;
        // Leaves a reading that has not ended to finish on its own thread.
        ~Task();
        // True when the reading ended within `limit` (real time: it waits for a real stream).
        bool wait_for(std::chrono::milliseconds limit);

    private:
        friend class StderrTail;
        struct State;
        Task(std::shared_ptr<State> state, std::thread thread);
        std::shared_ptr<State> state_;
        std::thread thread_;
    };

    StderrTail();

    // Starts reading `stream` line by line on its own thread; with `echo` each line is also
    // written to this program's standard error.
    static std::pair<StderrTail, Task> drain(UniqueFd stream, bool echo);

    // Appends one line, dropping the oldest beyond 30.
    void push(std::string line) const;
    std::deque<std::string> lines() const;

    // The error a driver reports when the child's output ends: "agent process exited:\n<tail>",
    // or "agent process closed its stdout" when the tail is blank.
    Error closed_stdout_err() const;

private:
    struct State {
        std::mutex mutex;
        std::deque<std::string> lines;
    };
    std::shared_ptr<State> state_;
};

inline constexpr std::size_t STDERR_TAIL_LINES = 30;
inline constexpr std::size_t TRUNCATE_BYTES = 20'000;

// What a session driver waits on, merged into one queue: the child's output lines, the
// runtime's commands and a periodic tick, served one at a time in arrival order.
namespace loop_input {
struct Line {
    std::string text;
};
// The child's standard output ended (`read_error` set when reading failed).
struct OutputEnd {
    std::optional<std::string> read_error;
};
// A line longer than the loop's limit; the loop reads no further.
struct Oversized {};
struct Command {
    SessionCommand command;
};
// Every command sender is gone.
struct CommandsClosed {};
struct Tick {};
}  // namespace loop_input

using LoopInput = std::variant<loop_input::Line, loop_input::OutputEnd, loop_input::Oversized,
                               loop_input::Command, loop_input::CommandsClosed, loop_input::Tick>;

// Reads the child's standard output and the command channel on threads of its own and hands
// their items to the driver through next(); a Tick comes whenever `tick` of the program's clock
// (util/clock.hpp) has passed since the last one (before any queued item; a late tick is not
// made up for). A line is counted without its line end. Each reader waits while its items
// queue up unread, so a slow driver holds the child back. Dropping it stops both readers.
class SessionInput {
public:
    SessionInput(UniqueFd child_stdout, CommandReceiver commands, std::chrono::milliseconds tick,
                 std::size_t max_line_bytes);
    SessionInput(const SessionInput&) = delete;
    SessionInput& operator=(const SessionInput&) = delete;
    ~SessionInput();

    LoopInput next();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace pelko::agent
