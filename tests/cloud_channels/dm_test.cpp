#include "cloud_channels/dm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"
#include "support/errors.hpp"
#include "support/fake_cloud.hpp"
#include "support/pg.hpp"

namespace pelko::cloud_channels {
namespace dm_test {

using Json = nlohmann::json;
using test::error_message;
using test::FakeResponse;

constexpr const char* CHANNEL = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Stored in the project channel cache by the fixture for message actions, while the other id
// belongs to a direct conversation; the operations choose the cache by the channel id.
constexpr const char* PROJECT_CHANNEL = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Rows are stored under the same organisation that the fixture's token names.
constexpr const char* ORG = "org_A";

// Gives a predictable id for a small number: 7 becomes 00000000-0000-4000-8000-000000000007. The
// prefix has 24 characters and the padded number 12, which with the terminating zero fills the 37
// bytes exactly. The number must not be negative, or a minus sign would end up among the digits.
std::string uuid_of(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// A message as the cloud answers it: id n, client message id 1000 + n, sequence `seq` (none:
// the key is left out).
Json message_json(const std::string& channel_id, int n, std::optional<std::int64_t> seq,
                  const std::string& content, std::optional<int> reply_to = std::nullopt) {
    Json m = {
        {"id", uuid_of(n)},   {"channelId", channel_id},          {"authorId", "user_1"},
        {"content", content}, {"clientMsgId", uuid_of(1000 + n)}, {"createdAt", "2026-01-02T03:04:05.000Z"}};
    if (seq) m["channelSeq"] = *seq;
    // The parent is given by its number, so a reply to 1 carries the id that message 1 was built
    // with.
    if (reply_to) m["replyTo"] = uuid_of(*reply_to);
    return m;
}
// Passes through the JSON decoder, so rows seeded by tests take the same form as messages decoded
// from an answer.
CloudMessage message(const std::string& channel_id, int n, std::int64_t seq, const std::string& content,
                     std::optional<int> reply_to = std::nullopt) {
    return CloudMessage::from_json(message_json(channel_id, n, seq, content, reply_to));
}
// Both ends are included, and id and sequence are the same number: 71 to 120 is a page of 50
// messages.
std::string page_of(const std::string& channel_id, int first, int last) {
    Json messages = Json::array();
    for (int n = first; n <= last; ++n)
        messages.push_back(message_json(channel_id, n, n, "m" + std::to_string(n)));
    return Json{{"messages", messages}, {"reactions", Json::array()}}.dump();
}
// The read mark is derived from head and unread count: a head of 3 with 1 unread gives a last read
// sequence of 2. With the default of 0 unread, the mark stands at the head.
std::string channel_json(const std::string& id, std::int64_t seq, std::int64_t unread = 0) {
    return Json{{"id", id}, {"seq", seq}, {"unread", unread}}.dump();
}

// Gives each test its own database, so the row counts and cache checks start from nothing.
class DirectMessages : public ::testing::Test {
protected:
    test::CloudWorld world;
    db::Pool pool = db::connect(test::fresh_database_url("cloud_channels_dm"));
    App app;
    // Atomic because the event can arrive from a background fetch while the test thread is reading
    // the count.
    std::atomic<int> announced = 0;
    // Background seeding and the waited first fetch use the same route, the newest 50 messages, so
    // one script serves both.
    const std::string seed_route = "/channels/{id}/messages?anchor=newest&numBefore=50";

    DirectMessages() {
        world.sign_in(test::fresh_token("dm", ORG), ORG);
        // Only the named event with a null payload counts, so a change in either would make the
        // waiting tests time out.
        app.listen([this](const std::string& event, const nlohmann::ordered_json& payload) {
            if (event == "dm://changed" && payload.is_null()) ++announced;
        });
    }

    // Writes straight to the cache without a request. Calling it again with a higher head, as from
    // 0 to 45, makes the cache count as behind.
    void store_conversation(const std::string& id, std::int64_t seq) {
        dm::upsert_channel(pool, ORG, decode_answer<CloudChannel>(channel_json(id, seq)));
    }
    void store_messages(const std::string& id, int first, int last) {
        for (int n = first; n <= last; ++n)
            dm::upsert_message(pool, ORG, message(id, n, n, "m" + std::to_string(n)));
    }
    // Keeps the order in which the cache returns its rows, so comparisons also check that
    // sequences ascend.
    std::vector<std::int64_t> cached_seqs(const std::string& id) {
        std::vector<std::int64_t> seqs;
        for (const DmMessage& m : dm::cached_messages(pool, id)) seqs.push_back(m.channel_seq);
        return seqs;
    }
    std::vector<std::string> targets() { return world.cloud.channel_targets(); }
    // Leaves out requests to other routes, so that `at(0)` and `back()` refer to channel calls.
    std::vector<test::RecordedRequest> channel_requests() {
        std::vector<test::RecordedRequest> out;
        for (const test::RecordedRequest& r : world.cloud.http().requests())
            if (r.path.rfind("/channels", 0) == 0) out.push_back(r);
        return out;
    }
    // Polls every 10 ms and gives up after 30 seconds, returning false so that the caller's ASSERT
    // stops the test. Any count at or above the target is accepted; a test that needs none
    // compares `announced` with 0 directly.
    bool wait_announced(int count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (announced < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return announced >= count;
    }
    // Reads the first column of the first row as an integer, which suits queries such as a count
    // that return one row.
    std::int64_t scalar(const std::string& sql) { return pool.acquire()->exec(sql).int64(0, 0); }
};

TEST_F(DirectMessages, AConversationIsFetchedOnlyWhenItsCacheIsBehind) {
    // Not cached at all, and cached at head 0: no request, an empty answer.
    EXPECT_TRUE(dm::messages(pool, app, uuid_of(500)).empty());
    store_conversation(CHANNEL, 0);
    EXPECT_TRUE(dm::messages(pool, app, CHANNEL).empty());
    EXPECT_TRUE(targets().empty());

    // Cached up to 40 of 45: the 40 at once, while the fetch is still held, then the page and
    // its announcement.
    store_conversation(CHANNEL, 45);
    store_messages(CHANNEL, 1, 40);
    // The gate is attached before the answer is scripted because the braces copy the answer. The
    // copy shares the gate through the pointer, so releasing it here also frees the one in the
    // fake.
    FakeResponse held = FakeResponse::json(200, page_of(CHANNEL, 1, 45));
    held.held = std::make_shared<test::AnswerGate>();
    world.cloud.script_channels("GET", seed_route, {held});
    // Returns while the cloud's answer is still held. A call that waited for the page could not
    // finish, since the gate opens only two steps further on.
    EXPECT_EQ(dm::messages(pool, app, CHANNEL).size(), 40u);
    EXPECT_EQ(announced, 0);
    held.held->release();
    ASSERT_TRUE(wait_announced(1));
    // Read directly after the event, so the page must be in the cache before it is announced.
    EXPECT_EQ(cached_seqs(CHANNEL).back(), 45);
    EXPECT_EQ(targets(), std::vector<std::string>{"GET /channels/" + std::string(CHANNEL) +
                                                  "/messages?anchor=newest&numBefore=50"});
}

TEST_F(DirectMessages, ANeverFetchedConversationWaitsForItsPageAndFailsWithIt) {
    // A head of 120 with no cached rows means there is nothing to show meanwhile, so the caller
    // waits for the fetch and receives its error.
    store_conversation(CHANNEL, 120);
    world.cloud.script_channels("GET", seed_route, {FakeResponse::json(500, "down")});
    EXPECT_EQ(error_message([&] { dm::messages(pool, app, CHANNEL); }),
              "cloud /channels/" + std::string(CHANNEL) +
                  "/messages?anchor=newest&numBefore=50 returned 500 Internal Server Error: down");
    EXPECT_TRUE(dm::cached_messages(pool, CHANNEL).empty());

    world.cloud.script_channels("GET", seed_route, {FakeResponse::json(200, page_of(CHANNEL, 71, 120))});
    const std::vector<DmMessage> answered = dm::messages(pool, app, CHANNEL);
    // The page 71 to 120 holds 50 messages. The 70 before them are not fetched, and the cache
    // still counts as up to date because its newest row equals the head.
    ASSERT_EQ(answered.size(), 50u);
    EXPECT_EQ(answered.front().channel_seq, 71);
    // The waited fetch announces nothing, and the head reached, no later read fetches.
    EXPECT_EQ(dm::messages(pool, app, CHANNEL).size(), 50u);
    // One failed and one successful fetch; the read after them made no request.
    EXPECT_EQ(targets().size(), 2u);
    EXPECT_EQ(announced, 0);
}

TEST_F(DirectMessages, EnsuringAConversationCachesItAndSeedsItInTheBackground) {
    world.cloud.script_channels(
        "POST", "/channels/dm",
        {FakeResponse::json(
            200,
            R"({"id":")" + std::string(CHANNEL) +
                R"(","dmKey":"k1","seq":3,"unread":1,"peers":[{"workosUserId":"user_2","name":"Bo","email":null}]})")});
    world.cloud.script_channels("GET", seed_route, {FakeResponse::json(200, page_of(CHANNEL, 1, 3))});
    const DmChannel ensured = dm::ensure_dm(pool, app, {"user_3", "user_2"});
    // The time of the update differs between runs, so only its type is checked and the key is
    // removed. The remaining text is compared whole, which also pins the order of the keys.
    nlohmann::ordered_json answer = ensured.to_json();
    EXPECT_TRUE(answer.at("updatedAt").is_string());
    answer.erase("updatedAt");
    EXPECT_EQ(
        answer.dump(),
        R"({"id":")" + std::string(CHANNEL) +
            R"(","dmKey":"k1","peers":[{"id":"user_2","name":"Bo","email":null}],"lastSeq":3,"lastReadSeq":2,"unread":1})");
    // Seeding runs after the answer has been returned, so the cache is read only once the event
    // has come.
    ASSERT_TRUE(wait_announced(1));
    EXPECT_EQ(cached_seqs(CHANNEL), (std::vector<std::int64_t>{1, 2, 3}));
    // Peers are sent in the caller's order, without sorting. The ones returned above come from the
    // cloud's answer, which names only user_2.
    EXPECT_EQ(channel_requests().at(0).body, R"({"peers":["user_3","user_2"]})");

    // The cloud's refusal of an empty list passes on; nothing is cached.
    world.cloud.script_channels("POST", "/channels/dm",
                                {FakeResponse::json(400, R"({"message":"no peers"})")});
    EXPECT_EQ(error_message([&] { dm::ensure_dm(pool, app, {}); }),
              R"(cloud /channels/dm returned 400 Bad Request: {"message":"no peers"})");
    EXPECT_EQ(channel_requests().back().body, R"({"peers":[]})");
    // The one row is from the first call; the refused one added none.
    EXPECT_EQ(scalar("select count(*) from dm_channels"), 1);
}

TEST_F(DirectMessages, ASendIsCachedOnceAndMovesTheReadMark) {
    store_conversation(CHANNEL, 6);
    // The stream's echo was faster: the answer merges into its row.
    dm::upsert_message(pool, ORG, message(CHANNEL, 7, 7, "echo"));
    // The answer has the same id and client message id as the echo but another text, so the merge
    // can be seen in the row's content.
    Json answer = message_json(CHANNEL, 7, 7, "hello");
    answer["state"] = "sent";
    answer["editedAt"] = "2026-01-03T00:00:00Z";
    answer["metadata"] = {{"k", 1}};
    world.cloud.script_channels("POST", "/channels/{id}/messages", {FakeResponse::json(200, answer.dump())});
    // Sends an empty text while the cloud answers "hello": what is returned and cached is the
    // cloud's version, not the caller's.
    const DmMessage sent = dm::send(pool, CHANNEL, "", uuid_of(1007), std::nullopt);
    // The scripted answer has no `authorType`, which comes out as "human", and its `metadata` does
    // not appear in the result.
    EXPECT_EQ(
        sent.to_json().dump(),
        R"({"id":")" + uuid_of(7) + R"(","channelId":")" + CHANNEL +
            R"(","channelSeq":7,"authorId":"user_1","content":"hello","clientMsgId":")" + uuid_of(1007) +
            R"(","createdAt":"2026-01-02T03:04:05.000Z","authorType":"human","replyTo":null,"state":"sent","editedAt":"2026-01-03T00:00:00Z"})");
    EXPECT_EQ(channel_requests().back().body,
              R"({"clientMsgId":")" + uuid_of(1007) + R"(","content":"","replyTo":null})");
    const std::vector<DmMessage> cached = dm::cached_messages(pool, CHANNEL);
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached[0].content, "hello");
    EXPECT_EQ(cached[0].edited_at, "2026-01-03T00:00:00Z");
    // The conversation was stored with its mark at 6, so the user's own message at 7 moved it.
    EXPECT_EQ(dm::cached_channel(pool, CHANNEL)->last_read_seq, 7);

    // A reply names its parent.
    world.cloud.script_channels("POST", "/channels/{id}/messages",
                                {FakeResponse::json(200, message_json(CHANNEL, 8, 8, "re", 7).dump())});
    // The parent's id is sent as given, whereas a message without one sends an explicit null, as
    // above.
    EXPECT_EQ(dm::send(pool, CHANNEL, "re", uuid_of(1008), uuid_of(7)).reply_to, uuid_of(7));
    EXPECT_EQ(channel_requests().back().body, R"({"clientMsgId":")" + uuid_of(1008) +
                                                  R"(","content":"re","replyTo":")" + uuid_of(7) + R"("})");

    // A refusal caches nothing; an accepted message without a position fails to cache.
    world.cloud.script_channels("POST", "/channels/{id}/messages", {FakeResponse::json(503, "busy")});
    EXPECT_NE(error_message([&] { dm::send(pool, CHANNEL, "x", uuid_of(1009), std::nullopt); }),
              "<no error>");
    // Leaving out the sequence makes an answer that the cloud accepted but the cache cannot place.
    // The error names `channel_seq`, and neither a row nor the read mark is changed.
    world.cloud.script_channels(
        "POST", "/channels/{id}/messages",
        {FakeResponse::json(200, message_json(CHANNEL, 9, std::nullopt, "x").dump())});
    const std::string unnumbered =
        error_message([&] { dm::send(pool, CHANNEL, "x", uuid_of(1009), std::nullopt); });
    EXPECT_NE(unnumbered.find("channel_seq"), std::string::npos) << unnumbered;
    EXPECT_EQ(cached_seqs(CHANNEL), (std::vector<std::int64_t>{7, 8}));
    EXPECT_EQ(dm::cached_channel(pool, CHANNEL)->last_read_seq, 8);
}

