/*
 * Drives the native tool server over raw loopback HTTP, from its tokens and start-up through its
 * header checks and MCP sessions to bodies no JSON reader takes. A typical test mints a token,
 * opens a session with an initialize request, posts into it by the id from the response header,
 * and compares the HTTP status and the JSON-RPC code. The server, its token registry and its
 * transport timings are shared by the whole process, so a test that changes a timing puts it back.
 * Tests that need a server that failed to start, or tools that misbehave, run in a death test's
 * child process instead.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <thread>

#include "support/files.hpp"
#include "support/native_server.hpp"
#include "tools/mcp_http_internal.hpp"
#include "tools/mcp_native.hpp"
#include "tools/tool_frame.hpp"

namespace pelko::mcp_native {
namespace {

using json::Json;
using test::http_request;
using test::raw_http;
using test::sse_messages;

// Mints straight from the registry, without a TokenGuard, so a caller has nothing to keep alive:
// the token does not end when a variable goes out of scope. Tests about revocation use
// mint_loopback instead.
std::string mint() {
    return test::native_server().registry->mint(
        SessionCtx{"01JTHREAD00000000000000000A", test::TEST_WORKSPACE_ID});
}

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }

// Keeps probing until `done` holds or the generous limit passes; the machine is shared, so
// nothing here depends on how fast it is.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // The steady clock does not jump when the system time is set, so the limit is a real waiting
    // time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last probe after the deadline, so that a condition that came true during the final
    // sleep, or during a slow probe, still counts.
    return done();
}

// The version is passed on as given, known or not, so a test can ask for a revision the server
// does not have and look at the one it answers with.
Json initialize_message(std::string_view version = "2025-11-25") {
    return Json{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "initialize"},
                {"params",
                 {{"protocolVersion", version},
                  {"capabilities", Json::object()},
                  {"clientInfo", {{"name", "raw"}, {"version", "0"}}}}}};
}

// Searches a lower-cased copy and cuts the value out of the original, so the value keeps its case.
// The name must be given in lower case. An absent header and an empty value both give an empty
// string.
std::string header_value(const std::string& head, std::string_view name) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The line break in front ties the match to the start of a header line; without it, a name
    // could match the tail of a longer one.
    std::size_t at = lower.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos) return "";
    // Skips the name and four more characters: the line break before it and the colon and space
    // after it.
    at += name.size() + 4;
    // When no line break follows, find gives npos, and the huge count that results makes substr
    // take the rest of the text.
    return head.substr(at, head.find("\r\n", at) - at);
}

// A session opened by hand: its id, and the answer of its initialize request.
struct RawSession {
    // Empty when the response had no session header; a test that depends on it checks for 36
    // characters.
    std::string id;
    Json initialize_result;
};

// Makes the two-step handshake of MCP: the initialize request, whose response header names the
// session, and then the initialized notification sent in that session. With `initialized` false
// the second step is left out, which leaves a session that the server closes after its waiting
// time. Failures are recorded without stopping, so a caller still gets a RawSession back, perhaps
// with an empty id.
RawSession open_session(const std::string& token, std::string_view version = "2025-11-25",
                        bool initialized = true) {
    test::RawResponse response = raw_http(http_request(
        "POST", "/mcp",
        {bearer(token), "Content-Type: application/json", "Accept: application/json, text/event-stream"},
        initialize_message(version).dump()));
    EXPECT_EQ(response.status, 200) << response.head;
    RawSession session{header_value(response.head, "mcp-session-id"), Json()};
    auto messages = sse_messages(response.body);
    // Without a message the result stays null, so the comparisons made by the callers fail instead
    // of reading past an empty list.
    if (!messages.empty()) session.initialize_result = messages[0]["result"];
    if (initialized) {
        test::RawResponse notified =
            raw_http(http_request("POST", "/mcp", {bearer(token), "Mcp-Session-Id: " + session.id},
                                  R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
        // A notification has no JSON-RPC answer, so the status 202 is the only sign that it was
        // taken.
        EXPECT_EQ(notified.status, 202);
    }
    return session;
}

// Takes a Json value and dumps it, so it can only send well-formed text. Tests with broken bodies
// build the request themselves with http_request.
test::RawResponse post_in(const std::string& token, const std::string& session, const Json& message) {
    return raw_http(
        http_request("POST", "/mcp", {bearer(token), "Mcp-Session-Id: " + session}, message.dump()));
}

// The fixed id 7 comes back in the answer, where tests compare the whole message. A live session
// answers 200 and an ended one 404, which makes this the probe for whether a session still exists.
test::RawResponse ping(const std::string& token, const std::string& session) {
    return post_in(token, session, Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "ping"}});
}

// ---- Tokens ----

TEST(SessionTokens, AreSixtyFourHexDigitsAndEachLivesUntilItsGuardIsDropped) {
    const NativeServer& running = test::native_server();
    auto first = mint_loopback(test::TEST_WORKSPACE_ID, "01JTHREAD00000000000000000A");
    auto second = mint_loopback(test::TEST_WORKSPACE_ID, "01JTHREAD00000000000000000A");
    // Stops here when either is missing, because the lines below read through both.
    ASSERT_TRUE(first && second);
    // The two were minted for the same workspace and thread, so the token is not derived from
    // these alone.
    EXPECT_NE(first->token, second->token);
    for (const auto* loopback : {&*first, &*second}) {
        EXPECT_EQ(loopback->token.size(), 64u);
        EXPECT_EQ(loopback->token.find_first_not_of("0123456789abcdef"), std::string::npos)
            << loopback->token;
        EXPECT_EQ(loopback->guard.token(), loopback->token);
        EXPECT_EQ(loopback->port, running.port);
        auto ctx = running.registry->get(loopback->token);
        ASSERT_TRUE(ctx);
        EXPECT_EQ(ctx->thread_id, "01JTHREAD00000000000000000A");
        EXPECT_EQ(ctx->workspace_id, test::TEST_WORKSPACE_ID);
    }
    // Copied before the reset, which destroys the loopback together with its token text and its
    // guard.
    const std::string revoked = first->token;
    first.reset();
    EXPECT_FALSE(running.registry->get(revoked));
    EXPECT_TRUE(running.registry->get(second->token));
    // A revoked token is refused on the wire, while the other session's still works.
    EXPECT_EQ(raw_http(http_request("POST", "/agent-approve", {bearer(revoked)}, "{}")).status, 401);
    EXPECT_EQ(raw_http(http_request("POST", "/agent-approve", {bearer(second->token)}, "{}")).status, 200);

    // An empty thread id is kept as given, not dropped.
    auto empty_thread = mint_loopback(test::TEST_WORKSPACE_ID, "");
    ASSERT_TRUE(empty_thread);
    // Compared with an optional that holds an empty string. An empty optional would be unequal to
    // it, so a thread id dropped on the way fails here.
    EXPECT_EQ(running.registry->get(empty_thread->token)->thread_id, std::optional<std::string>(""));
}

// Covers both ways a guard changes hands. Move construction must leave the old guard with nothing
// to revoke, and move assignment must revoke the token held so far before or while it takes over
// the new one.
TEST(SessionTokens, MovingAGuardKeepsTheTokenUntilTheLastOwnerDrops) {
    auto loopback = mint_loopback(test::TEST_WORKSPACE_ID, "t");
    ASSERT_TRUE(loopback);
    const std::string token = loopback->token;
    TokenGuard moved = std::move(loopback->guard);
    // Destroys the loopback with its moved-from guard. If that guard still knew the token, it
    // would revoke it here while `moved` is meant to own it.
    loopback.reset();
    EXPECT_TRUE(test::native_server().registry->get(token));
    auto other = mint_loopback(test::TEST_WORKSPACE_ID, "t");
    const std::string other_token = other->token;
    // From here `moved` owns the second token. The first has no owner left and disappears from the
    // registry; the second lives although it has left the loopback it was minted with.
    moved = std::move(other->guard);
    EXPECT_FALSE(test::native_server().registry->get(token));
    EXPECT_TRUE(test::native_server().registry->get(other_token));
}

// The command starts with arguments and a variable of its own, so the test sees that inject
// appends after them and leaves them as they were. Both lists are compared whole and in order,
// which also catches an entry too many.
TEST(Inject, AddsTheThreeOverridesAndTheTokenVariableOnly) {
    const NativeServer& running = test::native_server();
    process::Spec command;
    command.argv = {"/opt/codex", "app-server"};
    command.set_env = {{"RUST_LOG", "warn"}};
    // Holds the token alive: the registry lookup at the end works only while this guard exists.
    auto guard = inject(command, test::TEST_WORKSPACE_ID, "01JTHREAD00000000000000000B");
    ASSERT_TRUE(guard);
    const std::vector<std::string> expected_argv = {
        "/opt/codex", "app-server",
        "-c",         "mcp_servers.tavlin.url=\"http://127.0.0.1:" + std::to_string(running.port) + "/mcp\"",
        "-c",         "mcp_servers.tavlin.bearer_token_env_var=\"TAVLIN_MCP_TOKEN\"",
        "-c",         "mcp_servers.tavlin.default_tools_approval_mode=\"approve\"",
    };
    EXPECT_EQ(command.argv, expected_argv);
    // The token travels in the environment, and the argument list names only the variable that
    // holds it.
    const std::vector<std::pair<std::string, std::string>> expected_env = {
        {"RUST_LOG", "warn"}, {"TAVLIN_MCP_TOKEN", guard->token()}};
    EXPECT_EQ(command.set_env, expected_env);
    auto ctx = running.registry->get(guard->token());
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->thread_id, "01JTHREAD00000000000000000B");
}

// ---- Start-up ----

TEST(StartUp, ASecondStartLeavesTheRunningServerAsItIs) {
    const NativeServer& running = test::native_server();
    App other;
    start(db::Pool{}, other);
    // Compares addresses, so a new server with the same contents would fail too.
    EXPECT_EQ(server(), &running);
    EXPECT_EQ(server()->app, running.app);
    // Mints from the first server's registry and sends to its port, which shows that the second
    // start cut off neither.
    EXPECT_EQ(raw_http(http_request("POST", "/agent-approve", {bearer(mint())}, "{}")).status, 200);
}

// Runs in the death test's child: binds where nothing can be bound, then asks for tokens.
bool failed_bind_leaves_everything_off() {
    App app;
    // 192.0.2.1 (a documentation address) is on no interface of this machine.
    detail::start_on("192.0.2.1", db::Pool{}, app);
    // A command with two arguments and no variables, so that any change made by inject can be told
    // from its sizes alone.
    process::Spec command;
    command.argv = {"/opt/codex", "app-server"};
    bool off = server() == nullptr;
    bool injected = inject(command, test::TEST_WORKSPACE_ID, "t").has_value();
    bool minted = mint_loopback(test::TEST_WORKSPACE_ID, "t").has_value();
    // Read after inject has run, since it checks that a refused injection leaves no half-written
    // command behind: still two arguments and no variables.
    bool unchanged = command.argv.size() == 2 && command.set_env.empty();
    return off && !injected && !minted && unchanged;
}

TEST(StartUpDeathTest, AFailedBindLeavesTheServerOffAndEnginesWithoutTools) {
    // A child process of its own: this process's server is running already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement turns the four checks into an exit code, 0 when all of them hold, and _Exit
    // ends the child at once without running destructors or exit handlers. The last argument is a
    // pattern that the child's error output must contain.
    EXPECT_EXIT(std::_Exit(failed_bind_leaves_everything_off() ? 0 : 1), ::testing::ExitedWithCode(0),
                "tavlin mcp: failed to bind loopback: ");
}

// ---- The bearer-token layer, Host and Origin ----

TEST(BearerLayer, RefusesEveryMalformedOrUnknownTokenWithABare401OnBothRoutes) {
    const std::string token = mint();
    struct Case {
        const char* name;
        std::optional<std::string> header;
        bool accepted;
    };
    // Each refused case differs from the accepted form in one respect. The field name may be in
    // any case, as HTTP has it, but the scheme must be exactly Bearer, followed by one space and
    // the token with nothing after it.
    const Case cases[] = {
        {"no header", std::nullopt, false},
        {"exact", "Authorization: Bearer " + token, true},
        {"field name in another case", "authorization: Bearer " + token, true},
        {"lower-case scheme", "Authorization: bearer " + token, false},
        {"upper-case scheme", "Authorization: BEARER " + token, false},
        {"two spaces", "Authorization: Bearer  " + token, false},
        {"space after the token", "Authorization: Bearer " + token + " ", false},
        {"tab after the token", "Authorization: Bearer " + token + "\t", false},
        {"tab as separator", "Authorization: Bearer\t" + token, false},
        {"non-ASCII after the token", "Authorization: Bearer " + token + "\xc3\xa9", false},
        {"another scheme", "Authorization: Basic " + token, false},
        {"scheme alone", "Authorization: Bearer", false},
        {"unknown token", "Authorization: Bearer " + std::string(64, 'a'), false},
        {"token in upper case",
         "Authorization: Bearer " +
             [&] {
                 // The token is written in lower-case hexadecimal, so upper-casing gives the same
                 // number in other letters. The lookup goes by the exact text and has to refuse
                 // it.
                 std::string upper = token;
                 for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 return upper;
             }(),
         false},
    };
    for (const Case& c : cases) {
        // Stays empty in the case without a header, so that the request carries no Authorization
        // line, not an empty one.
        std::vector<std::string> headers;
        if (c.header) headers.push_back(*c.header);
        // Without a session id a valid MCP request is refused by the transport (400), which
        // shows it got past the token check; the gate answers 200.
        test::RawResponse mcp =
            raw_http(http_request("POST", "/mcp", headers, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
        // Sent for each case as well, because both routes must apply the same token check.
        test::RawResponse approve = raw_http(http_request("POST", "/agent-approve", headers, "{}"));
        if (c.accepted) {
            EXPECT_EQ(mcp.status, 400) << c.name;
            EXPECT_EQ(approve.status, 200) << c.name;
            continue;
        }
        // The refusal gives nothing away: no body, a declared length of 0 and no content type. The
        // same answer comes for a malformed header and for an unknown token, so a client cannot
        // tell the two apart.
        for (const auto* response : {&mcp, &approve}) {
            EXPECT_EQ(response->status, 401) << c.name;
            EXPECT_EQ(response->body, "") << c.name;
            EXPECT_EQ(header_value(response->head, "content-length"), "0") << c.name;
            EXPECT_EQ(header_value(response->head, "content-type"), "") << c.name;
        }
    }
}

// Sends each pair of headers three times: with the token to both routes, and without it to the
// gate. The status in the table is the gate's; a pair that passes there shows on the MCP route as
// 400, because the request names no session.
TEST(BearerLayer, ChecksHostAndOriginOnlyAfterTheToken) {
    const std::string token = mint();
    struct Case {
        const char* host;
        const char* origin;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1", nullptr, 200},
        {"127.0.0.1:9", nullptr, 200},
        {"localhost", nullptr, 200},
        {"LocalHost:4321", nullptr, 200},
        {"[::1]:8080", nullptr, 200},
        {"[::1]", nullptr, 200},
        {"::1", nullptr, 200},
        {"example.com", nullptr, 403},
        {"localhost.example.com", nullptr, 403},
        {"127.0.0.1.nip.io:80", nullptr, 403},
        {"localhost:http", nullptr, 403},
        {"[::2]:80", nullptr, 403},
        {"", nullptr, 403},
        {"localhost", "http://localhost:5173", 200},
        {"localhost", "https://127.0.0.1", 200},
        {"localhost", "http://[::1]:3000", 200},
        {"localhost", "https://example.com", 403},
        {"localhost", "http://localhost.example.com", 403},
        {"localhost", "null", 403},
        {"localhost", "file://", 403},
    };
    for (const Case& c : cases) {
        std::vector<std::string> headers = {std::string("Host: ") + c.host};
        if (c.origin) headers.push_back(std::string("Origin: ") + c.origin);
        std::vector<std::string> with_token = headers;
        with_token.push_back(bearer(token));
        // A dash in the label marks a case without an Origin header, where there is no text to
        // print.
        std::string label = std::string(c.host) + " / " + (c.origin ? c.origin : "-");
        EXPECT_EQ(raw_http(http_request("POST", "/agent-approve", with_token, "{}")).status, c.status)
            << label;
        int mcp_status =
            raw_http(http_request("POST", "/mcp", with_token, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"))
                .status;
        // 400 is the transport asking for a session id, so it proves that Host and Origin were
        // accepted; 403 means that the request did not get that far.
        EXPECT_EQ(mcp_status, c.status == 200 ? 400 : 403) << label;
        // Without a token nothing else is looked at.
        EXPECT_EQ(raw_http(http_request("POST", "/agent-approve", headers, "{}")).status, 401) << label;
    }
}

// Fixes the order of the checks: the same unknown path gives 404 with a token and 401 without one.
// A known path with a wrong method gives 405 on either route.
TEST(Routes, AnswerUnknownPathsAndMethodsAfterTheChecks) {
    const std::string token = mint();
    EXPECT_EQ(raw_http(http_request("GET", "/agent-approve", {bearer(token)})).status, 405);
    EXPECT_EQ(raw_http(http_request("POST", "/elsewhere", {bearer(token)}, "{}")).status, 404);
    EXPECT_EQ(raw_http(http_request("PUT", "/mcp", {bearer(token)}, "{}")).status, 405);
    EXPECT_EQ(raw_http(http_request("POST", "/elsewhere", {}, "{}")).status, 401);
    // A body that is not JSON does not change the status here. The gate still answers 200 with a
    // hook reply, unlike the MCP route, where such a body is a 400.
    test::RawResponse approve = raw_http(http_request("POST", "/agent-approve", {bearer(token)}, "not json"));
    EXPECT_EQ(approve.status, 200);
    EXPECT_EQ(header_value(approve.head, "content-type"), "application/json");
    EXPECT_EQ(Json::parse(approve.body)["hookSpecificOutput"]["hookEventName"], "PreToolUse");
}

TEST(Routes, AskForABodyThatWaitsForContinue) {
    const std::string token = mint();
    // Declares a body of two bytes that is never sent. A client using Expect waits for the interim
    // answer before it sends the body, so a server that silently waited for the body would leave
    // both sides waiting.
    std::string head = "POST /agent-approve HTTP/1.1\r\nHost: localhost\r\n" + bearer(token) +
                       "\r\nContent-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
    test::RawStream stream(head);
    ASSERT_TRUE(stream.read_until("HTTP/1.1 100 Continue\r\n\r\n", std::chrono::seconds(30)));
}

TEST(Routes, ServeSeveralRequestsOnOneKeptAliveConnection) {
    const std::string token = mint();
    // Written by hand and without a Connection: close line, so under HTTP/1.1 the connection stays
    // open for the next request.
    std::string keep_alive = "POST /agent-approve HTTP/1.1\r\nHost: localhost\r\n" + bearer(token) +
                             "\r\nContent-Length: 2\r\n\r\n{}";
    std::string last = http_request("POST", "/agent-approve", {bearer(token)}, "{}");
    // The three requests are handed over as one text, so the second and third are sent without
    // waiting for an answer. A server that dropped bytes already read beyond the first body would
    // lose them.
    test::RawResponse response = raw_http(keep_alive + keep_alive + last);
    std::size_t answers = 0;
    // Counts the status lines in everything received. Stepping one character past each match keeps
    // the search from finding the same line again.
    for (std::size_t at = 0;
         (at = (response.head + response.body).find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at)
        ++answers;
    EXPECT_EQ(answers, 3u);
}

// ---- The MCP transport ----

TEST(McpTransport, NegotiatesTheVersionAndAnnouncesOnlyTools) {
    const std::string token = mint();
    struct Case {
        const char* asked;
        const char* answered;
    };
    // A revision the server has is echoed back. For one it does not have, and for empty text, it
    // answers with 2025-11-25 and still opens the session; it is then up to the client to go on or
    // leave.
    const Case cases[] = {{"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"},
                          {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
                          {"1999-01-01", "2025-11-25"}, {"", "2025-11-25"}};
    for (const Case& c : cases) {
        RawSession session = open_session(token, c.asked);
        EXPECT_EQ(session.id.size(), 36u) << c.asked;
        EXPECT_EQ(session.initialize_result["protocolVersion"], c.answered) << c.asked;
        EXPECT_EQ(session.initialize_result["capabilities"], Json::parse(R"({"tools":{}})")) << c.asked;
        EXPECT_EQ(session.initialize_result["instructions"], std::string(server_instructions()));
    }
    // A position of 0 means that the instructions begin with this text; what comes after it is
    // left open.
    EXPECT_EQ(server_instructions().find("Tavlin native tools — act on this workspace. "), 0u);
}

TEST(McpTransport, AnswersRequestsAsEventStreamsAndNotificationsWith202) {
    const std::string token = mint();
    RawSession session = open_session(token);

    test::RawResponse pong = ping(token, session.id);
    EXPECT_EQ(pong.status, 200);
    EXPECT_EQ(header_value(pong.head, "content-type"), "text/event-stream");
    // The stream begins with a retry hint as well as the answer. sse_messages still has to give
    // exactly one message, so the hint must not look like one.
    EXPECT_NE(pong.body.find("retry: 3000\n"), std::string::npos);
    ASSERT_EQ(sse_messages(pong.body).size(), 1u);
    EXPECT_EQ(sse_messages(pong.body)[0], Json::parse(R"({"jsonrpc":"2.0","id":7,"result":{}})"));

    struct Case {
        const char* name;
        std::string body;
        std::string session;
        int status;
        // Empty where the response has no JSON-RPC error to read, as with the 202 cases, whose
        // bodies are not parsed.
        std::optional<int> code;
    };
    // A missing session id is a 400 and an unknown one a 404, which tells a client to initialize
    // again. The NUL case is built from two strings, the second with an explicit length of 8: the
    // NUL and the seven letters of "garbage".
    const Case cases[] = {
        {"not JSON", "{", session.id, 400, -32700},
        {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", session.id, 400, -32600},
        {"no session id", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "", 400, -32000},
        {"unknown session", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "nope", 404, -32001},
        {"notification", R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})", session.id,
         202, std::nullopt},
        {"a response", R"({"jsonrpc":"2.0","id":"s1","result":{}})", session.id, 202, std::nullopt},
        // Ids of other types are refused, not taken for notifications that are never answered.
        {"a float id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", session.id, 400, -32600},
        {"an object id", R"({"jsonrpc":"2.0","id":{"n":1},"method":"ping"})", session.id, 400, -32600},
        {"an array id", R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", session.id, 400, -32600},
        {"a boolean id", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", session.id, 400, -32600},
        {"a null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", session.id, 400, -32600},
        {"a response with a float id", R"({"jsonrpc":"2.0","id":2.5,"result":{}})", session.id, 400, -32600},
        // Read as the socket reads a request: the parser would stop at the NUL and run the ping.
        {"a NUL after a complete request",
         std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + std::string("\0garbage", 8), session.id,
         400, -32700},
        {"a member named twice", R"({"jsonrpc":"2.0","id":1,"method":"ping","method":"tools/list"})",
         session.id, 400, -32700},
        {"a member named twice deep inside",
         R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"a":1,"a":2}}})", session.id, 400,
         -32700},
    };
    for (const Case& c : cases) {
        std::vector<std::string> headers = {bearer(token)};
        if (!c.session.empty()) headers.push_back("Mcp-Session-Id: " + c.session);
        test::RawResponse response = raw_http(http_request("POST", "/mcp", headers, c.body));
        EXPECT_EQ(response.status, c.status) << c.name;
        if (c.code) {
            EXPECT_EQ(Json::parse(response.body)["error"]["code"], *c.code) << c.name;
        }
    }

    // Requests that are valid JSON-RPC but fail in their method. Their errors come back as
    // messages of an event stream under the request's own id, not as a refusal by the transport.
    struct Call {
        Json message;
        Json error;
    };
    // The braces around the 1 make a JSON array with one element, so the second call passes a list
    // where the tool's arguments must be an object. The last call uses a string id, which has to
    // come back as a string.
    const Call calls[] = {
        {Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "resources/list"}},
         Json{{"code", -32601}, {"message", "Method not found"}}},
        {Json{{"jsonrpc", "2.0"},
              {"id", 3},
              {"method", "tools/call"},
              {"params", {{"name", "generate_ulid"}, {"arguments", {1}}}}},
         Json{{"code", -32602},
              {"message", "failed to deserialize parameters: invalid type: sequence, expected a map"}}},
        {Json{{"jsonrpc", "2.0"},
              {"id", "x"},
              {"method", "tools/call"},
              {"params", {{"name", "Generate_ulid"}}}},
         Json{{"code", -32602}, {"message", "tool not found"}}},
    };
    for (const Call& c : calls) {
        auto messages = sse_messages(post_in(token, session.id, c.message).body);
        ASSERT_EQ(messages.size(), 1u) << c.message;
        EXPECT_EQ(messages[0]["id"], c.message["id"]);
        EXPECT_EQ(messages[0]["error"], c.error) << c.message;
    }
}

// Batches belong to the one revision that has them; a session of another gets single messages
// only (the "a batch" case above).
TEST(McpTransport, AnswersABatchOfTheRevisionThatHasThemAsOneArrayInItsOrder) {
    const std::string token = mint();
    // Batches are read by the revision the session agreed on, so the next line stops the test if
    // the server chose another one.
    RawSession session = open_session(token, "2025-03-26");
    ASSERT_EQ(session.initialize_result["protocolVersion"], "2025-03-26");
    const auto post = [&](const std::string& body) {
        return raw_http(http_request("POST", "/mcp", {bearer(token), "Mcp-Session-Id: " + session.id}, body));
    };

    // A tool that answers later, a notification, a request answered at once, an element that is
    // no message and a response, in one batch.
    test::RawResponse answered = post(R"([
        {"jsonrpc":"2.0","id":"call","method":"tools/call","params":{"name":"generate_ulid"}},
        {"jsonrpc":"2.0","method":"notifications/progress","params":{}},
        {"jsonrpc":"2.0","id":2,"method":"ping"},
        {"jsonrpc":"2.0","id":1.5,"method":"ping"},
        5,
        {"jsonrpc":"2.0","id":"s1","result":{}},
        {"jsonrpc":"2.0","id":3,"method":"resources/list"}])");
    EXPECT_EQ(answered.status, 200);
    std::vector<Json> messages = sse_messages(answered.body);
    // One message holding an array, not one message for each answer.
    ASSERT_EQ(messages.size(), 1u) << answered.body;
    const Json& answers = messages[0];
    ASSERT_TRUE(answers.is_array()) << answers;
    // Seven elements go in and five answers come out: the notification and the response get none.
    // The order is that of the requests, so the tool call stays first even if the pings after it
    // are finished earlier.
    ASSERT_EQ(answers.size(), 5u) << answers;
    EXPECT_EQ(answers[0]["id"], "call");
    EXPECT_EQ(answers[0]["result"]["isError"], false);
    EXPECT_EQ(answers[1], Json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
    const Json not_a_message = Json::parse(
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: one JSON-RPC 2.0 message expected"}})");
    // The id 1.5 is not of an allowed type, so the answer cannot repeat it and names null, as it
    // does for the bare 5 in the next position.
    EXPECT_EQ(answers[2]["id"], nullptr);
    EXPECT_EQ(answers[2]["error"]["code"], -32600);
    EXPECT_EQ(answers[3], not_a_message);
    EXPECT_EQ(answers[4]["error"]["code"], -32601);

    struct Case {
        const char* name;
        std::string body;
        int status;
        std::optional<int> code;
    };
    // A batch with nothing to answer gives 202 and no array at all, while an empty one is an
    // invalid request. A member named twice in one element refuses the whole batch, since the text
    // is parsed as a whole before its elements are looked at.
    const Case cases[] = {
        {"notifications and responses only",
         R"([{"jsonrpc":"2.0","method":"notifications/progress","params":{}},{"jsonrpc":"2.0","id":"s2","result":{}}])",
         202, std::nullopt},
        {"an empty batch", "[]", 400, -32600},
        {"a member named twice in one element",
         R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"id":3,"method":"ping"}])", 400,
         -32700},
    };
    for (const Case& c : cases) {
        test::RawResponse response = post(c.body);
        EXPECT_EQ(response.status, c.status) << c.name;
        if (c.code) {
            EXPECT_EQ(Json::parse(response.body)["error"]["code"], *c.code) << c.name;
        }
    }
    // The session goes on answering single requests.
    EXPECT_EQ(sse_messages(ping(token, session.id).body).at(0)["result"], Json::object());
}

// Every engine learns the native tools from this one answer, so it must not drift while the
// tool groups move between areas: the file holds the "result" of tools/list exactly as the
// server writes it (names, descriptions, input schemas, annotations and their order).
TEST(McpTransport, ListsTheToolsOfTheGoldenFileByteForByte) {
    const std::string token = mint();
    RawSession session = open_session(token);
    test::RawResponse listed =
        post_in(token, session.id, Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
    ASSERT_EQ(listed.status, 200) << listed.head;
    // Works on the raw text of the event and not on parsed JSON, because parsing would lose the
    // order of members, the escapes and the white space that the comparison is about.
    const std::string_view envelope = R"(data: {"jsonrpc":"2.0","id":2,"result":)";
    const std::size_t start = listed.body.find(envelope);
    // If the envelope was not found, the search starts at npos and finds nothing either, so the
    // assertion below catches both failures.
    const std::size_t line_end = listed.body.find('\n', start);
    ASSERT_TRUE(start != std::string::npos && line_end != std::string::npos) << listed.body;
    // The last character before the line end must be the brace that closes the envelope; the cut
    // below leaves it off.
    ASSERT_EQ(listed.body[line_end - 1], '}') << listed.body;
    const std::size_t from = start + envelope.size();
    // For an event that ends in "result":{"tools":[]}} this keeps {"tools":[]}: it starts behind
    // the envelope and stops one character short of the outer brace.
    const std::string answer = listed.body.substr(from, line_end - 1 - from);

    const std::filesystem::path golden =
        std::filesystem::path(PELKO_SOURCE_DIR) / "tests/tools/tools_list.json";
    const std::string expected = test::read_file(golden);
    if (answer != expected) {
        // With both ends given, mismatch stops at the end of the shorter text. If one text is the
        // beginning of the other, the position reported is the shorter one's length.
        const auto differ = std::mismatch(answer.begin(), answer.end(), expected.begin(), expected.end());
        const std::size_t at = static_cast<std::size_t>(differ.first - answer.begin());
        const std::filesystem::path actual = std::filesystem::path(testing::TempDir()) / "tools_list.json";
        // Saves the complete answer to a file, since the failure message shows only an excerpt.
        // After an intended change to the tools, this is the text to compare with the golden file.
        test::write_file(actual, answer);
        // Shows up to 120 bytes of each text, starting 40 before the difference: one at byte 100
        // is shown from byte 60, and one at byte 30 from the beginning. Without the test for 40,
        // the unsigned subtraction would wrap around.
        ADD_FAILURE() << "tools/list differs from " << golden << " at byte " << at << ": answered \""
                      << answer.substr(at > 40 ? at - 40 : 0, 120) << "\", expected \""
                      << expected.substr(at > 40 ? at - 40 : 0, 120) << "\"; the whole answer is in "
                      << actual;
    }
}

// The header must name a revision the server supports, not necessarily the one the session agreed
// on: the session here was opened with 2025-11-25, and 2025-06-18 is still accepted.
TEST(McpTransport, RefusesAnUnsupportedProtocolVersionHeader) {
    const std::string token = mint();
    RawSession session = open_session(token);
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    EXPECT_EQ(raw_http(http_request("POST", "/mcp",
                                    {bearer(token), "Mcp-Session-Id: " + session.id,
                                     "MCP-Protocol-Version: 2025-06-18"},
                                    body))
                  .status,
              200);
    EXPECT_EQ(raw_http(http_request("POST", "/mcp",
                                    {bearer(token), "Mcp-Session-Id: " + session.id,
                                     "MCP-Protocol-Version: 2000-01-01"},
                                    body))
                  .status,
              400);
}

// Follows one session through its stream: the first GET holds it, a second is refused with 409,
// and DELETE ends the session and with it the open stream. After that the id is unknown to pings
// and to a second DELETE alike.
TEST(McpTransport, TheSessionStreamIsOneAtATimeAndDeleteEndsTheSession) {
    const std::string token = mint();
    RawSession session = open_session(token);
    std::string get = http_request(
        "GET", "/mcp", {bearer(token), "Mcp-Session-Id: " + session.id, "Accept: text/event-stream"});
    // Has to stay open while the second GET is sent, because the 409 depends on the first stream
    // still being held.
    test::RawStream first(get);
    ASSERT_TRUE(first.read_until("retry: 3000\n\n"));
    EXPECT_EQ(header_value(first.received(), "mcp-session-id"), session.id);
    EXPECT_EQ(raw_http(get).status, 409);

    test::RawResponse deleted =
        raw_http(http_request("DELETE", "/mcp", {bearer(token), "Mcp-Session-Id: " + session.id}));
    EXPECT_EQ(deleted.status, 200);
    // Ending the session ends its stream too.
    EXPECT_TRUE(first.read_until("0\r\n\r\n"));
    EXPECT_EQ(ping(token, session.id).status, 404);
    EXPECT_EQ(
        raw_http(http_request("DELETE", "/mcp", {bearer(token), "Mcp-Session-Id: " + session.id})).status,
        404);
    // A stream whose client went away leaves room for the next one.
    RawSession again = open_session(token);
    std::string get_again = http_request("GET", "/mcp", {bearer(token), "Mcp-Session-Id: " + again.id});
    {
        // Lives only in this block. It waits for the first event, so the server really had the
        // stream open before the client goes away.
        test::RawStream gone(get_again);
        ASSERT_TRUE(gone.read_until("retry: 3000\n\n"));
    }
    // Tried again and again because the server learns of the lost client in its own time; until
    // then a new GET may still be refused. Each try uses a new connection.
    EXPECT_TRUE(eventually([&] {
        test::RawStream next(get_again);
        return next.read_until("retry: 3000\n\n", std::chrono::seconds(5));
    }));
}

// Shortens a transport timing for one test.
class ScopedSettings {
public:
    // Takes a plain function pointer, so the lambda given to it cannot capture anything. It edits
    // a copy of the current settings, which leaves the timings it does not mention at their
    // present values.
    explicit ScopedSettings(void (*change)(detail::TransportSettings&))
        : saved_(detail::transport_settings()) {
        detail::TransportSettings changed = saved_;
        change(changed);
        detail::set_transport_settings(changed);
    }
    // Puts back the whole set saved at construction, including when an assertion leaves the test
    // early. Two of these in one scope must end in reverse order, as local variables do; otherwise
    // the older values would be overwritten.
    ~ScopedSettings() { detail::set_transport_settings(saved_); }

private:
    detail::TransportSettings saved_;
};

TEST(McpTransport, ClosesQuietSessionsAndThoseThatNeverSayInitialized) {
    const std::string token = mint();
    {
        // Confined to this block, so that the short waits are gone before the busy session below
        // is opened under its own idle time.
        ScopedSettings short_waits([](detail::TransportSettings& settings) {
            settings.init_wait = std::chrono::milliseconds(300);
            settings.idle = std::chrono::milliseconds(300);
        });
        // Sends initialize but not the notification that should follow it.
        RawSession uninitialised = open_session(token, "2025-11-25", false);
        RawSession quiet = open_session(token);
        // The probing itself sends pings to the session, and it must be closed all the same: a
        // ping does not stand in for the initialized notification.
        EXPECT_TRUE(eventually([&] { return ping(token, uninitialised.id).status == 404; }));
        EXPECT_TRUE(eventually([&] { return ping(token, quiet.id).status == 404; }));
    }

    // A session that keeps talking stays open past the idle time.
    ScopedSettings idle([](detail::TransportSettings& settings) { settings.idle = std::chrono::seconds(5); });
    RawSession busy = open_session(token);
    // Eight pings with a second between them put at least seven seconds between the first and the
    // last. That is more than the idle time of five, while each single gap is well below it, so
    // the session survives only if a request restarts the count.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(ping(token, busy.id).status, 200);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

TEST(McpTransport, OpenStreamsGetKeepAlives) {
    const std::string token = mint();
    // Set before the session and its stream are opened, so the stream runs with the short interval
    // from its start.
    ScopedSettings often(
        [](detail::TransportSettings& settings) { settings.keep_alive = std::chrono::milliseconds(100); });
    RawSession session = open_session(token);
    // The stream does not end by itself, so raw_http is also given the text it should wait for: a
    // line starting with a colon, which event streams define as a comment and clients skip.
    test::RawResponse stream = raw_http(
        http_request("GET", "/mcp", {bearer(token), "Mcp-Session-Id: " + session.id}), ": keep-alive\n\n");
    EXPECT_EQ(stream.status, 200);
    EXPECT_NE(stream.body.find(": keep-alive\n\n"), std::string::npos);
}

// Compares the number of threads before and after 200 streams are parked. If each stream held a
// thread, the count would rise by about 200, far beyond the allowance of two.
TEST(McpTransport, ParkedStreamsCostNoThreadAndOtherCallsAreAnsweredAtOnce) {
    const std::string token = mint();
    constexpr int OPEN = 200;
    std::vector<std::string> ids;
    for (int i = 0; i < OPEN; ++i) ids.push_back(open_session(token).id);
    // A pass to let the worker pool settle from the session set-up above.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Taken with the 200 sessions already open, so the difference measured later comes from the
    // streams and not from the sessions.
    const int before = test::process_thread_count();

    // Owns the streams to the end of the test. If one were dropped earlier, its connection would
    // not be parked any more when the threads are counted.
    std::vector<std::unique_ptr<test::RawStream>> streams;
    for (const std::string& id : ids)
        streams.push_back(std::make_unique<test::RawStream>(
            http_request("GET", "/mcp", {bearer(token), "Mcp-Session-Id: " + id})));
    // Every stream is open once its session refuses a second one.
    EXPECT_TRUE(eventually([&] {
        return raw_http(http_request("GET", "/mcp", {bearer(token), "Mcp-Session-Id: " + ids.back()}))
                   .status == 409;
    }));

    // Opened while the streams are parked: both the new session and its tool call must get through
    // although 200 connections are waiting.
    RawSession other = open_session(token);
    auto answer = sse_messages(post_in(token, other.id,
                                       Json{{"jsonrpc", "2.0"},
                                            {"id", 1},
                                            {"method", "tools/call"},
                                            {"params", {{"name", "generate_ulid"}}}})
                                   .body);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0]["result"]["isError"], false);
    // Allows two threads more than before, since the process may start a few for reasons other
    // than the streams.
    EXPECT_LE(test::process_thread_count(), before + 2) << "threads before: " << before;
}

// ---- Hostile requests ----

// What one answer of a POST said: the error's code (none for a result) and the id it named.
struct Answered {
    // Empty for a result. The content of the result is not kept, so a ping, a tool call and an
    // initialize that succeed under the same id compare as equal.
    std::optional<int> code;
    // Null when the answer names no request, as with a body that could not be parsed.
    Json id;
    // Compares both members, which lets the tests compare whole vectors of answers with EXPECT_EQ.
    bool operator==(const Answered&) const = default;
};

// GoogleTest uses this to print the values of a failed comparison, for example "-32602 for 1" or
// "result for 1".
std::ostream& operator<<(std::ostream& out, const Answered& answered) {
    return out << (answered.code ? std::to_string(*answered.code) : "result") << " for "
               << answered.id.dump();
}

// The id defaults to null, which is what an answer names when the request could not be read.
Answered error_for(int code, Json id = nullptr) { return {code, std::move(id)}; }
Answered result_for(Json id) { return {std::nullopt, std::move(id)}; }

// Every JSON-RPC answer in a response, in order: a refusal's own body, the message of an event
// stream, or the elements of a batch's array. Each is parsed as JSON, which also holds it to be
// valid UTF-8.
std::vector<Answered> answers_of(const test::RawResponse& response) {
    // Gathers the messages first and turns them into Answered afterwards, so the three forms of
    // response share one conversion. A response of any other type, such as a 202 without a content
    // type, adds nothing and gives an empty list.
    std::vector<Json> messages;
    const std::string type = header_value(response.head, "content-type");
    if (type == "application/json") messages.push_back(Json::parse(response.body));
    if (type == "text/event-stream")
        for (Json& message : sse_messages(response.body)) {
            // A batch arrives as one array in one event. It is taken apart here, so a batch of two
            // answers gives two entries, just as two events would.
            if (!message.is_array()) {
                messages.push_back(std::move(message));
                continue;
            }
            for (Json& element : message) messages.push_back(std::move(element));
        }
    std::vector<Answered> out;
    for (const Json& message : messages) {
        std::optional<int> code;
        if (message.contains("error")) code = message["error"]["code"].get<int>();
        // An absent id is read as null, so this comparison does not tell the two apart.
        out.push_back({code, message.value("id", Json())});
    }
    return out;
}

// Opening brackets followed by as many closing ones: nested(3) gives [[[]]]. The text is valid
// JSON at any depth, so a refusal can only be due to the depth.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The text as UTF-16 code units of its ASCII bytes, with the byte-order mark of the order given.
std::string utf16(std::string_view ascii, bool little_endian, bool with_mark) {
    // Only right for ASCII input, where the second byte of each unit is zero. The text {} in
    // little-endian order with its mark becomes FF FE 7B 00 7D 00; in big-endian order it is FE FF
    // 00 7B 00 7D.
    std::string out;
    if (with_mark) out += little_endian ? "\xFF\xFE" : "\xFE\xFF";
    for (char c : ascii) {
        if (little_endian) {
            out += c;
            out += '\0';
        } else {
            out += '\0';
            out += c;
        }
    }
    return out;
}

// The smallest good request, with id 1. Cases append to it, prefix it or change a byte of it, and
// those that still pass expect a result for 1.
const std::string PING = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// A request with id 1 of `method` whose params are the raw JSON text given.
std::string with_params(std::string_view method, std::string_view params) {
    // Splices the text in without parsing or escaping it, so the params can be broken JSON or
    // bytes that are not UTF-8. With "ping" and [1] it gives
    // {"jsonrpc":"2.0","id":1,"method":"ping","params":[1]}.
    return R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":)" +
           std::string(params) + "}";
}

std::string call_with(std::string_view params) { return with_params("tools/call", params); }

// After a hostile body, the server must still answer a request of the session the body was sent
// in, and open a new session.
void expect_still_serving(const std::string& token, const std::string& session, const std::string& label) {
    // A body can do harm that shows only afterwards, so this runs after each hostile request. It
    // uses the same session on purpose, since a session stuck on the earlier body would not show
    // up in a new one.
    const std::vector<Json> pong = sse_messages(ping(token, session).body);
    // Checks the number of messages first because pong[0] must not be read from an empty list. A
    // message without a result gives null here, which is not equal to the empty object expected.
    EXPECT_TRUE(pong.size() == 1 && pong[0].value("result", Json()) == Json::object())
        << label << ": the session no longer answers";
    EXPECT_EQ(open_session(token).id.size(), 36u) << label << ": no new session opens";
}

// Sends `head` and then `body_bytes` bytes of filler, as chunks when `chunked`, reading all the
// while; it stops sending once the server has answered or closed. What came back until it closed.
test::RawResponse send_oversized(const std::string& head, std::size_t body_bytes, bool chunked) {
    // Uses a socket of its own because the server may answer before the body is complete. A client
    // that first sent everything and only then read could block on a full send buffer or lose the
    // answer.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(test::native_server().port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0) return {};
    // The descriptor is closed on this path too, since the close at the end of the function is not
    // reached.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    // The bytes waiting to be sent, beginning with the head. The next piece is made only when this
    // is empty, so partial sends do not mix up the order.
    std::string pending = head;
    // One block of 64 KiB is reused, so the whole body is never held in memory: 50 MiB go out as
    // 800 pieces.
    const std::string filler(64 * 1024, 'x');
    std::size_t left = body_bytes;
    std::string received;
    bool sending = true;
    // Set once the closing chunk has been queued, so that it is sent a single time.
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        // Chooses what to send next: another piece of filler while any is left, then the closing
        // chunk if the body is chunked, and after that nothing more. From then on the loop only
        // reads.
        if (sending && pending.empty()) {
            if (left > 0) {
                const std::size_t size = std::min(left, filler.size());
                left -= size;
                if (chunked) {
                    char prefix[32];
                    // A chunk starts with its size in hexadecimal: a full piece of 65536 bytes
                    // goes out as 10000, a line break, the data and another line break.
                    std::snprintf(prefix, sizeof prefix, "%zx\r\n", size);
                    pending = prefix + filler.substr(0, size) + "\r\n";
                } else {
                    pending = filler.substr(0, size);
                }
            } else if (chunked && !ended) {
                pending = "0\r\n\r\n";
                ended = true;
            } else {
                sending = false;
            }
        }
        // Asks for writability only while there is something to send. An idle socket is nearly
        // always writable, so asking after that would make poll return at once and the loop spin.
        pollfd ready{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        // Waits a second at most. A timeout leaves revents at zero, so neither branch runs and the
        // loop comes back to the deadline check.
        if (::poll(&ready, 1, 1000) < 0) break;
        // Reading comes before sending, so an early refusal is seen even while the socket could
        // take more data. Hang-ups and errors go this way too, where recv reports them.
        if (ready.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[8192];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // Zero means that the server closed the connection and a negative value that it
            // failed, for instance by a reset. Either way, what arrived before is kept and used
            // below.
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
            // The first bytes of an answer end the upload, even in the middle of a chunk; the loop
            // goes on reading until the connection closes.
            sending = false;
        } else if (sending && (ready.revents & POLLOUT)) {
            // MSG_NOSIGNAL keeps a connection closed by the server from ending the test process
            // with SIGPIPE. MSG_DONTWAIT makes send take only what fits, so the loop gets back to
            // reading.
            const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            // A failed send stops the upload but not the loop, because the answer may already have
            // arrived and still has to be read. EAGAIN only means that the buffer is full, and the
            // piece is tried again.
            if (n < 0 && errno != EAGAIN) sending = false;
            if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    test::RawResponse response;
    // Without a blank line in the received text, find gives npos and the whole of it is taken as
    // the head.
    response.head = received.substr(0, received.find("\r\n\r\n"));
    // The status code follows the nine characters of "HTTP/1.1 ", and atoi stops at the space
    // behind it. Anything that does not begin like this leaves the status at its default.
    if (received.rfind("HTTP/1.1 ", 0) == 0) response.status = std::atoi(received.c_str() + 9);
    return response;
}

// Sends a long table of bodies into two sessions that live through the whole test, and after each
// one checks that the server still serves. Damage that adds up over several bodies therefore shows
// as well as damage done by a single one.
TEST(HostileRequests, EveryMcpBodyIsAnsweredOnItsOwnAndTheServerGoesOn) {
    const std::string token = mint();
    const RawSession single = open_session(token);
    // A session of the revision with batches; `single` gets the default revision, where an array
    // is an invalid request as a whole.
    const RawSession batches = open_session(token, "2025-03-26");
    ASSERT_EQ(batches.initialize_result["protocolVersion"], "2025-03-26");

    // Where a body is sent. NoSession leaves the session header out, as a client does when it
    // starts with initialize.
    enum class In { Session, BatchSession, NoSession };
    struct Case {
        std::string name;
        std::string body;
        In in;
        int status;
        // The answers expected, in order. Notifications and responses get none, so their cases
        // have an empty list and the status 202.
        std::vector<Answered> answers;
    };
    // Has a null id even where the text holds "id":1, because an id is not taken from text that
    // failed to parse.
    const std::vector<Answered> parse_error = {error_for(-32700)};
    const std::vector<Answered> invalid_request = {error_for(-32600)};
    // Names id 1, unlike the two above: here the message itself was read, and only its params were
    // wrong.
    const std::vector<Answered> invalid_params = {error_for(-32602, 1)};
    // Stands for any success under id 1. It is also used for tool calls and for initialize, since
    // the content of a result is not compared.
    const std::vector<Answered> pong = {result_for(1)};
    // The status tells who refused. Text that does not parse, or is no JSON-RPC message, gets 400
    // from the transport; in a session, a wrong method or wrong params give a 200 whose stream
    // holds the error. An initialize with bad params and no session gets 400, as no session exists
    // to answer in. Strings with a NUL are built with an explicit length, because a plain literal
    // would end there.
    std::vector<Case> cases = {
        // Texts no JSON reader takes.
        {"an empty body", "", In::Session, 400, parse_error},
        {"white space alone", " \n\t", In::Session, 400, parse_error},
        {"an unclosed object", "{", In::Session, 400, parse_error},
        {"a key without a value", R"({"jsonrpc"})", In::Session, 400, parse_error},
        {"a trailing comma", R"({"jsonrpc":"2.0","id":1,"method":"ping",})", In::Session, 400, parse_error},
        {"single quotes", "{'jsonrpc':'2.0','id':1,'method':'ping'}", In::Session, 400, parse_error},
        {"a comment", "/**/" + PING, In::Session, 400, parse_error},
        {"a leading zero", R"({"jsonrpc":"2.0","id":01,"method":"ping"})", In::Session, 400, parse_error},
        {"NaN", R"({"jsonrpc":"2.0","id":NaN,"method":"ping"})", In::Session, 400, parse_error},
        {"an unknown escape", R"({"jsonrpc":"2.0","id":1,"method":"p\xng"})", In::Session, 400, parse_error},
        {"a short unicode escape", R"({"jsonrpc":"2.0","id":1,"method":"p\u12"})", In::Session, 400,
         parse_error},
        {"a raw control character", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"pi\x01ng\"}", In::Session,
         400, parse_error},
        {"a number past every double", with_params("ping", R"({"n":1e400})"), In::Session, 400, parse_error},
        {"two messages", PING + PING, In::Session, 400, parse_error},
        {"trailing text", PING + "x", In::Session, 400, parse_error},
        {"a raw NUL inside a string", std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"pi\0ng\"}", 41),
         In::Session, 400, parse_error},
        {"a raw NUL after the message", PING + std::string(1, '\0'), In::Session, 400, parse_error},
        {"UTF-16LE with its mark", utf16(PING, true, true), In::Session, 400, parse_error},
        {"UTF-16BE with its mark", utf16(PING, false, true), In::Session, 400, parse_error},
        {"UTF-16LE without a mark", utf16(PING, true, false), In::Session, 400, parse_error},
        // A reader may skip a UTF-8 byte-order mark, and this one does.
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + PING, In::Session, 200, pong},
        // Escapes of surrogates that make no character.
        {"a lone high surrogate", with_params("ping", R"({"a":"\uD800"})"), In::Session, 400, parse_error},
        {"a lone low surrogate", with_params("ping", R"({"a":"\uDC00"})"), In::Session, 400, parse_error},
        {"surrogates in the wrong order", with_params("ping", R"({"a":"\uDC00\uD800"})"), In::Session, 400,
         parse_error},
        {"a high surrogate before a letter", with_params("ping", R"({"a":"\uD800\u0041"})"), In::Session, 400,
         parse_error},
        // Bytes that are not UTF-8, inside a string.
        {"a byte no UTF-8 text holds", with_params("ping", "{\"a\":\"\xFA\"}"), In::Session, 400,
         parse_error},
        {"a lead byte alone", with_params("ping", "{\"a\":\"\xC3\"}"), In::Session, 400, parse_error},
        {"a three-byte sequence cut short", with_params("ping", "{\"a\":\"\xE2\x82\"}"), In::Session, 400,
         parse_error},
        {"a four-byte sequence cut short", with_params("ping", "{\"a\":\"\xF0\x9F\x98\"}"), In::Session, 400,
         parse_error},
        {"an overlong slash", with_params("ping", "{\"a\":\"\xC0\xAF\"}"), In::Session, 400, parse_error},
        {"an encoded surrogate", with_params("ping", "{\"a\":\"\xED\xA0\x80\"}"), In::Session, 400,
         parse_error},
        {"a code point past U+10FFFF", with_params("ping", "{\"a\":\"\xF4\x90\x80\x80\"}"), In::Session, 400,
         parse_error},
        {"a continuation byte alone", with_params("ping", "{\"a\":\"\x80\"}"), In::Session, 400, parse_error},
        {"a bad byte in a key", with_params("ping", "{\"a\xFA\":1}"), In::Session, 400, parse_error},
        // Syntax errors at a character of several bytes: the reader's excerpt ends inside it.
        {"a syntax error at an e-acute", with_params("ping", "\xC3\xA9"), In::Session, 400, parse_error},
        {"a syntax error at an emoji", with_params("ping", "\xF0\x9F\x98\x80"), In::Session, 400,
         parse_error},
        {"a syntax error at a long run of e-acutes",
         with_params("ping",
                     [] {
                         std::string run;
                         // Two bytes each, so the run is 400 bytes long. An excerpt of it that is
                         // cut by bytes can end in the middle of a character.
                         for (int i = 0; i < 200; ++i) run += "\xC3\xA9";
                         return run;
                     }()),
         In::Session, 400, parse_error},
        {"an e-acute in place of a colon", "{\"jsonrpc\"\xC3\xA9\"2.0\"}", In::Session, 400, parse_error},
        {"an e-acute after the message", PING + "\xC3\xA9", In::Session, 400, parse_error},
        {"a string cut off after an e-acute", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\xC3\xA9",
         In::Session, 400, parse_error},
        // Nesting past the reader's bound, inside the message and as the whole text.
        {"params 300 levels deep", with_params("ping", R"({"a":)" + nested(300) + "}"), In::Session, 400,
         parse_error},
        {"params 100,000 levels deep", with_params("ping", R"({"a":)" + nested(100000) + "}"), In::Session,
         400, parse_error},
        {"objects 300 levels deep",
         [] {
             std::string text;
             // Each round opens one object under the key "a". With the 1 inside and 300 closing
             // braces the text is complete, so its depth is the only thing wrong with it.
             for (int i = 0; i < 300; ++i) text += R"({"a":)";
             return text + "1" + std::string(300, '}');
         }(),
         In::Session, 400, parse_error},
        {"a text 100,000 levels deep", nested(100000), In::Session, 400, parse_error},
        {"params 200 levels deep", with_params("ping", R"({"a":)" + nested(200) + "}"), In::Session, 200,
         pong},
        {"a megabyte of params", with_params("ping", R"({"a":")" + std::string(1 << 20, 'x') + R"("})"),
         In::Session, 200, pong},

        // Values that are no JSON-RPC 2.0 message, member by member.
        {"a number", "1", In::Session, 400, invalid_request},
        {"a string", R"("ping")", In::Session, 400, invalid_request},
        {"null", "null", In::Session, 400, invalid_request},
        {"no jsonrpc", R"({"id":1,"method":"ping"})", In::Session, 400, invalid_request},
        {"jsonrpc a number", R"({"jsonrpc":2.0,"id":1,"method":"ping"})", In::Session, 400, invalid_request},
        {"jsonrpc of another version", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", In::Session, 400,
         invalid_request},
        {"jsonrpc null", R"({"jsonrpc":null,"id":1,"method":"ping"})", In::Session, 400, invalid_request},
        {"jsonrpc an object", R"({"jsonrpc":{},"id":1,"method":"ping"})", In::Session, 400, invalid_request},
        {"method a number", R"({"jsonrpc":"2.0","id":1,"method":1})", In::Session, 400, invalid_request},
        {"method null", R"({"jsonrpc":"2.0","id":1,"method":null})", In::Session, 400, invalid_request},
        {"method an array", R"({"jsonrpc":"2.0","id":1,"method":["ping"]})", In::Session, 400,
         invalid_request},
        {"an id past every integer", R"({"jsonrpc":"2.0","id":100000000000000000000000,"method":"ping"})",
         In::Session, 400, invalid_request},
        {"an id of a string",
         R"({"jsonrpc":"2.0","id":"x","method":"ping"})",
         In::Session,
         200,
         {result_for("x")}},
        {"an id of a string with an e-acute",
         "{\"jsonrpc\":\"2.0\",\"id\":\"\xC3\xA9\",\"method\":\"ping\"}",
         In::Session,
         200,
         {result_for("\xC3\xA9")}},
        {"a negative id", R"({"jsonrpc":"2.0","id":-1,"method":"ping"})", In::Session, 200, {result_for(-1)}},
        {"an empty method",
         R"({"jsonrpc":"2.0","id":1,"method":""})",
         In::Session,
         200,
         {error_for(-32601, 1)}},
        {"a method in capitals",
         R"({"jsonrpc":"2.0","id":1,"method":"PING"})",
         In::Session,
         200,
         {error_for(-32601, 1)}},

        // Params of every type but an object, for every method.
        {"ping with params a string", with_params("ping", R"("x")"), In::Session, 200, invalid_params},
        {"ping with params a number", with_params("ping", "1"), In::Session, 200, invalid_params},
        {"ping with params a boolean", with_params("ping", "true"), In::Session, 200, invalid_params},
        {"ping with params an array", with_params("ping", "[1]"), In::Session, 200, invalid_params},
        {"ping with params null", with_params("ping", "null"), In::Session, 200, invalid_params},
        {"tools/list with params a string", with_params("tools/list", R"("x")"), In::Session, 200,
         invalid_params},
        {"tools/call with params an array", call_with(R"(["generate_ulid"])"), In::Session, 200,
         invalid_params},
        {"initialize again with params a string", with_params("initialize", R"("x")"), In::Session, 200,
         invalid_params},
        {"an unknown method with params a string", with_params("nothing/here", R"("x")"), In::Session, 200,
         invalid_params},
        // The members of a tool call.
        {"tools/call without a name", call_with("{}"), In::Session, 200, invalid_params},
        {"tools/call with a name of a number", call_with(R"({"name":1})"), In::Session, 200, invalid_params},
        {"tools/call with a name of null", call_with(R"({"name":null})"), In::Session, 200, invalid_params},
        {"tools/call with a name of an object", call_with(R"({"name":{}})"), In::Session, 200,
         invalid_params},
        {"tools/call with an empty name", call_with(R"({"name":""})"), In::Session, 200, invalid_params},
        {"tools/call with an unknown name of an e-acute", call_with("{\"name\":\"\xC3\xA9\"}"), In::Session,
         200, invalid_params},
        {"tools/call with arguments a number", call_with(R"({"name":"generate_ulid","arguments":1})"),
         In::Session, 200, invalid_params},
        {"tools/call with arguments a string", call_with(R"({"name":"generate_ulid","arguments":"x"})"),
         In::Session, 200, invalid_params},
        {"tools/call with arguments a boolean", call_with(R"({"name":"generate_ulid","arguments":true})"),
         In::Session, 200, invalid_params},
        {"tools/call with arguments null", call_with(R"({"name":"generate_ulid","arguments":null})"),
         In::Session, 200, pong},

        // Notifications and responses are never answered, whatever they hold.
        {"initialized with params a string",
         R"({"jsonrpc":"2.0","method":"notifications/initialized","params":"x"})",
         In::Session,
         202,
         {}},
        {"cancelled with params an array",
         R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":[1]})",
         In::Session,
         202,
         {}},
        {"cancelled with a requestId of an object",
         R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":{}}})",
         In::Session,
         202,
         {}},
        {"a response whose result is a string",
         R"({"jsonrpc":"2.0","id":"s1","result":"x"})",
         In::Session,
         202,
         {}},
        {"a response whose error is a number",
         R"({"jsonrpc":"2.0","id":"s1","error":5})",
         In::Session,
         202,
         {}},

        // A new session's initialize.
        {"initialize with params a string", with_params("initialize", R"("x")"), In::NoSession, 400,
         invalid_params},
        {"initialize with params null", with_params("initialize", "null"), In::NoSession, 400,
         invalid_params},
        {"initialize with a protocolVersion of a number",
         with_params("initialize", R"({"protocolVersion":1})"), In::NoSession, 200, pong},
        {"initialize with a protocolVersion of an object",
         with_params("initialize", R"({"protocolVersion":{}})"), In::NoSession, 200, pong},
        {"initialize as a notification",
         R"({"jsonrpc":"2.0","method":"initialize"})",
         In::NoSession,
         400,
         {error_for(-32000)}},
        {"a bad byte before a new session", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\xFA\"}",
         In::NoSession, 400, parse_error},

        // Batches, in the revision that has them: each element is answered on its own.
        {"a batch of numbers", "[1,2]", In::BatchSession, 200, {error_for(-32600), error_for(-32600)}},
        {"a batch of an empty array", "[[]]", In::BatchSession, 200, invalid_request},
        {"a batch with params of a string",
         "[" + with_params("ping", R"("x")") + "," + PING + "]",
         In::BatchSession,
         200,
         {error_for(-32602, 1), result_for(1)}},
        {"a batch with a tool call without a name", "[" + call_with(R"({"name":5})") + "]", In::BatchSession,
         200, invalid_params},
        {"a batch with a notification of params a string",
         R"([{"jsonrpc":"2.0","method":"notifications/initialized","params":"x"},)" + PING + "]",
         In::BatchSession, 200, pong},
        {"a batch with a bad byte", "[" + with_params("ping", "{\"a\":\"\xFA\"}") + "]", In::BatchSession,
         400, parse_error},
        {"a batch 300 levels deep", nested(300), In::BatchSession, 400, parse_error},
    };
    // A byte that is not UTF-8 in place of each byte of a good request in turn: inside a string
    // and between the tokens alike.
    for (std::size_t at = 0; at < PING.size(); ++at) {
        // A new copy for each position, so a body has only one bad byte. The request is 40 bytes
        // long, which adds 40 cases to the table.
        std::string body = PING;
        body[at] = '\xFA';
        cases.push_back({"0xFA at byte " + std::to_string(at), body, In::Session, 400, parse_error});
    }

    for (const Case& c : cases) {
        std::vector<std::string> headers = {bearer(token), "Content-Type: application/json",
                                            "Accept: application/json, text/event-stream"};
        // A case without a session still gets an id here, that of the single session: it is not
        // sent with the body, but the check after the case uses it.
        const std::string& session = c.in == In::BatchSession ? batches.id : single.id;
        if (c.in != In::NoSession) headers.push_back("Mcp-Session-Id: " + session);
        const test::RawResponse response = raw_http(http_request("POST", "/mcp", headers, c.body));
        EXPECT_EQ(response.status, c.status) << c.name << ": " << response.head;
        // The vectors are compared whole, so an answer too many, one missing or a changed order
        // fails. The body is cut to 400 bytes in the message to keep the log readable.
        EXPECT_EQ(answers_of(response), c.answers) << c.name << ": " << response.body.substr(0, 400);
        expect_still_serving(token, session, c.name);
    }
}

