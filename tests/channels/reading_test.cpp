/*
 * Checks how a channel is read: pages around an anchor, single threads, the agent thread of a
 * conversation, and the commands that wrap these reads. The fixture posts a fixed pattern of
 * messages and keeps their ids by number, so expected pages can be written as plain lists of
 * numbers. Replies take numbers in the channel's sequence but are left out of pages, which is why
 * the expected lists have gaps at 3 and 7.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "channel_world.hpp"
#include "channels/channels.hpp"

namespace pelko::channels {
namespace {

using Json = nlohmann::json;
using test::channels::ChannelWorld;

// A channel numbered 1 to 9 in which 3 and 7 are replies, so its top-level numbers are
// 1, 2, 4, 5, 6, 8 and 9, beside another channel of two messages.
class Reading : public ChannelWorld {
protected:
    // Messages are posted one after another because a reply needs the id of a root that already
    // exists, and because the loop counter has to match the number the channel hands out. Tests
    // that post more continue at 10.
    Reading() {
        for (std::int64_t seq = 1; seq <= 9; ++seq) {
            std::optional<std::string> reply_to;
            if (seq == 3) reply_to = ids.at(2);
            if (seq == 7) reply_to = ids.at(6);
            ids[seq] = post_message(pool, channel_id, "u", reply_to, "m" + std::to_string(seq), new_id()).id;
        }
        other = add_channel(home_id);
        post_message(pool, other, "u", std::nullopt, "o1", new_id());
        foreign = post_message(pool, other, "u", std::nullopt, "o2", new_id()).id;
    }

    static std::vector<std::int64_t> numbers(const FetchPage& page) {
        std::vector<std::int64_t> seqs;
        for (const Message& message : page.messages) seqs.push_back(message.channel_seq);
        return seqs;
    }

    // Message ids by their number in the fixture's channel.
    std::map<std::int64_t, std::string> ids;
    std::string other;
    // Id of message 2 in the other channel, used as an anchor that does not belong to the channel
    // being read.
    std::string foreign;
};

// The first count takes messages at or below the anchor's number, the second those above it. With
// message 5 as anchor and counts 1 and 1 the page is 5 and 6. An end counts as found when its side
// runs out: seven messages before the newest reach the oldest, six do not.
TEST_F(Reading, AnAnchorAndTwoCountsGiveOneAscendingPageOfTopLevelMessages) {
    const std::string top = ids.at(5);
    std::string simple = top;
    std::erase(simple, '-');
    // Text that is neither a known word, a number in range nor the id of a stored message falls
    // back to the newest end, as "Newest", "+" and the twenty-digit number show. A number need not
    // belong to a top-level message: "+7" gives 6 and 8 around the reply 7. An id stands for its
    // message's number even when that message is in another channel, so the foreign id acts as 2
    // and gives 1, 2 and then 4. Negative counts act as zero, and the largest counts must not
    // overflow.
    const struct {
        std::string anchor;
        std::int64_t before;
        std::int64_t after;
        std::vector<std::int64_t> page;
        bool oldest;
        bool newest;
    } cases[] = {
        {"newest", 2, 0, {8, 9}, false, true},
        {"newest", 7, 0, {1, 2, 4, 5, 6, 8, 9}, true, true},
        {"newest", 6, 0, {2, 4, 5, 6, 8, 9}, false, true},
        {"oldest", 0, 3, {1, 2, 4}, true, false},
        {"oldest", 0, 7, {1, 2, 4, 5, 6, 8, 9}, true, true},
        {"Newest", 1, 1, {9}, false, true},
        {"", 1, 1, {9}, false, true},
        {"abc", 1, 1, {9}, false, true},
        {"0", 1, 2, {1, 2}, true, false},
        {"+7", 1, 1, {6, 8}, false, false},
        {"-3", 0, 1, {1}, true, false},
        {"+", 1, 0, {9}, false, true},
        {"99999999999999999999", 2, 0, {8, 9}, false, true},
        {top, 1, 1, {5, 6}, false, false},
        {top, 0, 1, {6}, false, false},
        {"{" + top + "}", 1, 0, {5}, false, false},
        {simple, 2, 0, {4, 5}, false, false},
        {"urn:uuid:" + top, 1, 0, {5}, false, false},
        {ids.at(3), 1, 1, {2, 4}, false, false},
        {foreign, 5, 1, {1, 2, 4}, true, false},
        {new_id(), 1, 0, {9}, false, true},
        {"newest", -1, -5, {}, false, true},
        {"oldest", 0, 1'000'000'000'000, {1, 2, 4, 5, 6, 8, 9}, true, true},
        {"oldest",
         std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int64_t>::max(),
         {1, 2, 4, 5, 6, 8, 9},
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.anchor + " " + std::to_string(c.before) + " " + std::to_string(c.after));
        const FetchPage page = fetch(pool, channel_id, c.anchor, c.before, c.after);
        EXPECT_EQ(numbers(page), c.page);
        EXPECT_EQ(page.found_oldest, c.oldest);
        EXPECT_EQ(page.found_newest, c.newest);
    }
}

TEST_F(Reading, AChannelWithoutTopLevelMessagesIsOneEmptyPageReachingBothEnds) {
    const std::string empty = add_channel(home_id);
    const std::string replies_only = add_channel(home_id);
    // Only a writer outside these rules leaves replies without their root in the channel.
    pool.acquire()->exec(
        R"(insert into messages (channel_id, channel_seq, author_type, author_id, reply_to, client_msg_id) values ($1, 1, 'human', 'u', $2, gen_random_uuid()))",
        {db::param(replies_only), db::param(ids.at(1))});
    // Three kinds of channel must look the same to a reader: one without messages, one holding
    // just a reply, and one that does not exist.
    for (const std::string& channel : {empty, replies_only, new_id()}) {
        // The braced list needs a single element type, hence c_str() beside the literals. That
        // last anchor is a message of the fixture's channel, foreign to the three read here.
        for (const std::string anchor : {"newest", "oldest", "5", ids.at(1).c_str()}) {
            SCOPED_TRACE(channel + " " + anchor);
            EXPECT_EQ(fetch(pool, channel, anchor, 10, 10).to_json().dump(),
                      R"({"messages":[],"foundOldest":true,"foundNewest":true})");
        }
    }
}

TEST_F(Reading, AThreadIsItsRootAndTheMessagesThatReplyToIt) {
    // A reply to message 3, which is itself a reply to 2; it gets number 10.
    const std::string nested = post_message(pool, channel_id, "u", ids.at(3), "nested", new_id()).id;
    const auto thread_numbers = [&](const std::string& root) {
        std::vector<std::int64_t> seqs;
        for (const Message& message : fetch_thread(pool, root)) seqs.push_back(message.channel_seq);
        return seqs;
    };
    // Threads go one level deep: 10 belongs to the thread of 3 and is missing from the thread of
    // 2. An unknown root gives an empty list, not an error.
    EXPECT_EQ(thread_numbers(ids.at(2)), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(thread_numbers(ids.at(3)), (std::vector<std::int64_t>{3, 10}));
    EXPECT_EQ(thread_numbers(ids.at(4)), (std::vector<std::int64_t>{4}));
    EXPECT_EQ(thread_numbers(new_id()), (std::vector<std::int64_t>{}));
    EXPECT_EQ(fetch_thread(pool, nested).size(), 1u);
}

TEST_F(Reading, TheAgentThreadOfAConversationIsReadAndNeverMade) {
    EXPECT_EQ(agent_thread_of(pool, channel_id, std::nullopt), std::nullopt);
    EXPECT_EQ(agent_thread_of(pool, new_id(), std::nullopt), std::nullopt);
    EXPECT_EQ(agent_thread_of(pool, channel_id, ids.at(2)), std::nullopt);

    agent::create_thread(pool, "01JTHREADOFROOT00000000000", storage_id, "codex", "Channel agent");
    // The thread is tied to its root message by hand, since the lookups under test do not create
    // or link threads.
    pool.acquire()->exec(
        "update agent_threads set channel_id = $1, root_message_id = $2 where id = $3",
        {db::param(channel_id), db::param(ids.at(2)), db::param("01JTHREADOFROOT00000000000")});
    pool.acquire()->exec("update channels set agent_thread_id = '01JMAINTHREAD0000000000000' where id = $1",
                         {db::param(channel_id)});
    EXPECT_EQ(agent_thread_of(pool, channel_id, ids.at(2)), "01JTHREADOFROOT00000000000");
    // Once a root message is given it decides alone, so even an unknown channel id finds the
    // thread.
    EXPECT_EQ(agent_thread_of(pool, new_id(), ids.at(2)), "01JTHREADOFROOT00000000000");
    // This id has no row in agent_threads, so the answer comes from the channel's own column.
    EXPECT_EQ(agent_thread_of(pool, channel_id, std::nullopt), "01JMAINTHREAD0000000000000");
    // The one row is the thread made above; none of the lookups added another.
    EXPECT_EQ(scalar("select count(*) from agent_threads"), "1");
}

TEST_F(Reading, TheReadingCommandsAnswerTheFrontEndsShapes) {
    const ipc::Answer page =
        call("channels_fetch",
             {{"channelId", channel_id}, {"anchor", "newest"}, {"numBefore", 1}, {"numAfter", 0}});
    ASSERT_TRUE(page.ok) << page.value.dump();
    EXPECT_EQ(page.value["messages"].size(), 1u);
    EXPECT_EQ(page.value["messages"][0]["channelSeq"], 9);
    EXPECT_EQ(page.value["foundOldest"], false);

    const ipc::Answer thread = call("channels_fetch_thread", {{"rootMessageId", ids.at(2)}});
    ASSERT_TRUE(thread.ok) << thread.value.dump();
    EXPECT_EQ(thread.value.size(), 2u);
    EXPECT_EQ(thread.value[1]["replyTo"], ids.at(2));

    // Leaving out the root message and passing null mean the same: the channel's main thread,
    // which is not set here.
    EXPECT_EQ(call("channel_agent_thread", {{"channelId", channel_id}}).value, nullptr);
    EXPECT_EQ(call("channel_agent_thread", {{"channelId", channel_id}, {"rootMessageId", nullptr}}).value,
              nullptr);
    // A fractional count is refused with an error that names the argument, instead of being
    // rounded.
    const ipc::Answer fractional =
        call("channels_fetch",
             {{"channelId", channel_id}, {"anchor", "newest"}, {"numBefore", 1.5}, {"numAfter", 0}});
    EXPECT_FALSE(fractional.ok);
    EXPECT_THAT(fractional.value.get<std::string>(), testing::HasSubstr("numBefore"));
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace pelko::channels
