/*
 * Pins down the rules of the cloud client: token refresh after a 401, waiting after a 429,
 * decoding, error texts and health reporting. A test signs in, scripts answers on the fake cloud,
 * makes a call and then inspects the recorded requests, the waits and the two health counters.
 * CLOUD_FAILURES and CLOUD_DEGRADED are process-wide, so the fixture resets them around each test.
 * The JSON calls go through all the rules, while the raw-body calls share only the refresh and
 * neither wait nor touch the health state.
 */
#include <gtest/gtest.h>

#include <thread>

#include "build_config.hpp"
#include "cloud/cloud.hpp"
#include "core/notify.hpp"
#include "identity/auth.hpp"
#include "support/env.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"

namespace pelko {
namespace {

using namespace std::chrono_literals;
using cloud::Json;
using test::CloudWorld;
using test::FakeClock;
using test::FakeResponse;
using test::ScopedClock;

// The given headers replace whatever FakeResponse::json had set, so by default the answer is left
// with none.
FakeResponse answer(int status, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    FakeResponse response = FakeResponse::json(status, std::move(body));
    response.headers = std::move(headers);
    return response;
}

// Without an argument the header is absent altogether, which is a different case from an empty
// Retry-After value.
FakeResponse too_many(std::optional<std::string> retry_after = std::nullopt) {
    if (!retry_after) return answer(429, "");
    return answer(429, "", {{"Retry-After", *retry_after}});
}

// The "cloud://health" payloads seen through the process-wide application handle.
std::vector<Json> health_events() {
    // The log is shared by the whole process and keeps growing, so a test that compares the full
    // list has to clear it first.
    std::vector<Json> payloads;
    for (const auto& [event, payload] : test::EventLog::instance().events()) {
        if (event == "cloud://health") payloads.push_back(payload);
    }
    return payloads;
}

// Both values are set together, because a failure count alone would not undo a degraded flag left
// by an earlier call.
void reset_health(std::uint32_t failures = 0, bool degraded = false) {
    cloud::CLOUD_FAILURES.store(failures);
    cloud::CLOUD_DEGRADED.store(degraded);
}

// Gives the exception's text, or a marker that no real error is expected to equal, so that a call
// which wrongly succeeds fails the comparison instead of passing unnoticed.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// The health state is reset on both sides of a test: before, so it starts from zero, and after, so
// that a test ending degraded does not affect tests outside this fixture.
class CloudCall : public ::testing::Test {
protected:
    void SetUp() override {
        test::EventLog::instance();
        reset_health();
    }
    void TearDown() override { reset_health(); }

