/*
 * Checks the layer that carries the organisation's calls to the cloud: token, retry after a 401,
 * error texts, address building and the encoding of ids. The first test scripts a sequence of
 * answers for one address and compares the outcome, the number of requests and the number of token
 * refreshes. The others call send, enc_segment and the functions that take an id directly. Worlds
 * are built per test, or per case in the first one, so recorded requests and stored sessions do
 * not mix.
 */
#include <gtest/gtest.h>

#include <functional>

#include "identity/auth.hpp"
#include "support/errors.hpp"
#include "support/fake_cloud.hpp"
#include "team/organizations.hpp"
#include "team/profile.hpp"
#include "team/team.hpp"
#include "team/teams.hpp"

namespace pelko {
namespace {

using Json = nlohmann::json;
using test::CloudWorld;
using test::FakeResponse;

// A 401 is the one status here that leads to a second request, and there is never a third. The
// token is renewed between the two only if the stored one has expired.
TEST(TeamRequest, EveryAnswerSequenceGivesTheDocumentedOutcome) {
    struct Case {
        const char* name;
        std::vector<FakeResponse> answers;
        // How the stored session stands before the call.
        enum class Session { Fresh, Expired, None } session;
        // When true, the world is given no refreshed token, and the provider then turns the
        // refresh down.
        bool refresh_refused;
        std::string outcome;  // the answer dumped, or the error's message
        // Requests that reached /probe; refreshes go to the identity provider and are counted
        // separately below.
        std::size_t requests;
        std::size_t refresh_grants;
        // Looked at only when two requests were made, so it has no effect in the cases with none
        // or one.
        bool resend_carries_new_token;
    };
    // An expired session is still used for the first request: "401 then 2xx" expects 2 requests
    // and 1 refresh, so the refresh follows the 401 and does not precede the call. With a fresh
    // session the same two answers give 2 requests and 0 refreshes, and the resend carries the
    // stored token again. Error texts keep the query string of the path and end with the body,
    // which leaves a bare ": " when the body is empty, as for 503.
    const std::vector<Case> cases = {
        {"2xx",
         {FakeResponse::json(200, R"({"a":1})")},
         Case::Session::Fresh,
         false,
         R"({"a":1})",
         1,
         0,
         false},
        {"no session sends nothing", {}, Case::Session::None, false, "auth: no session", 0, 0, false},
        {"401 then 2xx refreshes once",
         {FakeResponse::json(401, "first"), FakeResponse::json(200, "[]")},
         Case::Session::Expired,
         false,
         "[]",
         2,
         1,
         true},
        {"401 with a token still fresh resends the same token",
         {FakeResponse::json(401, "first"), FakeResponse::json(200, "[]")},
         Case::Session::Fresh,
         false,
         "[]",
         2,
         0,
         false},
        {"401 twice fails with the second body",
         {FakeResponse::json(401, "first"), FakeResponse::json(401, "second")},
         Case::Session::Expired,
         false,
         "cloud /probe?x=1 returned 401 Unauthorized: second",
         2,
         1,
         true},
        {"a refused refresh",
         {FakeResponse::json(401, "first")},
         Case::Session::Expired,
         true,
         "auth: WorkOS refresh failed (400 Bad Request): "
         "{\"error\":\"invalid_grant\",\"error_description\":\"Session has "
         "ended.\"}",
         1,
         1,
         false},
        {"429 is not retried",
         {FakeResponse::json(429, "slow down")},
         Case::Session::Fresh,
         false,
         "cloud /probe?x=1 returned 429 Too Many Requests: slow down",
         1,
         0,
         false},
        {"500 is not retried",
         {FakeResponse::json(500, "boom")},
         Case::Session::Fresh,
         false,
         "cloud /probe?x=1 returned 500 Internal Server Error: boom",
         1,
         0,
         false},
        {"503 is not retried",
         {FakeResponse::json(503, "")},
         Case::Session::Fresh,
         false,
         "cloud /probe?x=1 returned 503 Service Unavailable: ",
         1,
         0,
         false},
        {"a status without a phrase",
         {FakeResponse::json(599, "odd")},
         Case::Session::Fresh,
         false,
         "cloud /probe?x=1 returned 599 <unknown status code>: odd",
         1,
         0,
         false},
        {"an empty 2xx body",
         {FakeResponse::json(204, "")},
         Case::Session::Fresh,
         false,
         "error decoding response body",
         1,
         0,
         false},
        {"a 2xx body that is not JSON",
         {FakeResponse::json(200, "{nope")},
         Case::Session::Fresh,
         false,
         "error decoding response body",
         1,
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case starts the request and refresh counts at zero.
        CloudWorld world;
        // Session::None matches neither line and leaves the store empty.
        if (c.session == Case::Session::Fresh) world.sign_in(test::fresh_token("stored"));
        if (c.session == Case::Session::Expired) world.sign_in(test::expired_token("stored"));
        const std::string refreshed = test::fresh_token("refreshed");
        if (!c.refresh_refused) world.set_refreshed_token(refreshed);
        // The script names the path without its query, while the call below asks for /probe?x=1.
        // The answers are handed out in order, one per request.
        if (!c.answers.empty()) world.cloud.http().script("GET", "/probe", c.answers);

        std::string outcome;
        try {
            // The dumped value and the error message share one string, so a single comparison also
            // catches a success where a failure was expected, and the reverse.
            outcome = team::cloud_call_value("GET", "/probe?x=1", std::nullopt).dump();
        } catch (const Error& e) {
            outcome = e.message();
        }
        EXPECT_EQ(outcome, c.outcome);
        const auto requests = world.cloud.http().requests("GET", "/probe");
        ASSERT_EQ(requests.size(), c.requests);
        EXPECT_EQ(world.refresh_grants(), c.refresh_grants);
        // This flag outlives the world, so it is lowered before the next case begins.
        auth::SESSION_EXPIRED.store(false);
        if (requests.size() == 2) {
            // Without a renewed token the second request must carry exactly what the first one
            // did.
            EXPECT_EQ(requests[1].bearer(), c.resend_carries_new_token ? refreshed : requests[0].bearer());
        }
    }
}

// A call with a body is labelled as JSON; a call without one has neither a body nor a Content-Type
// header.
TEST(TeamRequest, SendPutsTheTokenAndBodyOnTheRequestAndAppendsThePathToTheBaseAsGiven) {
    CloudWorld world;
    world.cloud.http().on("PATCH", "/probe", FakeResponse::json(200, "{}"));
    team::send("PATCH", "/probe", "tok", Json{{"k", "v"}});
    team::send("DELETE", "/probe", "tok", std::nullopt);
    const auto requests = world.cloud.http().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"k":"v"})");
    EXPECT_EQ(requests[1].header("Content-Type"), std::nullopt);
    EXPECT_EQ(requests[1].body, "");

