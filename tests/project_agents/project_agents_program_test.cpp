/*
 * Drives the project agent's setup commands of the running program through the tavlin_ipc helper,
 * against a fake cloud, in one long test whose steps build on each other. The home project created
 * first gives the id that later commands pass; the cloud record set next is what the config
 * command returns and caches; the avatar steps change a column of that cache, which the test reads
 * by SQL. Cloud answers are put in place before the command that needs them, and the recorded
 * requests are checked afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/home_program.hpp"
#include "support/program.hpp"
#include "support/tavlin_ipc.hpp"

namespace pelko {
namespace {

using Json = nlohmann::json;
using test::tavlin_ipc;

TEST(ProjectAgentsProgram, TheAgentSetupCommandsReadAndChangeTheAgentOverTheSocket) {
    test::HomeProgramWorld world("project_agents_program", "org_agents", "Agents");
    const std::string started = world.start();
    // An empty text means that the start went through. The assertion ends the test otherwise,
    // before program and uid are dereferenced below.
    ASSERT_EQ(started, "");
    test::FakeCloud& cloud = world.cloud;
    const test::Program& program = *world.program;
    const std::string& space = world.space;
    const std::string& uid = *world.uid;
    const auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params) {
        return world.scalar(sql, params);
    };
    const test::IpcAnswer created =
        tavlin_ipc(program, "create_home_project", {{"workspaceId", world.workspace_id}, {"name", "Launch"}});
    ASSERT_TRUE(created.ok) << created.value.dump() << program.err();
    const std::string id = created.value["id"];
    const Json home = {{"homeProjectId", id}};

    const test::IpcAnswer unset = tavlin_ipc(program, "project_agent_status", home);
    ASSERT_TRUE(unset.ok) << unset.value.dump();
    EXPECT_EQ(unset.value, false);

    // The record comes from the cloud and is cached; the cloud's bypass is not kept.
    cloud.set_project_agent(uid, {{"name", "Atlas"},
                                  {"hasAvatar", false},
                                  {"defaultDriver", "codex"},
                                  {"defaultModel", nullptr},
                                  {"defaultMode", "bypass"}});
    // Read as printed, so that the order of the keys shows.
    const test::Finished config =
        test::run_tavlin({"ipc", "project_agent_config", home.dump()}, program.environment());
    ASSERT_EQ(config.exit_code, 0) << config.err;
    // The ordinary nlohmann json sorts the keys of an object, so any printed order would compare
    // equal through it; ordered_json keeps the order of its input.
    EXPECT_EQ(
        nlohmann::ordered_json::parse(config.out).dump(),
        R"({"homeProjectId":")" + id +
            R"(","name":"Atlas","hasAvatar":false,"defaultDriver":"codex","defaultModel":null,"defaultMode":null})");
    EXPECT_EQ(cloud.http().requests("GET", "/project-agents/" + space).at(0).query, "projectUid=" + uid);
    EXPECT_EQ(tavlin_ipc(program, "project_agent_status", home).value, true);

    cloud.http().on(
        "PATCH", "/project-agents/" + space,
        test::FakeResponse::json(200, R"({"name":"Atlas II","hasAvatar":false,"defaultMode":"plan"})"));
    const test::IpcAnswer updated = tavlin_ipc(program, "project_agent_config_update",
                                               {{"homeProjectId", id}, {"patch", {{"name", "Atlas II"}}}});
    ASSERT_TRUE(updated.ok) << updated.value.dump();
    EXPECT_EQ(updated.value["name"], "Atlas II");
    EXPECT_EQ(updated.value["defaultMode"], "plan");
    // The patch held the name alone, yet the three default fields go out too, as null: a field
    // missing from the patch is sent and not left out.
    EXPECT_EQ(cloud.http().requests("PATCH", "/project-agents/" + space).at(0).body,
              R"({"defaultDriver":null,"defaultMode":null,"defaultModel":null,"name":"Atlas II"})");
    // As a change asked for by the user the mode is an error, whereas the same value arriving from
    // the cloud was read as null above.
    const test::IpcAnswer bypass =
        tavlin_ipc(program, "project_agent_config_update",
                   {{"homeProjectId", id}, {"patch", {{"defaultMode", "bypass"}}}});
    EXPECT_FALSE(bypass.ok);
    EXPECT_NE(bypass.value.dump().find("bypass cannot be a default mode"), std::string::npos)
        << bypass.value.dump();

    // The avatar: uploaded raw, then shown as a data URL, by home project and by cloud key.
    const std::string avatar = "/project-agents/" + space + "/avatar";
    cloud.http().on("POST", avatar, test::FakeResponse::json(201, "{}"));
    const test::IpcAnswer uploaded =
        tavlin_ipc(program, "project_agent_avatar_upload",
                   {{"homeProjectId", id}, {"data", {137, 80, 78, 71}}, {"contentType", "image/png"}});
    ASSERT_TRUE(uploaded.ok) << uploaded.value.dump();
    EXPECT_EQ(uploaded.value, nullptr);
    const auto posted = cloud.http().requests("POST", avatar);
    ASSERT_EQ(posted.size(), 1u);
    // The four numbers sent are these bytes: 137 is 0x89, and 80, 78, 71 are P, N, G.
    EXPECT_EQ(posted[0].body, "\x89PNG");
    EXPECT_EQ(posted[0].header("content-type"), "image/png");
    // The cloud's record and its answer to the PATCH both said false, so the true comes from the
    // upload.
    EXPECT_EQ(scalar("select has_avatar::text from project_agent_cache where home_project_id = $1",
                     {db::param(id)}),
              "true");
    test::FakeResponse picture = test::FakeResponse::json(200, "\x89PNG");
    // The type ends up in the data URL. Four bytes encode as one full group of three, iVBO, and
    // one byte left over, Rw==.
    picture.content_type = "image/png";
    cloud.http().on("GET", avatar, picture);
    EXPECT_EQ(tavlin_ipc(program, "project_agent_avatar", home).value, "data:image/png;base64,iVBORw==");
    EXPECT_EQ(
        tavlin_ipc(program, "project_agent_avatar_by_space", {{"spaceProjectId", space}, {"projectUid", uid}})
            .value,
        "data:image/png;base64,iVBORw==");
    cloud.http().on("DELETE", avatar, test::FakeResponse::json(200, "{}"));
    const test::IpcAnswer removed = tavlin_ipc(program, "project_agent_avatar_remove", home);
    ASSERT_TRUE(removed.ok) << removed.value.dump();
    EXPECT_EQ(scalar("select has_avatar::text from project_agent_cache where home_project_id = $1",
                     {db::param(id)}),
              "false");
    // Takes the place of the picture on the same path. A missing avatar is a successful answer of
    // null, not an error.
    cloud.http().on("GET", avatar, test::FakeResponse::json(404, "{}"));
    const test::IpcAnswer none = tavlin_ipc(program, "project_agent_avatar", home);
    ASSERT_TRUE(none.ok) << none.value.dump();
    EXPECT_EQ(none.value, nullptr);
}

}  // namespace
}  // namespace pelko
