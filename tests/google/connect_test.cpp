#include <gtest/gtest.h>

#include "google/google.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_google.hpp"
#include "support/hostile_loopback.hpp"
#include "world.hpp"

namespace pelko {
namespace {

using test::form_pairs;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps order and duplicates, so comparing the result with a list checks the sequence and the
// number of parameters at once.
std::vector<std::string> keys_of(const Pairs& pairs) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : pairs) keys.push_back(key);
    return keys;
}

const std::string CALENDAR = "https://www.googleapis.com/auth/calendar";
const std::string GMAIL = "https://www.googleapis.com/auth/gmail.modify";

TEST(GoogleAuthorizeUrl, HasTenPairsInOrderOrElevenWithTheHint) {
    // With the gate variable unset no override applies, so the real accounts origin is expected
    // whatever GOOGLE_API_URL holds in the environment of the run.
    test::ScopedEnv gate("PELKO_UNSAFE_ENV", nullptr);
    std::string url = google::authorize_url("cid", "http://127.0.0.1:5", "chal", "st",
                                            google::scopes_for(false), std::nullopt);
    ASSERT_EQ(url.rfind("https://accounts.google.com/o/oauth2/v2/auth?", 0), 0u) << url;
    Pairs pairs = form_pairs(url.substr(url.find('?') + 1));
    EXPECT_EQ(keys_of(pairs), (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                                        "access_type", "include_granted_scopes", "prompt",
                                                        "code_challenge", "code_challenge_method", "state"}));
    // The pairs are read by position, which the key comparison above has just fixed: index 3 is
    // the scope. Inserting a parameter in the middle would shift these indexes.
    EXPECT_EQ(pairs[3].second, "openid email " + CALENDAR);
    EXPECT_EQ(pairs[2].second, "code");
    EXPECT_EQ(pairs[4].second, "offline");
    EXPECT_EQ(pairs[5].second, "true");
    EXPECT_EQ(pairs[6].second, "consent");
    EXPECT_EQ(pairs[8].second, "S256");

    url = google::authorize_url("cid", "r", "c", "s", google::scopes_for(true), "me+x@example.com");
    pairs = form_pairs(url.substr(url.find('?') + 1));
    ASSERT_EQ(pairs.size(), 11u);
    // The hint is appended as the last pair, so the ten positions before it hold with or without
    // it.
    EXPECT_EQ(pairs[10], (std::pair<std::string, std::string>{"login_hint", "me+x@example.com"}));
    EXPECT_EQ(pairs[3].second, "openid email " + CALENDAR + " " + GMAIL);
    // The encoding is the form one: the space of the scope is "+", the "+" of the hint "%2B".
    EXPECT_NE(url.find("scope=openid+email+https%3A%2F%2F"), std::string::npos) << url;
    EXPECT_NE(url.find("login_hint=me%2Bx%40example.com"), std::string::npos) << url;
}

TEST(GoogleEndpoint, TheOriginIsOverriddenOnlyWhileTheGateIsOpenAndPlainHttpOnlyOnLoopback) {
    test::ScopedEnv url("GOOGLE_API_URL", "http://127.0.0.1:9/");
    {
        // This gate lives only in the inner block. The override is set but has no effect here,
        // which shows that GOOGLE_API_URL alone cannot redirect the requests.
        test::ScopedEnv gate("PELKO_UNSAFE_ENV", nullptr);
        EXPECT_EQ(google::endpoint(google::OAUTH_ORIGIN, "/token"), "https://oauth2.googleapis.com/token");
    }
    test::ScopedEnv gate("PELKO_UNSAFE_ENV", "1");
    EXPECT_EQ(google::endpoint(google::OAUTH_ORIGIN, "/token"), "http://127.0.0.1:9/token");
    // The gate is open from here on, yet plain http to a host that is not loopback throws instead
    // of falling back to the real origin. The https address below is accepted, so it is the
    // missing encryption that is refused, not the remote host.
    test::ScopedEnv remote("GOOGLE_API_URL", "http://google.example.com");
    EXPECT_THROW(google::endpoint(google::OAUTH_ORIGIN, "/token"), Error);
    test::ScopedEnv tls("GOOGLE_API_URL", "https://google.example.com");
    // The other origin is replaced by the same variable, so one setting moves both the OAuth and
    // the API requests.
    EXPECT_EQ(google::endpoint(google::API_ORIGIN, "/calendar/v3"), "https://google.example.com/calendar/v3");
}

class Connect : public test::GoogleWorld {};

