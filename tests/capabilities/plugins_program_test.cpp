/*
 * Runs the whole program against a fresh database, a fake identity service and a fake cloud, and
 * talks to it through the `tavlin ipc` command line. One long test signs in, imports a plugin
 * folder, switches its scope, accepts suggestions, grants the plugin to the workspace and moves a
 * skill into the shared space. The test keeps its own pool on the same database, so it can seed
 * rows and read what the program wrote. Later steps reuse the plugin id, the session and the cloud
 * routes of earlier ones, so the order of the steps matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/ipc_events.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// How many times the events client printed one event.
long printed(const fs::path& file, const std::string& event) {
    long count = 0;
    std::ifstream lines(file);
    for (std::string line; std::getline(lines, line);) {
        // Parsing without exceptions matters because the client may still be writing the file: a
        // half-written last line gives a discarded value, which is not an object and is passed
        // over.
        const Json message = Json::parse(line, nullptr, false);
        if (message.is_object() && message.value("event", "") == event) ++count;
    }
    return count;
}

// One `tavlin ipc` run, as a script would make it: the answer it printed, or its message.
test::IpcAnswer tavlin_ipc(const test::Program& program, const std::string& command, const Json& args) {
    const test::Finished finished = test::run_tavlin({"ipc", command, args.dump()}, program.environment());
    // On failure the value holds the error text, so printing value.dump() in an assertion shows
    // why the command failed.
    if (finished.exit_code != 0) return {false, finished.err};
    return {true, Json::parse(finished.out)};
}

TEST(PluginsProgram, APluginIsImportedScopedSuggestedAndGrantedToTheWorkspaceOverTheSocket) {
    const std::string url = test::fresh_database_url("plugins_program");
    db::Pool pool = db::connect(url);
    const fs::path base = test::temp_dir("plp");
    const fs::path root = base / "ws";
    // A null column reads as "", the same as an empty text.
    const auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("");
    };

    // A workspace of the organisation with its General space on this machine.
    const std::string organization = workspace::ensure_organization(pool, "org_plugins", "Plugins").id;
    fs::create_directories(root);
    // The row points at the folder created just above; the copy of the plugin is later looked for
    // under this root.
    const std::string workspace_id =
        scalar("insert into workspaces (organization_id, name, root_path) values ($1, 'W', $2) returning id",
               {db::param(organization), db::param(root.string())});
    // The workspace grant near the end needs this space: the plugin's folder is copied into
    // "general" under the root.
    const workspace::Project general = workspace::ensure_project(pool, workspace_id, "General", "general");
    workspace::set_project_space(pool, general.id, "general", std::nullopt);

    test::FakeIdentity identity;
    test::FakeCloud cloud;
    // The organisation id must be the same in the database row, the identity service and the
    // cloud, so that the signed-in user belongs to the seeded workspace.
    identity.set_exchange_org("org_plugins");
    cloud.set_orgs({"org_plugins"});
    cloud.set_org_name("Plugins");
    cloud.http().on("POST", "/spaces/capabilities", test::FakeResponse::json(200, "{}"));
    cloud.http().on("GET", "/composio/connections", test::FakeResponse::json(200, R"({"connections": []})"));
    // The "credential" mode is what later makes accepting slack answer with needsCredential
    // instead of finishing the connection.
    cloud.http().on("GET", "/composio/connect/info/slack",
                    test::FakeResponse::json(200, R"({"mode": "credential"})"));
    // The program gets the URL of the test's own database, so seeded rows are visible to it at
    // once.
    test::Program program(
        test::shell_options(identity, cloud, {{"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}}));
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const test::IpcAnswer login = test::sign_in(program, identity);
    ASSERT_TRUE(login.ok) << login.value.dump() << program.err();

    // A downloaded plugin folder: its skill is stored, its local server waits for the user and
    // the header value goes to the secret store only.
    const fs::path fixture =
        fs::path(PELKO_SOURCE_DIR) / "tests" / "capabilities" / "fixtures" / "codex-weather";
    const test::IpcAnswer imported =
        tavlin_ipc(program, "plugin_import",
                   {{"workspaceId", workspace_id}, {"sourcePath", fixture.string()}, {"kind", "folder"}});
    // Stops the test here on failure, because the steps below need the plugin id from this answer.
    ASSERT_TRUE(imported.ok) << imported.value.dump() << program.err();
    const std::string plugin_id = imported.value.value("plugin_id", "");
    EXPECT_EQ(scalar("select slug from plugin where id = $1", {db::param(plugin_id)}), "weather-tools");
    EXPECT_EQ(imported.value["name"], "Weather Tools");
    EXPECT_EQ(imported.value["imported"].size(), 4u);
    // Arrays compare in order, so this fixes the sequence of the messages as well as their
    // wording.
    EXPECT_EQ(imported.value["skipped"],
              Json({"MCP text: invalid type: string \"just a string\", expected a server definition",
                    "1 MCP server(s) without a command or url",
                    "app 2: invalid type: integer `5`, expected a string", "hooks (not supported)",
                    "commands (not supported)"}));
    // The local command stays disabled until the user agrees, while the remote server is enabled
    // on import.
    EXPECT_EQ(scalar("select string_agg(slug || ' ' || enabled, ', ' order by slug) from mcp_servers"),
              "forecast false, radar true");
    // Looks through the environment and headers of both servers for a piece of the header value;
    // the check below finds the full value in the secrets file.
    EXPECT_EQ(scalar("select count(*) from mcp_servers where (env::text || headers::text) like '%r-456%'"),
              "0");
    EXPECT_NE(test::read_file(program.home() / ".pelko" / "dev-mcp-secrets.json").find("Bearer r-456"),
              std::string::npos);

    const test::IpcAnswer listed = tavlin_ipc(program, "plugins_list", {{"workspaceId", workspace_id}});
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["slug"], "weather-tools");
    EXPECT_EQ(listed.value[0]["source"], "codex");
    // Members come by kind; servers of one kind by their ids, which are random here.
    std::vector<std::string> kinds;
    // A set, because the two servers come in random order; the kinds go into a vector, since their
    // order is fixed and is checked.
    std::set<std::string> labels;
    for (const Json& member : listed.value[0]["members"]) {
        kinds.push_back(member["kind"]);
        labels.insert(member["label"].get<std::string>());
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"app", "mcp", "mcp", "skill"}));
    EXPECT_EQ(labels, (std::set<std::string>{"github", "forecast", "radar", "Forecast reading"}));

    // Brell on twice and off once leaves it off; no project was ever granted.
    for (const bool on : {true, true, false, true}) {
        const test::IpcAnswer set =
            tavlin_ipc(program, "plugin_set_brell", {{"pluginId", plugin_id}, {"on", on}});
        // Success is an ok answer whose value is JSON null, so an unexpected result object would
        // fail here too.
        EXPECT_TRUE(set.ok && set.value.is_null()) << set.value.dump();
        if (on) continue;
        EXPECT_EQ(tavlin_ipc(program, "plugin_scopes", {{"pluginId", plugin_id}}).value.dump(),
                  R"({"brell":false,"projects":[]})");
    }
    EXPECT_EQ(tavlin_ipc(program, "plugin_scopes", {{"pluginId", plugin_id}}).value.dump(),
              R"({"brell":true,"projects":[]})");

    // An agent's suggestion of an app that needs a key: accepting it asks for the key and tells
    // the front end to read capabilities again.
    const fs::path events_file = base / "events.jsonl";
    test::EventsClient events(program.environment(), events_file);
    // The subscription must stand before the accept below, or the event could be sent with nobody
    // listening and the count would stay at zero.
    ASSERT_TRUE(events.wait_subscribed(program, pool, general.id));
    // Written straight into the table as a pending row from an agent, which is the form the
    // suggestions command lists.
    const std::string suggestion = scalar(
        "insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, "
        "state, "
        "source, rationale) values ($1, 'app', 'slack', 'person', 'pending', 'agent', 'posts the digest') "
        "returning id",
        {db::param(workspace_id)});
    const test::IpcAnswer cards =
        tavlin_ipc(program, "capabilities_suggestions", {{"workspaceId", workspace_id}});
    ASSERT_TRUE(cards.ok) << cards.value.dump();
    // The plugin's own person row was switched on above but is not pending, so slack is the one
    // card.
    ASSERT_EQ(cards.value.size(), 1u) << cards.value.dump();
    const test::IpcAnswer accepted = tavlin_ipc(program, "capabilities_accept", {{"id", suggestion}});
    EXPECT_EQ(accepted.value.dump(), R"({"needsCredential":"slack"})");
    // The row turns active although the key has not been given yet; the answer just names the app
    // that still needs one.
    EXPECT_EQ(scalar("select state from capability_attachment where id = $1", {db::param(suggestion)}),
              "active");
    // The event reaches the file through another process some time after the accept returns, so
    // the count is polled for up to 30 seconds.
    EXPECT_TRUE(test::eventually([&] { return printed(events_file, "capabilities://changed") == 1; },
                                 std::chrono::seconds(30)));

    // An accept whose connect step fails leaves the card pending, so it can be accepted again.
    const std::string retried = scalar(
        "insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, "
        "state, source, rationale) values ($1, 'app', 'linear', 'person', 'pending', 'agent', 'files "
        "issues') returning id",
        {db::param(workspace_id)});
    // A 502 from the cloud makes the connect step fail, and the row must then keep its pending
    // state.
    cloud.http().on("GET", "/composio/connect/info/linear", test::FakeResponse::json(502, "down"));
    const test::IpcAnswer failed = tavlin_ipc(program, "capabilities_accept", {{"id", retried}});
    EXPECT_FALSE(failed.ok) << failed.value.dump();
    EXPECT_EQ(scalar("select state from capability_attachment where id = $1", {db::param(retried)}),
              "pending");
    const test::IpcAnswer still =
        tavlin_ipc(program, "capabilities_suggestions", {{"workspaceId", workspace_id}});
    // Slack was accepted and has left the list, so the one remaining card is the failed linear
    // one.
    ASSERT_EQ(still.value.size(), 1u) << still.value.dump();
    EXPECT_EQ(still.value[0]["id"], retried);
    // Registering the same route again replaces the failing reply, so the second accept of the
    // same id goes through.
    cloud.http().on("GET", "/composio/connect/info/linear",
                    test::FakeResponse::json(200, R"({"mode": "credential"})"));
    EXPECT_EQ(tavlin_ipc(program, "capabilities_accept", {{"id", retried}}).value.dump(),
              R"({"needsCredential":"linear"})");
    EXPECT_EQ(scalar("select state from capability_attachment where id = $1", {db::param(retried)}),
              "active");

    // Granted to the workspace: the cloud is told, and the General space holds a copy of the plugin's folder.
    const test::IpcAnswer granted = tavlin_ipc(program, "space_scope_set",
                                               {{"workspaceId", workspace_id},
                                                {"capabilityKind", "plugin"},
                                                {"capabilityRef", "weather-tools"},
                                                {"scopeKind", "workspace"},
                                                {"on", true}});
    EXPECT_TRUE(granted.ok && granted.value.is_null()) << granted.value.dump();
    const std::vector<test::RecordedRequest> posts = cloud.http().requests("POST", "/spaces/capabilities");
    // Exactly one post: the earlier personal switches and accepted apps did not reach this route.
    ASSERT_EQ(posts.size(), 1u);
    // The body is compared as text, so key order counts, and teamId is sent as null for a
    // workspace grant rather than left out.
    EXPECT_EQ(
        posts[0].body,
        R"({"capabilityKind":"plugin","capabilityRef":"weather-tools","scopeKind":"workspace","teamId":null})");
    const fs::path copy = root / "general" / ".agents" / "plugins" / "weather-tools";
    EXPECT_TRUE(fs::is_regular_file(copy / "skills" / "forecast-reading" / "SKILL.md"));

    // A personal skill moved into the General space is what the space lists.
    const Json personal = {{"workspaceId", workspace_id}, {"scopeKind", "personal"}, {"name", "standup"}};
    // The move below names this skill by its folder, "standup", so the skill has to exist first.
    ASSERT_TRUE(tavlin_ipc(program, "create_skill", personal).ok);
    const test::IpcAnswer moved = tavlin_ipc(program, "space_skill_add",
                                             {{"workspaceId", workspace_id},
                                              {"scopeKind", "workspace"},
                                              {"fromScopeKind", "personal"},
                                              {"fromDir", "standup"}});
    EXPECT_EQ(moved.value.dump(), R"({"dir":"standup","name":"standup"})");
    const test::IpcAnswer skills =
        tavlin_ipc(program, "space_skills", {{"workspaceId", workspace_id}, {"scopeKind", "workspace"}});
    ASSERT_TRUE(skills.ok) << skills.value.dump();
    // One entry, although the granted plugin also brought a skill into the General space: skills
    // inside plugin folders are not listed here.
    ASSERT_EQ(skills.value.size(), 1u) << skills.value.dump();
    EXPECT_EQ(skills.value[0]["dir"], "standup");
    EXPECT_EQ(skills.value[0]["invalid"], false);
}

}  // namespace
}  // namespace pelko
