#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/mcp.hpp"

namespace pelko::mcp {
namespace {

using Arguments = std::vector<std::string>;

TEST(TomlQuoting, EscapesQuotesBackslashesAndControlCharacters) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"a\"b\\c\t\x1b\x7f\u00e9", R"("a\"b\\c\t\u001B\u007F)"
                                    "\u00e9\""},
        {"line\nreturn\r", R"("line\nreturn\r")"},
        {std::string("nul\0end", 7), R"("nul\u0000end")"},
        {"\x01\x1f ~", R"("\u0001\u001F ~")"},
        {"mcp_servers.x.command=\"evil\"", R"("mcp_servers.x.command=\"evil\"")"},
        {"日本", "\"日本\""},
    };
    for (const auto& c : cases) EXPECT_EQ(toml_string(c.text), c.expected) << c.text;

    EXPECT_EQ(toml_str_array({}), "[]");
    EXPECT_EQ(toml_str_array({"a"}), R"(["a"])");
    EXPECT_EQ(toml_str_array({"a", "b\"c", ""}), R"(["a","b\"c",""])");
}

TEST(CodexOverrides, DeclareEachServerInOrderWithValuesKeptOffTheCommandLine) {
    struct Case {
        const char* name;
        McpServerSpec spec;
        Arguments expected;
    };
    const Case cases[] = {
        {"a bare local server: four items",
         StdioServer{.name = "files", .command = "/usr/bin/files-server"},
         {"-c", R"(mcp_servers.files.command="/usr/bin/files-server")", "-c",
          R"(mcp_servers.files.default_tools_approval_mode="approve")"}},
        {"a local server with everything",
         StdioServer{.name = "db",
                     .command = "run db",
                     .args = {"--port", "5 4"},
                     .env = {{"DB_TOKEN", "secret-value"}, {"MODE", "x"}},
                     .cwd = "/srv/db",
                     .disabled_tools = {"drop", "truncate"}},
         {"-c", R"(mcp_servers.db.disabled_tools=["drop","truncate"])", "-c",
          R"(mcp_servers.db.command="run db")", "-c",
          R"(mcp_servers.db.default_tools_approval_mode="approve")", "-c",
          R"(mcp_servers.db.args=["--port","5 4"])", "-c", R"(mcp_servers.db.env_vars=["DB_TOKEN","MODE"])",
          "-c", R"(mcp_servers.db.cwd="/srv/db")"}},
        {"a bare remote server",
         HttpServer{.name = "web", .url = "https://example.test/mcp"},
         {"-c", R"(mcp_servers.web.url="https://example.test/mcp")", "-c",
          R"(mcp_servers.web.default_tools_approval_mode="approve")"}},
        {"a remote server with headers and disabled tools",
         HttpServer{.name = "web",
                    .url = "https://example.test/mcp",
                    .headers = {{"Authorization", "MCP_HDR_WEB_0", "Bearer secret-value"},
                                {"X-\"Team\"", "MCP_HDR_WEB_2", "secret-value"}},
                    .disabled_tools = {"post"}},
         {"-c", R"(mcp_servers.web.disabled_tools=["post"])", "-c",
          R"(mcp_servers.web.url="https://example.test/mcp")", "-c",
          R"(mcp_servers.web.default_tools_approval_mode="approve")", "-c",
          R"(mcp_servers.web.env_http_headers={ "Authorization" = "MCP_HDR_WEB_0", "X-\"Team\"" = "MCP_HDR_WEB_2" })"}},
    };
    for (const auto& c : cases) {
        const Arguments arguments = codex_overrides(c.spec);
        EXPECT_EQ(arguments, c.expected) << c.name;
        for (const std::string& argument : arguments)
            EXPECT_EQ(argument.find("secret-value"), std::string::npos) << c.name << ": " << argument;
    }
}

TEST(ChildEnv, CarriesTheValuesTheOverridesName) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(
        child_env(StdioServer{.name = "db", .command = "db", .env = {{"B", "2"}, {"A", "1"}, {"B", "3"}}}),
        (Pairs{{"B", "2"}, {"A", "1"}, {"B", "3"}}));
    EXPECT_EQ(child_env(StdioServer{.name = "db", .command = "db"}), Pairs{});
    EXPECT_EQ(child_env(HttpServer{.name = "web",
                                   .url = "https://example.test",
                                   .headers = {{"Authorization", "MCP_HDR_WEB_0", "Bearer t"},
                                               {"X-Key", "MCP_HDR_WEB_1", "k"}}}),
              (Pairs{{"MCP_HDR_WEB_0", "Bearer t"}, {"MCP_HDR_WEB_1", "k"}}));
}

TEST(ClaudeMcpEntry, HoldsTheResolvedValuesUnderSortedKeys) {
    struct Case {
        const char* name;
        McpServerSpec spec;
        std::string expected;
    };
    const Case cases[] = {
        {"a bare local server keeps an empty args array",
         StdioServer{.name = "files", .command = "/bin/files", .disabled_tools = {"x"}},
         R"({"args":[],"command":"/bin/files","type":"stdio"})"},
        {"a local server with env and cwd; a repeated name keeps the later value",
         StdioServer{.name = "db",
                     .command = "db",
                     .args = {"-v"},
                     .env = {{"Z", "1"}, {"A", "2"}, {"Z", "3"}},
                     .cwd = "/srv"},
         R"({"args":["-v"],"command":"db","cwd":"/srv","env":{"A":"2","Z":"3"},"type":"stdio"})"},
        {"a bare remote server", HttpServer{.name = "web", .url = "https://example.test/mcp"},
         R"({"type":"http","url":"https://example.test/mcp"})"},
        {"a remote server's headers by name",
         HttpServer{.name = "web",
                    .url = "https://example.test/mcp",
                    .headers = {{"X-B", "MCP_HDR_WEB_0", "b"},
                                {"Authorization", "MCP_HDR_WEB_1", "Bearer t"},
                                {"X-B", "MCP_HDR_WEB_2", "b2"}}},
         R"({"headers":{"Authorization":"Bearer t","X-B":"b2"},"type":"http","url":"https://example.test/mcp"})"},
    };
    for (const auto& c : cases) {
        auto [name, entry] = claude_mcp_entry(c.spec);
        EXPECT_EQ(name, std::visit([](const auto& server) { return server.name; }, c.spec)) << c.name;
        EXPECT_EQ(entry.dump(), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace pelko::mcp
