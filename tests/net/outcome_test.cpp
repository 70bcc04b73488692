/*
 * Checks how an HTTP answer, or the lack of one, becomes a verdict, a readable reason and a retry
 * delay. The earlier tests send real requests through exchange, mostly to a FakeHttp server living
 * in the test; the later ones build a Response by hand and call retry_after or classify directly,
 * with no network. Reasons are compared as text, so rewording one in the client means changing it
 * here too.
 */
#include "net/outcome.hpp"

#include <gtest/gtest.h>

#include "support/fake_http.hpp"
#include "support/fault_walk.hpp"

namespace pelko {
namespace {

using http_client::Verdict;
using test::FakeHttp;
using test::FakeResponse;
using test::Fault;

constexpr http_client::RequestKind PROBE{"test probe", "probe"};

http_client::Request probe(const FakeHttp& server) {
    http_client::Request request;
    request.url = server.base_url() + "/item";
    // The Hang case needs this limit to run out before an answer comes, so a longer one can change
    // its verdict.
    request.timeout = std::chrono::milliseconds(1500);
    return request;
}

// Each fault of the table, answered by a real server, comes out as the verdict its unit's driver
// acts on, with a reason that names no address of the service.
TEST(Outcome, EveryFaultOfTheTableHasItsVerdictAndAReadableReason) {
    const FakeResponse good = FakeResponse::json(200, R"({"id":"a","items":[1,2,3]})");
    struct Case {
        Fault fault;
        Verdict verdict;
        const char* reason;
    };
    const Case cases[] = {
        {Fault::Unauthorized, Verdict::Reauthorise, "401 Unauthorized: authError (Invalid Credentials)"},
        {Fault::Forbidden, Verdict::Refused, "403 Forbidden: forbidden"},
        {Fault::RateLimited, Verdict::RetryLater, "403 Forbidden: userRateLimitExceeded"},
        {Fault::NotFound, Verdict::Refused, "404 Not Found: notFound"},
        {Fault::TooManyRequests, Verdict::RetryLater, "429 Too Many Requests: rateLimitExceeded"},
        {Fault::InternalError, Verdict::RetryLater, "500 Internal Server Error: backendError"},
        {Fault::Unavailable, Verdict::RetryLater, "503 Service Unavailable: backendError"},
        {Fault::Hang, Verdict::RetryLater, "no answer in time"},
        {Fault::CutBody, Verdict::RetryLater, "the answer broke off before its end"},
        // A 200 is taken here whatever its body: whether it is what was asked for is the reader's
        // to say, and a reader's refusal is Refused through verdict_of.
        {Fault::NotJson, Verdict::Taken, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        // A new server for each case, so no route or answer carries over from the fault before.
        FakeHttp server;
        server.on("GET", "/item", test::fault_answer(c.fault, good, {}, std::chrono::seconds(4)));
        http_client::Outcome outcome = http_client::exchange(PROBE, probe(server));
        EXPECT_EQ(outcome.verdict, c.verdict) << outcome.reason;
        // rfind from position 0 tests for a prefix: the reason may go on after the expected text.
        // The empty reason of NotJson therefore matches anything, and that case rests on its
        // verdict.
        EXPECT_EQ(outcome.reason.rfind(c.reason, 0), 0u) << outcome.reason;
        EXPECT_EQ(outcome.reason.find("127.0.0.1"), std::string::npos) << outcome.reason;
        if (c.fault == Fault::TooManyRequests) {
            EXPECT_EQ(outcome.retry_after, std::chrono::seconds(test::FAULT_RETRY_AFTER_SECONDS));
        }
    }
}

TEST(Outcome, ABodyPastItsBoundIsRefusedAndAStreamedOnePastItsSizeToo) {
    FakeHttp server;
    FakeResponse big;
    // Two chunks of 4096 bytes make 8192. The bound of 5000 falls inside the second, so neither
    // chunk breaks it alone and the client has to add them up.
    big.chunks = {std::string(4096, 'x'), std::string(4096, 'x')};
    server.on("GET", "/item", big);

    http_client::Request kept = probe(server);
    kept.max_body = 5000;
    http_client::Outcome outcome = http_client::exchange(PROBE, kept);
    EXPECT_EQ(outcome.verdict, Verdict::Refused);
    EXPECT_EQ(outcome.reason, "the answer was larger than 5000 bytes");

    std::uint64_t received = 0;
    http_client::Request streamed = probe(server);
    streamed.max_streamed = 5000;
    // The callback returns true each time, so the refusal comes from max_streamed and not from the
    // receiver.
    streamed.on_chunk = [&](std::string_view chunk) {
        received += chunk.size();
        return true;
    };
    outcome = http_client::exchange(PROBE, streamed);
    EXPECT_EQ(outcome.verdict, Verdict::Refused);
    // Bytes below the bound may already have been handed over when the request is refused, but
    // none past it.
    EXPECT_LE(received, 5000u);
}

TEST(Outcome, NoAnswerAtAllIsRetriedLaterWithoutNamingTheAddress) {
    std::uint16_t port = 0;
    {
        // The server is destroyed at the end of this block, which leaves a port number that
        // nothing is expected to listen on.
        FakeHttp closed;
        port = closed.port();
    }
    http_client::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/item";
    http_client::Outcome outcome = http_client::exchange(PROBE, request);
    EXPECT_EQ(outcome.verdict, Verdict::RetryLater);
    EXPECT_EQ(outcome.reason, "the service could not be reached");
}

TEST(Outcome, RetryAfterReadsSecondsAndDatesAndBoundsThem) {
    auto with = [](std::string value) {
        http_client::Response response;
        response.headers.emplace_back("retry-after", std::move(value));
        return http_client::retry_after(response);
    };
    EXPECT_EQ(with("120"), std::chrono::seconds(120));
    EXPECT_EQ(with(" 5 "), std::chrono::seconds(5));
    // Twenty nines do not fit in 64 bits; the value must end at the 24-hour cap rather than wrap
    // around or be dropped as unreadable.
    EXPECT_EQ(with("99999999999999999999"), std::chrono::hours(24));
    // A date already past means no delay, which differs from nullopt: that stands for a header
    // that could not be read, as with "soon" or "-3".
    EXPECT_EQ(with("Thu, 01 Jan 1970 00:00:00 GMT"), std::chrono::seconds(0));
    EXPECT_EQ(with("Fri, 31 Dec 9999 23:59:59 GMT"), std::chrono::hours(24));
    EXPECT_EQ(with("soon"), std::nullopt);
    EXPECT_EQ(with("-3"), std::nullopt);
    EXPECT_EQ(with(""), std::nullopt);
}

TEST(Outcome, AServiceMessageIsQuotedAsValidTextOfBoundedLength) {
    http_client::Response response;
    response.status = 400;
    // The raw string's \n is a backslash and an n, a JSON escape that turns into a line break only
    // when the body is parsed. The message thus holds 300 letters, a cut-off UTF-8 sequence and a
    // line break, and the reason must come out under 260 bytes on one line.
    response.body = std::string(R"({"error":{"message":")") + std::string(300, 'x') + "\xC3" + R"(\n"}})";
    http_client::Outcome outcome = http_client::classify(response);
    EXPECT_EQ(outcome.verdict, Verdict::Refused);
    EXPECT_LT(outcome.reason.size(), 260u);
    EXPECT_EQ(outcome.reason.find('\n'), std::string::npos);
}

TEST(Outcome, AnOwnStatusIsTakenForTheDriverToRead) {
    http_client::Response response;
    response.status = 410;
    // The same 410 is Taken when the caller lists it among its own statuses and Refused when it
    // does not.
    EXPECT_EQ(http_client::classify(response, {{404, 410}}).verdict, Verdict::Taken);
    EXPECT_EQ(http_client::classify(response).verdict, Verdict::Refused);
}

}  // namespace
}  // namespace pelko
