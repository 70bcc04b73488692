/*
 * Starts the program against a fake identity service, a fake cloud and a fresh Postgres database,
 * and kills it in the middle of turning a public home project private. The test holds a row lock
 * in a transaction of its own, so the conversion halts at a known point where the git repositories
 * can be inspected. A second process then runs on the same database, workspace folder and home
 * folder and gets the same command. What the first run committed must be found and kept, not done
 * again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "spaces/spaces.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/public_channels_rows.hpp"
#include "support/sign_in.hpp"
#include "support/tavlin_ipc.hpp"
#include "util/uuid.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Reads git's index, not the directory, so a file that was moved but not added would be absent.
// The paths come sorted, one to a line, which lets the tests compare the whole text.
std::string tracked(const fs::path& repository) {
    auto [status, out] = test::run_git({"-C", repository.string(), "ls-files"});
    EXPECT_EQ(status, 0);
    return out;
}

// A home project made public in the General space goes private: its folder moves with its
// documents into the channel's own Space, committed there. The program is killed once the move is
// committed and before the visibility is stored; the same command on the next start completes.
TEST(PublicChannelsProgram, AConversionMovesTheFolderAndCompletesAfterAKill) {
    const std::string url = test::fresh_database_url("public_channels_program");
    db::Pool pool = db::connect(url);
    const fs::path root = test::temp_dir("pcp") / "ws";
    const std::string workspace_id = test::seed_org_workspace(pool, "org_pub", "Pub", root);
    // Each call takes its own lease from the pool, so it runs outside the transaction that holds
    // the row lock below and can watch the database meanwhile. An SQL null reads as "<null>".
    const auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    };

    const std::string channel = uuid::random_v4();
    const std::string general = uuid::random_v4();
    const std::string own = uuid::random_v4();
    test::FakeIdentity identity;
    test::FakeCloud cloud;
    identity.set_exchange_org("org_pub");
    cloud.set_orgs({"org_pub"});
    cloud.set_org_name("Pub");
    const Json general_space = {{"project_id", general}, {"kind", "general"}, {"name", "General"}};
    cloud.set_spaces(Json::array({general_space}));
    // Both scripted answers describe the same channel and differ only in Space and visibility. The
    // changed spaceProjectId is what tells the program that the folder has to move.
    const auto anchored = [&](const std::string& space, const std::string& visibility) {
        return Json({{"id", channel},
                     {"projectUid", "u-launch"},
                     {"title", "Launch"},
                     {"spaceProjectId", space},
                     {"visibility", visibility},
                     {"seq", 0},
                     {"unread", 0}})
            .dump();
    };
    cloud.script_channels("POST", "/channels/project",
                          {test::FakeResponse::json(200, anchored(general, "public"))});
    // This single scripted answer serves the convert request of both runs.
    cloud.script_channels("POST", "/channels/{id}/convert",
                          {test::FakeResponse::json(200, anchored(own, "private"))});
    const test::Program::Options options =
        test::shell_options(identity, cloud, {{"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}});
    auto program = std::make_unique<test::Program>(options);
    ASSERT_TRUE(program->wait_ready()) << program->err();
    const test::IpcAnswer login = test::sign_in(*program, identity);
    ASSERT_TRUE(login.ok) << login.value.dump() << program->err();

    const test::IpcAnswer created = test::tavlin_ipc(*program, "create_home_project",
                                                     {{"workspaceId", workspace_id}, {"name", "Launch"}});
    ASSERT_TRUE(created.ok) << created.value.dump() << program->err();
    const std::string home = created.value["id"];
    const fs::path general_root = root / spaces::slug_for("General", general);
    const fs::path own_root = root / spaces::slug_for("Launch Space", own);
    for (const auto& [folder, title] : {std::pair{"launch", "Plan"}, std::pair{"launch/notes", "Todo"}}) {
        const test::IpcAnswer made = test::tavlin_ipc(
            *program, "create_doc", {{"projectId", general}, {"dirRel", folder}, {"title", title}});
        ASSERT_TRUE(made.ok) << made.value.dump() << program->err();
    }
    ASSERT_EQ(tracked(general_root), "launch/notes/todo.md\nlaunch/plan.md\n");
    // The channel's own Space appears only now: the conversion mirrors it before the move.
    cloud.set_spaces(Json::array(
        {general_space,
         {{"project_id", own}, {"kind", "team"}, {"name", "Launch Space"}, {"team_id", uuid::random_v4()}}}));

    // The home project's row is held, so the conversion stops right before it stores the
    // visibility; everything before that is done and committed by then.
    {
        db::Lease holder = pool.acquire();
        holder->exec("begin");
        // An update of this row by another transaction now waits until this one ends, while plain
        // reads still pass.
        holder->exec("select id from home_projects where id = $1 for update", {db::param(home)});
        std::thread converting([&] {
            // The client loses its program halfway; only the next start answers.
            test::tavlin_ipc(*program, "convert_home_project_visibility",
                             {{"homeProjectId", home}, {"to", "private"}});
        });
        // The waiting update is recognised by its query text. The polling query begins with
        // "select", so it doesn't count itself.
        const bool waiting = test::eventually(
            [&] {
                return scalar(
                           "select count(*) from pg_stat_activity where wait_event_type = 'Lock' and query "
                           "like "
                           "'update home_projects set visibility%'") == "1";
            },
            std::chrono::minutes(2));
        // This must not be a fatal assertion: returning here would destroy a thread that is still
        // joinable, which ends the test process.
        EXPECT_TRUE(waiting) << program->err();
        EXPECT_EQ(tracked(own_root), "launch/notes/todo.md\nlaunch/plan.md\n");
        EXPECT_FALSE(fs::exists(general_root / "launch"));
        program->kill_hard();
        // The killed program's statement dies with it, as its connection would.
        scalar(
            "select count(pg_terminate_backend(pid)) from pg_stat_activity where query like "
            "'update home_projects set visibility%' and pid <> pg_backend_pid()");
        // The lock is released only after the waiting statement was told to end. In the other
        // order the update could get the row and store "private", and the check for "public" below
        // would fail.
        holder->exec("rollback");
        converting.join();
    }
    EXPECT_EQ(scalar("select visibility from home_projects where id = $1", {db::param(home)}), "public");
    const std::vector<std::string> commits = test::commit_subjects(own_root);
    EXPECT_FALSE(commits.empty());

    test::Program::Options again = options;
    // The first run's home folder keeps its file-based session, so this start isn't followed by
    // another sign-in.
    again.home = program->home();
    program = std::make_unique<test::Program>(again);
    ASSERT_TRUE(program->wait_ready()) << program->err();
    const test::IpcAnswer completed = test::tavlin_ipc(*program, "convert_home_project_visibility",
                                                       {{"homeProjectId", home}, {"to", "private"}});
    ASSERT_TRUE(completed.ok) << completed.value.dump() << program->err();
    EXPECT_EQ(completed.value, nullptr);
    EXPECT_EQ(scalar("select visibility from home_projects where id = $1", {db::param(home)}), "private");
    // Equal commit subjects show that the second run found the folder already moved and committed
    // nothing more.
    EXPECT_EQ(test::commit_subjects(own_root), commits);
    EXPECT_EQ(tracked(own_root), "launch/notes/todo.md\nlaunch/plan.md\n");
    std::size_t conversions = 0;
    for (const std::string& target : cloud.channel_targets())
        if (target == "POST /channels/" + channel + "/convert") ++conversions;
    // One request comes from each run: the repeated command asks the cloud again before it
    // finishes the local part.
    EXPECT_EQ(conversions, 2u);
    EXPECT_EQ(program->terminate(), 0);
}

}  // namespace
}  // namespace pelko
