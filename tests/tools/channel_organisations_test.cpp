// The cloud-channel tools, the other cloud calls of a session and the storage of home projects
// with two organisations signed in on one machine: organisation A with two workspaces,
// organisation B with one, and the fake cloud answering each organisation's session with that
// organisation's channels.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "channels/storage.hpp"
#include "cloud/cloud.hpp"
#include "cloud_channels/cloud_channels.hpp"
#include "home/home_projects.hpp"
#include "identity/auth.hpp"
#include "support/errors.hpp"
#include "support/fake_cloud.hpp"
#include "workspace/workspace.hpp"
#include "workspace_world.hpp"

namespace pelko::mcp_native {
namespace {

using json::Json;
using test::FakeResponse;
using test::RecordedRequest;

constexpr const char* ORG_A = "org_alpha";
constexpr const char* ORG_B = "org_beta";

// The organisation of the request's bearer token.
std::string org_of(const RecordedRequest& request) {
    for (const auto& [name, value] : request.headers) {
        if (name == "authorization" && value.starts_with("Bearer "))
            return auth::token_org_id(value.substr(7)).value_or("");
    }
    return "";
}

class ChannelOrganisations : public test::WorkspaceWorld {
protected:
    test::CloudWorld world;
    std::string workspace_a2;
    std::string workspace_b;

    void SetUp() override {
        WorkspaceWorld::SetUp();
        const std::string org_a = workspace::ensure_organization(pool, ORG_A, "A").id;
        const std::string org_b = workspace::ensure_organization(pool, ORG_B, "B").id;
        pool.acquire()->exec("update workspaces set organization_id = $2 where id = $1",
                             {db::param(workspace_id), db::param(org_a)});
        const auto add_workspace = [&](const std::string& org, const std::string& name) {
            return scalar(
                "insert into workspaces (organization_id, name, root_path) values ($1, $2, $3) returning id",
                {db::param(org), db::param(name), db::param((home / name).string())});
        };
        workspace_a2 = add_workspace(org_a, "a2");
        workspace_b = add_workspace(org_b, "b");
        world.sign_in(test::fresh_token("b", std::string(ORG_B)), std::string(ORG_B));
        world.sign_in(test::fresh_token("a", std::string(ORG_A)), std::string(ORG_A));
        cloud().on("GET", "/channels", [this](const RecordedRequest& request) {
            std::lock_guard lock(mutex_);
            return FakeResponse::json(200, listed_[org_of(request)].dump());
        });
        cloud().on("POST", "/channels/*", [](const RecordedRequest& request) {
            const std::string channel = request.path.substr(std::string("/channels/").size(), 36);
            const Json message = {{"id", uuid::random_v4()},
                                  {"channelId", channel},
                                  {"channelSeq", 1},
                                  {"authorId", "agent"},
                                  {"content", "hello"},
                                  {"clientMsgId", uuid::random_v4()},
                                  {"createdAt", "2026-01-02T03:04:05.000Z"}};
            return FakeResponse::json(200, message.dump());
        });
    }

    test::FakeHttp& cloud() { return world.cloud.http(); }
    void activate(const char* org) { auth::set_active_org_id(org); }

    // The channels the cloud lists for the organisation's session, each anchored to the Space.
    void list_for(const std::string& org, const std::vector<std::pair<std::string, std::string>>& channels,
                  const std::string& space) {
        Json list = Json::array();
        for (const auto& [id, title] : channels) {
            list.push_back({{"id", id},
                            {"title", title},
                            {"projectUid", "uid-" + id},
                            {"spaceProjectId", space},
                            {"seq", 1},
                            {"unread", 0}});
        }
        std::lock_guard lock(mutex_);
        listed_[org] = std::move(list);
    }

    SessionCtx in(const std::string& workspace) { return SessionCtx{std::nullopt, workspace}; }

