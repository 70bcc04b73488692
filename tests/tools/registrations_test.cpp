/*
 * Checks the tables that hold a thread's read scope, sandbox flag, disabled tools, mode override
 * and sandbox escape. register_read_scope fills the first three and returns a guard; the other two
 * are set by separate calls, yet the end of the guard clears them as well. A Seen snapshot reads
 * all five at once, so a test can compare a thread before and after and show that another is
 * untouched.
 */
#include "tools/registrations.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "support/pg.hpp"

namespace pelko::mcp_native {
namespace {

namespace fs = std::filesystem;

// The tables are process-wide: every test works on thread ids of its own.
std::string thread_id(const std::string& tag) {
    return tag + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

struct Seen {
    bool scope;
    bool sandboxed;
    bool disabled;
    std::optional<std::string> mode;
    bool escape;
    bool operator==(const Seen&) const = default;
};

Seen seen(const std::string& thread) {
    return {read_scope_of(thread) != nullptr, thread_sandboxed(thread),
            tool_disabled(thread, "mcp__pelko__ask_user"), mode_override(thread),
            sandbox_escape_granted(thread)};
}

TEST(Registrations, TheGuardClearsEveryTableOfItsThreadOnly) {
    const fs::path folder = fs::canonical(test::temp_dir("reg"));
    const std::string mine = thread_id("mine");
    const std::string other = thread_id("other");
    // Held in an optional so that reset() can end the registration in mid-test.
    std::optional<ReadScopeGuard> guard = register_read_scope(
        mine, read_scope::ReadScope::restricted_to(folder, {}), true, {"mcp__pelko__ask_user"});
    ReadScopeGuard other_guard = register_read_scope(other, {}, true, {"mcp__pelko__ask_user"});
    for (const std::string& thread : {mine, other}) {
        set_mode_override(thread, "plan");
        set_mode_override(thread, "bypass");
        grant_sandbox_escape(thread);
    }
    const Seen everything{true, true, true, "bypass", true};
    EXPECT_EQ(seen(mine), everything);
    EXPECT_FALSE(tool_disabled(mine, "mcp__pelko__generate_ulid"));

    // A call that holds the scope keeps it, with the roots the gate granted meanwhile.
    std::shared_ptr<SharedScope> held = read_scope_of(mine);
    {
        // Other holders share this scope, so it is changed under the exclusive lock, which is
        // released at the end of the block.
        std::unique_lock write(held->lock);
        held->scope.grant_root(folder / "granted");
    }
    // A fresh lookup sees the granted root, so the table and held point to one object, not to
    // copies.
    EXPECT_EQ(read_scope_of(mine)->scope.roots, (std::vector<fs::path>{folder, folder / "granted"}));

    guard.reset();
    EXPECT_EQ(seen(mine), (Seen{false, false, false, std::nullopt, false}));
    EXPECT_EQ(seen(other), everything);
    // held owns a share of the scope, so it stays usable after the table has dropped its entry.
    EXPECT_TRUE(held->scope.restricted);
    EXPECT_EQ(held->scope.cwd, folder);
}

TEST(Registrations, ALaterRegistrationReplacesTheScopeAndAddsButNeverClears) {
    const std::string thread = thread_id("again");
    ReadScopeGuard first = register_read_scope(thread, read_scope::ReadScope::restricted_to("/first", {}),
                                               true, {"mcp__pelko__ask_user"});
    ReadScopeGuard second = register_read_scope(thread, read_scope::ReadScope{}, false, {});
    EXPECT_FALSE(read_scope_of(thread)->scope.restricted);
    // A false flag and an empty set leave what the first registration put there.
    EXPECT_TRUE(thread_sandboxed(thread));
    EXPECT_TRUE(tool_disabled(thread, "mcp__pelko__ask_user"));

    // A non-empty set replaces the earlier one instead of being merged into it, so ask_user is
    // enabled again.
    ReadScopeGuard third = register_read_scope(thread, {}, false, {"mcp__other__tool"});
    EXPECT_FALSE(tool_disabled(thread, "mcp__pelko__ask_user"));
    EXPECT_TRUE(tool_disabled(thread, "mcp__other__tool"));
}

TEST(Registrations, AMovedGuardClearsOnceWhenTheLastOwnerGoes) {
    const std::string thread = thread_id("moved");
    std::optional<ReadScopeGuard> moved;
    {
        ReadScopeGuard original = register_read_scope(thread, {}, true, {});
        // original is destroyed when this block ends. Having been moved from, it must leave the
        // tables alone, so that only the end of moved clears them.
        moved.emplace(std::move(original));
    }
    EXPECT_TRUE(thread_sandboxed(thread));
    EXPECT_NE(read_scope_of(thread), nullptr);
    moved.reset();
    EXPECT_FALSE(thread_sandboxed(thread));
    EXPECT_EQ(read_scope_of(thread), nullptr);
}

}  // namespace
}  // namespace pelko::mcp_native
