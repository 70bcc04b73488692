/*
 * Turns stored server rows into what each client is given and compares every piece with a
 * written-out expectation. fixture() pairs input rows with the expected results; the test stores
 * the secrets, converts each row with row_to_spec and passes the spec to codex_overrides,
 * child_env and claude_mcp_entry. The Codex arguments of all rows that run are then pooled,
 * searched for secret values and handed to a Python script that decodes them. Secrets are attached
 * to rows by index, so the test depends on the order in which fixture() adds them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/mcp.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"

namespace pelko::mcp {
namespace {

namespace fs = std::filesystem;
using Arguments = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reads every "-c key=value" override back the way Codex does, with an independent TOML reader
// (Python's own), and prints each key with its value as JSON. A value that is no valid TOML
// fails the run instead of being taken as plain text.
constexpr const char* READ_BACK = R"(import json, sys, tomllib
arguments = json.load(open(sys.argv[1]))
values = {}
for flag, override in zip(arguments[0::2], arguments[1::2]):
    assert flag == "-c", flag
    key, _, value = override.partition("=")
    assert key not in values, key
    values[key] = tomllib.loads("value = " + value)["value"]
print(json.dumps(values))
)";

const std::string TRICKY = "a\"b\\c\t\x1b\x7f\u00e9";

// One input row with its expected results. The members after `runs` have defaults because a row
// that gives no launch description is never compared beyond that flag.
struct Row {
    const char* what;
    McpRow row;
    // Whether the row gives a launch description at all: it names something that can run.
    bool runs = true;
    Arguments argv{};
    // Each override's value as Codex reads it, by key.
    nlohmann::json read_back = nlohmann::json::object();
    // Compared as a sequence, so the pairs must stand in the order child_env gives them.
    Pairs env{};
    // JSON text that is parsed and dumped again before the comparison, so spacing and the order of
    // members here do not matter.
    std::string claude{};
};

// The id comes from the slug ("files" gives "server-files") and is the key under which the test
// stores the row's secrets. The slug is moved from last, after the id and the name have taken
// their copies.
McpRow local(std::string slug, std::optional<std::string> command) {
    McpRow row;
    row.id = "server-" + slug;
    row.type = "local_stdio";
    row.name = slug;
    row.slug = std::move(slug);
    row.command = std::move(command);
    return row;
}

// Built on local() without a command, so it gets the same kind of id and name, and only the type
// and the URL differ.
McpRow remote(std::string slug, std::optional<std::string> url) {
    McpRow row = local(std::move(slug), std::nullopt);
    row.type = "remote_http";
    row.url = std::move(url);
    return row;
}

// Places 1 and 2 must stay the "db" and "web_2" rows, since the test stores secrets under the ids
// of rows[1] and rows[2]. Add new rows after them.
std::vector<Row> fixture() {
    std::vector<Row> rows;
    // The four items are two "-c" flags and their two overrides. Empty args give no override here,
    // while the Claude entry still carries "args":[].
    rows.push_back({"a bare local server: four items",
                    local("files", "/usr/bin/files"),
                    true,
                    {"-c", R"(mcp_servers.files.command="/usr/bin/files")", "-c",
                     R"(mcp_servers.files.default_tools_approval_mode="approve")"},
                    {{"mcp_servers.files.command", "/usr/bin/files"},
                     {"mcp_servers.files.default_tools_approval_mode", "approve"}},
                    {},
                    R"({"args":[],"command":"/usr/bin/files","type":"stdio"})"});

    McpRow db = local("db", "run \"db\"\n" + TRICKY);
    db.args = {"--name", TRICKY, "line\nbreak"};
    // Four combinations: a secret in the store, a secret that is absent, a plain value and a plain
    // entry without one. The absent secret drops out altogether, but EMPTY stays and becomes an
    // empty string. Codex's env_vars lists only names; the values travel in the environment.
    db.env = {{"TOKEN", true, std::nullopt},
              {"MISSING", true, std::nullopt},
              {"MODE", false, "fast"},
              {"EMPTY", false, std::nullopt}};
    db.cwd = "/srv/db dir";
    db.disabled_tools = {"drop", "tru\"ncate"};
    rows.push_back({"a local server with everything; a secret that is not stored is left out",
                    db,
                    true,
                    {"-c", R"(mcp_servers.db.disabled_tools=["drop","tru\"ncate"])", "-c",
                     R"(mcp_servers.db.command="run \"db\"\na\"b\\c\t\u001B\u007F)"
                     "\u00e9\"",
                     "-c", R"(mcp_servers.db.default_tools_approval_mode="approve")", "-c",
                     R"(mcp_servers.db.args=["--name","a\"b\\c\t\u001B\u007F)"
                     "\u00e9\""
                     R"(,"line\nbreak"])",
                     "-c", R"(mcp_servers.db.env_vars=["TOKEN","MODE","EMPTY"])", "-c",
                     R"(mcp_servers.db.cwd="/srv/db dir")"},
                    {{"mcp_servers.db.disabled_tools", {"drop", "tru\"ncate"}},
                     {"mcp_servers.db.command", *db.command},
                     {"mcp_servers.db.default_tools_approval_mode", "approve"},
                     {"mcp_servers.db.args", db.args},
                     {"mcp_servers.db.env_vars", {"TOKEN", "MODE", "EMPTY"}},
                     {"mcp_servers.db.cwd", "/srv/db dir"}},
                    {{"TOKEN", "tok-secret"}, {"MODE", "fast"}, {"EMPTY", ""}},
                    nlohmann::json{{"type", "stdio"},
                                   {"command", *db.command},
                                   {"args", db.args},
                                   {"env", {{"TOKEN", "tok-secret"}, {"MODE", "fast"}, {"EMPTY", ""}}},
                                   {"cwd", "/srv/db dir"}}
                        .dump()});

    McpRow web = remote("web_2", "https://web.example/mcp?q=\"1\"");
    // Positions count from 0 over the headers as the row lists them. A has no usable secret and is
    // dropped, yet B keeps 1 and C keeps 2, giving MCP_HDR_WEB_2_1 and MCP_HDR_WEB_2_2 from the
    // upper-cased slug.
    web.headers = {{"A", true, std::nullopt}, {"B", false, "b"}, {"C", true, std::nullopt}};
    web.disabled_tools = {"post"};
    rows.push_back(
        {"a remote server: a header whose secret is missing still uses up its position",
         web,
         true,
         {"-c", R"(mcp_servers.web_2.disabled_tools=["post"])", "-c",
          R"(mcp_servers.web_2.url="https://web.example/mcp?q=\"1\"")", "-c",
          R"(mcp_servers.web_2.default_tools_approval_mode="approve")", "-c",
          R"(mcp_servers.web_2.env_http_headers={ "B" = "MCP_HDR_WEB_2_1", "C" = "MCP_HDR_WEB_2_2" })"},
         {{"mcp_servers.web_2.disabled_tools", {"post"}},
          {"mcp_servers.web_2.url", *web.url},
          {"mcp_servers.web_2.default_tools_approval_mode", "approve"},
          {"mcp_servers.web_2.env_http_headers", {{"B", "MCP_HDR_WEB_2_1"}, {"C", "MCP_HDR_WEB_2_2"}}}},
         {{"MCP_HDR_WEB_2_1", "b"}, {"MCP_HDR_WEB_2_2", "c-secret"}},
         R"({"headers":{"B":"b","C":"c-secret"},"type":"http","url":"https://web.example/mcp?q=\"1\""})"});

    McpRow plain_web = remote("plain", "http://127.0.0.1:9/mcp");
    // Unlike header A of the row above, this one is not marked as a secret, so its lack of a value
    // means "" and not that it is left out.
    plain_web.headers = {{"X-Empty", false, std::nullopt}};
    rows.push_back({"a plain header without a value is handed over empty",
                    plain_web,
                    true,
                    {"-c", R"(mcp_servers.plain.url="http://127.0.0.1:9/mcp")", "-c",
                     R"(mcp_servers.plain.default_tools_approval_mode="approve")", "-c",
                     R"(mcp_servers.plain.env_http_headers={ "X-Empty" = "MCP_HDR_PLAIN_0" })"},
                    {{"mcp_servers.plain.url", "http://127.0.0.1:9/mcp"},
                     {"mcp_servers.plain.default_tools_approval_mode", "approve"},
                     {"mcp_servers.plain.env_http_headers", {{"X-Empty", "MCP_HDR_PLAIN_0"}}}},
                    {{"MCP_HDR_PLAIN_0", ""}},
                    R"({"headers":{"X-Empty":""},"type":"http","url":"http://127.0.0.1:9/mcp"})"});

    // An empty URL or command counts the same as an absent one: row_to_spec must give nothing for
    // all four.
    for (const auto& [what, row] : {std::pair{"a remote row without a URL", remote("r1", std::nullopt)},
                                    std::pair{"a remote row with an empty URL", remote("r2", "")},
                                    std::pair{"a local row without a command", local("l1", std::nullopt)},
                                    std::pair{"a local row with an empty command", local("l2", "")}})
        rows.push_back({what, row, false});
    return rows;
}

TEST(Handover, RowsBecomeTheCodexOverridesEnvironmentAndClaudeEntriesWithSecretsOffTheCommandLine) {
    const fs::path dir = test::temp_dir("mcp-handover");
    FileSecretStore store(dir / "secrets.json");
    const std::vector<Row> rows = fixture();
    // Secrets go in before the loop because the specs are built from the store. An environment
    // secret is kept under its plain name, a header's under "hdr:" and the header name.
    store.set(rows[1].row.id, "TOKEN", "tok-secret");
    store.set(rows[2].row.id, "hdr:C", "c-secret");
    // A secret under the env name of a header, or the other way round, is not the one handed over.
    store.set(rows[2].row.id, "A", "env-named-a");
    store.set(rows[1].row.id, "hdr:MISSING", "header-named-missing");

    // Pooled so that one Python run can check them all. The keys contain the slug, and the script
    // refuses a repeated key, so two running rows must not share a slug.
    Arguments all;
    nlohmann::json read_back = nlohmann::json::object();
    for (const Row& row : rows) {
        const std::optional<McpServerSpec> spec = row_to_spec(store, row.row);
        ASSERT_EQ(spec.has_value(), row.runs) << row.what;
        if (!spec) continue;
        const Arguments argv = codex_overrides(*spec);
        EXPECT_EQ(argv, row.argv) << row.what;
        EXPECT_EQ(child_env(*spec), row.env) << row.what;
        const auto [name, claude] = claude_mcp_entry(*spec);
        EXPECT_EQ(name, row.row.slug) << row.what;
        EXPECT_EQ(claude.dump(), nlohmann::json::parse(row.claude).dump()) << row.what;
        all.insert(all.end(), argv.begin(), argv.end());
        read_back.update(row.read_back);
    }
    for (const std::string& argument : all)
        for (const char* secret : {"tok-secret", "c-secret", "env-named-a", "header-named-missing"})
            EXPECT_EQ(argument.find(secret), std::string::npos) << argument;

    test::write_file(dir / "read_back.py", READ_BACK);
    // Passed as a JSON file, so quotes, line breaks and control characters reach the script
    // exactly as they stand in the arguments.
    test::write_file(dir / "argv.json", nlohmann::json(all).dump());
    const process::Result read = process::run(
        {.argv = {"/usr/bin/python3", (dir / "read_back.py").string(), (dir / "argv.json").string()}},
        std::chrono::minutes(1));
    // Stops here on failure, since the output of a failed run need not be JSON and parsing it
    // would hide the script's own error.
    ASSERT_TRUE(read.succeeded()) << read.out << read.err;
    EXPECT_EQ(nlohmann::json::parse(read.out), read_back);
}

}  // namespace
}  // namespace pelko::mcp