    CloudWorld world;
};

// Runs one GET per row against scripted answers and compares the result, the number of requests,
// the token on each of them, the waits and the effect on the failure count.
TEST_F(CloudCall, TheStandardRulesHoldForEveryAnswerSequence) {
    // Health is about whether the service answered, not whether the call succeeded: a 404, a final
    // 401, exhausted 429s and an undecodable 2xx are all Success here, and only the 5xx rows are
    // Failure.
    enum Health { Success, Failure, Nothing };
    struct Case {
        const char* name;
        // The last answer repeats when the script runs out, which is how a single 429 in the
        // back-off row serves five requests.
        std::vector<FakeResponse> answers;
        std::optional<std::string> value;  // the decoded answer, dumped
        // A row sets either value or error; the check below dereferences error whenever value is
        // absent.
        std::optional<std::string> error;
        std::size_t requests;
        // Expected waits in order. A wait of zero is still recorded, so Retry-After 0 gives one 0
        // ms entry and not an empty list.
        std::vector<std::chrono::milliseconds> waits;
        Health health;
        // Which requests (by index) carry the refreshed token.
        std::vector<std::size_t> refreshed;
    };
    // The text used when the body offers no message, with the status in parentheses.
    const std::string fallback_429 = "the cloud is unavailable right now (429)";
    // Five attempts leave four gaps, so the default waits are 250, 500, 1000 and 2000 ms. A usable
    // Retry-After replaces the wait, with 120 cut to 10 s, and an unusable one leaves the doubling
    // as it was. A 401 uses up no attempt and adds no wait: in the 429, 401, 200 row there are
    // three requests but one wait of 250 ms, and only request 2 has the new token.
    const Case cases[] = {
        {"2xx decodes", {answer(200, R"({"a":1})")}, R"({"a":1})", {}, 1, {}, Success, {}},
        {"401 resends once with a refreshed token",
         {answer(401, ""), answer(200, "{}")},
         "{}",
         {},
         2,
         {},
         Success,
         {1}},
        {"401 after the resend is final",
         {answer(401, R"({"message":"token expired"})"), answer(401, R"({"message":"token expired"})")},
         {},
         "token expired",
         2,
         {},
         Success,
         {1}},
        {"five 429s wait four times with the doubling back-off",
         {too_many()},
         {},
         fallback_429,
         5,
         {250ms, 500ms, 1000ms, 2000ms},
         Success,
         {}},
        {"Retry-After 3", {too_many("3"), answer(200, "{}")}, "{}", {}, 2, {3000ms}, Success, {}},
        {"Retry-After with spaces", {too_many(" 7 "), answer(200, "{}")}, "{}", {}, 2, {7000ms}, Success, {}},
        {"Retry-After with a plus", {too_many("+3"), answer(200, "{}")}, "{}", {}, 2, {3000ms}, Success, {}},
        {"Retry-After 0 resends at once",
         {too_many("0"), answer(200, "{}")},
         "{}",
         {},
         2,
         {0ms},
         Success,
         {}},
        {"Retry-After is capped at 10 s",
         {too_many("120"), answer(200, "{}")},
         "{}",
         {},
         2,
         {10000ms},
         Success,
         {}},
        {"a negative Retry-After falls back",
         {too_many("-1"), answer(200, "{}")},
         "{}",
         {},
         2,
         {250ms},
         Success,
         {}},
        {"a fractional Retry-After falls back",
         {too_many("2.5"), too_many("2.5"), answer(200, "{}")},
         "{}",
         {},
         3,
         {250ms, 500ms},
         Success,
         {}},
        {"an HTTP-date Retry-After falls back",
         {too_many("Wed, 21 Oct 2015 07:28:00 GMT"), answer(200, "{}")},
         "{}",
         {},
         2,
         {250ms},
         Success,
         {}},
        {"a 401 after a 429 refreshes within that attempt",
         {too_many(), answer(401, ""), answer(200, R"([1])")},
         "[1]",
         {},
         3,
         {250ms},
         Success,
         {2}},
        {"5xx fails at once and counts as a failure",
         {answer(503, "")},
         {},
         "the cloud is unavailable right now (503)",
         1,
         {},
         Failure,
         {}},
        {"5xx after a 429",
         {too_many(), answer(500, R"({"message":"boom"})")},
         {},
         "boom",
         2,
         {250ms},
         Failure,
         {}},
        {"4xx gives the answer's message",
         {answer(404, R"({"message":"no such project"})")},
         {},
         "no such project",
         1,
         {},
         Success,
         {}},
        {"a 2xx without a body is a decode error",
         {answer(204, "")},
         {},
         "error decoding response body: parse error at line 1, column 1: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal",
         1,
         {},
         Success,
         {}},
        {"a 2xx that is not JSON is a decode error",
         {answer(200, "<html>")},
         {},
         "error decoding response body: parse error at line 1, column 1: syntax error while parsing value - "
         "invalid literal; last read: '<'",
         1,
         {},
         Success,
         {}},
        {"a 3xx is not followed",
         {answer(302, "", {{"Location", "/elsewhere"}})},
         {},
         "the cloud is unavailable right now (302)",
         1,
         {},
         Success,
         {}},
    };
    // The token must be expired, since a refresh hands back a stored token that is still fresh and
    // the resend would then carry the same one.
    const std::string stale = test::expired_token("stale");
    const std::string renewed = test::fresh_token("renewed");
    world.set_refreshed_token(renewed);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A row with a 401 leaves the renewed token in the session, so each row signs in with the
        // stale one again.
        world.sign_in(stale);
        world.cloud.http().script("GET", "/thing", c.answers);
        world.cloud.http().clear_requests();
        // Starting at 1 keeps the outcomes apart: a success gives 0, a failure gives 2 and no
        // report leaves 1.
        reset_health(1);
        // A new clock for each row starts with an empty list of waits, and no real time is spent
        // waiting.
        auto clock = std::make_shared<FakeClock>();
        ScopedClock scoped(clock);

        std::optional<Json> value;
        std::string error;
        try {
            value = cloud::call_json<Json>("GET", "/thing");
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (c.value) {
            ASSERT_TRUE(value) << error;
            EXPECT_EQ(value->dump(), *c.value);
        } else {
            EXPECT_FALSE(value);
            EXPECT_EQ(error, *c.error);
        }
        auto requests = world.cloud.http().requests("GET", "/thing");
        EXPECT_EQ(requests.size(), c.requests);
        for (std::size_t i = 0; i < requests.size(); ++i) {
            // Requests not listed in the row must still carry the stale token, so a refresh that
            // comes too early fails here too.
            bool refreshed = std::find(c.refreshed.begin(), c.refreshed.end(), i) != c.refreshed.end();
            EXPECT_EQ(requests[i].bearer(), refreshed ? renewed : stale) << "request " << i;
        }
        EXPECT_EQ(clock->waits(), c.waits);
        std::uint32_t expected_failures = c.health == Success ? 0 : c.health == Failure ? 2 : 1;
        EXPECT_EQ(cloud::CLOUD_FAILURES.load(), expected_failures);
    }
}

// The resend after the 401 must carry the full body and content type again. The ordered JSON type
// keeps name before email, which makes the exact text comparison possible.
TEST_F(CloudCall, AJsonBodyIsSentOnEveryAttempt) {
    world.sign_in(test::fresh_token("a"));
    world.cloud.http().script("POST", "/things", {answer(401, ""), answer(201, R"({"id":"t1"})")});
    nlohmann::ordered_json body = {{"name", "Ada"}, {"email", "ada@example.test"}};
    Json created = cloud::call_json_body<Json>("POST", "/things", body);
    EXPECT_EQ(created["id"], "t1");
    auto requests = world.cloud.http().requests("POST", "/things");
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.body, R"({"name":"Ada","email":"ada@example.test"})");
        EXPECT_EQ(request.header("content-type"), "application/json");
    }
}

