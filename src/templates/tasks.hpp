#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "util/record.hpp"
#include "workspace/workspace.hpp"

namespace pelko::ipc {
class Registry;
}

namespace pelko::composio {
struct GrantGap;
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

// Finishes as failed, with the error "interrupted by a restart", every run that a previous run
// of the program claimed under the signed-in organisation and did not report finished (a kill or
// a quit cut it). Reads the claims before it returns and tells the cloud on a task of its own;
// a claim the cloud could not be told about stays for the next start. Called once at start-up,
// before any run can be claimed; throws the session's or the database's error.
void settle_interrupted_runs(const db::Pool& pool);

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
// The same for a body the caller did not build from its own rows (a command's, an agent's): the
// rows it names by id ("spaceProjectId", "channelId", "projectId") are the sending
// organisation's, and another's fails with its not-found text before anything is sent
// (workspace::require_reached).
nlohmann::json create_checked(const db::Pool& pool, const nlohmann::ordered_json& task);

// The tasks of one project ("/tasks?projectUid=", the uid as one query value), as the cloud
// answers them: a JSON array, empty while the project has none; throws the cloud client's error.
nlohmann::json list(const std::string& project_uid);

// The tasks of the whole workspace ("/workspace-tasks"), as the cloud answers them.
nlohmann::json list_workspace();

// Changes a task: `body` sent unchanged with PATCH "/tasks/{id}", its ids held as create's.
nlohmann::json update(const db::Pool& pool, std::string_view id, const nlohmann::ordered_json& body);

// Deletes a task ("DELETE /tasks/{id}").
nlohmann::json delete_task(std::string_view id);

// Fires a task now ("POST /tasks/{id}/run").
nlohmann::json run_now(std::string_view id);

// A task's webhook record ("/tasks/{id}/webhook").
nlohmann::json reveal_webhook(std::string_view id);

// A new webhook secret for a task ("POST /tasks/{id}/webhook/rotate").
nlohmann::json rotate_webhook(std::string_view id);

// The runs of a task ("/tasks/{id}/runs").
nlohmann::json runs(std::string_view task_id);

// One run ("/task-runs/{id}").
nlohmann::json run(std::string_view run_id);

// The body `tasks_create` sends: the members of `body` when it is an object (else none), with
// the home project's "projectUid", "projectId" and "projectName" set over them.
nlohmann::ordered_json task_body_for(const nlohmann::json& body, const workspace::SpaceProject& space);

// The task commands: listing, creating, changing, deleting and firing tasks, their runs and
// webhooks, and the Composio trigger types.
void register_task_commands(ipc::Registry& registry);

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
    static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{
        record::field("runId", &TaskRunEvent::run_id),
        record::field("taskId", &TaskRunEvent::task_id),
        record::field("state", &TaskRunEvent::state),
        record::field("createdBy", &TaskRunEvent::created_by),
    };
    static TaskRunEvent from_json(const nlohmann::json& value) { return record::read<TaskRunEvent>(value); }
};

// A task as the cloud service gives it, its fields in the order of the array form.
struct TaskInfo {
    // "heartbeat" for a heartbeat task.
    std::optional<std::string> kind;
    // The project the task works in; none or blank for the personal agent's task.
    std::optional<std::string> space_project_id;
    // The cloud channel the task reports to.
    std::optional<std::string> channel_id;
    std::string name;
    std::string prompt;
    // "pause_on_approval" or "auto_approve".
    std::string hitl_mode;
    std::optional<std::string> model;

    static constexpr std::string_view NAME = "TaskInfo";
    static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{
        record::field("kind", &TaskInfo::kind),
        record::field("spaceProjectId", &TaskInfo::space_project_id),
        record::field("channelId", &TaskInfo::channel_id),
        record::field("name", &TaskInfo::name),
        record::field("prompt", &TaskInfo::prompt),
        record::field("hitlMode", &TaskInfo::hitl_mode),
        record::field("model", &TaskInfo::model),
    };
    static TaskInfo from_json(const nlohmann::json& value) { return record::read<TaskInfo>(value); }
    // From a reply's text: one JSON value and nothing but white space after it; a key of the
    // record given twice fails.
    static TaskInfo from_text(std::string_view text);
};

