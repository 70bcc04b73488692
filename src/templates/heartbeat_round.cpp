/*
 * Carries out one claimed heartbeat run: a preflight gathers due items and new messages, a round
 * with neither ends as skipped, and another becomes an agent turn in the task's persistent thread.
 * run_heartbeat picks the project or the personal round and turns a standard exception from it
 * into a failed run. Both rounds share the skip and start steps and differ in checklist,
 * instructions and permissions. A started turn leaves its run open here. The lookups that follow
 * resolve a task's home project and the checklist paths.
 */
#include <fmt/format.h>

#include "agent/manager.hpp"
#include "agent/session.hpp"
#include "capabilities/skills.hpp"
#include "identity/auth.hpp"
#include "project_agents/heartbeat.hpp"
#include "templates/tasks.hpp"
#include "templates/tasks_internal.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"
#include "workspace/signed_in.hpp"

namespace pelko::tasks {
namespace {

constexpr std::string_view TARGET = "pelko_lib::tasks";
constexpr const char* THREAD_TITLE = "Heartbeat";
constexpr const char* SKIPPED = "HEARTBEAT_SKIPPED";

// Finishes the run as skipped when the round has nothing to do; true when it did.
bool skipped(const db::Pool& pool, const std::string& task_id, const std::string& run_id,
             const heartbeat::HeartbeatWork& work) {
    // Either one is enough for a turn: new messages with no due item go ahead, and so does one due
    // item with no new messages.
    if (!work.due.empty() || work.new_messages) return false;
    heartbeat::touch_cursor(pool, task_id, work.cursor);
    finish_claimed_run(pool, run_id, RunStatus::Done, std::string(SKIPPED), std::nullopt,
                       nlohmann::ordered_json::array());
    return true;
}

// Starts the round's turn with `start`, the run recorded in flight first (finalisation looks it
// up). Only a turn that started moves the cursor and the periodic items, so a failed start
// shows the same window again next round.
void start_round(const db::Pool& pool, const std::string& task_id, const std::string& run_id,
                 const std::optional<std::string>& channel_id, const heartbeat::HeartbeatWork& work,
                 const std::function<std::string(const std::optional<std::string>& thread_id)>& start) {
    // If this throws, start is not called: no turn runs, and run_heartbeat finishes the run as
    // failed.
    heartbeat::record_dispatch(pool, run_id, task_id, channel_id);
    std::string thread_id;
    try {
        thread_id = start(heartbeat::persistent_thread(pool, task_id));
    } catch (const std::exception&) {
        // Takes back the record made above. A failure of that is only logged, so that the bare
        // throw below still passes on the exception from start, whose text becomes the run's
        // failure.
        try {
            heartbeat::forget_run(pool, run_id);
        } catch (const std::exception& e) {
            log::to_stderr("warning: heartbeat: forgetting run " + run_id + " failed: " + full_message(e));
        }
        throw;
    }
    // The turn runs now and the pump finishes its run: what fails from here on is only told.
    try {
        // An exception leaving here would make run_heartbeat mark as failed a run whose turn is
        // under way. The two steps have separate try blocks so that a failure to record the round
        // does not keep the thread from being remembered.
        heartbeat::record_shown(pool, task_id, work);
    } catch (const std::exception& e) {
        log::warn(TARGET, "heartbeat: recording the round of {} failed: {}", run_id, full_message(e));
    }
    try {
        heartbeat::remember_thread(pool, task_id, thread_id);
    } catch (const std::exception& e) {
        log::warn(TARGET, "heartbeat: remembering the thread of {} failed: {}", run_id, full_message(e));
    }
}

void project_round(App& app, const db::Pool& pool, const std::string& task_id, const TaskInfo& task,
                   const RunInfo& run, const workspace::Project& project) {
    const workspace::Workspace workspace = workspace::get_workspace(pool, project.workspace_id);
    const std::filesystem::path folder = workspace::project_root(workspace, project);
    const std::optional<std::string> channel_id =
        task.channel_id ? uuid::parse(*task.channel_id) : std::optional<std::string>();
    // A task without a channel id and one whose id uuid::parse rejects both stop here, before the
    // preflight and before anything is recorded for the run.
    if (!channel_id) throw Error("heartbeat task has no channel id");
    const std::filesystem::path checklist = heartbeat::project_heartbeat_path(pool, *channel_id);
    const heartbeat::HeartbeatWork work = heartbeat::preflight(pool, task_id, channel_id, checklist);
    // A skipped run is already finished, so no turn may be started for it.
    if (skipped(pool, task_id, run.id, work)) return;

    agent::TaskTurn turn;
    turn.task_run_id = run.id;
    turn.prompt = heartbeat::build_prompt(work);
    // An empty result does not stop the round; the turn then starts without a home project.
    const std::optional<std::string> home_project_id = home_project_for_task_channel(pool, task.channel_id);
    turn.instructions =
        agent::base_developer_instructions(task.name, folder) + std::string(heartbeat::HEARTBEAT_BLOCK);
    turn.model = task.model;
    turn.title = THREAD_TITLE;
    // What channel members posted and a checklist synced from the shared Space reach the
    // prompt: the round edits without asking and asks for anything else, in a confined session.
    turn.permission_mode = "autoAccept";
    turn.confined = true;
    agent::AgentManager& manager = agent_manager(app);
    // The thread id is known only once start_round has looked it up, so it is filled in last. The
    // lambda is called before start_round returns, so the locals it captures by reference are
    // still alive.
    start_round(pool, task_id, run.id, channel_id, work, [&](const std::optional<std::string>& thread_id) {
        turn.thread_id = thread_id;
        return manager.agent_turn_task(turn, project.id, home_project_id);
    });
}

// Follows the steps of project_round without a channel: the preflight and the dispatch record get
// none, and the turn belongs to the personal workspace instead of a project. Without an
// organization-scoped session personal_workspace throws and the run fails.
void personal_round(App& app, const db::Pool& pool, const std::string& task_id, const TaskInfo& task,
                    const RunInfo& run) {
    const workspace::Workspace workspace = personal_workspace(pool);
    const std::filesystem::path checklist = heartbeat::personal_heartbeat_path(pool, workspace.id);
    const heartbeat::HeartbeatWork work = heartbeat::preflight(pool, task_id, std::nullopt, checklist);
    if (skipped(pool, task_id, run.id, work)) return;

    agent::TaskTurn turn;
    turn.task_run_id = run.id;
    turn.prompt = heartbeat::build_prompt(work);
    turn.instructions =
        agent::copelko_instructions(workspace.root_path) + std::string(heartbeat::HEARTBEAT_BLOCK);
    turn.model = task.model;
    turn.title = THREAD_TITLE;
    // The user's own local checklist is the round's one input.
    turn.permission_mode = "bypass";
    agent::AgentManager& manager = agent_manager(app);
    start_round(pool, task_id, run.id, std::nullopt, work, [&](const std::optional<std::string>& thread_id) {
        turn.thread_id = thread_id;
        return manager.agent_turn_task_copelko(turn, workspace.id);
    });
}

}  // namespace

// Looks for a home project by channel id, then by the project uid cached for that channel, and
// accepts a row only if it is reached. For example, if the channel gives H1, which is not reached,
// and the cached uid gives H2, which is, the result is H2. A missing or malformed channel id
// returns nothing, without the warning below.
std::optional<std::string> home_project_for_task_channel(const db::Pool& pool,
                                                         const std::optional<std::string>& channel_id) {
    static constexpr std::string_view BY_CHANNEL = R"(select id from home_projects where channel_id = $1)";
    static constexpr std::string_view PROJECT_UID = R"(select project_uid from channel_cache where id = $1)";
    static constexpr std::string_view BY_UID = R"(select id from home_projects where project_uid = $1)";
    if (!channel_id) return std::nullopt;
    const std::optional<std::string> channel = uuid::parse(text::trim(*channel_id));
    if (!channel) return std::nullopt;
    // Only the first row's first column is used. Since a failure looks like an empty result, an
    // error in the channel query still leaves the uid route to be tried.
    const auto first = [&](std::string_view sql, const std::string& value) -> std::optional<std::string> {
        try {
            db::Result result = pool.acquire()->exec(sql, {db::param(value)});
            if (result.rows() > 0) return result.get(0, 0);
        } catch (const std::exception&) {
            // A failed query counts as no row.
        }
        return std::nullopt;
    };
    // A home project of another organisation's workspace that shares the uid is not the run's.
    const auto reached = [&](const std::optional<std::string>& home) {
        return home && workspace::RowWork(pool, *home).reached();
    };
    if (std::optional<std::string> home = first(BY_CHANNEL, *channel); reached(home)) return home;
    if (std::optional<std::string> uid = first(PROJECT_UID, *channel))
        if (std::optional<std::string> home = first(BY_UID, *uid); reached(home)) return home;
    log::warn(TARGET, "tasks: no home project for channel {} \u2014 this run gets no Composio/MCP grants",
              *channel);
    return std::nullopt;
}

// Depends on the current session, so the result can change when another organization is signed in.
workspace::Workspace personal_workspace(const db::Pool& pool) {
    const std::optional<std::string> organization = auth::session_workos_org_id();
    if (!organization) throw Error("no organization-scoped session");
    return workspace::get_workspace(pool, workspace::local_workspace_id(pool, *organization));
}

// A home project id is resolved without asking for the session here; only the personal path needs
// one and throws without it.
std::filesystem::path heartbeat_path(const db::Pool& pool,
                                     const std::optional<std::string>& home_project_id) {
    if (home_project_id) return heartbeat::home_heartbeat_path(pool, *home_project_id);
    return heartbeat::personal_heartbeat_path(pool, personal_workspace(pool).id);
}

void run_heartbeat(App& app, const db::Pool& pool, const TaskRunEvent& event, const TaskInfo& task,
                   const RunInfo& run, const std::optional<workspace::Project>& project) {
    try {
        if (project) {
            project_round(app, pool, event.task_id, task, run, *project);
        } else {
            personal_round(app, pool, event.task_id, task, run);
        }
    } catch (const std::exception& e) {
        // Recording the failure can itself throw; that is swallowed so that the change event below
        // is still sent.
        try {
            finish_claimed_run(pool, run.id, RunStatus::Failed, std::nullopt, std::string(e.what()),
                               nlohmann::ordered_json::array());
        } catch (const std::exception&) {
            // The cloud service times the run out on its own.
        }
    }
    // Sent after started, skipped and failed rounds alike.
    emit_tasks_changed(app);
}

}  // namespace pelko::tasks
