/*
 * Runs one signed-in program against a scripted fake cloud and checks both ends of the command
 * path: the JSON each command returns over the socket, and the requests that reached the cloud.
 * The answers are scripted first, then the program starts and signs in, and only then do the
 * commands run. The commands share one program and one cloud, so their order matters: the archive
 * empties the later list, and the recorded changes are compared as one exact sequence at the end.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "channels_storage/anchored_home.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "support/tavlin_ipc.hpp"
#include "util/uuid.hpp"

// The channel commands that the other program tests of this area do not reach, each called once
// over `tavlin ipc` on the signed-in program with the arguments a front end sends: every one
// answers, and answers what the cloud and the caches hold.
namespace pelko {
namespace {

using Json = nlohmann::json;
using test::FakeResponse;

TEST(ChannelCommandsProgram, EveryOtherChannelCommandAnswersOverTheSocket) {
    test::AnchoredHome machine("channel_commands_program", "org_commands");
    test::FakeCloud& cloud = machine.cloud;
    const std::string dm = uuid::random_v4();
    const std::string message = uuid::random_v4();
    const std::string joined = uuid::random_v4();

    // One unread message at seq 1 agrees with the page scripted below, whose message has
    // channelSeq 1, and with the lastReadSeq of 1 sent later. Change these numbers together.
    const Json conversation = {{"id", dm},
                               {"dmKey", "k"},
                               {"seq", 1},
                               {"unread", 1},
                               {"peers", {{{"workosUserId", "user_2"}, {"name", "Bo"}}}}};
    const Json first = {{"id", message},
                        {"channelId", dm},
                        {"channelSeq", 1},
                        {"authorId", "user_2"},
                        {"content", "hi"},
                        {"clientMsgId", uuid::random_v4()},
                        {"createdAt", "2026-01-02T03:04:05.000Z"}};
    cloud.script_channels("POST", "/channels/dm", {FakeResponse::json(200, conversation.dump())});
    // The reaction points at the message through the same generated id, so the two stay consistent
    // on every run. Json::array fixes the outer type instead of leaving it to brace-list
    // deduction.
    cloud.set_channel_page(
        dm, {{"messages", Json::array({first})},
             {"reactions",
              Json::array({{{"messageId", message}, {"participantId", "user_2"}, {"emoji", "ok"}}})}});
    cloud.script_channels("POST", "/channels/{id}/read", {FakeResponse::json(200, "{}")});
    // The {id} parts of a scripted path stand for whatever the request carries there. The last one
    // is filled by the emoji, so the request expected at the end finishes in /reactions/ok.
    cloud.script_channels("DELETE", "/channels/{id}/messages/{id}/reactions/{id}",
                          {FakeResponse::json(200, "{}")});

    // Before the join the channel has a null projectUid and joined false. The join answer scripted
    // next carries the same id with a project uid and the workspace's space.
    const Json public_channel = {
        {"id", joined}, {"title", "Design"}, {"projectUid", nullptr}, {"members", 2}, {"joined", false}};
    cloud.script_channels("GET", "/channels/public",
                          {FakeResponse::json(200, Json::array({public_channel}).dump())});
    const Json joined_channel = {{"id", joined},
                                 {"projectUid", "uid-design"},
                                 {"title", "Design"},
                                 {"spaceProjectId", machine.space},
                                 {"visibility", "public"},
                                 {"seq", 0},
                                 {"unread", 0}};
    cloud.script_channels("POST", "/channels/{id}/join", {FakeResponse::json(200, joined_channel.dump())});
    const std::string roster =
        R"([{"id":"u1","type":"user","name":"Ann","email":"ann@example.com","role":"owner","teamSize":null,"pending":false}])";
    // Reading the roster and both kinds of invitation get this same one-person answer. The size of
    // 1 checked after an invitation therefore shows that the cloud's roster was returned, not that
    // a second person was added to it.
    cloud.script_channels("GET", "/channels/{id}/participants", {FakeResponse::json(200, roster)});
    cloud.script_channels("POST", "/channels/{id}/participants", {FakeResponse::json(200, roster)});
    cloud.script_channels("POST", "/channels/{id}/participants/team", {FakeResponse::json(200, roster)});
    cloud.script_channels("DELETE", "/channels/{id}/participants/{id}", {FakeResponse::json(200, "{}")});
    cloud.script_channels(
        "GET", "/channels/{id}/members",
        {FakeResponse::json(200, R"([{"workosUserId":"u1","name":"Ann","email":"ann@example.com"}])")});
    const std::string agents =
        R"([{"mentionId":"m1","projectUid":"uid-launch","name":"Ada","projectName":"Launch Plan","spaceProjectId":null,"hasAvatar":false}])";
    cloud.script_channels("GET", "/channels/agents", {FakeResponse::json(200, agents)});

    // The program is started only after the cloud is scripted, so a request made during start-up
    // or sign-in already finds its answer. Its environment points it at this machine's own
    // database and the file session store.
    test::Program program(test::shell_options(
        machine.identity_provider, cloud, {{"DATABASE_URL", machine.url}, {"PELKO_SESSION_STORE", "file"}}));
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const test::IpcAnswer login = test::sign_in(program, machine.identity_provider);
    ASSERT_TRUE(login.ok) << login.value.dump() << program.err();
    // A refused command is recorded with its name, its answer and the program's error output, but
    // does not stop the test, so one run can report several broken commands.
    const auto call = [&](const std::string& command, const Json& args) {
        const test::IpcAnswer answer = test::tavlin_ipc(program, command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump() << program.err();
        return answer.value;
    };

    // A direct conversation: read, marked read, a reaction listed and taken back, archived.
    EXPECT_EQ(call("dm_ensure", {{"peers", {"user_2"}}})["id"], dm);
    const Json messages = call("dm_messages", {{"channelId", dm}});
    // The size check has to be fatal because the next line indexes a const Json array, where an
    // index past the end is undefined behaviour rather than an error.
    ASSERT_EQ(messages.size(), 1u) << messages.dump();
    EXPECT_EQ(messages[0]["content"], "hi");
    EXPECT_EQ(call("dm_mark_read", {{"channelId", dm}, {"lastReadSeq", 1}}), nullptr);
    const Json reactions = call("message_reactions", {{"channelId", dm}});
    ASSERT_EQ(reactions.size(), 1u) << reactions.dump();
    EXPECT_EQ(reactions[0]["emoji"], "ok");
    EXPECT_EQ(call("message_unreact", {{"channelId", dm}, {"messageId", message}, {"emoji", "ok"}}), nullptr);
    // Archiving sends the cloud no change: the expected requests below hold nothing for it between
    // the reaction's DELETE and the join. Its effect is seen in the empty dm_list that follows.
    EXPECT_EQ(call("dm_archive", {{"channelId", dm}}), nullptr);
    EXPECT_EQ(call("dm_list", Json::object()), Json::array());

    // The organisation's public channels, one joined into the workspace.
    const Json listed = call("list_public_channels", Json::object());
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], joined);
    EXPECT_EQ(call("join_public_channel", {{"workspaceId", machine.workspace_id}, {"channelId", joined}}),
              nullptr);

    // The home project's channel: its roster changed and read, its members and the agents.
    const Json participants = call("project_participants", {{"homeProjectId", machine.home}});
    ASSERT_EQ(participants.size(), 1u) << participants.dump();
    EXPECT_EQ(participants[0]["name"], "Ann");
    EXPECT_EQ(call("project_invite", {{"homeProjectId", machine.home}, {"email", "bo@example.com"}}).size(),
              1u);
    EXPECT_EQ(call("project_invite_team", {{"homeProjectId", machine.home}, {"teamId", "team-1"}}).size(),
              1u);
    // The id u2 is not in the scripted roster, whose one entry is u1. What is checked is the null
    // answer here and the DELETE ending in /participants/u2 below.
    EXPECT_EQ(call("project_remove_participant", {{"homeProjectId", machine.home}, {"participantId", "u2"}}),
              nullptr);
    const Json members = call("channel_members", {{"homeProjectId", machine.home}});
    ASSERT_EQ(members.size(), 1u) << members.dump();
    // The cloud sends workosUserId while the command answers workos_user_id, so members are
    // reshaped on the way. The agents directory is compared whole with the cloud's JSON and must
    // keep its field names.
    EXPECT_EQ(members[0]["workos_user_id"], "u1");
    EXPECT_EQ(call("channels_agents_directory", Json::object()), Json::parse(agents));

    // Before any stream frame: nobody is known online and no live room is active.
    EXPECT_EQ(call("presence_list", Json::object()), nullptr);
    EXPECT_EQ(call("circle_active", Json::object()), Json::array());
    EXPECT_EQ(call("circle_active_home_projects", Json::object()), Json::array());

    // The commands name the home project by its local id, while the requests must carry the
    // cloud's channel id, so the expected paths are built from the latter.
    const std::string channel = "/channels/" + machine.cloud_channel;
    std::vector<std::string> changes;
    // Reads are dropped and only changes are compared, in order and in number. A repeated or
    // additional POST or DELETE fails the test, which also proves that POST /channels/project is
    // sent once although several commands name the home project.
    for (const std::string& target : cloud.channel_targets())
        if (target.rfind("GET ", 0) != 0) changes.push_back(target);
    // The home project's channel is ensured by the first command that needs it.
    EXPECT_EQ(changes, (std::vector<std::string>{
                           "POST /channels/dm", "POST /channels/" + dm + "/read",
                           "DELETE /channels/" + dm + "/messages/" + message + "/reactions/ok",
                           "POST /channels/" + joined + "/join", "POST /channels/project",
                           "POST " + channel + "/participants", "POST " + channel + "/participants/team",
                           "DELETE " + channel + "/participants/u2"}));
    // Stopping comes last, since the commands need the running program. An exit code of 0 shows
    // that it ended in order after all of them.
    EXPECT_EQ(program.terminate(), 0);
}

}  // namespace
}  // namespace pelko
