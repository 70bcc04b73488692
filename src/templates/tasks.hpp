#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/db.hpp"
#include "util/record.hpp"
#include "workspace/workspace.hpp"

namespace pelko::ipc {
class Registry;
}

namespace pelko::agent {
struct PumpSinks;
struct ShellCallbacks;
struct SinkOptions;
}  // namespace pelko::agent

// Scheduled tasks: runs of the cloud's agent tasks that this machine executes, streamed to the
// cloud service while their turn runs and reported when it ends.
namespace pelko::tasks {

// The outcome of a task run.
enum class RunStatus { Done, Failed };

// Reports the end of the run with its transcript (a JSON array), optional result text and
// optional error text; throws the cloud client's error.
void finish_run(const std::string& run_id, RunStatus status, const std::optional<std::string>& result,
                const std::optional<std::string>& error, const nlohmann::ordered_json& transcript);

// Sends the run's progress so far: the whole result text and the whole transcript; throws
// the cloud client's error.
void stream_run_delta(const std::string& run_id, const std::string& result,
                      const nlohmann::ordered_json& transcript);

// The pump's hooks of a thread that executes a task run: every recorded event goes into the
// run's transcript, each completed agent message is added to the result and streamed with it,
// and the turn's end, its error or the session's end reports the run. A completed run of a
// heartbeat round reports the round's outcome ("HEARTBEAT_OK" or the alert, which is also
// notified) and a bare knowledge-maintenance answer "KNOWLEDGE_OK"; a run that ends well asks
// for a sync of the thread's project. The run's own failures are swallowed or printed.
agent::PumpSinks run_sink(const db::Pool& pool, const agent::ShellCallbacks& callbacks,
                          const agent::SinkOptions& options);

// Creates a task in the cloud ("/tasks") and answers the cloud's reply; throws the cloud
// client's error.
nlohmann::json create(const nlohmann::ordered_json& task);

// The tasks of one project ("/tasks?projectUid=", the uid as one query value), as the cloud
// answers them: a JSON array, empty while the project has none; throws the cloud client's error.
nlohmann::json list(const std::string& project_uid);

// The app events (trigger types) of one Composio toolkit, as the cloud answers them; the
// toolkit travels as one query value.
nlohmann::json composio_trigger_types(std::string_view toolkit);

// The JSON Schema of one trigger type's setup configuration, as the cloud answers it.
nlohmann::json composio_trigger_config(std::string_view slug);

// One task run as the event stream and the pending-run list give it.
struct TaskRunEvent {
    std::string run_id;
    std::string task_id;
    std::string state;
    std::string created_by;

    static constexpr std::string_view NAME = "TaskRunEvent";
    static constexpr auto FIELDS = std::tuple{
        record::field("runId", &TaskRunEvent::run_id),
        record::field("taskId", &TaskRunEvent::task_id),
        record::field("state", &TaskRunEvent::state),
        record::field("createdBy", &TaskRunEvent::created_by),
    };
    static TaskRunEvent from_json(const nlohmann::json& value) { return record::read<TaskRunEvent>(value); }
};

// A task as the cloud service gives it.
struct TaskInfo {
    std::string name;
    std::string prompt;
    // "pause_on_approval" or "auto_approve".
    std::string hitl_mode;
    // "heartbeat" for a heartbeat task.
    std::optional<std::string> kind;
    // The project the task works in; none or blank for the personal agent's task.
    std::optional<std::string> space_project_id;
    // The cloud channel the task reports to.
    std::optional<std::string> channel_id;
    std::optional<std::string> model;
};

// The run of a claim reply.
struct RunInfo {
    std::string id;
    // The event that triggered the run; null when absent.
    nlohmann::json trigger_payload;
};

// The home project bound to the cloud channel: by its channel, else through the channel's
// cached project uid; none for a missing or malformed id, and on any database error.
std::optional<std::string> home_project_for_task_channel(const db::Pool& pool,
                                                         const std::optional<std::string>& channel_id);

// The local workspace of the signed-in organisation; throws "no organization-scoped session"
// without one, "no local workspace for the session's organization" and the lookup's errors.
workspace::Workspace personal_workspace(const db::Pool& pool);

// The heartbeat checklist of the home project, or the personal agent's without one; throws
// the lookups' errors.
std::filesystem::path heartbeat_path(const db::Pool& pool, const std::optional<std::string>& home_project_id);

// The heartbeat round of a claimed run of a heartbeat task: a project round when the task's
// project is here (`project`), else a personal round. It starts one agent turn on the task's
// persistent thread, or finishes the run at once as skipped, or as failed; then it emits
// "tasks://changed".
void run_heartbeat(App& app, const db::Pool& pool, const TaskRunEvent& event, const TaskInfo& task,
                   const RunInfo& run, const std::optional<workspace::Project>& project);

// `heartbeat_set_workspace`, `heartbeat_checklist_read` and `heartbeat_checklist_write`.
void register_heartbeat_commands(ipc::Registry& registry);

// Emits "tasks://changed" without a payload; a failure to emit is dropped.
void emit_tasks_changed(App& app);

// Handles one run record of the stream or of the pending-run list: one that does not read is
// "tasks: bad task_run payload: {}" on standard error and nothing else; any other emits
// "tasks://changed", and only a "queued" one goes on.
void on_task_run_event(App& app, const db::Pool& pool, const nlohmann::json& payload);

// When the last pending-run sweep started, in wall-clock milliseconds since the Unix epoch; 0
// until the first.
extern std::atomic<std::uint64_t> LAST_PENDING_SWEEP_MS;
// The longest wait between two pending-run sweeps.
inline constexpr std::uint64_t PENDING_SWEEP_INTERVAL_MS = 1'800'000;

// Whether a sweep starts at `now_ms`: the first one, or one at least PENDING_SWEEP_INTERVAL_MS
// after the last start (a clock set back waits until it passes that again); of concurrent
// callers only one wins. A win becomes the last start.
bool claim_pending_sweep(std::uint64_t now_ms);

// Starts the pending-run sweep (GET "/task-runs/pending", each entry handed to
// on_task_run_event on its own task) when claim_pending_sweep allows it now; returns at once.
void maybe_sweep_pending_runs(App& app, const db::Pool& pool);

}  // namespace pelko::tasks
