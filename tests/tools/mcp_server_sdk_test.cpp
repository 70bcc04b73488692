// The native tool server as a standard client sees it: the official MCP TypeScript SDK, run by
// node as a child process, over streamable HTTP with a minted token.

#include <gtest/gtest.h>

#include "support/native_server.hpp"
#include "tools/tool_frame.hpp"

namespace pelko::mcp_native {
namespace {

using json::Json;

// The 32 digits of a ULID: the ten numerals and the capital letters without I, L, O and U.
constexpr std::string_view CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Runs one scripted client through a whole session and then checks its output by position: the
// line at index n is the answer to step n of the script, so adding or moving a step shifts the
// indices used below.
TEST(SdkClient, InitialisesListsAndCallsTheNativeTools) {
    test::native_server();
    // Has to stay in scope to the end of the test. It owns the guard of the token, and the last
    // raw request expects 404 for the session, which it could not get with a revoked token.
    auto loopback = mint_loopback(test::TEST_WORKSPACE_ID, "01JTHREAD00000000000000000C");
    ASSERT_TRUE(loopback);
    auto lines = test::run_mcp_client(loopback->token, Json::parse(R"([
        {"op":"connect"},
        {"op":"list"},
        {"op":"call","name":"generate_ulid"},
        {"op":"call","name":"generate_ulid","arguments":{"ignored":true}},
        {"op":"call","name":"Generate_ulid"},
        {"op":"ping"},
        {"op":"close"}
    ])"));
    ASSERT_EQ(lines.size(), 7u);
    for (const Json& line : lines) EXPECT_TRUE(line.contains("ok")) << line;

    const Json& connect = lines[0];
    ASSERT_EQ(connect["ok"], true) << connect;
    EXPECT_EQ(connect["protocolVersion"], "2025-11-25");
    EXPECT_EQ(connect["capabilities"], Json::parse(R"({"tools":{}})"));
    EXPECT_EQ(connect["instructions"], std::string(server_instructions()));

    const Json& tools = lines[1]["result"]["tools"];
    ASSERT_TRUE(tools.is_array()) << lines[1];
    ASSERT_FALSE(tools.empty());
    // The strict comparison demands sorted names and also rules out two tools with the same name.
    for (std::size_t i = 1; i < tools.size(); ++i)
        EXPECT_LT(tools[i - 1]["name"].get<std::string>(), tools[i]["name"].get<std::string>());
    // Stays null when the list has no such tool, and the schema comparison below then fails.
    Json ulid_tool;
    for (const Json& tool : tools)
        if (tool["name"] == "generate_ulid") ulid_tool = tool;
    EXPECT_EQ(ulid_tool["inputSchema"], Json::parse(R"({"type":"object","properties":{}})"));
    EXPECT_EQ(ulid_tool["annotations"], Json::parse(R"({"readOnlyHint":true})"));
    EXPECT_FALSE(ulid_tool.contains("outputSchema"));
    EXPECT_EQ(ulid_tool["description"].get<std::string>().rfind("Generate a fresh ULID: a 26-char", 0), 0u);

    std::vector<std::string> ulids;
    // The two calls differ in their arguments: the first sends none, the second an unknown member,
    // which the tool has to accept without an error.
    for (const Json& call : {lines[2], lines[3]}) {
        ASSERT_EQ(call["ok"], true) << call;
        const Json& result = call["result"];
        EXPECT_EQ(result["isError"], false);
        ASSERT_EQ(result["content"].size(), 1u);
        EXPECT_EQ(result["content"][0]["type"], "text");
        EXPECT_FALSE(result.contains("structuredContent"));
        const std::string text = result["content"][0]["text"];
        const std::string ulid = Json::parse(text)["ulid"];
        // Rebuilds the text from the parsed id and compares it whole, so extra members or white
        // space in the answer fail although they would still parse.
        EXPECT_EQ(text, "{\"ulid\":\"" + ulid + "\"}");
        ASSERT_EQ(ulid.size(), 26u);
        EXPECT_EQ(ulid.find_first_not_of(CROCKFORD), std::string::npos) << ulid;
        ulids.push_back(ulid);
    }
    EXPECT_NE(ulids[0], ulids[1]);

    // Tool names are matched by exact case: a capital G makes the name unknown, and the client
    // reports the JSON-RPC error in place of a result.
    EXPECT_EQ(lines[4], Json::parse(R"({"op":"call","ok":false,"code":-32602,"message":"tool not found"})"));
    EXPECT_EQ(lines[5]["ok"], true);
    EXPECT_EQ(lines[6]["ok"], true) << lines[6];

    // The deleted session is gone for every later request.
    const std::string session = connect["sessionId"];
    test::RawResponse after = test::raw_http(test::http_request(
        "POST", "/mcp", {"Authorization: Bearer " + loopback->token, "Mcp-Session-Id: " + session},
        R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    EXPECT_EQ(after.status, 404);
}

// For these refusals the client reports the HTTP status as its error code, so a 401 or 403 here
// shows that the request was turned away before any JSON-RPC answer.
TEST(SdkClient, IsRefusedBeforeAnyMcpHandlingWithoutAValidToken) {
    const std::uint16_t port = test::native_server().port;
    auto revoked = mint_loopback(test::TEST_WORKSPACE_ID, "t");
    const std::string revoked_token = revoked->token;
    // Dropping the guard is what revokes the token. The text is copied first because it goes away
    // together with the loopback.
    revoked.reset();
    struct Case {
        const char* name;
        std::string token;
        // The client connects to this machine's loopback either way; the v4-mapped IPv6 form
        // names it in a Host header the server does not take for loopback.
        std::string url;
        int status;
    };
    // The last case carries a valid token, minted straight from the registry, so its 403 can only
    // come from the Host check. The others send a loopback Host and fail on the token with 401.
    const Case cases[] = {
        {"missing", "", test::native_mcp_url(), 401},
        {"wrong", std::string(64, '0'), test::native_mcp_url(), 401},
        {"revoked", revoked_token, test::native_mcp_url(), 401},
        {"wrong Host", test::native_server().registry->mint(SessionCtx{"t", test::TEST_WORKSPACE_ID}),
         "http://[::ffff:127.0.0.1]:" + std::to_string(port) + "/mcp", 403},
    };
    for (const Case& c : cases) {
        auto lines = test::run_mcp_client(c.url, c.token, Json::array({Json{{"op", "connect"}}}));
        // One line for the only step of the script; the client must report the refusal and not end
        // without output.
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0]["ok"], false) << c.name;
        EXPECT_EQ(lines[0]["code"], c.status) << c.name << ": " << lines[0];
    }
}

}  // namespace
}  // namespace pelko::mcp_native
