/*
 * Registers the commands through which the front end works with skills, plugins, suggestions, team
 * trust and Spaces. A typical handler reads its arguments from the call, takes the database pool
 * from the shared application state, hands both to a store function and turns the result into
 * JSON, or answers null when there is nothing to report. Arguments are mostly read before the
 * store is touched, so a malformed one fails the command with nothing changed. The handlers keep
 * no state of their own between calls. register_commands is the single entry and adds the other
 * groups through the three helper functions.
 */
#include "capabilities/commands.hpp"

#include "agent/manager.hpp"
#include "capabilities/grants.hpp"
#include "capabilities/plugins.hpp"
#include "capabilities/skills.hpp"
#include "capabilities/skills_internal.hpp"
#include "capability_table/capabilities.hpp"
#include "capability_table/capabilities_cloud.hpp"
#include "cloud/cloud.hpp"
#include "core/state.hpp"
#include "util/json.hpp"
#include "workspace/workspace.hpp"

namespace pelko::capabilities {

namespace {

// The scope a command names with `scopeKind` and `projectId`.
struct ScopeArgs {
    std::string workspace_id;
    std::string kind;
    // Optional whatever the kind is; scope_args does not check that the two fit together.
    std::optional<std::string> project_id;
};

// Reads the keys shared by the commands that work on one skills folder. Only projectId may be
// missing, and the kind is passed on as it was sent.
ScopeArgs scope_args(ipc::Call& call) {
    ScopeArgs scope;
    scope.workspace_id = call.arg<json::Uuid>("workspaceId").text;
    scope.kind = call.arg<std::string>("scopeKind");
    if (auto project = call.opt_arg<json::Uuid>("projectId")) scope.project_id = project->text;
    return scope;
}

// The one place where these commands turn a scope into a folder, so the front end names a scope
// and never sends the target path itself.
std::filesystem::path resolve(const db::Pool& pool, const ScopeArgs& scope) {
    return skills::anchor_for(pool, scope.workspace_id, scope.kind, scope.project_id);
}

// One import can bring in several skills, so the answer is a list even for a single one, and []
// when there are none.
ipc::Value imported_json(const std::vector<skills::ImportedSkill>& imported) {
    ipc::Value list = ipc::Value::array();
    for (const skills::ImportedSkill& skill : imported) list.push_back(skill.to_json());
    return list;
}

std::vector<skills::DroppedSkillFile> dropped_files(ipc::Call& call) {
    // Taken as raw JSON first, so that the items are parsed inside the try below and their errors
    // can be given the command's own form.
    const nlohmann::json value = call.arg<nlohmann::json>("files");
    try {
        // Iterating a JSON object walks its values, so without this check {"a": x} would be read
        // as though it were [x].
        if (!value.is_array()) json::invalid_type(value, "a sequence");
        std::vector<skills::DroppedSkillFile> files;
        for (const nlohmann::json& item : value) files.push_back(skills::dropped_file_from_json(item));
        return files;
    } catch (const json::ReadError& e) {
        // A bad item is reported as an invalid "files" argument of this command; exceptions of
        // other types pass through unchanged.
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

// Gives the id as plain text, the form the store functions take, and nothing when the call has no
// such argument.
std::optional<std::string> opt_uuid(ipc::Call& call, std::string_view key) {
    if (auto id = call.opt_arg<json::Uuid>(key)) return id->text;
    return std::nullopt;
}

// The Space scope a command names with `scopeKind` and `teamId`.
capabilities::Anchor space_anchor(ipc::Call& call) {
    const std::string kind = call.arg<std::string>("scopeKind");
    return workspace::space_scope(kind, opt_uuid(call, "teamId"));
}

// The front end reads capabilities again after this; a transport that cannot take it loses
// nothing the next read would not give.
void emit_changed(ipc::Call& call) {
    // Callers have already made their change by now, so an exception let through here would report
    // as failed a command that took effect.
    try {
        call.app().emit("capabilities://changed");
    } catch (const std::exception&) {
    }
}

// Works for element types that have to_json. The order is kept, and no items give [] rather than
// null, so the front end can always iterate.
template <class T>
ipc::Value list_json(const std::vector<T>& items) {
    ipc::Value list = ipc::Value::array();
    for (const T& item : items) list.push_back(item.to_json());
    return list;
}

// Listing, creating, deleting and importing pass the workspace along; the other commands here name
// the plugin by its id alone.
void register_plugin_commands(ipc::Registry& registry) {
    registry.add("plugins_list", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string workspace_id = call.arg<json::Uuid>("workspaceId").text;
        return list_json(plugins::list_plugins(call.state<AppState>("state")->pool, workspace_id));
    });
    registry.add("plugin_create", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string workspace_id = call.arg<json::Uuid>("workspaceId").text;
        const std::string name = call.arg<std::string>("name");
        return plugins::create_plugin(call.state<AppState>("state")->pool, workspace_id, name);
    });
    registry.add("plugin_delete", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string workspace_id = call.arg<json::Uuid>("workspaceId").text;
        const std::string plugin_id = call.arg<json::Uuid>("pluginId").text;
        plugins::delete_plugin(call.state<AppState>("state")->pool, workspace_id, plugin_id);
        return nullptr;
    });
    registry.add("plugin_import", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string workspace_id = call.arg<json::Uuid>("workspaceId").text;
        const std::string source = call.arg<std::string>("sourcePath");
        // Only the exact text "zip" marks the source as an archive; another kind, such as
        // "folder", gives false.
        const bool is_zip = call.arg<std::string>("kind") == "zip";
        return plugins::import_native(call.state<AppState>("state")->pool, workspace_id, source, is_zip)
            .to_json();
    });
    registry.add("plugin_add_skill", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string plugin_id = call.arg<json::Uuid>("pluginId").text;
        const std::string scope_kind = call.arg<std::string>("scopeKind");
        const std::optional<std::string> project_id = opt_uuid(call, "projectId");
        const std::string dir = call.arg<std::string>("dir");
        // Unlike the connector command below, this one answers with a value, the one
        // add_skill_member returns.
        return plugins::add_skill_member(call.state<AppState>("state")->pool, plugin_id, scope_kind,
                                         project_id, dir);
    });
    registry.add("plugin_add_connector", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string plugin_id = call.arg<json::Uuid>("pluginId").text;
        const std::string kind = call.arg<std::string>("kind");
        const std::string ref = call.arg<std::string>("memberRef");
        plugins::add_connector_member(call.state<AppState>("state")->pool, plugin_id, kind, ref);
        return nullptr;
    });
    registry.add("plugin_remove_member", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string plugin_id = call.arg<json::Uuid>("pluginId").text;
        // A member has no id of its own here: its kind and memberRef together name it, as they did
        // when it was added.
        const std::string kind = call.arg<std::string>("kind");
        const std::string ref = call.arg<std::string>("memberRef");
        plugins::remove_member(call.state<AppState>("state")->pool, plugin_id, kind, ref);
        return nullptr;
    });
    registry.add("plugin_scopes", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string plugin_id = call.arg<json::Uuid>("pluginId").text;
        return plugins::plugin_scopes(call.state<AppState>("state")->pool, plugin_id).to_json();
    });
    registry.add("plugin_set_brell", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string plugin_id = call.arg<json::Uuid>("pluginId").text;
        // The wanted value and not a toggle, so a repeated call asks for the same state again.
        const bool on = call.arg<bool>("on");
        plugins::set_brell(call.state<AppState>("state")->pool, plugin_id, on);
        return nullptr;
    });
    registry.add("plugin_set_scopes", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string plugin_id = call.arg<json::Uuid>("pluginId").text;
        // Every id is parsed before the grants are touched, so one malformed entry fails the
        // command and leaves them as they were. The list goes over in a single call, with its
        // order and any duplicates kept.
        std::vector<std::string> ids;
        for (const json::Uuid& id : call.arg<std::vector<json::Uuid>>("homeProjectIds"))
            ids.push_back(id.text);
        capabilities::set_project_grants(call.state<AppState>("state")->pool, "plugin", plugin_id, ids);
        return nullptr;
    });
}

