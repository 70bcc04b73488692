/*
 * Runs the program against a fake identity service, a fake cloud and a fresh database, and takes
 * one direct conversation through its life by IPC commands. The cloud's answers are scripted
 * before the program starts, then the test signs in and issues the commands in order. That order
 * matters: the edit and the deletion act on the row that the send left in the cache. At the end
 * the recorded cloud requests are compared with the commands, leaving out reads that the program
 * makes by itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "support/tavlin_ipc.hpp"
#include "util/uuid.hpp"

namespace pelko {
namespace {

using Json = nlohmann::json;
using test::FakeResponse;

TEST(DmProgram, AConversationIsOpenedWrittenListedAndItsMessageReactedToEditedAndDeleted) {
    const std::string url = test::fresh_database_url("dm_program");
    const std::string channel = uuid::random_v4();
    const std::string message_id = uuid::random_v4();
    // The same client message id goes into the send command and into the scripted answers, as the
    // cloud would echo it.
    const std::string client_msg_id = uuid::random_v4();
    test::FakeIdentity identity;
    test::FakeCloud cloud;
    // The organisation from the token exchange and the cloud's list must name the same id, here
    // "org_dm".
    identity.set_exchange_org("org_dm");
    cloud.set_orgs({"org_dm"});
    cloud.set_org_name("Direct");
    // Peers carry the cloud's key `workosUserId` and no `email`; the program's answer is expected
    // to rename the first to `id` and to fill the second with null.
    const Json conversation = {{"id", channel},
                               {"dmKey", "k"},
                               {"seq", 0},
                               {"unread", 0},
                               {"peers", {{{"workosUserId", "user_2"}, {"name", "Bo"}}}}};
    // Builds the answer for both the send and the edit, so the two agree on id, sequence and
    // client message id and differ only in content and `editedAt`.
    const auto cloud_message = [&](const std::string& content, bool edited) {
        Json m = {{"id", message_id},
                  {"channelId", channel},
                  {"channelSeq", 1},
                  {"authorId", "user_1"},
                  {"content", content},
                  {"clientMsgId", client_msg_id},
                  {"createdAt", "2026-01-02T03:04:05.000Z"}};
        if (edited) m["editedAt"] = "2026-01-02T04:00:00.000Z";
        return FakeResponse::json(200, m.dump());
    };
    cloud.script_channels("POST", "/channels/dm", {FakeResponse::json(200, conversation.dump())});
    cloud.script_channels("POST", "/channels/{id}/messages", {cloud_message("hello", false)});
    // The list answer is scripted before anything has been sent, so its head is set to 1 in
    // advance to match the state after the send.
    Json listed = conversation;
    listed["seq"] = 1;
    cloud.script_channels("GET", "/channels?type=dm",
                          {FakeResponse::json(200, Json::array({listed}).dump())});
    cloud.script_channels("POST", "/channels/{id}/messages/{id}/reactions", {FakeResponse::json(200, "{}")});
    cloud.script_channels("PATCH", "/channels/{id}/messages/{id}", {cloud_message("hello, edited", true)});
    cloud.script_channels("DELETE", "/channels/{id}/messages/{id}", {FakeResponse::json(200, "{}")});

    // Started only after the scripts are in place, because the program also reads from the cloud
    // in the background.
    test::Program program(
        test::shell_options(identity, cloud, {{"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}}));
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const test::IpcAnswer login = test::sign_in(program, identity);
    ASSERT_TRUE(login.ok) << login.value.dump() << program.err();
    // Uses EXPECT because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns one. A failed command is therefore reported and the test goes on with
    // its answer.
    const auto call = [&](const std::string& command, const Json& args) {
        const test::IpcAnswer answer = test::tavlin_ipc(program, command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump() << program.err();
        return answer.value;
    };

    const Json ensured = call("dm_ensure", {{"peers", {"user_2"}}});
    EXPECT_EQ(ensured["id"], channel);
    EXPECT_EQ(ensured["peers"], Json::parse(R"([{"id":"user_2","name":"Bo","email":null}])"));
    const Json sent =
        call("dm_send", {{"channelId", channel}, {"content", "hello"}, {"clientMsgId", client_msg_id}});
    EXPECT_EQ(sent["channelSeq"], 1);
    EXPECT_EQ(sent["state"], "sent");
    const Json conversations = call("dm_list", Json::object());
    ASSERT_EQ(conversations.size(), 1u);
    // The head moved to 1 while unread stays 0, so the user's own message does not count as
    // unread.
    EXPECT_EQ(conversations[0]["lastSeq"], 1);
    EXPECT_EQ(conversations[0]["unread"], 0);

    const Json on_message = {{"channelId", channel}, {"messageId", message_id}};
    Json reaction = on_message;
    // The emoji is spelled as its four UTF-8 bytes.
    reaction["emoji"] = "\xF0\x9F\x91\x8D";
    EXPECT_EQ(call("message_react", reaction), nullptr);
    Json edit = on_message;
    edit["content"] = "hello, edited";
    EXPECT_EQ(call("message_edit", edit), nullptr);
    // No list or fetch command comes between the edit and this read, so the new text must have
    // reached the cached row through the edit itself.
    const Json cached = call("dm_cached", {{"channelId", channel}});
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached[0]["content"], "hello, edited");
    EXPECT_EQ(cached[0]["id"], message_id);
    EXPECT_EQ(call("message_delete", on_message), nullptr);
    // The deleted message is gone from the cache by the time its command has answered.
    EXPECT_EQ(call("dm_cached", {{"channelId", channel}}), Json::array());

    std::vector<std::string> sent_targets;
    // `rfind` with position 0 is a prefix test. "POST /channels/dm" passes as a non-GET, the
    // conversation list passes by name, and a GET of one channel's messages is dropped, since its
    // timing is not fixed.
    for (const std::string& target : cloud.channel_targets())
        // The event stream, its snapshots and the background seeding read on their own.
        if (target.rfind("GET ", 0) != 0 || target == "GET /channels?type=dm") sent_targets.push_back(target);
    const std::string on = "/channels/" + channel + "/messages";
    // The whole list is compared, so a write sent twice or out of order fails as well as a missing
    // one.
    EXPECT_EQ(sent_targets, (std::vector<std::string>{
                                "POST /channels/dm", "POST " + on, "GET /channels?type=dm",
                                "POST " + on + "/" + message_id + "/reactions",
                                "PATCH " + on + "/" + message_id, "DELETE " + on + "/" + message_id}));
}

}  // namespace
}  // namespace pelko
