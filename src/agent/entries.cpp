#include "agent/manager.hpp"
#include "formats/wiki.hpp"
#include "util/log.hpp"
#include "workspace/workspace.hpp"

namespace pelko::agent {

namespace {

constexpr const char* CHANNEL_THREAD_TITLE = "Channel agent";

// The channel's home project; none when the channel row is gone.
std::optional<std::string> channel_home_project(const db::Pool& pool, const std::string& channel_id) {
    db::Result result = pool.acquire()->exec(R"(select home_project_id from channels where id = $1)",
                                             {db::param(channel_id)});
    if (result.rows() == 0) return std::nullopt;
    return result.get(0, 0);
}

}  // namespace

std::string AgentManager::agent_turn(const ChannelTurn& turn) {
    const std::string driver = default_driver_kind();

    std::string thread_id;
    if (turn.thread_id) {
        thread_id = *turn.thread_id;
    } else {
        thread_id = wiki::new_ulid();
        create_thread(pool_, thread_id, turn.storage_project_id, driver, CHANNEL_THREAD_TITLE);
        pool_.acquire()->exec(
            R"(update agent_threads set channel_id = $2, root_message_id = $3 where id = $1)",
            {db::param(thread_id), db::param(turn.channel_id),
             turn.root_message_id ? db::param(*turn.root_message_id) : db::Param{}});
    }

    // A reused thread follows its channel too: the home project and its agent's mode may have
    // changed since the thread's last turn.
    const std::optional<std::string> home_project_id = channel_home_project(pool_, turn.channel_id);
    if (home_project_id) {
        pool_.acquire()->exec(R"(update agent_threads set home_project_id = $2 where id = $1)",
                              {db::param(thread_id), db::param(*home_project_id)});
    }
    if (const std::optional<std::string> mode = project_permission_mode(home_project_id)) {
        set_permission_mode(pool_, thread_id, *mode);
        // A session already running applies the stored mode only at its next start; the
        // override reaches its approval gate at once.
        tool_server_hooks().set_mode_override(thread_id, *mode);
    }

    const CommandSender session = ensure_session(thread_id, turn.model, turn.instructions);
    send_turn_command(session, command::Turn{turn.text, {}, std::nullopt});
    return thread_id;
}

std::string AgentManager::agent_turn_cloud(const CloudTurn& turn) {
    const std::string driver = default_driver_kind();
    const std::string thread_id = wiki::new_ulid();
    log::info("pelko_lib::agent",
              "channel turn {}: running locally (thread {}, driver {}, project {}, chain depth {})",
              turn.turn_id, thread_id, driver, turn.home_project_id, turn.chain_depth);
    create_thread(pool_, thread_id, turn.storage_project_id, driver, CHANNEL_THREAD_TITLE);
    pool_.acquire()->exec(
        R"(update agent_threads set cloud_turn_id = $2, home_project_id = $3, chain_depth = $4 where id = $1)",
        {db::param(thread_id), db::param(turn.turn_id), db::param(turn.home_project_id),
         db::param(turn.chain_depth)});
    if (const std::optional<std::string> mode = project_permission_mode(turn.home_project_id))
        set_permission_mode(pool_, thread_id, *mode);
    const CommandSender session = ensure_session(thread_id, std::nullopt, turn.instructions);
    send_turn_command(session, command::Turn{turn.text, turn.images, std::nullopt});
    return thread_id;
}

std::string AgentManager::agent_turn_task(const TaskTurn& turn, const std::string& storage_project_id,
                                          const std::optional<std::string>& home_project_id) {
    return run_task_turn(turn,
                         [&](const std::string& thread_id, const std::string& driver) {
                             create_thread(pool_, thread_id, storage_project_id, driver, turn.title);
                         },
                         R"(update agent_threads set task_run_id = $2, home_project_id = $3 where id = $1)",
                         {home_project_id ? db::param(*home_project_id) : db::Param{}});
}

std::string AgentManager::agent_turn_task_copelko(const TaskTurn& turn, const std::string& workspace_id) {
    return run_task_turn(turn,
                         [&](const std::string& thread_id, const std::string& driver) {
                             create_copelko_thread(pool_, thread_id, workspace_id, driver, turn.title);
                         },
                         R"(update agent_threads set task_run_id = $2 where id = $1)", {});
}

std::string AgentManager::run_task_turn(const TaskTurn& turn, const CreateTaskThread& create,
                                        std::string_view bind_sql, std::vector<db::Param> bind_params) {
    const std::string driver = default_driver_kind();
    std::string thread_id;
    if (turn.thread_id) {
        // A fresh session takes this run's instructions and mode.
        shutdown_thread(*turn.thread_id);
        thread_id = *turn.thread_id;
    } else {
        thread_id = wiki::new_ulid();
        create(thread_id, driver);
    }
    set_permission_mode(pool_, thread_id, turn.permission_mode);
    bind_params.insert(bind_params.begin(), {db::param(thread_id), db::param(turn.task_run_id)});
    pool_.acquire()->exec(bind_sql, bind_params);

    try {
        insert_event(pool_, thread_id, AgentEvent{event::UserMessage{turn.prompt, {}, false}});
    } catch (const std::exception&) {
        // The run's transcript is the cloud's record; a prompt missing from the local history
        // is no reason to skip the run.
    }
    const CommandSender session = ensure_session(thread_id, turn.model, turn.instructions, turn.confined);
    // A run (a heartbeat round is one) is one turn: its engine goes when the turn is done.
    end_after_turn(thread_id);
    send_turn_command(session, command::Turn{turn.prompt, {}, std::nullopt});
    return thread_id;
}

std::string AgentManager::agent_turn_meeting(const std::string& project_id, const std::string& title,
                                             const std::string& text, const std::string& note_rel_path) {
    const std::string driver = default_driver_kind();
    const std::string thread_id = wiki::new_ulid();
    create_thread(pool_, thread_id, project_id, driver, title);
    // The note is written while nobody watches, from what everyone in the meeting said: edits
    // of the note go without a card in a confined session, anything else waits on one.
    set_permission_mode(pool_, thread_id, "autoAccept");

    const workspace::Project project = workspace::get_project(pool_, project_id);
    const workspace::Workspace workspace = workspace::get_workspace(pool_, project.workspace_id);
    const std::filesystem::path folder = workspace::project_root(workspace, project);
    ensure_session(thread_id, std::nullopt, developer_instructions(project.name, folder), true,
                   {folder / note_rel_path});
    end_after_turn(thread_id);
    send_turn(thread_id, text, {}, std::nullopt, Hidden::No);
    return thread_id;
}

}  // namespace pelko::agent
