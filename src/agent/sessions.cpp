#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "agent/manager.hpp"
#include "agent/read_scope.hpp"
#include "agent/session.hpp"
#include "capability_table/capabilities.hpp"
#include "cloud/cloud.hpp"
#include "formats/wiki.hpp"
#include "util/error.hpp"
#include "wiki/knowledge.hpp"
#include "workspace/signed_in.hpp"
#include "workspace/workspace.hpp"

namespace pelko::agent {

namespace {

// Filled once at start-up, before any session starts, so starts read them without a lock.
std::vector<SessionContributor>& contributors() {
    static std::vector<SessionContributor> added;
    return added;
}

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

void add_session_contributor(SessionContributor contributor) {
    contributors().push_back(std::move(contributor));
}

const std::vector<SessionContributor>& session_contributors() { return contributors(); }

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

// Whether any contributor runs the workspace's sessions sandboxed.
bool sandboxed(const std::string& workspace_id) {
    return std::any_of(contributors().begin(), contributors().end(),
                       [&](const SessionContributor& contributor) {
                           return contributor.sandboxed && contributor.sandboxed(workspace_id);
                       });
}

// The personal agent's memory home, from the first contributor that knows it.
std::filesystem::path personal_home(const db::Pool& pool, const workspace::Workspace& workspace) {
    for (const SessionContributor& contributor : contributors())
        if (contributor.personal_home) return contributor.personal_home(pool, workspace.id);
    // With no one to ask, the memory stays in the workspace's own folder.
    return std::filesystem::path(workspace.root_path) / ".agents";
}

ScopeSetup copelko_scope(const db::Pool& pool, const AgentThreadRow& thread, const std::string& thread_id) {
    if (!thread.workspace_id) throw Error(fmt::format("copelko session {} has no workspace", thread_id));
    const workspace::Workspace workspace = workspace::get_workspace(pool, *thread.workspace_id);
    ScopeSetup setup;
    setup.copelko = true;
    setup.cwd = workspace.root_path;
    setup.workspace_id = workspace.id;
    setup.base_instructions = copelko_instructions(setup.cwd);
    setup.memory_home = personal_home(pool, workspace);
    migrate_brell_home(setup.cwd, setup.memory_home, project_folders_of(pool, workspace));
    setup.native_skills_root = setup.cwd;
    setup.skill_dirs = home_skill_dirs(setup.memory_home);
    setup.scratch = scratch_folder(thread_id);
    create_scratch_folder(setup.scratch);
    if (sandboxed(workspace.id)) {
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
        for (const SessionContributor& contributor : contributors())
            if (contributor.prepare_project) contributor.prepare_project(pool, project_folder, workspace.id);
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
            for (const SessionContributor& contributor : contributors()) {
                if (!contributor.trusted_teams) continue;
                for (std::string& team : contributor.trusted_teams(pool, setup.workspace_id))
                    anchors.push_back(capabilities::Anchor::team(std::move(team)));
            }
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

// None for the personal agent (every connected app); else the apps the contributors grant the
// home project, sorted, each once (none at all without a home project).
std::optional<std::vector<std::string>> app_filter_of(const db::Pool& pool, const SessionFacts& facts) {
    if (facts.copelko) return std::nullopt;
    std::vector<std::string> apps;
    if (!facts.home_project_id) return apps;
    for (const SessionContributor& contributor : contributors()) {
        if (!contributor.apps) continue;
        try {
            for (std::string& app : contributor.apps(pool, facts)) apps.push_back(std::move(app));
        } catch (const std::exception&) {
            // A list that cannot be read grants no app.
        }
    }
    std::sort(apps.begin(), apps.end());
    apps.erase(std::unique(apps.begin(), apps.end()), apps.end());
    return apps;
}

std::string final_instructions(const AgentThreadRow& thread, const ScopeSetup& setup,
                               std::optional<std::string> instructions_override, const SessionFacts& facts) {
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
    for (const SessionContributor& contributor : contributors()) {
        if (!contributor.instructions) continue;
        if (std::optional<std::string> section = contributor.instructions(facts)) text += *section;
    }
    return text + memory_overlay(setup.memory_home);
}

}  // namespace

CommandSender AgentManager::ensure_session(const std::string& thread_id,
                                           const std::optional<std::string>& model,
                                           std::optional<std::string> instructions_override, bool confined,
                                           const std::vector<std::filesystem::path>& write_scope) {
    // Held for the whole build, so two turns of one thread never start two sessions and no
    // two starts ever prepare folders at the same time.
    std::lock_guard guard(sessions_->lock);
    // The caller hands the session something next: marked under the lock, so an idle end that
    // comes after this sees the hand and one that came before has already taken the session away.
    if (auto live = sessions_->sessions.find(thread_id); live != sessions_->sessions.end()) {
        live->second.activity->handed();
        return live->second.commands;
    }

    // Every cloud call of the start (the nightly task, the connected apps' server) is made for
    // the thread's organisation, whoever is signed in.
    const cloud::ActingFor acting(
        workspace::organization_of_row(pool_, thread_id, workspace::thread_not_found));
    const AgentThreadRow thread = get_thread(pool_, thread_id);
    Driver driver =
        with_registry([&](const DriverRegistry& registry) { return registry.resolve(thread.driver); });

    ScopeSetup setup = thread.scope == "copelko" ? copelko_scope(pool_, thread, thread_id)
                                                 : project_scope(pool_, thread, thread_id, callbacks_);
    SessionFacts facts;
    facts.copelko = setup.copelko;
    facts.workspace_id = setup.workspace_id;
    facts.home_project_id = setup.home_project_id;
    facts.anchors = anchors_of(pool_, setup);
    for (const SessionContributor& contributor : contributors()) {
        if (!contributor.skill_dirs) continue;
        for (std::filesystem::path& dir : contributor.skill_dirs(pool_, facts))
            setup.skill_dirs.push_back(std::move(dir));
    }
    facts.apps = app_filter_of(pool_, facts);

    SessionOptions options;
    for (const SessionContributor& contributor : contributors()) {
        if (!contributor.tool_servers) continue;
        for (McpServerSpec& server : contributor.tool_servers(pool_, facts))
            options.tool_servers.push_back(std::move(server));
    }
    options.developer_instructions =
        final_instructions(thread, setup, std::move(instructions_override), facts);
    options.skill_set_name = skill_set_name(setup.copelko, setup.memory_home);
    options.sandboxed = sandboxed(setup.workspace_id);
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
    if (confined) {
        // Whatever the security posture: the sandbox, and the working folder alone to read.
        options.confined = true;
        options.sandboxed = true;
        options.read_scope = read_scope::ReadScope::restricted_to(options.cwd, {});
        for (const std::filesystem::path& path : write_scope.empty() ? std::vector{options.cwd} : write_scope)
            options.write_scope.push_back(read_scope::normalize(path));
    }

    auto [command_sender, command_receiver] = command_channel();
    auto [event_sender, event_receiver] = event_channel();
    const std::uint64_t serial = ++sessions_->last_serial;
    spawn_driver_task(std::move(driver), std::move(options), std::move(command_receiver),
                      std::move(event_sender));
    ActiveSession registered{command_sender, serial};
    registered.activity->handed();
    pump_session_events(pool_, callbacks_, pump_sinks(), sessions_, thread_id, serial, pump_facts(thread),
                        std::move(event_receiver), registered.activity);
    sessions_->sessions[thread_id] = std::move(registered);
    return command_sender;
}

}  // namespace pelko::agent
