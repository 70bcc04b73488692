#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "identity/auth.hpp"
#include "support/fake_identity.hpp"
#include "support/hostile_http.hpp"
#include "util/percent.hpp"

namespace pelko {
namespace {

using test::BrowserAnswer;
using test::EventLog;
using test::FakeResponse;
using test::TestOpener;

constexpr const char* LOGIN_PAGE = "Login complete. You can close this tab and return to Tavlin.";
constexpr const char* LOGIN_FAILED_PAGE =
    "Login failed. You can close this tab and return to Tavlin to try again.";

std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> pairs;
    std::string query = url.substr(url.find('?') + 1);
    std::size_t start = 0;
    while (start < query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(start, end - start);
        auto equals = pair.find('=');
        pairs[percent::form_decode(pair.substr(0, equals))] = percent::form_decode(pair.substr(equals + 1));
        start = end + 1;
    }
    return pairs;
}

// ---------------------------------------------------------------------------------
// The wait for the browser

struct WaitCase {
    std::vector<std::string> targets;  // requests the browser makes, in order
    std::optional<std::string> code;   // the code wait_on_server gives
    std::optional<std::string> error;  // or its failure
};

TEST(LoopbackWait, ReadsTheRedirectLikeTheProviderSendsIt) {
    const std::string state = "S-state_1";
    const WaitCase cases[] = {
        {{"/callback?code=abc&state=" + state}, "abc", {}},
        {{"/favicon.ico", "/callback?code=abc&state=" + state}, "abc", {}},
        {{"/callback?code=a&code=b&state=" + state}, "b", {}},
        {{"/callback?state=x&code=c&state=" + state}, "c", {}},
        {{"/callback?code=a%2Bb+c&state=" + state}, "a+b c", {}},
        {{"/callback?error=access_denied"}, {}, "Google returned an error: access_denied"},
        {{"/callback?error=x&error=y"}, {}, "Google returned an error: x"},
        {{"/callback?code=abc&state=wrong"}, {}, "invalid state (possible CSRF)"},
        {{"/callback?code=abc"}, {}, "invalid state (possible CSRF)"},
        {{"/callback?code=abc&state=S-STATE_1"}, {}, "invalid state (possible CSRF)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.targets.back());
        auth::LoopbackReceiver receiver = auth::LoopbackReceiver::listen(test::free_port());
        const std::string base = "http://127.0.0.1:" + std::to_string(receiver.port());
        auto waited = std::async(std::launch::async, [&receiver, &state] {
            return auth::wait_on_server(std::move(receiver), state, std::chrono::seconds(20));
        });
        for (const auto& target : c.targets) {
            // The page the browser shows says whether the sign-in went through: a refused consent
            // or a forged state never reads as complete.
            BrowserAnswer page = test::browser_get(base + target);
            EXPECT_EQ(page.status, 200);
            EXPECT_EQ(page.body, c.error && &target == &c.targets.back() ? LOGIN_FAILED_PAGE : LOGIN_PAGE);
        }
        try {
            std::string code = waited.get();
            EXPECT_EQ(std::optional<std::string>(code), c.code);
        } catch (const Error& e) {
            EXPECT_EQ(std::optional<std::string>(e.what()), c.error);
        }
    }
}

TEST(LoopbackWait, GivesUpAfterItsWaitAndWhenClosed) {
    auth::LoopbackReceiver receiver = auth::LoopbackReceiver::listen(test::free_port());
    try {
        auth::wait_on_server(std::move(receiver), "S", std::chrono::milliseconds(200));
        ADD_FAILURE() << "a code arrived";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "timed out waiting for the browser to return \xE2\x80\x94 open the sign-in address in a "
                  "browser, finish the sign-in there, then try again");
    }

    auth::LoopbackReceiver closing = auth::LoopbackReceiver::listen(test::free_port());
    closing.close();
    try {
        closing.next_target(std::chrono::seconds(5));
        ADD_FAILURE() << "a request arrived";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "loopback closed without receiving the callback");
    }
}

TEST(LoopbackWait, ASecondReceiverOnThePortIsRefused) {
    auth::LoopbackReceiver first = auth::LoopbackReceiver::listen(test::free_port());
    try {
        auth::LoopbackReceiver::listen(first.port());
        ADD_FAILURE() << "listened twice";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "failed to bring up the loopback at 127.0.0.1:" +
                                             std::to_string(first.port()) + ": Address already in use");
    }
}

// ---------------------------------------------------------------------------------
// The sign-in

class LoginTest : public ::testing::Test {
public:
    test::IdentityWorld world;
    BrowserAnswer page;
    TestOpener browser{[this](const std::string& url) { page = world.identity.browse(url); }};

    void SetUp() override {
        world.cloud.on("POST", "/me", FakeResponse::json(200, "{}"));
        ensure_org_answers(R"([{"id":"org_canon","name":"Canon"},{"id":"org_other","name":"Other"}])");
    }
    void ensure_org_answers(const std::string& body, int status = 200) {
        world.cloud.on("POST", "/me/ensure-org", FakeResponse::json(status, body));
    }
    auth::WorkosUser login() {
        auth::WorkosUser user = auth::run_login();
        browser.join();
        return user;
    }
};