TEST_F(CloudCall, RecordTypesDecodeThemselvesStrictly) {
    // call_json decodes into a record type through its static from_json, so a local struct is
    // enough to test the strict reader.
    struct Named {
        std::string name;
        static Named from_json(const Json& value) {
            return Named{json::ObjectReader(value, "Named").field<std::string>("name")};
        }
    };
    world.sign_in(test::fresh_token("a"));
    world.cloud.http().on("GET", "/named", answer(200, R"({"name":"x"})"));
    EXPECT_EQ(cloud::call_json<Named>("GET", "/named").name, "x");
    // A repeated member is refused, rather than one of the two values quietly winning.
    world.cloud.http().on("GET", "/named", answer(200, R"({"name":"x","name":"y"})"));
    EXPECT_EQ(error_of([] { cloud::call_json<Named>("GET", "/named"); }),
              "error decoding response body: duplicate field `name`");
    world.cloud.http().on("GET", "/named", answer(200, R"({"other":1})"));
    // Caught by hand because error_of gives only what(), and this check reads full() from the
    // Error type.
    try {
        cloud::call_json<Named>("GET", "/named");
        FAIL() << "decoded";
    } catch (const Error& e) {
        EXPECT_EQ(e.full(), "error decoding response body: missing field `name`");
    }
}

// Having no session says nothing about the service. The count starts at 2, so a wrongly reported
// success would show as 0 and a failure as 3.
TEST_F(CloudCall, WithoutASessionNothingIsSentAndNothingReported) {
    world.sign_out();
    world.cloud.http().on("GET", "/thing", answer(200, "{}"));
    reset_health(2);
    EXPECT_EQ(error_of([] { cloud::call_json<Json>("GET", "/thing"); }), "auth: no session");
    EXPECT_EQ(world.cloud.http().count("GET", "/thing"), 0u);
    EXPECT_EQ(cloud::CLOUD_FAILURES.load(), 2u);
}

