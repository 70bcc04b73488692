/*
 * Runs the MCP client against servers that behave well, badly or not at all, and checks what it
 * returns, refuses or throws. Servers are either child processes reached over stdio or scripted
 * HTTP endpoints inside the test process. A session starts with a handshake, then lists tools page
 * by page into kept tools and refusal texts. The HTTP scripts are layered: one helper answers
 * notifications and passes requests to a callback, another builds a two-page listing on it, and a
 * third runs the client and returns the list. Failures are compared as full message text, so the
 * wording of errors is part of what is tested.
 */
#include "mcp/client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "support/descriptors.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/files.hpp"
#include "support/hostile_json.hpp"
#include "support/native_server.hpp"
#include "support/pg.hpp"
#include "support/tool_server.hpp"

namespace pelko::mcp_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The deadline is a fixed point in time, counted from this call. Each step that should get its
// full limit therefore needs its own call; a stored value would go on running out.
Deadline in(std::chrono::milliseconds limit) { return Clock::now() + limit; }

std::unique_ptr<Transport> stdio_server(const std::string& mode,
                                        std::vector<std::pair<std::string, std::string>> env = {}) {
    // The mode is the script's argument and picks how the server behaves. The last field is the
    // working folder, left unset here.
    return spawn_stdio({test::node_program().string(),
                        {test::tool_server_script().string(), mode},
                        std::move(env),
                        std::nullopt});
}

// "name" or "name: description" for each tool, in order.
std::vector<std::string> shown(const std::vector<Tool>& tools) {
    std::vector<std::string> out;
    for (const Tool& tool : tools)
        out.push_back(tool.name + (tool.description ? ": " + *tool.description : ""));
    return out;
}

// A body that does not throw gives "<no error>", so a missing failure shows up as a readable
// mismatch in the comparison. Exceptions not derived from std::exception pass through to the test
// framework.
std::string failure(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        return full_message(e);
    }
    return "<no error>";
}

TEST(McpClient, EveryPageOfToolsArrivesOverStdioAndOverHttpWithEitherKindOfAnswer) {
    const std::vector<std::string> expected = {"alpha: The first tool.", "beta", "gamma: The third tool."};
    {
        Session session = Session::initialize(stdio_server("pages"), in(30s));
        EXPECT_EQ(session.protocol_version(), "2025-06-18");
        const std::vector<Tool> tools = session.list_all_tools(in(30s)).tools;
        EXPECT_EQ(shown(tools), expected);
        // The title is read from the tool's JSON definition, which shows that fields beyond name
        // and description survive the listing.
        EXPECT_EQ(tools[1].definition.value("title", ""), "Beta");
    }
    // The same pages are asked for twice, without a flag and with "--json", so both forms of HTTP
    // answer must give the same list. The number of flags, 0 or 1, is printed on a mismatch to
    // tell the two passes apart.
    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
        test::HttpToolServer server("pages", flags);
        Session session = Session::initialize(connect_http({server.url(), {}}), in(30s));
        EXPECT_EQ(session.protocol_version(), "2025-06-18");
        EXPECT_EQ(shown(session.list_all_tools(in(30s)).tools), expected) << flags.size();
    }
}

// An answer to `request` as the scripted server gives it.
using Answer = std::function<test::FakeResponse(const json::Json& request)>;

