/*
 * Tests how the signed-in account and its organisation are mirrored into the local `users` and
 * `organizations` tables, and how the account is announced to the cloud at start. `sign_in` puts a
 * session in the store, `ensure_local_identity_in` reads it and writes the rows, and
 * `current_user` then finds the account's row. The identity provider and the cloud are fakes held
 * by `world`, while the tables are in a real database. The cloud's answers have to be set before
 * the call that asks for them.
 */
#include "identity/identity.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/db.hpp"
#include "identity/auth.hpp"
#include "support/fake_identity.hpp"
#include "support/pg.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

using test::FakeResponse;

class IdentityTest : public ::testing::Test {
protected:
    test::IdentityWorld world;
    // GoogleTest builds the fixture anew for each test, so every test connects to a database of
    // its own and can count rows from zero.
    db::Pool pool = db::connect(test::fresh_database_url("identity"));

    // Signs the account in to `org` (none: unscoped) with the given user record.
    auth::Session sign_in(const std::optional<std::string>& org, const nlohmann::json& user) {
        // The user record is set before the session is stored, because the mirror is later
        // expected to return this very user.
        world.identity.set_user(user);
        auth::Session session = world.store_session(org);
        // Without an organisation the active one is left as it is, not cleared.
        if (org) auth::set_active_org_id(*org);
        return session;
    }

    int64_t users() { return pool.acquire()->exec("select count(*) from users").int64(0, 0); }
    int64_t organizations() { return pool.acquire()->exec("select count(*) from organizations").int64(0, 0); }
};

const nlohmann::json ADA = {
    {"id", "user_ada"}, {"email", "ada@example.com"}, {"first_name", "Ada"}, {"last_name", "Lovelace"}};

TEST_F(IdentityTest, EmptyTableAndNoSessionGiveNoUser) {
    // Neither call treats a missing user as an error, and the second one creates no row.
    EXPECT_EQ(identity::current_user(pool), std::nullopt);
    EXPECT_EQ(identity::ensure_local_identity_in(pool), std::nullopt);
}

TEST_F(IdentityTest, GetOrCreateKeepsAnExistingRowUnchanged) {
    identity::User created = identity::get_or_create_identity(pool, "Ada", "ada@example.com");
    EXPECT_EQ(created.workos_user_id, std::nullopt);
    // Without a provider's id the row's own id serves as the durable one. Once the account is
    // linked, the provider's id takes its place, as the linking test shows.
    EXPECT_EQ(created.durable_id(), created.id);
    // 36 characters is the length of a UUID in text: 32 hex digits and 4 hyphens.
    EXPECT_EQ(created.id.size(), 36u);
    // The e-mail address decides which row is meant. The new name is ignored because the row
    // exists.
    identity::User again = identity::get_or_create_identity(pool, "Someone Else", "ada@example.com");
    EXPECT_EQ(again.id, created.id);
    EXPECT_EQ(again.name, "Ada");
    // Arguments are used as given.
    identity::User empty = identity::get_or_create_identity(pool, "", "");
    // An empty address is a value like any other: it gets a row of its own, which makes the count
    // 2.
    EXPECT_EQ(empty.email, "");
    EXPECT_EQ(users(), 2);
    // The comparison is made on text, so the order of the members is checked too, and a missing
    // provider id must appear as null.
    EXPECT_EQ(
        created.to_json().dump(),
        nlohmann::ordered_json(
            {{"id", created.id}, {"workos_user_id", nullptr}, {"name", "Ada"}, {"email", "ada@example.com"}})
            .dump());
}