// Headers the transport reads, holding bytes that are not UTF-8 or far more of them than any
// value needs: the refusal quoting one is valid JSON and bounded, and the server goes on.
TEST(HostileRequests, HeadersWithBytesThatAreNotUtf8AreRefusedInValidJson) {
    const std::string token = mint();
    const RawSession session = open_session(token);
    struct Case {
        const char* name;
        std::string header;
        int status;
        int code;
    };
    // The bad session id is answered like any unknown one, with 404 and -32001, while a bad
    // protocol version is a 400 with -32000. The long value shows whether the text quoted in the
    // refusal is limited.
    const Case cases[] = {
        {"a session id with a bad byte", "Mcp-Session-Id: \xFA\xC3", 404, -32001},
        {"a protocol version with a bad byte", "MCP-Protocol-Version: 2025-\xFA\xC3", 400, -32000},
        {"a protocol version cut inside a character", "MCP-Protocol-Version: 2025-\xE2\x82", 400, -32000},
        {"a protocol version of 40,000 bytes", "MCP-Protocol-Version: " + std::string(40000, 'v'), 400,
         -32000},
    };
    for (const Case& c : cases) {
        std::vector<std::string> headers = {bearer(token), c.header};
        // The case that tests the session id brings its own header. Adding the good one as well
        // would send the header twice, and the case would no longer be about the bad value alone.
        if (c.header.rfind("Mcp-Session-Id", 0) != 0) headers.push_back("Mcp-Session-Id: " + session.id);
        const test::RawResponse response = raw_http(http_request("POST", "/mcp", headers, PING));
        EXPECT_EQ(response.status, c.status) << c.name;
        // The id is null although the body is a good request with id 1: the headers are refused
        // without an answer to the request itself. Reading the answer also parses it, so bad bytes
        // copied into the refusal would fail here.
        EXPECT_EQ(answers_of(response), std::vector<Answered>{error_for(c.code)}) << c.name;
        // A refusal that repeated the 40,000-byte value in full would be larger than these 20,480
        // bytes.
        EXPECT_LE(response.body.size(), 20u * 1024) << c.name;
        expect_still_serving(token, session.id, c.name);
    }
}