TEST_F(LoginTest, FullSignInLandsInTheCanonicalOrganisation) {
    auth::SESSION_EXPIRED.store(true);
    const auto generation = auth::ACTIVE_ORG_GENERATION.load();

    auth::WorkosUser user = login();
    EXPECT_EQ(user.id, "user_01ADA");
    EXPECT_EQ(user.last_name, "Lovelace");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, LOGIN_PAGE);

    // The browser was sent to the authorize URL that the front end was told about.
    ASSERT_EQ(browser.opened().size(), 1u);
    const std::string url = browser.opened()[0];
    EXPECT_EQ(url.rfind(world.identity.base_url() + "/user_management/authorize?client_id=client_TEST&", 0),
              0u);
    auto query = query_of(url);
    EXPECT_EQ(query["redirect_uri"], world.redirect_uri);
    EXPECT_EQ(query["code_challenge_method"], "S256");
    auto url_events = EventLog::instance().events();
    ASSERT_FALSE(url_events.empty());
    EXPECT_EQ(url_events[0].first, "auth://url");
    EXPECT_EQ(url_events[0].second, url);
    EXPECT_EQ(EventLog::instance().count("auth://open-failed"), 0u);

    // The code went back with the verifier of the challenge (the fake checks it).
    auto exchanges = world.identity.grants("authorization_code");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(test::pkce_challenge_of(exchanges[0]["code_verifier"]), query["code_challenge"]);
    EXPECT_EQ(exchanges[0]["client_id"], "client_TEST");
    EXPECT_FALSE(auth::SESSION_EXPIRED.load());
    EXPECT_EQ(EventLog::instance().count("session://restored"), 1u);

    // The unscoped session stays; the canonical organisation holds the scoped one and
    // is active.
    auto unscoped = auth::session_store_for(std::nullopt)->load();
    ASSERT_TRUE(unscoped);
    EXPECT_EQ(auth::token_org_id(unscoped->access_token), std::nullopt);
    auto scoped = auth::session_store_for(std::string("org_canon"))->load();
    ASSERT_TRUE(scoped);
    EXPECT_EQ(auth::token_org_id(scoped->access_token), "org_canon");
    EXPECT_EQ(auth::active_org_id(), "org_canon");
    EXPECT_EQ(auth::ACTIVE_ORG_GENERATION.load(), generation + 1);
    ASSERT_EQ(world.identity.org_grants(), 1u);
    EXPECT_EQ(world.identity.grants("refresh_token", true)[0]["refresh_token"], unscoped->refresh_token);

    // ensure-org went out with the unscoped token, the sync with the scoped one.
    auto ensure = world.cloud.requests("POST", "/me/ensure-org");
    ASSERT_EQ(ensure.size(), 1u);
    EXPECT_EQ(ensure[0].bearer(), unscoped->access_token);
    EXPECT_EQ(nlohmann::json::parse(ensure[0].body),
              (nlohmann::json{{"name", "Ada Lovelace"}, {"email", "ada@example.com"}}));
    auto sync = world.cloud.requests("POST", "/me");
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(sync[0].bearer(), scoped->access_token);
    EXPECT_EQ(auth::current_session()->email, "ada@example.com");
}

TEST_F(LoginTest, AlreadyScopedTokenIsStoredInBothStoresWithoutAGrant) {
    world.identity.set_exchange_org("org_canon");
    login();
    EXPECT_EQ(world.identity.org_grants(), 0u);
    auto unscoped = auth::session_store_for(std::nullopt)->load();
    auto scoped = auth::session_store_for(std::string("org_canon"))->load();
    ASSERT_TRUE(unscoped && scoped);
    EXPECT_EQ(unscoped->access_token, scoped->access_token);
    EXPECT_EQ(auth::active_org_id(), "org_canon");
}

TEST_F(LoginTest, NoOrganisationLeavesTheSessionUnscoped) {
    ensure_org_answers("[]");
    world.identity.set_user({{"id", "user_02"}, {"email", "solo@example.com"}});
    testing::internal::CaptureStderr();
    auth::WorkosUser user = login();
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(user.email, "solo@example.com");
    EXPECT_NE(
        errors.find(
            "ERROR: login finished UNSCOPED (no org) for solo@example.com \xE2\x80\x94 UI will show "
            "\"No organization\". Check the canonical-org warnings above (resolve / provision / scope).\n"),
        std::string::npos)
        << errors;
    EXPECT_EQ(auth::active_org_id(), std::nullopt);
    EXPECT_EQ(world.identity.org_grants(), 0u);
    // Without a first name the cloud knows the user by the e-mail address.
    EXPECT_EQ(nlohmann::json::parse(world.cloud.requests("POST", "/me/ensure-org")[0].body)["name"],
              "solo@example.com");
    EXPECT_EQ(nlohmann::json::parse(world.cloud.requests("POST", "/me")[0].body)["name"], "solo@example.com");
}

