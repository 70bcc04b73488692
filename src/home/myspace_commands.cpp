#include "home/myspace_commands.hpp"

#include <string>

#include "core/state.hpp"
#include "home/app_query.hpp"
#include "util/json.hpp"

namespace pelko::myspace {

namespace {

using ipc::Call;
using ipc::Mode;
using ipc::Value;
using Json = nlohmann::json;

db::Pool pool_of(const Call& call) { return call.state<AppState>("state")->pool; }

// A value argument that may be any JSON value, null when it is left out.
Json any_arg(const Call& call, std::string_view key) { return call.opt_arg<Json>(key).value_or(Json()); }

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
        Json value = any_arg(call, "value");
        state_set(pool_of(call), scope, owner, slug, ns, key, value);
        return Value(nullptr);
    });
}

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

}  // namespace

void register_commands(ipc::Registry& registry) {
    register_state_commands(registry);
    register_query_commands(registry);
}

}  // namespace pelko::myspace
