#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/driver.hpp"
#include "core/db.hpp"
#include "index/watch.hpp"
#include "util/json.hpp"

// The agent runtime's one process-wide object: the installed engines, the live engine
// sessions and the five callbacks through which the runtime reaches the shell.
namespace pelko::agent {

// The installed engines: at most one of each kind, bound to the binary found on this machine.
class DriverRegistry {
public:
    // Looks for the engine binaries (PELKO_CODEX_BIN / "codex", PELKO_CLAUDE_BIN / "claude");
    // never fails: an engine not found is absent.
    static DriverRegistry discover();

    DriverRegistry() = default;
    DriverRegistry(std::optional<Driver> codex, std::optional<Driver> claude);

    // Codex first, else Claude Code; Error "no agent engine installed — install Codex or
    // Claude Code".
    Driver first_available() const;
    // Exact, case-sensitive kind ("codex", "claudeCode"); Error with the engine's message.
    Driver resolve(const std::string& kind) const;
    // Both engines, Codex first, installed or not.
    std::vector<DriverInfo> catalog() const;
    // The Codex binary, when installed.
    std::optional<std::string> codex_path() const;

private:
    std::optional<Driver> codex_;
    std::optional<Driver> claude_;
};

// Whether a model name belongs to an engine kind ("opus", "haiku", "sonnet" and "claude-…"
// are Claude models).
bool model_matches_driver(const std::string& driver, const std::string& model);

// One live session in the map: the one sending handle of its command channel the map holds,
// and the serial that tells this session from a later one of the same thread.
struct ActiveSession {
    CommandSender commands;
    std::uint64_t serial = 0;
};

// The live-session map. Its mutex is held while a command waits for room in a session's
// channel (interrupt, shutdown, approval answers) and for the whole build of a session, so
// one thread never gets two sessions.
struct LiveSessions {
    std::mutex lock;
    std::map<std::string, ActiveSession> sessions;
};

struct LaunchThreads {
    std::mutex lock;
    std::set<std::string> ids;
};

// The runtime's only links to the shell. Each may be called from any thread.
struct ShellCallbacks {
    // Emits "agent://event" with the envelope.
    std::function<void(const AgentEventEnvelope&)> emit;
    // Emits "channels://changed".
    std::function<void()> channels_changed;
    // Emits "file-changed" and then "doc-deleted".
    std::function<void(const watcher::FileChangedEvent&)> file_removed;
    // Emits "file-changed", and "capabilities://changed" for an agent skill file.
    std::function<void(const watcher::FileChangedEvent&)> file_changed;
    // A system notification, shown only when the main window is absent or not focused.
    std::function<void(const std::string& title, const std::string& body)> notify;
};

// What the first turn of a new project thread is.
struct SetupBrief {
    enum class Kind { None, Onboarding, Launch, TemplateSetup };
    Kind kind = Kind::None;
    // The user's challenge (Launch) or the template's name (TemplateSetup).
    std::string text;
};

// The facts of a thread its pump reads once at start and never again.
struct PumpFacts {
    std::string thread_id;
    std::string scope;
    std::string driver;
    std::optional<std::string> cloud_turn_id;
    std::optional<std::string> task_run_id;
    std::optional<std::string> channel_id;
    std::optional<std::string> root_message_id;
    std::optional<std::string> project_id;
};

// A session's working state, owned by its pump and handed to the sinks.
struct PumpState {
    std::optional<std::chrono::system_clock::time_point> turn_started_at;
    // The local channel reply that is open ("working").
    std::optional<std::string> reply_message_id;
    // The last completed agent message (cloud channel turn).
    std::string turn_reply;
    // Every completed agent message (task run).
    std::string task_reply;
    // The recorded events of a task run, each as "agent://event" carries it.
    OrderedJson task_transcript = OrderedJson::array();
    bool task_turn_completed = false;
    bool cloud_turn_finished = false;
    bool task_run_finished = false;
    // The cloud turn heartbeat; destroying it stops the heartbeat.
    std::shared_ptr<void> heartbeat_ticker;
};

// What a pump feeds besides the store and the front end: the bindings of its thread (local
// channel reply, cloud channel turn, task run) and the workspace reconcile after a turn. Each
// hook may be empty.
struct PumpSinks {
    // Once, before the first event (the cloud turn heartbeat starts here).
    std::function<void(const PumpFacts&, PumpState&)> on_start;
    // For every event, in the engine's order, after its usage row and before it is stored and
    // streamed: the reconcile after a turn is awaited before its turnCompleted is streamed.
    std::function<void(const PumpFacts&, PumpState&, const AgentEvent&)> on_event;
    // At the end of the session: closes what is still open; `error` is the driver's.
    std::function<void(const PumpFacts&, PumpState&, const std::optional<std::string>& error)> on_end;
};

class AgentManager {
public:
    // Fills LIVE_SESSIONS and LAUNCH_THREADS with this manager's map and set.
    AgentManager(db::Pool pool, DriverRegistry registry, ShellCallbacks callbacks);

    const db::Pool& pool() const { return pool_; }
    const ShellCallbacks& callbacks() const { return callbacks_; }
    const std::shared_ptr<LiveSessions>& sessions() const { return sessions_; }
    const std::shared_ptr<LaunchThreads>& launch_threads() const { return launch_threads_; }

    std::vector<DriverInfo> driver_catalog() const;
    json::OrderedJson binary_status() const;
    void refresh_registry();
    // Set by the setup hook before the first session; every pump started afterwards uses them.
    void set_pump_sinks(PumpSinks sinks);
    PumpSinks pump_sinks() const;
    // Read under the registry lock, released before return.
    template <class F>
    auto with_registry(F&& f) const {
        std::shared_lock guard(registry_lock_);
        return f(registry_);
    }

private:
    db::Pool pool_;
    ShellCallbacks callbacks_;
    std::shared_ptr<LiveSessions> sessions_;
    std::shared_ptr<LaunchThreads> launch_threads_;
    mutable std::shared_mutex registry_lock_;
    DriverRegistry registry_;
    mutable std::mutex sinks_lock_;
    PumpSinks sinks_;
};

// Process-wide handles to the last manager's map and set, for code handed no manager.
std::shared_ptr<LiveSessions> live_sessions();
std::shared_ptr<LaunchThreads> launch_threads();
bool is_launch_thread(const std::string& thread_id);
// The thread ids with a live session now; empty before a manager exists.
std::vector<std::string> live_thread_ids();

// Spawns the event pump of a session that was just registered under `serial`; returns at once.
void pump_session_events(db::Pool pool, ShellCallbacks callbacks, PumpSinks sinks,
                         std::shared_ptr<LiveSessions> sessions, std::string thread_id, std::uint64_t serial,
                         EventReceiver events);

}  // namespace pelko::agent
