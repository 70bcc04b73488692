#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <sstream>

#include "engines/launch.hpp"
#include "mcp/mcp.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/files.hpp"
#include "support/native_server.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/tool_server.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* ADVICE =
    "The server requires authorization. Use Connect to sign in, or add an API key header.";

// One `tavlin ipc` run, as a script would make it: the answer it printed, or its message.
test::IpcAnswer tavlin_ipc(const test::Program& program, const std::string& command, const Json& args) {
    const test::Finished finished = test::run_tavlin({"ipc", command, args.dump()}, program.environment());
    if (finished.exit_code != 0) return {false, finished.err};
    return {true, Json::parse(finished.out)};
}

// The answer exactly as `tavlin ipc` printed it, its keys in the program's order.
nlohmann::ordered_json printed(const test::Program& program, const std::string& command, const Json& args) {
    const test::Finished finished = test::run_tavlin({"ipc", command, args.dump()}, program.environment());
    EXPECT_EQ(finished.exit_code, 0) << finished.err;
    if (finished.exit_code != 0) return nullptr;
    return nlohmann::ordered_json::parse(finished.out);
}

bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    return test::process_state(pid) == 'Z';
}

TEST(DiscoveryProgram, ServersAreTestedAndTheirToolsSwitchedOffOverTheSocket) {
    const std::string url = test::fresh_database_url("discovery_program");
    db::Pool pool = db::connect(url);
    const fs::path base = test::temp_dir("dsp");
    const fs::path folder = base / "server folder";
    fs::create_directories(folder);
    const auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    };
    const std::string workspace_id =
        scalar("insert into workspaces (name, root_path) values ('W', $1) returning id",
               {db::param((base / "ws").string())});

    // Without a login shell the agent PATH is the program's own PATH and the usual tool folders;
    // the silent server gets a few seconds instead of a minute.
    const char* own_path = std::getenv("PATH");
    test::Program program({.env = {{"DATABASE_URL", url},
                                   {"PELKO_UNSAFE_ENV", "1"},
                                   {"PELKO_SESSION_STORE", "file"},
                                   {"PELKO_MCP_DISCOVER_TIMEOUT_MS", "10000"},
                                   {"SHELL", std::nullopt}}});
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const std::string agent_path = agent::build_agent_path(std::nullopt, own_path, program.home().string());

    const auto create = [&](Json input) {
        const test::IpcAnswer created =
            tavlin_ipc(program, "mcp_create", {{"workspaceId", workspace_id}, {"input", std::move(input)}});
        EXPECT_TRUE(created.ok) << created.value.dump();
        return created.value.value("id", "");
    };
    const auto discover = [&](const std::string& id) {
        const test::IpcAnswer answer = tavlin_ipc(program, "mcp_discover", {{"id", id}});
        EXPECT_TRUE(answer.ok) << answer.value.dump() << program.err();
        return answer.value;
    };
    const auto row = [&](const std::string& id) {
        for (const Json& server : tavlin_ipc(program, "mcp_list", {{"workspaceId", workspace_id}}).value)
            if (server["id"] == id) return server;
        return Json();
    };
    const std::string script = test::tool_server_script().string();
    const Json pages = Json::parse(R"([{"name":"alpha","description":"The first tool."},{"name":"beta"},
                                       {"name":"gamma","description":"The third tool."}])");

    // Both transports give every tool of both pages in order, and the row follows.
    test::HttpToolServer http_pages("pages");
    const std::string local = create({{"name", "Pages"}, {"command", "node"}, {"args", {script, "pages"}}});
    const std::string remote = create({{"name", "Remote"}, {"transport", "http"}, {"url", http_pages.url()}});
    for (const std::string& id : {local, remote}) {
        const Json answer = discover(id);
        EXPECT_EQ(answer.dump(), Json({{"status", "ready"}, {"tools", pages}, {"error", nullptr}}).dump());
        const Json shown = row(id);
        EXPECT_EQ(shown["tools"], pages);
        EXPECT_EQ(shown["last_status"], "ready");
        EXPECT_EQ(shown["last_error"], nullptr);
    }

    // Every answer that holds tools lists each tool's keys in one order: the test's, the listing's
    // and the one an edit answers.
    const std::string in_order = R"([{"name":"alpha","description":"The first tool."},{"name":"beta"},)"
                                 R"({"name":"gamma","description":"The third tool."}])";
    EXPECT_EQ(printed(program, "mcp_discover", {{"id", local}})["tools"].dump(), in_order);
    for (const nlohmann::ordered_json& server :
         printed(program, "mcp_list", {{"workspaceId", workspace_id}})) {
        EXPECT_EQ(server["tools"].dump(), in_order) << server["name"];
    }
    const nlohmann::ordered_json edited = printed(
        program, "mcp_update",
        {{"id", local}, {"input", {{"name", "Pages"}, {"command", "node"}, {"args", {script, "pages"}}}}});
    EXPECT_EQ(edited["tools"].dump(), in_order);

    // The row's variables (the secret one from the store), the agent PATH in place of the row's
    // own and the working folder reach the server.
    const std::string echo = create({{"name", "Echo"},
                                     {"command", "node"},
                                     {"args", {script, "echo"}},
                                     {"cwd", folder.string()},
                                     {"env",
                                      {{{"key", "PLAIN_VAR"}, {"value", "plain"}},
                                       {{"key", "SECRET_VAR"}, {"value", "s3cret"}, {"secret", true}},
                                       {{"key", "PATH"}, {"value", "/not/this"}}}}});
    const Json echoed = discover(echo);
    ASSERT_EQ(echoed["status"], "ready") << echoed.dump();
    const Json seen = Json::parse(echoed["tools"][0]["description"].get<std::string>());
    EXPECT_EQ(seen["cwd"], folder.string());
    EXPECT_EQ(seen["env"]["PLAIN_VAR"], "plain");
    EXPECT_EQ(seen["env"]["SECRET_VAR"], "s3cret");
    EXPECT_EQ(seen["env"]["PATH"], agent_path);

    // A server that never answers is given up at the limit, its helper process with it.
    const fs::path pids = base / "silent-pids";
    const std::string silent = create({{"name", "Silent"},
                                       {"command", "node"},
                                       {"args", {script, "silent"}},
                                       {"env", {{{"key", "SILENT_PID_FILE"}, {"value", pids.string()}}}}});
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(discover(silent).dump(), Json({{"status", "failed"},
                                             {"tools", Json::array()},
                                             {"error", "timed out after 60s waiting for the server"}})
                                           .dump());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
    pid_t server = 0, helper = 0;
    std::istringstream(test::read_file(pids)) >> server >> helper;
    ASSERT_GT(helper, 0) << test::read_file(pids);
    EXPECT_TRUE(gone(server));
    EXPECT_TRUE(test::eventually([&] { return gone(helper); }, std::chrono::seconds(5)));
    EXPECT_EQ(row(silent)["last_error"], "timed out after 60s waiting for the server");

    // A program that cannot be started.
    const Json missing =
        discover(create({{"name", "Missing"}, {"command", (base / "no-such-server").string()}}));
    EXPECT_EQ(missing["status"], "failed");
    EXPECT_EQ(missing["error"], "launching the server subprocess: cannot start \"" +
                                    (base / "no-such-server").string() + "\": No such file or directory");

    // The bearer-requiring server: ready with the user's header, asking for credentials without it,
    // the tools of the last good test kept.
    test::HttpToolServer bearer("bearer", {}, {{"BEARER_TOKEN", "tok-1"}});
    const Json guarded_input = {
        {"name", "Guarded"},
        {"transport", "http"},
        {"url", bearer.url()},
        {"headers", {{{"key", "Authorization"}, {"value", "Bearer tok-1"}, {"secret", true}}}}};
    const std::string guarded = create(guarded_input);
    EXPECT_EQ(discover(guarded)["status"], "ready");
    Json bare_input = guarded_input;
    bare_input["headers"] = Json::array();
    ASSERT_TRUE(tavlin_ipc(program, "mcp_update", {{"id", guarded}, {"input", bare_input}}).ok);
    EXPECT_EQ(discover(guarded).dump(),
              Json({{"status", "auth_required"}, {"tools", Json::array()}, {"error", ADVICE}}).dump());
    EXPECT_EQ(row(guarded)["last_status"], "failed");
    EXPECT_EQ(row(guarded)["last_error"], ADVICE);
    EXPECT_EQ(row(guarded)["tools"], pages);

    // A header value with a line feed fails before anything is sent.
    test::FakeHttp untouched;
    const std::string bad_header = create({{"name", "Bad Header"},
                                           {"transport", "http"},
                                           {"url", untouched.base_url() + "/mcp"},
                                           {"headers", {{{"key", "X-Note"}, {"value", "one\ntwo"}}}}});
    EXPECT_EQ(discover(bad_header)["error"], "invalid header value");
    EXPECT_TRUE(untouched.requests().empty());

    // The switches are stored exactly as sent and reach the Codex override; none removes it.
    const Json disabled = {"gamma", "alpha", "gamma", "not-offered"};
    const test::IpcAnswer set = tavlin_ipc(program, "mcp_set_tools", {{"id", local}, {"disabled", disabled}});
    EXPECT_TRUE(set.ok && set.value.is_null()) << set.value.dump();
    EXPECT_EQ(row(local)["disabled_tools"], disabled);
    // This process reads the program's development secrets file, as a session start would.
    test::ScopedEnv gate("PELKO_UNSAFE_ENV", "1");
    test::ScopedEnv store("PELKO_SESSION_STORE", "file");
    test::ScopedEnv home("HOME", program.home().c_str());
    const auto overrides = [&] {
        for (const mcp::McpServerSpec& spec :
             mcp::resolve_enabled_specs(pool, workspace_id, {capabilities::Anchor::person()}))
            if (std::get_if<mcp::StdioServer>(&spec) && std::get<mcp::StdioServer>(spec).name == "pages")
                return mcp::codex_overrides(spec);
        return std::vector<std::string>();
    };
    EXPECT_EQ(overrides().at(1),
              R"(mcp_servers.pages.disabled_tools=["gamma","alpha","gamma","not-offered"])");
    ASSERT_TRUE(tavlin_ipc(program, "mcp_set_tools", {{"id", local}, {"disabled", Json::array()}}).ok);
    EXPECT_EQ(overrides().at(1), "mcp_servers.pages.command=\"node\"");
    // An id no server has is named as missing; no server's switches change.
    const std::string switches =
        scalar("select string_agg(disabled_tools::text, ',' order by id) from mcp_servers");
    const test::IpcAnswer unknown = tavlin_ipc(
        program, "mcp_set_tools", {{"id", "00000000-0000-4000-8000-00000000abcd"}, {"disabled", {"x"}}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, std::string("MCP server not found: 00000000-0000-4000-8000-00000000abcd\n"));
    EXPECT_EQ(scalar("select string_agg(disabled_tools::text, ',' order by id) from mcp_servers"), switches);
}

}  // namespace
}  // namespace pelko
