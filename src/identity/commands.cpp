/*
 * Connects command names to the identity and auth functions: each handler takes what it needs from
 * the call, runs one operation and returns JSON. Handlers that work on the users table take the
 * pool from AppState, while the others go through auth alone. Where there is no user or nothing to
 * report, the answer is null.
 */
#include "identity/commands.hpp"

#include "core/state.hpp"
#include "identity/auth.hpp"
#include "identity/identity.hpp"

namespace pelko::identity {

void register_commands(ipc::Registry& registry) {
    using ipc::Call;
    using ipc::Mode;
    using nlohmann::json;

    registry.add("get_or_create_identity", Mode::Async, [](Call& call) {
        auto name = call.arg<std::string>("name");
        auto email = call.arg<std::string>("email");
        auto state = call.state<AppState>("state");
        return json(get_or_create_identity(state->pool, name, email).to_json());
    });

    // Uses current_user rather than ensure_current_user, so asking who is signed in never writes a
    // mirror row.
    registry.add("current_identity", Mode::Async, [](Call& call) {
        auto state = call.state<AppState>("state");
        auto user = current_user(state->pool);
        return user ? json(user->to_json()) : json(nullptr);
    });

    registry.add("session_expired", Mode::Main,
                 [](Call&) { return json(auth::SESSION_EXPIRED.load(std::memory_order_seq_cst)); });

    // Null means no stored session; a database failure that persists leaves as an exception.
    registry.add("ensure_local_identity", Mode::Async, [](Call& call) {
        auto state = call.state<AppState>("state");
        auto user = ensure_local_identity_in(state->pool);
        return user ? json(user->to_json()) : json(nullptr);
    });

    registry.add("switch_organization", Mode::Async, [](Call& call) {
        auth::switch_organization(call.arg<std::string>("workosOrgId"));
        return json(nullptr);
    });

    registry.add("circle_ws_token", Mode::Async,
                 [](Call& call) { return json(auth::circle_ws_token(call.arg<bool>("refresh"))); });

    registry.add("login", Mode::Async, [](Call&) { return json(auth::to_json(auth::run_login())); });

    // Answers from the auth session, where current_identity answers with a users row and may fall
    // back to the oldest one.
    registry.add("current_session", Mode::Main, [](Call&) {
        auto user = auth::current_session();
        return user ? json(auth::to_json(*user)) : json(nullptr);
    });

    registry.add("logout", Mode::Main, [](Call&) {
        auth::logout();
        return json(nullptr);
    });
}

}  // namespace pelko::identity
