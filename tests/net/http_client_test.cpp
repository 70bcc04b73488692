/*
 * Exercises the HTTP client over real local connections, against servers that answer well, slowly,
 * endlessly or wrongly. Failures come back in two ways: send throws a TransportError when there is
 * no usable answer, and returns a response with `body_error` set when the status arrived but the
 * body failed. The tests check which way is taken, the error's kind and often its exact text.
 * Several also look at what the server received, to show that a request was not sent or that a
 * connection was or was not reused.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_http.hpp"
#include "support/files.hpp"
#include "support/hostile_http.hpp"
#include "support/raw_answer.hpp"

namespace pelko {
namespace {

using http_client::Request;
using http_client::TransportError;
using test::FakeHttp;
using test::FakeResponse;

// The 10 s limit keeps a hanging exchange from blocking the run; tests about time replace it.
Request get(const FakeHttp& server, const std::string& path) {
    Request request;
    request.url = server.base_url() + path;
    request.timeout = std::chrono::seconds(10);
    return request;
}

// Sees only thrown errors. A response that carries a body_error counts here as a request that did
// not fail, and is reported even if the caller expects Other.
TransportError::Kind failure_kind(const Request& request) {
    try {
        http_client::client().send(request);
    } catch (const TransportError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "the request did not fail";
    return TransportError::Kind::Other;
}

TEST(HttpClient, HeadersWithLineBreaksOrNulAreRefusedBeforeSending) {
    FakeHttp server;
    struct Case {
        std::string name;
        std::string value;
    };
    // The fourth value is given its length, 3, because a plain literal would end at the NUL and
    // the case would test "a". The last four cases have a good value and a bad name, the empty
    // name among them.
    const Case cases[] = {
        {"x-publication-path", "a\r\nx-injected: 1"},
        {"x-publication-path", "a\nb"},
        {"x-publication-path", "a\rb"},
        {"x-publication-path", std::string("a\0b", 3)},
        {"bad name", "value"},
        {"bad:name", "value"},
        {"", "value"},
        {"x-ok\r\n", "value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = get(server, "/");
        request.headers.push_back({c.name, c.value, false});
        EXPECT_EQ(failure_kind(request), TransportError::Kind::Build);
    }
    // Build means refused before sending, so the server must not have seen any of the eight
    // requests.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, RefusedHeaderValuesAreNotRepeatedInTheError) {
    FakeHttp server;
    Request request = get(server, "/");
    request.headers.push_back({"Authorization", "Bearer secret-token\n", true});
    try {
        http_client::client().send(request);
        FAIL() << "sent";
    } catch (const TransportError& e) {
        // The error names the header so the caller can find it, but leaves out the value, which
        // here is a credential.
        EXPECT_EQ(std::string(e.what()).find("secret-token"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("Authorization"), std::string::npos);
    }
}

// The double slash, the "%2F" and the "%20" must arrive as written: tidying or decoding the path
// would address something else.
TEST(HttpClient, SendsMethodPathHeadersAndBodyAsGiven) {
    FakeHttp server;
    server.on("PUT", "/a//b%2Fc", FakeResponse::json(201, R"({"ok":true})"));
    Request request;
    request.method = "PUT";
    request.url = server.base_url() + "/a//b%2Fc?x=%20y";
    request.headers.push_back({"x-publication-path", "docs/My Page.md", false});
    // The length counts the NUL: 5 bytes, the NUL, then 8 more make 14. A body cut at the NUL
    // would be 5 bytes long.
    request.body = std::string("bytes\0and more", 14);
    auto response = http_client::client().send(request);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, R"({"ok":true})");
    EXPECT_EQ(response.header("Content-Type"), "application/json");

    auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].target, "/a//b%2Fc?x=%20y");
    EXPECT_EQ(received[0].header("x-publication-path"), "docs/My Page.md");
    EXPECT_EQ(received[0].body, std::string("bytes\0and more", 14));
    // Without a content type of the caller's, none is announced.
    EXPECT_EQ(received[0].header("content-type"), std::nullopt);
}

TEST(HttpClient, BodylessRequestsCarryNoContentType) {
    FakeHttp server;
    server.on("GET", "/g", FakeResponse::json(200, "{}"));
    server.on("DELETE", "/d", FakeResponse::json(200, "{}"));
    http_client::client().send(get(server, "/g"));
    Request remove = get(server, "/d");
    remove.method = "DELETE";
    http_client::client().send(remove);
    for (const auto& request : server.requests()) {
        SCOPED_TRACE(request.method);
        EXPECT_EQ(request.header("content-type"), std::nullopt);
        EXPECT_EQ(request.body, "");
    }
}

// An error status is an answer like any other: send returns it and does not throw, so callers have
// to look at the status themselves.
TEST(HttpClient, AnswersOfEveryStatusAreResults) {
    FakeHttp server;
    for (int status : {204, 302, 401, 429, 503}) {
        SCOPED_TRACE(status);
        // A 204 answer has no body, so it is set up with an empty one.
        FakeResponse answer = FakeResponse::json(status, status == 204 ? "" : "body");
        answer.headers.push_back({"Location", "/elsewhere"});
        server.on("GET", "/s", answer);
        auto response = http_client::client().send(get(server, "/s"));
        EXPECT_EQ(response.status, status);
        EXPECT_FALSE(response.body_error);
    }
    // Redirects are handed back, not followed.
    EXPECT_EQ(server.count("GET", "/elsewhere"), 0u);
}

// These get the same kind as the refused headers, since the address is judged before any
// connection is tried. The first one looks like a host and port but has no scheme.
TEST(HttpClient, AddressesThatAreNotAbsoluteOrNotHttpAreRefused) {
    for (const char* url :
         {"127.0.0.1:9/me", "not a url", "/me", "file:///etc/passwd", "ftp://127.0.0.1/x"}) {
        SCOPED_TRACE(url);
        Request request;
        request.url = url;
        EXPECT_EQ(failure_kind(request), TransportError::Kind::Build);
    }
}

TEST(HttpClient, ConnectionRefusedIsAConnectFailure) {
    std::string url;
    {
        // The server is started only to obtain a local port and is gone at the end of this block,
        // so nothing listens there when the request is made.
        FakeHttp closed;
        url = closed.base_url() + "/";
    }
    Request request;
    request.url = url;
    EXPECT_EQ(failure_kind(request), TransportError::Kind::Connect);
}

TEST(HttpClient, RequestsReuseOnePooledConnection) {
    FakeHttp server(0, test::KeepAlive::Yes);
    server.on("GET", "/r", FakeResponse::json(200, "{}"));
    for (int i = 0; i < 3; ++i) http_client::client().send(get(server, "/r"));
    auto received = server.requests();
    ASSERT_EQ(received.size(), 3u);
    // The remote port is the client's end of the connection, so equal ports mean that the three
    // requests shared one connection.
    EXPECT_EQ(received[0].remote_port, received[1].remote_port);
    EXPECT_EQ(received[1].remote_port, received[2].remote_port);
}

// If bytes the client did not expect stayed on a pooled connection, the next request would read
// them as the start of its own answer. Each case sends one bad answer and then a normal request,
// which must not be touched by it.
TEST(HttpClient, AnAnswerWhoseLengthLiedLeavesNoDirtyConnectionForTheNextRequest) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    const std::string ok =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
    struct Case {
        const char* name;
        test::RawReply cut;
        int status;
        std::string body;
        // The first answer's error, when it could tell it was cut.
        std::optional<std::string> error;
        std::optional<std::string> cause;
    };
    // The text {"a":1} is 7 bytes. The first case announces exactly 7, so the client has a
    // complete answer and cannot know that more follows. The last announces 100, so 100 - 7 = 93
    // bytes are missing and the error says so.
    const Case cases[] = {
        {"a body longer than its length, the rest arriving after it",
         {head + "Content-Length: 7\r\n\r\n{\"a\":1}", std::chrono::milliseconds(100), "-and the rest",
          false},
         200,
         "{\"a\":1}",
         std::nullopt,
         std::nullopt},
        {"an answer that may have no body sending one",
         {"HTTP/1.1 204 No Content\r\n\r\n", std::chrono::milliseconds(100), "{\"stray\":1}", false},
         204,
         "",
         std::nullopt,
         std::nullopt},
        {"a body shorter than its length",
         {head + "Content-Length: 100\r\n\r\n{\"a\":1}", {}, "", true},
         200,
         "{\"a\":1}",
         "was cut short",
         "transfer closed with 93 bytes remaining to read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server has two replies ready, the case's bad one and then the good one.
        test::RawAnswer server({c.cut, {ok, {}, "", false}});
        Request first;
        first.url = server.base_url() + "/first";
        first.timeout = std::chrono::seconds(10);
        const http_client::Response cut = http_client::client().send(first);
        EXPECT_EQ(cut.status, c.status);
        EXPECT_EQ(cut.body, c.body);
        if (c.error) {
            ASSERT_TRUE(cut.body_error);
            EXPECT_EQ(cut.body_error->message(), "response body from url (" + first.url + ") " + *c.error);
            // The chain ends in the transfer's own cause, while the message above it names only
            // the address and what went wrong.
            EXPECT_EQ(cut.body_error->chain().back(), c.cause);
            EXPECT_EQ(cut.body_error->kind(), TransportError::Kind::Other);
        } else {
            EXPECT_FALSE(cut.body_error) << cut.body_error->message();
        }
        // Waits until the whole first reply is out, late bytes included. Without it the next
        // request could start before the stray bytes exist, and the test would prove nothing.
        ASSERT_TRUE(test::eventually([&] { return server.replies_sent() == 1; }, std::chrono::seconds(30)));

        // The next request, one with a body, goes out once, on a new connection, and is answered.
        Request next;
        next.method = "POST";
        next.url = server.base_url() + "/next";
        next.body = "{}";
        next.timeout = std::chrono::seconds(10);
        const http_client::Response answered = http_client::client().send(next);
        EXPECT_EQ(answered.status, 200);
        EXPECT_EQ(answered.body, "{\"ok\":true}");
        EXPECT_FALSE(answered.body_error);
        EXPECT_EQ(server.connections(), (std::vector<int>{1, 2}));
        EXPECT_EQ(server.last_request().rfind("POST /next HTTP/1.1\r\n", 0), 0u) << server.last_request();
    }

    // What is no HTTP answer at all is a failure of the exchange, never the caller's fault.
    test::RawAnswer garbage("this is no HTTP answer\r\n\r\n");
    Request request;
    request.url = garbage.base_url() + "/x";
    request.timeout = std::chrono::seconds(10);
    try {
        http_client::client().send(request);
        ADD_FAILURE() << "the request did not fail";
    } catch (const TransportError& e) {
        // Other and not Build, because the request itself was in order and did go out.
        EXPECT_EQ(e.kind(), TransportError::Kind::Other);
        EXPECT_EQ(e.message(), "error sending request for url (" + request.url + ")");
    }
}

// The server accepts the request at once and then waits 30 s, so it is the wait for the answer
// that has to be cut off, not the connecting.
TEST(HttpClient, TheRequestTimeOutCoversTheWholeExchange) {
    FakeHttp server;
    FakeResponse slow = FakeResponse::json(200, "{}");
    slow.delay = std::chrono::seconds(30);
    server.on("GET", "/slow", slow);
    Request request = get(server, "/slow");
    request.timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(failure_kind(request), TransportError::Kind::Timeout);
    // The message says that the request timed out and after how long.
    request.timeout = std::chrono::seconds(1);
    try {
        http_client::client().send(request);
        ADD_FAILURE() << "the request did not fail";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.message(), "request for url (" + request.url + ") timed out after 1 s");
    }
}

TEST(HttpClient, ATimeOutOnAReusedConnectionNamesTheLimitThatEndedIt) {
    // A connect time-out shorter than the request's: a request that hung on a pooled connection
    // was once told as one still waiting for a connection.
    http_client::Client client(http_client::Client::Settings{std::chrono::milliseconds(400)});
    // The client's connect limit is 400 ms and the cases run for 2 s, so an error that named the
    // wrong limit would show in its text. Keep-alive is needed for the warm-up's connection to be
    // reused.
    FakeHttp server(0, test::KeepAlive::Yes);
    server.on("GET", "/warm", FakeResponse::json(200, "{}"));
    FakeResponse silent = FakeResponse::json(200, "{}");
    silent.delay = std::chrono::seconds(30);
    server.on("GET", "/silent", silent);
    // Sends the headers and the first piece at once and then nothing for 30 s, so the status
    // arrives but the body stays incomplete.
    FakeResponse stalling;
    stalling.chunks = {"{\"partial\":", "true}"};
    stalling.chunk_delay = std::chrono::seconds(30);
    server.on("GET", "/stall", stalling);

    struct Case {
        const char* name;
        std::string path;
        std::chrono::milliseconds timeout;
        std::optional<http_client::LowSpeed> low_speed;
        bool streamed;
        std::string text;
    };
    // The third case has a request time-out of 0, and its text shows that the low-speed limit
    // ended it: fewer than 1 byte a second for 2 s. The other two end at the request's own 2 s,
    // one before the headers and one within the body.
    const Case cases[] = {
        {"no answer within the request's time-out", "/silent", std::chrono::seconds(2), std::nullopt, false,
         "request for url (" + server.base_url() + "/silent) timed out after 2 s"},
        {"a body that stalls within the request's time-out", "/stall", std::chrono::seconds(2), std::nullopt,
         false, "response body from url (" + server.base_url() + "/stall) timed out after 2 s"},
        {"a download that stops sending", "/stall", std::chrono::milliseconds(0),
         http_client::LowSpeed{1, std::chrono::seconds(2)}, true,
         "response body from url (" + server.base_url() +
             "/stall) timed out after 2 s with fewer than 1 "
             "bytes a second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every round warms up again, because the connection of a timed-out exchange is not one
        // the next case can count on.
        client.send(get(server, "/warm"));
        Request request = get(server, c.path);
        request.timeout = c.timeout;
        request.low_speed = c.low_speed;
        if (c.streamed) request.on_chunk = [](std::string_view) { return true; };
        // Collects the error from either way it can come: thrown when no headers arrived, as for
        // /silent, or in the response when they did, as for /stall.
        std::optional<TransportError> error;
        try {
            http_client::Response response = client.send(request);
            EXPECT_EQ(response.status, 200);
            error = response.body_error;
        } catch (const TransportError& e) {
            error = e;
        }
        ASSERT_TRUE(error) << "the request did not fail";
        EXPECT_EQ(error->kind(), TransportError::Kind::Timeout);
        EXPECT_EQ(error->message(), c.text);
        // The request went out on the connection the warm-up had opened.
        auto received = server.requests();
        // At least two are needed, or size() - 2 would wrap around. The last two are this round's
        // warm-up and the request under test.
        ASSERT_GE(received.size(), 2u);
        EXPECT_EQ(received[received.size() - 2].remote_port, received.back().remote_port);
    }
}

// Once the headers are in, a time-out no longer throws, so the caller keeps the status and finds
// the failure in body_error.
TEST(HttpClient, ABodyThatStallsAfterTheHeadersKeepsTheStatus) {
    FakeHttp server;
    FakeResponse stalling;
    stalling.chunks = {"{\"partial\":", "true}"};
    stalling.chunk_delay = std::chrono::seconds(30);
    server.on("GET", "/stall", stalling);
    Request request = get(server, "/stall");
    request.timeout = std::chrono::milliseconds(500);
    auto response = http_client::client().send(request);
    EXPECT_EQ(response.status, 200);
    ASSERT_TRUE(response.body_error);
    EXPECT_EQ(response.body_error->kind(), TransportError::Kind::Timeout);
}

TEST(HttpClient, StreamedBodiesArriveChunkByChunk) {
    FakeHttp server;
    FakeResponse events;
    events.content_type = "text/event-stream";
    events.chunks = {"data: one\n\n", "data: two\n\n", "data: three\n\n"};
    events.chunk_delay = std::chrono::milliseconds(20);
    server.on("GET", "/events", events);

    std::string seen;
    int chunks = 0;
    Request request = get(server, "/events");
    // Returning true asks for more; the chunk is only a view, so its bytes are copied into `seen`
    // here.
    request.on_chunk = [&](std::string_view chunk) {
        seen += chunk;
        ++chunks;
        return true;
    };
    auto response = http_client::client().send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(seen, "data: one\n\ndata: two\n\ndata: three\n\n");
    // At least three, not exactly three, since the transport may deliver one piece in several
    // parts.
    EXPECT_GE(chunks, 3);
    // What the receiver was given is not also kept in the response.
    EXPECT_TRUE(response.body.empty());
}

TEST(HttpClient, AReceiverThatStopsAbandonsTheStream) {
    FakeHttp server;
    FakeResponse endless;
    endless.chunks = std::vector<std::string>(100, "data: tick\n\n");
    endless.chunk_delay = std::chrono::milliseconds(50);
    server.on("GET", "/events", endless);
    Request request = get(server, "/events");
    int chunks = 0;
    // Returns true for the first chunk (1 < 2) and false for the second (2 < 2 fails). The error
    // is then Cancelled, and the count of 2 shows that the receiver was not called again although
    // 98 chunks were still to come.
    request.on_chunk = [&](std::string_view) { return ++chunks < 2; };
    EXPECT_EQ(failure_kind(request), TransportError::Kind::Cancelled);
    EXPECT_EQ(chunks, 2);
}

TEST(HttpClient, ACancelledTokenAbandonsARequestInFlight) {
    FakeHttp server;
    FakeResponse slow = FakeResponse::json(200, "{}");
    slow.delay = std::chrono::seconds(60);
    server.on("GET", "/slow", slow);
    Request request = get(server, "/slow");
    // Far beyond the 200 ms after which the token is cancelled, so the request's own time-out
    // cannot end it first.
    request.timeout = std::chrono::seconds(60);
    // A copy of the token stays tied to the request: cancelling the copy in the other thread ends
    // the request in this one.
    http_client::CancelToken token = request.cancel;
    std::thread canceller([token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        token.cancel();
    });
    EXPECT_EQ(failure_kind(request), TransportError::Kind::Cancelled);
    // A thread must be joined before it is destroyed, or the program terminates.
    canceller.join();
}

// The caller sets this limit through the token, not through the request's time-out, so after 200
// ms the kind is Cancelled and not Timeout.
TEST(HttpClient, ATokenPastItsDeadlineCountsAsCancelled) {
    FakeHttp server;
    FakeResponse slow = FakeResponse::json(200, "{}");
    slow.delay = std::chrono::seconds(60);
    server.on("GET", "/slow", slow);
    Request request = get(server, "/slow");
    request.timeout = std::chrono::seconds(60);
    request.cancel = http_client::CancelToken::with_deadline(std::chrono::steady_clock::now() +
                                                             std::chrono::milliseconds(200));
    EXPECT_EQ(failure_kind(request), TransportError::Kind::Cancelled);
}

TEST(HttpClient, AnswersKeptInMemoryEndAtTheirLimit) {
    constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;
    struct Case {
        const char* name;
        int status;
        std::uint64_t bytes;
        std::size_t max_body;
        std::optional<std::size_t> refused_over;  // the limit named in the error
    };
    // A good answer is held to max_body. An error answer is held to the smaller of max_body and
    // the error limit, so the 1 GiB error stops at the error limit, and the 503 with 2000 bytes
    // stops at its own 1000. The limit itself is still allowed: 1000 bytes pass and 1001 do not.
    const Case cases[] = {
        {"2 GiB answer", 200, 2 * GiB, http_client::MAX_BODY_BYTES, http_client::MAX_BODY_BYTES},
        {"1 GiB error", 500, GiB, http_client::MAX_BODY_BYTES, http_client::MAX_ERROR_BODY_BYTES},
        {"just over a limit of its own", 200, 1001, 1000, 1000},
        {"exactly a limit of its own", 200, 1000, 1000, std::nullopt},
        {"error exactly at the error limit", 404, http_client::MAX_ERROR_BODY_BYTES,
         http_client::MAX_BODY_BYTES, std::nullopt},
        {"error limit below the error cap", 503, 2000, 1000, 1000},
    };
    FakeHttp server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared with the server, which counts here what it has sent. The check at the end of the
        // loop allows 8 times the limit, but at least 16 MiB, since data already under way when
        // the client stops is counted too.
        auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
        server.on("GET", "/big", test::oversized_answer(c.status, c.bytes, sent));
        Request request = get(server, "/big");
        request.max_body = c.max_body;
        auto response = http_client::client().send(request);
        EXPECT_EQ(response.status, c.status);
        if (!c.refused_over) {
            EXPECT_FALSE(response.body_error);
            EXPECT_EQ(response.body.size(), c.bytes);
            continue;
        }
        ASSERT_TRUE(response.body_error);
        EXPECT_EQ(std::string(response.body_error->what()), "response body from url (" + server.base_url() +
                                                                "/big) is larger than " +
                                                                std::to_string(*c.refused_over) + " bytes");
        // An answer over its limit is dropped whole; a caller does not get a shortened body that
        // might pass for a complete one.
        EXPECT_TRUE(response.body.empty());
        // The client stopped reading soon after the limit instead of draining the answer.
        EXPECT_LT(sent->load(), std::max<std::uint64_t>(8 * *c.refused_over, 16 * 1024 * 1024));
    }
    // Memory stayed bounded by the limits, far below the answers' sizes.
    EXPECT_LT(test::peak_resident_bytes(), 512ull * 1024 * 1024);
}

// The limit protects memory, and a streamed body is not kept there, so twice the limit gets
// through whole with max_body left at its default.
TEST(HttpClient, StreamedAnswersAreNotBoundByTheMemoryLimit) {
    FakeHttp server;
    const std::uint64_t bytes = 2 * http_client::MAX_BODY_BYTES;
    server.on("GET", "/download", test::oversized_answer(200, bytes));
    Request request = get(server, "/download");
    std::uint64_t received = 0;
    request.on_chunk = [&](std::string_view chunk) {
        received += chunk.size();
        return true;
    };
    auto response = http_client::client().send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_FALSE(response.body_error);
    EXPECT_EQ(received, bytes);
}

// Up to BODY_PREFIX_BYTES a text is returned unchanged. One byte more and it is cut there, with
// the three UTF-8 bytes of an ellipsis added after the cut.
TEST(HttpClient, BodiesAreRepeatedOnlyAsAShortPrefix) {
    EXPECT_EQ(http_client::body_prefix(""), "");
    const std::string whole(http_client::BODY_PREFIX_BYTES, 'a');
    EXPECT_EQ(http_client::body_prefix(whole), whole);
    EXPECT_EQ(http_client::body_prefix(whole + "b"), whole + "\xE2\x80\xA6");
    // A cut never splits a character: the two-byte "é" that would straddle it goes whole.
    const std::string accented = std::string(http_client::BODY_PREFIX_BYTES - 1, 'a') + "\xC3\xA9";
    // The text is one byte over the limit, and a cut at the limit would fall between the two bytes
    // of the last character. The cut moves back one byte, leaving only the letters a.
    EXPECT_EQ(http_client::body_prefix(accented),
              std::string(http_client::BODY_PREFIX_BYTES - 1, 'a') + "\xE2\x80\xA6");
}

TEST(HttpClient, StatusTextsCarryTheStandardReasonPhrase) {
    EXPECT_EQ(http_client::status_text(503), "503 Service Unavailable");
    EXPECT_EQ(http_client::status_text(429), "429 Too Many Requests");
    EXPECT_EQ(http_client::status_text(200), "200 OK");
    // A code without a standard phrase gives the number alone, with no space after it.
    EXPECT_EQ(http_client::status_text(599), "599");
}

}  // namespace
}  // namespace pelko