TEST_F(Connect, StoresTheTokenUnderTheUserinfoAddressAndAnswersTheRow) {
    // The hint differs on purpose from the address the fake reports, so that the checks below can
    // tell which of the two became the key.
    google::GoogleAccountDto account = google::connect(pool, org_id, false, "someone-else@example.com");

    ASSERT_EQ(opener->opened().size(), 1u);
    const std::string url = opener->opened()[0];
    Pairs authorize = form_pairs(url.substr(url.find('?') + 1));
    ASSERT_EQ(authorize.size(), 11u);
    const std::string redirect = authorize[1].second;
    EXPECT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(redirect.find('/', 8), std::string::npos) << "no path: " << redirect;
    // Port 0 asks the system to choose a port. The URI must carry the port actually chosen, or the
    // browser would have nowhere to return to.
    EXPECT_NE(redirect, "http://127.0.0.1:0");

    auto exchanges = google.grants("authorization_code");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(keys_of(exchanges[0]), (std::vector<std::string>{"client_id", "client_secret", "grant_type",
                                                               "code", "code_verifier", "redirect_uri"}));
    EXPECT_EQ(exchanges[0][0].second, "test-client.apps");
    EXPECT_EQ(exchanges[0][1].second, "test-secret");
    // The exchange must repeat the redirect URI of the authorize request exactly, since OAuth has
    // the server compare the two.
    EXPECT_EQ(exchanges[0][5].second, redirect);
    // The userinfo request carried the exchanged access token.
    auto who = google.http().requests("GET", "/v1/userinfo");
    ASSERT_EQ(who.size(), 1u);
    EXPECT_TRUE(who[0].bearer());

    // Keyed by whom the user signed in as, not by the hint.
    EXPECT_EQ(test::read_file(token_file()),
              (nlohmann::json{{"ada@example.com", google.last_refresh_token()}}.dump()));
    EXPECT_EQ(sql("select workspace_domain || '|' || gmail_enabled::text || '|' || organization_id::text "
                  "from google_accounts where email = 'ada@example.com'"),
              "example.com|false|" + org_id);

    // An ordered_json keeps insertion order, so the key list below checks the order in which the
    // fields are written; a plain json object would sort them.
    nlohmann::ordered_json dto = account.to_json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : dto.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"email", "connectedAt", "lastSyncAt", "syncError",
                                              "gmailEnabled", "gmailLastSyncAt", "gmailSyncError"}));
    EXPECT_EQ(dto["email"], "ada@example.com");
    EXPECT_TRUE(dto["lastSyncAt"].is_null());
    EXPECT_TRUE(dto["syncError"].is_null());
    EXPECT_TRUE(dto["gmailLastSyncAt"].is_null());
    EXPECT_TRUE(dto["gmailSyncError"].is_null());
    EXPECT_EQ(dto["gmailEnabled"], false);
    EXPECT_EQ(dto["connectedAt"].get<std::string>().back(), 'Z');
}

TEST_F(Connect, AReconnectMovesTheRowKeepsMailOnAndClearsTheError) {
    google.set_granted_scope("openid " + CALENDAR + " " + GMAIL);
    auto first = google::connect(pool, org_id, false, std::nullopt);
    // A Gmail grant switches mail on although it was not asked for.
    EXPECT_TRUE(first.gmail_enabled);
    const std::string first_token = google.last_refresh_token();
    // Plants an error and a sync time, so the second connect can be seen to clear the one and keep
    // the other.
    sql("update google_accounts set sync_error = 'boom', last_sync_at = now() - interval '1 hour'");

    google.set_granted_scope("openid " + CALENDAR);
    // This user has an address but no domain, so the domain stored by the first connect has to be
    // overwritten.
    google.set_user({{"email", "ada@example.com"}});
    // A different organisation is given for the same address. The existing row moves there; no
    // second row appears.
    auto second = google::connect(pool, other_org_id, false, std::nullopt);
    EXPECT_TRUE(second.gmail_enabled) << "a connect never turns mail off";
    EXPECT_FALSE(second.sync_error);
    EXPECT_TRUE(second.last_sync_at);
    EXPECT_EQ(second.connected_at, first.connected_at);
    // In SQL, joining text with null gives null, so a result ending in "|" shows that the domain
    // is stored as an empty string and not as null.
    EXPECT_EQ(sql("select organization_id::text || '|' || workspace_domain from google_accounts"),
              other_org_id + "|");
    EXPECT_NE(google.last_refresh_token(), first_token);
    // The file is compared as a whole: the new refresh token replaced the old one under the same
    // key.
    EXPECT_EQ(test::read_file(token_file()),
              (nlohmann::json{{"ada@example.com", google.last_refresh_token()}}.dump()));
}

