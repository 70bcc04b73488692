/*
 * Exercises the token refresh, the grant that scopes a session to an organisation, and the cloud
 * sync, against fakes that answer normally, slowly, wrongly or not at all. A typical test saves a
 * session with a chosen expiry in the unscoped store, calls into auth, and compares the returned
 * token with the stored one, the provider's grant count and SESSION_EXPIRED. Refreshing is
 * serialised: a caller that waited finds the new token in the store and makes no grant. A failed
 * grant leaves the stored session alone, and only an invalid grant marks it expired.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "identity/auth.hpp"
#include "net/http_client.hpp"
#include "support/fake_identity.hpp"
#include "support/hostile_http.hpp"
#include "util/clock.hpp"

namespace pelko {
namespace {

using test::EventLog;
using test::FakeResponse;
using test::make_access_token;

class RefreshTest : public ::testing::Test {
protected:
    test::IdentityWorld world;
    // Members are built in order of declaration, so the store is opened only once the world
    // exists.
    std::unique_ptr<auth::SessionStore> unscoped = auth::session_store_for(std::nullopt);

    // A stored session whose token expires `seconds` from now; its refresh token is one
    // the fake accepts.
    auth::Session store_expiring_in(std::int64_t seconds) {
        // A negative count gives a token that has already expired; tests use -60 where a refresh
        // must reach the provider.
        auth::Session session = world.identity.issue_session(std::nullopt);
        session.access_token = make_access_token({{"exp", auth::unix_now() + seconds}});
        unscoped->save(session);
        return session;
    }
};

TEST_F(RefreshTest, FreshTokenComesBackWithoutAGrant) {
    const std::int64_t now = 1'800'000'000;
    auto fixed = std::make_shared<clock::ManualClock>();
    fixed->set_unix_seconds(now);
    // Installed before the tokens are made and held to the end of the test, so no second can pass
    // between choosing an expiry and checking it.
    clock::Scoped installed(fixed);
    // The margin is 30 seconds, inclusive. With 31 seconds left the stored token comes back and no
    // grant is made; with 30 left, below, it is replaced.
    auth::Session stored = store_expiring_in(31);
    EXPECT_EQ(auth::refresh_session("client_TEST", *unscoped).access_token, stored.access_token);
    EXPECT_EQ(world.identity.refresh_grants(), 0u);

    stored = store_expiring_in(30);
    auth::Session refreshed = auth::refresh_session("client_TEST", *unscoped);
    EXPECT_NE(refreshed.access_token, stored.access_token);
    ASSERT_EQ(world.identity.refresh_grants(), 1u);
    // Compares the whole request, so an extra field such as organization_id would fail here too.
    EXPECT_EQ(world.identity.grants("refresh_token", false)[0],
              (nlohmann::json{{"client_id", "client_TEST"},
                              {"grant_type", "refresh_token"},
                              {"refresh_token", stored.refresh_token}}));
    // The new session is saved into the store it came from.
    EXPECT_EQ(unscoped->load()->access_token, refreshed.access_token);
    EXPECT_FALSE(auth::access_token_expired(refreshed.access_token));
}

// The first caller makes the grant and saves the result; the other nine then read that fresh token
// from the store, so all ten return the same one.
TEST_F(RefreshTest, TenConcurrentRefreshesMakeOneGrant) {
    store_expiring_in(-60);
    // A slow provider keeps every caller queued behind the first one.
    world.identity.set_delay(std::chrono::milliseconds(200));
    // Sized up front so that each thread writes its own element and the vector never reallocates
    // under them.
    std::vector<std::string> tokens(10);
    std::vector<std::thread> callers;
    for (int i = 0; i < 10; ++i) {
        callers.emplace_back([&, i] {
            // Each caller opens its own store, so the single grant cannot depend on sharing one
            // store object.
            auto store = auth::session_store_for(std::nullopt);
            tokens[i] = auth::refresh_session("client_TEST", *store).access_token;
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(world.identity.refresh_grants(), 1u);
    for (const auto& token : tokens) EXPECT_EQ(token, tokens[0]);
    EXPECT_EQ(unscoped->load()->access_token, tokens[0]);
}

TEST_F(RefreshTest, InvalidGrantExpiresTheSessionOnceAndARefreshRestoresIt) {
    auth::Session stale = store_expiring_in(-60);
    // The last argument is the number of refresh grants that fail. It covers both attempts below,
    // and the refresh after them succeeds.
    world.identity.fail_refresh(400, R"({"error":"invalid_grant","error_description":"revoked"})", 2);

    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            auth::refresh_session("client_TEST", *unscoped);
            ADD_FAILURE() << "refreshed";
        } catch (const Error& e) {
            EXPECT_EQ(
                std::string(e.what()),
                R"(WorkOS refresh failed (400 Bad Request): {"error":"invalid_grant","error_description":"revoked"})");
        }
    }
    EXPECT_TRUE(auth::SESSION_EXPIRED.load());
    // The event marks the change of state and not the failure, so two invalid grants announce it
    // once.
    EXPECT_EQ(EventLog::instance().count("session://expired"), 1u);
    // A failed refresh leaves the stored session as it was.
    EXPECT_EQ(unscoped->load()->access_token, stale.access_token);

    auth::refresh_session("client_TEST", *unscoped);
    // Finds the token the previous call just saved, so there is no further grant and no second
    // restored event.
    auth::refresh_session("client_TEST", *unscoped);
    EXPECT_FALSE(auth::SESSION_EXPIRED.load());
    EXPECT_EQ(EventLog::instance().count("session://restored"), 1u);
    EXPECT_EQ(EventLog::instance().count("session://expired"), 1u);
}

// Two things must hold: a client-error status and a body naming invalid_grant. The body need not
// be JSON, as the 401 case shows. 429 is left out although it is in the 4xx range, and 503 does
// not count whatever its body says.
TEST_F(RefreshTest, OnlyAClientErrorNamingInvalidGrantCountsAsInvalid) {
    struct Case {
        int status;
        const char* body;
        bool invalid;
    };
    const Case cases[] = {
        {400, R"({"error":"invalid_grant"})", true},    {401, "invalid_grant", true},
        {429, R"({"error":"invalid_grant"})", false},   {503, R"({"error":"invalid_grant"})", false},
        {400, R"({"error":"invalid_request"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // The flag outlives a case: without the reset, the 401 case would leave it true and the
        // 429 case would fail.
        auth::SESSION_EXPIRED.store(false);
        store_expiring_in(-60);
        world.identity.fail_refresh(c.status, c.body, 1);
        try {
            auth::refresh_session("client_TEST", *unscoped);
            ADD_FAILURE() << "refreshed";
        } catch (const auth::RefreshError& e) {
            EXPECT_EQ(e.invalid_grant(), c.invalid);
        }
        EXPECT_EQ(auth::SESSION_EXPIRED.load(), c.invalid);
    }
}

TEST_F(RefreshTest, FailuresBeforeTheGrantAreNeverInvalidGrants) {
    try {
        // Goes straight to the exchange with an empty store, where the failure comes before any
        // request and still arrives as a RefreshError.
        auth::exchange_refresh_token("client_TEST", *unscoped);
        ADD_FAILURE() << "refreshed";
    } catch (const auth::RefreshError& e) {
        EXPECT_EQ(std::string(e.what()), "no session to refresh");
        EXPECT_FALSE(e.invalid_grant());
    }
    EXPECT_THROW(auth::refresh_session("client_TEST", *unscoped), Error);
    EXPECT_FALSE(auth::SESSION_EXPIRED.load());

    // A provider that cannot be reached.
    store_expiring_in(-60);
    // With the server stopped there is no status or body to judge, so the failure must not sign
    // the user out. The expired token above is what makes the refresh try the network at all.
    world.identity.http().stop();
    try {
        auth::refresh_session("client_TEST", *unscoped);
        ADD_FAILURE() << "refreshed";
    } catch (const auth::RefreshError& e) {
        EXPECT_FALSE(e.invalid_grant());
    }
    EXPECT_FALSE(auth::SESSION_EXPIRED.load());
}

TEST_F(RefreshTest, StalledGrantTimesOutAndReleasesTheLock) {
    store_expiring_in(-60);
    // The answer would take 5 seconds against a limit of 300 milliseconds, so the grant fails on
    // time. That counts as an ordinary failure, and the session is not marked expired.
    world.identity.set_delay(std::chrono::seconds(5));
    auth::set_grant_timeout(std::chrono::milliseconds(300));
    EXPECT_THROW(auth::refresh_session("client_TEST", *unscoped), Error);
    EXPECT_FALSE(auth::SESSION_EXPIRED.load());
    // The lock is free again: the next refresh runs its own grant (under the usual
    // time-out, so a loaded machine cannot fail it).
    world.identity.set_delay(std::chrono::milliseconds(0));
    // Zero puts the usual time-out back; it does not mean an immediate one.
    auth::set_grant_timeout(std::chrono::milliseconds(0));
    EXPECT_NO_THROW(auth::refresh_session("client_TEST", *unscoped));
}

// The grant spends the unscoped refresh token but writes only to the store it is given, so the
// unscoped session stays. Emptying the source store is left to switch_organization.
TEST_F(RefreshTest, OrganisationGrantSavesTheScopedSessionIntoTheGivenStore) {
    auth::Session unscoped_session = world.store_session(std::nullopt);
    auto org_store = auth::session_store_for(std::string("org_B"));
    auth::Session scoped = auth::authenticate_with_organization("client_TEST", unscoped_session.refresh_token,
                                                                "org_B", *org_store);
    EXPECT_EQ(auth::token_org_id(scoped.access_token), "org_B");
    EXPECT_EQ(org_store->load()->access_token, scoped.access_token);
    EXPECT_EQ(unscoped->load()->access_token, unscoped_session.access_token);
    ASSERT_EQ(world.identity.org_grants(), 1u);
    EXPECT_EQ(world.identity.grants("refresh_token", true)[0]["organization_id"], "org_B");

    world.identity.fail_org_grant(403, "not a member", 1);
    try {
        auth::authenticate_with_organization("client_TEST", unscoped_session.refresh_token, "org_C",
                                             *auth::session_store_for(std::string("org_C")));
        ADD_FAILURE() << "scoped";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "WorkOS org authentication failed (403 Forbidden): not a member");
    }
    // Nothing is written when the grant is refused, so org_C does not gain a session.
    EXPECT_EQ(auth::session_store_for(std::string("org_C"))->load(), std::nullopt);
}

TEST_F(RefreshTest, UndecodableGrantAnswerFailsAndKeepsTheOldSession) {
    auth::Session stale = store_expiring_in(-60);
    // Replaces the fake's normal answer with status 200 and valid JSON that has no refresh_token.
    // The answer has to decode into a session before anything is saved, which is why the old one
    // survives.
    world.identity.http().on(
        "POST", "/user_management/authenticate",
        FakeResponse::json(200, R"({"access_token":"a","user":{"id":"u","email":"e"}})"));
    try {
        auth::refresh_session("client_TEST", *unscoped);
        ADD_FAILURE() << "refreshed";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "error decoding response body");
    }
    EXPECT_EQ(unscoped->load()->access_token, stale.access_token);
}

// With false the stored token is returned as it is, even when it expired 60 seconds ago, and no
// grant is made. With true a refresh runs and its result is stored, so a later call with false
// returns the new token. Errors from both carry the prefix "auth: ".
TEST_F(RefreshTest, CircleTokenIsStoredOrRefreshed) {
    try {
        auth::circle_ws_token(false);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "auth: no session");
    }
    try {
        auth::circle_ws_token(true);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "auth: no session to refresh");
    }

    auth::Session stale = store_expiring_in(-60);
    EXPECT_EQ(auth::circle_ws_token(false), stale.access_token);
    EXPECT_EQ(world.identity.refresh_grants(), 0u);
    std::string fresh = auth::circle_ws_token(true);
    EXPECT_NE(fresh, stale.access_token);
    EXPECT_EQ(auth::circle_ws_token(false), fresh);

    std::ofstream(world.session_file(std::nullopt)) << "garbage";
    try {
        auth::circle_ws_token(false);
        ADD_FAILURE();
    } catch (const Error& e) {
        // rfind with position 0 tests for a prefix. The rest of the text depends on how the
        // unreadable file is reported, so it is not pinned.
        EXPECT_EQ(std::string(e.what()).rfind("auth: ", 0), 0u) << e.what();
    }
}

TEST_F(RefreshTest, SyncPostsTheNameAndEmailToTheCloud) {
    world.cloud.on("POST", "/me", FakeResponse::json(200, "{}"));
    auth::Session session = world.identity.issue_session(std::nullopt);
    // Without a first name, the email address is sent as the name.
    session.user.first_name.reset();
    // The extra slashes must be trimmed from the base address: the request is expected at /me and
    // not at ///me.
    auth::sync_with_cloud(world.cloud.base_url() + "//", session);
    auto posts = world.cloud.requests("POST", "/me");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].target, "/me");
    EXPECT_EQ(posts[0].bearer(), session.access_token);
    // Compared as text, so the order of the fields, name before email, is pinned as well.
    EXPECT_EQ(posts[0].body, R"({"name":"ada@example.com","email":"ada@example.com"})");
    EXPECT_EQ(posts[0].header("content-type"), "application/json");

    // The later answer for the same method and path replaces the earlier one. The error names the
    // status and leaves out the body.
    world.cloud.on("POST", "/me", FakeResponse::json(503, "down"));
    try {
        auth::sync_with_cloud(world.cloud.base_url(), session);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "cloud /me returned 503 Service Unavailable");
    }
}

TEST_F(RefreshTest, AStalledSyncEndsAtItsTimeOutWhileOtherCallsAreAnswered) {
    // Long enough for a loaded machine to deliver the dripping answer's status line.
    auth::set_grant_timeout(std::chrono::seconds(2));
    auth::Session session = world.identity.issue_session(std::nullopt);
    const std::string base = world.cloud.base_url();
    world.cloud.on("GET", "/ping", FakeResponse::json(200, "{}"));
    FakeResponse withheld = FakeResponse::json(200, "{}");
    withheld.delay = std::chrono::seconds(60);
    // The two answers stall in different phases, and the message tells which. The dripping one
    // delivers its status line and then sends a little every 20 ms, so a limit on silence alone
    // would not fire within 2 seconds; the limit has to cover the whole answer. The withheld one
    // sends nothing for 60 seconds, so the request itself times out.
    const std::pair<FakeResponse, std::string> cases[] = {
        {test::dripping_answer(std::chrono::milliseconds(20)),
         "response body from url (" + base + "/me) timed out after 2 s"},
        {withheld, "request for url (" + base + "/me) timed out after 2 s"},
    };
    for (const auto& [answer, message] : cases) {
        SCOPED_TRACE(message);
        world.cloud.on("POST", "/me", answer);
        // std::launch::async forces a separate thread. A deferred task would not start until
        // get(), and the ping would then be sent with no sync stalled beside it.
        auto sync = std::async(std::launch::async, [&]() -> std::string {
            try {
                auth::sync_with_cloud(base, session);
            } catch (const std::exception& e) {
                return e.what();
            }
            return "(no error)";
        });
        http_client::Request ping;
        ping.url = base + "/ping";
        // Sent before the sync result is collected, so a stalled call that blocked the client for
        // others would show up here.
        EXPECT_EQ(http_client::client().send(ping).status, 200);
        EXPECT_EQ(sync.get(), message);
    }
}

}  // namespace
}  // namespace pelko
