/*
 * Checks how the caches of cloud channels merge what arrives, against a real database. Project
 * channels and direct conversations have separate tables for channels and messages, while
 * reactions of both share one table. Records are stored through the upsert functions and read back
 * through the public readers; direct SQL is used to count rows or to set up states that an upsert
 * would not produce. Functions that list or seed also read the fake cloud, whose answers each test
 * scripts beforehand. Message tests store the channel first, since a message without its channel
 * is rejected.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"
#include "core/record_row.hpp"
#include "support/fake_cloud.hpp"
#include "support/pg.hpp"

namespace pelko::cloud_channels {
namespace caches_test {

using test::FakeResponse;

constexpr const char* CHANNEL = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* OTHER_CHANNEL = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* ORG = "org_A";

// The number fills the last group of the UUID, so 1 ends in 000000000001. The buffer holds 36
// characters and the closing null.
std::string uuid_of(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

CloudChannel channel_record(const std::string& text) { return decode_answer<CloudChannel>(text); }

// The message id and the client id are numbered separately. Two messages with one client number
// and different ids stand for the same send arriving twice. An empty seq means the message has no
// position in its channel yet.
CloudMessage message(const std::string& channel_id, int id, int client, std::optional<std::int64_t> seq,
                     const std::string& content, const std::string& state = "sent",
                     std::optional<std::string> edited_at = std::nullopt) {
    CloudMessage m;
    m.id = uuid_of(id);
    m.channel_id = channel_id;
    m.channel_seq = seq;
    m.author_id = "user_1";
    m.content = content;
    // The offset keeps client ids apart from message ids, so a lookup by the wrong column would
    // not match by accident.
    m.client_msg_id = uuid_of(1000 + client);
    m.created_at = "2026-01-02T03:04:05.000Z";
    m.state = state;
    m.edited_at = std::move(edited_at);
    return m;
}

// Returns an empty text when nothing was thrown, so a comparison with "" tells whether the call
// failed, whatever its message says.
std::string error_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class ChannelCaches : public ::testing::Test {
protected:
    test::CloudWorld world;
    db::Pool pool = db::connect(test::fresh_database_url("cloud_channel_caches"));
    const CacheScope scope{ORG, {}};

    ChannelCaches() { world.sign_in(test::fresh_token("caches", ORG), ORG); }

    // Storing a channel again also makes it the most recently changed one, which the ordering
    // checks below depend on.
    void store_channel(const std::string& id, std::int64_t seq = 0) {
        upsert_project_channel(
            pool, ORG,
            channel_record(R"({"id":")" + id + R"(","seq":)" + std::to_string(seq) + R"(,"unread":0})"));
    }
    ProjectChannel cached(const std::string& id) {
        std::optional<ProjectChannel> channel = cached_project_channel(pool, scope, id);
        // Throwing ends the test with a clear reason instead of reading an empty optional.
        if (!channel) throw std::runtime_error("not cached");
        return *channel;
    }
    std::int64_t count(const std::string& sql) { return pool.acquire()->exec(sql).int64(0, 0); }
    std::string contents(const std::string& channel_id) {
        std::string text;
        // Each message becomes the last group of its id, its position or "-", its content and its
        // state, followed by a space, as in "000000000001:2:echo:sent ". One comparison then
        // covers order, identity and content.
        for (const ChannelMessage& m : cached_channel_messages(pool, channel_id))
            text += m.id.substr(24) + ":" + (m.channel_seq ? std::to_string(*m.channel_seq) : "-") + ":" +
                    m.content + ":" + m.state + " ";
        return text;
    }
};

TEST_F(ChannelCaches, ProjectChannelsMergeTheirReadMarksTitlesAndMentions) {
    upsert_project_channel(
        pool, ORG,
        channel_record(R"({"id":")" + std::string(CHANNEL) +
                       R"(","seq":10,"unread":3,"title":"Plans","mentions":4,"visibility":"public"})"));
    // The read mark is derived from the head and the unread count: 10 - 3 gives lastReadSeq 7.
    EXPECT_EQ(
        cached(CHANNEL).to_json().dump(),
        std::string(R"({"id":")") + CHANNEL +
            R"(","projectUid":null,"spaceProjectId":null,"title":"Plans","lastSeq":10,"lastReadSeq":7,"unread":3,"mentions":4,"visibility":"public"})");
    // A sparser record with more unread keeps the newer read mark and the title, and its
    // mention count of 0 clears the stored one.
    upsert_project_channel(
        pool, ORG,
        channel_record(R"({"id":")" + std::string(CHANNEL) + R"(","seq":10,"unread":5,"title":null})"));
    // This record alone would give 10 - 5 = 5, but a read mark does not move back, so 7 stays. Its
    // null title and absent visibility leave the stored ones too.
    ProjectChannel channel = cached(CHANNEL);
    EXPECT_EQ(channel.last_read_seq, 7);
    EXPECT_EQ(channel.title, "Plans");
    EXPECT_EQ(channel.visibility, "public");
    EXPECT_EQ(channel.mentions, 0);
    // More unread than messages is a read mark of 0.
    upsert_project_channel(
        pool, ORG, channel_record(R"({"id":")" + std::string(OTHER_CHANNEL) + R"(","seq":2,"unread":5})"));
    // 2 - 5 would be negative, so the mark is held at 0.
    EXPECT_EQ(cached(OTHER_CHANNEL).last_read_seq, 0);
    // A read mark ahead of the head never shows as negative unread.
    pool.acquire()->exec("update channel_cache set last_read_seq = 40 where id = $1", {db::param(CHANNEL)});
    EXPECT_EQ(cached(CHANNEL).unread, 0);
    EXPECT_TRUE(project_channel_cached(pool, CHANNEL));
    EXPECT_FALSE(project_channel_cached(pool, uuid_of(5)));
}

TEST_F(ChannelCaches, EveryArrivalOfOneSendLandsOnOneRowAndStaleOnesChangeNothing) {
    store_channel(CHANNEL, 1);
    // The answer to the send and its echo on the stream, in both orders: one row, the first id.
    upsert_channel_message(pool, message(CHANNEL, 1, 1, 2, "answer"));
    // Client number 1 arrives under ids 1 and 2. The row keeps the id it was created with and
    // takes the later content, hence "000000000001:2:echo".
    upsert_channel_message(pool, message(CHANNEL, 2, 1, 2, "echo"));
    upsert_channel_message(pool, message(CHANNEL, 3, 2, 3, "echo first"));
    upsert_channel_message(pool, message(CHANNEL, 4, 2, 3, "answer second"));
    EXPECT_EQ(contents(CHANNEL), "000000000001:2:echo:sent 000000000003:3:answer second:sent ");

    // A working reply has no position: it sorts last, leaves the head, and moves its channel up.
    store_channel(OTHER_CHANNEL);
    upsert_channel_message(pool, message(CHANNEL, 5, 3, std::nullopt, "thinking", "working"));
    EXPECT_EQ(contents(CHANNEL),
              "000000000001:2:echo:sent 000000000003:3:answer second:sent 000000000005:-:thinking:working ");
    // The head comes from message 3 and is not touched by a message without a position.
    EXPECT_EQ(cached(CHANNEL).last_seq, 3);
    EXPECT_EQ(cached_project_channels(pool, scope).front().id, CHANNEL);
    // Its finished form takes the row and raises the head.
    upsert_channel_message(pool, message(CHANNEL, 6, 3, 4, "the answer", "done"));
    EXPECT_EQ(cached(CHANNEL).last_seq, 4);
    // A late "working" echo after the finished reply, and a replayed original after its edit,
    // leave the rows as they are; the channel still moves to the top.
    upsert_channel_message(pool, message(CHANNEL, 1, 1, 2, "edited", "sent", "2026-01-03T00:00:00Z"));
    // The other channel goes to the top again. Otherwise the front check below would pass even if
    // the late arrivals did not move CHANNEL.
    store_channel(OTHER_CHANNEL);
    upsert_channel_message(pool, message(CHANNEL, 5, 3, std::nullopt, "thinking again", "working"));
    upsert_channel_message(pool, message(CHANNEL, 1, 1, 2, "echo"));
    EXPECT_EQ(contents(CHANNEL),
              "000000000001:2:edited:sent 000000000003:3:answer second:sent 000000000005:4:the answer:done ");
    EXPECT_EQ(cached_project_channels(pool, scope).front().id, CHANNEL);
    EXPECT_EQ(cached_channel_messages(pool, CHANNEL).front().edited_at, "2026-01-03T00:00:00Z");

    // A message of a channel the cache does not hold fails on the reference.
    EXPECT_NE(error_of([&] { upsert_channel_message(pool, message(uuid_of(77), 9, 9, 1, "x")); }), "");
}

TEST_F(ChannelCaches, AnEmptyListEmptiesTheProjectTablesButNotTheReactions) {
    store_channel(CHANNEL, 1);
    upsert_channel_message(pool, message(CHANNEL, 1, 1, 1, "hi"));
    FetchPage page;
    // The page names the messages it covers, and the reactions beside it are stored for them.
    page.messages = {message(CHANNEL, 1, 1, 1, "hi")};
    page.reactions = {CloudReaction{uuid_of(1), "user_2", "+1"}};
    replace_page_reactions(pool, page);
    // The cloud answers with an empty list, which is taken as the full truth about project
    // channels. The channel goes and its message with it, while the reaction row remains.
    world.cloud.set_channel_list(nlohmann::json::array());
    EXPECT_TRUE(list_project_channels(pool, scope).empty());
    EXPECT_EQ(count("select count(*) from channel_cache"), 0);
    EXPECT_EQ(count("select count(*) from channel_messages_cache"), 0);
    EXPECT_EQ(count("select count(*) from message_reactions_cache"), 1);
}

TEST_F(ChannelCaches, PruningTakesMessagesOfEitherCacheWithTheirReactions) {
    store_channel(CHANNEL, 1);
    dm::upsert_channel(
        pool, ORG, channel_record(R"({"id":")" + std::string(OTHER_CHANNEL) + R"(","seq":1,"unread":0})"));
    upsert_channel_message(pool, message(CHANNEL, 1, 1, 1, "project"));
    upsert_channel_message(pool, message(CHANNEL, 2, 2, 2, "project kept"));
    dm::upsert_message(pool, ORG, message(OTHER_CHANNEL, 3, 3, 1, "direct"));
    FetchPage page;
    // Message 2 is missing from the page's messages, but its reaction is stored all the same,
    // which gives three reactions.
    page.messages = {message(CHANNEL, 1, 1, 1, ""), message(OTHER_CHANNEL, 3, 3, 1, "")};
    page.reactions = {CloudReaction{uuid_of(1), "u", "a"}, CloudReaction{uuid_of(3), "u", "b"},
                      CloudReaction{uuid_of(2), "u", "c"}};
    replace_page_reactions(pool, page);

    // An empty list of ids must remove nothing, as opposed to being read as no restriction.
    prune_cached_messages(pool, {});
    EXPECT_EQ(count("select count(*) from message_reactions_cache"), 3);
    // Takes the id without being told which cache it is in. The direct message and its reaction
    // go, leaving two reactions.
    prune_cached_messages(pool, {uuid_of(3)});
    EXPECT_EQ(count("select count(*) from dm_messages"), 0);
    EXPECT_EQ(count("select count(*) from message_reactions_cache"), 2);
    // Id 99 is in neither cache and is passed over without an error.
    prune_cached_messages(pool, {uuid_of(1), uuid_of(99)});
    EXPECT_EQ(contents(CHANNEL), "000000000002:2:project kept:sent ");
    EXPECT_EQ(cached_reactions(pool, {uuid_of(1), uuid_of(2), uuid_of(3)}).size(), 1u);
    // The head does not depend on which messages remain cached.
    EXPECT_EQ(cached(CHANNEL).last_seq, 2);
}

TEST_F(ChannelCaches, TheEventCursorIsWhatWasWrittenLast) {
    // An organisation without a stored cursor reads as 0.
    EXPECT_EQ(last_event_seq(pool, ORG), 0);
    set_last_event_seq(pool, ORG, 10);
    set_last_event_seq(pool, "org_B", 3);
    // The lower 5 replaces the 10, since the last write counts and not the highest. The other
    // organisation's 3 is kept apart.
    set_last_event_seq(pool, ORG, 5);
    EXPECT_EQ(last_event_seq(pool, ORG), 5);
    EXPECT_EQ(last_event_seq(pool, "org_B"), 3);
}

TEST_F(ChannelCaches, RowReadersNameTheColumnAtFault) {
    // The first four columns are valid and common to the cases. Each case adds the rest with one
    // thing wrong, so the reported column can be no other.
    const std::string base =
        "select '" + std::string(CHANNEL) +
        "'::uuid as id, null::text as project_uid, null::text as space_project_id, null::text as title, ";
    struct Case {
        const char* name;
        std::string sql;
        std::string expected;
    };
    // Types must match exactly: an int4 is refused where int8 is expected, although the value
    // would fit.
    const Case cases[] = {
        {"a 32-bit head",
         base + "7::int4 as last_seq, 0::bigint as last_read_seq, 0::bigint as unread, "
                "0::bigint as mentions, null::text as visibility",
         R"(column "last_seq" is int4, expected int8)"},
        {"a missing column",
         base + "7::bigint as last_seq, 0::bigint as unread, 0::bigint as mentions, "
                "null::text as visibility",
         "the result has no column `last_read_seq`"},
        {"a null where required",
         base + "7::bigint as last_seq, null::bigint as last_read_seq, 0::bigint as unread, "
                "0::bigint as mentions, null::text as visibility",
         R"(column "last_read_seq" of row 0 is NULL)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db::Result result = pool.acquire()->exec(c.sql);
        EXPECT_EQ(error_of([&] { record::read_rows<ProjectChannel>(result); }), c.expected);
    }
    // A working reply read as history fails on its missing position.
    store_channel(CHANNEL, 1);
    // The cache accepts a null position for a reply in progress, but HistoryMessage requires one,
    // so the same row fails when it is read as history.
    upsert_channel_message(pool, message(CHANNEL, 1, 1, std::nullopt, "w", "working"));
    db::Result working = pool.acquire()->exec(
        "select id, channel_seq, author_type, author_id, reply_to, content, created_at from "
        "channel_messages_cache");
    EXPECT_EQ(error_of([&] { record::read_rows<HistoryMessage>(working); }),
              R"(column "channel_seq" of row 0 is NULL)");
}

TEST_F(ChannelCaches, ConversationsKeepTheirRichestPeersAndTheirOrganisation) {
    // Builds records for one and the same conversation, so each upsert after the first is a merge
    // into the existing row.
    const auto conversation = [](const std::string& peers, int seq = 1, int unread = 0,
                                 const std::string& extra = "") {
        return channel_record(R"({"id":")" + std::string(CHANNEL) + R"(","seq":)" + std::to_string(seq) +
                              R"(,"unread":)" + std::to_string(unread) + R"(,"peers":)" + peers + extra +
                              "}");
    };
    const auto peers = [&] { return dm::cached_channel(pool, CHANNEL)->to_json()["peers"].dump(); };
    const std::string named = R"([{"workosUserId":"u1","name":"Ann"}])";
    struct Case {
        const char* name;
        std::string stored;
        std::string arriving;
        std::string expected;
    };
    // A list in which some peer has a name or an email replaces the stored one as a whole. In the
    // third case u1 arrives without a name and so loses "Ann". A list of bare ids is taken when
    // the stored list is empty.
    const Case cases[] = {
        {"ids only leave a named list", named, R"([{"workosUserId":"u1"}])",
         R"([{"id":"u1","name":"Ann","email":null}])"},
        {"no peers leave it", named, "[]", R"([{"id":"u1","name":"Ann","email":null}])"},
        {"a named peer replaces it", named, R"([{"workosUserId":"u1"},{"workosUserId":"u2","email":"b@x"}])",
         R"([{"id":"u1","name":null,"email":null},{"id":"u2","name":null,"email":"b@x"}])"},
        {"an empty stored list takes ids only", "[]", R"([{"workosUserId":"u3"}])",
         R"([{"id":"u3","name":null,"email":null}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the first upsert of a case would merge into the row left by the case before
        // it.
        pool.acquire()->exec("delete from dm_channels");
        dm::upsert_channel(pool, ORG, conversation(c.stored));
        dm::upsert_channel(pool, ORG, conversation(c.arriving));
        EXPECT_EQ(peers(), c.expected);
    }

    // The key follows the cloud, a null included; heads and read marks only grow; the row keeps
    // the organisation it was stored under.
    dm::upsert_channel(pool, ORG, conversation("[]", 12, 2, R"(,"dmKey":"k")"));
    // 12 - 2 gives the read mark 10.
    EXPECT_EQ(dm::cached_channel(pool, CHANNEL)->last_read_seq, 10);
    // Head 11 is below the stored 12 and does not lower it. The record has no dmKey, so the stored
    // "k" is cleared, and naming org_B does not move the row there.
    dm::upsert_channel(pool, "org_B", conversation("[]", 11));
    const DmChannel stored = *dm::cached_channel(pool, CHANNEL);
    EXPECT_EQ(stored.last_seq, 12);
    EXPECT_EQ(stored.dm_key, std::nullopt);
    EXPECT_TRUE(dm::cached_channels_for(pool, "org_B").empty());
    EXPECT_EQ(dm::cached_channels_for(pool, ORG).size(), 1u);
    EXPECT_EQ(dm::cached_channels(pool).size(), 1u);

    // Archived at its head 12 it is hidden, found by id all the same, and back with message 13.
    pool.acquire()->exec("update dm_channels set archived_seq = 12");
    EXPECT_TRUE(dm::cached_channels_for(pool, ORG).empty());
    // Archiving affects the lists, not lookups by id, so events for a hidden conversation still
    // find it.
    EXPECT_TRUE(dm::channel_cached(pool, CHANNEL));
    EXPECT_TRUE(dm::cached_channel(pool, CHANNEL));
    dm::upsert_message(pool, ORG, message(CHANNEL, 1, 1, 13, "back"));
    EXPECT_EQ(dm::cached_channels_for(pool, ORG).size(), 1u);
}

TEST_F(ChannelCaches, ConversationRowsReadTheirPeersAndTimes) {
    dm::upsert_channel(pool, ORG,
                       channel_record(R"({"id":")" + std::string(CHANNEL) + R"(","seq":1,"unread":0})"));
    struct Case {
        const char* name;
        std::string peers;
        std::string updated_at;
        std::string expected;
    };
    // Fractions of a second come out with no digits, three or six: .25 becomes .250, .1 becomes
    // .100 and .1234 becomes .123400. A peer's unknown members are dropped and a missing name or
    // email becomes null, but a missing id is an error.
    const Case cases[] = {
        {"whole seconds", "[]", "2026-01-02 03:04:05+00",
         R"("peers":[],"lastSeq":1,"lastReadSeq":1,"unread":0,"updatedAt":"2026-01-02T03:04:05Z"})"},
        {"a quarter second", R"([{"id":"u1","email":"a@x","extra":1}])", "2026-01-02 03:04:05.25+00",
         R"("peers":[{"id":"u1","name":null,"email":"a@x"}],"lastSeq":1,"lastReadSeq":1,"unread":0,"updatedAt":"2026-01-02T03:04:05.250Z"})"},
        {"microseconds", "[]", "2026-01-02 03:04:05.123456+00",
         R"("updatedAt":"2026-01-02T03:04:05.123456Z"})"},
        {"a tenth", "[]", "2026-01-02 03:04:05.1+00", R"("updatedAt":"2026-01-02T03:04:05.100Z"})"},
        {"four digits", "[]", "2026-01-02 03:04:05.1234+00", R"("updatedAt":"2026-01-02T03:04:05.123400Z"})"},
        {"a peer without id", R"([{"name":"Ann"}])", "2026-01-02 03:04:05+00", "error: missing field `id`"},
        {"peers of another type", R"({"id":"u"})", "2026-01-02 03:04:05+00",
         "error: invalid type: map, expected a sequence"},
    };
    for (const Case& c : cases) {
        // Written directly to the row because the reader is under test here, and an upsert could
        // not store malformed peers.
        SCOPED_TRACE(c.name);
        pool.acquire()->exec("update dm_channels set peers = $1::jsonb, updated_at = $2::timestamptz",
                             {db::param(c.peers), db::param(c.updated_at)});
        // A result and an error end up in the same text, so the table needs one expected column
        // for both.
        std::string got;
        try {
            got = dm::cached_channel(pool, CHANNEL)->to_json().dump();
        } catch (const std::exception& e) {
            got = std::string("error: ") + e.what();
        }
        // Errors are compared whole. A result needs just to contain the expected part, because
        // other members come before it. Searching backwards from position 0 is a test for a
        // prefix.
        if (c.expected.rfind("error: ", 0) == 0) {
            EXPECT_EQ(got, c.expected);
        } else {
            EXPECT_NE(got.find(c.expected), std::string::npos) << got;
        }
    }
}

TEST_F(ChannelCaches, DirectMessagesKeepTheirPositionAndFailWithoutOne) {
    dm::upsert_channel(pool, ORG,
                       channel_record(R"({"id":")" + std::string(CHANNEL) + R"(","seq":1,"unread":0})"));
    dm::upsert_message(pool, ORG, message(CHANNEL, 1, 1, 5, "first"));
    // The same send under another id with position 6. The row keeps id 1 and position 5 and takes
    // the edited text, while the conversation's head rises to 6.
    dm::upsert_message(pool, ORG, message(CHANNEL, 2, 1, 6, "second", "sent", "2026-01-03T00:00:00Z"));
    // A replayed original after its edit changes nothing.
    dm::upsert_message(pool, ORG, message(CHANNEL, 1, 1, 5, "first"));
    const std::vector<DmMessage> messages = dm::cached_messages(pool, CHANNEL);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, uuid_of(1));
    EXPECT_EQ(messages[0].channel_seq, 5);
    EXPECT_EQ(messages[0].content, "second");
    EXPECT_EQ(dm::cached_channel(pool, CHANNEL)->last_seq, 6);
    // Unlike a project channel, a direct conversation does not store a message without a position.
    EXPECT_NE(error_of([&] { dm::upsert_message(pool, ORG, message(CHANNEL, 3, 3, std::nullopt, "x")); }),
              "");
    // No conversation is stored under this id, so the message is refused.
    EXPECT_NE(error_of([&] { dm::upsert_message(pool, ORG, message(uuid_of(50), 4, 4, 1, "x")); }), "");
}

TEST_F(ChannelCaches, TheConversationListRefreshesWithoutDeleting) {
    dm::upsert_channel(pool, ORG,
                       channel_record(R"({"id":")" + std::string(CHANNEL) + R"(","seq":1,"unread":0})"));
    // An empty answer leaves the stored conversation in place, where the same answer for project
    // channels would clear their table.
    world.cloud.script_channels("GET", "/channels?type=dm", {FakeResponse::json(200, "[]")});
    EXPECT_EQ(dm::list_dms(pool).size(), 1u);
    world.cloud.script_channels(
        "GET", "/channels?type=dm",
        {FakeResponse::json(200, R"([{"id":")" + std::string(OTHER_CHANNEL) + R"(","seq":3,"unread":1}])")});
    const std::vector<DmChannel> listed = dm::list_dms(pool);
    ASSERT_EQ(listed.size(), 2u);
    // The conversation just refreshed comes first, and 3 - 1 gives it the read mark 2.
    EXPECT_EQ(listed[0].id, OTHER_CHANNEL);
    EXPECT_EQ(listed[0].last_read_seq, 2);

    // An answer above the client's body limit fails and leaves the cache as it was.
    FakeResponse huge = FakeResponse::json(200, "");
    // The counter is shared because copies of the stream function must go on from the same point.
    auto sent = std::make_shared<std::size_t>(0);
    huge.stream = [sent]() -> std::optional<std::string> {
        // The first call sends the opening bracket and sets the counter to 1. Chunks of 1 MiB
        // follow until the counter is above 33 MiB, which takes 33 of them; then the stream ends.
        if (*sent == 0) {
            *sent = 1;
            return std::string("[");
        }
        if (*sent > 33 * 1024 * 1024) return std::nullopt;
        std::string chunk(1024 * 1024, ' ');
        *sent += chunk.size();
        return chunk;
    };
    world.cloud.script_channels("GET", "/channels?type=dm", {huge});
    EXPECT_NE(error_of([&] { dm::list_dms(pool); }), "");
    // Both conversations from the previous answer are still there.
    EXPECT_EQ(dm::cached_channels(pool).size(), 2u);
    EXPECT_EQ(world.cloud.channel_targets().back(), "GET /channels?type=dm");
}

TEST_F(ChannelCaches, SeedingAnnouncesOnlyWhatItStored) {
    dm::upsert_channel(pool, ORG,
                       channel_record(R"({"id":")" + std::string(CHANNEL) + R"(","seq":2,"unread":0})"));
    App app;
    // Atomic because the last part of the test counts an event that a background thread emits.
    std::atomic<int> announced = 0;
    app.listen([&](const std::string& event, const nlohmann::ordered_json& payload) {
        if (event == "dm://changed" && payload.is_null()) ++announced;
    });
    const std::string route = "/channels/{id}/messages";
    // The failed read is swallowed: nothing is thrown, nothing is stored and so nothing is
    // announced.
    world.cloud.script_channels("GET", route, {FakeResponse::json(500, "down")});
    dm::seed_and_announce(pool, app, CHANNEL);
    EXPECT_EQ(announced, 0);

    // One message with its reaction, so that a single seed can be seen in both the message and the
    // reaction cache.
    const std::string page = R"({"messages":[{"id":")" + uuid_of(1) + R"(","channelId":")" + CHANNEL +
                             R"(","channelSeq":2,"authorId":"u","content":"hi","clientMsgId":")" +
                             uuid_of(2) + R"(","createdAt":"t"}],"reactions":[{"messageId":")" + uuid_of(1) +
                             R"(","participantId":"u","emoji":"+1"}]})";
    world.cloud.script_channels("GET", route, {FakeResponse::json(200, page)});
    dm::seed_and_announce(pool, app, CHANNEL);
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(dm::cached_messages(pool, CHANNEL).size(), 1u);
    EXPECT_EQ(cached_reactions(pool, {uuid_of(1)}).size(), 1u);
    // Seeding asks for the newest 50 messages and does not look at what is cached.
    EXPECT_EQ(world.cloud.channel_targets().back(),
              "GET /channels/" + std::string(CHANNEL) + "/messages?anchor=newest&numBefore=50");

    // Behind its head with messages cached, a read answers at once and seeds in the background.
    dm::upsert_channel(pool, ORG,
                       channel_record(R"({"id":")" + std::string(CHANNEL) + R"(","seq":9,"unread":0})"));
    EXPECT_EQ(dm::messages(pool, app, CHANNEL).size(), 1u);
    // The second announcement comes from the background seed, so the test polls for up to 20
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (announced < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(announced, 2);
}

TEST_F(ChannelCaches, HostileTextsRoundTrip) {
    // The length of 3 keeps the null byte, where a plain literal would end at "a". The rest is
    // made of the characters that delimit and escape PostgreSQL array literals.
    const std::string hostile = std::string("a\0b", 3) + R"(",\,{,},NULL)";
    // PostgreSQL text cannot hold a null byte, so it is stored as U+FFFD, the three bytes EF BF
    // BD, and the rest is unchanged. The literal is split because the following b would otherwise
    // be read as another hex digit of the escape.
    const std::string stored = std::string(
                                   "a\xEF\xBF\xBD"
                                   "b") +
                               R"(",\,{,},NULL)";
    store_channel(CHANNEL, 1);
    CloudMessage m = message(CHANNEL, 1, 1, 1, hostile);
    m.metadata = nlohmann::json{{"k", hostile}};
    upsert_channel_message(pool, m);
    FetchPage page;
    page.messages = {m};
    // The word NULL without quotes means a null inside an array literal. Here it must come back as
    // ordinary text.
    page.reactions = {CloudReaction{uuid_of(1), hostile, hostile}, CloudReaction{uuid_of(1), "NULL", "NULL"}};
    replace_page_reactions(pool, page);
    std::vector<std::string> reactions;
    for (const MessageReaction& reaction : cached_reactions(pool, {uuid_of(1)}))
        reactions.push_back(reaction.participant_id + "|" + reaction.emoji);
    // Sorted because the order in which reactions are read is not what this test is about.
    std::sort(reactions.begin(), reactions.end());
    EXPECT_EQ(reactions, (std::vector<std::string>{"NULL|NULL", stored + "|" + stored}));
    const ChannelMessage cached_message = cached_channel_messages(pool, CHANNEL).at(0);
    EXPECT_EQ(cached_message.content, stored);
    EXPECT_EQ(cached_message.metadata->at("k"), stored);

    CloudChannel conversation =
        channel_record(R"({"id":")" + std::string(OTHER_CHANNEL) + R"(","seq":1,"unread":0})");
    // The same text goes through the peers column, which holds JSON, and must come back with the
    // same replacement.
    conversation.peers = {CloudPeer{hostile, hostile, std::nullopt}};
    dm::upsert_channel(pool, ORG, conversation);
    EXPECT_EQ(dm::cached_channel(pool, OTHER_CHANNEL)->peers.at(0).id, stored);
}

}  // namespace caches_test
}  // namespace pelko::cloud_channels