TEST_F(Connect, FailuresEndTheFlowWithTheirMessageAndStoreNothing) {
    // The bytes \xE2\x80\x94 are the UTF-8 form of a long dash, written as escapes so that the
    // match does not depend on the encoding of the source. The adjacent literals join into one
    // string.
    const std::string no_calendar =
        "Google connected WITHOUT the Calendar permission \xE2\x80\x94 on the consent screen, tick the "
        "'Google "
        "Calendar' checkbox (granular consent leaves it unchecked) and make sure the scope is added under "
        "Data "
        "Access in the Cloud Console.";
    const std::string no_gmail =
        "Google connected WITHOUT the Gmail permission \xE2\x80\x94 on the consent screen, tick the 'Gmail' "
        "checkbox (granular consent leaves it unchecked) and make sure the gmail.modify scope is added under "
        "Data Access in the Cloud Console, with the Gmail API enabled for the project.";
    struct Case {
        const char* name;
        std::function<void(test::FakeGoogle&, test::TestOpener&)> arrange;
        bool mail_wanted;
        std::string message;
    };
    // Two rows settle how scopes are judged. With no scope and mail wanted, the calendar message
    // appears, so the calendar is checked before Gmail. The read-only scope begins with the full
    // calendar scope's text, so a plain substring search would accept it; scopes have to be
    // compared as whole words.
    const std::vector<Case> cases = {
        {"consent denied", [](auto& g, auto&) { g.set_authorize_error("access_denied"); }, false,
         "Google returned an error: access_denied"},
        {"exchange refused", [](auto& g, auto&) { g.fail_exchange(400, R"({"error":"invalid_grant"})"); },
         false, "Google code exchange failed: 400 Bad Request: invalid_grant"},
        {"exchange not a token reply", [](auto& g, auto&) { g.fail_exchange(200, R"({"expires_in":1})"); },
         false, "missing field `access_token`"},
        {"no scope at all", [](auto& g, auto&) { g.set_granted_scope(std::nullopt); }, true, no_calendar},
        {"read-only calendar is not the calendar",
         [](auto& g, auto&) { g.set_granted_scope("openid " + CALENDAR + ".readonly " + GMAIL); }, false,
         no_calendar},
        {"mail wanted, not granted", [](auto&, auto&) {}, true, no_gmail},
        {"no refresh token", [](auto& g, auto&) { g.set_refresh_token_given(false); }, false,
         "Google did not return a refresh_token"},
        {"userinfo without email",
         [](auto& g, auto&) {
             g.set_user({{"sub", "1"}});
         },
         false, "missing field `email`"},
    };
    // The fixture's opener is dropped first, so that each case's own browser is the one that
    // receives the URL.
    opener.reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new fake, so a refusal arranged for one row cannot leak into the next.
        // The browser's callback refers to the fake, which is declared earlier and therefore
        // outlives it.
        test::FakeGoogle fake;
        test::ScopedEnv url("GOOGLE_API_URL", fake.base_url().c_str());
        test::TestOpener browser([&fake](const std::string& u) { fake.browse(u); });
        c.arrange(fake, browser);
        try {
            google::connect(pool, org_id, c.mail_wanted, std::nullopt, std::chrono::seconds(20));
            ADD_FAILURE() << "connected";
        } catch (const std::exception& e) {
            // A substring is enough, because the error text may carry more around the message.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // Waits for the browser to finish before the file and the table are examined and before
        // the fake goes out of scope.
        browser.join();
        // The file and the table are shared by all the cases, so anything stored by one row would
        // also fail the rows after it.
        EXPECT_FALSE(std::filesystem::exists(token_file()));
        EXPECT_EQ(sql("select count(*) from google_accounts"), "0");
    }
}

// Plays the browser on the consent URL: follows its redirect back to the receiver and gives the
// page shown there.
test::BrowserAnswer consent_page(const std::string& url) {
    test::BrowserAnswer consent = test::browser_get(url);
    if (!consent.location) throw std::runtime_error("the consent page did not redirect");
    // The redirect URI has no path; a browser asks for "/" with the query.
    std::string location = *consent.location;
    location.insert(location.find('?'), "/");
    return test::browser_get(location);
}

