/*
 * Runs the headless program against a fresh Postgres database, a fake identity service and a fake
 * cloud, and drives the heartbeat commands over IPC as one ordered story: switch on, switch off,
 * read and write both checklists, sign out. What the commands did is checked from outside, through
 * the PUT requests the fake cloud recorded and the checklist files on disk. The steps share those
 * files and the growing request count, so moving or adding one changes what the later ones expect.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "project_agents/heartbeat.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/home_rows.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "support/tavlin_ipc.hpp"
#include "util/atomic_file.hpp"

namespace pelko {
namespace {

using Json = nlohmann::json;
using test::FakeResponse;

std::string bytes_of(const std::filesystem::path& path) { return atomic_file::read_contents(path); }

TEST(HeartbeatProgram, TheCommandsSwitchTheWorkspaceHeartbeatAndKeepBothKindsOfChecklist) {
    const std::string url = test::fresh_database_url("heartbeat_program");
    const db::Pool pool = db::connect(url);
    const test::SeededHome seeded = test::seed_home_project(pool, test::temp_dir("hbprogram"));
    const std::string organization =
        pool.acquire()
            ->exec("insert into organizations (workos_org_id, name) values ('org_hb', 'Org') returning id")
            .text(0, 0);
    // The update has no where clause and so ties every seeded workspace to the organization. The
    // id `org_hb` stands in the database row, the identity's exchange and the cloud's list alike,
    // so that all three speak of one organization.
    pool.acquire()->exec("update workspaces set organization_id = $1", {db::param(organization)});
    test::FakeIdentity identity;
    test::FakeCloud cloud;
    identity.set_exchange_org("org_hb");
    cloud.set_orgs({"org_hb"});
    cloud.http().on("PUT", "/heartbeat", FakeResponse::json(200, R"({"enabled":true,"id":"hb-1"})"));

    test::Program program(
        test::shell_options(identity, cloud, {{"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}}));
    ASSERT_TRUE(program.wait_ready()) << program.err();
    ASSERT_TRUE(test::sign_in(program, identity).ok) << program.err();
    // The lambda returns a value, so it can use EXPECT but not ASSERT: after a failed command the
    // test goes on with whatever value came back.
    const auto call = [&](const std::string& command, const Json& args) {
        const test::IpcAnswer answer = test::tavlin_ipc(program, command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump() << program.err();
        return answer.value;
    };
    // Asks the fake anew on each call, so the count runs over the whole test: 1 after switching
    // on, 2 after switching off, and still 2 at the end.
    const auto puts = [&] { return cloud.http().requests("PUT", "/heartbeat"); };

    // Switched on: the personal checklist is seeded, the interval and zone go as given.
    const std::filesystem::path personal = heartbeat::personal_heartbeat_path(pool, seeded.workspace);
    // Without this check a file left by the seeding could pass for one the command created.
    ASSERT_FALSE(std::filesystem::exists(personal));
    EXPECT_EQ(call("heartbeat_set_workspace", {{"enabled", true}, {"every", "30m"}}),
              Json::parse(R"({"enabled":true,"id":"hb-1"})"));
    ASSERT_EQ(puts().size(), 1u);
    // The body is compared as text, so the order of the keys counts, and a zone that was not given
    // must go out as an explicit null.
    EXPECT_EQ(puts()[0].body, R"({"enabled":true,"every":"30m","timezone":null})");
    EXPECT_EQ(bytes_of(personal).size(), 505u);

    // Switched off: no checklist is looked up, created or removed.
    std::filesystem::remove(personal);
    call("heartbeat_set_workspace", {{"enabled", false}, {"every", " 1h "}, {"timezone", "Europe/Berlin"}});
    ASSERT_EQ(puts().size(), 2u);
    // The blanks around `1h` must survive: the program passes the interval on without trimming it.
    EXPECT_EQ(puts()[1].body, R"({"enabled":false,"every":" 1h ","timezone":"Europe/Berlin"})");
    EXPECT_FALSE(std::filesystem::exists(personal));

    // Reading seeds a missing checklist and never changes an existing one, even an empty one.
    EXPECT_EQ(call("heartbeat_checklist_read", Json::object()).get<std::string>(),
              heartbeat::PERSONAL_CHECKLIST);
    // An empty file and a missing one are different cases. After this write the file exists with
    // no bytes, so the next read must give "" and not the default text.
    EXPECT_EQ(call("heartbeat_checklist_write", {{"content", ""}}), nullptr);
    EXPECT_EQ(bytes_of(personal), "");
    EXPECT_EQ(call("heartbeat_checklist_read", Json::object()), "");

    const std::filesystem::path project = heartbeat::home_heartbeat_path(pool, seeded.home);
    EXPECT_EQ(project.filename(), "HEARTBEAT.md");
    EXPECT_EQ(project.parent_path().filename(), ".agents");
    EXPECT_EQ(call("heartbeat_checklist_read", {{"homeProjectId", seeded.home}}).get<std::string>(),
              heartbeat::PROJECT_CHECKLIST);
    EXPECT_EQ(bytes_of(project).size(), 608u);
    // Removes the `.agents` folder along with the file, so the write has to create the folder
    // again too.
    std::filesystem::remove_all(project.parent_path());
    EXPECT_EQ(call("heartbeat_checklist_write", {{"homeProjectId", seeded.home}, {"content", "- Mine\n"}}),
              nullptr);
    EXPECT_EQ(bytes_of(project), "- Mine\n");
    EXPECT_EQ(call("heartbeat_checklist_read", {{"homeProjectId", seeded.home}}), "- Mine\n");

    // A checklist must be UTF-8.
    atomic_file::replace_contents(project, "\xff\xfe");
    EXPECT_FALSE(test::tavlin_ipc(program, "heartbeat_checklist_read", {{"homeProjectId", seeded.home}}).ok);

    // Signed out, the personal checklist has no workspace and the cloud is not asked.
    ASSERT_TRUE(test::tavlin_ipc(program, "logout").ok) << program.err();
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"heartbeat_checklist_read", Json::object()},
             {"heartbeat_checklist_write", {{"content", "x"}}},
             {"heartbeat_set_workspace", {{"enabled", true}, {"every", "1h"}}}}) {
        const test::IpcAnswer answer = test::tavlin_ipc(program, command, args);
        EXPECT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.value, "no organization-scoped session\n") << command;
    }
    // An unchanged count shows that `heartbeat_set_workspace` failed before it sent its PUT.
    EXPECT_EQ(puts().size(), 2u);
}

}  // namespace
}  // namespace pelko