// The request's id is copied into the answer, because JSON-RPC matches an answer to its request by
// id.
test::FakeResponse result(const json::Json& request, json::Json value) {
    return test::FakeResponse::json(
        200, json::Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", value}}.dump());
}

// The version is the one the server claims to have chosen. Tests pass unsupported ones here to see
// the client turn them down.
json::Json handshake(std::string_view version) {
    return {{"protocolVersion", version},
            {"capabilities", json::Json::object()},
            {"serverInfo", {{"name", "s"}, {"version", "1"}}}};
}

// A scripted server on /mcp: notifications get 202, requests what `answer` makes of them.
void serve(test::FakeHttp& http, Answer answer) {
    // The callback is captured by copy, since the handler runs long after this function has
    // returned.
    http.on("POST", "/mcp", [answer](const test::RecordedRequest& request) {
        const json::Json message = json::Json::parse(request.body);
        // A JSON-RPC message without an id is a notification and must get no answer. Without this
        // line a callback would look up an id that is not there.
        if (!message.contains("id")) return test::FakeResponse::json(202, "");
        return answer(message);
    });
}

// The bytes that stand for a hostile value in a page's text until it is sent.

// A server over HTTP whose first page of tools is `first` (raw text, the `result` of the answer)
// and whose page after the cursor "p2" is `second`.
void serve_pages(test::FakeHttp& http, std::string first, std::string second) {
    serve(http, [first, second](const json::Json& request) {
        if (request["method"] == "initialize") return result(request, handshake("2025-06-18"));
        // Only the presence of a cursor is looked at, not its value, so whatever cursor the client
        // sends leads to the second text.
        const bool later = request["params"].contains("cursor");
        // The answer is joined as text instead of being built as JSON, because a page may hold
        // bytes or nesting that a JSON value could not carry or write out unchanged.
        return test::FakeResponse::json(200, R"({"jsonrpc":"2.0","id":)" + request["id"].dump() +
                                                 R"(,"result":)" + (later ? second : first) + "}");
    });
}

ToolList listing(test::FakeHttp& http) {
    // The session ends when this function returns, while the list is returned by value and stays
    // usable. Handshake and listing get ten seconds each.
    Session session = Session::initialize(connect_http({http.base_url() + "/mcp", {}}), in(10s));
    return session.list_all_tools(in(10s));
}

TEST(McpClient, EachHostileValueInEachFieldOfAListedToolCostsOnlyThatTool) {
    // Ten good tools and the target among them on the first page, one more after the cursor.
    const auto page = [](const char* field, const std::string& value) {
        json::Json tools = json::Json::array();
        for (int i = 0; i < 10; ++i) {
            // The target goes in just before "good5", so five tools precede it and it is the sixth
            // of eleven on the page. The "tool 6: " expected below depends on this place.
            if (i == 5) {
                json::Json target = {
                    {"name", "target"},
                    {"title", "Target"},
                    {"description", "About"},
                    {"inputSchema", {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}},
                    {"annotations", {{"readOnlyHint", true}}}};
                // The pointer reaches nested fields as well, such as the type of property q inside
                // the schema. The slot is an ordinary string, so the page can still be written out
                // normally.
                target[json::Json::json_pointer(field)] = test::HOSTILE_SLOT;
                tools.push_back(target);
            }
            tools.push_back({{"name", "good" + std::to_string(i)}});
        }
        // The page is written out first and the raw value put in afterwards. Done the other way
        // round, the hostile text would have to pass through the JSON library, which may reject or
        // repair it before the client sees it.
        return test::with_raw_value(json::Json{{"tools", tools}, {"nextCursor", "p2"}}.dump(), value);
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<test::HostileValue> values = test::hostile_values(MAX_TOOL_DESCRIPTION_BYTES, 70);
    const char* fields[] = {
        "/name", "/title", "/description", "/inputSchema", "/inputSchema/properties/q/type", "/annotations"};
    for (const char* field : fields) {
        // Each pair of field and value gets its own server and session, so one case cannot affect
        // the next.
        for (const test::HostileValue& value : values) {
            SCOPED_TRACE(std::string(field) + " <- " + value.name);
            test::FakeHttp http;
            serve_pages(http, page(field, value.json), R"({"tools":[{"name":"after"}]})");
            const ToolList listed = listing(http);
            std::vector<std::string> names;
            for (const Tool& tool : listed.tools) {
                // The target is left out by name. If a hostile name were accepted in a changed
                // form, it would land in this list and break the comparison below.
                if (tool.name != "target") names.push_back(tool.name);
                // Whatever is kept can be stored: no NUL, no byte that is not UTF-8.
                const std::string dumped = tool.definition.dump();
                EXPECT_EQ(dumped.find("\\u0000"), std::string::npos);
                EXPECT_NO_THROW(json::parse_strict(dumped));
                if (tool.description) {
                    EXPECT_EQ(tool.description->find('\0'), std::string::npos);
                    EXPECT_LE(tool.description->size(), MAX_TOOL_DESCRIPTION_BYTES);
                }
            }
            // The good tools all arrived, and the cursor moved on past the page.
            EXPECT_EQ(names, (std::vector<std::string>{"good0", "good1", "good2", "good3", "good4", "good5",
                                                       "good6", "good7", "good8", "good9", "after"}));
            // Ten good tools and "after" make eleven, so twelve means that the target was kept
            // too.
            const bool taken = listed.tools.size() == 12;
            // The target is taken or named with its reason, never both, never silently lost.
            EXPECT_NE(taken, listed.refused.size() == 1);
            if (!taken) {
                // This check stops the test when it fails, so the first refusal is read only if
                // there is one.
                ASSERT_EQ(listed.refused.size(), 1u);
                // Searching backwards from position 0 can match only at the start, so this is a
                // prefix test. Positions in refusals count from 1.
                EXPECT_EQ(listed.refused[0].rfind("tool 6: ", 0), 0u) << listed.refused[0];
            }
        }
    }
}

TEST(McpClient, AToolIsTakenWithItsTextsMadeStorableOrRefusedWithTheReason) {
    struct Case {
        const char* field;
        std::string json;
        // The target's description when it is taken, or a part of the reason it is not.
        std::optional<std::string> description;
        // An empty reason marks a case whose target must be kept. A missing description alone does
        // not mean refusal: the "null" case is kept without one.
        std::string reason;
    };
    // These are the UTF-8 bytes of U+FFFD, the replacement character.
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"/description", R"("a\u0000b")", "a" + fffd + "b", ""},
        {"/description",
         "\"a\xFF"
         "b\"",
         "a" + fffd + "b", ""},
        {"/description", R"("\uDE00 \uD83D\uDE00")", fffd + " \xF0\x9F\x98\x80", ""},
        {"/description", "\"" + std::string(MAX_TOOL_DESCRIPTION_BYTES - 1, 'x') + "\xC3\xA9\"",
         std::string(MAX_TOOL_DESCRIPTION_BYTES - 1, 'x'), ""},
        {"/description", "null", std::nullopt, ""},
        {"/description", "12", std::nullopt,
         "its description: invalid type: integer `12`, expected a string"},
        {"/name", R"("a\u0000b")", std::nullopt, "is no text of 1 to 1024 bytes a call could name it by"},
        {"/name", R"("a\uD800b")", std::nullopt, "is no text of 1 to 1024 bytes"},
        {"/name", R"("")", std::nullopt, "is no text of 1 to 1024 bytes"},
        {"/name", "\"" + std::string(MAX_TOOL_NAME_BYTES + 1, 'n') + "\"", std::nullopt, "is no text of 1"},
        {"/name", "[]", std::nullopt, "its name: invalid type: sequence, expected a string"},
        {"/name", R"("good2")", std::nullopt, "its name \"good2\" was listed before"},
        {"", "7", std::nullopt, "invalid type: integer `7`, expected a tool"},
    };
    for (const Case& c : cases) {
        // The value is shortened to 40 characters because some cases are longer than the limits
        // they test.
        SCOPED_TRACE(std::string(c.field) + " <- " + c.json.substr(0, 40));
        json::Json target = {{"name", "target"}, {"description", "About"}};
        std::string text;
        // An empty field means that the value replaces the whole entry, not one member. It stands
        // between two good tools, so the listing has to carry on after it.
        if (std::string(c.field).empty()) {
            text = R"({"tools":[{"name":"good1"},)" + c.json + R"(,{"name":"good2"}]})";
        } else {
            target[json::Json::json_pointer(c.field)] = test::HOSTILE_SLOT;
            // The target comes last on this page, so "good2" has already been listed when the
            // duplicate case repeats it: the earlier tool stays and the later one is refused.
            text = test::with_raw_value(
                json::Json{{"tools", {{{"name", "good1"}}, {{"name", "good2"}}, target}}}.dump(), c.json);
        }
        test::FakeHttp http;
        // The first page gives no nextCursor, so the second text is not needed for these cases.
        serve_pages(http, text, "{}");
        const ToolList listed = listing(http);
        const auto found = std::find_if(listed.tools.begin(), listed.tools.end(),
                                        [](const Tool& tool) { return tool.name == "target"; });
        if (c.reason.empty()) {
            // The iterator is used on the next line, so the test must stop here if the target was
            // not found.
            ASSERT_NE(found, listed.tools.end());
            EXPECT_EQ(found->description, c.description);
            EXPECT_TRUE(listed.refused.empty());
        } else {
            EXPECT_EQ(found, listed.tools.end());
            ASSERT_EQ(listed.refused.size(), 1u);
            EXPECT_NE(listed.refused[0].find(c.reason), std::string::npos) << listed.refused[0];
        }
        // Two good tools remain in each case, and a kept target makes three.
        EXPECT_EQ(listed.tools.size(), c.reason.empty() ? 3u : 2u);
    }

    // A definition nested past the bound, and a server that hands out a cursor again.
    test::FakeHttp deep;
    // Seventy nested arrays are well past the bound of 64. The refusal covers that one definition,
    // and "fine" on the same page is still listed.
    serve_pages(deep,
                R"({"tools":[{"name":"deep","inputSchema":)" + std::string(70, '[') + std::string(70, ']') +
                    R"(},{"name":"fine"}]})",
                "{}");
    const ToolList nested = listing(deep);
    ASSERT_EQ(nested.tools.size(), 1u);
    EXPECT_EQ(nested.refused,
              std::vector<std::string>{"tool 1: its definition nests more than 64 levels deep"});

    test::FakeHttp looping;
    // The first page hands out "p2" and the page fetched with it hands out "p2" again. The client
    // has to notice the repeat, or it would ask for the same page until the deadline; the tools
    // collected so far are kept.
    serve_pages(looping, R"({"tools":[{"name":"a"}],"nextCursor":"p2"})",
                R"({"tools":[{"name":"b"}],"nextCursor":"p2"})");
    const ToolList looped = listing(looping);
    EXPECT_EQ(shown(looped.tools), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(looped.refused,
              std::vector<std::string>{"the listing stopped at a cursor the server gave before: \"p2\""});
    // Four posts are the handshake, the notification after it and two listings. A fifth would mean
    // the repeated cursor had been followed.
    EXPECT_EQ(looping.count("POST", "/mcp"), 4u);
}

TEST(McpClient, AStdioAnswerThatDoesNotReadFailsTheRequestAtOnceInsteadOfAtTheDeadline) {
    // A server that answers the handshake and then writes a message cut short.
    const std::string script = R"(import json, sys
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    if message["method"] == "initialize":
        answer = {"jsonrpc": "2.0", "id": message["id"], "result": {"protocolVersion": "2025-06-18",
                  "capabilities": {}, "serverInfo": {"name": "s", "version": "1"}}}
        print(json.dumps(answer), flush=True)
    else:
        print("[info] listing", flush=True)
        print('{"jsonrpc":"2.0","id":%d,"result":{"tools":[' % message["id"] + "[" * 300, flush=True)
)";
    // The script flushes after each line, because output to a pipe is otherwise held back in a
    // buffer and the client would wait for it.
    Session session =
        Session::initialize(spawn_stdio({"/usr/bin/python3", {"-c", script}, {}, std::nullopt}), in(30s));
    const auto started = Clock::now();
    // The listing may take 60 seconds, but the check below allows only 30. A client that ignored
    // the broken message and waited for its deadline would therefore fail both on the time and on
    // the text.
    const std::string failed = failure([&] { session.list_all_tools(in(60s)); });
    EXPECT_NE(failed.find("a message from the server does not read"), std::string::npos) << failed;
    EXPECT_LT(Clock::now() - started, 30s);
}