// Accepting and dismissing a suggestion announce the change to the front end; accepting a team's
// trust does not.
void register_suggestion_and_trust_commands(ipc::Registry& registry) {
    registry.add("capabilities_suggestions", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        // Both ids may be missing; without homeProjectId the suggestions are those of the personal
        // agent.
        const std::optional<std::string> workspace_id = opt_uuid(call, "workspaceId");
        const std::optional<std::string> home_project_id = opt_uuid(call, "homeProjectId");
        return list_json(capabilities::list_suggestions(call.state<AppState>("state")->pool, workspace_id,
                                                        home_project_id));
    });
    registry.add("capabilities_accept", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string id = call.arg<json::Uuid>("id").text;
        // Holds the app's slug when the user still has to enter credentials, and nothing when the
        // accepted capability needs no more from them.
        const std::optional<std::string> needs =
            capabilities::accept(call.state<AppState>("state")->pool, id);
        // Runs only once accept has returned, so a front end that reads again sees the new state;
        // if accept throws, no event goes out.
        emit_changed(call);
        ipc::Value answer = ipc::Value::object();
        // The key is present in both cases: {"needsCredential": "github"} asks for credentials,
        // {"needsCredential": null} does not.
        answer["needsCredential"] = json::or_null(needs);
        return answer;
    });
    registry.add("capabilities_dismiss", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string id = call.arg<json::Uuid>("id").text;
        // An unknown id throws and skips the event. A row that is no longer pending is left as it
        // is, yet the event is still sent.
        capabilities::dismiss(call.state<AppState>("state")->pool, id);
        emit_changed(call);
        return nullptr;
    });
    registry.add("team_trust_pending", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string workspace_id = call.arg<json::Uuid>("workspaceId").text;
        return list_json(capabilities::pending_team_trust(call.state<AppState>("state")->pool, workspace_id));
    });
    registry.add("team_trust_accept", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string workspace_id = call.arg<json::Uuid>("workspaceId").text;
        const std::string team_id = call.arg<json::Uuid>("teamId").text;
        // Trust is tied to a fingerprint of the team's current grants, so a team whose grants
        // change later stops counting as trusted until it is accepted again.
        capabilities::accept_team_trust(call.state<AppState>("state")->pool, workspace_id, team_id);
        return nullptr;
    });
}

