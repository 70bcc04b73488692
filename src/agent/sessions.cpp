#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <system_error>

#include "agent/manager.hpp"
#include "agent/session.hpp"
#include "capabilities/capabilities.hpp"
#include "capabilities/skills.hpp"
#include "integrations/composio_session.hpp"
#include "mcp/mcp.hpp"
#include "tools/read_scope.hpp"
#include "tools/security.hpp"
#include "util/error.hpp"
#include "wiki/knowledge.hpp"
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

namespace {

// What the scope step hands to the steps every session shares.
struct ScopeSetup {
    bool copelko = false;
    std::filesystem::path cwd;
    std::string base_instructions;
    std::string workspace_id;
    read_scope::ReadScope read_scope;
    std::filesystem::path memory_home;
    std::vector<std::filesystem::path> skill_dirs;
    std::filesystem::path native_skills_root;
    std::filesystem::path assets;
    std::filesystem::path apps;
    std::filesystem::path scratch;
    std::vector<std::filesystem::path> curated;
    std::optional<std::string> home_project_id;
};

void make_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
}

bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    return read_scope::is_within(read_scope::normalize(path), read_scope::normalize(folder));
}

// The folders of the workspace's projects, for the persona move to leave alone.
std::vector<std::filesystem::path> project_folders_of(const db::Pool& pool,
                                                      const workspace::Workspace& workspace) {
    std::vector<std::filesystem::path> folders;
    try {
        for (const workspace::Project& project : workspace::list_projects(pool, workspace.id))
            folders.push_back(workspace::project_root(workspace, project));
    } catch (const std::exception&) {
        // Without the list, the .git check alone guards the move.
    }
    return folders;
}

ScopeSetup copelko_scope(const db::Pool& pool, const AgentThreadRow& thread, const std::string& thread_id) {
    if (!thread.workspace_id) throw Error(fmt::format("copelko session {} has no workspace", thread_id));
    const workspace::Workspace workspace = workspace::get_workspace(pool, *thread.workspace_id);
    ScopeSetup setup;
    setup.copelko = true;
    setup.cwd = workspace.root_path;
    setup.workspace_id = workspace.id;
    setup.base_instructions = copelko_instructions(setup.cwd);
    setup.memory_home = skills::personal_agents_home(pool, workspace.id);
    migrate_brell_home(setup.cwd, setup.memory_home, project_folders_of(pool, workspace));
    setup.native_skills_root = setup.cwd;
    setup.skill_dirs = home_skill_dirs(setup.memory_home);
    setup.scratch = scratch_folder(thread_id);
    create_scratch_folder(setup.scratch);
    if (security::effective_for_workspace(workspace.id).posture == security::SecurityPosture::Sandboxed) {
        setup.read_scope = read_scope::ReadScope::restricted_to(setup.cwd, {});
        setup.read_scope.grant_root(setup.scratch);
    }
    return setup;
}

