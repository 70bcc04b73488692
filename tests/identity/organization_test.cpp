/*
 * Drives auth::switch_organization and auth::logout against a fake identity provider and a fake
 * cloud service. A test seeds session stores through the shared world or a full login, makes the
 * call, and then reads back what it left behind: the store of an organisation, the
 * active-organisation pointer, ACTIVE_ORG_GENERATION and the grants the provider received.
 * Sessions live in one store per organisation plus an unscoped one, and the pointer tells which is
 * active. A switch either refreshes the target's own session or scopes another session to it, and
 * the grant counts tell the two apart.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "identity/auth.hpp"
#include "support/fake_identity.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::FakeResponse;
using test::TestOpener;

// Opens a new store on each call, so the tests see what was persisted and not a session object
// they still hold. A nullopt organisation means the unscoped store, and a nullopt result means
// that nothing is stored there.
std::optional<auth::Session> stored(const std::optional<std::string>& org) {
    return auth::session_store_for(org)->load();
}

// Turns the outcome into text, so a call that unexpectedly succeeds yields "(no error)" and fails
// the comparison with a readable message.
std::string error_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

class OrganizationTest : public ::testing::Test {
protected:
    test::IdentityWorld world;
    // Only the sign-in address is followed; a logout address is recorded and goes no further. The
    // callback uses world, so browser is declared after it and is destroyed first.
    TestOpener browser{[this](const std::string& url) {
        if (url.find("/user_management/authorize") != std::string::npos) world.identity.browse(url);
    }};
};

TEST_F(OrganizationTest, SignInSwitchToASecondOrganisationAndBackThenLogout) {
    // Whom the session acts for as the kept answer has it, read before and after every step.
    const auto acting = [] {
        const auth::SessionOrg org = auth::session_org();
        // Keeps three states apart: signed out, signed in without an organisation, and scoped to
        // one.
        return org.signed_in ? org.org_id.value_or("<unscoped>") : "<signed out>";
    };
    EXPECT_EQ(acting(), "<signed out>");
    // Both cloud answers have to be in place before run_login. The second lists two organisations,
    // and login is expected to settle on org_canon, the first.
    world.cloud.on("POST", "/me", FakeResponse::json(200, "{}"));
    world.cloud.on("POST", "/me/ensure-org",
                   FakeResponse::json(200, R"([{"id":"org_canon"},{"id":"org_two"}])"));
    auth::run_login();
    browser.join();
    ASSERT_EQ(auth::active_org_id(), "org_canon");
    EXPECT_EQ(acting(), "org_canon");

    // A new organisation: the active session is scoped to it and moves there.
    auth::switch_organization("org_two");
    EXPECT_EQ(auth::active_org_id(), "org_two");
    EXPECT_EQ(auth::session_workos_org_id(), "org_two");
    EXPECT_EQ(acting(), "org_two");
    // The session is moved, not copied: org_canon's store is now empty, which is why switching
    // back needs a third grant. Login accounts for the first of the two counted below.
    EXPECT_EQ(stored(std::string("org_canon")), std::nullopt);
    EXPECT_EQ(world.identity.org_grants(), 2u);

    // Back again: the canonical organisation has no session of its own any more, so
    // the session of org_two is scoped back to it.
    auth::switch_organization("org_canon");
    EXPECT_EQ(auth::active_org_id(), "org_canon");
    EXPECT_EQ(auth::session_workos_org_id(), "org_canon");
    EXPECT_EQ(acting(), "org_canon");
    EXPECT_EQ(world.identity.org_grants(), 3u);

    auth::logout();
    EXPECT_EQ(auth::active_org_id(), std::nullopt);
    EXPECT_EQ(acting(), "<signed out>");
    EXPECT_EQ(stored(std::string("org_canon")), std::nullopt);
    EXPECT_EQ(stored(std::nullopt), std::nullopt);
    EXPECT_EQ(auth::current_session(), std::nullopt);
    // With every store used here emptied, there is no session left to scope, so even a valid id
    // fails.
    EXPECT_EQ(error_of([] { auth::switch_organization("org_two"); }), "no active session");
}

TEST_F(OrganizationTest, SwitchToTheScopedOrganisationOnlyRewritesThePointer) {
    world.store_session(std::string("org_A"));
    auth::set_active_org_id("org_A");
    const auto generation = auth::ACTIVE_ORG_GENERATION.load();
    // The id is trimmed before it is compared, so this equals org_A. The generation still rises by
    // one although the pointer keeps its value.
    auth::switch_organization("  org_A\n");
    EXPECT_EQ(world.identity.http().requests().size(), 0u);
    EXPECT_EQ(auth::active_org_id(), "org_A");
    EXPECT_EQ(auth::ACTIVE_ORG_GENERATION.load(), generation + 1);
}

TEST_F(OrganizationTest, SwitchToAnOrganisationWithItsOwnSessionRefreshesThatSession) {
    auth::Session a = world.store_session(std::string("org_A"));
    auth::Session b = world.store_session(std::string("org_B"));
    auth::set_active_org_id("org_A");
    // Set by hand so that the last check can show the switch's refresh clearing it.
    auth::SESSION_EXPIRED.store(true);

    auth::switch_organization("org_B");
    EXPECT_EQ(auth::active_org_id(), "org_B");
    // Stops here unless there is one grant, because the next line indexes the first. The false
    // argument there selects grants without an organisation id; true selects those with one.
    ASSERT_EQ(world.identity.refresh_grants(), 1u);
    EXPECT_EQ(world.identity.grants("refresh_token", false)[0]["refresh_token"], b.refresh_token);
    EXPECT_NE(stored(std::string("org_B"))->access_token, b.access_token);
    // The previously active store is left as it was.
    EXPECT_EQ(stored(std::string("org_A"))->access_token, a.access_token);
    // A successful refresh grant ends the expired state.
    EXPECT_FALSE(auth::SESSION_EXPIRED.load());
}

// With no pointer set, the unscoped session is the source: its refresh token is sent with the
// organisation id, the result lands in org_C's store, and the unscoped store is emptied.
TEST_F(OrganizationTest, SwitchWhileNothingIsActiveScopesTheUnscopedSession) {
    auth::Session unscoped = world.store_session(std::nullopt);
    auth::switch_organization("org_C");
    ASSERT_EQ(world.identity.org_grants(), 1u);
    auto grant = world.identity.grants("refresh_token", true)[0];
    EXPECT_EQ(grant["refresh_token"], unscoped.refresh_token);
    EXPECT_EQ(grant["organization_id"], "org_C");
    EXPECT_EQ(auth::token_org_id(stored(std::string("org_C"))->access_token), "org_C");
    EXPECT_EQ(stored(std::nullopt), std::nullopt);
    EXPECT_EQ(auth::active_org_id(), "org_C");
}

TEST_F(OrganizationTest, FailedRefreshOfTheOrganisationsSessionFallsBackToScoping) {
    world.store_session(std::string("org_A"));
    world.store_session(std::string("org_B"));
    auth::set_active_org_id("org_A");
    // Fails one refresh grant only. The fallback is an organisation grant made from org_A's
    // session, which explains why org_A's store ends up empty.
    world.identity.fail_refresh(500, "provider down", 1);
    auth::switch_organization("org_B");
    EXPECT_EQ(world.identity.refresh_grants(), 1u);
    EXPECT_EQ(world.identity.org_grants(), 1u);
    EXPECT_EQ(auth::active_org_id(), "org_B");
    EXPECT_EQ(stored(std::string("org_A")), std::nullopt);
}

TEST_F(OrganizationTest, SwitchFailuresLeaveThePointer) {
    struct Case {
        std::string org;
        std::function<void(test::IdentityWorld&)> arrange;
        std::string error;
    };
    // The first three ids are refused before any session is looked for, since the store is empty
    // and the error is still about the id. An id with path separators gets the same answer as a
    // blank one.
    const Case cases[] = {
        {"", {}, "organization id is required"},
        {"   ", {}, "organization id is required"},
        {"../../etc/passwd", {}, "organization id is required"},
        {"org_X", {}, "no active session"},
        {"org_X",
         [](test::IdentityWorld& w) {
             w.store_session(std::nullopt);
             w.identity.fail_org_grant(403, "not a member", 1);
         },
         "WorkOS org authentication failed (403 Forbidden): not a member"},
        {"org_X",
         [](test::IdentityWorld& w) {
             // An unreadable session file surfaces as its own error; treating it as absent would
             // have given "no active session".
             fs::create_directories(w.session_file(std::string("org_X")).parent_path());
             std::ofstream(w.session_file(std::string("org_X"))) << "{broken";
         },
         "parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.org + " / " + c.error);
        // Cases without a set-up step hold an empty std::function, and calling one throws.
        if (c.arrange) c.arrange(world);
        const auto generation = auth::ACTIVE_ORG_GENERATION.load();
        std::string error = error_of([&] { auth::switch_organization(c.org); });
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(auth::active_org_id(), std::nullopt);
        EXPECT_EQ(auth::ACTIVE_ORG_GENERATION.load(), generation);
        // The cases share one world, so stored files are removed to keep one case's session from
        // feeding the next.
        fs::remove_all(world.dir / "sessions");
    }
}

TEST_F(OrganizationTest, LogoutForgetsTheActiveAndUnscopedSessionsOnly) {
    auth::Session a = world.store_session(std::string("org_A"));
    world.store_session(std::string("org_B"));
    world.store_session(std::nullopt);
    auth::set_active_org_id("org_A");
    const auto generation = auth::ACTIVE_ORG_GENERATION.load();

    auth::logout();
    EXPECT_EQ(stored(std::string("org_A")), std::nullopt);
    EXPECT_EQ(stored(std::nullopt), std::nullopt);
    EXPECT_TRUE(stored(std::string("org_B")));
    EXPECT_FALSE(fs::exists(auth::active_org_pointer_path()));
    EXPECT_EQ(auth::ACTIVE_ORG_GENERATION.load(), generation + 1);
    // The provider's session ends in the browser.
    ASSERT_EQ(browser.opened().size(), 1u);
    // The session id comes from the token of org_A, the active session, and not from the unscoped
    // one that is cleared along with it.
    EXPECT_EQ(browser.opened()[0],
              world.identity.base_url() +
                  "/user_management/sessions/logout?session_id=" + *auth::token_session_id(a.access_token));
    // Nothing goes to the cloud service.
    EXPECT_EQ(world.cloud.requests().size(), 0u);

    // Logging out again, signed out already, still counts.
    auth::logout();
    EXPECT_EQ(auth::ACTIVE_ORG_GENERATION.load(), generation + 2);
    // No stored token is left to supply a session id, so the second logout opens nothing.
    EXPECT_EQ(browser.opened().size(), 1u);
}

TEST_F(OrganizationTest, LogoutWithoutASessionIdOpensNoBrowser) {
    auth::Session session = world.identity.issue_session(std::nullopt);
    // The token has an expiry 600 seconds ahead and no other claim, so the missing session id is
    // the only reason for the browser to stay closed.
    session.access_token = test::make_access_token({{"exp", auth::unix_now() + 600}});
    auth::session_store_for(std::nullopt)->save(session);
    auth::logout();
    EXPECT_EQ(stored(std::nullopt), std::nullopt);
    EXPECT_TRUE(browser.opened().empty());
}

// Pins the order inside logout: the active store is cleared first, and a failure there leaves the
// unscoped session, the pointer and the generation untouched.
TEST_F(OrganizationTest, LogoutThatCannotClearTheActiveStoreChangesNothing) {
    world.store_session(std::nullopt);
    auth::set_active_org_id("org_A");
    // A folder where the session file should be cannot be removed as a file.
    fs::create_directories(world.session_file(std::string("org_A")) / "occupied");
    const auto generation = auth::ACTIVE_ORG_GENERATION.load();

    // This is the system's text for EISDIR, which Linux reports when a folder is unlinked as a
    // file.
    EXPECT_EQ(error_of([] { auth::logout(); }), "Is a directory");
    EXPECT_EQ(auth::active_org_id(), "org_A");
    EXPECT_TRUE(stored(std::nullopt));
    EXPECT_EQ(auth::ACTIVE_ORG_GENERATION.load(), generation);
}

}  // namespace
}  // namespace pelko