// The first two commands ask the cloud and need no arguments. The three skill commands work on the
// Space's folder, and space_scope_set may touch both the cloud and that folder.
void register_space_commands(ipc::Registry& registry) {
    registry.add("space_scope_list", ipc::Mode::Async,
                 [](ipc::Call&) -> ipc::Value { return list_json(capabilities_cloud::list_scopes()); });
    registry.add("space_scope_context", ipc::Mode::Async,
                 [](ipc::Call&) -> ipc::Value { return capabilities_cloud::scope_context().to_json(); });
    registry.add("space_scope_set", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string workspace_id = call.arg<json::Uuid>("workspaceId").text;
        const std::string kind = call.arg<std::string>("capabilityKind");
        const std::string ref = call.arg<std::string>("capabilityRef");
        const std::string scope_kind = call.arg<std::string>("scopeKind");
        // Read as plain text because the cloud receives it just as it was sent; only the plugin
        // branch below needs it as a parsed id.
        const std::optional<std::string> team_text = call.opt_arg<std::string>("teamId");
        const bool on = call.arg<bool>("on");
        const auto& pool = call.state<AppState>("state")->pool;
        // Set for plugins alone, and so doubles as the mark that a copy in the Space has to be
        // kept in step. For the kind "mcp" it stays empty and only the cloud call is made.
        std::optional<capabilities::Anchor> anchor;
        if (kind == "plugin") {
            std::optional<std::string> team_id;
            if (team_text) {
                // Checked ahead of the parse so that just the hyphenated spelling is taken: the
                // same 32 hex digits without hyphens are refused.
                if (!json::is_hyphenated_uuid(*team_text)) throw Error("invalid teamId");
                team_id = json::read<json::Uuid>(*team_text).text;
            }
            anchor = workspace::space_scope(scope_kind, team_id);
            // The copy is made before the cloud is told, so when copying throws, no grant is
            // recorded for a plugin whose files are not in the Space.
            if (on) capabilities::space_plugin_port(pool, workspace_id, ref, *anchor);
        }
        json::OrderedJson body = json::OrderedJson::object();
        body["capabilityKind"] = kind;
        body["capabilityRef"] = ref;
        body["scopeKind"] = scope_kind;
        // The key is sent even without a team, with null as its value.
        body["teamId"] = json::or_null(team_text);
        // Granting and revoking send the same body; the verb alone tells them apart. An exception
        // here also keeps the removal below from running.
        cloud::call_json_body(on ? "POST" : "DELETE", "/spaces/capabilities", cloud::JsonBody(body));
        // Comes last, so the copy goes only after the cloud has taken the revocation; if that call
        // fails, the grant and the files both stay.
        if (anchor && !on) capabilities::space_plugin_remove(pool, workspace_id, ref, *anchor);
        return nullptr;
    });
    registry.add("space_skills", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string workspace_id = call.arg<json::Uuid>("workspaceId").text;
        const capabilities::Anchor anchor = space_anchor(call);
        const auto root =
            capabilities::space_root_for(call.state<AppState>("state")->pool, workspace_id, anchor);
        // A Space with no folder here is answered with an empty list and not with an error.
        if (!root) return ipc::Value::array();
        return list_json(skills::read_skills_in(*root / ".agents" / "skills"));
    });
    registry.add("space_skill_add", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string workspace_id = call.arg<json::Uuid>("workspaceId").text;
        const capabilities::Anchor anchor = space_anchor(call);
        const std::string from_kind = call.arg<std::string>("fromScopeKind");
        const std::optional<std::string> from_project = opt_uuid(call, "fromProjectId");
        const std::string from_dir = call.arg<std::string>("fromDir");
        // This moves the skill rather than copying it, so it leaves its old scope. The new folder
        // name is picked to be vacant in the Space and can differ from fromDir, which is why it is
        // returned.
        const auto [dir, name] = capabilities::space_skill_add(
            call.state<AppState>("state")->pool, workspace_id, anchor, from_kind, from_project, from_dir);
        // Wrapped so that the front end gets the same shape as from an import.
        return skills::ImportedSkill{dir, name}.to_json();
    });
    registry.add("space_skill_remove", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const std::string workspace_id = call.arg<json::Uuid>("workspaceId").text;
        const capabilities::Anchor anchor = space_anchor(call);
        const std::string name = call.arg<std::string>("name");
        // The skill is not deleted but moved to the personal skills folder, even if it was added
        // to the Space from a project.
        capabilities::space_skill_remove(call.state<AppState>("state")->pool, workspace_id, anchor, name);
        return nullptr;
    });
}

}  // namespace

