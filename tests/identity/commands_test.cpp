/*
 * Checks the identity commands as the front end reaches them: by name, through the registry, with
 * JSON arguments. `call()` looks up an entry, runs its handler and hands back the answer that the
 * handler delivered through a callback. One test fixes the set of names and modes, the other walks
 * a session from absent to stored to logged out.
 */
#include "identity/commands.hpp"

#include <gtest/gtest.h>

#include "core/ipc.hpp"
#include "identity/auth.hpp"
#include "support/fake_identity.hpp"

namespace pelko {
namespace {

// Runs one registered command the way the dispatcher does and gives its answer.
ipc::Answer call(const ipc::Registry& registry, const std::string& name, nlohmann::json args) {
    const ipc::Registry::Entry* entry = registry.find(name);
    EXPECT_NE(entry, nullptr) << name;
    ipc::Answer answer;
    // The callback moves the handler's answer into the local `answer`, so the answer must have
    // been delivered by the time `run_handler` returns.
    ipc::Invocation invocation{
        name, std::move(args), [&answer](ipc::Answer a) { answer = std::move(a); }, {}};
    // The `App` is built bare, with no database pool, which is what makes `current_identity` fail
    // in the test below.
    App app;
    ipc::run_handler(app, entry->handler, invocation);
    return answer;
}

TEST(IdentityCommands, AllNineAreRegisteredWithTheirModes) {
    ipc::Registry registry;
    identity::register_commands(registry);
    const std::pair<const char*, ipc::Mode> expected[] = {
        {"get_or_create_identity", ipc::Mode::Async},
        {"current_identity", ipc::Mode::Async},
        {"session_expired", ipc::Mode::Main},
        {"ensure_local_identity", ipc::Mode::Async},
        {"switch_organization", ipc::Mode::Async},
        {"circle_ws_token", ipc::Mode::Async},
        {"login", ipc::Mode::Async},
        {"current_session", ipc::Mode::Main},
        {"logout", ipc::Mode::Main},
    };
    // Together with the lookups by name, the equal count rules out a registered command that is
    // absent from the table.
    EXPECT_EQ(registry.entries().size(), std::size(expected));
    for (const auto& [name, mode] : expected) {
        const ipc::Registry::Entry* entry = registry.find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->mode, mode) << name;
    }
}

TEST(IdentityCommands, AnswersAndArgumentErrors) {
    test::IdentityWorld world;
    ipc::Registry registry;
    identity::register_commands(registry);

    // Without a stored session the answers are false and null, not errors.
    EXPECT_EQ(call(registry, "session_expired", nlohmann::json::object()).value, false);
    EXPECT_EQ(call(registry, "current_session", nlohmann::json::object()).value, nullptr);

    auth::Session session = world.store_session(std::nullopt);
    ipc::Answer user = call(registry, "current_session", nlohmann::json::object());
    ASSERT_TRUE(user.ok);
    EXPECT_EQ(user.value["email"], "ada@example.com");
    // The session's user goes to the front end, but its access token must not go with it.
    EXPECT_FALSE(user.value.contains("access_token"));
    // With `refresh` false the stored token is handed out unchanged.
    EXPECT_EQ(call(registry, "circle_ws_token", {{"refresh", false}}).value, session.access_token);

    ipc::Answer missing = call(registry, "circle_ws_token", nlohmann::json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value,
              "invalid args `refresh` for command `circle_ws_token`: command circle_ws_token missing "
              "required key refresh");
    // A name made only of spaces counts as empty, so the command fails on its argument.
    ipc::Answer blank = call(registry, "switch_organization", {{"workosOrgId", "  "}});
    EXPECT_FALSE(blank.ok);
    EXPECT_EQ(blank.value, "organization id is required");
    // Commands on the database need the managed pool.
    EXPECT_FALSE(call(registry, "current_identity", nlohmann::json::object()).ok);

    EXPECT_EQ(call(registry, "logout", nlohmann::json::object()).value, nullptr);
    // Asking again after the logout shows that the stored session is gone, not just that the
    // command answered.
    EXPECT_EQ(call(registry, "current_session", nlohmann::json::object()).value, nullptr);
}

}  // namespace
}  // namespace pelko