ScopeSetup project_scope(const db::Pool& pool, const AgentThreadRow& thread, const std::string& thread_id,
                         const ShellCallbacks& callbacks) {
    if (!thread.project_id) throw Error(fmt::format("project session {} has no project", thread_id));
    const workspace::Project project = workspace::get_project(pool, *thread.project_id);
    const workspace::Workspace workspace = workspace::get_workspace(pool, project.workspace_id);
    const std::filesystem::path project_folder = workspace::project_root(workspace, project);
    ScopeSetup setup;
    setup.workspace_id = workspace.id;
    setup.cwd = project_dir(pool, project_folder, thread);
    setup.assets = setup.cwd / "Agent Assets";
    make_folder(setup.cwd);
    make_folder(setup.assets);
    make_folder(setup.cwd / ".agents" / "skills");
    setup.memory_home = setup.cwd / ".agents";
    // The older shared layout lived only in managed projects; a referenced folder is the
    // user's own and is never rearranged.
    if (!project.root_path) {
        try {
            skills::migrate_shared_project_skills(pool, project_folder, workspace.id);
        } catch (const std::exception&) {
        }
        try {
            skills::migrate_shared_project_memory(pool, project_folder, workspace.id);
        } catch (const std::exception&) {
        }
    }
    setup.home_project_id = home_project_id_of(pool, thread);
    try {
        knowledge::bootstrap(pool, setup.cwd, setup.home_project_id);
    } catch (const std::exception&) {
        // Seeding is tried again at the next start.
    }

    setup.read_scope = read_scope::ReadScope::restricted_to(setup.cwd, {});
    for (std::filesystem::path& root : resolve_context_roots(pool, thread)) {
        if (inside(root, setup.cwd)) continue;
        setup.read_scope.grant_root(root);
        setup.curated.push_back(std::move(root));
    }
    const std::vector<ResolvedDoc> docs = resolve_doc_refs(pool, thread, workspace.id);
    for (const ResolvedDoc& doc : docs)
        if (doc.path && !inside(*doc.path, setup.cwd)) setup.read_scope.grant_root(*doc.path);
    if (thread.channel_id) setup.read_scope.grant_root(project_folder / "channels" / *thread.channel_id);
    setup.apps = setup.cwd / "apps";
    make_folder(setup.apps);
    setup.scratch = scratch_folder(thread_id);
    create_scratch_folder(setup.scratch);
    setup.read_scope.grant_root(setup.scratch);

    setup.base_instructions = developer_instructions(project.name, setup.cwd) + assets_note(setup.assets) +
                              scratch_note(setup.scratch) + curated_context_note(setup.curated) +
                              knowledge_layer_note(setup.cwd) + referenced_docs_note(docs);
    setup.base_instructions +=
        attached_files_note(resolve_attachment_refs(pool, thread, callbacks.file_changed));
    setup.skill_dirs = home_skill_dirs(setup.memory_home);
    setup.native_skills_root = project_folder;
    return setup;
}

std::vector<capabilities::Anchor> anchors_of(const db::Pool& pool, const ScopeSetup& setup) {
    std::vector<capabilities::Anchor> anchors;
    if (setup.copelko) {
        anchors.push_back(capabilities::Anchor::person());
        try {
            for (std::string& team : capabilities::trusted_team_anchors(pool, setup.workspace_id))
                anchors.push_back(capabilities::Anchor::team(std::move(team)));
        } catch (const std::exception&) {
            // An unreadable trust gives no team anything.
            anchors.resize(1);
        }
        anchors.push_back(capabilities::Anchor::workspace());
    } else if (setup.home_project_id) {
        anchors.push_back(capabilities::Anchor::project(*setup.home_project_id));
        anchors.push_back(capabilities::Anchor::workspace());
    }
    return anchors;
}

void append_skill_dirs(const db::Pool& pool, ScopeSetup& setup,
                       const std::vector<capabilities::Anchor>& anchors) {
    const auto append = [&](const std::vector<std::filesystem::path>& dirs) {
        setup.skill_dirs.insert(setup.skill_dirs.end(), dirs.begin(), dirs.end());
    };
    try {
        append(capabilities::plugin_skill_dirs(pool, setup.workspace_id, anchors));
    } catch (const std::exception&) {
    }
    try {
        append(capabilities::space_skill_dirs(pool, setup.workspace_id, anchors));
    } catch (const std::exception&) {
    }
    append(skills::builtin_skill_dirs());
}

// None for the personal agent (every connected app); else the home project's apps and its
// plugins' apps, sorted, each once (none at all without a home project).
std::optional<std::vector<std::string>> app_filter_of(const db::Pool& pool, const ScopeSetup& setup,
                                                      const std::vector<capabilities::Anchor>& anchors) {
    if (setup.copelko) return std::nullopt;
    std::vector<std::string> apps;
    if (!setup.home_project_id) return apps;
    try {
        apps = composio::project_app_slugs(pool, *setup.home_project_id);
    } catch (const std::exception&) {
    }
    try {
        for (std::string& app : capabilities::plugin_member_refs(pool, setup.workspace_id, anchors, "app"))
            apps.push_back(std::move(app));
    } catch (const std::exception&) {
    }
    std::sort(apps.begin(), apps.end());
    apps.erase(std::unique(apps.begin(), apps.end()), apps.end());
    return apps;
}