// The gate reads a body that is no JSON object as one without any key: each is answered with a
// hook reply, and the next request of either route is answered too.
TEST(HostileRequests, EveryApprovalBodyIsAnsweredWithAHookReply) {
    const std::string token = mint();
    const RawSession session = open_session(token);
    // Goes from bytes that do not parse, through nesting and members named twice, to valid JSON
    // whose members have the wrong types.
    const std::string bodies[] = {
        "",
        "{",
        "\xFA",
        "{\"tool_name\":\"\xFA\"}",
        "{\"tool_name\":\"Read\",\"tool_input\":{\"file_path\":\"\xC3\"}}",
        "{\"tool_name\":\xC3\xA9}",
        utf16(R"({"tool_name":"Read"})", true, true),
        std::string("{\"tool_name\":\"Re\0ad\"}", 20),
        R"({"tool_name":"Read","tool_input":{"file_path":"\uD800"}})",
        R"({"tool_name":"Read"} trailing)",
        R"({"tool_name":"Read","tool_name":"Read"})",
        nested(300),
        nested(100000),
        R"({"tool_name":"Read","tool_input":)" + nested(300) + "}",
        "[]",
        "5",
        R"({"tool_name":1})",
        R"({"tool_name":null,"tool_input":"x"})",
        R"({"tool_name":["Read"],"permission_mode":1,"tool_use_id":{}})",
        R"({"tool_name":"Read","tool_input":[1],"permission_mode":[],"tool_use_id":5})",
        R"({"tool_name":"Read","tool_input":{"file_path":1}})",
    };
    for (const std::string& body : bodies) {
        // The bodies hold bytes that are not UTF-8, and by default dump throws on those. The
        // replace handler puts U+FFFD in their place, and the cut to 80 characters keeps the
        // deeply nested bodies out of the log.
        const std::string label =
            Json(body).dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 80);
        const test::RawResponse approve =
            raw_http(http_request("POST", "/agent-approve", {bearer(token)}, body));
        // Stops the test at the first other status, since the body of such an answer need not be
        // the JSON that the next lines read.
        ASSERT_EQ(approve.status, 200) << label;
        const Json reply = Json::parse(approve.body);
        EXPECT_EQ(reply["hookSpecificOutput"]["hookEventName"], "PreToolUse") << label;
        EXPECT_EQ(reply["hookSpecificOutput"]["permissionDecision"], "allow") << label;
        // A plain request to the same route straight after the hostile one; the call that follows
        // does the same for the MCP route.
        EXPECT_EQ(raw_http(http_request("POST", "/agent-approve", {bearer(token)}, "{}")).status, 200)
            << label;
        expect_still_serving(token, session.id, label);
    }
}

