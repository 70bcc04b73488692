/*
 * Registers the commands for pins, apps, app state, queries and external tools. A handler reads
 * its arguments from the call, fetches the pool from the shared AppState where it needs one, and
 * hands both to a function of this namespace. The rules and refusals on slugs, scopes and grants
 * live in those functions, not here. Handlers capture nothing and keep nothing between calls, and
 * a command with no result answers null.
 */
#include "home/myspace_commands.hpp"

#include <string>

#include "core/state.hpp"
#include "home/app_query.hpp"
#include "home/myspace.hpp"
#include "home/myspace_apps.hpp"
#include "util/json.hpp"

namespace pelko::myspace {

namespace {

using ipc::Call;
using ipc::Mode;
using ipc::Value;
using Json = nlohmann::json;

// Needs an AppState registered under the name "state". The pool is returned by value, so a handler
// works with its own db::Pool object and not with a reference into the state.
db::Pool pool_of(const Call& call) { return call.state<AppState>("state")->pool; }

// A value argument that may be any JSON value, null when it is left out.
Json any_arg(const Call& call, std::string_view key) { return call.opt_arg<Json>(key).value_or(Json()); }

// Both commands address state by scope, owner, app slug and namespace; setting adds one key. The
// scope is passed on as it came, without a check in the handler.
void register_state_commands(ipc::Registry& registry) {
    registry.add("app_state_get", Mode::Async, [](Call& call) {
        auto scope = call.arg<std::string>("scope");
        auto owner = call.arg<json::Uuid>("ownerId").text;
        auto slug = call.arg<std::string>("appSlug");
        auto ns = call.arg<std::string>("namespace");
        return Value(state_get(pool_of(call), scope, owner, slug, ns));
    });
    registry.add("app_state_set", Mode::Async, [](Call& call) {
        auto scope = call.arg<std::string>("scope");
        auto owner = call.arg<json::Uuid>("ownerId").text;
        auto slug = call.arg<std::string>("appSlug");
        auto ns = call.arg<std::string>("namespace");
        auto key = call.arg<std::string>("key");
        // A "value" left out and an explicit null both arrive at state_set as JSON null, so the
        // two cannot be told apart there.
        Json value = any_arg(call, "value");
        state_set(pool_of(call), scope, owner, slug, ns, key, value);
        return Value(nullptr);
    });
}

// Both queries run against an organization, not against the scope itself: scope_organization finds
// it from scope and owner first, and if that fails the query never starts. The pool is held in a
// local because both steps use it.
void register_query_commands(ipc::Registry& registry) {
    registry.add("app_query_calendar", Mode::Async, [](Call& call) {
        auto scope = call.arg<std::string>("scope");
        auto owner = call.arg<json::Uuid>("ownerId").text;
        Json args = any_arg(call, "args");
        db::Pool pool = pool_of(call);
        return query_calendar_events(pool, scope_organization(pool, scope, owner), args);
    });
    registry.add("app_query_email", Mode::Async, [](Call& call) {
        auto scope = call.arg<std::string>("scope");
        auto owner = call.arg<json::Uuid>("ownerId").text;
        Json args = any_arg(call, "args");
        db::Pool pool = pool_of(call);
        return query_email_threads(pool, scope_organization(pool, scope, owner), args);
    });
}

// Unlike the calendar and email queries, this one resolves no organization; scope, owner, project
// and collection path go to query_collection together. A filter or sort left out is passed as JSON
// null.
void register_collection_query(ipc::Registry& registry) {
    registry.add("app_query", Mode::Async, [](Call& call) {
        auto scope = call.arg<std::string>("scope");
        auto owner = call.arg<json::Uuid>("ownerId").text;
        auto project = call.arg<std::string>("project");
        auto coll_rel = call.arg<std::string>("collRel");
        Json filter = any_arg(call, "filter");
        Json sort = any_arg(call, "sort");
        return query_collection(pool_of(call), scope, owner, project, coll_rel, filter, sort);
    });
}

void register_pin_commands(ipc::Registry& registry) {
    registry.add("myspace_pins_list", Mode::Async, [](Call& call) {
        auto workspace = call.arg<json::Uuid>("workspaceId").text;
        return json::array_of(pin_list(pool_of(call), workspace));
    });
    registry.add("myspace_pin_add", Mode::Async, [](Call& call) {
        auto workspace = call.arg<json::Uuid>("workspaceId").text;
        auto kind = call.arg<std::string>("kind");
        // Plain text and not json::Uuid, because a pin may name its project by folder name as well
        // as by id. Left out, it makes a workspace-level pin.
        auto project = call.opt_arg<std::string>("project");
        auto ref = call.arg<std::string>("itemRef");
        auto title = call.opt_arg<std::string>("title");
        pin_add(pool_of(call), workspace, kind, project, ref, title);
        return Value(nullptr);
    });
    registry.add("myspace_pin_remove", Mode::Async, [](Call& call) {
        auto workspace = call.arg<json::Uuid>("workspaceId").text;
        // The whole key of a pin as pin_key forms it, for example "doc:ws:notes.md" for the
        // workspace-level document notes.md; kind, project and ref are not taken apart here.
        auto key = call.arg<std::string>("itemKey");
        pin_remove(pool_of(call), workspace, key);
        return Value(nullptr);
    });
}

// Two roots are served: myspace_get_app reads below the workspace's root, the project_app commands
// work below the home project's folder, which is resolved anew on each call. Both ways of reading
// end in read_app_in, so the same slug and link rules hold for them.
void register_app_commands(ipc::Registry& registry) {
    registry.add("myspace_get_app", Mode::Async, [](Call& call) {
        auto workspace = call.arg<json::Uuid>("workspaceId").text;
        auto slug = call.arg<std::string>("slug");
        return get_app(pool_of(call), workspace, slug).to_json();
    });
    registry.add("project_app_list", Mode::Async, [](Call& call) {
        auto home = call.arg<json::Uuid>("homeProjectId").text;
        // Resolving the folder does not look at the disk, so a home project whose folder was never
        // made simply lists no apps.
        return json::array_of(list_apps_in(resolve_home_project_folder(pool_of(call), home)));
    });
    registry.add("project_app_get", Mode::Async, [](Call& call) {
        auto home = call.arg<json::Uuid>("homeProjectId").text;
        auto slug = call.arg<std::string>("slug");
        return read_app_in(resolve_home_project_folder(pool_of(call), home), slug).to_json();
    });
    registry.add("project_app_create", Mode::Async, [](Call& call) {
        auto home = call.arg<json::Uuid>("homeProjectId").text;
        auto title = call.arg<std::string>("title");
        auto content = call.arg<std::string>("content");
        // The caller needs the slug in the answer, since it cannot be worked out from the title
        // alone: a second "Weekly Report" becomes weekly-report-2.
        return Value(create_app_in(resolve_home_project_folder(pool_of(call), home), title, content));
    });
    registry.add("project_app_write", Mode::Async, [](Call& call) {
        auto home = call.arg<json::Uuid>("homeProjectId").text;
        auto slug = call.arg<std::string>("slug");
        auto content = call.arg<std::string>("content");
        // Fails for an app that does not exist, so project_app_create has to come first.
        write_app_in(resolve_home_project_folder(pool_of(call), home), slug, content);
        return Value(nullptr);
    });
    registry.add("project_app_delete", Mode::Async, [](Call& call) {
        auto home = call.arg<json::Uuid>("homeProjectId").text;
        auto slug = call.arg<std::string>("slug");
        // An invalid slug is an error, while a valid one with no app behind it is answered with
        // null like a real removal.
        delete_app_in(resolve_home_project_folder(pool_of(call), home), slug);
        return Value(nullptr);
    });
}

void register_tool_commands(ipc::Registry& registry) {
    registry.add("app_external_tools", Mode::Async, [](Call& call) {
        auto scope = call.arg<std::string>("scope");
        auto owner = call.arg<json::Uuid>("ownerId").text;
        auto home = call.opt_arg<json::Uuid>("homeProjectId");
        // The id is unwrapped to text by hand because external_tools takes an optional string.
        // When present, it replaces the owner in the reading of grants.
        std::optional<std::string> home_id;
        if (home) home_id = home->text;
        return Value(external_tools(pool_of(call), scope, owner, home_id));
    });
    registry.add("app_invoke_tool", Mode::Async, [](Call& call) {
        auto scope = call.arg<std::string>("scope");
        auto owner = call.arg<json::Uuid>("ownerId").text;
        auto home = call.opt_arg<json::Uuid>("homeProjectId");
        auto tool = call.arg<std::string>("toolSlug");
        Json args = any_arg(call, "args");
        // Fields and token stay optional on their way to invoke_tool, so one left out differs from
        // an empty list or an empty text; args left out become JSON null.
        auto fields = call.opt_arg<std::vector<std::string>>("fields");
        auto token = call.opt_arg<std::string>("confirmToken");
        std::optional<std::string> home_id;
        if (home) home_id = home->text;
        return Value(invoke_tool(pool_of(call), scope, owner, home_id, tool, args, fields, token));
    });
    registry.add("app_confirm_external_write", Mode::Async,
                 [](Call&) { return Value(mint_confirm_nonce()); });
    // Takes no arguments, so the clearing cannot be narrowed to one scope or owner.
    registry.add("app_clear_external_cache", Mode::Async, [](Call&) {
        clear_external_cache();
        return Value(nullptr);
    });
}

}  // namespace

// The one function here visible to other sources. A new group of commands has to be called from
// it, or its commands are never registered.
void register_commands(ipc::Registry& registry) {
    register_pin_commands(registry);
    register_app_commands(registry);
    register_state_commands(registry);
    register_collection_query(registry);
    register_query_commands(registry);
    register_tool_commands(registry);
}

}  // namespace pelko::myspace
