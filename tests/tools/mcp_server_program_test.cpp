// The real headless program: the tool server an engine was handed answers the bodies it cannot
// read as JSON-RPC parse errors, and goes on serving that engine and any new session.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engine_program.hpp"
#include "support/native_server.hpp"

namespace pelko {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The tool server's port and the session's token, as the engine's run was handed them.
struct Handed {
    // Zero stands for "nothing handed over": handed_to gives back a default Handed when no run
    // matches, and the test asserts on the port before it sends anything.
    std::uint16_t port = 0;
    std::string token;
};

// Scans the engine's runs in order and takes the first that has both the token variable in its
// environment and the URL override in its arguments. A run with only one of the two is passed
// over, so port and token come from the same run.
Handed handed_to(const test::EngineScript& engine) {
    constexpr std::string_view URL = "mcp_servers.tavlin.url=\"http://127.0.0.1:";
    for (const test::FakeEngineRun& run : engine.runs()) {
        const auto token = run.env.find("TAVLIN_MCP_TOKEN");
        if (token == run.env.end()) continue;
        // The argument goes on after the port, as in 41234/mcp and a closing quote. std::stoi
        // stops at the first character that is no digit, so only 41234 is read.
        for (const std::string& argument : run.argv)
            if (argument.rfind(URL, 0) == 0)
                return {static_cast<std::uint16_t>(std::stoi(argument.substr(URL.size()))), token->second};
    }
    return {};
}

TEST(McpServerProgram, BodiesItCannotReadAreAnsweredAsParseErrorsAndEverySessionGoesOn) {
    test::EngineProgram world("mcp_server_program", "org_mcp_server", "Tools");
    ASSERT_EQ(world.start(Json::array({{{"op", "connect"}}, {{"op", "close"}}})), "");
    test::Program& program = *world.program;
    const test::IpcAnswer started = world.start_turn("Connect to the tools");
    ASSERT_TRUE(started.ok) << started.value.dump() << program.err();
    // One line comes back for each scripted step, so two lines mean that both connect and close
    // are done before the raw requests start.
    ASSERT_TRUE(test::eventually([&] { return test::mcp_client_lines(world.engine).size() == 2; }, 120s))
        << program.err();
    ASSERT_EQ(test::mcp_client_lines(world.engine)[0].value("ok", false), true) << program.err();
    const Handed handed = handed_to(world.engine);
    ASSERT_NE(handed.port, 0) << "the engine was handed no tool server";

    // An empty session leaves the session header out altogether, which is what an initialize
    // request needs.
    const auto post = [&](const std::string& body, const std::string& session) {
        std::vector<std::string> headers = {
            "Host: 127.0.0.1:" + std::to_string(handed.port), "Authorization: Bearer " + handed.token,
            "Content-Type: application/json", "Accept: application/json, text/event-stream"};
        if (!session.empty()) headers.push_back("Mcp-Session-Id: " + session);
        return test::raw_http_at(handed.port, test::http_request("POST", "/mcp", headers, body), {}, 60s);
    };
    const auto open_session = [&] {
        const test::RawResponse opened = post(
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"raw","version":"0"}}})",
            "");
        // The name is searched for in lower case, as the server writes it. With its colon and
        // space it is 16 characters long, so the 36 characters of the id start at offset 16 from
        // the match.
        const std::size_t at = opened.head.find("mcp-session-id: ");
        // A failed opening gives an empty string, which the callers catch by checking for a length
        // of 36.
        if (opened.status != 200 || at == std::string::npos) return std::string();
        const std::string id = opened.head.substr(at + 16, 36);
        post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", id);
        return id;
    };
    const std::string session = open_session();
    ASSERT_EQ(session.size(), 36u);

    struct Case {
        const char* name;
        std::string body;
    };
    // The UTF-16 text is built with an explicit length of 12 because it holds NUL bytes; without
    // the length, the string would end at the first of them.
    const Case cases[] = {
        {"a byte that is not UTF-8",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"a\":\"\xFA\"}}"},
        // JSONTestSuite's i_string_UTF-16LE_with_BOM.json: ["é"] as UTF-16LE after its mark.
        {"UTF-16LE with its mark", std::string("\xFF\xFE[\0\"\0\xE9\0\"\0]\0", 12)},
        {"a syntax error at an e-acute",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":\xC3\xA9}"},
    };
    for (const Case& c : cases) {
        const test::RawResponse refused = post(c.body, session);
        EXPECT_EQ(refused.status, 400) << c.name << ": " << refused.head << program.err();
        const Json error = Json::parse(refused.body, nullptr, false);
        // The default value "missing" tells an absent id from a null one. The answer has to carry
        // the id as null, since no request id could be read from the body.
        EXPECT_EQ(error.value("id", Json("missing")), nullptr) << c.name << ": " << refused.body;
        EXPECT_EQ(error["error"].value("code", 0), -32700) << c.name << ": " << refused.body;
    }

    // The session the bodies were sent in, and a new one, are answered.
    const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
    // The new session is opened when this list is built, after the refused bodies, so it shows
    // that the server still accepts sessions and not only that the old one survived.
    for (const std::string& id : {session, open_session()}) {
        ASSERT_EQ(id.size(), 36u) << "no new session opens" << program.err();
        const std::vector<Json> pong = test::sse_messages(post(ping, id).body);
        ASSERT_EQ(pong.size(), 1u) << program.err();
        EXPECT_EQ(pong[0], Json::parse(R"({"jsonrpc":"2.0","id":7,"result":{}})"));
    }
    EXPECT_EQ(program.err().find("server exited"), std::string::npos) << program.err();
}

}  // namespace
}  // namespace pelko
