/*
 * Drives the loopback HTTP server over real sockets. Most tests open a listener, run the serve
 * loop on a second thread through std::async and send requests from the test thread. The loop goes
 * on until a handler returns End or its deadline passes, so a test sends a request that ends the
 * wait before it collects the future. The listener is declared before the future, so the socket
 * outlives the loop even when an assertion leaves the test early: a future from std::async blocks
 * in its destructor until its task returns.
 */
#include "net/loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <stdexcept>

#include "support/fake_auth.hpp"
#include "support/hostile_loopback.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace pelko {
namespace {

struct TestListener {
    UniqueFd fd;
    int port = 0;
    // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads it
    // back, which works only after bind. The socket already listens when the constructor returns,
    // so a client may connect before the serve loop runs: its connection waits in the backlog.
    TestListener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd.get(), 16) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no listener");
        port = ntohs(address.sin_port);
    }
};

loopback::Served serve_for(const TestListener& listener, std::chrono::seconds wait,
                           const loopback::Handler& handle,
                           std::chrono::milliseconds request_limit = loopback::REQUEST_LIMIT) {
    return loopback::serve(listener.fd.get(), loopback::Clock::now() + wait, handle, request_limit);
}

// "/end" ends the wait; "/throw" throws what its query names; anything else is answered 200.
loopback::Next handle_test_request(const loopback::Request& request, loopback::Reply& reply) {
    if (request.path == "/throw") {
        // An int is no std::exception, so a handler guard that catches only std::exception would
        // let this one through.
        if (request.first("what") == "int") throw 7;
        throw std::runtime_error("broken <b>\xC3");
    }
    // The reply is filled in for "/end" as well: the last request is still answered 200 before the
    // loop returns.
    reply = loopback::Reply{200, "text/plain", request.target};
    return request.path == "/end" ? loopback::Next::End : loopback::Next::Wait;
}

TEST(Loopback, ARequestThatThrowsIsAnswered500AndTheWaitGoesOn) {
    TestListener listener;
    auto served = std::async(std::launch::async, [&] {
        return serve_for(listener, std::chrono::seconds(60), handle_test_request);
    });
    for (const char* target : {"/throw?what=error", "/throw?what=int"}) {
        SCOPED_TRACE(target);
        const std::string answer = test::raw_get(listener.port, target);
        EXPECT_EQ(test::status_of(answer), 500);
        // Nothing of the failure reaches the browser.
        EXPECT_EQ(answer.find("broken"), std::string::npos) << answer;
        // A second request on the same loop shows that the failure ended only its own exchange.
        EXPECT_EQ(test::status_of(test::raw_get(listener.port, "/still")), 200);
    }
    // The first 15 characters are exactly "HTTP/1.1 200 OK". The handler compares the path without
    // its query, so "/end?x=%41+b" still ends the wait.
    EXPECT_EQ(test::raw_get(listener.port, "/end?x=%41+b").substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(served.get(), loopback::Served::Ended);
}

TEST(Loopback, TheQueryIsReadInOrderAndDecoded) {
    TestListener listener;
    loopback::Request seen;
    auto served = std::async(std::launch::async, [&] {
        return serve_for(listener, std::chrono::seconds(60),
                         [&](const loopback::Request& request, loopback::Reply&) {
                             // Written on the serving thread; served.get() below orders this write
                             // before the test thread's reads.
                             seen = request;
                             return loopback::Next::End;
                         });
    });
    // The empty piece in "&&" gives no pair. "a+b%2B" becomes "a b+", so a plus turns into a space
    // before the percent escapes are decoded. "flag" gets an empty value, "%zz" stays as written
    // because it is not hexadecimal, and "%C3" becomes a single raw byte.
    test::raw_get(listener.port, "/p/a?x=1&&y=a+b%2B&x=2&flag&%zz=%C3#fragment");
    ASSERT_EQ(served.get(), loopback::Served::Ended);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.path, "/p/a");
    EXPECT_EQ(seen.query, (std::vector<std::pair<std::string, std::string>>{
                              {"x", "1"}, {"y", "a b+"}, {"x", "2"}, {"flag", ""}, {"%zz", "\xC3"}}));
    EXPECT_EQ(seen.first("x"), "1");
    EXPECT_EQ(seen.last("x"), "2");
    EXPECT_EQ(seen.last("none"), std::nullopt);
}

TEST(Loopback, AHeadNotSentInTimeIsAnswered408AndTheNextIsServed) {
    TestListener listener;
    auto served = std::async(std::launch::async, [&] {
        return serve_for(listener, std::chrono::seconds(60), handle_test_request,
                         std::chrono::milliseconds(200));
    });
    {
        // Half a head, and the connection held open: only the limit ends it.
        const std::string half = "GET /end HTTP/1.1\r\nHost: 1";
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(listener.port));
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::send(fd.get(), half.data(), half.size(), MSG_NOSIGNAL);
        std::string answer;
        char buffer[1024];
        // Reads until the server closes the connection, so the test also depends on the 408 being
        // followed by a close.
        for (ssize_t got; (got = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(got));
        EXPECT_EQ(test::status_of(answer), 408) << answer;
    }
    // The half head also named "/end" but did not end the wait; this complete request does.
    test::raw_get(listener.port, "/end");
    EXPECT_EQ(served.get(), loopback::Served::Ended);
}

TEST(Loopback, TheWaitEndsAtItsDeadlineOrWhenTheSocketStopsAccepting) {
    TestListener listener;
    EXPECT_EQ(loopback::serve(listener.fd.get(), loopback::Clock::now() + std::chrono::milliseconds(100),
                              handle_test_request),
              loopback::Served::TimedOut);
    ::shutdown(listener.fd.get(), SHUT_RDWR);
    // After the shutdown the descriptor is still open but accepting on it fails, which has to
    // surface as an Error and not as a time-out.
    EXPECT_THROW(serve_for(listener, std::chrono::seconds(5), handle_test_request), Error);
}

TEST(Loopback, APageQuotesItsDetailEscapedValidAndBounded) {
    const loopback::Reply page =
        loopback::html_page(400, "A & B", "<script>\"x\"</script> '\xC3(" + std::string(5000, 'z'));
    EXPECT_EQ(page.status, 400);
    EXPECT_EQ(page.content_type, "text/html; charset=UTF-8");
    EXPECT_NE(page.body.find("<h3>A &amp; B</h3>"), std::string::npos) << page.body;
    // \xC3 opens a two-byte sequence that "(" cannot continue, so it becomes U+FFFD (EF BF BD) and
    // the "(" is kept.
    EXPECT_NE(page.body.find("&lt;script&gt;&quot;x&quot;&lt;/script&gt; &#39;\xEF\xBF\xBD("),
              std::string::npos)
        << page.body;
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);
    EXPECT_TRUE(unicode::is_valid_utf8(page.body));
    // The detail alone has more than 5000 characters, so it must have been cut, while its start,
    // checked above, survives.
    EXPECT_LT(page.body.size(), 4096u);
}

}  // namespace
}  // namespace pelko
