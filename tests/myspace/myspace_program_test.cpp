/*
 * Drives the running program end to end through its command line: one test seeds a fresh database,
 * starts the program against a fake identity service and a fake cloud, signs in, and then sends
 * one `tavlin ipc` command after another. The steps build on each other, since the app created
 * first is the one pinned and later given state, and the record written is the one the query must
 * find. Values are checked from both sides: what a command prints, and which requests reached the
 * fake cloud.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "identity/identity.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "util/json.hpp"
#include "util/uuid.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The arguments travel as one JSON text on the command line. A non-zero exit becomes an answer
// that is not ok and whose value is the error output as a plain string, so its final line break is
// kept.
test::IpcAnswer tavlin_ipc(const test::Program& program, const std::string& command, const Json& args) {
    const test::Finished finished = test::run_tavlin({"ipc", command, args.dump()}, program.environment());
    if (finished.exit_code != 0) return {false, finished.err};
    return {true, Json::parse(finished.out)};
}

TEST(MySpaceProgram, AHomeProjectAppIsPinnedKeepsStateQueriesItsCollectionAndRunsAConfirmedTool) {
    const std::string url = test::fresh_database_url("myspace_program");
    db::Pool pool = db::connect(url);
    const fs::path root = test::temp_dir("msp") / "ws";
    fs::create_directories(root);
    // Reads the first column of the first row without a row count, so each statement given to it
    // ends in "returning id", even where the id is not used. A NULL shows up as "<null>".
    const auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    };
    const std::string organization = workspace::ensure_organization(pool, "org_myspace", "MySpace").id;
    const std::string workspace_id =
        scalar("insert into workspaces (organization_id, name, root_path) values ($1, 'W', $2) returning id",
               {db::param(organization), db::param(root.string())});
    identity::get_or_create_identity(pool, "Ann", "ann@example.com");
    const std::string home = scalar(
        "insert into home_projects (workspace_id, name, project_uid) values ($1, 'Launch Plan', "
        "'uid-launch') returning id",
        {db::param(workspace_id)});
    // This grant is what later puts "gmail" into the allowedToolkits of the tool request.
    scalar(
        "insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, "
        "scope_id) "
        "values ($1, 'app', 'gmail', 'project', $2) returning id",
        {db::param(workspace_id), db::param(home)});

    // The cloud's id for the project, distinct from the home project's id in the database.
    // Collection and record commands take this one, the app commands take the other, and the
    // channel set for "uid-launch" ties the two together.
    const std::string space = uuid::random_v4();
    test::FakeIdentity identity;
    test::FakeCloud cloud;
    identity.set_exchange_org("org_myspace");
    cloud.set_orgs({"org_myspace"});
    cloud.set_org_name("MySpace");
    cloud.set_project_channel("uid-launch", {{"id", uuid::random_v4()},
                                             {"projectUid", "uid-launch"},
                                             {"spaceProjectId", space},
                                             {"seq", 0},
                                             {"unread", 0}});
    cloud.set_spaces(Json::array({{{"project_id", space}, {"kind", "general"}, {"name", "General"}}}));
    // The cloud wraps a tool's result in "data"; the app is to receive only what is inside it.
    cloud.set_tool_run(test::FakeResponse::json(200, R"({"data": {"sent": true}})"));
    test::Program program(
        test::shell_options(identity, cloud, {{"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}}));
    ASSERT_TRUE(program.wait_ready()) << program.err();
    ASSERT_TRUE(test::sign_in(program, identity).ok) << program.err();

    // Uses EXPECT because a googletest ASSERT needs a function returning void, and this lambda
    // returns the value. A failed command is therefore reported and the test goes on with its
    // error text.
    const auto ok = [&](const std::string& command, const Json& args) {
        test::IpcAnswer answer = tavlin_ipc(program, command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump() << program.err();
        return answer.value;
    };
    EXPECT_EQ(
        ok("project_app_create", {{"homeProjectId", home}, {"title", "Launch Board"}, {"content", "<App/>"}}),
        "launch-board");
    ok("myspace_pin_add", {{"workspaceId", workspace_id},
                           {"kind", "app"},
                           {"project", "launch-plan"},
                           {"itemRef", "launch-board"}});
    Json pins = ok("myspace_pins_list", {{"workspaceId", workspace_id}});
    // Stops the test on any other count, as the next lines read the first pin.
    ASSERT_EQ(pins.size(), 1u);
    // The pin was added with the project's slug, yet its key holds the home project's id, between
    // the kind and the app's slug.
    EXPECT_EQ(pins[0]["item_key"], "app:" + home + ":launch-board");
    EXPECT_EQ(pins[0]["title"], "Launch Board");

    const Json state = {
        {"scope", "project"}, {"ownerId", home}, {"appSlug", "launch-board"}, {"namespace", "ui"}};
    Json set = state;
    set["key"] = "tab";
    set["value"] = {{"z", 1}, {"a", 2}};
    ok("app_state_set", set);
    // Json keeps object members sorted by key, so the dump reads a before z although the value was
    // set as z, a.
    EXPECT_EQ(ok("app_state_get", state).dump(), R"({"tab":{"a":2,"z":1}})");

    Json collection =
        ok("create_collection", {{"projectId", space}, {"name", "Tasks"}, {"dirRel", "launch-plan"}});
    ASSERT_EQ(collection["rel_path"], "launch-plan/tasks");
    std::string record =
        ok("create_record", {{"projectId", space}, {"collRel", "launch-plan/tasks"}})["rec_id"];
    ok("write_record", {{"projectId", space},
                        {"collRel", "launch-plan/tasks"},
                        {"recId", record},
                        {"data", {{"status", "open"}}},
                        {"title", "Ship"}});
    // The query names the collection relative to the project, so "tasks" under "launch-plan" is
    // the "launch-plan/tasks" of the record commands. The row that comes back is flat: id and
    // title stand beside the data's own members.
    Json rows = ok("app_query", {{"scope", "project"},
                                 {"ownerId", home},
                                 {"project", "launch-plan"},
                                 {"collRel", "tasks"},
                                 {"filter", {{"status", "open"}}},
                                 {"sort", nullptr}});
    EXPECT_EQ(rows, Json::array({{{"id", record}, {"status", "open"}, {"title", "Ship"}}}));

    std::string token = ok("app_confirm_external_write", Json::object());
    EXPECT_EQ(ok("app_invoke_tool", {{"scope", "project"},
                                     {"ownerId", home},
                                     {"toolSlug", "GMAIL_SEND_EMAIL"},
                                     {"args", {{"to", "a@x.org"}}},
                                     {"confirmToken", token}}),
              (Json{{"sent", true}}));
    auto runs = cloud.http().requests("POST", "/composio/tools/GMAIL_SEND_EMAIL/execute");
    ASSERT_EQ(runs.size(), 1u);
    // Compared as text, which fixes the order of the members as well as their values.
    EXPECT_EQ(runs[0].body, R"({"args":{"to":"a@x.org"},"confirmed":true,"allowedToolkits":["gmail"]})");
    // The token was spent by the call above, so a second call carrying it must fail.
    EXPECT_FALSE(tavlin_ipc(program, "app_invoke_tool",
                            {{"scope", "project"},
                             {"ownerId", home},
                             {"toolSlug", "GMAIL_SEND_EMAIL"},
                             {"args", Json::object()},
                             {"confirmToken", token}})
                     .ok);

    // A slug that would make an empty segment, one of white space alone or one that climbs the
    // path is refused before any request.
    cloud.http().clear_requests();
    for (const char* slug : {"", ".", "..", "  ", "\t"}) {
        const test::IpcAnswer refused = tavlin_ipc(
            program, "app_invoke_tool",
            {{"scope", "project"}, {"ownerId", home}, {"toolSlug", slug}, {"args", Json::object()}});
        EXPECT_FALSE(refused.ok) << slug;
        // The expected text ends in a line break because it is the command's whole error output.
        EXPECT_EQ(refused.value, "invalid id: " + json::debug_quote(slug) + "\n") << slug;
    }
    EXPECT_TRUE(cloud.http().requests().empty());
}

}  // namespace
}  // namespace pelko
