#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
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
    // Looks for the engine binaries through the discovery the engines registered; never
    // fails: an engine not found is absent, and without a discovery none is installed.
    static DriverRegistry discover();
    // Registered by the engines at start-up.
    static void set_discovery(std::function<DriverRegistry()> discovery);

    DriverRegistry() = default;
    // `codex_binary` is the program the Codex driver starts; a driver put in the slot by hand
    // (a test's fake) has none.
    DriverRegistry(std::optional<Driver> codex, std::optional<Driver> claude,
                   std::filesystem::path codex_binary = {});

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
    std::filesystem::path codex_binary_;
};

// Whether a model name belongs to an engine kind ("opus", "haiku", "sonnet" and "claude-…"
// are Claude models).
bool model_matches_driver(const std::string& driver, const std::string& model);

// How long a live session may sit idle (no turn under way, nothing handed to it, nothing heard
// from its engine) before its engine is ended. An idle engine holds hundreds of megabytes; the
// thread's next message starts a new one on the resume cursor, as after a restart.
inline constexpr std::chrono::milliseconds SESSION_IDLE_LIMIT = std::chrono::minutes(5);

// What a live session's pump and the code handing it commands share, so the pump can tell when
// the engine may go.
struct SessionActivity {
    // The program clock's time (util/clock.hpp) of the last hand to the session, in nanoseconds
    // of its epoch; set under the live-session map's lock.
    std::atomic<std::int64_t> last_handed{0};
    // The engine ends once the turn it was started for has completed (a task run, a meeting's note).
    std::atomic<bool> end_after_turn{false};

    // Records a hand now.
    void handed();
};

// One live session in the map: the one sending handle of its command channel the map holds,
// the serial that tells this session from a later one of the same thread, and its activity.
struct ActiveSession {
    CommandSender commands;
    std::uint64_t serial = 0;
    std::shared_ptr<SessionActivity> activity = std::make_shared<SessionActivity>();
};