TEST(McpClient, OverHttpTheSessionAndVersionHeadersFollowTheHandshakeAndCloseDeletesTheSession) {
    test::FakeHttp http;
    serve(http, [](const json::Json& request) {
        if (request["method"] != "initialize")
            return result(request, {{"tools", json::Json::array({{{"name", "only"}}})}});
        // The handshake's answer in an event stream that stays open after it: the client reads
        // up to its answer and goes on.
        test::FakeResponse stream;
        stream.content_type = "text/event-stream";
        stream.headers = {{"Mcp-Session-Id", "session-1"}};
        stream.chunk_delay = 50ms;
        const std::string event =
            "event: message\r\ndata: " +
            json::Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", handshake("2025-06-18")}}
                .dump() +
            "\r\n\r\n";
        // The first call hands over the answer, and later calls return comment lines without end.
        // The stream never finishes by itself, so a client that read to the end of the body would
        // hang in the handshake. The lambda is mutable because it records that the answer was
        // sent.
        stream.stream = [event, sent = false]() mutable -> std::optional<std::string> {
            if (sent) return ": still here\n\n";
            sent = true;
            return event;
        };
        return stream;
    });
    http.on("DELETE", "/mcp", test::FakeResponse::json(200, ""));

    {
        // The inner scope matters: leaving it destroys the session, which sends the DELETE. The
        // recorded requests are read after it so that all four are there.
        Session session =
            Session::initialize(connect_http({http.base_url() + "/mcp", {{"X-Api-Key", "k-1"}}}), in(10s));
        EXPECT_EQ(shown(session.list_all_tools(in(10s)).tools), std::vector<std::string>{"only"});
    }

    const std::vector<test::RecordedRequest> requests = http.requests();
    // The loop below indexes the expected methods by request, so a different count must stop the
    // test first.
    ASSERT_EQ(requests.size(), 4u);
    // The empty last entry stands for the DELETE, whose body is not parsed.
    const std::vector<std::string> methods = {"initialize", "notifications/initialized", "tools/list", ""};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const test::RecordedRequest& request = requests[i];
        EXPECT_EQ(request.method, i < 3 ? "POST" : "DELETE");
        if (i < 3) {
            EXPECT_EQ(json::Json::parse(request.body)["method"], methods[i]);
            EXPECT_EQ(request.header("accept"), "application/json, text/event-stream");
            EXPECT_EQ(request.header("content-type"), "application/json");
        }
        // The caller's own header is expected on all four requests, the closing DELETE included.
        EXPECT_EQ(request.header("x-api-key"), "k-1") << i;
        // Nothing is negotiated before the handshake's answer.
        EXPECT_EQ(request.header("mcp-session-id"),
                  i == 0 ? std::nullopt : std::optional<std::string>("session-1"))
            << i;
        EXPECT_EQ(request.header("mcp-protocol-version"),
                  i == 0 ? std::nullopt : std::optional<std::string>("2025-06-18"))
            << i;
    }
}

