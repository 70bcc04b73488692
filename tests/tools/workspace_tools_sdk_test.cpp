// The workspace tools as the official MCP TypeScript SDK sees them: their descriptors, schemas
// that a standard JSON Schema 2020-12 validator takes, and their errors over the wire.

#include <gtest/gtest.h>

#include <set>

#include "support/native_server.hpp"
#include "tool_listing.hpp"
#include "tools/tool_frame.hpp"

namespace pelko::mcp_native {
namespace workspace_tools_sdk_test {

using json::Json;

const std::set<std::string> WORKSPACE_TOOLS{"channels_history", "channels_list",      "channels_post",
                                            "myspace_pin",      "myspace_unpin",      "tasks_create",
                                            "tasks_delete",     "tasks_list",         "tasks_run_now",
                                            "tasks_update",     "workspace_directory"};
const std::set<std::string> READ_ONLY{"channels_history", "channels_list", "tasks_list",
                                      "workspace_directory"};

TEST(WorkspaceToolsSdk, AreListedSortedWithSchemasAValidatorTakes) {
    test::native_server();
    auto loopback = mint_loopback(test::TEST_WORKSPACE_ID, "01JTHREAD00000000000000000W");
    ASSERT_TRUE(loopback);
    const Json samples = Json::parse(R"({
        "valid": {
            "channels_history": [{"channel_id": "c"}, {"channel_id": "c", "since_seq": 4, "limit": null}],
            "channels_post": [{"channel_id": "c", "content": "x", "reply_to": null, "idempotency_key": "k"}],
            "tasks_create": [{"name": "n", "prompt": "p", "trigger_mode": "manual", "max_runs": 14,
                              "trigger_config": {"owner": "acme"}}],
            "tasks_update": [{"task_id": "t", "enabled": false}, {"task_id": "t", "enabled": null}],
            "tasks_delete": [{"task_id": "t"}],
            "myspace_pin": [{"kind": "doc", "ref": "a.md", "project": null}],
            "channels_list": [{}]
        },
        "invalid": {
            "channels_history": [{}, {"channel_id": 5}, {"channel_id": "c", "limit": 1.5}],
            "tasks_create": [{"name": "n", "prompt": "p"}, {"name": "n", "prompt": "p", "trigger_mode": "m",
                              "trigger_config": 1}],
            "tasks_update": [{"task_id": "t", "enabled": "no"}],
            "tasks_run_now": [{"task_id": null}],
            "myspace_unpin": [{"kind": "doc"}]
        }
    })");
    auto lines = test::run_mcp_client(
        loopback->token,
        Json::array({Json{{"op", "connect"}}, Json{{"op", "list"}},
                     Json{{"op", "schemas"}, {"valid", samples["valid"]}, {"invalid", samples["invalid"]}},
                     Json{{"op", "close"}}}));
    ASSERT_EQ(lines.size(), 4u);
    test::expect_group_listed(lines[1], lines[2], WORKSPACE_TOOLS, READ_ONLY);
    const Json& tools = lines[1]["result"]["tools"];

