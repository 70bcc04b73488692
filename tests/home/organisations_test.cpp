/*
 * Plants rows of a second organisation straight into the database, calls registered commands with
 * their ids and compares the exact answers. The fixture builds on HomeWorld, whose constructor has
 * already signed in to the first organisation, so the second one's rows are foreign from the
 * start. The first test runs a table of refused calls, checks that the rows and the cloud were
 * left alone, then signs in to the second organisation to see the roles swap. The second test
 * takes ids that would be sent to the cloud or linked together, first signed in and then signed
 * out.
 */
#include <gtest/gtest.h>

#include "agent/commands.hpp"
#include "calendar/commands.hpp"
#include "channels/commands.hpp"
#include "channels/storage.hpp"
#include "cloud_channels/commands.hpp"
#include "home/myspace_commands.hpp"
#include "home_world.hpp"
#include "project_agents/commands.hpp"
#include "templates/tasks.hpp"

namespace pelko::home {
namespace {

using Json = nlohmann::json;

// A second organisation on the machine with a workspace and a home project of its own, while the
// world's organisation stays signed in.
class Organisations : public test::HomeWorld {
protected:
    static constexpr const char* OTHER_ORG = "org_other";
    // These members initialise in the order they are declared, and each insert below uses an id
    // from one above it, so the order must stay. The pool comes from the base class and is ready
    // by then.
    workspace::Organization other = workspace::ensure_organization(pool, OTHER_ORG, "Other");
    std::string other_workspace =
        scalar("insert into workspaces (organization_id, name, root_path) values ($1, 'O', $2) returning id",
               {db::param(other.id), db::param((base / "other").string())});
    // No channel_id is given, so this project starts unbound. The uid is fixed because a later
    // case names it again as "u-secret".
    std::string other_home = scalar(
        "insert into home_projects (workspace_id, name, project_uid) values ($1, 'Secret', 'u-secret') "
        "returning id",
        {db::param(other_workspace)});
    // This is a row of the local channels table, found through home_project_id. It is separate
    // from home_projects.channel_id, which the second test fills with another id.
    std::string other_channel =
        scalar("insert into channels (home_project_id, type) values ($1, 'channel') returning id",
               {db::param(other_home)});
    // The one parameter is used twice: the home project's id goes into both project_id and
    // home_project_id.
    std::string other_thread = scalar(
        "insert into agent_threads (id, project_id, home_project_id, title) values ('T-secret', $1, $1, "
        "'Secret') returning "
        "id",
        {db::param(other_home)});