// The 401 itself proves the service is up, yet the call ends with the refresh error before any
// report is made, so the count stays at 2 and there is no second request.
TEST_F(CloudCall, AFailedRefreshAfter401EndsTheCallUnreported) {
    world.sign_in(test::expired_token("stale"));
    world.refuse_refresh();
    world.cloud.http().on("GET", "/thing", answer(401, ""));
    reset_health(2);
    std::string error = error_of([] { cloud::call_json<Json>("GET", "/thing"); });
    EXPECT_TRUE(error.starts_with("auth: WorkOS refresh failed (400 Bad Request)")) << error;
    EXPECT_EQ(world.cloud.http().count("GET", "/thing"), 1u);
    EXPECT_EQ(cloud::CLOUD_FAILURES.load(), 2u);
    auth::clear_session_expired();
}

// The two getters word a missing session differently, and call_json passes on the text of the
// first.
TEST_F(CloudCall, TheTokenGettersFailWithTheirOwnTexts) {
    world.sign_out();
    EXPECT_EQ(error_of([] { cloud::workos_token(); }), "auth: no session");
    EXPECT_EQ(error_of([] { cloud::refreshed_workos_token(); }), "auth: no session to refresh");

    // A stored token is handed out as stored, expired or not; one that is still fresh
    // comes back from the refresh without a grant.
    std::string expired = test::expired_token("old");
    world.sign_in(expired);
    EXPECT_EQ(cloud::workos_token(), expired);
    std::string fresh = test::fresh_token("fresh");
    world.sign_in(fresh);
    EXPECT_EQ(cloud::refreshed_workos_token(), fresh);
    EXPECT_EQ(world.refresh_grants(), 0u);
}

// The resend reads the session anew and does not reuse what the first attempt saw. Because the
// second token is fresh, the refresh can hand it out as it is.
TEST_F(CloudCall, TheResendCarriesTheTokenOfTheOrganisationActiveByThen) {
    world.sign_in(test::fresh_token("first", "org_one"), "org_one");
    std::string second = test::fresh_token("second", "org_two");
    // The counter lives in the mutable lambda's own capture, so it lasts from one request to the
    // next.
    world.cloud.http().on("GET", "/thing", [&, calls = 0](const test::RecordedRequest&) mutable {
        if (calls++ == 0) {
            // The user switches organisation while the first attempt is under way.
            world.sign_in(second, "org_two");
            return answer(401, "");
        }
        return answer(200, "{}");
    });
    cloud::call_json<Json>("GET", "/thing");
    auto requests = world.cloud.http().requests("GET", "/thing");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].bearer(), second);
}

// Callers that got a 401 with the stale token must find the token another thread has just renewed,
// instead of each asking for a grant of its own.
TEST_F(CloudCall, ConcurrentResendsShareOneRefreshGrant) {
    std::string stale = test::expired_token("stale");
    std::string renewed = test::fresh_token("renewed");
    world.sign_in(stale);
    world.set_refreshed_token(renewed);
    // Only the renewed token is accepted, so a call that never picks it up cannot succeed.
    world.cloud.accept_tokens({renewed});
    world.cloud.set_me({{"id", "user_1"}});

    std::vector<std::thread> threads;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 10; ++i) {
        threads.emplace_back([&] {
            // An exception leaving a thread function would end the process, so a failed call shows
            // up only as a total below ten.
            try {
                cloud::call_json<Json>("GET", "/me");
                ++succeeded;
            } catch (const std::exception&) {
            }
        });
    }
    // All threads have to finish before the totals are read.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(succeeded.load(), 10);
    EXPECT_EQ(world.refresh_grants(), 1u);
}

TEST_F(CloudCall, TheBaseUrlIsUsedVerbatim) {
    world.sign_in(test::fresh_token("a"));
    {
        // The path is appended without normalising: a base ending in a slash plus /me is requested
        // as //me.
        test::ScopedEnv base("CLOUD_URL", (world.cloud.base_url() + "/").c_str());
        world.cloud.http().on("GET", "//me", answer(200, "{}"));
        cloud::call_json<Json>("GET", "/me");
        EXPECT_EQ(world.cloud.http().count("GET", "//me"), 1u);
    }
    {
        // With PELKO_UNSAFE_ENV removed, base_url answers the built-in address.
        test::ScopedEnv gate("PELKO_UNSAFE_ENV", nullptr);
        EXPECT_EQ(cloud::base_url(), build::BUILTIN_CLOUD_URL);
    }
}

