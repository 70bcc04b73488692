/*
 * Drives the cloud client against a scripted HTTP fake and checks both sides of a call: what the
 * caller gets back or catches, and what the fake recorded as sent. The two table tests share one
 * cycle: script a route, clear the recorded requests, make the call, then compare the outcome and
 * the record with the case. The clearing has to come before the call, because request counts and
 * bearer tokens are read from that record. The remaining tests cover the signed-out state, how the
 * base URL is joined, how refusals are recognised in an error's text, and where the active
 * organisation comes from.
 */
#include "cloud_channels/cloud_channels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_cloud.hpp"

namespace pelko::cloud_channels {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

// Holds one expired and one fresh token, so a test can tell from the recorded bearer whether a
// request went out before or after a refresh.
class ChannelsClient : public ::testing::Test {
protected:
    test::CloudWorld world;
    const std::string stale = test::expired_token("stale");
    const std::string renewed = test::fresh_token("renewed");

    // The refresh answer is set before a test signs in, so a 401 met at any point of a test yields
    // `renewed`.
    ChannelsClient() { world.set_refreshed_token(renewed); }
};

// The expired token is expected on the first send in each case: its expiry alone triggers no
// refresh, only a 401 does.
TEST_F(ChannelsClient, OneResendAfter401AndOneErrorTextForEveryOtherRefusal) {
    struct Case {
        const char* name;
        std::vector<FakeResponse> answers;
        std::optional<std::string> value;
        // Each case fills exactly one of `value` and `error`; the check below dereferences `error`
        // whenever `value` is empty.
        std::optional<std::string> error;
        // The bearer token of each request sent.
        std::vector<std::string> tokens;
    };
    // The fake repeats the last answer of a script. The final 401 case lists one answer yet
    // expects two sends, while the 429 and 503 cases list a 200 behind the refusal that a wrong
    // retry would pick up.
    const Case cases[] = {
        {"2xx decodes", {FakeResponse::json(200, R"({"ok":1})")}, R"({"ok":1})", {}, {stale}},
        {"401 resends with the refreshed token",
         {FakeResponse::json(401, ""), FakeResponse::json(200, "[]")},
         "[]",
         {},
         {stale, renewed}},
        {"a second 401 is final",
         {FakeResponse::json(401, "nope")},
         {},
         "cloud /channels/x?type=channel returned 401 Unauthorized: nope",
         {stale, renewed}},
        {"429 is not retried",
         {FakeResponse::json(429, R"({"message":"slow down"})"), FakeResponse::json(200, "{}")},
         {},
         R"(cloud /channels/x?type=channel returned 429 Too Many Requests: {"message":"slow down"})",
         {stale}},
        {"503 is not retried",
         {FakeResponse::json(503, "down"), FakeResponse::json(200, "{}")},
         {},
         "cloud /channels/x?type=channel returned 503 Service Unavailable: down",
         {stale}},
        {"an empty 200 fails to decode",
         {FakeResponse::json(200, "")},
         {},
         "error decoding response body: parse error at line 1, column 1: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal",
         {stale}},
        {"a status without a phrase",
         {FakeResponse::json(599, "odd")},
         {},
         "cloud /channels/x?type=channel returned 599 <unknown status code>: odd",
         {stale}},
        {"a 2xx without a body fails to decode",
         {FakeResponse::json(204, "")},
         {},
         "error decoding response body: parse error at line 1, column 1: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal",
         {stale}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case with a 401 refreshes the session, so the stale token is put back before the next
        // case expects it on its first send.
        world.sign_in(stale);
        // The route is scripted by path alone; the query is recorded apart from it and compared
        // below.
        world.cloud.http().script("POST", "/channels/x", c.answers);
        world.cloud.http().clear_requests();
        // The double braces build an object, {"a":1}, because the list's one element is a pair
        // that starts with a string. The body check below relies on that.
        const cloud::JsonBody body(nlohmann::json{{"a", 1}});
        std::optional<cloud::Json> value;
        std::string error;
        try {
            value = cloud_call("POST", "/channels/x?type=channel", &body);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (c.value) {
            ASSERT_TRUE(value) << error;
            EXPECT_EQ(value->dump(), *c.value);
        } else {
            // If the call does not throw, `error` is still empty and differs from the expected
            // text, so a missing refusal fails here too.
            EXPECT_EQ(error, *c.error);
        }
        std::vector<std::string> tokens;
        // The loop covers the resend as well, so the request after a 401 must repeat the same body
        // and query and differ only in its token.
        for (const auto& request : world.cloud.http().requests("POST", "/channels/x")) {
            tokens.push_back(request.bearer().value_or(""));
            EXPECT_EQ(request.body, R"({"a":1})");
            EXPECT_EQ(request.query, "type=channel");
        }
        EXPECT_EQ(tokens, c.tokens);
    }
}

// The missing session is reported before any request is made; the unfiltered record at the end
// would also show a send to another route.
TEST_F(ChannelsClient, SignedOutNothingIsSent) {
    world.sign_out();
    try {
        cloud_call("GET", "/channels", nullptr);
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "auth: no session");
    }
    EXPECT_TRUE(world.cloud.http().requests().empty());
}

// With a base ending in a slash, "/channels" is appended without trimming, which gives the target
// "//channels?type=dm".
TEST_F(ChannelsClient, TheBaseUrlIsUsedAsItStands) {
    world.sign_in(stale);
    const std::string base = world.cloud.base_url() + "/";
    test::ScopedEnv cloud_url("CLOUD_URL", base.c_str());
    world.cloud.http().clear_requests();
    try {
        cloud_call("GET", "/channels?type=dm", nullptr);
    } catch (const std::exception&) {
        // Nothing answers the doubled slash: only the target sent matters here.
    }
    EXPECT_EQ(world.cloud.channel_targets(), std::vector<std::string>{"GET //channels?type=dm"});
}

// The match is case-sensitive and looks at the error's own message: CHAIN_LIMIT is not recognised,
// nor is the word when it sits only in the list passed beside "posting failed".
TEST_F(ChannelsClient, RefusalsAreRecognisedByTheirExactWord) {
    const Error chain("cloud /channels/x/agent-message returned 409 Conflict: {\"error\":\"chain_limit\"}");
    const Error upper("cloud /channels/x/agent-message returned 409 Conflict: CHAIN_LIMIT");
    const Error private_project("cloud /channels/x/agent-message returned 403 Forbidden: private_project");
    const Error beneath("posting failed", {"chain_limit"});
    EXPECT_TRUE(is_chain_limit(chain));
    EXPECT_FALSE(is_chain_limit(upper));
    EXPECT_FALSE(is_chain_limit(beneath));
    EXPECT_FALSE(is_chain_limit(private_project));
    EXPECT_TRUE(is_private_project(private_project));
    EXPECT_FALSE(is_private_project(chain));
}

// The last sign-in follows one with org_7, so it also shows that a token without the claim clears
// the earlier organisation instead of keeping it.
TEST_F(ChannelsClient, TheActiveOrganisationIsTheTokensClaim) {
    world.sign_out();
    EXPECT_EQ(active_org(), "");
    world.sign_in(test::fresh_token("scoped", "org_7"), "org_7");
    EXPECT_EQ(active_org(), "org_7");
    world.sign_in(test::fresh_token("unscoped"));
    EXPECT_EQ(active_org(), "");
}

// A turn gets at most three attempts, with waits of 500 ms and then 1000 ms between them. 409 and
// 404 end it at once, while a 500, a 502 or an undecodable 2xx uses up an attempt.
TEST_F(ChannelsClient, FinishingATurnRetriesTwiceUnlessTheServiceRefusesIt) {
    // The turn id "turn/1" must travel as one path segment, so its slash is escaped as %2F.
    const std::string path = "/channels/turns/turn%2F1/finish";
    struct Case {
        const char* name;
        std::vector<FakeResponse> answers;
        std::optional<std::string> error;
        // Counts HTTP sends, not attempts: the 401 case has two sends inside one attempt, hence no
        // wait and no warning.
        std::size_t requests;
        std::vector<std::chrono::milliseconds> waits;
        // The attempts named by the warnings written before a retry.
        std::vector<int> warned;
    };
    // The 502 case carries "404" in its body and must still be retried, so the decision cannot
    // rest on finding a refusal's number somewhere in the text. In the three-failure case the last
    // attempt throws without a warning, which is why only 1 and 2 are listed.
    const Case cases[] = {
        {"success at once", {FakeResponse::json(200, "{}")}, {}, 1, {}, {}},
        {"a 500, then success",
         {FakeResponse::json(500, "boom"), FakeResponse::json(200, "{}")},
         {},
         2,
         {500ms},
         {1}},
        {"three failures",
         {FakeResponse::json(500, "down")},
         "cloud /channels/turns/turn%2F1/finish returned 500 Internal Server Error: down",
         3,
         {500ms, 1000ms},
         {1, 2}},
        {"an empty 2xx is a failed attempt",
         {FakeResponse::json(200, ""), FakeResponse::json(200, "{}")},
         {},
         2,
         {500ms},
         {1}},
        {"a 409 is final",
         {FakeResponse::json(409, "already finished")},
         "cloud /channels/turns/turn%2F1/finish returned 409 Conflict: already finished",
         1,
         {},
         {}},
        {"a 404 is final",
         {FakeResponse::json(404, "")},
         "cloud /channels/turns/turn%2F1/finish returned 404 Not Found: ",
         1,
         {},
         {}},
        {"a 401 answered by a refresh is one attempt",
         {FakeResponse::json(401, "stale"), FakeResponse::json(200, "{}")},
         {},
         2,
         {},
         {}},
        {"a 5xx quoting a refusal is still retried",
         {FakeResponse::json(502, "upstream returned 404"), FakeResponse::json(200, "{}")},
         {},
         2,
         {500ms},
         {1}},
    };
    world.sign_in(test::fresh_token("finish"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.cloud.http().script("POST", path, c.answers);
        world.cloud.http().clear_requests();
        // A new clock for each case starts with an empty list of waits, so the comparison below
        // sees only this case's pauses.
        auto clock = std::make_shared<test::FakeClock>();
        test::ScopedClock scoped(clock);
        std::string error;
        testing::internal::CaptureStdout();
        try {
            finish_turn("turn/1", TurnState::Done, "the \"reply\"\n");
        } catch (const std::exception& e) {
            error = e.what();
        }
        std::fflush(stdout);
        // Ending the capture comes before the assertions, since a failed ASSERT leaves the test
        // and gtest allows only one stdout capture at a time.
        const std::string logged = testing::internal::GetCapturedStdout();
        EXPECT_EQ(error, c.error.value_or(""));
        auto requests = world.cloud.http().requests("POST", path);
        ASSERT_EQ(requests.size(), c.requests);
        for (const auto& request : requests)
            EXPECT_EQ(request.body, R"({"content":"the \"reply\"\n","state":"done"})");
        EXPECT_EQ(clock->waits(), c.waits);
        std::vector<int> warned;
        // Attempt 3 is searched for as well, so a warning after the last failure would show up as
        // an extra entry.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            const std::string line =
                "[pelko_lib::cloud_channels][WARN] channel turn turn/1: finish attempt " +
                std::to_string(attempt) + " failed (";
            if (logged.find(line) != std::string::npos) warned.push_back(attempt);
        }
        EXPECT_EQ(warned, c.warned) << logged;
    }
    // The failed state travels as its word.
    world.cloud.http().script("POST", path, {FakeResponse::json(200, "{}")});
    world.cloud.http().clear_requests();
    finish_turn("turn/1", TurnState::Failed, "");
    EXPECT_EQ(world.cloud.http().requests("POST", path).at(0).body, R"({"content":"","state":"failed"})");
}

}  // namespace
}  // namespace pelko::cloud_channels