    {
        // The base ends in a slash and the path begins with one. They are joined without tidying,
        // so the target is //probe. The variable returns to its former value at the end of the
        // block.
        test::ScopedEnv base("CLOUD_URL", (world.cloud.base_url() + "/").c_str());
        team::send("GET", "/probe", "tok", std::nullopt);
        EXPECT_EQ(world.cloud.http().requests().back().target, "//probe");
    }
    {
        // Behind the closed gate the built-in service is asked, never the configured one.
        test::ScopedEnv gate("PELKO_UNSAFE_ENV", nullptr);
        world.cloud.http().clear_requests();
        // Any error will do here, as its text is left open; what counts is that the fake cloud
        // heard nothing.
        EXPECT_NE(test::error_message([] { team::send("GET", "/probe", "tok", std::nullopt); }),
                  "<no error>");
        EXPECT_TRUE(world.cloud.http().requests().empty());
    }
}

// Slash, question mark and hash are encoded so that an id cannot split into further segments or
// start a query. Text outside ASCII is encoded byte by byte: é is the two bytes C3 A9 and becomes
// %C3%A9.
TEST(TeamRequest, PathValuesAreEncodedAsOneSegment) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"3f2b8c1e-0a4d-4c7e-9b1f-2d6e8a0c4b5f", "3f2b8c1e-0a4d-4c7e-9b1f-2d6e8a0c4b5f"},
        {"user_01AB", "user_01AB"},
        {"a/b", "a%2Fb"},
        {"ann@example.com", "ann%40example.com"},
        {"a+b", "a%2Bb"},
        {"a b", "a%20b"},
        {"x?y=1&z#", "x%3Fy%3D1%26z%23"},
        {"~a.b-c_d", "~a.b-c_d"},
        {".a", ".a"},
        {"a..", "a.."},
        {"\xC3\xA9", "%C3%A9"},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(team::enc_segment(text), encoded) << text;
}

// Encoding leaves dots alone, and "." or ".." as a whole segment means a step within the path in a
// URL, so such ids have to be refused beforehand. Ids that merely contain dots, like ".a" or
// "a..", pass the encoder above.
TEST(TeamRequest, AnIdOfOnlyDotsIsRefusedBeforeAnyRequest) {
    CloudWorld world;
    // With a session in place, the error can only come from the id and not from a missing sign-in.
    world.sign_in("tok");
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* error;
    };
    // The invitation id is trimmed before the check, so " .. " is refused and quoted as "..". In
    // the member removal the team id is good and the user id alone is at fault.
    const Case cases[] = {
        {"team members", [] { team::list_team_members(".."); }, R"(invalid id: "..")"},
        {"member removal", [] { team::remove_team_member("team_1", "."); }, R"(invalid id: ".")"},
        {"profile", [] { team::user_card_profile("..."); }, R"(invalid id: "...")"},
        {"invitation", [] { team::resend_invitation(" .. "); }, R"(invalid id: "..")"},
    };
    for (const Case& c : cases) {
        world.cloud.http().clear_requests();
        EXPECT_EQ(test::error_message(c.call), c.error) << c.what;
        EXPECT_TRUE(world.cloud.http().requests().empty()) << c.what;
    }
}

}  // namespace
}  // namespace pelko
