/*
 * Exercises the storing of channel messages: numbering, reply counters, repeated sends, refused
 * posts and the command in front of them. Most tests call post_message directly and then read the
 * tables, while the last goes through the command to see the author, the errors and the change
 * events. Throughout, a channel's seq must equal the last number given out, so a post that fails
 * or merely repeats an earlier one must leave it unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "channel_world.hpp"
#include "channels/channels.hpp"

namespace pelko::channels {
namespace {

using Json = nlohmann::json;
using test::channels::ChannelWorld;

class Posting : public ChannelWorld {
protected:
    // Without a client id each call draws a new one and so stores a new message; a test of
    // repeated sends has to pass its own.
    Message send(const std::string& content, const std::optional<std::string>& reply_to = std::nullopt,
                 const std::optional<std::string>& client_id = std::nullopt) {
        return post_message(pool, channel_id, "user-1", reply_to, content, client_id.value_or(new_id()));
    }
    std::string seq() { return scalar("select seq from channels where id = $1", {db::param(channel_id)}); }
    // Gives both counters as one string, such as "2 5" for two replies of which the latest is
    // number 5, or "0 -" for a message without replies.
    std::string counters(const std::string& id) {
        return scalar(
            "select reply_count || ' ' || coalesce(thread_last_seq::text, '-') from messages where id = $1",
            {db::param(id)});
    }
};

TEST_F(Posting, TenConcurrentPostsTakeConsecutiveNumbers) {
    // Sized before the threads start, so that each writes to its own slot and no lock is needed.
    std::vector<std::int64_t> numbers(10);
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < numbers.size(); ++i)
        writers.emplace_back([&, i] { numbers[i] = send("message " + std::to_string(i)).channel_seq; });
    for (std::thread& writer : writers) writer.join();
    // The threads may post in any order; what counts is that together they drew 1 to 10 without a
    // gap or a duplicate.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(seq(), "10");
    EXPECT_EQ(scalar("select count(distinct channel_seq) from messages"), "10");
}

TEST_F(Posting, AMessageIsStoredAsSentWithTheAuthorAndTheContentAsGiven) {
    const Message message = send("  Hello  \n");
    EXPECT_EQ(message.channel_seq, 1);
    EXPECT_EQ(message.author_type, "human");
    EXPECT_EQ(message.author_id, "user-1");
    EXPECT_EQ(message.state, "sent");
    EXPECT_EQ(message.content, "  Hello  \n");
    EXPECT_FALSE(message.reply_to);
    EXPECT_EQ(message.reply_count, 0);
    EXPECT_FALSE(message.thread_last_seq);
    // Empty content is accepted and takes a number like any other message.
    EXPECT_EQ(send("").content, "");
    EXPECT_EQ(seq(), "2");
}

TEST_F(Posting, ARepliesCountsOnTheMessageItNamesOnly) {
    const Message root = send("root");
    const Message reply = send("reply", root.id);
    // Counts on the reply it names and not on the root of the thread, so the root stays at one
    // reply with last number 2 until the second direct reply arrives as number 5.
    const Message nested = send("reply to the reply", reply.id);
    const Message later = send("top level again");
    EXPECT_EQ(reply.reply_to, root.id);
    EXPECT_EQ(counters(root.id), "1 2");
    EXPECT_EQ(counters(reply.id), "1 3");
    EXPECT_EQ(counters(nested.id), "0 -");
    EXPECT_EQ(counters(later.id), "0 -");
    EXPECT_EQ(later.channel_seq, 4);
    send("second reply", root.id);
    EXPECT_EQ(counters(root.id), "2 5");
}

TEST_F(Posting, ARepeatedClientIdAnswersTheStoredRowInItsChannelOnly) {
    const std::string client_id = new_id();
    const Message first = send("first", std::nullopt, client_id);
    // Differs from the first send in content and reply target, and both differences are ignored.
    // Had the reply been counted, the first message would show "1" below in place of "0".
    const Message again = send("changed", first.id, client_id);
    EXPECT_EQ(again.to_json(), first.to_json());
    EXPECT_EQ(seq(), "1");
    EXPECT_EQ(counters(first.id), "0 -");

    // A client id is unique within a channel only, so the same id stores a second row here,
    // numbered from 1.
    const std::string other = add_channel(home_id);
    const Message elsewhere = post_message(pool, other, "user-1", std::nullopt, "first", client_id);
    EXPECT_NE(elsewhere.id, first.id);
    EXPECT_EQ(elsewhere.channel_seq, 1);
    EXPECT_EQ(scalar("select count(*) from messages where client_msg_id = $1", {db::param(client_id)}), "2");
}

TEST_F(Posting, ANulInAPostIsStoredAsTheReplacementCharacter) {
    using namespace std::string_literals;
    // The s suffix keeps all three characters; a plain literal would end at the NUL. PostgreSQL
    // text cannot hold a NUL, so it has to be replaced before the insert.
    const Message sent = send("a\0b"s);
    EXPECT_EQ(sent.content, "a\uFFFDb");
    EXPECT_EQ(scalar("select content from messages where id = $1", {db::param(sent.id)}), "a\uFFFDb");
}

TEST_F(Posting, ConcurrentSendsOfOneClientIdStoreOneRowAndAllAnswerIt) {
    const std::string client_id = new_id();
    std::vector<std::string> answers(8);
    // Holding the channel row makes every sender find no stored row and then wait to draw
    // its number, the window in which two sends of one id both reach the insert.
    db::Lease blocker = pool.acquire();
    blocker->exec("BEGIN");
    blocker->exec("select 1 from channels where id = $1 for update", {db::param(channel_id)});
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        senders.emplace_back([&, i] {
            // An exception leaving a thread would end the whole program. Its text is stored as the
            // answer instead, so that the comparison below reports it.
            try {
                answers[i] = send("same", std::nullopt, client_id).id;
            } catch (const std::exception& e) {
                answers[i] = e.what();
            }
        });
    }
    // Deliberately not fatal: returning here would destroy threads that have not been joined,
    // which terminates the program. The lock must be released and the senders joined even when the
    // wait times out.
    EXPECT_TRUE(test::eventually(
        [&] {
            // Each of the eight senders needs its own connection while the blocker keeps one, so
            // the pool has to provide at least nine. The blocker holds the lock without waiting
            // and is not counted.
            return scalar(
                       "select count(*) from pg_stat_activity where datname = current_database() and "
                       "wait_event_type = 'Lock'") == std::to_string(answers.size());
        },
        std::chrono::seconds(60)));
    blocker->exec("COMMIT");
    for (std::thread& sender : senders) sender.join();
    // Equal answers alone could also be eight equal errors; the single stored row checked next
    // rules that out.
    EXPECT_THAT(answers, testing::Each(answers[0]));
    EXPECT_EQ(scalar("select count(*) from messages"), "1");
    // The sends that lost the race must not have used up numbers.
    EXPECT_EQ(seq(), "1");
}

TEST_F(Posting, ARefusedPostLeavesNothingAndGivesItsNumberToTheNext) {
    send("one");
    const std::string other = add_channel(home_id);
    const Message foreign = post_message(pool, other, "user-1", std::nullopt, "there", new_id());
    const struct {
        const char* name;
        std::string channel;
        std::optional<std::string> reply_to;
        std::string message;
        // Default for the cases that are refused for another reason than their content; only the
        // last case replaces it, with one byte more than the bound.
        std::string content = "refused";
    } cases[] = {
        {"reply to no message", channel_id, new_id(), "message not found: "},
        {"reply to another channel", channel_id, foreign.id, "reply_to is not a message of this channel"},
        {"unknown channel", new_id(), std::nullopt, "channel not found: "},
        {"content past the bound", channel_id, std::nullopt, "message too long (65537 bytes; max 65536)",
         std::string(MAX_MESSAGE_BYTES + 1, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            post_message(pool, c.channel, "user-1", c.reply_to, c.content, new_id());
            ADD_FAILURE() << "posted";
        } catch (const Error& e) {
            EXPECT_THAT(e.message(), testing::HasSubstr(c.message));
        }
        // The two messages are the one posted here and the one in the other channel. Checking
        // after every case shows which refusal left something behind.
        EXPECT_EQ(scalar("select count(*) from messages"), "2");
        EXPECT_EQ(seq(), "1");
        EXPECT_EQ(counters(foreign.id), "0 -");
    }
    // Content of exactly 65536 bytes is still accepted. It takes number 2, right after "one", so
    // none of the refused posts kept a number.
    EXPECT_EQ(send(std::string(MAX_MESSAGE_BYTES, 'x')).channel_seq, 2);
}

TEST_F(Posting, TheCommandPostsAsTheLocalUserAndAnnouncesEveryPost) {
    // Nobody has signed in yet, so the command has no author to post as: it stores nothing and
    // announces nothing.
    const ipc::Answer unknown = call(
        "channels_post_message", {{"channelId", channel_id}, {"content", "hi"}, {"clientMsgId", new_id()}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "no identity");
    EXPECT_EQ(scalar("select count(*) from messages"), "0");
    EXPECT_EQ(count_events("channels://changed"), 0u);

    const std::string durable_id = sign_in();
    const Json args = {{"channelId", channel_id}, {"content", "hi"}, {"clientMsgId", new_id()}};
    const ipc::Answer first = call("channels_post_message", args);
    ASSERT_TRUE(first.ok) << first.value.dump();
    EXPECT_EQ(first.value["authorId"], durable_id);
    EXPECT_EQ(first.value["channelSeq"], 1);
    EXPECT_EQ(count_events("channels://changed"), 1u);
    // The repeat returns the stored message unchanged but is announced again, so the events count
    // accepted posts and not new rows.
    const ipc::Answer repeated = call("channels_post_message", args);
    EXPECT_EQ(repeated.value, first.value);
    EXPECT_EQ(count_events("channels://changed"), 2u);

    const ipc::Answer refused =
        call("channels_post_message",
             {{"channelId", channel_id}, {"content", "x"}, {"clientMsgId", new_id()}, {"replyTo", new_id()}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(count_events("channels://changed"), 2u);
    // Several arguments are bad at once, and the error must name channelId.
    const ipc::Answer bad =
        call("channels_post_message", {{"channelId", "x"}, {"content", ""}, {"clientMsgId", ""}});
    EXPECT_FALSE(bad.ok);
    EXPECT_THAT(bad.value.get<std::string>(), testing::HasSubstr("channelId"));
}

}  // namespace
}  // namespace pelko::channels