TEST_F(Connect, TheConsentPageSaysWhatCameOfTheConnect) {
    const std::string no_calendar_page =
        "Login failed: Google connected WITHOUT the Calendar permission \xE2\x80\x94 on the consent screen, "
        "tick the 'Google Calendar' checkbox (granular consent leaves it unchecked) and make sure the scope "
        "is added under Data Access in the Cloud Console.\n\nYou can close this tab and return to Tavlin to "
        "try again.";
    struct Case {
        const char* name;
        std::function<void(test::FakeGoogle&)> arrange;
        std::string page;
        bool connected;
    };
    const Case cases[] = {
        {"connected", [](auto&) {}, "Login complete. You can close this tab and return to Tavlin.", true},
        {"no calendar permission", [](auto& g) { g.set_granted_scope(std::nullopt); }, no_calendar_page,
         false},
    };
    opener.reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeGoogle fake;
        test::ScopedEnv url("GOOGLE_API_URL", fake.base_url().c_str());
        c.arrange(fake);
        // The browser's callback writes this variable through a reference. It is declared before
        // the browser so that it outlives it, and it is read only after join().
        test::BrowserAnswer page;
        test::TestOpener browser([&page](const std::string& u) { page = consent_page(u); });
        bool connected = true;
        try {
            google::connect(pool, org_id, false, std::nullopt, std::chrono::seconds(20));
        } catch (const std::exception&) {
            connected = false;
        }
        browser.join();
        EXPECT_EQ(connected, c.connected);
        // The status is 200 even when the connect failed; only the text tells the outcome. Since
        // that text names a permission problem, the receiver can answer the browser only once the
        // grant has been checked.
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.body, c.page);
    }
}

// A redirect of another state, or of none, is not this connect's: the browser is told so and the
// wait goes on for the real one. So does every request a browser never sends.
TEST_F(Connect, StrayAndHostileRedirectsLeaveTheWaitForTheRealOne) {
    opener.reset();
    std::vector<test::BrowserAnswer> pages;
    test::TestOpener browser([&](const std::string& url) {
        for (const char* forged : {"forged", ""}) {
            google.set_redirect_state(forged);
            pages.push_back(consent_page(url));
        }
        // Ends the forging: the hostile requests and the last visit work with the state that
        // connect itself issued.
        google.set_redirect_state(std::nullopt);
        const Pairs authorize = form_pairs(url.substr(url.find('?') + 1));
        const std::string redirect = authorize[1].second;
        const int port = std::stoi(redirect.substr(std::string("http://127.0.0.1:").size()));
        // Index 9 is the state parameter. The requests are built with the genuine value, so a
        // wrong state alone does not explain why they are turned away.
        for (const test::HostileRequest& request : test::hostile_loopback_requests(authorize[9].second)) {
            SCOPED_TRACE(request.name);
            test::HostileVisit visit(port, request);
            EXPECT_TRUE(visit.answered_as(request)) << visit.status() << " " << visit.answer().substr(0, 200);
            // A plain request after every hostile one proves that the receiver still accepts
            // connections and is still waiting; it gets 404 and does not end the flow.
            EXPECT_EQ(test::status_of(test::raw_get(port, "/favicon.ico")), 404);
        }
        pages.push_back(consent_page(url));
    });
    // The time-out has to cover both forged visits and the whole series of hostile ones, because
    // the real redirect comes last.
    google::GoogleAccountDto account =
        google::connect(pool, org_id, false, std::nullopt, std::chrono::seconds(60));
    browser.join();
    EXPECT_EQ(account.email, "ada@example.com");
    ASSERT_EQ(pages.size(), 3u);
    // The first two pages are the forged ones, in the order they were pushed; the third belongs to
    // the real redirect.
    for (int forged : {0, 1}) {
        EXPECT_EQ(pages[forged].status, 400);
        EXPECT_NE(pages[forged].body.find("not the one of the sign-in Tavlin is waiting for"),
                  std::string::npos)
            << pages[forged].body;
    }
    EXPECT_EQ(pages[2].body, "Login complete. You can close this tab and return to Tavlin.");
    // Only the real redirect's code was exchanged.
    EXPECT_EQ(google.grants("authorization_code").size(), 1u);
}

TEST_F(Connect, AStoreThatCannotSaveEndsTheFlowBeforeTheRow) {
    // A directory where the token file belongs: the replacement cannot be put there.
    std::filesystem::create_directories(token_file());
    // The sign-in itself succeeds here and only the save fails. With the token saved first, the
    // failure leaves no account row that lacks a token.
    EXPECT_THROW(google::connect(pool, org_id, false, std::nullopt), Error);
    EXPECT_EQ(sql("select count(*) from google_accounts"), "0");
}

TEST_F(Connect, NobodyReturningEndsWithTheTimeOut) {
    // Resetting before assigning matters: a direct assignment would construct the new opener while
    // the old one still existed.
    opener.reset();
    opener = std::make_unique<test::TestOpener>();
    try {
        // The opener has no callback, so no redirect ever arrives and the 300 milliseconds run
        // out. The error must say so, and not pass for a refusal by Google.
        google::connect(pool, org_id, false, std::nullopt, std::chrono::milliseconds(300));
        ADD_FAILURE() << "connected";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("timed out waiting for the browser"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace pelko