TEST_F(DirectMessages, ArchivingHidesAConversationUntilItsHeadMovesOn) {
    store_conversation(CHANNEL, 12);
    // Archiving an id that is not cached does nothing and raises no error.
    dm::archive(pool, uuid_of(600));
    // Archiving records the head, 12 here. The conversation stays hidden while its head is not
    // above that number, so a message at 12 changes nothing and one at 13 brings it back.
    dm::archive(pool, CHANNEL);
    EXPECT_TRUE(dm::cached_channels(pool).empty());
    // A repeated message at the threshold keeps it hidden; the user's own send at 13 shows it.
    dm::upsert_message(pool, ORG, message(CHANNEL, 12, 12, "old"));
    EXPECT_TRUE(dm::cached_channels(pool).empty());
    world.cloud.script_channels("POST", "/channels/{id}/messages",
                                {FakeResponse::json(200, message_json(CHANNEL, 13, 13, "new").dump())});
    dm::send(pool, CHANNEL, "new", uuid_of(1013), std::nullopt);
    ASSERT_EQ(dm::cached_channels(pool).size(), 1u);
    EXPECT_EQ(dm::cached_channels(pool)[0].last_seq, 13);
    // Archiving again stamps the new head; the cloud never hears of it.
    dm::archive(pool, CHANNEL);
    EXPECT_TRUE(dm::cached_channels(pool).empty());
    // The single request is the send; both archivings stayed local.
    EXPECT_EQ(targets().size(), 1u);
}

