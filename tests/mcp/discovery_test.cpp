/*
 * Checks how errors from tool servers are worded and classed, how request headers are vetted, and
 * what a probe of a stored server answers and leaves on its row. The first three tests need no
 * database: they call the text helpers directly and list tools against a fake HTTP server. The
 * fixture tests insert a workspace and a server row, run probe by the row's id, then compare its
 * answer with what SQL reads back. The last test plays the same scripted answers over stdio and
 * over HTTP, since the two transports word their failures differently.
 */
#include "mcp/discovery.hpp"

#include <gtest/gtest.h>

#include <array>

#include "scripted_server.hpp"
#include "support/env.hpp"
#include "support/errors.hpp"
#include "support/fake_http.hpp"
#include "support/pg.hpp"
#include "util/unicode.hpp"

namespace pelko::mcp_discovery {
namespace {

namespace fs = std::filesystem;

constexpr const char* ADVICE =
    "The server requires authorization. Use Connect to sign in, or add an API key header.";

// A tag with its closing bracket is cut out and the text around it kept; one whose bracket is
// missing takes the rest of the text with it, so "launching: [mcp_client::stdio cut here" ends at
// "launching:". Runs of white space, the no-break and em spaces included, become one space. The
// tagged "Auth required" message is replaced whole by the advice, while the lower-case sentence
// stays as it is.
TEST(ToolDiscovery, ErrorTextsLoseTheClientsTagsAndExtraSpace) {
    const std::pair<std::string, std::string> cases[] = {
        {"listing tools: [mcp_client::stdio] the server   closed\n its connection",
         "listing tools: the server closed its connection"},
        {"  a [mcp_client::http] b [mcp_client::session] c  ", "a b c"},
        {"launching: [mcp_client::stdio cut here", "launching:"},
        {"a [other::tag] stays", "a [other::tag] stays"},
        {"a\u00a0\u2003b", "a b"},
        {"MCP handshake with the endpoint: [mcp_client::http] Auth required: the server answered 401",
         ADVICE},
        {"auth required, in lower case", "auth required, in lower case"},
        {"", ""},
    };
    for (const auto& [raw, shown] : cases) EXPECT_EQ(sanitize_error(raw), shown) << raw;
}

// The signs are "auth required" and "unauthorized" in whatever case, and the digits 401 anywhere
// in the text. That is why the connection error for port 4010 counts as a demand for credentials:
// 4010 contains 401. "authorization failed" holds none of the three.
TEST(ToolDiscovery, CredentialsAreAskedForByAnyOfThreeSigns) {
    const std::pair<std::string, bool> cases[] = {
        {"[mcp_client::http] Auth required: the server answered 401 Unauthorized", true},
        {"AUTH REQUIRED", true},
        {"the server said Unauthorized", true},
        {"error sending request for url (http://127.0.0.1:4010/mcp)", true},
        {"HTTP 401", true},
        {"timed out after 60s waiting for the server", false},
        {"authorization failed", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_auth_required(text), expected) << text;
}

TEST(ToolDiscovery, HeadersAreCheckedBeforeAnythingIsSentAndALaterNameWins) {
    struct Case {
        std::vector<mcp::HttpHeader> headers;
        std::string outcome;
    };
    // The outcome of a header list that passes the checks: the request goes out and meets the 404.
    const std::string refused =
        "MCP handshake with the endpoint: [mcp_client::http] the server answered 404 Not Found";
    // The explicit length 3 keeps the zero byte in the value; built from the bare literal, the
    // string would end after "a" and be valid. In the "Bad Name" case a good header comes first,
    // so the zero request count shows that the whole list is checked before sending.
    const Case cases[] = {
        {{{"X-Note", "", "one\ntwo"}}, "invalid header value"},
        {{{"X-Note", "", "one\rtwo"}}, "invalid header value"},
        {{{"X-Note", "", std::string("a\0b", 3)}}, "invalid header value"},
        {{{"X-Note", "", "a\x7f"}}, "invalid header value"},
        {{{"X-Fine", "", "ok"}, {"Bad Name", "", "v"}}, "invalid header name"},
        {{{"", "", "v"}}, "invalid header name"},
        // Tabs and bytes from 0x80 up are allowed; the fake server answers 404 to everything.
        {{{"X-Note", "", "tab\there caf\xc3\xa9"}}, refused},
    };
    // A new server for each case starts the request count at zero.
    for (const Case& c : cases) {
        test::FakeHttp http;
        const mcp::McpServerSpec spec = mcp::HttpServer{"s", http.base_url() + "/mcp", c.headers, {}};
        std::string outcome;
        // If list_tools returned normally, outcome would stay empty and match no case, so a
        // missing exception fails the comparison below.
        try {
            list_tools(spec, std::chrono::seconds(10));
        } catch (const std::exception& e) {
            outcome = full_message(e);
        }
        EXPECT_EQ(outcome, c.outcome) << c.headers.back().name;
        // One request for the refused handshake also shows that nothing more is sent after the
        // 404.
        EXPECT_EQ(http.requests().size(), c.outcome == refused ? 1u : 0u) << c.headers.back().name;
    }

    // The two names differ in case alone, and HTTP header names ignore case, so they are one
    // header given twice.
    test::FakeHttp http;
    const mcp::McpServerSpec twice =
        mcp::HttpServer{"s", http.base_url() + "/mcp", {{"X-Key", "", "first"}, {"x-key", "", "second"}}, {}};
    // The 404 makes the call throw; what matters here is the request recorded before that.
    EXPECT_THROW(list_tools(twice, std::chrono::seconds(10)), Error);
    // The requests are a copy: held here, as a loop over a member of the copy would outlive it.
    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::string> sent;
    for (const auto& [name, value] : requests[0].headers)
        if (name == "x-key") sent.push_back(value);
    // Comparing the whole list also rules out that both values were sent side by side.
    EXPECT_EQ(sent, std::vector<std::string>{"second"});
}

// A fresh database and a development secrets file under a home of the test's own.
struct Discovery : ::testing::Test {
    // Members are built in this order and destroyed in reverse: home must exist before home_env
    // points HOME at it, and the pool closes before the variables are put back.
    fs::path home = test::temp_dir("mcp-discovery");
    test::ScopedEnv home_env{"HOME", home.c_str()};
    test::ScopedEnv gate_env{"PELKO_UNSAFE_ENV", "1"};
    test::ScopedEnv store_env{"PELKO_SESSION_STORE", "file"};
    db::Pool pool = db::connect(test::fresh_database_url("mcp_discovery"));

    // Gives the first column of the first row. An SQL null reads as "<null>", so it can't be
    // mistaken for an empty string.
    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }
};

TEST_F(Discovery, AServerThatCannotBeResolvedFailsTheCommandAndLeavesItsRowAlone) {
    const std::string workspace =
        scalar(R"(insert into workspaces (name, root_path) values ('W', '/w/W') returning id)");
    // The row has neither command nor url, while its tools and status are filled in so that a
    // stray write would show.
    const std::string id = scalar(
        R"(insert into mcp_servers (workspace_id, type, name, slug, tools, last_status)
           values ($1, 'local_stdio', 'Empty', 'empty', '[{"name":"kept"}]', 'ready') returning id)",
        {db::param(workspace)});
    // The failure arrives as an exception, unlike that of a server that was reached and answered
    // badly, which comes back as a result with status "failed".
    EXPECT_EQ(test::error_message([&] { probe(pool, id); }),
              "this server has no command or URL to connect to");
    EXPECT_EQ(
        scalar("select tools::text || ' ' || last_status from mcp_servers where id = $1", {db::param(id)}),
        R"([{"name": "kept"}] ready)");
    EXPECT_EQ(test::error_message([&] { probe(pool, "00000000-0000-4000-8000-00000000abcd"); }),
              "MCP server not found: 00000000-0000-4000-8000-00000000abcd");
}

TEST_F(Discovery, ListedToolsThatCannotBeTakenAreNamedOnTheRowBesideTheToolsThatWere) {
    // The handler answers a message without an id, a notification, with an empty 202. Other
    // requests get their own id copied back as JSON text, so a number stays a number and a string
    // keeps its quotes. Anything but initialize is answered with the tool list.
    test::FakeHttp http;
    http.on("POST", "/mcp", [](const test::RecordedRequest& request) {
        const nlohmann::json message = nlohmann::json::parse(request.body);
        if (!message.contains("id")) return test::FakeResponse::json(202, "");
        const std::string id = message["id"].dump();
        if (message["method"] == "initialize")
            return test::FakeResponse::json(
                200,
                R"({"jsonrpc":"2.0","id":)" + id +
                    R"(,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"s","version":"1"}}})");
        return test::FakeResponse::json(
            200,
            R"({"jsonrpc":"2.0","id":)" + id +
                R"(,"result":{"tools":[{"name":"a","description":"x\u0000y"},{"name":"b\u0000"},{"name":"c"}]}})");
    });
    const std::string workspace =
        scalar(R"(insert into workspaces (name, root_path) values ('W', '/w/W') returning id)");
    const std::string id = scalar(
        R"(insert into mcp_servers (workspace_id, type, name, slug, url)
           values ($1, 'remote_http', 'Remote', 'remote', $2) returning id)",
        {db::param(workspace), db::param(http.base_url() + "/mcp")});
    const DiscoveryResult result = probe(pool, id, std::chrono::seconds(10));
    EXPECT_EQ(result.status, "ready");
    ASSERT_EQ(result.tools.size(), 2u);
    // The zero character in the description is replaced by U+FFFD and the tool kept; PostgreSQL
    // can store U+0000 neither in text nor in jsonb. In a name the same character costs the tool
    // its place.
    EXPECT_EQ(result.tools[0].description, "x\xEF\xBF\xBDy");
    // Tools are counted from 1 in the server's own list, so "b" is tool 2 although the answer
    // holds just "a" and "c".
    const std::string mark =
        R"(1 listed tool not taken: tool 2: its name "b\0" is no text of 1 to 1024 bytes a call could name it by)";
    EXPECT_EQ(result.error, mark);
    // In SQL, joining with a null gives null, so an unset last_error would make the whole value
    // "<null>".
    EXPECT_EQ(scalar("select last_status || ' ' || last_error || ' ' || jsonb_array_length(tools) from "
                     "mcp_servers where id = $1",
                     {db::param(id)}),
              "ready " + mark + " 2");
}