    // The cloud channel ids channels_list answers the session.
    std::set<std::string> listed(const SessionCtx& session) {
        std::set<std::string> ids;
        for (const Json& channel : ok(call("channels_list", session))) ids.insert(channel["id"]);
        return ids;
    }
    std::string post(const SessionCtx& session, const std::string& channel) {
        return failure(call("channels_post", session, {{"channel_id", channel}, {"content", "hello"}}));
    }
    std::string history(const SessionCtx& session, const std::string& channel) {
        return failure(call("channels_history", session, {{"channel_id", channel}}));
    }
    // The organisations of the agent posts sent so far, one per post.
    std::vector<std::string> posts_sent() {
        std::vector<std::string> orgs;
        for (const RecordedRequest& request : cloud().requests())
            if (request.method == "POST" && request.path.ends_with("/agent-message"))
                orgs.push_back(org_of(request));
        return orgs;
    }
    std::string home_in(const std::string& workspace, const std::string& name,
                        const std::optional<std::string>& channel) {
        return scalar(
            "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, $2, "
            "gen_random_uuid()::text, $3) returning id",
            {db::param(workspace), db::param(name), channel});
    }

private:
    std::mutex mutex_;
    std::map<std::string, Json> listed_;
};

TEST_F(ChannelOrganisations, AChannelOfAnotherOrganisationOrWorkspaceIsNeitherReadNorPostedTo) {
    const std::string alpha = uuid::random_v4(), beta = uuid::random_v4(), second = uuid::random_v4();
    list_for(ORG_A, {{alpha, "Alpha"}, {second, "Second"}}, storage_id);
    list_for(ORG_B, {{beta, "Beta"}}, storage_id);
    home_in(workspace_a2, "Second", second);

    EXPECT_EQ(listed(in(workspace_id)), std::set<std::string>{alpha});
    EXPECT_EQ(listed(in(workspace_a2)), (std::set<std::string>{alpha, second}));
    activate(ORG_B);
    EXPECT_EQ(listed(in(workspace_b)), std::set<std::string>{beta});
    // B's refresh kept A's rows; an A session, with B signed in, reads its own cache and asks
    // the cloud nothing.
    EXPECT_EQ(scalar("select count(*) from channel_cache where org_id = $1", {db::param(ORG_A)}), "2");
    const std::size_t lists = cloud().count("GET", "/channels");
    EXPECT_EQ(listed(in(workspace_id)), std::set<std::string>{alpha});
    EXPECT_EQ(cloud().count("GET", "/channels"), lists);

    const std::string not_mirrored =
        "-32602: channel not mirrored on this machine (check the id against channels_list)";
    struct Case {
        std::string workspace;
        std::string channel;
        std::string read;
        std::string posted;
    };
    const Case cases[] = {
        {workspace_id, beta, not_mirrored, "-32602: channel not found in this workspace: " + beta},
        {workspace_b, alpha, not_mirrored, "-32602: channel not found in this workspace: " + alpha},
        {workspace_id, second, not_mirrored, "-32602: channel not found in this workspace: " + second},
        // A's own channel is read from the cache, but not posted to with B's session.
        {workspace_id, alpha, "ok", "-32602: " + std::string(cloud_channels::OTHER_ORG)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.workspace + " " + c.channel);
        EXPECT_EQ(history(in(c.workspace), c.channel), c.read);
        EXPECT_EQ(post(in(c.workspace), c.channel), c.posted);
    }
    EXPECT_TRUE(posts_sent().empty());

    EXPECT_EQ(post(in(workspace_b), beta), "ok");
    activate(ORG_A);
    EXPECT_EQ(post(in(workspace_id), alpha), "ok");
    EXPECT_EQ(posts_sent(), (std::vector<std::string>{ORG_B, ORG_A}));
}

TEST_F(ChannelOrganisations, AHomeProjectsStorageStaysInItsOwnWorkspaceAfterASwitch) {
    const std::string alpha = uuid::random_v4(), beta = uuid::random_v4();
    list_for(ORG_A, {{alpha, "Alpha"}}, storage_id);
    const std::string launch = home_in(workspace_id, "Launch Plan", std::nullopt);
    home::reconcile_project_channels(pool, workspace_id);
    const std::string bound =
        scalar("select id from home_projects where channel_id = $1", {db::param(alpha)});
    const std::filesystem::path shared = channels::wiki_project_for_home_project(pool, bound).root;
    EXPECT_EQ(shared, storage_root);

    activate(ORG_B);
    list_for(ORG_B, {{beta, "Beta"}}, uuid::random_v4());
    EXPECT_EQ(listed(in(workspace_b)), std::set<std::string>{beta});
    cloud().clear_requests();
    // Bound before the switch: answered from A's cache, as before it.
    EXPECT_EQ(channels::wiki_project_for_home_project(pool, bound).root, shared);
    // Unbound: the cloud would answer with B's session, so nothing is asked.
    const std::string refused =
        test::error_message([&] { channels::wiki_project_for_home_project(pool, launch); });
    EXPECT_EQ(
        refused,
        "This project's storage space is not ready. Tavlin could not finish setting it up. Try again in a "
        "moment. (" +
            std::string(cloud_channels::OTHER_ORG) + ")");
    EXPECT_EQ(test::error_message([&] { home::reconcile_project_channels(pool, workspace_id); }),
              cloud_channels::OTHER_ORG);
    EXPECT_TRUE(cloud().requests().empty());
    EXPECT_EQ(scalar("select count(*) from home_projects where workspace_id = $1 and channel_id is not null",
                     {db::param(workspace_id)}),
              "1");

    // A home project of A's second workspace whose channel is anchored to a Space mirrored in
    // the first: the folder would lie outside both, so it is refused without a request.
    activate(ORG_A);
    const std::string other = uuid::random_v4();
    pool.acquire()->exec("insert into channel_cache (id, space_project_id, org_id) values ($1, $2, $3)",
                         {db::param(other), db::param(storage_id), db::param(ORG_A)});
    const std::string far = home_in(workspace_a2, "Far", other);
    // Waiting would not help, so the answer says where the Space is and what to do.
    const std::string first = scalar("select name from workspaces where id = $1", {db::param(workspace_id)});
    EXPECT_EQ(test::error_message([&] { channels::wiki_project_for_home_project(pool, far); }),
              "This project's storage space is kept in another workspace on this machine, \"" + first +
                  "\", and a storage space is set up in one workspace only. Open this project from \"" +
                  first + "\" to use its storage.");
    EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(ChannelOrganisations, ASessionsOtherCloudCallsGoOutOnlyWithItsOwnOrganisationsSession) {
    // A's home project, registered in its Space, and a thread of it.
    const std::string channel = uuid::random_v4();
    pool.acquire()->exec("insert into channel_cache (id, space_project_id, org_id) values ($1, $2, $3)",
                         {db::param(channel), db::param(storage_id), db::param(ORG_A)});
    pool.acquire()->exec("update projects set space_kind = 'general' where id = $1", {db::param(storage_id)});
    const std::string launch = home_in(workspace_id, "Launch", channel);
    const SessionCtx session{new_home_thread(launch), workspace_id};
    cloud().on("GET", "/tasks", FakeResponse::json(200, "[]"));
    cloud().on("POST", "/tasks", FakeResponse::json(200, R"({"id":"task_1"})"));
    cloud().on("GET", "/composio-trigger-types", FakeResponse::json(200, "[]"));
    cloud().on("PATCH", "/project-agents/*", FakeResponse::json(200, R"({"name":"Nova","hasAvatar":false})"));

    const std::pair<const char*, Json> calls[] = {
        {"tasks_list", Json::object()},
        {"tasks_create", {{"name", "Daily"}, {"prompt", "Sum up."}, {"trigger_mode", "manual"}}},
        {"composio_trigger_types", {{"toolkit", "github"}}},
        {"set_identity", {{"name", "Nova"}}},
    };
    activate(ORG_B);
    cloud().clear_requests();
    for (const auto& [tool, arguments] : calls)
        EXPECT_EQ(failure(call(tool, session, arguments)), "-32602: " + std::string(cloud::OTHER_ORG))
            << tool;
    EXPECT_TRUE(cloud().requests().empty());
    EXPECT_EQ(
        scalar("select count(*) from project_agent_cache where home_project_id = $1", {db::param(launch)}),
        "0");

    // Signed in to A again, the same calls go out with A's session.
    activate(ORG_A);
    for (const auto& [tool, arguments] : calls)
        EXPECT_EQ(failure(call(tool, session, arguments)), "ok") << tool;
    ASSERT_FALSE(cloud().requests().empty());
    for (const RecordedRequest& request : cloud().requests())
        EXPECT_EQ(org_of(request), ORG_A) << request.target;
}

}  // namespace
}  // namespace pelko::mcp_native