    const std::string draft = R"("$schema":"https://json-schema.org/draft/2020-12/schema",)";
    EXPECT_EQ(test::tool_named(tools, "channels_list")["inputSchema"],
              Json::parse(R"({"type":"object","properties":{}})"));
    EXPECT_EQ(test::tool_named(tools, "channels_history")["inputSchema"], Json::parse("{" + draft + R"(
        "title":"ChannelsHistory","type":"object","properties":{
        "channel_id":{"type":"string","description":"Channel or DM id to read (from `channels_list`)."},
        "since_seq":{"type":["integer","null"],"format":"int64","description":"Optional forward cursor: only messages with channel_seq GREATER than this (e.g. the last\nseq already processed by a maintenance pass). Omit for the most recent window.","default":null},
        "limit":{"type":["integer","null"],"format":"int64","description":"Optional: max messages returned (default 100, hard cap 300).","default":null}},
        "required":["channel_id"]})"));
    EXPECT_EQ(test::tool_named(tools, "myspace_pin")["inputSchema"], Json::parse("{" + draft + R"(
        "title":"MyspacePin","type":"object","properties":{
        "kind":{"type":"string","description":"The item kind: \"doc\" | \"collection\" | \"app\"."},
        "project":{"type":["string","null"],"description":"The project the item lives in — its folder name (slug) or id. Required to pin (the Desk's\nown artifact is fixed, so only project items are pinnable); optional only when unpinning\na legacy workspace-level pin.","default":null},
        "ref":{"type":"string","description":"The item itself: a doc/collection rel_path (e.g. `notes/todo.md`), or an app slug."},
        "title":{"type":["string","null"],"description":"Optional tab title (defaults to the file/app name). Ignored when unpinning.","default":null}},
        "required":["kind","ref"]})"));
    EXPECT_EQ(test::tool_named(tools, "myspace_unpin")["inputSchema"],
              test::tool_named(tools, "myspace_pin")["inputSchema"]);
    EXPECT_EQ(test::tool_named(tools, "tasks_create")["inputSchema"], Json::parse("{" + draft + R"(
        "title":"TaskCreate","type":"object","properties":{
        "name":{"type":"string","description":"Display name of the task."},
        "prompt":{"type":"string","description":"What the agent should do when the task fires (the instruction)."},
        "trigger_mode":{"type":"string","description":"How it triggers: \"schedule\" (cron, recurring), \"once\" (a single moment, then it's done),\n\"webhook\" (a URL), \"composio\" (an app event), or \"manual\" (only run on demand)."},
        "schedule":{"type":["string","null"],"description":"Cron expression — required for \"schedule\" (e.g. \"0 9 * * 1\").","default":null},
        "timezone":{"type":["string","null"],"description":"IANA timezone for the schedule (e.g. \"America/Sao_Paulo\"); defaults to UTC.","default":null},
        "run_at":{"type":["string","null"],"description":"When a \"once\" task fires, as an ISO 8601 instant (e.g. \"2026-08-14T09:00:00Z\"). Required\nfor \"once\", ignored otherwise. Any future moment is allowed, including months out.","default":null},
        "max_runs":{"type":["integer","null"],"format":"int64","description":"Stop the task after this many runs. Works with EVERY trigger mode — \"run this every day for\ntwo weeks\" is `schedule` plus `max_runs: 14`. Omit for a task that never stops (the default).","default":null},
        "trigger_toolkit_slug":{"type":["string","null"],"description":"Composio toolkit slug — required for \"composio\" (e.g. \"gmail\").","default":null},
        "trigger_slug":{"type":["string","null"],"description":"Composio trigger slug — required for \"composio\" (e.g. \"GMAIL_NEW_EMAIL\"). Discover the\navailable slugs with `composio_trigger_types`.","default":null},
        "trigger_config":{"type":["object","null"],"additionalProperties":true,"description":"Composio trigger setup config (the object the event needs, e.g. {\"owner\":\"acme\",\"repo\":\"app\"}\nfor a GitHub PR event). Required when the event declares required fields — fetch its schema\nwith `composio_trigger_config` first. Omit for events that need no config.","default":null},
        "hitl_mode":{"type":["string","null"],"description":"Approval posture: \"auto_approve\" (default, runs unattended) or \"pause_on_approval\".","default":null}},
        "required":["name","prompt","trigger_mode"]})"));
}

TEST(WorkspaceToolsSdk, ErrorsReachTheClientWithTheirCodesAndTexts) {
    test::native_server();
    auto loopback = mint_loopback(test::TEST_WORKSPACE_ID, "01JTHREAD00000000000000000X");
    ASSERT_TRUE(loopback);
    auto lines = test::run_mcp_client(loopback->token, Json::parse(R"([
        {"op":"connect"},
        {"op":"call","name":"tasks_delete"},
        {"op":"call","name":"tasks_delete","arguments":{"task_id":5}},
        {"op":"call","name":"channels_post","arguments":{"channel_id":"nope","content":"x"}},
        {"op":"call","name":"tasks_list"},
        {"op":"close"}
    ])"));
    ASSERT_EQ(lines.size(), 6u);
    const auto error = [](const Json& line) {
        return std::to_string(line.value("code", 0)) + " " + line.value("message", "");
    };
    EXPECT_EQ(error(lines[1]), "-32602 failed to deserialize parameters: missing field `task_id`");
    EXPECT_EQ(error(lines[2]),
              "-32602 failed to deserialize parameters: invalid type: integer `5`, expected a string");
    EXPECT_EQ(error(lines[3]), "-32602 invalid uuid for channelId: nope");
    // The minted thread has no row: a failure of the system.
    EXPECT_EQ(lines[4].value("code", 0), -32603) << lines[4];

    // A member given twice in the request text refuses the whole request, as on the socket: the
    // tool is not run with either value.
    const std::string token = loopback->token;
    test::RawResponse opened = test::raw_http(test::http_request(
        "POST", "/mcp",
        {"Authorization: Bearer " + token, "Content-Type: application/json",
         "Accept: application/json, text/event-stream"},
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"raw","version":"0"}}})"));
    ASSERT_EQ(opened.status, 200) << opened.head;
    std::string session;
    for (const std::string name : {"Mcp-Session-Id: ", "mcp-session-id: "}) {
        const std::size_t at = opened.head.find(name);
        if (at != std::string::npos)
            session = opened.head.substr(at + name.size(), opened.head.find("\r\n", at) - at - name.size());
    }
    ASSERT_FALSE(session.empty()) << opened.head;
    const std::vector<std::string> headers{"Authorization: Bearer " + token, "Mcp-Session-Id: " + session,
                                           "Content-Type: application/json",
                                           "Accept: application/json, text/event-stream"};
    test::raw_http(test::http_request("POST", "/mcp", headers,
                                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    test::RawResponse twice = test::raw_http(test::http_request(
        "POST", "/mcp", headers,
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tasks_delete","arguments":{"task_id":"t","task_id":5}}})"));
    EXPECT_EQ(twice.status, 400) << twice.head;
    EXPECT_EQ(
        Json::parse(twice.body),
        Json::parse(
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: duplicate field `task_id`"}})"));
}

}  // namespace workspace_tools_sdk_test
}  // namespace pelko::mcp_native