TEST_F(DirectMessages, TheReadMarkIsToldFirstAndNeverMovesBack) {
    // Head 9 with 9 unread puts the read mark at 0, which leaves room for it to move.
    dm::upsert_channel(pool, ORG, decode_answer<CloudChannel>(channel_json(CHANNEL, 9, 9)));
    world.cloud.script_channels("POST", "/channels/{id}/read", {FakeResponse::json(200, "{}")});
    dm::mark_read_channel(pool, CHANNEL, 5);
    // The cloud is still told 3, but the cached mark stays at 5: the local row keeps the higher of
    // the two.
    dm::mark_read_channel(pool, CHANNEL, 3);
    EXPECT_EQ(dm::cached_channel(pool, CHANNEL)->last_read_seq, 5);
    EXPECT_EQ(channel_requests().back().body, R"({"lastReadSeq":3})");
    world.cloud.script_channels("POST", "/channels/{id}/read", {FakeResponse::json(403, "no")});
    // The refusal is thrown before the cache is touched, so the mark does not reach 9.
    EXPECT_NE(error_message([&] { dm::mark_read_channel(pool, CHANNEL, 9); }), "<no error>");
    EXPECT_EQ(dm::cached_channel(pool, CHANNEL)->last_read_seq, 5);
}

TEST_F(DirectMessages, SixtyFourSendsAtOnceGiveSixtyFourRowsEachOnce) {
    store_conversation(CHANNEL, 0);
    // The cloud numbers the sends as they arrive, and the stream's echo of each lands first.
    auto next_seq = std::make_shared<std::atomic<int>>(0);
    // The handler is kept by the fixture's `world`, which outlives the locals of this test, so it
    // holds its own copy of the pool and shares the counter by pointer instead of referring to
    // either.
    db::Pool stream_pool = pool;
    world.cloud.http().on("POST", "/channels/" + std::string(CHANNEL) + "/messages",
                          [next_seq, stream_pool](const test::RecordedRequest& request) {
                              const Json body = Json::parse(request.body);
                              // The atomic increment gives each concurrent request a number of its
                              // own, from 1 to 64.
                              const int seq = ++*next_seq;
                              Json answer = message_json(CHANNEL, 2000 + seq, seq, body["content"]);
                              // The helper would set a client id derived from the message number;
                              // it is replaced with the sender's, since the echo and the answer
                              // must both match the message that was sent.
                              answer["clientMsgId"] = body["clientMsgId"];
                              // Stored before the answer is returned, so each send finds its row
                              // already there and has to merge instead of adding a second one.
                              dm::upsert_message(stream_pool, ORG, CloudMessage::from_json(answer));
                              return FakeResponse::json(200, answer.dump());
                          });
    std::vector<std::thread> senders;
    std::atomic<int> failures = 0;
    for (int i = 0; i < 64; ++i) {
        // `i` is captured by value because the loop goes on changing it while the threads run.
        senders.emplace_back([&, i] {
            // An exception that left the thread function would end the whole process, so failures
            // are counted and checked after the join.
            try {
                dm::send(pool, CHANNEL, "n" + std::to_string(i), uuid_of(5000 + i), std::nullopt);
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(failures, 0);
    const std::vector<DmMessage> cached = dm::cached_messages(pool, CHANNEL);
    ASSERT_EQ(cached.size(), 64u);
    std::set<std::string> clients, contents;
    for (std::size_t i = 0; i < cached.size(); ++i) {
        // Row i must hold sequence i + 1, which rules out gaps, repeats and a wrong order in one
        // pass.
        EXPECT_EQ(cached[i].channel_seq, static_cast<std::int64_t>(i) + 1);
        clients.insert(cached[i].client_msg_id);
        contents.insert(cached[i].content);
    }
    // Sets drop repeats, so 64 entries mean that no two rows share a client id or a text.
    EXPECT_EQ(clients.size(), 64u);
    EXPECT_EQ(contents.size(), 64u);
    const DmChannel channel = *dm::cached_channel(pool, CHANNEL);
    EXPECT_EQ(channel.last_seq, 64);
    // Answers may come back in any order, so a late one with a lower sequence must not pull the
    // mark down from 64.
    EXPECT_EQ(channel.last_read_seq, 64);
}

// ---- Reactions, edits and deletions ----

class MessageActions : public DirectMessages {
protected:
    // Both channels are stored first because a cached message refers to its channel's row; the
    // head of 0 means nothing is waiting to be fetched.
    MessageActions() {
        store_conversation(CHANNEL, 0);
        upsert_project_channel(pool, ORG, decode_answer<CloudChannel>(channel_json(PROJECT_CHANNEL, 0)));
    }
    std::string last_target() { return targets().back(); }
};

// Bytes other than ASCII letters and digits are escaped, even `-`, `_`, `.` and `~`, which URLs
// allow as they are. Thus "../x/.." stays a single segment and cannot change the path.
TEST_F(MessageActions, AnEmojiIsOneUpperCaseEscapedPathSegment) {
    struct Case {
        std::string emoji;
        std::string segment;
    };
    const std::vector<Case> cases = {
        {"\xF0\x9F\x91\x8D", "%F0%9F%91%8D"},
        {"\xE2\x9D\xA4\xEF\xB8\x8F", "%E2%9D%A4%EF%B8%8F"},
        {":tada:", "%3Atada%3A"},
        {"+1", "%2B1"},
        {"a-b_c.d~e", "a%2Db%5Fc%2Ed%7Ee"},
        {"heart", "heart"},
        {"../x/..", "%2E%2E%2Fx%2F%2E%2E"},
    };
    world.cloud.script_channels("DELETE", "/channels/{id}/messages/{id}/reactions/{id}",
                                {FakeResponse::json(200, "{}")});
    const std::string prefix =
        "DELETE /channels/" + std::string(CHANNEL) + "/messages/" + uuid_of(1) + "/reactions/";
    for (const Case& c : cases) {
        EXPECT_EQ(emoji_path_segment(c.emoji), c.segment);
        unreact(CHANNEL, uuid_of(1), c.emoji);
        // The recorded target is compared in its escaped form, so it also shows that the segment
        // is not escaped a second time.
        EXPECT_EQ(last_target(), prefix + c.segment);
    }

    // A reaction goes in the body unchanged, and the cache waits for the stream.
    dm::upsert_message(pool, ORG, message(CHANNEL, 1, 1, "hi"));
    world.cloud.script_channels("POST", "/channels/{id}/messages/{id}/reactions",
                                {FakeResponse::json(200, "{}")});
    react(CHANNEL, uuid_of(1), "a/\"b\"");
    EXPECT_EQ(channel_requests().back().body, R"({"emoji":"a/\"b\""})");
    // The message itself is cached, so the empty result means that the reaction was not stored,
    // not that its message was missing.
    EXPECT_TRUE(reactions_for_channel(pool, CHANNEL).empty());
    // An answer that is not JSON fails even where its value is not used.
    world.cloud.script_channels("POST", "/channels/{id}/messages/{id}/reactions",
                                {FakeResponse::json(200, "")});
    EXPECT_NE(error_message([&] { react(CHANNEL, uuid_of(1), "+1"); }), "<no error>");
}

TEST_F(MessageActions, ReactionsAreReadForTheCachedMessagesOfEitherKindOfChannel) {
    dm::upsert_message(pool, ORG, message(CHANNEL, 1, 1, "direct"));
    upsert_channel_message(pool, message(PROJECT_CHANNEL, 2, 1, "project"));
    // One page mixes both channels and adds message 3, which was never stored. Its reaction must
    // not appear in what is read afterwards.
    FetchPage page;
    page.messages = {message(CHANNEL, 1, 1, "direct"), message(PROJECT_CHANNEL, 2, 1, "project"),
                     message(CHANNEL, 3, 2, "not cached")};
    page.reactions = {CloudReaction{uuid_of(1), "user_2", "+1"}, CloudReaction{uuid_of(2), "user_3", "heart"},
                      CloudReaction{uuid_of(3), "user_2", "early"}};
    replace_page_reactions(pool, page);
    // Turns each reaction into its JSON text, so rows can be compared whole.
    const auto read = [&](const std::string& channel) {
        std::vector<std::string> rows;
        for (const MessageReaction& r : reactions_for_channel(pool, channel))
            rows.push_back(r.to_json().dump());
        return rows;
    };
    EXPECT_EQ(read(CHANNEL), std::vector<std::string>{R"({"messageId":")" + uuid_of(1) +
                                                      R"(","participantId":"user_2","emoji":"+1"})"});
    EXPECT_EQ(read(PROJECT_CHANNEL),
              std::vector<std::string>{R"({"messageId":")" + uuid_of(2) +
                                       R"(","participantId":"user_3","emoji":"heart"})"});
    EXPECT_TRUE(read(uuid_of(700)).empty());
    // Storing and reading reactions made no request to the cloud.
    EXPECT_TRUE(targets().empty());
}

TEST_F(MessageActions, AnEditUpdatesTheRowOfItsOwnCacheInPlace) {
    dm::upsert_message(pool, ORG, message(CHANNEL, 1, 1, "direct"));
    upsert_channel_message(pool, message(PROJECT_CHANNEL, 2, 1, "project"));
    // The answer carries a different id, 901 for message 1, but the client id 1001 of the cached
    // row. The row is therefore found by its client id and must keep its own id, which the checks
    // below confirm.
    const auto edited = [](const std::string& channel, int n, const std::string& content) {
        Json m = message_json(channel, 900 + n, 1, content);
        m["clientMsgId"] = uuid_of(1000 + n);
        m["editedAt"] = "2026-01-05T00:00:00Z";
        return FakeResponse::json(200, m.dump());
    };
    world.cloud.script_channels("PATCH", "/channels/{id}/messages/{id}",
                                {edited(CHANNEL, 1, "direct, edited")});
    // The empty text is sent as it is, while the cache takes the text of the cloud's answer.
    edit_message(pool, CHANNEL, uuid_of(1), "");
    EXPECT_EQ(channel_requests().back().body, R"({"content":""})");
    EXPECT_EQ(last_target(), "PATCH /channels/" + std::string(CHANNEL) + "/messages/" + uuid_of(1));
    world.cloud.script_channels("PATCH", "/channels/{id}/messages/{id}",
                                {edited(PROJECT_CHANNEL, 2, "project, edited")});
    edit_message(pool, PROJECT_CHANNEL, uuid_of(2), "project, edited");

    const std::vector<DmMessage> direct = dm::cached_messages(pool, CHANNEL);
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0].id, uuid_of(1));
    EXPECT_EQ(direct[0].content, "direct, edited");
    EXPECT_EQ(direct[0].edited_at, "2026-01-05T00:00:00Z");
    const std::vector<ChannelMessage> project = cached_channel_messages(pool, PROJECT_CHANNEL);
    ASSERT_EQ(project.size(), 1u);
    EXPECT_EQ(project[0].id, uuid_of(2));
    EXPECT_EQ(project[0].content, "project, edited");
    // Still two rows across both tables: the edits changed existing rows and did not insert the
    // answers under their new ids.
    EXPECT_EQ(
        scalar("select count(*) from dm_messages") + scalar("select count(*) from channel_messages_cache"),
        2);

    // A channel in neither cache takes the direct side, whose reference refuses it after the cloud
    // took the edit.
    world.cloud.script_channels("PATCH", "/channels/{id}/messages/{id}", {edited(uuid_of(800), 3, "x")});
    EXPECT_NE(error_message([&] { edit_message(pool, uuid_of(800), uuid_of(3), "x"); }), "<no error>");
    EXPECT_EQ(last_target(), "PATCH /channels/" + uuid_of(800) + "/messages/" + uuid_of(3));
    world.cloud.script_channels("PATCH", "/channels/{id}/messages/{id}", {FakeResponse::json(404, "gone")});
    // A refused edit leaves the earlier text in place.
    EXPECT_NE(error_message([&] { edit_message(pool, CHANNEL, uuid_of(1), "again"); }), "<no error>");
    EXPECT_EQ(dm::cached_messages(pool, CHANNEL)[0].content, "direct, edited");
}

