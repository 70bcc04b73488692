#include <fmt/format.h>

#include <system_error>

#include "agent/manager.hpp"
#include "tools/read_scope.hpp"
#include "wiki/wiki.hpp"
#include "workspace/workspace.hpp"

namespace pelko::agent {

namespace {

// The home project's folder inside the project when the thread has a home project whose name
// can be read, else the project folder itself.
std::filesystem::path project_dir(const db::Pool& pool, const std::filesystem::path& project_folder,
                                  const AgentThreadRow& thread) {
    const std::optional<std::string> home_project_id = home_project_id_of(pool, thread);
    if (!home_project_id) return project_folder;
    try {
        return project_folder / wiki::home_project_slug(pool, *home_project_id);
    } catch (const std::exception&) {
        return project_folder;
    }
}

}  // namespace

std::optional<std::string> home_project_id_of(const db::Pool& pool, const AgentThreadRow& thread) {
    if (thread.home_project_id) return thread.home_project_id;
    if (!thread.channel_id) return std::nullopt;
    try {
        db::Result result = pool.acquire()->exec(R"(select home_project_id from channels where id = $1)",
                                                 {db::param(*thread.channel_id)});
        if (result.rows() == 0) return std::nullopt;
        return result.get(0, 0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::filesystem::path project_agents_md_path(const db::Pool& pool, const std::string& home_project_id) {
    return wiki::home_project_folder(pool, home_project_id) / ".agents" / "AGENTS.md";
}

std::filesystem::path home_project_skill_anchor(const db::Pool& pool, const std::string& home_project_id) {
    const std::filesystem::path agents_md = project_agents_md_path(pool, home_project_id);
    return agents_md.has_parent_path() ? agents_md.parent_path() / "skills" : std::filesystem::path("skills");
}

CommandSender AgentManager::ensure_session(const std::string& thread_id,
                                           const std::optional<std::string>& model,
                                           std::optional<std::string> instructions_override) {
    // Held for the whole build, so two turns of one thread never start two sessions.
    std::lock_guard guard(sessions_->lock);
    if (auto live = sessions_->sessions.find(thread_id); live != sessions_->sessions.end()) {
        return live->second.commands;
    }

    const AgentThreadRow thread = get_thread(pool_, thread_id);
    Driver driver =
        with_registry([&](const DriverRegistry& registry) { return registry.resolve(thread.driver); });

    SessionOptions options;
    std::string base_instructions;
    if (thread.scope == "copelko") {
        if (!thread.workspace_id) throw Error(fmt::format("copelko session {} has no workspace", thread_id));
        const workspace::Workspace workspace = workspace::get_workspace(pool_, *thread.workspace_id);
        options.cwd = workspace.root_path;
        options.workspace_id = workspace.id;
        options.native_skills_root = options.cwd;
        base_instructions = copelko_instructions(options.cwd);
    } else {
        if (!thread.project_id) throw Error(fmt::format("project session {} has no project", thread_id));
        const workspace::Project project = workspace::get_project(pool_, *thread.project_id);
        const workspace::Workspace workspace = workspace::get_workspace(pool_, project.workspace_id);
        const std::filesystem::path project_folder = workspace::project_root(workspace, project);
        options.cwd = project_dir(pool_, project_folder, thread);
        std::error_code ignored;
        std::filesystem::create_directories(options.cwd, ignored);
        options.workspace_id = workspace.id;
        options.native_skills_root = project_folder;
        options.read_scope = read_scope::ReadScope::restricted_to(options.cwd, {});
        base_instructions = developer_instructions(project.name, options.cwd);
    }

    options.developer_instructions =
        instructions_override ? std::move(*instructions_override) : base_instructions;
    options.thread_id = thread_id;
    options.external_thread_id = thread.external_thread_id;
    // A resumed engine conversation keeps the model it was started with.
    if (!thread.external_thread_id) options.model = model;
    options.reasoning_effort = thread.reasoning_effort;
    options.permission_mode = parse_permission_mode(thread.permission_mode).value_or(PermissionMode::Ask);

    auto [command_sender, command_receiver] = command_channel();
    auto [event_sender, event_receiver] = event_channel();
    const std::uint64_t serial = ++sessions_->last_serial;
    spawn_driver_task(std::move(driver), std::move(options), std::move(command_receiver),
                      std::move(event_sender));
    pump_session_events(pool_, callbacks_, pump_sinks(), sessions_, thread_id, serial, pump_facts(thread),
                        std::move(event_receiver));
    sessions_->sessions[thread_id] = ActiveSession{command_sender, serial};
    return command_sender;
}

}  // namespace pelko::agent