TEST(McpClient, TheHandshakeAcceptsTheEarlierVersionsAndReportsWhatAServerGotWrong) {
    struct Case {
        std::string name;
        Answer answer;
        // Holds either the negotiated version or the start of the error text, so one comparison
        // serves both kinds of case.
        std::string outcome;
    };
    const auto version = [](std::string chosen) {
        return [chosen](const json::Json& request) { return result(request, handshake(chosen)); };
    };
    const auto status = [](int code, std::string body) {
        return [code, body](const json::Json&) { return test::FakeResponse::json(code, body); };
    };
    // The prefix of each message tells which layer noticed the problem: status codes and
    // unreadable or absent bodies are reported by the HTTP transport, a wrong version or an RPC
    // error by the session.
    const Case cases[] = {
        {"2025-03-26", version("2025-03-26"), "2025-03-26"},
        {"2024-11-05", version("2024-11-05"), "2024-11-05"},
        {"unknown version", version("1999-01-01"),
         "[mcp_client::session] the server's protocol version is not supported: \"1999-01-01\""},
        {"401", status(401, R"({"error":"invalid_token"})"),
         "[mcp_client::http] Auth required: the server answered 401 Unauthorized"},
        {"500", status(500, "boom"),
         "[mcp_client::http] the server answered 500 Internal Server Error: boom"},
        {"rpc error",
         [](const json::Json& request) {
             return test::FakeResponse::json(200,
                                             json::Json{{"jsonrpc", "2.0"},
                                                        {"id", request["id"]},
                                                        {"error", {{"code", -32603}, {"message", "broken"}}}}
                                                 .dump());
         },
         "[mcp_client::session] the server answered initialize with error -32603: broken"},
        {"no reply", status(202, ""), "[mcp_client::http] the server's answer held no reply to the request"},
        {"not json", status(200, "<html>"), "[mcp_client::http] the server's answer is not JSON: "},
    };
    for (const Case& c : cases) {
        test::FakeHttp http;
        serve(http, c.answer);
        std::string outcome;
        try {
            // The temporary session lives until the end of this statement, so the version is
            // copied before the session is destroyed.
            outcome =
                Session::initialize(connect_http({http.base_url() + "/mcp", {}}), in(10s)).protocol_version();
        } catch (const std::exception& e) {
            outcome = full_message(e);
        }
        // Only the start is compared, because the text after "is not JSON: " is left open by the
        // table.
        EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.name << ": " << outcome;
    }
}