// Unlike a missing session, a base without a scheme is reported as a failure. Three calls bring
// the count to 3, which is also where the degraded flag turns on.
TEST_F(CloudCall, ABaseThatIsNotAnAbsoluteUrlFailsBeforeSendingAndCountsAsAFailure) {
    world.sign_in(test::fresh_token("a"));
    test::ScopedEnv base("CLOUD_URL", "127.0.0.1:1");
    reset_health();
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(error_of([] { cloud::call_json<Json>("GET", "/me"); }), "(no error)");
    EXPECT_EQ(cloud::CLOUD_FAILURES.load(), 3u);
    EXPECT_TRUE(cloud::CLOUD_DEGRADED.load());
}

// No fake clock is installed here, so Retry-After 10 means ten real seconds, and finishing in
// under nine proves that the wait was cut short.
TEST_F(CloudCall, AnAbandonedCallEndsItsWaitAndReportsNothing) {
    world.sign_in(test::fresh_token("a"));
    world.cloud.http().on("GET", "/thing", too_many("10"));
    reset_health(1);
    // The thread captures a copy, and cancelling through that copy must reach the call that holds
    // the original.
    http_client::CancelToken cancel;
    // The call is abandoned in its wait after the first answer, however long a loaded
    // machine takes to give that answer.
    std::thread canceller([this, cancel] {
        while (world.cloud.http().count("GET", "/thing") == 0) std::this_thread::sleep_for(10ms);
        // Seeing the request does not mean the client has read the answer yet; the pause gives it
        // time to enter its wait.
        std::this_thread::sleep_for(200ms);
        cancel.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    std::string error = error_of([&] { cloud::call_json<Json>("GET", "/thing", cancel); });
    canceller.join();
    EXPECT_EQ(error, "the call was abandoned");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
    // An abandoned call counts neither as a success, which would give 0, nor as a failure, which
    // would give 2.
    EXPECT_EQ(cloud::CLOUD_FAILURES.load(), 1u);
}

// Spaces and tabs around the number and one leading plus are accepted, and values above 10 become
// 10. The largest unsigned 64-bit number still parses and is capped, while the next one overflows
// and counts as no value. Signs without digits, fractions, units, dates, control characters and
// non-ASCII bytes give no value either.
TEST(RetryAfter, ReadsOnlyPlainDecimalSeconds) {
    struct Case {
        std::optional<std::string> header;
        std::optional<int> seconds;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"3", 3},
        {" 7 ", 7},
        {"\t4\t", 4},
        {"+3", 3},
        {"0", 0},
        {"10", 10},
        {"11", 10},
        {"18446744073709551615", 10},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"2.5", std::nullopt},
        {"3s", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"3\x01", std::nullopt},
        {"\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("(none)"));
        http_client::Response response;
        response.status = 429;
        // The header is placed in the response directly, so odd bytes reach the parser without
        // passing through an HTTP exchange.
        if (c.header) response.headers.emplace_back("retry-after", *c.header);
        auto wait = cloud::retry_after(response);
        if (c.seconds) {
            ASSERT_TRUE(wait);
            EXPECT_EQ(wait->count(), *c.seconds);
        } else {
            EXPECT_FALSE(wait);
        }
    }
}

// A text message is repeated untrimmed, but one made only of whitespace, including Unicode spaces,
// gives way to the fallback. In an array only the strings count and are joined with a comma, so
// ["a",1,"b"] becomes "a, b", while [" ",2] leaves just a blank and falls back.
TEST(CloudError, TheMessageComesFromTheBodyOrTheFallback) {
    struct Case {
        std::string body;
        std::string message;
    };
    const std::string fallback = "the cloud is unavailable right now (422)";
    // Longer than BODY_PREFIX_BYTES, so both the message and the logged body have to be shortened;
    // the expected message ends in a UTF-8 ellipsis.
    const std::string long_text(10 * 1024, 'm');
    const Case cases[] = {
        {R"({"message":"  spaced out  "})", "  spaced out  "},
        {R"({"message":"plain"})", "plain"},
        {R"({"message":"   "})", fallback},
        {R"({"message":"\u00a0\u3000"})", fallback},
        {R"({"message":""})", fallback},
        {R"({"message":["a",1,"b"]})", "a, b"},
        {R"({"message":[" ",2]})", fallback},
        {R"({"message":[]})", fallback},
        {R"({"message":[1,2]})", fallback},
        {R"({"message":5})", fallback},
        {R"({"message":null})", fallback},
        {R"({"error":"x"})", fallback},
        {R"(["message"])", fallback},
        {"not json", fallback},
        {"", fallback},
        // A long body, and a long message taken from it, are repeated only in part.
        {R"({"message":")" + long_text + R"("})",
         std::string(http_client::BODY_PREFIX_BYTES, 'm') + "\xE2\x80\xA6"},
        {long_text, fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        testing::internal::CaptureStderr();
        Error error = cloud::cloud_error("/things", 422, c.body);
        std::string line = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error.message(), c.message);
        // The log line shows the start of the raw body even where the error itself uses the
        // fallback text.
        EXPECT_EQ(line, "cloud /things returned 422 Unprocessable Entity: " +
                            http_client::body_prefix(c.body) + "\n");
    }
}

// The space after the colon stays even with nothing to follow it, and the path is logged with its
// query.
TEST(CloudError, AnEmptyBodyEndsTheLineWithTheColon) {
    testing::internal::CaptureStderr();
    Error error = cloud::cloud_error("/me?x=1", 503, "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cloud /me?x=1 returned 503 Service Unavailable: \n");
    EXPECT_EQ(error.message(), "the cloud is unavailable right now (503)");
}

class CloudHealth : public CloudCall {};

TEST_F(CloudHealth, TurnsDegradedOnTheThirdFailureInARowAndBackOnTheNextSuccess) {
    world.sign_in(test::fresh_token("a"));
    auto& http = world.cloud.http();
    http.on("GET", "/ok", answer(200, "{}"));
    http.on("GET", "/missing", answer(404, ""));
    http.on("GET", "/down", answer(503, ""));
    // Errors and log lines are swallowed, since only the counters and events matter in this test.
    auto call = [](const char* path) {
        testing::internal::CaptureStderr();
        try {
            cloud::call_json<Json>("GET", path);
        } catch (const std::exception&) {
        }
        testing::internal::GetCapturedStderr();
    };
    test::EventLog::instance().clear();

    // Two failures and then a success must return the count to zero, so the failures that follow
    // start a new row and no event has been sent.
    call("/down");
    call("/down");
    call("/ok");
    EXPECT_FALSE(cloud::CLOUD_DEGRADED.load());
    EXPECT_EQ(cloud::CLOUD_FAILURES.load(), 0u);
    EXPECT_TRUE(health_events().empty());

    call("/down");
    call("/down");
    call("/down");
    EXPECT_TRUE(cloud::CLOUD_DEGRADED.load());
    // A fourth failure while already degraded sends no second event: events mark changes of state,
    // not single failures.
    call("/down");
    EXPECT_EQ(health_events(), (std::vector<Json>{Json{{"degraded", true}}}));

    // A 404 is an answer of a working service.
    call("/missing");
    EXPECT_FALSE(cloud::CLOUD_DEGRADED.load());
    EXPECT_EQ(cloud::CLOUD_FAILURES.load(), 0u);
    EXPECT_EQ(health_events(), (std::vector<Json>{Json{{"degraded", true}}, Json{{"degraded", false}}}));
    // Likewise, another success in the healthy state adds nothing to the two events.
    call("/ok");
    EXPECT_EQ(health_events().size(), 2u);
}

TEST_F(CloudHealth, RawBodyCallsNeitherWaitNorReport) {
    world.sign_in(test::fresh_token("a"));
    auto& http = world.cloud.http();
    // Starting at five failures and degraded makes a report of either kind visible: a success
    // would clear both values, and a failure would raise the count to 6.
    reset_health(5, true);

    // The one-second Retry-After is ignored: the 429 becomes an error after a single request.
    http.on("POST", "/upload", too_many("1"));
    testing::internal::CaptureStderr();
    std::string error = error_of([] { cloud::call_binary<Json>("POST", "/upload", "audio/wav", "RIFF"); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "the cloud is unavailable right now (429)");
    EXPECT_EQ(http.count("POST", "/upload"), 1u);

    http.on("POST", "/upload", answer(200, R"({"text":"hello"})"));
    EXPECT_EQ(cloud::call_binary<Json>("POST", "/upload", "audio/wav", "RIFF")["text"], "hello");

    // This call returns a refused answer as a FailedAnswer with status and raw body, and logs
    // nothing, so the caller can interpret the body itself.
    http.on("POST", "/tool", answer(503, "down"));
    testing::internal::CaptureStderr();
    auto failed = cloud::call_json_body_http<Json>("POST", "/tool", Json{{"args", Json::object()}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(std::holds_alternative<cloud::FailedAnswer>(failed));
    EXPECT_EQ(std::get<cloud::FailedAnswer>(failed).status, 503);
    EXPECT_EQ(std::get<cloud::FailedAnswer>(failed).body, "down");
    EXPECT_EQ(http.count("POST", "/tool"), 1u);

    EXPECT_TRUE(cloud::CLOUD_DEGRADED.load());
    EXPECT_EQ(cloud::CLOUD_FAILURES.load(), 5u);
}

TEST_F(CloudCall, RawBodyCallsResendOnceAfter401) {
    std::string stale = test::expired_token("stale");
    std::string renewed = test::fresh_token("renewed");
    world.sign_in(stale);
    world.set_refreshed_token(renewed);
    auto& http = world.cloud.http();

    // Only the second 401 is final. The first body, "first", must appear neither in the log nor in
    // the error.
    http.script("PUT", "/blob", {answer(401, "first"), answer(401, R"({"message":"still no"})")});
    testing::internal::CaptureStderr();
    std::string error = error_of([] {
        // The explicit length keeps the NUL byte and what follows it; built from the literal
        // alone, the body would stop after "a".
        cloud::call_binary_with_headers<Json>("PUT", "/blob", "application/octet-stream",
                                              std::string("a\0b", 3),
                                              {{"x-one", "1", false}, {"x-two", "2", false}});
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cloud /blob returned 401 Unauthorized: {\"message\":\"still no\"}\n");
    EXPECT_EQ(error, "still no");
    auto requests = http.requests("PUT", "/blob");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bearer(), stale);
    EXPECT_EQ(requests[1].bearer(), renewed);
    for (const auto& request : requests) {
        EXPECT_EQ(request.body, std::string("a\0b", 3));
        EXPECT_EQ(request.header("content-type"), "application/octet-stream");
        EXPECT_EQ(request.header("x-one"), "1");
        EXPECT_EQ(request.header("x-two"), "2");
    }

    // The calls above left the renewed token in the session, so the stale one is put back to make
    // this case need a refresh too.
    world.sign_in(stale);
    http.script("POST", "/tool", {answer(401, "one"), answer(401, "two")});
    auto failed = cloud::call_json_body_http<Json>("POST", "/tool", Json::object());
    ASSERT_TRUE(std::holds_alternative<cloud::FailedAnswer>(failed));
    EXPECT_EQ(std::get<cloud::FailedAnswer>(failed).status, 401);
    EXPECT_EQ(std::get<cloud::FailedAnswer>(failed).body, "two");

    // FailedAnswer is only for refused answers: a 2xx that does not decode still throws, with the
    // same text as the JSON calls.
    http.on("POST", "/tool", answer(200, "not json"));
    EXPECT_EQ(
        error_of([] { cloud::call_json_body_http<Json>("POST", "/tool", Json::object()); }),
        "error decoding response body: parse error at line 1, column 2: syntax error while parsing value - "
        "invalid literal; last read: 'no'");
}

}  // namespace
}  // namespace pelko