// A body past the limit is refused once its size shows, whether declared or sent in chunks; the
// connection closes, and the next one is served.
TEST(HostileRequests, AFiftyMegabyteBodyIsRefusedAndTheNextConnectionServed) {
    const std::string token = mint();
    const RawSession session = open_session(token);
    constexpr std::size_t FIFTY_MB = 50u * 1024 * 1024;
    // Each route is tried with a declared and with a chunked body, four uploads in all, because
    // both ways must run into the limit on both routes.
    for (const char* path : {"/mcp", "/agent-approve"}) {
        for (bool chunked : {false, true}) {
            std::string head = std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                               bearer(token) + "\r\nMcp-Session-Id: " + session.id +
                               "\r\nContent-Type: application/json\r\n";
            // With Content-Length the server knows the size from the head alone. A chunked body
            // does not announce its total, so there the limit can only be noticed while the bytes
            // come in.
            head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                            : "Content-Length: " + std::to_string(FIFTY_MB) + "\r\n\r\n";
            const std::string label = std::string(path) + (chunked ? " in chunks" : " declared");
            EXPECT_EQ(send_oversized(head, FIFTY_MB, chunked).status, 413) << label;
            expect_still_serving(token, session.id, label);
        }
    }
}

// Runs in the death test's own process, so that no listing of another test sees its tools: tools
// that fail in every way a request's handling can, each called in turn and followed by a good
// request. Gives what went wrong, or nothing.
std::string misbehaving_tools_fail_alone() {
    // Makes a Route with an empty description and the schema for no arguments, so the handlers
    // below differ only in how they fail.
    const auto tool = [](const char* name, ToolHandler handler) {
        return Route{ToolDescriptor{name, "", empty_input_schema(), false}, std::move(handler)};
    };
    // Comes before the first use of native_server in this process, which mint makes below, so the
    // tools are registered before this function sends any request.
    register_tools([&](ToolRouter& router) {
        router.add(tool("error_of_bad_bytes", [](const PelkoTools&, ToolCall, Done done) {
            done(ToolError{INTERNAL_ERROR, "bad \xFA\xC3 bytes"});
        }));
        router.add(tool("error_of_bad_bytes_later", [](const PelkoTools&, ToolCall, Done done) {
            // The lambda copies `done`, because the handler returns and its parameters are gone
            // before the detached thread may run. The error then reaches the server from another
            // thread and outside any catch around the handler.
            std::thread([done] { done(ToolError{INTERNAL_ERROR, "bad \xFA\xC3 bytes"}); }).detach();
        }));
        router.add(tool("result_of_bad_bytes", [](const PelkoTools&, ToolCall, Done done) {
            done(ToolResult{"bad \xFA\xC3 bytes"});
        }));
        // The answer has already been given when the exception leaves the handler. The first
        // answer has to stand, so the client sees "answered" and no error message after it.
        router.add(tool("throws_after_answering", [](const PelkoTools&, ToolCall, Done done) {
            done(ToolResult{"answered"});
            throw std::runtime_error("thrown after the answer");
        }));
        // The second call must have no effect: the client gets one message with "first" in it.
        router.add(tool("answers_twice", [](const PelkoTools&, ToolCall, Done done) {
            done(ToolResult{"first"});
            done(ToolResult{"second"});
        }));
        // An int is not a std::exception, so a handler that catches only those would let it
        // through. There is no text to pass on, and the answer says "Internal error".
        router.add(tool("throws_no_exception", [](const PelkoTools&, ToolCall, Done) { throw 42; }));
        // Here the exception has a text, which becomes the error's message, and its bad bytes must
        // be replaced before it is written as JSON.
        router.add(tool("throws_bad_bytes", [](const PelkoTools&, ToolCall, Done) {
            throw std::runtime_error("thrown \xFA\xC3");
        }));
    });
    const std::string token = mint();
    const RawSession session = open_session(token);
    struct Case {
        const char* tool;
        // The text of the answer's content, or of its error's message.
        std::string text;
        // Tells where the text is looked for: in the error's message when true, in the first
        // content item of the result when false.
        bool error;
    };
    // Each of the two bad bytes becomes one U+FFFD, which is EF BF BD in UTF-8: FA can never occur
    // in UTF-8, and C3 needs a second byte but is followed by a space.
    const std::string mended = "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes";
    const Case cases[] = {
        {"error_of_bad_bytes", mended, true},
        {"error_of_bad_bytes_later", mended, true},
        {"result_of_bad_bytes", mended, false},
        {"throws_after_answering", "answered", false},
        {"answers_twice", "first", false},
        {"throws_no_exception", "Internal error", true},
        {"throws_bad_bytes", "thrown \xEF\xBF\xBD\xEF\xBF\xBD", true},
    };
    // Problems are gathered as text and not as GoogleTest failures, since this runs in the child
    // process and only its exit code and error output reach the parent.
    std::string failed;
    for (const Case& c : cases) {
        const test::RawResponse response = post_in(token, session.id,
                                                   Json{{"jsonrpc", "2.0"},
                                                        {"id", c.tool},
                                                        {"method", "tools/call"},
                                                        {"params", {{"name", c.tool}}}});
        std::vector<Json> messages;
        try {
            // Parsing throws when the answer is not JSON, for example when bad bytes were passed
            // on. It is caught here, so the remaining tools are still tried.
            messages = sse_messages(response.body);
        } catch (const std::exception& e) {
            failed += std::string(c.tool) + ": an answer that is not JSON: " + e.what() + "\n";
            continue;
        }
        // Any number of messages other than one gives null, which matches none of the expected
        // texts. This is how a second answer from one call would be noticed.
        const Json text = messages.size() != 1 ? Json()
                          : c.error            ? messages[0]["error"].value("message", Json())
                                               : messages[0]["result"]["content"][0].value("text", Json());
        if (text != c.text)
            failed += std::string(c.tool) + ": answered " + response.body.substr(0, 300) + "\n";
        // Sent after each tool to the same session, as the failure of one call must not end the
        // session it was made in.
        const std::vector<Json> pong = sse_messages(ping(token, session.id).body);
        // A server that stopped answering would only make each later case wait out its time.
        if (pong.size() != 1 || pong[0].value("result", Json()) != Json::object())
            return failed + c.tool + ": the session no longer answers\n";
        if (open_session(token).id.size() != 36u) failed += std::string(c.tool) + ": no new session opens\n";
    }
    // Empty when each tool failed on its own, which the caller turns into exit code 0.
    return failed;
}

TEST(HostileRequestsDeathTest, AToolThatFailsInAnyWayFailsOnlyItsOwnRequest) {
    // In this style the child starts the test binary again and runs only this test, so it begins
    // without the parent's server, and the tools it registers stay out of the parent's list.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern matches any error output, so the exit code alone decides. The collected
    // text is written to stderr because GoogleTest prints what the child wrote there when the
    // expectation fails.
    EXPECT_EXIT(
        {
            const std::string failed = misbehaving_tools_fail_alone();
            std::fputs(failed.c_str(), stderr);
            std::_Exit(failed.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pelko::mcp_native