TEST_F(IdentityTest, SignedInAccountIsLinkedToItsLocalRowAndOrganisationMirrored) {
    identity::User local = identity::get_or_create_identity(pool, "ada", "ada@example.com");
    // Bob's row is created second, so the oldest row is Ada's. It also gives the link a wrong row
    // it could pick.
    identity::User older = identity::get_or_create_identity(pool, "Bob", "bob@example.com");
    (void)older;
    sign_in(std::string("org_A"), ADA);
    // Until the mirror ran, the oldest row stands in for the account.
    EXPECT_EQ(identity::current_user(pool)->id, local.id);

    world.cloud.on("GET", "/me/organization", FakeResponse::json(200, R"({"name":"Analytical Engines"})"));
    auto user = identity::ensure_local_identity_in(pool);
    ASSERT_TRUE(user);
    // The row is matched by its e-mail address and keeps its id. It gains the provider's id, and
    // its name changes from "ada" to the account's full name.
    EXPECT_EQ(user->id, local.id);
    EXPECT_EQ(user->workos_user_id, "user_ada");
    EXPECT_EQ(user->name, "Ada Lovelace");
    EXPECT_EQ(user->durable_id(), "user_ada");
    EXPECT_EQ(identity::current_user(pool)->id, local.id);
    // Two rows as before: linking must not add a third.
    EXPECT_EQ(users(), 2);

    auto org = pool.acquire()->exec("select workos_org_id, name from organizations");
    ASSERT_EQ(org.rows(), 1);
    EXPECT_EQ(org.text(0, 0), "org_A");
    EXPECT_EQ(org.text(0, 1), "Analytical Engines");
    EXPECT_TRUE(world.cloud.requests("GET", "/me/organization")[0].bearer());
}

TEST_F(IdentityTest, DisplayNameAndOrganisationFallbacks) {
    struct Case {
        nlohmann::json user;
        FakeResponse organization;
        std::string name;
        std::string org_name;
    };
    // The cases share one database and one organisation row, so their order matters. The first
    // three answers hold no usable name, and the organisation's id stands in for it. The fourth
    // brings "Named", which the fifth must keep although its answer is a 404. The user's name is
    // first and last name, the first name alone, or else the e-mail address.
    const Case cases[] = {
        {{{"id", "u1"}, {"email", "one@example.com"}, {"first_name", "Uno"}},
         FakeResponse::json(200, "null"),
         "Uno",
         "org_A"},
        {{{"id", "u2"}, {"email", "two@example.com"}},
         FakeResponse::json(500, "down"),
         "two@example.com",
         "org_A"},
        {{{"id", "u3"}, {"email", "three@example.com"}, {"first_name", "Tre"}, {"last_name", "Three"}},
         FakeResponse::json(200, R"({"id":"x"})"),
         "Tre Three",
         "org_A"},
        {{{"id", "u4"}, {"email", "four@example.com"}},
         FakeResponse::json(200, R"({"name":"Named"})"),
         "four@example.com",
         "Named"},
        // A placeholder never replaces a known name.
        {{{"id", "u5"}, {"email", "five@example.com"}},
         FakeResponse::json(404, ""),
         "five@example.com",
         "Named"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in(std::string("org_A"), c.user);
        world.cloud.on("GET", "/me/organization", c.organization);
        auto user = identity::ensure_local_identity_in(pool);
        ASSERT_TRUE(user);
        EXPECT_EQ(user->name, c.name);
        EXPECT_EQ(
            pool.acquire()->exec("select name from organizations where workos_org_id = 'org_A'").text(0, 0),
            c.org_name);
    }
}

TEST_F(IdentityTest, TokenWithoutOrganisationMirrorsNoOrganisation) {
    sign_in(std::nullopt, ADA);
    auto user = identity::ensure_local_identity_in(pool);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->email, "ada@example.com");
    EXPECT_EQ(organizations(), 0);
    // With no organisation in the token there is no name to ask for, so the mirror must not
    // contact the cloud at all.
    EXPECT_EQ(world.cloud.requests().size(), 0u);
}

TEST_F(IdentityTest, ChangedEmailUpdatesTheAccountsRow) {
    sign_in(std::nullopt, ADA);
    identity::User before = *identity::ensure_local_identity_in(pool);

    nlohmann::json renamed = ADA;
    // Only the copy is changed; `ADA` is shared by the tests.
    renamed["email"] = "ada@engines.example";
    sign_in(std::nullopt, renamed);
    identity::User after = *identity::ensure_local_identity_in(pool);
    // The address no longer matches the row, so it has to be found by the provider's id. Matching
    // by address alone would have added a second user.
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(after.email, "ada@engines.example");
    EXPECT_EQ(users(), 1);
    // Running again changes nothing.
    EXPECT_EQ(identity::ensure_local_identity_in(pool)->id, before.id);
    EXPECT_EQ(users(), 1);
}

TEST_F(IdentityTest, StoreErrorsReachTheCaller) {
    // A session file that cannot be parsed must surface as an error. Taken for "not signed in", it
    // would give an empty result instead.
    std::ofstream(world.session_file(std::nullopt)) << "{not json";
    EXPECT_THROW(identity::current_user(pool), Error);
    EXPECT_THROW(identity::ensure_local_identity_in(pool), Error);
}