TEST_F(Discovery, AServerWhoseAnswerDoesNotReadIsFailedOnItsRowAndADeepToolCostsOnlyItself) {
    const std::string workspace =
        scalar(R"(insert into workspaces (name, root_path) values ('W', '/w/W') returning id)");
    // Bytes C3 A9 unquoted: the parser's excerpt of its last read cuts the character in two.
    const std::string syntax_error = test::answer_with_result("\xC3\xA9");
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string good = test::answer_with_result(R"({"tools":[{"name":"a"},{"name":"c"}]})");
    // The 300 nested arrays are well-formed JSON, so the answer itself reads and the depth limit
    // alone decides about "b".
    const std::string deep =
        test::answer_with_result(R"({"tools":[{"name":"a"},{"name":"b","inputSchema":)" +
                                 std::string(300, '[') + std::string(300, ']') + R"(},{"name":"c"}]})");
    // A server's error of 100,000 bytes that are not all UTF-8.
    const std::string loud = R"({"jsonrpc":"2.0","id":@@id@@,"error":{"code":-1,"message":"\u0000)" +
                             std::string(100'000, 'x') + "\xFF\"}}";
    struct Case {
        const char* name;
        // When true, the unreadable text answers the handshake, and the good listing beside it
        // must leave no trace on the row.
        bool broken_handshake;
        std::string listing;
        std::string status;
        // How the error the answer and the row show begins, over stdio and over HTTP, and how it ends.
        std::array<std::string, 2> start;
        std::string end;
        // The tool names left on the row, as jsonb prints them: a failed probe keeps the earlier
        // "kept", a ready one replaces it.
        std::string tools;
    };
    // The excerpt stops after C3, the first byte of the two-byte character, and that lone byte is
    // shown as U+FFFD.
    const std::string not_read =
        "syntax error while parsing value - invalid literal; last read: '\"result\":" + fffd + "'";
    const Case cases[] = {
        {"a handshake that does not read",
         true,
         good,
         "failed",
         {"MCP handshake with the subprocess: a message from the server does not read: ",
          "MCP handshake with the endpoint: the server's answer is not JSON: "},
         not_read,
         R"(["kept"])"},
        {"a listing that does not read",
         false,
         syntax_error,
         "failed",
         {"listing tools: a message from the server does not read: ",
          "listing tools: the server's answer is not JSON: "},
         not_read,
         R"(["kept"])"},
        {"an error of 100,000 bytes",
         false,
         loud,
         "failed",
         {"listing tools: the server answered tools/list with error -1: " + fffd + "xxx",
          "listing tools: the server answered tools/list with error -1: " + fffd + "xxx"},
         " bytes)",
         R"(["kept"])"},
        {"a tool nested 300 levels deep",
         false,
         deep,
         "ready",
         {"1 listed tool not taken: tool 2: its definition nests more than 64 levels deep",
          "1 listed tool not taken: tool 2: its definition nests more than 64 levels deep"},
         "deep",
         R"(["a", "c"])"},
    };
    for (const bool over_http : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(over_http ? "HTTP: " : "stdio: ") + c.name);
            test::ScriptedAnswers answers;
            if (c.broken_handshake) answers.handshake = syntax_error;
            answers.listing = c.listing;
            // Declared outside the branch so that it still answers while probe runs below.
            test::FakeHttp http;
            std::string id;
            if (over_http) {
                test::serve_scripted(http, answers);
                // The random slug keeps the rows apart, as all eight runs insert into one
                // workspace under the name 'S'.
                id = scalar(R"(insert into mcp_servers (workspace_id, type, name, slug, url, tools)
                               values ($1, 'remote_http', 'S', gen_random_uuid()::text, $2, '[{"name":"kept"}]')
                               returning id)",
                            {db::param(workspace), db::param(http.base_url() + "/mcp")});
            } else {
                const test::ScriptedCommand server =
                    test::scripted_stdio(test::temp_dir("mcp-discovery"), answers);
                id = scalar(R"(insert into mcp_servers (workspace_id, type, name, slug, command, args, tools)
                               values ($1, 'local_stdio', 'S', gen_random_uuid()::text, $2, $3, '[{"name":"kept"}]')
                               returning id)",
                            {db::param(workspace), db::param(server.command),
                             db::param(nlohmann::json(server.args).dump())});
            }
            const DiscoveryResult result = probe(pool, id, std::chrono::seconds(30));
            EXPECT_EQ(result.status, c.status);
            // Even the ready case must carry an error, and the checks below read through it, so
            // the test stops here without one.
            ASSERT_TRUE(result.error);
            EXPECT_TRUE(unicode::is_valid_utf8(*result.error));
            // The message of 100,000 bytes has to be cut to an excerpt; the 32 bytes on top leave
            // room for a closing note such as the one ending in " bytes)".
            EXPECT_LE(result.error->size(), unicode::EXCERPT_BYTES + 32);
            EXPECT_TRUE(result.error->starts_with(c.start[over_http ? 1 : 0]))
                << result.error->substr(0, 200);
            EXPECT_TRUE(result.error->ends_with(c.end)) << result.error->substr(0, 200);
            // The database compares last_error with the answer's text, so both must agree in full.
            // For the deep tool the value reads: ready true ["a", "c"]. The coalesce turns the
            // null that jsonb_agg gives for no tools into an empty list.
            EXPECT_EQ(scalar(R"(select last_status || ' ' || (last_error = $2)::text || ' ' ||
                                (select coalesce(jsonb_agg(t->'name'), '[]')::text from jsonb_array_elements(tools) t)
                                from mcp_servers where id = $1)",
                             {db::param(id), db::param(*result.error)}),
                      c.status + " true " + c.tools);
        }
    }
}

}  // namespace
}  // namespace pelko::mcp_discovery