// Whether the process is gone (or only a zombie waiting for its parent).
bool gone(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process can be signalled. Other errors,
    // such as EPERM, mean that it exists, so only ESRCH counts as gone.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The line reads like "42 (node) Z 1", and the name in brackets may itself hold spaces or
    // brackets, so the last ")" is the reliable mark. Here it is at position 8 and the state
    // letter at 10. An empty or short line gives false.
    const std::size_t end = line.rfind(')');
    return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'Z';
}

TEST(McpClient, ASilentServerIsAbandonedAtTheDeadlineWithItsWholeProcessGroup) {
    const fs::path pid_file = test::temp_dir("mcp-silent") / "pids";
    std::unique_ptr<Transport> transport = stdio_server("silent", {{"SILENT_PID_FILE", pid_file.string()}});
    // The script's line must be complete before it is parsed; without waiting for the newline,
    // half a number could be taken for a process id.
    ASSERT_TRUE(
        test::eventually([&] { return test::read_file(pid_file).find('\n') != std::string::npos; }, 30s));
    pid_t server = 0, helper = 0;
    std::istringstream(test::read_file(pid_file)) >> server >> helper;
    ASSERT_GT(helper, 0);
    // The helper's group id is the server's own pid, so the server leads the group and signalling
    // that group reaches both.
    EXPECT_EQ(::getpgid(helper), server);

    const auto started = Clock::now();
    // The transport is moved in, so the failed handshake also has to dispose of the process. The
    // time limit below leaves room for that on top of the 1.5 seconds.
    EXPECT_THROW(Session::initialize(std::move(transport), in(1500ms)), TimedOut);
    EXPECT_LT(Clock::now() - started, 10s);
    // The server must be gone as soon as the exception arrives, while the helper is given up to
    // five seconds to disappear.
    EXPECT_TRUE(gone(server));
    EXPECT_TRUE(test::eventually([&] { return gone(helper); }, 5s));

    // The deadline holds over HTTP too, where the server takes the listing and never answers;
    // the session it gave is not deleted, since the server has had its time.
    test::FakeHttp http;
    serve(http, [](const json::Json& request) {
        if (request["method"] != "initialize") {
            test::FakeResponse late = test::FakeResponse::json(200, "{}");
            // The delay is far beyond the client's 1.5 seconds, so finishing within five shows
            // that neither the listing nor the closing of the session waited for the answer.
            late.delay = 30s;
            return late;
        }
        test::FakeResponse answer = result(request, handshake("2025-06-18"));
        answer.headers = {{"Mcp-Session-Id", "session-2"}};
        return answer;
    });
    const auto asked = Clock::now();
    EXPECT_THROW(
        {
            Session session = Session::initialize(connect_http({http.base_url() + "/mcp", {}}), in(1500ms));
            session.list_all_tools(in(1500ms));
        },
        TimedOut);
    EXPECT_LT(Clock::now() - asked, 5s);
    // A session id was given, and a session closed after a good listing would send a DELETE, so
    // zero here shows that the timeout suppressed it.
    EXPECT_EQ(http.count("DELETE", "/mcp"), 0u);
}

