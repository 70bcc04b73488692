#include <gtest/gtest.h>

#include "agent/commands.hpp"
#include "channels/commands.hpp"
#include "channels/storage.hpp"
#include "home/myspace_commands.hpp"
#include "home_world.hpp"

namespace pelko::home {
namespace {

using nlohmann::json;

// A second organisation on the machine with a workspace and a home project of its own, while the
// world's organisation stays signed in.
class Organisations : public test::HomeWorld {
protected:
    static constexpr const char* OTHER_ORG = "org_other";
    workspace::Organization other = workspace::ensure_organization(pool, OTHER_ORG, "Other");
    std::string other_workspace =
        scalar("insert into workspaces (organization_id, name, root_path) values ($1, 'O', $2) returning id",
               {db::param(other.id), db::param((base / "other").string())});
    std::string other_home = scalar(
        "insert into home_projects (workspace_id, name, project_uid) values ($1, 'Secret', 'u-secret') "
        "returning id",
        {db::param(other_workspace)});
    std::string other_channel =
        scalar("insert into channels (home_project_id, type) values ($1, 'channel') returning id",
               {db::param(other_home)});
    std::string other_thread = scalar(
        "insert into agent_threads (id, project_id, home_project_id, title) values ('T-secret', $1, $1, "
        "'Secret') returning "
        "id",
        {db::param(other_home)});

    Organisations() {
        channels::register_commands(registry);
        channels::register_storage_commands(registry);
        myspace::register_commands(registry);
        agent::register_commands(registry);
    }
};

TEST_F(Organisations, TheCommandsAnswerAnotherOrganisationsIdsAsUnknown) {
    const std::string refused = std::string("error: ") + db::ROW_NOT_FOUND;
    const json ws = {{"workspaceId", other_workspace}};
    const json hp = {{"homeProjectId", other_home}};
    const auto with = [](json args, const json& more) {
        args.update(more);
        return args;
    };
    const std::pair<const char*, json> calls[] = {
        {"list_home_projects", ws},
        {"create_home_project", with(ws, {{"name", "Mine"}})},
        {"reconcile_project_channels", ws},
        {"promote_projects", ws},
        {"create_home_section", with(ws, {{"name", "S"}})},
        {"delete_home_project", {{"id", other_home}}},
        {"touch_home_project", {{"id", other_home}}},
        {"rename_home_project", {{"id", other_home}, {"name", "Mine"}}},
        {"list_home_contexts", hp},
        {"add_home_context", with(hp, {{"projectId", storage.id}, {"relPath", "a.md"}, {"kind", "doc"}})},
        {"set_home_session_order", with(hp, {{"threadIds", json::array()}})},
        {"home_project_storage", hp},
        {"home_project_space", hp},
        {"project_app_list", hp},
        {"myspace_pins_list", ws},
        {"channels_ensure_channel", hp},
        {"channels_post_message",
         {{"channelId", other_channel}, {"content", "hi"}, {"clientMsgId", uuid::random_v4()}}},
        {"channels_fetch",
         {{"channelId", other_channel}, {"anchor", "newest"}, {"numBefore", 10}, {"numAfter", 0}}},
        {"channels_list_pins", {{"channelId", other_channel}}},
        {"agent_list_threads", hp},
        {"agent_list_copelko_threads", ws},
        {"agent_rename_thread", {{"threadId", other_thread}, {"title", "Mine"}}},
    };
    for (const auto& [command, args] : calls) EXPECT_EQ(outcome(command, args), refused) << command;
    EXPECT_EQ(scalar("select name || ' ' || (last_opened_at is null) from home_projects where id = $1",
                     {db::param(other_home)}),
              "Secret true");
    EXPECT_EQ(
        scalar("select count(*) from home_projects where workspace_id = $1", {db::param(other_workspace)}),
        "1");
    EXPECT_EQ(scalar("select count(*) from home_sections"), "0");
    EXPECT_EQ(scalar("select count(*) from messages"), "0");
    EXPECT_EQ(scalar("select title from agent_threads where id = $1", {db::param(other_thread)}), "Secret");
    EXPECT_TRUE(cloud().http().requests().empty());

    // Signed in to the other organisation, its ids answer and the first one's are refused.
    world.sign_in(test::fresh_token("other", std::string(OTHER_ORG)), std::string(OTHER_ORG));
    EXPECT_EQ(value("list_home_projects", ws).size(), 1U);
    EXPECT_EQ(outcome("touch_home_project", {{"id", other_home}}), "null");
    EXPECT_EQ(outcome("list_home_projects", {{"workspaceId", workspace.id}}), refused);
    // An unknown id is answered as it always was.
    EXPECT_EQ(outcome("touch_home_project", {{"id", uuid::random_v4()}}), "null");
}

}  // namespace
}  // namespace pelko::home