TEST_F(LoginTest, FailuresAfterTheSaveOnlyWarn) {
    struct Case {
        const char* name;
        std::function<void(LoginTest&)> arrange;
        const char* warning;
        std::optional<std::string> pointer;
    };
    const Case cases[] = {
        {"ensure-org refused", [](LoginTest& t) { t.ensure_org_answers("nope", 500); },
         "warning: could not resolve the canonical organization: cloud /me/ensure-org returned 500 Internal "
         "Server "
         "Error: nope\n",
         std::nullopt},
        {"ensure-org unreadable", [](LoginTest& t) { t.ensure_org_answers(R"({"id":"org_canon"})"); },
         "warning: could not resolve the canonical organization: error decoding response body", std::nullopt},
        {"scoping refused", [](LoginTest& t) { t.world.identity.fail_org_grant(403, "no membership"); },
         "warning: organization scoping failed: WorkOS org authentication failed (403 Forbidden): no "
         "membership\n",
         std::nullopt},
        {"canonical id unusable", [](LoginTest& t) { t.ensure_org_answers(R"([{"id":"../../x"}])"); },
         "ERROR: login finished UNSCOPED", std::nullopt},
        {"sync refused", [](LoginTest& t) { t.world.cloud.on("POST", "/me", FakeResponse::json(502, "")); },
         "warning: sync with the cloud failed: cloud /me returned 502 Bad Gateway\n", "org_canon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ::unlink(auth::active_org_pointer_path().c_str());
        c.arrange(*this);
        testing::internal::CaptureStderr();
        auth::WorkosUser user = login();
        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(user.email, "ada@example.com");
        EXPECT_NE(errors.find(c.warning), std::string::npos) << errors;
        // The session of the exchange stays whatever failed after it.
        EXPECT_TRUE(auth::session_store_for(std::nullopt)->load());
        EXPECT_EQ(auth::active_org_id(), c.pointer);
        world.identity.fail_org_grant(0, "", 0);
    }
}

TEST_F(LoginTest, ADrippingAccountSyncHoldsTheSignInOnlyUntilItsTimeOut) {
    auth::set_grant_timeout(std::chrono::seconds(3));
    world.cloud.on("POST", "/me", test::dripping_answer(std::chrono::milliseconds(50)));
    testing::internal::CaptureStderr();
    auth::WorkosUser user = login();
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(user.email, "ada@example.com");
    EXPECT_NE(errors.find("warning: sync with the cloud failed: response body from url (" +
                          world.cloud.base_url() + "/me) timed out after 3 s"),
              std::string::npos)
        << errors;
    EXPECT_TRUE(auth::session_store_for(std::nullopt)->load());
}

TEST_F(LoginTest, RefusedExchangeFailsTheCommandAndStoresNothing) {
    world.identity.http().script("POST", "/user_management/authenticate",
                                 {FakeResponse::json(400, R"({"error":"invalid_grant"})")});
    try {
        login();
        ADD_FAILURE() << "signed in";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  R"(WorkOS authenticate failed (400 Bad Request): {"error":"invalid_grant"})");
    }
    EXPECT_EQ(auth::session_store_for(std::nullopt)->load(), std::nullopt);
    EXPECT_EQ(world.cloud.requests().size(), 0u);
}

TEST_F(LoginTest, BrowserThatCannotOpenIsReportedAndTheWaitGoesOn) {
    browser.refuse("no default browser");
    // The user opens the link from the front end by hand.
    std::thread by_hand([this] {
        for (int i = 0; i < 200; ++i) {
            for (const auto& [event, payload] : EventLog::instance().events()) {
                if (event == "auth://url") {
                    page = world.identity.browse(payload.get<std::string>());
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    auth::WorkosUser user = login();
    by_hand.join();
    EXPECT_EQ(user.id, "user_01ADA");
    EXPECT_EQ(page.body, LOGIN_PAGE);
    auto events = EventLog::instance().events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].first, "auth://url");
    EXPECT_EQ(events[1].first, "auth://open-failed");
    EXPECT_EQ(events[1].second, "no default browser");
}

TEST_F(LoginTest, ASecondSignInWhileTheFirstWaitsFailsAtOnce) {
    browser.refuse("no default browser");
    auto first = std::async(std::launch::async, [] { return auth::run_login(); });
    // Wait until the first sign-in is listening.
    while (EventLog::instance().count("auth://url") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    try {
        auth::run_login();
        ADD_FAILURE() << "signed in twice";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("failed to bring up the loopback at 127.0.0.1:" +
                                                  std::to_string(auth::loopback_port()) + ": ",
                                              0),
                  0u)
            << e.what();
    }
    EXPECT_EQ(EventLog::instance().count("auth://url"), 1u);
    // Let the first one finish.
    page = world.identity.browse(EventLog::instance().events()[0].second.get<std::string>());
    EXPECT_EQ(first.get().id, "user_01ADA");
}

}  // namespace
}  // namespace pelko
