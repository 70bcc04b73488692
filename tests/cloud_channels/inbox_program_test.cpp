/*
 * Runs the whole program against a fake identity service and a fake cloud, and drives its inbox,
 * thread and search commands over IPC. The cloud's answers are scripted first; then the program
 * starts, signs in, and has one channel row written straight into its database. The commands then
 * run one after another, and the list of request targets at the end must repeat that order. The
 * mention count is read from the database itself, to show that reading a thread lowered it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "support/tavlin_ipc.hpp"

namespace pelko {
namespace inbox_program_test {

using Json = nlohmann::json;
using test::FakeResponse;

// The same id stands in the cached row, the thread row and the answer to the thread read, so the
// consumed mentions come off the row that was stored.
constexpr const char* CHANNEL = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* ROOT = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(InboxProgram, InboxStatesThreadsAndSearchGoThroughTheRunningProgram) {
    const std::string url = test::fresh_database_url("inbox_program");
    test::FakeIdentity identity;
    test::FakeCloud cloud;
    identity.set_exchange_org("org_inbox");
    cloud.set_orgs({"org_inbox"});
    // The reference "m 1" holds a space on purpose: it has to come back unchanged in the record
    // but escaped in the DELETE path.
    const std::string state =
        R"({"itemType":"mention","itemRef":"m 1","state":"done","snoozeUntil":null,)"
        R"("snippet":null,"notedAt":"2026-01-02T03:04:05Z","doneAt":"2026-01-02T03:05:00Z"})";
    cloud.script_channels("PUT", "/channels/inbox-state", {FakeResponse::json(200, state)});
    cloud.script_channels("GET", "/channels/inbox-state", {FakeResponse::json(200, "[" + state + "]")});
    cloud.script_channels("DELETE", "/channels/inbox-state/{id}/{id}", {FakeResponse::json(200, "{}")});
    cloud.script_channels("GET", "/channels/mentions", {FakeResponse::json(200, "[]")});
    cloud.script_channels(
        "GET", "/channels/threads",
        {FakeResponse::json(
            200, R"([{"rootMessageId":")" + std::string(ROOT) + R"(","channelId":")" + CHANNEL +
                     R"(","channelType":"project","rootAuthorType":"human","rootAuthorId":"user_2",)"
                     R"("rootSnippet":"plan","replyCount":1,"lastActivitySeq":4,"lastReadSeq":2,)"
                     R"("unread":2,"policy":"following","lastActivityAt":"2026-01-02T03:04:05Z"}])")});
    cloud.script_channels("POST", "/channels/threads/{id}/read",
                          {FakeResponse::json(200, R"({"consumedMentions":2,"channelId":")" +
                                                       std::string(CHANNEL) + R"(","lastReadSeq":4})")});
    cloud.script_channels("PUT", "/channels/threads/{id}/follow",
                          {FakeResponse::json(200, R"({"ok":true})")});
    cloud.script_channels(
        "GET", "/channels/search",
        {FakeResponse::json(200,
                            R"([{"messageId":")" + std::string(ROOT) + R"(","channelId":")" + CHANNEL +
                                R"(","channelType":"project","conversationLabel":"#launch","channelSeq":1,)"
                                R"("authorType":"human","authorName":"Ann","snippet":"plan",)"
                                R"("createdAt":"2026-01-02T03:04:05Z"}])")});

    test::Program program(
        test::shell_options(identity, cloud, {{"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}}));
    // Nothing below can work without a running, signed-in program, so these two steps end the test
    // at once and print the program's error output.
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const test::IpcAnswer login = test::sign_in(program, identity);
    ASSERT_TRUE(login.ok) << login.value.dump() << program.err();
    db::Pool pool = db::connect(url);
    // Starts the cached count at 5 mentions. The test shares the program's database through url,
    // so the row needs no request to the cloud.
    cloud_channels::upsert_project_channel(
        pool, "org_inbox",
        cloud_channels::decode_answer<cloud_channels::CloudChannel>(R"({"id":")" + std::string(CHANNEL) +
                                                                    R"(","seq":4,"unread":2,"mentions":5})"));
    // Start-up and sign-in may have sent requests too; dropping them here keeps the list of
    // targets below to what follows.
    cloud.http().clear_requests();

    // A failed command is reported with its name but does not stop the test; its error value is
    // returned and then fails the caller's comparison as well.
    const auto call = [&](const std::string& command, const Json& args = Json::object()) {
        const test::IpcAnswer answer = test::tavlin_ipc(program, command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump() << program.err();
        return answer.value;
    };
    // The command's argument is called stateValue, while the record that comes back calls the
    // field state. Parsed JSON is compared, so key order plays no part here.
    EXPECT_EQ(call("inbox_state_set", {{"itemType", "mention"}, {"itemRef", "m 1"}, {"stateValue", "done"}}),
              Json::parse(state));
    EXPECT_EQ(call("inbox_state_list"), Json::parse("[" + state + "]"));
    EXPECT_EQ(call("inbox_state_clear", {{"itemType", "mention"}, {"itemRef", "m 1"}}), nullptr);
    EXPECT_EQ(call("inbox_mentions_history", {{"limit", 20}, {"before", 1234}}), Json::array());
    const Json threads = call("channel_threads_list");
    // An assertion that stops the test, because the next lines index the first element.
    ASSERT_EQ(threads.size(), 1u) << threads.dump();
    EXPECT_EQ(threads[0]["policy"], "following");
    // The scripted row has no lastReplySnippet, yet the answer must carry the key, as null.
    EXPECT_EQ(threads[0]["lastReplySnippet"], nullptr);
    EXPECT_EQ(call("channel_thread_read", {{"rootMessageId", ROOT}, {"lastReadSeq", 4}}), nullptr);
    // 5 cached mentions less the 2 that the cloud reports as consumed leave 3.
    EXPECT_EQ(pool.acquire()
                  ->exec("select mentions from channel_cache where id = $1", {db::param(CHANNEL)})
                  .int64(0, 0),
              3);
    EXPECT_EQ(call("channel_thread_follow", {{"rootMessageId", ROOT}, {"policy", "muted"}}), nullptr);
    const Json hits = call("channels_palette_search", {{"query", "plan & go"}});
    ASSERT_EQ(hits.size(), 1u) << hits.dump();
    EXPECT_EQ(hits[0]["conversationLabel"], "#launch");

    const std::string thread = "/channels/threads/" + std::string(ROOT);
    // The program's own background requests (the event stream and its snapshots) left aside.
    std::vector<std::string> targets;
    // The space before the route ties it to the start of the path, right after the method. None of
    // the four routes is a prefix of another, so a target is added at most once.
    for (const std::string& target : cloud.channel_targets()) {
        for (const char* route :
             {"/channels/inbox-state", "/channels/mentions", "/channels/threads", "/channels/search"})
            if (target.find(" " + std::string(route)) != std::string::npos) targets.push_back(target);
    }
    // The space in "m 1" becomes %20 in a path, while in the query of "plan & go" spaces become +
    // and the ampersand %26. The search's limit of 8 is added by the program, not by the caller.
    EXPECT_EQ(targets, (std::vector<std::string>{
                           "PUT /channels/inbox-state",
                           "GET /channels/inbox-state",
                           "DELETE /channels/inbox-state/mention/m%201",
                           "GET /channels/mentions?limit=20&before=1234",
                           "GET /channels/threads",
                           "POST " + thread + "/read",
                           "PUT " + thread + "/follow",
                           "GET /channels/search?q=plan+%26+go&limit=8",
                       }));
    // The program must still be able to end with status 0 after all the commands.
    EXPECT_EQ(program.terminate(), 0);
}

}  // namespace inbox_program_test
}  // namespace pelko
