#include "support/home_program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "identity/identity.hpp"
#include "spaces/spaces.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "util/uuid.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

test::IpcAnswer tavlin_ipc(const test::Program& program, const std::string& command, const Json& args) {
    const test::Finished finished = test::run_tavlin({"ipc", command, args.dump()}, program.environment());
    if (finished.exit_code != 0) return {false, finished.err};
    return {true, Json::parse(finished.out)};
}

TEST(HomeProgram, AHomeProjectLivesItsWholeLifeThroughTheCloud) {
    test::HomeProgramWorld world("home_program", "org_home", "Home");
    const std::string started = world.start();
    ASSERT_EQ(started, "");
    const fs::path& root = world.root;
    const std::string& workspace_id = world.workspace_id;
    const std::string& channel = world.channel;
    const std::string& space = world.space;
    const std::shared_ptr<std::string>& uid = world.uid;
    test::FakeCloud& cloud = world.cloud;
    const test::Program& program = *world.program;
    cloud.http().clear_requests();

    const test::IpcAnswer created =
        tavlin_ipc(program, "create_home_project", {{"workspaceId", workspace_id}, {"name", "Launch"}});
    ASSERT_TRUE(created.ok) << created.value.dump() << program.err();
    const std::string id = created.value["id"];
    EXPECT_EQ(created.value["channel_id"], nullptr);
    const fs::path storage_root = root / spaces::slug_for("General", space);
    ASSERT_TRUE(fs::is_directory(storage_root / ".git"));

    test::write_file(storage_root / "launch" / "plan.md", "# Plan\n");
    const test::IpcAnswer added = tavlin_ipc(
        program, "add_home_context",
        {{"homeProjectId", id}, {"projectId", space}, {"relPath", "launch/plan.md"}, {"kind", "doc"}});
    ASSERT_TRUE(added.ok) << added.value.dump();
    EXPECT_EQ(cloud.context_refs(channel), Json::parse(R"([{"relPath":"launch/plan.md","kind":"doc"}])"));

    const test::IpcAnswer renamed =
        tavlin_ipc(program, "rename_home_project", {{"id", id}, {"name", "Liftoff"}});
    ASSERT_TRUE(renamed.ok) << renamed.value.dump() << program.err();
    EXPECT_EQ(renamed.value["name"], "Liftoff");
    EXPECT_EQ(renamed.value["channel_id"], channel);
    EXPECT_TRUE(fs::exists(storage_root / "liftoff" / "plan.md"));
    EXPECT_EQ(cloud.context_refs(channel), Json::parse(R"([{"relPath":"liftoff/plan.md","kind":"doc"}])"));
    EXPECT_EQ(cloud.channel_title(channel), "Liftoff");

    cloud.set_channel_list(Json::array({{{"id", channel},
                                         {"projectUid", *uid},
                                         {"title", "Liftoff"},
                                         {"spaceProjectId", space},
                                         {"seq", 1},
                                         {"unread", 0}}}));
    const test::IpcAnswer reconciled =
        tavlin_ipc(program, "reconcile_project_channels", {{"workspaceId", workspace_id}});
    ASSERT_TRUE(reconciled.ok) << reconciled.value.dump();
    const test::IpcAnswer contexts = tavlin_ipc(program, "list_home_contexts", {{"homeProjectId", id}});
    ASSERT_EQ(contexts.value.size(), 1u) << contexts.value.dump();
    EXPECT_EQ(contexts.value[0]["rel_path"], "liftoff/plan.md");

    const test::IpcAnswer deleted = tavlin_ipc(program, "delete_home_project", {{"id", id}});
    ASSERT_TRUE(deleted.ok) << deleted.value.dump();
    EXPECT_EQ(tavlin_ipc(program, "list_home_projects", {{"workspaceId", workspace_id}}).value,
              Json::array());

    // The home project's own calls, in the order they reached the cloud.
    std::vector<std::string> calls;
    for (const test::RecordedRequest& request : cloud.http().requests()) {
        if (request.path.starts_with("/channels")) calls.push_back(request.method + " " + request.target);
    }
    const std::string base = "/channels/" + channel;
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "POST /channels/project",
                         "GET " + base + "/messages?anchor=newest&numBefore=50",
                         "PUT " + base + "/context-refs",
                         "PUT " + base + "/context-refs",
                         "PUT " + base + "/title",
                         "GET /channels?type=channel",
                         "GET " + base + "/context-refs",
                         "DELETE /channels/project/" + channel,
                     }));
    EXPECT_EQ(world.program->terminate(), 0);
}

}  // namespace
}  // namespace pelko
