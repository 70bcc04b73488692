/*
 * Exercises what the program remembers in memory about who is online and which rooms are live. Two
 * sources feed it, snapshots fetched by load_snapshots and live frames applied one by one, and
 * presence_online and circles_active read it back. The tests settle who wins when the two meet: a
 * frame beats a snapshot that was already under way, and a snapshot asked for under another
 * organisation generation is dropped. This memory outlasts a single test, so the fixture empties
 * it first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"
#include "identity/auth.hpp"
#include "support/fake_cloud.hpp"
#include "support/pg.hpp"

namespace pelko::cloud_channels {
namespace presence_test {

using namespace std::chrono_literals;
using test::FakeResponse;

constexpr const char* ROOM = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* EMPTY_ROOM = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* ORG = "org_A";

// The payload must be valid JSON, as parse throws otherwise; the other fields of the event keep
// their defaults.
SseData event_of(const std::string& kind, const std::string& payload) {
    SseData event;
    event.kind = kind;
    event.payload = nlohmann::json::parse(payload);
    return event;
}

class PresenceAndRooms : public ::testing::Test {
protected:
    test::CloudWorld world;
    App app;
    // Guards the list of events, because a snapshot may run on a thread of its own and emit from
    // there.
    std::mutex mutex;
    std::vector<std::string> emitted;

    PresenceAndRooms() {
        world.sign_in(test::fresh_token("presence", ORG), ORG);
        app.listen([this](const std::string& event, const nlohmann::ordered_json&) {
            std::lock_guard lock(mutex);
            emitted.push_back(event);
        });
        // Presence and rooms are not part of the App, so what an earlier test left would still be
        // there.
        clear_presence();
        clear_circles();
    }
    // Swaps the list out under the lock, so each event is handed over once and the next call sees
    // only newer ones.
    std::vector<std::string> take_events() {
        std::lock_guard lock(mutex);
        return std::exchange(emitted, {});
    }
    // Works on the calling thread and returns what was logged meanwhile. The flush matters: text
    // still in the stdio buffer would be missing from the capture.
    std::string snapshot(std::uint64_t generation) {
        testing::internal::CaptureStdout();
        load_snapshots(app, generation);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    // Rooms are joined without a separator, so no live room reads as an empty string.
    std::string rooms_json() {
        std::string text;
        for (const CircleActive& room : circles_active()) text += room.to_json().dump();
        return text;
    }
};

TEST_F(PresenceAndRooms, PresenceIsUnknownUntilAFrameOrASnapshot) {
    // The result is an optional: empty means not known, which differs from a known list with
    // nobody in it.
    EXPECT_FALSE(presence_online());
    world.cloud.script_channels("GET", "/channels/presence",
                                {FakeResponse::json(200, R"({"online":["b","a","b"]})"),
                                 FakeResponse::json(200, R"({"online":[]})")});
    // Failing only this request shows that the two snapshots are independent: presence is still
    // stored and announced.
    world.cloud.script_channels("GET", "/circles/active", {FakeResponse::json(500, "down")});
    const std::string logged = snapshot(auth::ACTIVE_ORG_GENERATION.load());
    // The answer b, a, b comes back sorted and without the repeat.
    EXPECT_EQ(presence_online(), (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(logged.find("cloud_channels: circles snapshot failed: "), std::string::npos);
    EXPECT_EQ(take_events(), std::vector<std::string>{"presence://changed"});
    snapshot(auth::ACTIVE_ORG_GENERATION.load());
    EXPECT_EQ(presence_online(), std::vector<std::string>{});

    // A frame for someone not online changes nothing yet makes presence known.
    clear_presence();
    EXPECT_TRUE(apply_presence_frame(event_of("presence", R"({"userId":"c","online":false})")));
    EXPECT_EQ(presence_online(), std::vector<std::string>{});
    // The kind is compared exactly, so a capital letter makes it someone else's frame and it is
    // refused without a change.
    EXPECT_FALSE(apply_presence_frame(event_of("Presence", R"({"userId":"c","online":true})")));
    // A missing "online" is an error and is not read as false. Presence stays known after the
    // throw, which is why the first clear below still reports a change.
    EXPECT_THROW(apply_presence_frame(event_of("presence", R"({"userId":"c"})")), std::exception);
    EXPECT_TRUE(clear_presence());
    EXPECT_FALSE(clear_presence());
}

TEST_F(PresenceAndRooms, RoomsAreWrittenAsTheFrontEndReadsThem) {
    // 4294967295 is the largest unsigned 32-bit number, so an index kept in a signed or narrower
    // type would come out wrong. The frame has no startedAt, and the room is then written with an
    // empty string.
    EXPECT_TRUE(apply_circle_frame(event_of(
        "circle", R"({"channelId":")" + std::string(ROOM) +
                      R"(","active":true,"participants":[{"userId":"u","peerIndex":4294967295}]})")));
    EXPECT_EQ(rooms_json(),
              std::string(R"({"channelId":")") + ROOM +
                  R"(","startedAt":"","participants":[{"peerIndex":4294967295,"userId":"u"}]})");
    // A later frame replaces the whole room; an inactive one removes it.
    apply_circle_frame(event_of("circle", R"({"channelId":")" + std::string(ROOM) +
                                              R"(","active":true,"startedAt":"2026-01-01T00:00:00Z"})"));
    // The second frame names no participants, and "u" is gone: nothing of the earlier room is
    // merged in.
    EXPECT_EQ(rooms_json(), std::string(R"({"channelId":")") + ROOM +
                                R"(","startedAt":"2026-01-01T00:00:00Z","participants":[]})");
    apply_circle_frame(event_of("circle", R"({"channelId":")" + std::string(ROOM) + R"(","active":false})"));
    EXPECT_EQ(rooms_json(), "");
    EXPECT_FALSE(clear_circles());
}

TEST_F(PresenceAndRooms, ASnapshotOvertakenByAFrameOrAnOrganisationIsKeptOut) {
    // Holds back the cloud's answer so that a live frame can be applied between the request and
    // its reply.
    auto gate = std::make_shared<test::AnswerGate>();
    FakeResponse held = FakeResponse::json(
        200, R"([{"channelId":")" + std::string(ROOM) + R"(","startedAt":"t","participants":[]}])");
    held.held = gate;
    world.cloud.script_channels("GET", "/circles/active", {held});
    testing::internal::CaptureStdout();
    std::thread snapshotting([&] { load_snapshots(app, auth::ACTIVE_ORG_GENERATION.load()); });
    // Waits until the request has reached the cloud, which proves the snapshot began before the
    // frame. The deadline keeps a request that never comes from hanging the loop.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (world.cloud.http().count("GET", "/circles/active") == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // This frame concerns another room and removes nothing, yet it is enough to make the whole
    // snapshot outdated.
    apply_circle_frame(
        event_of("circle", R"({"channelId":")" + std::string(EMPTY_ROOM) + R"(","active":false})"));
    // Only now may the answer arrive; the join then ensures the snapshot has finished before the
    // log and the rooms are read.
    gate->release();
    snapshotting.join();
    std::fflush(stdout);
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find("cloud_channels: circles snapshot outdated by a live frame — kept"),
              std::string::npos);
    EXPECT_EQ(rooms_json(), "");
    // The presence half of the same snapshot may have announced itself, so only the rooms' event
    // is ruled out. Taking the events also empties the list for the last check.
    for (const std::string& event : take_events()) EXPECT_NE(event, "circle://changed");

    // Answered for the organisation before a switch: both snapshots are dropped.
    world.cloud.script_channels("GET", "/circles/active", {FakeResponse::json(200, "[]")});
    world.cloud.script_channels("GET", "/channels/presence",
                                {FakeResponse::json(200, R"({"online":["a"]})")});
    // One less than the current generation stands for a snapshot that was requested before the
    // organisation changed.
    const std::string dropped = snapshot(auth::ACTIVE_ORG_GENERATION.load() - 1);
    EXPECT_NE(dropped.find("cloud_channels: dropping presence snapshot from a previous org scope"),
              std::string::npos);
    EXPECT_NE(dropped.find("cloud_channels: dropping circles snapshot from a previous org scope"),
              std::string::npos);
    EXPECT_TRUE(take_events().empty());
}

TEST_F(PresenceAndRooms, LiveRoomsNameTheHomeProjectsOfTheirChannels) {
    // No room with anyone in it: answered without the database, which here cannot be reached.
    apply_circle_frame(
        event_of("circle", R"({"channelId":")" + std::string(EMPTY_ROOM) + R"(","active":true})"));
    db::PoolOptions unreachable{1, 0, 200ms, 1s, 1s, false, 1s};
    db::Pool nowhere = db::Pool::open_unconnected("postgresql://tavlin@127.0.0.1:1/none", unreachable);
    EXPECT_TRUE(circle_active_home_projects(nowhere).empty());

    db::Pool pool = db::connect(test::fresh_database_url("cloud_channel_rooms"));
    pool.acquire()->exec(
        "insert into workspaces (id, name, root_path) values ('a0000000-0000-4000-8000-000000000001', 'One', "
        "'/w')");
    pool.acquire()->exec(
        "insert into home_projects (id, workspace_id, name, project_uid, channel_id) values "
        "('d0000000-0000-4000-8000-0000000000a1', 'a0000000-0000-4000-8000-000000000001', 'Design', 'uid-d', "
        "$1::uuid)",
        {db::param(ROOM)});
    // Two rooms are live now, and only this one has a participant. Its channel is bound to the
    // project inserted above, so exactly that project's id comes back.
    apply_circle_frame(
        event_of("circle", R"({"channelId":")" + std::string(ROOM) +
                               R"(","active":true,"participants":[{"userId":"u","peerIndex":1}]})"));
    EXPECT_EQ(circle_active_home_projects(pool),
              std::vector<std::string>{"d0000000-0000-4000-8000-0000000000a1"});
}

}  // namespace presence_test
}  // namespace pelko::cloud_channels