TEST(McpClient, AStdioServerGetsNoDescriptorOfThisProcessButItsStreams) {
    // These descriptors must be open before the server is started, or there would be nothing for
    // it to inherit.
    test::LeakyDescriptors leaky;
    const fs::path pid_file = test::temp_dir("mcp-fds") / "pids";
    std::unique_ptr<Transport> transport = stdio_server("silent", {{"SILENT_PID_FILE", pid_file.string()}});
    ASSERT_TRUE(
        test::eventually([&] { return test::read_file(pid_file).find('\n') != std::string::npos; }, 30s));
    pid_t server = 0;
    std::istringstream(test::read_file(pid_file)) >> server;
    ASSERT_GT(server, 0);
    EXPECT_EQ(test::inherited(server, leaky.links()), std::vector<std::string>{});
    const std::map<int, std::string> streams = test::descriptor_links(server);
    // The opposite check: closing too much in the child would also pass the comparison above, so
    // streams 0, 1 and 2 must still be open.
    for (int fd = 0; fd < 3; ++fd) EXPECT_TRUE(streams.count(fd)) << fd;
}

TEST(McpClient, AServerThatCannotStartOrEndsAtOnceSaysSo) {
    // The bare name is looked up in a PATH that leads nowhere. In the next case the program exists
    // but the working folder does not, which gives the same system error, so the message also
    // names the folder.
    EXPECT_EQ(failure([] {
                  spawn_stdio({"no-such-tool-server", {}, {{"PATH", "/nonexistent"}}, std::nullopt});
              }),
              "[mcp_client::stdio] cannot start \"no-such-tool-server\": No such file or directory");
    EXPECT_EQ(failure([] {
                  spawn_stdio({test::node_program().string(), {}, {}, std::string("/nonexistent/folder")});
              }),
              "[mcp_client::stdio] cannot start \"" + test::node_program().string() +
                  "\" in \"/nonexistent/folder\": No such file or directory");
    // Starting succeeds here, so the failure appears only in the handshake. The message carries
    // the exit status and the server's own last words.
    EXPECT_EQ(
        failure([] { Session::initialize(stdio_server("exit"), in(30s)); }),
        "[mcp_client::stdio] the server closed its connection and exited with status 3: the test server "
        "gives up at start");
}