TEST_F(IdentityTest, BootSyncRefreshesOnceWhenTheCloudRefusesTheToken) {
    sign_in(std::nullopt, ADA);
    // The answers are used up in order: the first POST is refused with 401 and the second
    // accepted.
    world.cloud.script("POST", "/me", {FakeResponse::json(401, ""), FakeResponse::json(200, "{}")});
    auth::Session session = *auth::session_store_for(std::nullopt)->load();
    // The token expired 10 seconds ago, yet the first POST is expected to carry it. The refresh is
    // set off by the cloud's 401, not by the expiry time.
    session.access_token = test::make_access_token({{"exp", auth::unix_now() - 10}});
    auth::session_store_for(std::nullopt)->save(session);

    identity::boot_sync_identity();
    auto posts = world.cloud.requests("POST", "/me");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].bearer(), session.access_token);
    EXPECT_EQ(world.identity.refresh_grants(), 1u);
    // The second POST must carry the token that the refresh left in the store, so the new session
    // was saved as well as used.
    EXPECT_EQ(posts[1].bearer(), auth::session_store_for(std::nullopt)->load()->access_token);

    // Any other failure ends in a warning on stderr. The call returns normally, so a cloud that is
    // down does not stop the start.
    world.cloud.on("POST", "/me", FakeResponse::json(500, ""));
    testing::internal::CaptureStderr();
    identity::boot_sync_identity();
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("warning: boot identity sync failed: cloud /me returned 500 Internal Server Error"),
              std::string::npos)
        << errors;
}

TEST_F(IdentityTest, SignInThenTheMirrorWritesTheAccountsRow) {
    // The opener hands the sign-in address to the fake provider, which plays the user's part in
    // the browser.
    test::TestOpener browser([this](const std::string& url) { world.identity.browse(url); });
    world.cloud.on("POST", "/me/ensure-org", FakeResponse::json(200, R"([{"id":"org_canon"}])"));
    world.cloud.on("POST", "/me", FakeResponse::json(200, "{}"));
    world.cloud.on("GET", "/me/organization", FakeResponse::json(200, R"({"name":"Canon Ltd"})"));
    auth::WorkosUser account = auth::run_login();
    // Waits for the browser's side to finish before the results are looked at.
    browser.join();

    auto user = identity::ensure_local_identity_in(pool);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->workos_user_id, account.id);
    // After the mirror ran, `current_user` finds the same row through the session.
    EXPECT_EQ(identity::current_user(pool)->id, user->id);
    auto org = pool.acquire()->exec("select workos_org_id, name from organizations");
    ASSERT_EQ(org.rows(), 1);
    EXPECT_EQ(org.text(0, 0), "org_canon");
    EXPECT_EQ(org.text(0, 1), "Canon Ltd");
    // The organisation's name was asked for with the scoped token.
    auto asked = world.cloud.requests("GET", "/me/organization");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(auth::token_org_id(*asked[0].bearer()), "org_canon");
}

TEST_F(IdentityTest, EnsureOrganizationKeepsKnownNamesOverPlaceholders) {
    // A name equal to the organisation's id is a placeholder. It is stored while nothing better is
    // known, gives way to "Zed", and cannot replace it afterwards. A real name such as "Zed Two"
    // does replace an earlier one.
    auto first = workspace::ensure_organization(pool, "org_Z", "org_Z");
    EXPECT_EQ(first.name, "org_Z");
    auto named = workspace::ensure_organization(pool, "org_Z", "Zed");
    EXPECT_EQ(named.id, first.id);
    EXPECT_EQ(named.name, "Zed");
    EXPECT_EQ(workspace::ensure_organization(pool, "org_Z", "org_Z").name, "Zed");
    EXPECT_EQ(workspace::ensure_organization(pool, "org_Z", "Zed Two").name, "Zed Two");
    // `named` holds what its own call returned, so it still says "Zed" after the row was renamed
    // to "Zed Two".
    EXPECT_EQ(named.to_json().dump(),
              nlohmann::ordered_json({{"id", first.id}, {"workos_org_id", "org_Z"}, {"name", "Zed"}}).dump());
}

}  // namespace
}  // namespace pelko
