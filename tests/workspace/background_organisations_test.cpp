// Two organisations whose workspaces both live on this machine, each with a managed Space project
// synced to the cloud's git host, a cached project channel bound to a home project, a cached
// message in it and a direct conversation with a message. Signed in to one and then to the other,
// every path that runs without a command is walked with the other's ids: the sync scheduler and
// its cycles, the events stream's frames, task runs and heartbeat rounds, a task's body, and a
// cloud channel turn. No request names the other's rows (so none goes out with this session's
// token), none of the other's rows or files changes, and the other's text reaches no prompt;
// the same paths still work on the signed-in organisation's own rows.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_world.hpp"
#include "agent/replier.hpp"
#include "agent/sinks.hpp"
#include "cloud_channels/cloud_channels.hpp"
#include "cloud_channels/turns.hpp"
#include "core/app.hpp"
#include "identity/identity.hpp"
#include "index/changes.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/git_cli.hpp"
#include "support/git_host.hpp"
#include "support/pg.hpp"
#include "sync/sync.hpp"
#include "templates/tasks.hpp"
#include "util/base64.hpp"
#include "workspace/signed_in.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* RUN_CREATOR = "user_1";

// The data text of a frame of the events stream.
std::string stream_frame(const std::string& kind, const Json& payload, const std::string& channel) {
    return Json{{"kind", kind}, {"payload", payload}, {"eventSeq", 1}, {"channelId", channel}}.dump();
}

Json cloud_message(const std::string& id, const std::string& channel, const std::string& client,
                   const std::string& content) {
    return {{"id", id},
            {"channelId", channel},
            {"channelSeq", 1},
            {"authorId", "u2"},
            {"content", content},
            {"clientMsgId", client},
            {"createdAt", "2026-01-02T03:04:05Z"}};
}

// One organisation's side of the machine.
struct Side {
    std::string name;
    std::string workos;
    std::string token;
    workspace::Workspace workspace;
    workspace::Project project;
    fs::path folder;
    std::string channel;
    std::string home;
    std::string message;
    std::string dm;
    std::string dm_message;
    std::string dm_client;
    // Text that only this organisation's rows and files hold.
    std::string secret;

    std::vector<std::string> ids() const { return {project.id, channel, home, message, dm, dm_message}; }
};

class BackgroundOrganisations : public ::testing::Test {
protected:
    test::CloudWorld world;
    db::Pool pool = db::connect(test::fresh_database_url("background_orgs"));
    fs::path root = test::temp_dir("bgorgs");
    identity::User author{"", std::nullopt, "Ann", "ann@example.com"};
    test::GitHost host{world.cloud.http()};
    Side a = side("a");
    Side b = side("b");
    std::shared_ptr<test::Replier> engine =
        std::make_shared<test::Replier>(std::vector<std::string>{}, "Report: all done.");
    test::ShellRecorder shell;
    std::shared_ptr<agent::AgentManager> agents;
    App app;

    void SetUp() override {
        identity::get_or_create_identity(pool, author.name, author.email);
        world.cloud.serve_tasks();
        agents = std::make_shared<agent::AgentManager>(
            pool, agent::DriverRegistry(agent::Driver{agent::Driver::Codex{engine}}, std::nullopt),
            shell.callbacks());
        agents->set_pump_sinks(agent::make_pump_sinks(pool, agents->callbacks()));
        app.manage(agents);
        // Each project is on the remote, with one more commit waiting for its next sync.
        for (Side* each : {&a, &b}) {
            sync::push_project_to(pool, each->project.id, sync::ProjectRemote{}.url(each->project.id),
                                  "pelko", each->token);
            commit(*each, "later.md", "later " + each->secret + "\n");
        }
    }