// A mutex whose waiters get it in the order in which they asked: a turn that waited behind a
// long session start is never overtaken by later ones. std::mutex promises no order.
class FifoMutex {
public:
    void lock() {
        std::unique_lock guard(mutex_);
        const std::uint64_t ticket = next_++;
        turn_.wait(guard, [&] { return serving_ == ticket; });
    }
    void unlock() {
        {
            std::lock_guard guard(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

// The live-session map. Its mutex is held while a command waits for room in a session's
// channel (interrupt, shutdown, approval answers) and for the whole build of a session, so
// one thread never gets two sessions.
struct LiveSessions {
    FifoMutex lock;
    std::map<std::string, ActiveSession> sessions;
    // The serial of the last session registered; taken under `lock`.
    std::uint64_t last_serial = 0;
    // How long a session may be idle before its engine is ended (SESSION_IDLE_LIMIT unless the
    // start-up set a shorter one for a test run).
    std::atomic<std::chrono::milliseconds> idle_limit{SESSION_IDLE_LIMIT};
    // Set once the program is ending its sessions on its way out: a session that ends then leaves
    // its thread as it stood, for the next start to settle.
    std::atomic<bool> closing{false};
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

// What the tool server keeps of a thread that the runtime acts on: the approval cards and
// questions its tools hold waiting, and the permission mode its approval gate applies.
// Registered by the tool server at start-up; until then no card waits there and a mode
// change is only stored.
struct ToolServerHooks {
    // Hands the decision to the card waiting under (thread, request); false when none waits.
    std::function<bool(const std::string& thread_id, const std::string& request_id,
                       const std::string& decision)>
        resolve_approval = [](const std::string&, const std::string&, const std::string&) { return false; };
    // Hands the answers to the question waiting under (thread, request); false when none waits.
    std::function<bool(const std::string& thread_id, const std::string& request_id,
                       std::vector<QuestionAnswer> answers)>
        resolve_question =
            [](const std::string&, const std::string&, std::vector<QuestionAnswer>) { return false; };
    // Ends the wait of the question under (thread, request) without an answer; whether one waited.
    std::function<bool(const std::string& thread_id, const std::string& request_id)> cancel_question =
        [](const std::string&, const std::string&) { return false; };
    // The mode the gate uses for the thread's later calls instead of the session's.
    std::function<void(const std::string& thread_id, const std::string& mode)> set_mode_override =
        [](const std::string&, const std::string&) {};
};
void set_tool_server_hooks(ToolServerHooks hooks);
const ToolServerHooks& tool_server_hooks();

// The project whose folder a home project's threads work in. Registered by the channels at
// start-up; until then a thread of a home project cannot start.
using StorageProjectLookup =
    std::function<std::string(const db::Pool& pool, const std::string& home_project_id)>;
void set_storage_project_lookup(StorageProjectLookup lookup);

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
    // The usage ledger's label for the thread's turns: "task", "cloud_channel", "channel",
    // "brell" or "project".
    std::string surface;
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
// channel reply, cloud channel turn, task run), the workspace reconcile after a turn, and the
// tool-server state. Each hook may be empty; a hook that throws is reported and the pump goes
// on.
struct PumpSinks {
    // Once, before the first event (the cloud turn heartbeat starts here).
    std::function<void(const PumpFacts&, PumpState&)> on_start;
    // After every turnCompleted, before the sinks see it: the thread's projects are reconciled
    // with the index and what changed is announced.
    std::function<void(const PumpFacts&)> reconcile_after_turn;
    // For every event, in the engine's order, before it is stored and streamed.
    std::function<void(const PumpFacts&, PumpState&, const AgentEvent&)> on_event;
    // At the end of the session: closes what is still open; `error` is the driver's.
    std::function<void(const PumpFacts&, PumpState&, const std::optional<std::string>& error)> on_end;
    // Stores a tool server's start-up state as the engine reported it.
    std::function<void(const session_event::McpStatus&)> persist_mcp_status;
};

// The engine choices of a home project's project agent, as its cached configuration holds them.
struct ProjectAgentDefaults {
    std::optional<std::string> driver;
    std::optional<std::string> model;
    std::optional<std::string> mode;
};

// Reads a home project's cached project agent configuration: none when it has none; a failed
// read throws.
using ProjectAgentConfig = std::function<std::optional<ProjectAgentDefaults>(
    const db::Pool& pool, const std::string& home_project_id)>;

// The composer's optional choices for a new thread.
struct StartChoices {
    std::optional<std::string> model;
    std::optional<std::string> driver;
    std::optional<std::string> permission_mode;
    std::optional<std::string> reasoning_effort;
};

// Whether a turn's text is stored as a hidden user message (a first-run brief).
enum class Hidden { No, Yes };

// The failure of a command handed to a session whose engine loop has ended.
inline constexpr const char* SESSION_GONE = "agent session is gone \u2014 try again to restart it";

// Hands a turn to a session; Error SESSION_GONE when its receiver has gone.
void send_turn_command(const CommandSender& session, command::Turn turn);

// A message in a local channel that the project agent answers.
struct ChannelTurn {
    // The channel session's developer instructions, built by the caller.
    std::string instructions;
    // The agent thread already bound to this channel root, when there is one.
    std::optional<std::string> thread_id;
    std::optional<std::string> model;
    std::string text;
    std::string channel_id;
    // The project whose folder the session works in.
    std::string storage_project_id;
    // The reply thread's root; none for the channel's main conversation.
    std::optional<std::string> root_message_id;
};

// A run of a scheduled or triggered cloud task, run headless on this machine.
struct TaskTurn {
    std::string task_run_id;
    std::optional<std::string> instructions;
    std::optional<std::string> model;
    // The task's persistent thread, when it has one.
    std::optional<std::string> thread_id;
    std::string prompt;
    std::string permission_mode;
    std::string title;
    // The session starts confined (see SessionOptions::confined): the turn's input comes from
    // people other than the user.
    bool confined = false;
};

// An agent turn of a cloud project channel that this machine claimed and runs.
struct CloudTurn {
    std::string turn_id;
    std::int64_t chain_depth = 0;
    std::string home_project_id;
    // The project whose folder the session works in.
    std::string storage_project_id;
    // The session's developer instructions, built by the caller.
    std::string instructions;
    std::string text;
    std::vector<std::string> images;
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
    // {"found": false}, or {"found": true, "path": …} with the Codex binary.
    json::OrderedJson binary_status() const;
    // Discovers the engines again and swaps the registry in; running sessions keep their driver.
    void refresh_registry();
    // Set by the setup hook before the first session; every pump started afterwards uses them.
    void set_pump_sinks(PumpSinks sinks);
    PumpSinks pump_sinks() const;
    // Set by the setup hook; without it no home project has a project agent configuration.
    void set_project_agent_config(ProjectAgentConfig config);
    // Set by the setup hook: the text block of what the main window shows, for a turn's context.
    void set_screen_context(std::function<std::optional<std::string>()> screen_context);
    // The on-screen context now; none when nothing is worth saying or no source is set.
    std::optional<std::string> screen_context() const;
    // Read under the registry lock, released before return.
    template <class F>
    auto with_registry(F&& f) const {
        std::shared_lock guard(registry_lock_);
        return f(registry_);
    }

    // The requested engine kind when it resolves (its error otherwise); without one the
    // defaults' engine when it resolves, else the first installed engine.
    std::string resolve_driver_kind(const std::optional<std::string>& requested) const;
    // resolve_driver_kind without a request.
    std::string default_driver_kind() const;
    // The project agent's default mode of the home project, else the machine defaults' mode.
    std::optional<std::string> project_permission_mode(
        const std::optional<std::string>& home_project_id) const;

    AgentDefaults agent_defaults() const;
    // Replaces all three defaults at once; nothing is validated.
    void set_agent_defaults(const AgentDefaults& defaults) const;

    // Starts a project thread of the home project with its first turn; answers the row as
    // stored, with the permission mode and reasoning effort that were set.
    AgentThreadRow start_thread(const SetupBrief& brief, const std::string& message,
                                std::vector<std::string> images, std::optional<std::string> context,
                                const std::string& home_project_id, const StartChoices& choices);
    // Starts a thread of the personal agent in the workspace with its first turn.
    AgentThreadRow start_copelko_thread(const std::string& workspace_id, const std::string& message,
                                        std::vector<std::string> images, std::optional<std::string> context,
                                        const StartChoices& choices);
    // Stores and shows the user message, then hands the turn to the thread's session, starting
    // one when the thread has none.
    void send_turn(const std::string& thread_id, const std::string& text, std::vector<std::string> images,
                   std::optional<std::string> context, Hidden hidden);
    // Never fails; a thread without a live session is left alone.
    void interrupt(const std::string& thread_id);
    // Never fails.
    void shutdown_thread(const std::string& thread_id);
    // Makes the thread's live session end once its next turn has completed, unless something else
    // is handed to it meanwhile. Never fails; a thread without a live session is left alone.
    void end_after_turn(const std::string& thread_id);
    // Sets how long a session may be idle before its engine is ended.
    void set_idle_limit(std::chrono::milliseconds limit);
    // On the way out: shuts every live session down and waits up to `limit` for their engines to
    // be gone and their files removed; sessions that end meanwhile leave their threads as they
    // stood. Never fails.
    void end_all_sessions(std::chrono::milliseconds limit);

    // The background entries of a turn: each finds or creates its thread, binds it to its
    // source, fixes its permission mode, makes the session live with the caller's instructions
    // and hands it the turn; each answers the thread id and fails before storing anything when
    // no engine is installed.
    std::string agent_turn(const ChannelTurn& turn);
    // A cloud channel turn, always in a new thread bound to the turn; no thread is stored when
    // no engine is installed.
    std::string agent_turn_cloud(const CloudTurn& turn);
    // A project agent's run in the storage project; a reused thread gets a fresh session.
    std::string agent_turn_task(const TaskTurn& turn, const std::string& storage_project_id,
                                const std::optional<std::string>& home_project_id);
    // A personal agent's run in the workspace's vault; a reused thread gets a fresh session.
    std::string agent_turn_task_copelko(const TaskTurn& turn, const std::string& workspace_id);
    // The turn that writes a meeting's note, always in a new thread of the project. Like
    // `interrupt` and `turn_outcome` it may be called from any plain thread: it returns once
    // the turn is handed to the session. The turn may change the note at `note_rel_path` (in the
    // project's folder) and nothing else without a card.
    std::string agent_turn_meeting(const std::string& project_id, const std::string& title,
                                   const std::string& text, const std::string& note_rel_path);

    // The thread's session command sender, starting the session when the thread has none;
    // `confined` starts it confined (see SessionOptions::confined), free to change `write_scope`
    // (the working folder when empty).
    CommandSender ensure_session(const std::string& thread_id, const std::optional<std::string>& model,
                                 std::optional<std::string> instructions_override, bool confined = false,
                                 const std::vector<std::filesystem::path>& write_scope = {});

    void respond_approval(const std::string& thread_id, const std::string& request_id,
                          const std::string& decision);
    void respond_question(const std::string& thread_id, const std::string& request_id,
                          const std::vector<QuestionAnswer>& answers);
    void set_session_mode(const std::string& thread_id, const std::string& mode);
    // Closes the open cards of a thread without a live session and sets a thread left running
    // or waiting back to idle.
    void heal_stale_thread(const std::string& thread_id);
    // Settles every thread that a previous run of the program left running or waiting on a
    // card: each ends as a session that stopped with the error "interrupted by a restart"
    // (status "error", its open cards closed, its status announced). Called once at start-up,
    // before any
    // session starts and before any client can read a thread; a thread already settled is
    // left alone. Throws the database error of the status update.
    void settle_interrupted_threads();

    // The thread ids with a live session now.
    std::vector<std::string> live_thread_ids() const;

private:
    // Sends a command to the thread's live session while the map stays locked; false when the
    // thread has none. `delivered` tells whether the channel took it.
    bool send_to_live(const std::string& thread_id, SessionCommand command, bool* delivered = nullptr);
    std::optional<ProjectAgentDefaults> project_agent_defaults(const std::string& home_project_id) const;
    // Closes the thread's open cards; a failure is printed and the caller goes on.
    void heal_dangling_cards(const std::string& thread_id) const;
    // Makes a new thread of a task run from its id and driver.
    using CreateTaskThread = std::function<void(const std::string& thread_id, const std::string& driver)>;
    // The body of the two task entries: the run's own thread (its session ended first) or one
    // made by `create`, given the run's mode and bound to the run by `bind_sql` ($1 the thread,
    // $2 the run, then `bind_params`); then the prompt stored (a failure is dropped), the session
    // made live and the turn handed over.
    std::string run_task_turn(const TaskTurn& turn, const CreateTaskThread& create, std::string_view bind_sql,
                              std::vector<db::Param> bind_params);

    db::Pool pool_;
    ShellCallbacks callbacks_;
    std::shared_ptr<LiveSessions> sessions_;
    std::shared_ptr<LaunchThreads> launch_threads_;
    mutable std::shared_mutex registry_lock_;
    DriverRegistry registry_;
    mutable std::mutex hooks_lock_;
    PumpSinks sinks_;
    ProjectAgentConfig project_agent_config_;
    std::function<std::optional<std::string>()> screen_context_;
};

// Process-wide handles to the last manager's map and set, for code handed no manager.
std::shared_ptr<LiveSessions> live_sessions();
std::shared_ptr<LaunchThreads> launch_threads();
bool is_launch_thread(const std::string& thread_id);
// The thread ids with a live session now; empty before a manager exists.
std::vector<std::string> live_thread_ids();

// The facts a pump keeps of the thread row its session was built from.
PumpFacts pump_facts(const AgentThreadRow& thread);

// Spawns the event pump of a session that was just registered under `serial`; returns at once.
// The facts are those of the row the session was built from: a task that starts late must not
// read a row that a newer session of the thread has already bound to its own run. The pump ends
// the session's engine once `activity` (its map entry's) shows it idle for the limit, or its one
// turn over.
void pump_session_events(db::Pool pool, ShellCallbacks callbacks, PumpSinks sinks,
                         std::shared_ptr<LiveSessions> sessions, std::string thread_id, std::uint64_t serial,
                         PumpFacts facts, EventReceiver events, std::shared_ptr<SessionActivity> activity);

// What the pump does, on the calling thread, until the session ends or its channel closes.
void run_session_pump(const db::Pool& pool, const ShellCallbacks& callbacks, const PumpSinks& sinks,
                      const std::shared_ptr<LiveSessions>& sessions, const std::string& thread_id,
                      std::uint64_t serial, EventReceiver events);

// Shuts down the live sessions of every thread filed under the home project or bound to one of
// its local channels; sessions started meanwhile are left alone. Never fails.
void shutdown_project_sessions(const db::Pool& pool, const std::string& home_project_id);

// The thread's home project: its own, else its local channel's; none on any failure.
std::optional<std::string> home_project_id_of(const db::Pool& pool, const AgentThreadRow& thread);

// `.agents/AGENTS.md` in the home project's folder; touches no file.
std::filesystem::path project_agents_md_path(const db::Pool& pool, const std::string& home_project_id);
// `skills` beside the home project's AGENTS.md (`.agents/skills`); touches no file.
std::filesystem::path home_project_skill_anchor(const db::Pool& pool, const std::string& home_project_id);

// The workspace guide and the session section of a project whose folder is `root`.
std::string developer_instructions(const std::string& project_name, const std::filesystem::path& root);
// The workspace guide and the personal agent's session section for the vault at `root`.
std::string copelko_instructions(const std::filesystem::path& root);

// The first turns of the three setup briefs.
std::string onboarding_brief(const std::string& project_name, const std::string& home_project_id);
std::string template_setup_brief(const std::string& template_name);
std::string launch_brief(const std::string& challenge, const std::string& home_project_id);

// Closes every approval and question card of the thread still open in its stored events:
// releases a waiting card as cancelled or ends a waiting question, stores the closing event
// and hands it to `emit`. Fails only with the error of reading the events.
void cancel_dangling_cards(const db::Pool& pool, const std::string& thread_id,
                           const std::function<void(const AgentEventEnvelope&)>& emit);

// The status of the thread's last completed turn and, when it did not complete, the message of
// an error stored since the turn before it.
struct TurnOutcome {
    std::string status;
    std::optional<std::string> message;
};
std::optional<TurnOutcome> turn_outcome(const db::Pool& pool, const std::string& thread_id);

// The thread lists and transcript of the front end's history, newest activity first.
std::vector<AgentThreadRow> list_threads(const db::Pool& pool, const std::string& home_project_id);
std::vector<AgentThreadRow> list_archived_threads(const db::Pool& pool, const std::string& home_project_id);
std::vector<AgentThreadRow> list_copelko_threads(const db::Pool& pool, const std::string& workspace_id);
std::vector<AgentThreadRow> list_archived_copelko_threads(const db::Pool& pool,
                                                          const std::string& workspace_id);
// Archives the idle and closed threads of every home project untouched for more than 3 days.
void archive_stale_threads(const db::Pool& pool);
std::vector<AgentEventRow> list_events(const db::Pool& pool, const std::string& thread_id);
// Each of these fails with workspace::thread_not_found when no thread has the id, changing nothing.
void rename_thread(const db::Pool& pool, const std::string& thread_id, const std::string& title);
void archive_thread(const db::Pool& pool, const std::string& thread_id);
void unarchive_thread(const db::Pool& pool, const std::string& thread_id);

}  // namespace pelko::agent