std::vector<mcp::McpServerSpec> tool_servers_of(const db::Pool& pool, const ScopeSetup& setup,
                                                const std::vector<capabilities::Anchor>& anchors,
                                                const std::optional<std::vector<std::string>>& app_filter) {
    std::vector<mcp::McpServerSpec> servers;
    try {
        servers = mcp::resolve_enabled_specs(pool, setup.workspace_id, anchors);
    } catch (const std::exception& e) {
        std::cerr << "pelko: failed to resolve MCP servers: " << full_message(e) << '\n';
    }
    std::optional<std::vector<std::string>> only;
    if (app_filter) {
        if (app_filter->empty()) return servers;
        try {
            only = composio::project_connection_ids(pool, *app_filter, *setup.home_project_id);
        } catch (const std::exception& e) {
            std::cerr << "composio: connection resolution failed (" << full_message(e)
                      << ") \u2014 using each app's default\n";
            only = *app_filter;
        }
    }
    if (auto composio_server = composio::resolve_spawn_spec(only))
        servers.push_back(std::move(*composio_server));
    return servers;
}

std::string final_instructions(const AgentThreadRow& thread, const ScopeSetup& setup,
                               std::optional<std::string> instructions_override,
                               const std::optional<std::vector<std::string>>& app_filter) {
    const bool overridden = instructions_override.has_value();
    std::string text = overridden ? std::move(*instructions_override) : setup.base_instructions;
    if (setup.copelko) {
        text += scratch_note(setup.scratch);
    } else {
        const bool bound = thread.channel_id || thread.cloud_turn_id || thread.task_run_id;
        if (overridden && bound) {
            text += assets_note(setup.assets) + scratch_note(setup.scratch) +
                    curated_context_note(setup.curated) + knowledge_layer_note(setup.cwd);
        }
        text += durable_apps_note(setup.apps);
    }
    if (auto apps = connected_apps_note(app_filter)) text += *apps;
    return text + memory_overlay(setup.memory_home);
}

}  // namespace

CommandSender AgentManager::ensure_session(const std::string& thread_id,
                                           const std::optional<std::string>& model,
                                           std::optional<std::string> instructions_override) {
    // Held for the whole build, so two turns of one thread never start two sessions and no
    // two starts ever prepare folders at the same time.
    std::lock_guard guard(sessions_->lock);
    if (auto live = sessions_->sessions.find(thread_id); live != sessions_->sessions.end()) {
        return live->second.commands;
    }

    const AgentThreadRow thread = get_thread(pool_, thread_id);
    Driver driver =
        with_registry([&](const DriverRegistry& registry) { return registry.resolve(thread.driver); });

    ScopeSetup setup = thread.scope == "copelko" ? copelko_scope(pool_, thread, thread_id)
                                                 : project_scope(pool_, thread, thread_id, callbacks_);
    const std::vector<capabilities::Anchor> anchors = anchors_of(pool_, setup);
    append_skill_dirs(pool_, setup, anchors);
    const std::optional<std::vector<std::string>> app_filter = app_filter_of(pool_, setup, anchors);

    SessionOptions options;
    options.tool_servers = tool_servers_of(pool_, setup, anchors, app_filter);
    options.developer_instructions =
        final_instructions(thread, setup, std::move(instructions_override), app_filter);
    options.skill_set_name = skill_set_name(setup.copelko, setup.memory_home);
    options.sandboxed =
        security::effective_for_workspace(setup.workspace_id).posture == security::SecurityPosture::Sandboxed;
    options.cwd = setup.cwd;
    options.thread_id = thread_id;
    options.read_scope = std::move(setup.read_scope);
    options.skill_dirs = std::move(setup.skill_dirs);
    options.external_thread_id = thread.external_thread_id;
    // A resumed engine conversation keeps the model it was started with.
    if (!thread.external_thread_id) options.model = model;
    options.reasoning_effort = thread.reasoning_effort;
    options.native_skills_root = setup.native_skills_root;
    options.workspace_id = setup.workspace_id;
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
