/*
 * Checks pins through the commands and through the functions beneath them: pinning again updates
 * the one row, unpinning can be repeated, and pins end with their channel. The commands are also
 * judged by the change events they send, which are counted from the start of each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "channel_world.hpp"
#include "channels/channels.hpp"

namespace pelko::channels {
namespace {

using Json = nlohmann::json;
using test::channels::ChannelWorld;

class Pins : public ChannelWorld {};

TEST_F(Pins, APinIsKeptOncePerDocumentInTheOrderItWasFirstMade) {
    ASSERT_TRUE(
        call("channels_pin_doc", {{"channelId", channel_id}, {"docId", "01B"}, {"alwaysLoad", false}}).ok);
    ASSERT_TRUE(
        call("channels_pin_doc", {{"channelId", channel_id}, {"docId", "01A"}, {"alwaysLoad", false}}).ok);
    // Read before the second pin of 01B, so that the listing below can show that its creation time
    // survived the update.
    const std::string first_made = list_pins(pool, channel_id)[0].created_at;
    const ipc::Answer again =
        call("channels_pin_doc", {{"channelId", channel_id}, {"docId", "01B"}, {"alwaysLoad", true}});
    EXPECT_EQ(again.value, nullptr);
    // Two new pins and one repeated pin make three events, so an update is announced like an
    // insert.
    EXPECT_EQ(count_events("channels://changed"), 3u);

    const ipc::Answer listed = call("channels_list_pins", {{"channelId", channel_id}});
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    ASSERT_EQ(listed.value.size(), 2u);
    EXPECT_EQ(listed.value[0]["docId"], "01B");
    EXPECT_EQ(listed.value[0]["alwaysLoad"], true);
    EXPECT_EQ(listed.value[0]["createdAt"], first_made);
    EXPECT_EQ(listed.value[1]["docId"], "01A");
    EXPECT_EQ(call("channels_list_pins", {{"channelId", new_id()}}).value, Json::array());
}

TEST_F(Pins, UnpinningSucceedsAndAnnouncesAlsoWhenNothingWasPinned) {
    pin_doc(pool, channel_id, "01A", false);
    // Round 1 removes the pin and round 2 finds none, yet both answer null and add one event. The
    // direct pin_doc call above adds none, or the count would be off by one.
    for (int round = 1; round <= 2; ++round) {
        const ipc::Answer answer = call("channels_unpin_doc", {{"channelId", channel_id}, {"docId", "01A"}});
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(answer.value, nullptr);
        EXPECT_EQ(count_events("channels://changed"), static_cast<std::size_t>(round));
    }
    EXPECT_TRUE(list_pins(pool, channel_id).empty());
}

TEST_F(Pins, APinOfAnUnknownChannelFailsUnannouncedAndAChannelTakesItsPinsAlong) {
    const std::string unknown = new_id();
    const ipc::Answer refused =
        call("channels_pin_doc", {{"channelId", unknown}, {"docId", "01A"}, {"alwaysLoad", true}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "channel not found: " + unknown);
    EXPECT_EQ(count_events("channels://changed"), 0u);

    pin_doc(pool, channel_id, "01A", true);
    // The channel is deleted with plain SQL, so the database itself has to remove the pins.
    pool.acquire()->exec("delete from channels where id = $1", {db::param(channel_id)});
    EXPECT_EQ(scalar("select count(*) from channel_pins"), "0");
}

}  // namespace
}  // namespace pelko::channels
