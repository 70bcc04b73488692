#include "capabilities/commands.hpp"

#include "agent/manager.hpp"
#include "capabilities/skills.hpp"
#include "capabilities/skills_internal.hpp"
#include "core/state.hpp"
#include "util/json.hpp"

namespace pelko::capabilities {

namespace {

// The scope a command names with `scopeKind` and `projectId`.
struct ScopeArgs {
    std::string workspace_id;
    std::string kind;
    std::optional<std::string> project_id;
};

ScopeArgs scope_args(ipc::Call& call) {
    ScopeArgs scope;
    scope.workspace_id = call.arg<json::Uuid>("workspaceId").text;
    scope.kind = call.arg<std::string>("scopeKind");
    if (auto project = call.opt_arg<json::Uuid>("projectId")) scope.project_id = project->text;
    return scope;
}

std::filesystem::path resolve(const db::Pool& pool, const ScopeArgs& scope) {
    return skills::anchor_for(pool, scope.workspace_id, scope.kind, scope.project_id);
}

ipc::Value imported_json(const std::vector<skills::ImportedSkill>& imported) {
    ipc::Value list = ipc::Value::array();
    for (const skills::ImportedSkill& skill : imported) list.push_back(skill.to_json());
    return list;
}

std::vector<skills::DroppedSkillFile> dropped_files(ipc::Call& call) {
    const nlohmann::json value = call.arg<nlohmann::json>("files");
    try {
        if (!value.is_array()) json::invalid_type(value, "a sequence");
        std::vector<skills::DroppedSkillFile> files;
        for (const nlohmann::json& item : value) files.push_back(skills::dropped_file_from_json(item));
        return files;
    } catch (const json::ReadError& e) {
        throw Error(ipc::invalid_args("files", call.command(), e.message()));
    }
}

// The default engine's kind; a machine where none resolves offers the namespaced form.
std::string engine_kind(const agent::AgentManager& manager) {
    try {
        return manager.default_driver_kind();
    } catch (const std::exception&) {
        return "claudeCode";
    }
}

}  // namespace

void register_commands(ipc::Registry& registry) {
    registry.add("list_skill_scopes", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string workspace_id = call.arg<json::Uuid>("workspaceId").text;
        return skills::list_skill_scopes(call.state<AppState>("state")->pool, workspace_id).to_json();
    });
    registry.add("skill_slash_commands", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string workspace_id = call.arg<json::Uuid>("workspaceId").text;
        std::optional<std::string> home_project_id;
        if (auto home = call.opt_arg<json::Uuid>("homeProjectId")) home_project_id = home->text;
        const auto state = call.state<AppState>("state");
        const std::string kind = engine_kind(*call.state<agent::AgentManager>("manager"));
        ipc::Value list = ipc::Value::array();
        for (const skills::SkillSlashCommand& command :
             skills::skill_slash_commands(state->pool, kind, workspace_id, home_project_id))
            list.push_back(command.to_json());
        return list;
    });
    registry.add("create_skill", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const ScopeArgs scope = scope_args(call);
        const std::string name = call.arg<std::string>("name");
        const std::filesystem::path root = resolve(call.state<AppState>("state")->pool, scope);
        return skills::create_skill_in(root, name);
    });
    registry.add("read_skill", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const ScopeArgs scope = scope_args(call);
        const std::string dir = call.arg<std::string>("dir");
        return skills::read_skill_in(resolve(call.state<AppState>("state")->pool, scope), dir);
    });
    registry.add("write_skill", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const ScopeArgs scope = scope_args(call);
        const std::string dir = call.arg<std::string>("dir");
        const std::string content = call.arg<std::string>("content");
        skills::write_skill_in(resolve(call.state<AppState>("state")->pool, scope), dir, content);
        return nullptr;
    });
    registry.add("delete_skill", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const ScopeArgs scope = scope_args(call);
        const std::string dir = call.arg<std::string>("dir");
        skills::delete_skill_in(resolve(call.state<AppState>("state")->pool, scope), dir);
        return nullptr;
    });
    registry.add("import_skill", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const ScopeArgs scope = scope_args(call);
        const std::string source = call.arg<std::string>("sourcePath");
        const std::string kind = call.arg<std::string>("kind");
        const std::filesystem::path root = resolve(call.state<AppState>("state")->pool, scope);
        return imported_json(
            skills::on_blocking_pool([&] { return skills::import_skill(root, kind, source); }));
    });
    registry.add("import_skill_bytes", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const ScopeArgs scope = scope_args(call);
        const std::string name = call.arg<std::string>("name");
        const std::vector<skills::DroppedSkillFile> files = dropped_files(call);
        if (files.empty()) throw Error("nothing was dropped");
        const std::filesystem::path root = resolve(call.state<AppState>("state")->pool, scope);
        return imported_json(
            skills::on_blocking_pool([&] { return skills::import_skill_bytes(root, files, name); }));
    });
    registry.add("copy_skill", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string workspace_id = call.arg<json::Uuid>("workspaceId").text;
        const std::string from_kind = call.arg<std::string>("fromScopeKind");
        std::optional<std::string> from_project;
        if (auto id = call.opt_arg<json::Uuid>("fromProjectId")) from_project = id->text;
        const std::string from_dir = call.arg<std::string>("fromDir");
        const std::string to_kind = call.arg<std::string>("toScopeKind");
        std::optional<std::string> to_project;
        if (auto id = call.opt_arg<json::Uuid>("toProjectId")) to_project = id->text;
        return skills::copy_skill(call.state<AppState>("state")->pool, workspace_id, from_kind, from_project,
                                  from_dir, to_kind, to_project)
            .to_json();
    });
}

}  // namespace pelko::capabilities