TEST(McpClient, EventStreamsAreReadWhateverTheirChunksAndLineEnds) {
    // The first event splits one JSON object over two data lines, which are joined again with a
    // newline. The "ping" event is dropped for its type and "not json" for its content, while
    // "data:" without a space is accepted. Both CRLF and LF line ends occur, so messages 1 and 3
    // come out and 4 stays pending.
    const std::string stream =
        ": a comment\r\n"
        "event: message\r\n"
        "data: {\"id\":1,\r\n"
        "data: \"result\":{}}\r\n"
        "\r\n"
        "event: ping\n"
        "data: {\"id\":2}\n"
        "\n"
        "id: 7\n"
        "data:{\"id\":3}\n"
        "\n"
        "data: not json\n"
        "\n"
        "data: {\"id\":4}\n";
    const std::vector<json::Json> expected = {json::Json{{"id", 1}, {"result", json::Json::object()}},
                                              json::Json{{"id", 3}}};
    EventStreamReader whole;
    EXPECT_EQ(whole.feed(stream), expected);
    // One byte at a time is the hardest split: CR and LF arrive in separate calls, and the reader
    // has to keep partial lines and events between them.
    EventStreamReader bytes;
    std::vector<json::Json> one_by_one;
    for (const char c : stream)
        for (json::Json& message : bytes.feed(std::string_view(&c, 1)))
            one_by_one.push_back(std::move(message));
    EXPECT_EQ(one_by_one, expected);
    // The last event is complete only with its blank line.
    const std::vector<json::Json> last = {json::Json{{"id", 4}}};
    // This must be the same reader, which still holds the unfinished event 4; the single newline
    // supplies its blank line.
    EXPECT_EQ(bytes.feed("\n"), last);
}

}  // namespace
}  // namespace pelko::mcp_client