TEST_F(MessageActions, ADeletionTakesTheMessageAndItsDirectRepliesOnly) {
    // 1 has the replies 2 and 3; 4 replies to 2. The project channel's 6 replies to 99, which is
    // not cached.
    dm::upsert_message(pool, ORG, message(CHANNEL, 1, 1, "root"));
    dm::upsert_message(pool, ORG, message(CHANNEL, 2, 2, "reply", 1));
    dm::upsert_message(pool, ORG, message(CHANNEL, 3, 3, "reply", 1));
    dm::upsert_message(pool, ORG, message(CHANNEL, 4, 4, "reply to reply", 2));
    upsert_channel_message(pool, message(PROJECT_CHANNEL, 5, 1, "root"));
    // A reply may be cached although its parent is not; the last step of this test uses that.
    upsert_channel_message(pool, message(PROJECT_CHANNEL, 6, 2, "reply", 99));
    FetchPage page;
    // The page's messages serve to name what the reactions belong to; each of the four gets one,
    // so the rows left later can be counted.
    for (int n = 1; n <= 4; ++n) page.messages.push_back(message(CHANNEL, n, n, "x"));
    for (int n = 1; n <= 4; ++n) page.reactions.push_back(CloudReaction{uuid_of(n), "user_2", "+1"});
    replace_page_reactions(pool, page);

    world.cloud.script_channels("DELETE", "/channels/{id}/messages/{id}", {FakeResponse::json(500, "no")});
    // The cloud refuses first, so message and replies all stay.
    EXPECT_NE(error_message([&] { delete_message(pool, CHANNEL, uuid_of(1)); }), "<no error>");
    EXPECT_EQ(cached_seqs(CHANNEL).size(), 4u);

    world.cloud.script_channels("DELETE", "/channels/{id}/messages/{id}", {FakeResponse::json(200, "{}")});
    delete_message(pool, CHANNEL, uuid_of(1));
    EXPECT_EQ(last_target(), "DELETE /channels/" + std::string(CHANNEL) + "/messages/" + uuid_of(1));
    // Deleting 1 takes 2 and 3 with it. Message 4 answers 2, not 1, and so remains even though its
    // parent is gone.
    EXPECT_EQ(cached_seqs(CHANNEL), std::vector<std::int64_t>{4});
    EXPECT_EQ(reactions_for_channel(pool, CHANNEL).size(), 1u);
    // Counted over the whole table, because a query by channel would not show reactions left
    // behind by removed messages. Only the one on message 4 remains.
    EXPECT_EQ(scalar("select count(*) from message_reactions_cache"), 1);

    // A message that is not cached takes only its cached replies, in the other cache too.
    delete_message(pool, PROJECT_CHANNEL, uuid_of(99));
    const std::vector<ChannelMessage> project = cached_channel_messages(pool, PROJECT_CHANNEL);
    // The reply 6 named 99 as its parent and is gone, while the unrelated root 5 stays.
    ASSERT_EQ(project.size(), 1u);
    EXPECT_EQ(project[0].id, uuid_of(5));
    EXPECT_EQ(cached_seqs(CHANNEL), std::vector<std::int64_t>{4});
}

}  // namespace dm_test
}  // namespace pelko::cloud_channels
