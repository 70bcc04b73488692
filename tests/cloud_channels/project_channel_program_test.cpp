/*
 * Runs the whole program against a fake cloud and a fake identity provider, and follows one
 * project channel through the commands the front end uses. The steps build on each other: the
 * ensure binds and caches the channel, the send stores a message, the listing refreshes the cached
 * record, and the later reads must return exactly what those steps left. The database is also read
 * directly to confirm what the ensure wrote.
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

namespace pelko {
namespace {

using Json = nlohmann::json;
using test::FakeResponse;
using test::tavlin_ipc;

TEST(ProjectChannelProgram, AHomeProjectsChannelIsEnsuredWrittenToListedAndRead) {
    test::AnchoredHome machine("project_channel_program", "org_channels");
    test::FakeCloud& cloud = machine.cloud;
    const std::string channel = machine.cloud_channel;
    // The program gets the same database that the test reads, so a row seen through machine.scalar
    // is one the program wrote.
    test::Program program(test::shell_options(
        machine.identity_provider, cloud, {{"DATABASE_URL", machine.url}, {"PELKO_SESSION_STORE", "file"}}));
    // Nothing later can work without a running program and a session, so these stop the test and
    // print the program's error output.
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const test::IpcAnswer login = test::sign_in(program, machine.identity_provider);
    ASSERT_TRUE(login.ok) << login.value.dump() << program.err();

    const test::IpcAnswer ensured =
        tavlin_ipc(program, "project_channel_ensure", {{"homeProjectId", machine.home}});
    ASSERT_TRUE(ensured.ok) << ensured.value.dump() << program.err();
    // The full record of a channel with no title and no messages. It is kept as a base, and the
    // listing further down changes three of its fields.
    const Json record = {{"id", channel},
                         {"projectUid", "uid-launch"},
                         {"spaceProjectId", machine.space},
                         {"title", nullptr},
                         {"lastSeq", 0},
                         {"lastReadSeq", 0},
                         {"unread", 0},
                         {"mentions", 0},
                         {"visibility", nullptr}};
    EXPECT_EQ(ensured.value, record);
    // The ensure has two effects besides its answer: the home project now points to the channel,
    // and the channel's space exists as a local project.
    EXPECT_EQ(machine.scalar("select channel_id from home_projects where id = $1", {db::param(machine.home)}),
              channel);
    EXPECT_EQ(machine.scalar("select count(*) from projects where id = $1", {db::param(machine.space)}), "1");

    // The client id is chosen by the sender and the message id by the cloud; two different values
    // show that they are not mixed up.
    const std::string client = uuid::random_v4(), message = uuid::random_v4();
    // The answer carries no author type, state or reply, so the cached message shows the values
    // used in their place: "human", "sent" and null.
    const Json answer = {{"id", message},
                         {"channelId", channel},
                         {"channelSeq", 1},
                         {"authorId", "user_1"},
                         {"content", "Kick-off at 10"},
                         {"clientMsgId", client},
                         {"createdAt", "2026-03-04T05:06:07.000Z"}};
    cloud.script_channels("POST", "/channels/{id}/messages", {FakeResponse::json(200, answer.dump())});
    const test::IpcAnswer sent =
        tavlin_ipc(program, "project_channel_send",
                   {{"channelId", channel}, {"content", "Kick-off at 10"}, {"clientMsgId", client}});
    ASSERT_TRUE(sent.ok) << sent.value.dump() << program.err();
    const Json cached_message = {{"id", message},
                                 {"channelId", channel},
                                 {"channelSeq", 1},
                                 {"authorType", "human"},
                                 {"authorId", "user_1"},
                                 {"replyTo", nullptr},
                                 {"content", "Kick-off at 10"},
                                 {"state", "sent"},
                                 {"clientMsgId", client},
                                 {"createdAt", "2026-03-04T05:06:07.000Z"},
                                 {"editedAt", nullptr},
                                 {"metadata", nullptr}};
    EXPECT_EQ(sent.value, cached_message);
    // A message that answers nothing still sends replyTo, as an explicit null.
    EXPECT_EQ(Json::parse(cloud.http().requests("POST", "/channels/" + channel + "/messages").at(0).body),
              Json({{"clientMsgId", client}, {"content", "Kick-off at 10"}, {"replyTo", nullptr}}));

    // The cloud lists the channel with its new head and title; the user's own message is read.
    cloud.set_channel_list(Json::array({{{"id", channel},
                                         {"projectUid", "uid-launch"},
                                         {"spaceProjectId", machine.space},
                                         {"title", "Launch Plan"},
                                         {"seq", 1},
                                         {"unread", 0}}}));
    const test::IpcAnswer listed = tavlin_ipc(program, "project_channel_list");
    ASSERT_TRUE(listed.ok) << listed.value.dump() << program.err();
    // Only the title and the two positions differ from the first record. With head 1 and nothing
    // unread, the read position is 1 as well.
    Json listed_record = record;
    listed_record["title"] = "Launch Plan";
    listed_record["lastSeq"] = 1;
    listed_record["lastReadSeq"] = 1;
    EXPECT_EQ(listed.value, Json::array({listed_record}));
    // The cached record must equal the listed one field for field, and likewise the stored message
    // must equal the answer of the send.
    EXPECT_EQ(tavlin_ipc(program, "project_channel_cached", {{"homeProjectId", machine.home}}).value,
              listed_record);
    EXPECT_EQ(tavlin_ipc(program, "project_channel_messages", {{"channelId", channel}}).value,
              Json::array({cached_message}));

    cloud.script_channels("POST", "/channels/{id}/read", {FakeResponse::json(200, "{}")});
    const test::IpcAnswer read =
        tavlin_ipc(program, "project_channel_mark_read", {{"channelId", channel}, {"lastReadSeq", 1}});
    EXPECT_TRUE(read.ok) << read.value.dump();
    // Marking as read has no result to return, so success is a null value.
    EXPECT_EQ(read.value, nullptr);
    // An exit status of 0 shows that the program also ends in order after this work.
    EXPECT_EQ(program.terminate(), 0);
}

}  // namespace
}  // namespace pelko