// Registers the skill commands here, then the groups for plugins, suggestions with trust, and
// Spaces.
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
        // The manager is looked up apart from the application state. The default engine's kind
        // decides the form in which the slash commands are offered.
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
        // Resolved after the name has been read, so a call without a name fails before the
        // database is asked for the folder.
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
        // Replaces nothing but the text of the one skill named by dir inside the resolved folder,
        // and answers null.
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
        // The import runs on the blocking pool, so its file work does not hold up the async
        // caller. Capturing by reference is sound because the result is needed here, before the
        // locals go out of scope.
        return imported_json(
            skills::on_blocking_pool([&] { return skills::import_skill(root, kind, source); }));
    });
    registry.add("import_skill_bytes", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        const ScopeArgs scope = scope_args(call);
        const std::string name = call.arg<std::string>("name");
        const std::vector<skills::DroppedSkillFile> files = dropped_files(call);
        // An empty array parses without error, so it has to be refused here, before a folder is
        // resolved for it.
        if (files.empty()) throw Error("nothing was dropped");
        const std::filesystem::path root = resolve(call.state<AppState>("state")->pool, scope);
        return imported_json(
            skills::on_blocking_pool([&] { return skills::import_skill_bytes(root, files, name); }));
    });
    registry.add("copy_skill", ipc::Mode::Async, [](ipc::Call& call) -> ipc::Value {
        // Two scopes are named here under from and to keys, so scope_args does not fit. Both
        // belong to this one workspace, and copy_skill receives them unresolved.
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
    register_plugin_commands(registry);
    register_suggestion_and_trust_commands(registry);
    register_space_commands(registry);
}

}  // namespace pelko::capabilities