// The run of a claim reply.
struct RunInfo {
    std::string id;
    // The event that triggered the run; null when absent.
    nlohmann::json trigger_payload;

    static constexpr std::string_view NAME = "RunInfo";
    static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{
        record::field("id", &RunInfo::id),
        record::field("triggerPayload", &RunInfo::trigger_payload).or_default(),
    };
    // The array form may leave the payload off.
    static RunInfo from_json(const nlohmann::json& value);
};

// The reply to a claim; the run goes ahead only when it is claimed and both records came.
struct ClaimResult {
    bool claimed = false;
    std::optional<RunInfo> run;
    std::optional<TaskInfo> task;

    static constexpr std::string_view NAME = "ClaimResult";
    static constexpr record::Shape SHAPE = record::Shape::ObjectOrSequence;
    static constexpr auto FIELDS = std::tuple{
        record::field("claimed", &ClaimResult::claimed),
        record::field("run", &ClaimResult::run),
        record::field("task", &ClaimResult::task),
    };
    static ClaimResult from_json(const nlohmann::json& value) { return record::read<ClaimResult>(value); }
    // As TaskInfo::from_text; the nested records refuse their own repeated keys too.
    static ClaimResult from_text(std::string_view text);
};

// A task's prompt of more bytes than this is cut at a character, ending with "\n…[truncated]"
// within the bound, and its run goes on; a longer name (the run's title) is cut too.
inline constexpr std::size_t MAX_TASK_PROMPT_BYTES = 1 << 20;
inline constexpr std::size_t MAX_TASK_NAME_BYTES = 1000;
// A kind, model, approval mode or id of more bytes than this is refused.
inline constexpr std::size_t MAX_TASK_WORD_BYTES = 1024;
// How deep a run's trigger payload may nest.
inline constexpr std::size_t MAX_PAYLOAD_DEPTH = 64;

// A claim reply as the one step for the cloud's task records leaves it: the texts of its task
// and run made storable (a NUL or an invalid UTF-8 sequence as U+FFFD) and their sizes and the
// payload's depth bounded. A reply that grants the claim but holds a task or run that cannot be
// taken keeps the grant with `refusal` saying why, so that the run is finished failed with it
// instead of staying claimed and never run. A reply that does not read, or whose grant does not,
// fails as the record reader does.
struct TakenClaim {
    ClaimResult claim;
    std::optional<std::string> refusal;
};
// The run's record must be the run claimed (`run_id`): the finish is sent for it.
TakenClaim take_claim(std::string_view text, const std::string& run_id);

// A task record of a reply's text through the same step: taken, or the first reason it cannot
// be, as the reader's error.
TaskInfo take_task(std::string_view text);

// The user prompt of a run: the task's prompt, behind the trigger payload framed as indented
// JSON (keys in byte order, at most 32,768 bytes of it) unless the payload is null or {}.
std::string build_task_prompt(const std::string& prompt, const nlohmann::json& payload);

// The most of a trigger payload's JSON text a prompt carries.
inline constexpr std::size_t PAYLOAD_LIMIT_BYTES = 32'768;

// Appended to the instructions of every task run but a heartbeat's.
extern const std::string_view BACKGROUND_TASK_SECTION;
// Appended after it when the run's home project has apps it cannot use; the gap lines follow.
extern const std::string_view CONNECTIONS_SECTION;

// The instructions of a project run: the workspace guide and the project section (named by the
// task), the background-task section, and the connections section with one line per gap.
std::string project_run_instructions(const std::string& task_name, const std::filesystem::path& root,
                                     const std::vector<composio::GrantGap>& gaps);
// The instructions of a personal-agent run in the workspace whose root is `root`.
std::string personal_run_instructions(const std::filesystem::path& root);

// The agent's permission mode for an approval posture: "bypass" only for exactly
// "auto_approve", "ask" for anything else (with a warning for a value that is neither).
std::string permission_mode_for(const std::string& hitl_mode);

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
// "tasks://changed", and only a "queued" one goes on. A task whose record came but cannot be
// taken has its run claimed, by a machine that may take it, and finished failed with the reason.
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
// on_task_run_event on its own task) when claim_pending_sweep allows it now, and then a pass over
// the starter tasks of installed templates still to be created; returns at once.
void maybe_sweep_pending_runs(App& app, const db::Pool& pool);

}  // namespace pelko::tasks
