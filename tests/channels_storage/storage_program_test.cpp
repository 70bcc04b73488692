/*
 * Runs the real program as a separate process against a fake cloud and a fake identity provider,
 * and talks to it by its request lines. One long test signs in, resolves a home project's storage,
 * uploads a file and then asks from a second workspace. The steps build on each other: the first
 * resolution binds and mirrors what the later ones use. The test reads and writes the program's
 * database and folders directly to check results and to set up the last case.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "anchored_home.hpp"
#include "spaces/spaces.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "support/tavlin_ipc.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using test::base64;
using test::tavlin_ipc;

TEST(StorageProgram, AHomeProjectIsBoundAndMirroredAndAnUploadCommittedInItsStorage) {
    test::AnchoredHome machine("storage_program", "org_storage");
    test::FakeCloud& cloud = machine.cloud;
    // The program gets the database that machine.scalar queries, so rows inserted below are
    // visible to it while it runs.
    test::Program program(test::shell_options(
        machine.identity_provider, cloud, {{"DATABASE_URL", machine.url}, {"PELKO_SESSION_STORE", "file"}}));
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const test::IpcAnswer login = test::sign_in(program, machine.identity_provider);
    ASSERT_TRUE(login.ok) << login.value.dump() << program.err();

    // Sign-in may have reached the cloud too; clearing here lets the counts below cover the
    // resolution alone.
    cloud.http().clear_requests();
    const test::IpcAnswer storage =
        tavlin_ipc(program, "home_project_storage", {{"homeProjectId", machine.home}});
    ASSERT_TRUE(storage.ok) << storage.value.dump() << program.err();
    EXPECT_EQ(storage.value, machine.space);
    // The home project now holds the cloud's channel id, which is what spares the next call the
    // request for it.
    EXPECT_EQ(machine.scalar("select channel_id from home_projects where id = $1", {db::param(machine.home)}),
              machine.cloud_channel);
    const fs::path storage_root = machine.root / spaces::slug_for("General", machine.space);
    EXPECT_TRUE(fs::is_directory(storage_root / ".git"));
    // One request to ensure the channel and one to list the Spaces is the whole price of a first
    // resolution, as far as these two routes go.
    EXPECT_EQ(cloud.http().count("POST", "/channels/project"), 1u);
    EXPECT_EQ(cloud.http().count("GET", "/spaces"), 1u);

    // Bound and mirrored, the next resolution asks the cloud nothing.
    cloud.http().clear_requests();
    const test::IpcAnswer space_answer =
        tavlin_ipc(program, "home_project_space", {{"homeProjectId", machine.home}});
    EXPECT_EQ(space_answer.value, Json({{"projectId", machine.space}, {"name", "General"}}))
        << space_answer.value.dump();
    EXPECT_TRUE(cloud.http().requests().empty());

    // A file handed over as a raw body lands in the home project's uploads, committed.
    const Json request = {
        {"id", 7},
        {"cmd", "channel_attachment_save_local"},
        {"bytes", base64("meeting notes")},
        {"headers", {{"x-upload-home-project", machine.home}, {"x-upload-filename", "Notes%20v2.txt"}}}};
    const Json answer = Json::parse(program.request_line(request.dump()));
    ASSERT_EQ(answer.value("ok", false), true) << answer.dump() << program.err();
    // The answer is relative to the home project, so git, which works from the Space's root, needs
    // "launch-plan/" in front.
    const std::string rel = answer["value"];
    // "Notes%20v2.txt" decodes to "Notes v2.txt", and the space becomes "_" in the stored name.
    EXPECT_TRUE(rel.starts_with("uploads/Notes_v2-")) << rel;
    // The log is limited to the uploaded path, so its single line shows one commit that touched
    // this file.
    const auto [status, tracked] =
        test::run_git({"-C", storage_root.string(), "log", "--format=%s", "--", "launch-plan/" + rel});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(tracked, "pelko: update launch-plan/" + rel + "\n");

    // The same request as JSON arguments is refused before any header is read.
    const test::IpcAnswer refused = tavlin_ipc(program, "channel_attachment_save_local", {{"bytes", "x"}});
    EXPECT_FALSE(refused.ok);
    // The error text ends in a line break when it comes through the program, while the handler's
    // own message has none.
    EXPECT_EQ(refused.value, "attachment save expects a raw binary body\n");

    // A second workspace of the organisation whose home project's channel is anchored to the
    // same Space, mirrored in the first: the answer says where the Space is kept and what to do.
    const std::string second = machine.scalar(
        "insert into workspaces (organization_id, name, root_path) select organization_id, 'Second', $2 "
        "from workspaces where id = $1 returning id",
        {db::param(machine.workspace_id), db::param((machine.base / "second").string())});
    const std::string channel = uuid::random_v4();
    // The channel is anchored by a cache row, so the resolution has no need to ensure it and goes
    // on to the Space itself.
    machine.scalar(
        "insert into channel_cache (id, space_project_id, org_id) values ($1, $2, 'org_storage') returning "
        "id",
        {db::param(channel), db::param(machine.space)});
    // Bound to its channel from the start, this home project differs from the first mainly in its
    // workspace, which is what the refusal turns on.
    const std::string far = machine.scalar(
        "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Far', "
        "'uid-far', "
        "$2) returning id",
        {db::param(second), db::param(channel)});
    const test::IpcAnswer elsewhere = tavlin_ipc(program, "home_project_storage", {{"homeProjectId", far}});
    EXPECT_FALSE(elsewhere.ok);
    // The quoted name is that of the workspace holding the Space's row, not of the one that asked.
    EXPECT_EQ(elsewhere.value,
              "This project's storage space is kept in another workspace on this machine, \"W\", and a "
              "storage space is set up in one workspace only. Open this project from \"W\" to use its "
              "storage.\n")
        << program.err();
    // The program must still be running after the refusals and exit with status 0 when told to
    // stop.
    EXPECT_EQ(program.terminate(), 0);
}

}  // namespace
}  // namespace pelko