    void TearDown() override {
        for (const std::string& thread_id : agents->live_thread_ids()) agents->shutdown_thread(thread_id);
    }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }

    void commit(const Side& side, const std::string& rel_path, const std::string& text) {
        test::write_file(side.folder / rel_path, text);
        watcher::process_change(pool, side.workspace, author, "shared/" + rel_path);
    }

    Side side(const std::string& name) {
        Side side;
        side.name = name;
        side.workos = "org_" + name;
        side.token = test::fresh_token(name, side.workos);
        side.secret = "only-" + name + "-knows";
        const std::string organization = workspace::ensure_organization(pool, side.workos, name).id;
        fs::create_directories(root / name);
        side.workspace = workspace::get_workspace(
            pool, scalar("insert into workspaces (organization_id, name, root_path) values ($1, $2, $3) "
                         "returning id",
                         {db::param(organization), db::param(name), db::param((root / name).string())}));
        side.project = workspace::ensure_project(pool, side.workspace.id, "Shared", "shared");
        side.folder = root / name / "shared";
        commit(side, "plan.md", side.secret + "\n");
        host.create_repo(side.project.id);

        side.channel = scalar("select gen_random_uuid()::text");
        cloud_channels::upsert_project_channel(
            pool, side.workos,
            cloud_channels::decode_answer<cloud_channels::CloudChannel>(Json{
                {"id", side.channel},
                {"seq", 1},
                {"unread", 0},
                {"title", "Plans " + name},
                {"projectUid", "uid-" + name},
                {"spaceProjectId", side.project.id}}.dump()));
        side.home = scalar(
            "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Home', $2, "
            "$3) returning id",
            {db::param(side.workspace.id), db::param("uid-" + name), db::param(side.channel)});
        side.message = scalar("select gen_random_uuid()::text");
        cloud_channels::upsert_channel_message(
            pool, cloud_channels::CloudMessage::from_json(cloud_message(
                      side.message, side.channel, scalar("select gen_random_uuid()::text"), side.secret)));
        side.dm = scalar("select gen_random_uuid()::text");
        cloud_channels::dm::upsert_channel(
            pool, side.workos,
            cloud_channels::decode_answer<cloud_channels::CloudChannel>(Json{
                {"id", side.dm},
                {"seq", 1},
                {"unread", 0},
                {"peers", {{{"workosUserId", "u2"}, {"name", "Ana"}}}}}.dump()));
        side.dm_message = scalar("select gen_random_uuid()::text");
        side.dm_client = scalar("select gen_random_uuid()::text");
        cloud_channels::dm::upsert_message(
            pool, side.workos,
            cloud_channels::CloudMessage::from_json(
                cloud_message(side.dm_message, side.dm, side.dm_client, "dm " + side.secret)));
        return side;
    }

    // What of the side's the database holds.
    std::string rows_of(const Side& side) {
        return scalar(
            R"(select concat_ws(' | ',
                (select string_agg(id::text || ':' || content, ',' order by id) from channel_messages_cache
                  where channel_id::text = $1),
                (select string_agg(id::text || ':' || content, ',' order by id) from dm_messages
                  where channel_id::text = $2),
                (select count(*) from message_reactions_cache r join channel_messages_cache m on m.id = r.message_id
                  where m.channel_id::text = $1),
                (select last_seq from channel_cache where id::text = $1),
                (select last_seq from dm_channels where id::text = $2),
                (select count(*) from agent_threads where project_id::text = $3 or home_project_id::text = $4),
                (select string_agg(rel_path || ':' || coalesce(synced_commit, '-'), ',' order by rel_path)
                   from files where project_id::text = $3),
                (select coalesce(last_synced_commit, '-') from projects where id::text = $3),
                (select count(*) from heartbeat_runs where channel_id::text = $1)))",
            {db::param(side.channel), db::param(side.dm), db::param(side.project.id), db::param(side.home)});
    }

    std::string remote_head(const Side& side) {
        return test::run_git({"--git-dir", host.repo_path(side.project.id).string(), "rev-parse", "master"})
            .second;
    }
    std::string local_head(const Side& side) {
        return test::run_git({"-C", side.folder.string(), "rev-parse", "HEAD"}).second;
    }

    // A run of the task, once on_task_run_event has handled it.
    std::string run_task(Json task) {
        task["name"] = "Walk";
        task["prompt"] = "Summarise the week.";
        task["hitlMode"] = "auto_approve";
        const std::string run_id =
            world.cloud.add_run(world.cloud.add_task(task)["id"].get<std::string>(), RUN_CREATOR);
        const Json run = world.cloud.task_run(run_id);
        tasks::on_task_run_event(app, pool,
                                 {{"runId", run_id},
                                  {"taskId", run["taskId"]},
                                  {"state", run["state"]},
                                  {"createdBy", run["createdBy"]}});
        return run_id;
    }
    std::string run_state(const std::string& run_id) { return world.cloud.task_run(run_id)["state"]; }

    // Runs every path that acts without a command while `mine` is signed in, with the rows of
    // `theirs`, then checks that nothing of `theirs` was reached.
    void walk(const Side& mine, const Side& theirs) {
        world.sign_in(mine.token, mine.workos, RUN_CREATOR);
        host.require_credentials("pelko", mine.token);
        const std::string rows_before = rows_of(theirs);
        const std::map<std::string, std::string> files_before = test::files_below(root / theirs.name);
        const std::string local_before = local_head(theirs);
        const std::string remote_before = remote_head(theirs);
        const std::size_t requests_before = world.cloud.http().requests().size();
        const std::size_t prompts_before = engine->prompts().size();
        const std::size_t sessions_before = engine->options().size();

        // Sync and its scheduler: the other's project waits for its own session.
        EXPECT_EQ(error_of([&] { sync::sync_project(pool, theirs.project.id); }), cloud::OTHER_ORG);
        std::vector<std::string> states;
        sync::Scheduler scheduler(
            {.cycle = [&](const std::string& id) { return sync::sync_project(pool, id); },
             .state =
                 [&](const std::string& id, std::string_view state, std::optional<std::string>) {
                     states.push_back((id == mine.project.id ? "mine:" : "theirs:") + std::string(state));
                 },
             .file_changed = [](const std::string&, const std::string&) {},
             .warn = [](const std::string&) {},
             .info = [](const std::string&) {}});
        scheduler.pass(sync::SyncNow{theirs.project.id, "walk"});
        scheduler.pass(sync::SyncNow{mine.project.id, "walk"});
        EXPECT_EQ(states,
                  (std::vector<std::string>{"theirs:syncing", "theirs:auth", "mine:syncing", "mine:synced"}));
        EXPECT_EQ(remote_head(mine), local_head(mine)) << "the signed-in organisation's project syncs";

        // The events stream of the signed-in organisation: frames that name the other's rows.
        const std::string fresh = scalar("select gen_random_uuid()::text");
        const std::string client = scalar("select gen_random_uuid()::text");
        const std::string frames[] = {
            stream_frame("message", cloud_message(fresh, theirs.channel, client, "planted"), theirs.channel),
            stream_frame("message", cloud_message(fresh, theirs.dm, theirs.dm_client, "overwritten"),
                         theirs.dm),
            stream_frame("message", cloud_message(fresh, theirs.channel, client, "planted"), mine.channel),
            stream_frame("message", cloud_message(theirs.message, mine.channel, client, "moved"),
                         mine.channel),
            stream_frame(
                "reaction",
                {{"messageId", theirs.message}, {"participantId", "u2"}, {"emoji", "+1"}, {"op", "add"}},
                theirs.channel),
            stream_frame("message_delete", {{"ids", {theirs.message, theirs.dm_message}}}, theirs.channel),
            stream_frame("message_delete", {{"ids", {theirs.message, theirs.dm_message}}}, mine.channel),
        };
        for (const std::string& data : frames) {
            SCOPED_TRACE(data);
            try {
                cloud_channels::apply_event(app, pool, mine.workos, data);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
        // The same frames for the signed-in organisation's own rows still apply.
        cloud_channels::apply_event(
            app, pool, mine.workos,
            stream_frame("message", cloud_message(fresh, mine.channel, client, "fresh " + mine.name),
                         mine.channel));
        cloud_channels::apply_event(
            app, pool, mine.workos,
            stream_frame("message", cloud_message(mine.dm_message, mine.dm, mine.dm_client, "edited"),
                         mine.dm));
        EXPECT_EQ(
            scalar("select content from channel_messages_cache where id::text = $1", {db::param(fresh)}),
            "fresh " + mine.name);
        EXPECT_EQ(scalar("select content from dm_messages where id::text = $1", {db::param(mine.dm_message)}),
                  "edited");
        cloud_channels::apply_event(app, pool, mine.workos,
                                    stream_frame("message_delete", {{"ids", {fresh}}}, mine.channel));
        EXPECT_EQ(
            scalar("select count(*) from channel_messages_cache where id::text = $1", {db::param(fresh)}),
            "0");

        // Task runs and heartbeat rounds of the signed-in organisation's cloud whose task names
        // the other's project or channel are never claimed.
        const Json tasks_apart[] = {
            {{"spaceProjectId", theirs.project.id}, {"channelId", mine.channel}},
            {{"spaceProjectId", mine.project.id}, {"channelId", theirs.channel}},
            {{"spaceProjectId", ""}, {"channelId", theirs.channel}},
            {{"kind", "heartbeat"}, {"spaceProjectId", mine.project.id}, {"channelId", theirs.channel}},
            {{"kind", "heartbeat"}, {"spaceProjectId", theirs.project.id}, {"channelId", theirs.channel}},
        };
        for (const Json& task : tasks_apart) EXPECT_EQ(run_state(run_task(task)), "queued") << task.dump();
        // A run of its own project and channel runs there.
        const std::string own_run =
            run_task({{"spaceProjectId", mine.project.id}, {"channelId", mine.channel}});
        EXPECT_TRUE(test::eventually([&] { return run_state(own_run) == "done"; })) << run_state(own_run);
        EXPECT_GT(engine->prompts().size(), prompts_before);

        // A task's body names only the sending organisation's rows.
        const std::size_t created = world.cloud.http().count("POST", "/tasks");
        const std::pair<Json, std::string> bodies[] = {
            {{{"channelId", theirs.channel}}, workspace::channel_not_found(theirs.channel)},
            {{{"spaceProjectId", theirs.project.id}}, workspace::project_not_found(theirs.project.id)},
            {{{"projectId", theirs.project.id}, {"channelId", mine.channel}},
             workspace::project_not_found(theirs.project.id)},
        };
        for (const auto& [body, refusal] : bodies) {
            nlohmann::ordered_json task = nlohmann::ordered_json::parse(body.dump());
            task["name"] = "Leak";
            EXPECT_EQ(error_of([&] { tasks::create_checked(pool, task); }), refusal) << body.dump();
        }
        EXPECT_EQ(world.cloud.http().count("POST", "/tasks"), created);
        tasks::create_checked(
            pool, {{"name", "Mine"}, {"channelId", mine.channel}, {"spaceProjectId", mine.project.id}});
        EXPECT_EQ(world.cloud.http().count("POST", "/tasks"), created + 1);

        // A cloud channel turn works on one organisation's home project and channel.
        EXPECT_EQ(error_of([&] {
                      cloud_channels::dispatch_cloud_channel_turn(pool, *agents, mine.home, theirs.channel,
                                                                  theirs.message, std::nullopt);
                  }),
                  workspace::channel_not_found(theirs.channel));
        EXPECT_EQ(error_of([&] {
                      cloud_channels::dispatch_cloud_channel_turn(pool, *agents, theirs.home, theirs.channel,
                                                                  theirs.message, std::nullopt);
                  }),
                  workspace::home_project_not_found(theirs.home));

        // Nothing of theirs changed, went out or reached a prompt.
        EXPECT_EQ(rows_of(theirs), rows_before);
        EXPECT_EQ(test::files_below(root / theirs.name), files_before);
        EXPECT_EQ(local_head(theirs), local_before);
        EXPECT_EQ(remote_head(theirs), remote_before);
        const std::vector<test::RecordedRequest> requests = world.cloud.http().requests();
        const std::string basic = "Basic " + base64::encode("pelko:" + mine.token);
        for (std::size_t i = requests_before; i < requests.size(); ++i) {
            const test::RecordedRequest& request = requests[i];
            for (const std::string& id : theirs.ids())
                EXPECT_EQ((request.target + request.body).find(id), std::string::npos)
                    << request.method << " " << request.target;
            const std::optional<std::string> authorization = request.header("authorization");
            if (authorization) {
                EXPECT_TRUE(request.bearer() == mine.token || *authorization == basic) << request.target;
            }
        }
        const std::vector<std::string> prompts = engine->prompts();
        for (std::size_t i = prompts_before; i < prompts.size(); ++i)
            EXPECT_EQ(prompts[i].find(theirs.secret), std::string::npos);
        const std::vector<agent::SessionOptions> sessions = engine->options();
        EXPECT_GT(sessions.size(), sessions_before);
        for (std::size_t i = sessions_before; i < sessions.size(); ++i) {
            const agent::SessionOptions& options = sessions[i];
            EXPECT_EQ(options.developer_instructions.find(theirs.secret), std::string::npos);
            EXPECT_EQ(options.cwd.string().find((root / theirs.name).string()), std::string::npos)
                << options.cwd;
        }
    }

    template <class F>
    static std::string error_of(F&& body) {
        try {
            body();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }
};

TEST_F(BackgroundOrganisations, WorkWithoutACommandReachesOnlyTheSignedInOrganisationsRows) {
    {
        SCOPED_TRACE("A signed in");
        walk(a, b);
    }
    for (const std::string& thread_id : agents->live_thread_ids()) agents->shutdown_thread(thread_id);
    {
        SCOPED_TRACE("B signed in");
        walk(b, a);
    }
}

// The accessor itself: a row of the signed-in organisation is reached and its work acts for that
// organisation; another's is apart, signed in or while the thread acts for the other; an id no
// row has is absent; signed out every row is reached, and its token read fails for want of a
// session.
TEST_F(BackgroundOrganisations, TheAccessorResolvesARowWithItsOrganisationAndItsCredentials) {
    world.sign_in(a.token, a.workos, RUN_CREATOR);
    {
        const workspace::RowWork work(pool, a.project.id);
        ASSERT_TRUE(work.reached());
        EXPECT_EQ(work.organization().workos_org_id, a.workos);
        EXPECT_EQ(cloud::workos_token(), a.token);
    }
    for (const std::string& id : b.ids()) {
        const workspace::RowWork work(pool, id);
        EXPECT_TRUE(work.apart()) << id;
        EXPECT_EQ(cloud::workos_token(), a.token) << "an apart row sets no scope";
    }
    EXPECT_TRUE(workspace::RowWork(pool, scalar("select gen_random_uuid()::text")).absent());
    {
        // Work done for B while A is signed in reaches neither.
        const cloud::ActingFor acting([] { return std::optional<std::string>("org_b"); });
        EXPECT_TRUE(workspace::RowWork(pool, a.channel).apart());
        EXPECT_TRUE(workspace::RowWork(pool, b.channel).apart());
    }
    {
        // A switch to B while A's work runs: its token reads fail instead of carrying B's session.
        const workspace::RowWork work(pool, a.project.id);
        world.sign_in(b.token, b.workos, RUN_CREATOR);
        EXPECT_EQ(error_of([] { cloud::workos_token(); }), cloud::OTHER_ORG);
    }
    world.sign_out();
    const workspace::RowWork work(pool, b.project.id);
    EXPECT_TRUE(work.reached());
    EXPECT_EQ(error_of([] { cloud::workos_token(); }), "auth: no session");
}

}  // namespace
}  // namespace pelko
