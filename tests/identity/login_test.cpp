/*
 * Tests the browser sign-in from the local receiver that waits for the redirect up to the stored
 * sessions and the cloud calls that follow. The `LoopbackWait` tests drive the wait alone:
 * `SignInWait` runs it on a second thread while the test plays the browser. The `LoginTest` tests
 * run `auth::run_login` whole, with `TestOpener` passing the announced address to a fake provider.
 * Both halves involve several threads, so results written by the other side are read only after
 * its future or `join()` has returned.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "identity/auth.hpp"
#include "support/fake_identity.hpp"
#include "support/hostile_http.hpp"
#include "support/hostile_loopback.hpp"
#include "util/percent.hpp"

namespace pelko {
namespace {

using test::BrowserAnswer;
using test::EventLog;
using test::FakeResponse;
using test::TestOpener;

// The page shown after a successful sign-in; the tests compare it whole, so any change of wording
// has to be made here too.
constexpr const char* LOGIN_PAGE = "Login complete. You can close this tab and return to Tavlin.";

std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> pairs;
    std::string query = url.substr(url.find('?') + 1);
    std::size_t start = 0;
    while (start < query.size()) {
        std::size_t end = query.find('&', start);
        // The last pair has no "&" behind it, so it ends with the string. `start` then moves past
        // the end and the loop stops.
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(start, end - start);
        auto equals = pair.find('=');
        // Decoding comes after splitting, so an encoded "&" or "=" inside a value does not cut it.
        // A name given twice keeps its last value.
        pairs[percent::form_decode(pair.substr(0, equals))] = percent::form_decode(pair.substr(equals + 1));
        start = end + 1;
    }
    return pairs;
}

// ---------------------------------------------------------------------------------
// The wait for the browser

// A wait on a fresh receiver for the redirect of STATE, keeping the code it takes; `take_fails`
// makes taking it fail.
struct SignInWait {
    static constexpr const char* STATE = "S-state_1";
    // Port 0 lets the system choose a free port, so waits do not collide with each other or with a
    // sign-in.
    auth::LoopbackReceiver receiver = auth::LoopbackReceiver::listen(0);
    // Read while the receiver is still here: the thread below moves it away. The member has to
    // stay declared after `receiver` for the same reason.
    int port = receiver.port();
    std::string taken;
    // Declared last and so destroyed first. A future from `std::async` blocks in its destructor
    // until the thread ends, which keeps `taken` and the other members alive as long as the thread
    // uses them.
    std::future<std::string> outcome;

    explicit SignInWait(std::optional<std::string> take_fails = std::nullopt,
                        std::chrono::milliseconds wait = std::chrono::seconds(60)) {
        // `std::launch::async` makes the wait start at once; a deferred one would start only at
        // `get()`, after the browser's requests. The thread holds `this`, so the object has to
        // stay where it was built.
        outcome = std::async(std::launch::async, [this, take_fails, wait] {
            try {
                auth::wait_on_server(
                    std::move(receiver), STATE,
                    [&](const std::string& code) {
                        // The error is thrown from inside the callback, as a refused code exchange
                        // would be, so the wait has to report it both on the page and to its
                        // caller.
                        if (take_fails) throw Error(*take_fails);
                        taken = code;
                    },
                    wait);
            } catch (const Error& e) {
                // The failure is turned into text, so a test compares "ok" and error messages
                // through the same future.
                return std::string(e.what());
            }
            return std::string("ok");
        });
    }
    // Plays the browser: one request to the receiver's port, returning the status and body of its
    // answer.
    BrowserAnswer get(const std::string& target) {
        return test::browser_get("http://127.0.0.1:" + std::to_string(port) + target);
    }
};

TEST(LoopbackWait, OnlyTheRedirectOfTheStateEndsTheWaitAndItsPageSaysWhatCameOfIt) {
    const std::string state = SignInWait::STATE;
    const std::string other =
        "This address is not the one of the sign-in Tavlin is waiting for (it may be left from an earlier "
        "attempt). Finish the sign-in in the tab Tavlin opened.";
    const std::string declined =
        "Login failed: Google returned an error: access_denied\n\nYou can close this tab and return to "
        "Tavlin to try again.";
    struct Page {
        std::string target;
        int status;
        std::string body;
    };
    struct Case {
        // A case may need several requests before the wait ends, and only the last of them is
        // meant to end it.
        std::vector<Page> pages;  // the requests the browser makes, in order, and their answers
        std::string outcome;
        std::string taken;
    };
    // When a parameter is repeated, the last `code` and the last `state` count, but for `error`
    // the first one does. "a%2Bb+c" is decoded as a form value, giving "a+b c". The state is
    // compared with its case, so "S-STATE_1" is another state. A declined sign-in that carries the
    // right state ends the wait with an error, and without the state it is only answered with 400.
    const Case cases[] = {
        {{{"/callback?code=abc&state=" + state, 200, LOGIN_PAGE}}, "ok", "abc"},
        {{{"/favicon.ico", 404, "Not found."}, {"/callback?code=abc&state=" + state, 200, LOGIN_PAGE}},
         "ok",
         "abc"},
        {{{"/callback?code=a&code=b&state=" + state, 200, LOGIN_PAGE}}, "ok", "b"},
        {{{"/callback?state=x&code=c&state=" + state, 200, LOGIN_PAGE}}, "ok", "c"},
        {{{"/callback?code=a%2Bb+c&state=" + state, 200, LOGIN_PAGE}}, "ok", "a+b c"},
        {{{"/callback?error=access_denied&state=" + state, 200, declined}},
         "Google returned an error: access_denied",
         ""},
        {{{"/callback?error=access_denied&error=y&state=" + state, 200, declined}},
         "Google returned an error: access_denied",
         ""},
        // A redirect of another state, or none, is no reason to stop waiting for this one's.
        {{{"/callback?code=abc&state=wrong", 400, other},
          {"/callback?code=abc", 400, other},
          {"/callback?code=abc&state=S-STATE_1", 400, other},
          {"/callback?error=access_denied", 400, other},
          {"/callback?code=real&state=" + state, 200, LOGIN_PAGE}},
         "ok",
         "real"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pages.back().target);
        // One wait serves all pages of a case, so an answer of 400 or 404 must leave it running
        // for the request that follows.
        SignInWait wait;
        for (const Page& expected : c.pages) {
            BrowserAnswer page = wait.get(expected.target);
            EXPECT_EQ(page.status, expected.status) << expected.target;
            EXPECT_EQ(page.body, expected.body) << expected.target;
        }
        // `get()` returns only when the waiting thread is done, so `taken`, which that thread
        // writes, is read after it.
        EXPECT_EQ(wait.outcome.get(), c.outcome);
        EXPECT_EQ(wait.taken, c.taken);
    }
}

TEST(LoopbackWait, AFailedTakeIsNamedOnThePageAndEndsTheWait) {
    // The byte C3 opens a two-byte UTF-8 character, but "(" cannot continue one. The broken byte
    // is replaced by U+FFFD, the bytes EF BF BD, and the "(" stays, both in the error and on the
    // page.
    SignInWait wait(std::string("WorkOS authenticate failed (400 Bad Request): \xC3("));
    BrowserAnswer page = wait.get(std::string("/callback?code=c&state=") + SignInWait::STATE);
    EXPECT_EQ(wait.outcome.get(), "WorkOS authenticate failed (400 Bad Request): \xEF\xBF\xBD(");
    // The redirect itself was accepted, so the page is served with 200 and tells of the failure in
    // its text.
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(
        page.body,
        "Login failed: WorkOS authenticate failed (400 Bad Request): \xEF\xBF\xBD(\n\nYou can close this tab "
        "and return to Tavlin to try again.");
}

// Every request a browser never sends gets its own answer, and the real redirect after it is still
// taken.
TEST(LoopbackWait, EveryHostileRequestIsAnsweredAloneAndTheRedirectIsStillTaken) {
    for (const test::HostileRequest& request : test::hostile_loopback_requests(SignInWait::STATE)) {
        SCOPED_TRACE(request.name);
        // A fresh wait for each request keeps the effect of one from hiding or causing a failure
        // in the next.
        SignInWait wait;
        {
            // The block keeps the visit alive while the real redirect is sent, so the receiver has
            // to serve both, and ends it before the outcome is read.
            test::HostileVisit visit(wait.port, request);
            EXPECT_TRUE(visit.answered_as(request)) << visit.status() << " " << visit.answer().substr(0, 200);
            BrowserAnswer page = wait.get(std::string("/callback?code=good-code&state=") + SignInWait::STATE);
            EXPECT_EQ(page.status, 200);
            EXPECT_EQ(page.body, LOGIN_PAGE);
        }
        EXPECT_EQ(wait.outcome.get(), "ok");
        EXPECT_EQ(wait.taken, "good-code");
    }
}

TEST(LoopbackWait, GivesUpAfterItsWaitAndWhenClosed) {
    // No request is ever made, so the 200 milliseconds run out and the wait ends by itself.
    SignInWait idle(std::nullopt, std::chrono::milliseconds(200));
    EXPECT_EQ(idle.outcome.get(),
              "timed out waiting for the browser to return \xE2\x80\x94 open the sign-in address in a "
              "browser, finish the sign-in there, then try again");

    auth::LoopbackReceiver closing = auth::LoopbackReceiver::listen(test::free_port());
    // Closed before it serves, the receiver must report the closing. A run through the full 5
    // seconds would end in the message for a timeout instead.
    closing.close();
    try {
        closing.serve(std::chrono::seconds(5),
                      [](const loopback::Request&, loopback::Reply&) { return loopback::Next::End; });
        ADD_FAILURE() << "a request arrived";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "loopback closed without receiving the callback");
    }
}

TEST(LoopbackWait, ASecondReceiverOnThePortIsRefused) {
    auth::LoopbackReceiver first = auth::LoopbackReceiver::listen(test::free_port());
    try {
        // `first` still holds the port, so the second attempt has to fail while it is being set
        // up. The end of the message is the system's own text for a port in use.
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
    // The callback uses `world` and `page`, so both are declared above it and outlive the opener.
    TestOpener browser{[this](const std::string& url) { page = world.identity.browse(url); }};

    // Sets the answers of a sign-in that goes well; a test then overrides the one it is about.
    // `org_canon` comes first in the list and is the one the sign-in is expected to choose.
    void SetUp() override {
        world.cloud.on("POST", "/me", FakeResponse::json(200, "{}"));
        ensure_org_answers(R"([{"id":"org_canon","name":"Canon"},{"id":"org_other","name":"Other"}])");
    }
    void ensure_org_answers(const std::string& body, int status = 200) {
        world.cloud.on("POST", "/me/ensure-org", FakeResponse::json(status, body));
    }
    auth::WorkosUser login() {
        auth::WorkosUser user = auth::run_login();
        // `page` is written by the opener's callback, so it may be read only after this. If
        // `run_login` throws, the line is not reached and the test has to join by itself.
        browser.join();
        return user;
    }
};

TEST_F(LoginTest, FullSignInLandsInTheCanonicalOrganisation) {
    // Set beforehand so that the check further down can see the sign-in clear it.
    auth::SESSION_EXPIRED.store(true);
    // The counter is global and other tests raise it as well, so only the difference is compared:
    // exactly one change of organisation.
    const auto generation = auth::ACTIVE_ORG_GENERATION.load();

    auth::WorkosUser user = login();
    EXPECT_EQ(user.id, "user_01ADA");
    EXPECT_EQ(user.last_name, "Lovelace");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, LOGIN_PAGE);

    // The browser was sent to the authorize URL that the front end was told about.
    ASSERT_EQ(browser.opened().size(), 1u);
    const std::string url = browser.opened()[0];
    // A result of 0 from `rfind` with position 0 means that the address starts with this text. The
    // remaining parameters are compared decoded, through `query_of`.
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
    // Hashing the verifier that was sent with the code must give the challenge from the address,
    // which ties the exchange to the browser's request.
    EXPECT_EQ(test::pkce_challenge_of(exchanges[0]["code_verifier"]), query["code_challenge"]);
    EXPECT_EQ(exchanges[0]["client_id"], "client_TEST");
    EXPECT_FALSE(auth::SESSION_EXPIRED.load());
    EXPECT_EQ(EventLog::instance().count("session://restored"), 1u);

    // The unscoped session stays; the canonical organisation holds the scoped one and
    // is active.
    auto unscoped = auth::session_store_for(std::nullopt)->load();
    ASSERT_TRUE(unscoped);
    // The exchange gave a token without an organisation, and it must stay that way in its own
    // store.
    EXPECT_EQ(auth::token_org_id(unscoped->access_token), std::nullopt);
    auto scoped = auth::session_store_for(std::string("org_canon"))->load();
    ASSERT_TRUE(scoped);
    EXPECT_EQ(auth::token_org_id(scoped->access_token), "org_canon");
    EXPECT_EQ(auth::active_org_id(), "org_canon");
    EXPECT_EQ(auth::ACTIVE_ORG_GENERATION.load(), generation + 1);
    ASSERT_EQ(world.identity.org_grants(), 1u);
    // The scoped session is obtained with the refresh token of the unscoped one, which still holds
    // that same token afterwards.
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
    // The exchange now yields a token that already belongs to the canonical organisation, so a
    // further grant would be pointless. The same session goes into both stores.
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
    // An empty list is a valid answer: the sign-in succeeds, but no organisation becomes active,
    // and an error line on stderr says so.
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
        // The organisation expected to be active afterwards, or none when the failure came before
        // or during the scoping.
        std::optional<std::string> pointer;
    };
    // The first four cases fail while the organisation is being resolved or scoped, so none
    // becomes active; an id such as "../../x" is not accepted as one. In the last case the scoping
    // is already done when the sync fails, so `org_canon` stays active.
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
        // Puts back the good answers that the previous case replaced.
        SetUp();
        ::unlink(auth::active_org_pointer_path().c_str());
        // The file naming the active organisation was removed just above, so what is found after
        // the sign-in was written by this case.
        c.arrange(*this);
        testing::internal::CaptureStderr();
        auth::WorkosUser user = login();
        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(user.email, "ada@example.com");
        // Only a part is searched for, because a case can print further lines, such as the one
        // about an unscoped sign-in.
        EXPECT_NE(errors.find(c.warning), std::string::npos) << errors;
        // The session of the exchange stays whatever failed after it.
        EXPECT_TRUE(auth::session_store_for(std::nullopt)->load());
        EXPECT_EQ(auth::active_org_id(), c.pointer);
        // Lifts the refusal of the organisation grant, which would otherwise reach into the next
        // case.
        world.identity.fail_org_grant(0, "", 0);
    }
}

TEST_F(LoginTest, ADrippingAccountSyncHoldsTheSignInOnlyUntilItsTimeOut) {
    auth::set_grant_timeout(std::chrono::seconds(3));
    // The answer keeps arriving in small pieces, 50 milliseconds apart, so a limit on silence
    // alone would never trigger. The 3 seconds have to cover the answer as a whole.
    world.cloud.on("POST", "/me", test::dripping_answer(std::chrono::milliseconds(50)));
    testing::internal::CaptureStderr();
    auth::WorkosUser user = login();
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(user.email, "ada@example.com");
    EXPECT_NE(errors.find("warning: sync with the cloud failed: response body from url (" +
                          world.cloud.base_url() + "/me) timed out after 3 s"),
              std::string::npos)
        << errors;
    // The sync comes after the session was saved, so its timeout costs a warning and not the
    // sign-in.
    EXPECT_TRUE(auth::session_store_for(std::nullopt)->load());
}

TEST_F(LoginTest, RefusedExchangeFailsTheCommandAndStoresNothing) {
    // The provider refuses the code exchange itself, before there is any session to save.
    world.identity.http().script("POST", "/user_management/authenticate",
                                 {FakeResponse::json(400, R"({"error":"invalid_grant"})")});
    try {
        login();
        ADD_FAILURE() << "signed in";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  R"(WorkOS authenticate failed (400 Bad Request): {"error":"invalid_grant"})");
    }
    // `login()` threw before its own `join()`, so the browser is waited for here, before `page` is
    // read.
    browser.join();
    // The browser's page says so too: it is answered once the exchange is done.
    EXPECT_EQ(
        page.body,
        "Login failed: WorkOS authenticate failed (400 Bad Request): {\"error\":\"invalid_grant\"}\n\nYou "
        "can close this tab and return to Tavlin to try again.");
    EXPECT_EQ(auth::session_store_for(std::nullopt)->load(), std::nullopt);
    // Without a session there is nothing to tell the cloud, so not even the organisation is asked
    // for.
    EXPECT_EQ(world.cloud.requests().size(), 0u);
}

TEST_F(LoginTest, BrowserThatCannotOpenIsReportedAndTheWaitGoesOn) {
    browser.refuse("no default browser");
    // The user opens the link from the front end by hand.
    std::thread by_hand([this] {
        // Looks for the announced address up to 200 times with 50 milliseconds between, about 10
        // seconds, and gives up after that.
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
    // In this test `page` is written by this thread and not by the opener, so it has to end before
    // the page is compared.
    by_hand.join();
    EXPECT_EQ(user.id, "user_01ADA");
    EXPECT_EQ(page.body, LOGIN_PAGE);
    auto events = EventLog::instance().events();
    // Stops the test here if an event is missing, since the lines below index the first two. The
    // address is announced before the opener is tried, so the user has it when opening fails.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].first, "auth://url");
    EXPECT_EQ(events[1].first, "auth://open-failed");
    EXPECT_EQ(events[1].second, "no default browser");
}

TEST_F(LoginTest, ASecondSignInWhileTheFirstWaitsFailsAtOnce) {
    browser.refuse("no default browser");
    // Runs on its own thread because it keeps waiting for a redirect, while the second sign-in is
    // tried from here.
    auto first = std::async(std::launch::async, [] { return auth::run_login(); });
    // Wait until the first sign-in is listening.
    while (EventLog::instance().count("auth://url") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    try {
        auth::run_login();
        ADD_FAILURE() << "signed in twice";
    } catch (const Error& e) {
        // Only the start of the message is compared, up to the port; the system's reason that
        // follows is left open.
        EXPECT_EQ(std::string(e.what()).rfind("failed to bring up the loopback at 127.0.0.1:" +
                                                  std::to_string(auth::loopback_port()) + ": ",
                                              0),
                  0u)
            << e.what();
    }
    // The second sign-in failed before announcing an address, so the front end still shows only
    // the one that works.
    EXPECT_EQ(EventLog::instance().count("auth://url"), 1u);
    // Let the first one finish.
    page = world.identity.browse(EventLog::instance().events()[0].second.get<std::string>());
    // The first sign-in was not disturbed by the failed second one and completes with the redirect
    // just sent.
    EXPECT_EQ(first.get().id, "user_01ADA");
}

}  // namespace
}  // namespace pelko
