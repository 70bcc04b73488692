#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "identity/identity.hpp"
#include "spaces/spaces.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "support/tavlin_ipc.hpp"
#include "util/uuid.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(StorageProgram, AHomeProjectIsBoundAndMirroredAndAnUploadCommittedInItsStorage) {
    const std::string url = test::fresh_database_url("storage_program");
    db::Pool pool = db::connect(url);
    const fs::path root = test::temp_dir("stp") / "ws";
    fs::create_directories(root);
    const auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    };
    const std::string organization = workspace::ensure_organization(pool, "org_storage", "Storage").id;
    const std::string workspace_id =
        scalar("insert into workspaces (organization_id, name, root_path) values ($1, 'W', $2) returning id",
               {db::param(organization), db::param(root.string())});
    identity::get_or_create_identity(pool, "Ann", "ann@example.com");
    const std::string home_project = scalar(
        "insert into home_projects (workspace_id, name, project_uid) values ($1, 'Launch Plan', "
        "'uid-launch') returning id",
        {db::param(workspace_id)});

    // The cloud knows the home project's channel, anchored to the organisation's shared Space.
    const std::string channel = uuid::random_v4();
    const std::string space = uuid::random_v4();
    test::FakeIdentity identity;
    test::FakeCloud cloud;
    identity.set_exchange_org("org_storage");
    cloud.set_orgs({"org_storage"});
    cloud.set_org_name("Storage");
    cloud.set_project_channel("uid-launch", {{"id", channel},
                                             {"projectUid", "uid-launch"},
                                             {"spaceProjectId", space},
                                             {"seq", 0},
                                             {"unread", 0}});
    cloud.set_spaces(json::array({{{"project_id", space}, {"kind", "general"}, {"name", "General"}}}));
    test::Program program(
        test::shell_options(identity, cloud, {{"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}}));
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const test::IpcAnswer login = test::sign_in(program, identity);
    ASSERT_TRUE(login.ok) << login.value.dump() << program.err();

    cloud.http().clear_requests();
    const test::IpcAnswer storage =
        test::tavlin_ipc(program, "home_project_storage", {{"homeProjectId", home_project}});
    ASSERT_TRUE(storage.ok) << storage.value.dump() << program.err();
    EXPECT_EQ(storage.value, space);
    EXPECT_EQ(scalar("select channel_id from home_projects where id = $1", {db::param(home_project)}),
              channel);
    const fs::path storage_root = root / spaces::slug_for("General", space);
    EXPECT_TRUE(fs::is_directory(storage_root / ".git"));
    EXPECT_EQ(cloud.http().count("POST", "/channels/project"), 1u);
    EXPECT_EQ(cloud.http().count("GET", "/spaces"), 1u);

    // Bound and mirrored, the next resolution asks the cloud nothing.
    cloud.http().clear_requests();
    const test::IpcAnswer space_answer =
        test::tavlin_ipc(program, "home_project_space", {{"homeProjectId", home_project}});
    EXPECT_EQ(space_answer.value, json({{"projectId", space}, {"name", "General"}}))
        << space_answer.value.dump();
    EXPECT_TRUE(cloud.http().requests().empty());

    // A file handed over as a raw body lands in the home project's uploads, committed.
    const json request = {
        {"id", 7},
        {"cmd", "channel_attachment_save_local"},
        {"bytes", test::base64("meeting notes")},
        {"headers", {{"x-upload-home-project", home_project}, {"x-upload-filename", "Notes%20v2.txt"}}}};
    const json answer = json::parse(program.request_line(request.dump()));
    ASSERT_EQ(answer.value("ok", false), true) << answer.dump() << program.err();
    const std::string rel = answer["value"];
    EXPECT_TRUE(rel.starts_with("uploads/Notes_v2-")) << rel;
    const auto [status, tracked] =
        test::run_git({"-C", storage_root.string(), "log", "--format=%s", "--", "launch-plan/" + rel});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(tracked, "pelko: update launch-plan/" + rel + "\n");

    // The same request as JSON arguments is refused before any header is read.
    const test::IpcAnswer refused =
        test::tavlin_ipc(program, "channel_attachment_save_local", {{"bytes", "x"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "attachment save expects a raw binary body\n");
    EXPECT_EQ(program.terminate(), 0);
}

}  // namespace
}  // namespace pelko