    // The base constructor has already registered the home commands. The groups added here are
    // needed by the tables below, because call() fails the test for a name the registry does not
    // hold.
    Organisations() {
        channels::register_commands(registry);
        channels::register_storage_commands(registry);
        myspace::register_commands(registry);
        agent::register_commands(registry);
    }
};

TEST_F(Organisations, TheCommandsAnswerAnotherOrganisationsIdsAsUnknown) {
    // Each is refused with the text of the unknown id of its own kind.
    const std::string workspace_refused = "error: workspace not found: " + other_workspace;
    const std::string home_refused = "error: home project not found: " + other_home;
    const std::string channel_refused = "error: channel not found: " + other_channel;
    // The thread's text has the id in the middle, not at the end: "error: agent thread T-secret
    // not found".
    const std::string thread_refused = "error: agent thread " + other_thread + " not found";
    const Json ws = {{"workspaceId", other_workspace}};
    const Json hp = {{"homeProjectId", other_home}};
    // The arguments are taken by value, so ws and hp stay as they are for the other rows. With ws
    // and a name of "Mine" the result holds both workspaceId and name.
    const auto with = [](Json args, const Json& more) {
        args.update(more);
        return args;
    };
    // The refusal is a reference to one of the four strings above, which outlive the table. A text
    // built inside a row would need a std::string member instead, as in the next test's Case.
    const struct {
        const char* command;
        Json args;
        const std::string& refusal;
    } calls[] = {
        {"list_home_projects", ws, workspace_refused},
        {"create_home_project", with(ws, {{"name", "Mine"}}), workspace_refused},
        {"reconcile_project_channels", ws, workspace_refused},
        {"promote_projects", ws, workspace_refused},
        {"create_home_section", with(ws, {{"name", "S"}}), workspace_refused},
        {"delete_home_project", {{"id", other_home}}, home_refused},
        {"touch_home_project", {{"id", other_home}}, home_refused},
        {"rename_home_project", {{"id", other_home}, {"name", "Mine"}}, home_refused},
        {"list_home_contexts", hp, home_refused},
        {"add_home_context", with(hp, {{"projectId", storage.id}, {"relPath", "a.md"}, {"kind", "doc"}}),
         home_refused},
        {"set_home_session_order", with(hp, {{"threadIds", Json::array()}}), home_refused},
        {"home_project_storage", hp, home_refused},
        {"home_project_space", hp, home_refused},
        {"project_app_list", hp, home_refused},
        {"myspace_pins_list", ws, workspace_refused},
        {"channels_ensure_channel", hp, home_refused},
        {"channels_post_message",
         {{"channelId", other_channel}, {"content", "hi"}, {"clientMsgId", uuid::random_v4()}},
         channel_refused},
        {"channels_fetch",
         {{"channelId", other_channel}, {"anchor", "newest"}, {"numBefore", 10}, {"numAfter", 0}},
         channel_refused},
        {"channels_list_pins", {{"channelId", other_channel}}, channel_refused},
        {"agent_list_threads", hp, home_refused},
        {"agent_list_copelko_threads", ws, workspace_refused},
        {"agent_rename_thread", {{"threadId", other_thread}, {"title", "Mine"}}, thread_refused},
    };
    // The whole answer is compared, so a call that succeeds fails here too: its text lacks the
    // "error: " prefix that outcome() adds to a refusal. The command name tells which row failed.
    for (const auto& call : calls) EXPECT_EQ(outcome(call.command, call.args), call.refusal) << call.command;
    // One text covers two commands: the name would show a rename, and "true" says last_opened_at
    // is still null, so the touch left no time behind.
    EXPECT_EQ(scalar("select name || ' ' || (last_opened_at is null) from home_projects where id = $1",
                     {db::param(other_home)}),
              "Secret true");
    // Exactly one row rules out both the create, which would give 2, and the delete, which would
    // give 0.
    EXPECT_EQ(
        scalar("select count(*) from home_projects where workspace_id = $1", {db::param(other_workspace)}),
        "1");
    // The count spans every workspace, so a section filed under the wrong one would show up as
    // well.
    EXPECT_EQ(scalar("select count(*) from home_sections"), "0");
    EXPECT_EQ(scalar("select count(*) from messages"), "0");
    EXPECT_EQ(scalar("select title from agent_threads where id = $1", {db::param(other_thread)}), "Secret");
    // Nothing has cleared the record before this point, so it also covers the fixture's own setup.
    EXPECT_TRUE(cloud().http().requests().empty());

    // Signed in to the other organisation, its ids answer and the first one's are refused.
    world.sign_in(test::fresh_token("other", std::string(OTHER_ORG)), std::string(OTHER_ORG));
    // The same arguments that were refused above now find the one project, "Secret".
    EXPECT_EQ(value("list_home_projects", ws).size(), 1U);
    // A command without a result answers JSON null, which outcome() gives as the text "null".
    EXPECT_EQ(outcome("touch_home_project", {{"id", other_home}}), "null");
    EXPECT_EQ(outcome("list_home_projects", {{"workspaceId", workspace.id}}),
              "error: workspace not found: " + workspace.id);
    // An unknown id is answered as it always was.
    EXPECT_EQ(outcome("touch_home_project", {{"id", uuid::random_v4()}}), "null");
}

// The ids that leave for the cloud and the ids one call links: ids of the other organisation are
// refused signed in, and two organisations' ids in one call are refused signed out, with no row
// changed and nothing sent.
TEST_F(Organisations, NoCallLinksOrSendsTheOtherOrganisationsIds) {
    // Only this test calls these groups, so they are registered here and not in the fixture. It
    // has to happen before the first outcome() or made().
    calendar::register_commands(registry);
    cloud_channels::register_inbox_commands(registry);
    cloud_project_agents::register_commands(registry);
    tasks::register_task_commands(registry);
    query("update projects set space_kind = 'team' where id = $1", {db::param(storage.id)});
    // The lookup turns a home project's id into the id of its wiki project. It receives the pool
    // as an argument and captures nothing, so it holds no reference to this fixture once the test
    // has ended.
    workspace::set_home_storage_lookup([](const db::Pool& given, const std::string& home_project_id) {
        return channels::wiki_project_for_home_project(given, home_project_id).id;
    });
    // This project belongs to the signed-in organisation and has a channel of its own. The
    // tasks_create case pairs it with the other organisation's channel, so only one of the two ids
    // in that call is foreign.
    const std::string own_home = home("Mine");
    // The other home project's channel, bound to it and never cached on this machine.
    const std::string other_bound_channel = uuid::random_v4();
    query("update home_projects set channel_id = $2 where id = $1",
          {db::param(other_home), db::param(other_bound_channel)});
    const std::string other_message = scalar(
        "insert into messages (channel_id, channel_seq, author_type, author_id, content, client_msg_id) "
        "values ($1, 1, 'human', 'user_1', 'Secret', gen_random_uuid()) returning id",
        {db::param(other_channel)});
    // The slug lies in the other workspace, while the avatar case passes just the id, so the id
    // alone has to lead to the refusal.
    const std::string other_project = workspace::ensure_project(pool, other_workspace, "Secret", "secret").id;
    const std::string other_section =
        scalar("insert into home_sections (workspace_id, name) values ($1, 'Secret') returning id",
               {db::param(other_workspace)});

    // Each refusal here contains a different id, so the struct owns its text.
    struct Case {
        const char* command;
        Json args;
        std::string refusal;
    };
    // The second row is refused for its empty reference with a text of its own, not as an unknown
    // message. The last one mixes an own home project with a foreign channel and is refused for
    // the channel.
    const Case signed_in[] = {
        {"inbox_state_set",
         {{"itemType", "message"}, {"itemRef", other_message}, {"stateValue", "done"}},
         "error: message not found: " + other_message},
        {"inbox_state_set",
         {{"itemType", "message"}, {"itemRef", ""}, {"stateValue", "done"}},
         "error: item ref must not be empty"},
        {"project_agent_avatar_by_space",
         {{"spaceProjectId", other_project}, {"projectUid", "u-secret"}},
         "error: project not found: " + other_project},
        {"tasks_create",
         {{"homeProjectId", own_home}, {"body", {{"name", "Digest"}, {"channelId", other_bound_channel}}}},
         "error: channel not found: " + other_bound_channel},
    };
    // Requests from the setup above are dropped, so the check after the loop speaks for the four
    // calls alone.
    cloud().http().clear_requests();
    for (const Case& each : signed_in)
        EXPECT_EQ(outcome(each.command, each.args), each.refusal) << each.command;
    EXPECT_TRUE(cloud().http().requests().empty());

    // Signed out every row is reached, and one call still never joins two organisations' rows.
    world.sign_out();
    // Creating commands may answer with the bare id or with an object that has an "id" field; both
    // give the id. An object without that field gives an empty string. A refused command already
    // fails the test inside value().
    const auto made = [&](const std::string& command, const Json& args) {
        const Json answer = value(command, args);
        return answer.is_string() ? answer.get<std::string>() : answer.value("id", "");
    };
    const std::string own_calendar =
        made("calendar_create_calendar",
             {{"organizationId", organization.id}, {"name", "Mine"}, {"color", "#123456"}});
    // Signed out, a calendar can be created for either organisation, which gives the update below
    // a real foreign calendar to point at.
    const std::string other_calendar = made(
        "calendar_create_calendar", {{"organizationId", other.id}, {"name", "Secret"}, {"color", "#654321"}});
    const std::string own_event = made("calendar_create_event", {{"input",
                                                                  {{"calendarId", own_calendar},
                                                                   {"title", "Mine"},
                                                                   {"startsAt", "2026-03-02T10:00:00Z"},
                                                                   {"endsAt", "2026-03-02T11:00:00Z"}}}});
    // The first two rows join ids of two organisations and are refused. The third uses a workspace
    // and a section that both belong to the other organisation and succeeds, so it is the mixture
    // that is refused, not the foreign id.
    const Case signed_out[] = {
        {"calendar_update_event",
         {{"id", own_event}, {"patch", {{"calendarId", other_calendar}}}, {"scope", "all"}},
         "error: calendar not found"},
        {"set_home_item_section",
         {{"workspaceId", workspace.id}, {"itemKey", "Mine"}, {"sectionId", other_section}},
         "error: section not found: " + other_section},
        {"set_home_item_section",
         {{"workspaceId", other_workspace}, {"itemKey", "Secret"}, {"sectionId", other_section}},
         "null"},
    };
    for (const Case& each : signed_out)
        EXPECT_EQ(outcome(each.command, each.args), each.refusal) << each.command;
    // The refused patch must not have moved the event to the other calendar.
    EXPECT_EQ(scalar("select calendar_id from events where id = $1", {db::param(own_event)}), own_calendar);
    // The aggregate reads the whole table: "Secret" alone means that the third call stored its
    // item and the refused "Mine" left no row.
    EXPECT_EQ(scalar("select string_agg(item_key, ',') from home_sidebar_order"), "Secret");
    // The record was last cleared before the signed-in loop, so this covers the calendar and event
    // creation as well.
    EXPECT_TRUE(cloud().http().requests().empty());
}

}  // namespace
}  // namespace pelko::home
