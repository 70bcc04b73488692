/*
 * Pins down the exact JSON text of channels, messages, pins, summaries and pages. The fixture
 * inserts rows with fixed ids, counters and times through plain SQL, and the test reads them back
 * through the ordinary functions or row decoders and compares the dumped strings. Because whole
 * strings are compared, a renamed, missing or reordered key fails the test just as a wrong value
 * does.
 */
#include <gtest/gtest.h>

#include <string>

#include "channel_world.hpp"
#include "channels/channels.hpp"

namespace pelko::channels {
namespace records_test {

using test::channels::ChannelWorld;

// Fixed ids let the expected JSON be spelled out; the fixture's own channel and home project have
// ids known only at run time, so those are spliced in.
constexpr const char* CHANNEL = "6b0c7d3e-1f2a-4b5c-8d9e-0a1b2c3d4e5f";
constexpr const char* ROOT = "11111111-2222-4333-8444-555555555555";
constexpr const char* REPLY = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Rows with every value fixed, decoded as the commands decode them and written as the front
// end receives them.
class Records : public ChannelWorld {
protected:
    // Plain SQL bypasses the code that numbers messages and counts replies, so the counters are
    // set by hand and must agree: the channel stands at 7, the root is message 6 with one reply,
    // and its last thread number is 7, the reply's own.
    Records() {
        pool.acquire()->exec(
            R"(insert into channels (id, home_project_id, type, dm_key, title, system_prompt, seq, created_at, updated_at) values ($1, $2, 'dm', 'k3y', 'Direct message', 'Be brief.', 7, '2026-01-02 03:04:05+00', '2026-12-17 02:10:05.123456+00'))",
            {db::param(CHANNEL), db::param(home_id)});
        pool.acquire()->exec(
            R"(insert into messages (id, channel_id, channel_seq, author_type, author_id, content, state, client_msg_id, reply_count, thread_last_seq, created_at, updated_at) values ($1, $2, 6, 'human', 'user_01', 'Hi "there"', 'sent', $3, 1, 7, '2026-12-17 09:00:00.5+00', '2026-12-17 09:00:01+00'))",
            {db::param(ROOT), db::param(CHANNEL), db::param("00000000-0000-4000-8000-000000000001")});
        pool.acquire()->exec(
            R"(insert into messages (id, channel_id, channel_seq, author_type, author_id, reply_to, content, state, client_msg_id, created_at, updated_at) values ($1, $2, 7, 'agent', 'project-agent', $3, '', 'working', $4, '2026-12-17 09:00:02+00', '2026-12-17 09:00:02+00'))",
            {db::param(REPLY), db::param(CHANNEL), db::param(ROOT),
             db::param("00000000-0000-4000-8000-000000000002")});
        pool.acquire()->exec(
            R"(insert into channel_pins (channel_id, doc_id, always_load, created_at) values ($1, '01DOC', true, '2026-12-17 10:00:00.000001+00'))",
            {db::param(CHANNEL)});
    }
};

TEST_F(Records, EachRecordWritesEveryKeyInOrderWithNullsAndUtcTimes) {
    // The expected keys are not in alphabetical order, so to_json must build a JSON type that
    // keeps insertion order; plain nlohmann::json would sort them. Times come out in UTC with a T
    // and a Z, and the fraction appears just as far as it is needed: 03:04:05 has none,
    // 02:10:05.123456 keeps six digits.
    EXPECT_EQ(
        get_channel(pool, CHANNEL).to_json().dump(),
        std::string(R"({"id":")") + CHANNEL + R"(","homeProjectId":")" + home_id +
            R"(","type":"dm","dmKey":"k3y","title":"Direct message","systemPrompt":"Be brief.","seq":7,)"
            R"("agentThreadId":null,"archivedAt":null,"createdAt":"2026-01-02T03:04:05Z",)"
            R"("updatedAt":"2026-12-17T02:10:05.123456Z"})");
    // The fixture's ordinary channel shows the other side: an unset key and title are written as
    // null, and its number is 0 before the first message.
    const Channel plain = get_channel(pool, channel_id);
    EXPECT_EQ(plain.to_json()["dmKey"], nullptr);
    EXPECT_EQ(plain.to_json()["title"], nullptr);
    EXPECT_EQ(plain.seq, 0);

    const std::vector<Message> thread = fetch_thread(pool, ROOT);
    ASSERT_EQ(thread.size(), 2u);
    // Half a second is written as .5, without padding zeros, and the quotes in the content are
    // escaped.
    EXPECT_EQ(
        thread[0].to_json().dump(),
        std::string(R"({"id":")") + ROOT + R"(","channelId":")" + CHANNEL +
            R"(","channelSeq":6,"authorType":"human","authorId":"user_01","replyTo":null,)"
            R"("content":"Hi \"there\"","state":"sent","clientMsgId":"00000000-0000-4000-8000-000000000001",)"
            R"("replyCount":1,"threadLastSeq":7,"editedAt":null,"createdAt":"2026-12-17T09:00:00.5Z",)"
            R"("updatedAt":"2026-12-17T09:00:01Z"})");
    // The working reply has empty content, which stays an empty string and does not become null.
    // With no replies of its own its count is 0, while its last thread number is null.
    EXPECT_EQ(thread[1].to_json().dump(),
              std::string(R"({"id":")") + REPLY + R"(","channelId":")" + CHANNEL +
                  R"(","channelSeq":7,"authorType":"agent","authorId":"project-agent","replyTo":")" + ROOT +
                  R"(","content":"","state":"working","clientMsgId":"00000000-0000-4000-8000-000000000002",)"
                  R"("replyCount":0,"threadLastSeq":null,"editedAt":null,"createdAt":"2026-12-17T09:00:02Z",)"
                  R"("updatedAt":"2026-12-17T09:00:02Z"})");

    const std::vector<Pin> pins = list_pins(pool, CHANNEL);
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].to_json().dump(), std::string(R"({"channelId":")") + CHANNEL +
                                            R"(","docId":"01DOC","alwaysLoad":true,)"
                                            R"("createdAt":"2026-12-17T10:00:00.000001Z"})");

    // Row 0 is expected to be the fixed channel, so its creation time must lie before that of the
    // fixture's channel.
    db::Result listed = pool.acquire()->exec(
        R"(select c.id, c.type, c.title, hp.name as project_name from channels c join home_projects hp on hp.id = c.home_project_id order by c.created_at)");
    ASSERT_EQ(listed.rows(), 2);
    EXPECT_EQ(ChannelSummary::from_row(listed, 0).to_json().dump(),
              std::string(R"({"id":")") + CHANNEL +
                  R"(","type":"dm","title":"Direct message","projectName":"Road Map"})");
    EXPECT_EQ(ChannelSummary::from_row(listed, 1).to_json().dump(),
              R"({"id":")" + channel_id + R"(","type":"channel","title":null,"projectName":"Road Map"})");

    FetchPage page = fetch(pool, CHANNEL, "newest", 5, 5);
    // Message 7 is a reply and is left off the page, so the root alone remains and both ends are
    // reached.
    ASSERT_EQ(page.messages.size(), 1u);
    EXPECT_EQ(page.to_json().dump(), R"({"messages":[)" + thread[0].to_json().dump() +
                                         R"(],"foundOldest":true,"foundNewest":true})");
    // A default page claims neither end, so fetch has to set both flags itself, even when it finds
    // no messages.
    EXPECT_EQ(FetchPage{}.to_json().dump(), R"({"messages":[],"foundOldest":false,"foundNewest":false})");
}

}  // namespace records_test
}  // namespace pelko::channels
