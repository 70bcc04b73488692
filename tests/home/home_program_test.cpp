#include "support/home_program.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "formats/wiki.hpp"
#include "identity/identity.hpp"
#include "spaces/spaces.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/held_statement.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "util/uuid.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::chrono::milliseconds DEADLINE{120'000};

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

// A rename killed at each boundary between its steps: journalled with the folder not moved yet,
// with the folder moved on disk and its files not yet re-pointed, with the folder moved and the
// name not stored, with the name stored and the title not sent, and with the title sent and the
// journal not dropped. After the next start the rename is there whole or not at all: the name,
// the folder, the refs and the history agree, no folder is left orphaned, and a whole rename's
// title reaches the cloud.
TEST(HomeProgram, ARenameKilledBetweenAnyTwoStepsIsWholeOrNoneAfterTheNextStart) {
    test::HomeProgramWorld world("home_rename_kill", "org_home", "Home");
    ASSERT_EQ(world.start(), "");
    const fs::path storage_root = world.storage_root();
    const std::string title_path = "/channels/" + world.channel + "/title";
    auto gate = std::make_shared<test::AnswerGate>();
    auto holding = std::make_shared<std::atomic<bool>>(false);
    world.cloud.http().on("PUT", title_path, [gate, holding](const test::RecordedRequest&) {
        if (holding->load()) gate->wait_for(std::chrono::milliseconds(120'000));
        return test::FakeResponse::json(200, "{}");
    });
    const test::IpcAnswer created = tavlin_ipc(*world.program, "create_home_project",
                                               {{"workspaceId", world.workspace_id}, {"name", "Launch"}});
    ASSERT_TRUE(created.ok) << created.value.dump() << world.program->err();
    const std::string id = created.value["id"];
    // Opened as the front end opens it, so that its watcher commits what lands in the Space; the
    // restarts below watch it from their start.
    const test::IpcAnswer organizations = tavlin_ipc(*world.program, "list_organizations", Json::object());
    ASSERT_TRUE(organizations.ok && organizations.value.size() == 1) << organizations.value.dump();
    ASSERT_TRUE(
        tavlin_ipc(*world.program, "ensure_wiki_context", {{"organizationId", organizations.value[0]["id"]}})
            .ok);
    test::write_file(storage_root / "launch" / "plan.md", "# Plan\n");
    test::write_file(storage_root / "launch" / "notes" / "a.md", "# A\n");
    ASSERT_TRUE(tavlin_ipc(*world.program, "add_home_context",
                           {{"homeProjectId", id},
                            {"projectId", world.space},
                            {"relPath", "launch/plan.md"},
                            {"kind", "doc"}})
                    .ok);
    const auto tracked = [&] {
        auto [status, out] = test::run_git({"-C", storage_root.string(), "ls-files"});
        return status == 0 ? out : std::string();
    };
    ASSERT_TRUE(
        test::eventually([&] { return tracked() == "launch/notes/a.md\nlaunch/plan.md\n"; }, DEADLINE))
        << tracked() << world.program->err();

    const auto journalled = [&] { return world.scalar("select count(*) from home_project_renames") == "1"; };
    enum class Hold { Author, Files, Name, Title, Journal };
    struct Case {
        const char* name;
        const char* to;
        Hold hold;
        bool whole;
    };
    const Case cases[] = {
        {"journalled, the folder not moved", "Liftoff", Hold::Author, false},
        {"the folder moved on disk, its files not re-pointed", "Liftoff", Hold::Files, true},
        {"the folder moved, the name not stored", "Orbit", Hold::Name, true},
        {"the name stored, the title not sent", "Landing", Hold::Title, true},
        {"the title sent, the journal not dropped", "Harbor", Hold::Journal, true},
    };
    std::string name = "Launch";
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        std::optional<test::HeldStatement> held;
        std::optional<db::Lease> author_lock;
        const std::size_t titles = world.cloud.http().count("PUT", title_path);
        switch (each.hold) {
            case Hold::Author:
                // The move reads the author of its commits before it touches the disk.
                author_lock.emplace(world.pool.acquire());
                (*author_lock)->exec("begin");
                (*author_lock)->exec("lock table users in access exclusive mode");
                break;
            case Hold::Files:
                held.emplace(world.pool, "files", "before insert or update or delete");
                break;
            case Hold::Name:
                held.emplace(world.pool, "home_projects", "before update");
                break;
            case Hold::Title:
                holding->store(true);
                break;
            case Hold::Journal:
                held.emplace(world.pool, "home_project_renames", "before delete");
                break;
        }
        std::thread call([&] {
            tavlin_ipc(*world.program, "rename_home_project", {{"id", id}, {"name", each.to}});
        });
        ASSERT_TRUE(test::eventually(
            [&] {
                switch (each.hold) {
                    case Hold::Author:
                        return world.scalar("select count(*) from home_project_renames") == "1" &&
                               world.scalar(
                                   "select count(*) from pg_locks l join pg_class c on c.oid = l.relation "
                                   "where c.relname = 'users' and not l.granted") != "0";
                    case Hold::Title:
                        return world.cloud.http().count("PUT", title_path) > titles;
                    case Hold::Files:
                    case Hold::Name:
                        // The rename's own statement is held once the folder has moved on disk.
                        return held->waiting() && journalled() &&
                               !fs::exists(storage_root / wiki::slugify(name));
                    default:
                        return held->waiting() && journalled();
                }
            },
            DEADLINE))
            << world.program->err();
        EXPECT_EQ(world.scalar("select count(*) from home_project_renames"), "1") << world.program->err();
        const fs::path home = world.program->home();
        world.program->kill_hard();
        if (author_lock) {
            world.scalar(
                "select count(pg_terminate_backend(l.pid)) from pg_locks l join pg_class c on c.oid = "
                "l.relation "
                "where c.relname = 'users' and not l.granted");
            (*author_lock)->exec("rollback");
            author_lock.reset();
        }
        if (held) held->end();
        // One case holds the answer: the gate opens once.
        if (holding->exchange(false)) gate->release();
        call.join();

        const std::string from = name;
        if (each.whole) name = each.to;
        const std::string folder = wiki::slugify(name);
        const std::string other = wiki::slugify(each.whole ? from : std::string(each.to));

        ASSERT_EQ(world.start([&](test::Program::Options& options) { options.home = home; }), "");
        ASSERT_TRUE(test::eventually(
            [&] { return world.scalar("select count(*) from home_project_renames") == "0"; }, DEADLINE))
            << world.program->err();
        EXPECT_EQ(world.scalar("select name from home_projects where id = $1", {db::param(id)}), name);
        EXPECT_EQ(test::read_file(storage_root / folder / "plan.md"), "# Plan\n");
        EXPECT_FALSE(fs::exists(storage_root / other));
        const test::IpcAnswer contexts =
            tavlin_ipc(*world.program, "list_home_contexts", {{"homeProjectId", id}});
        ASSERT_EQ(contexts.value.size(), 1u) << contexts.value.dump();
        EXPECT_EQ(contexts.value[0]["rel_path"], folder + "/plan.md");
        const std::string expected = folder + "/notes/a.md\n" + folder + "/plan.md\n";
        EXPECT_TRUE(test::eventually([&] { return tracked() == expected; }, DEADLINE)) << tracked();
        const std::vector<test::RecordedRequest> sent = world.cloud.http().requests("PUT", title_path);
        if (each.whole) {
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.back().body, Json({{"title", each.to}}).dump());
        } else {
            EXPECT_EQ(sent.size(), titles);
        }
    }
    EXPECT_EQ(world.program->terminate(), 0);
}

}  // namespace
}  // namespace pelko
