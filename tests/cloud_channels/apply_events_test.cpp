/*
 * Feeds event frames to apply_event and checks what each leaves behind: cached rows, the stored
 * cursor, notifications and the events emitted to the app. It works on a real database and a fake
 * cloud, with one project channel and one direct conversation already cached. The app's listener
 * collects the emitted events, and take_events empties that list, so each expectation covers what
 * happened since the previous take. Several tests apply their frames in a meaningful order,
 * because the cursor and the rows carry over from one frame to the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"
#include "recorded_notifications.hpp"
#include "support/fake_cloud.hpp"
#include "support/pg.hpp"

namespace pelko::cloud_channels {
namespace apply_events_test {

using test::FakeResponse;

constexpr const char* PROJECT = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* DM = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Left out of both caches by the fixture, so a message for it sends the code to the cloud's
// channel lists.
constexpr const char* UNKNOWN = "16fd2706-8baf-433b-82eb-8c7fada847da";
constexpr const char* ORG = "org_A";
constexpr const char* ME = "user_1";

// Pads the number to the last twelve digits, so 51 ends in 000000000051. The buffer holds the 36
// characters of a UUID and the closing null.
std::string uuid_of(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// The data text of a frame.
std::string frame(const std::string& kind, const std::string& payload, std::int64_t seq,
                  const std::optional<std::string>& channel = std::nullopt) {
    // The payload goes in as raw JSON and must be valid by itself. Without a channel the member is
    // left out entirely, not sent as null.
    std::string text =
        R"({"kind":")" + kind + R"(","payload":)" + payload + R"(,"eventSeq":)" + std::to_string(seq);
    if (channel) text += R"(,"channelId":")" + *channel + "\"";
    return text + "}";
}

// The client id is derived from the message id (1 gives 1 and 1001), so a second call with the
// same id builds a replay of the same send. Content is not escaped, and extra must begin with a
// comma.
std::string message_json(const std::string& channel, int id, std::int64_t seq, const std::string& content,
                         const std::string& extra = "", const std::string& author = "u2") {
    return R"({"id":")" + uuid_of(id) + R"(","channelId":")" + channel + R"(","channelSeq":)" +
           std::to_string(seq) + R"(,"authorId":")" + author + R"(","content":")" + content +
           R"(","clientMsgId":")" + uuid_of(1000 + id) + R"(","createdAt":"2026-01-02T03:04:05Z")" + extra +
           "}";
}

class ApplyEvents : public ::testing::Test {
protected:
    test::CloudWorld world;
    db::Pool pool = db::connect(test::fresh_database_url("cloud_channel_events"));
    App app;
    test::RecordedNotifications* notifier = nullptr;
    std::mutex mutex;
    std::vector<std::string> events;

    ApplyEvents() {
        world.sign_in(test::fresh_token("events", ORG), ORG, ME);
        auto owned = std::make_unique<test::RecordedNotifications>();
        // The app takes ownership of the notifier; this pointer is for reading and stays usable as
        // long as the app holds it.
        notifier = owned.get();
        app.set_notifier(std::move(owned));
        app.listen([this](const std::string& event, const nlohmann::ordered_json& payload) {
            std::lock_guard lock(mutex);
            // An event with a null payload is recorded by its name alone, any other as the name, a
            // space and the payload's JSON.
            events.push_back(payload.is_null() ? event : event + " " + payload.dump());
        });
        // The title "Plans" here and the peer "Ana" below are what the expected notifications
        // show.
        upsert_project_channel(pool, ORG,
                               decode_answer<CloudChannel>(R"({"id":")" + std::string(PROJECT) +
                                                           R"(","seq":1,"unread":0,"title":"Plans"})"));
        dm::upsert_channel(pool, ORG,
                           decode_answer<CloudChannel>(
                               R"({"id":")" + std::string(DM) +
                               R"(","seq":1,"unread":0,"peers":[{"workosUserId":"u2","name":"Ana"}]})"));
        // Presence and circles are cleared without naming an app or a pool, so this state is
        // shared by the whole process and could carry over from an earlier test.
        clear_presence();
        clear_circles();
    }
    // The hooks set by tests refer to local variables of those tests, so they must be gone before
    // another test applies an event.
    ~ApplyEvents() override { set_stream_hooks({}); }

    void apply(const std::string& data) { apply_event(app, pool, ORG, data); }
    std::vector<std::string> take_events() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    std::int64_t count(const std::string& sql) { return pool.acquire()->exec(sql).int64(0, 0); }
};

TEST_F(ApplyEvents, TheCursorMovesForEveryAppliedKindButPresenceAndRooms) {
    // The cases build on each other: the first sets the cursor to 7, and the ones marked "never"
    // expect to find that 7 untouched, even presence with its sequence of 9.
    struct Case {
        std::string name;
        std::string data;
        std::int64_t cursor;
    } cases[] = {
        {"an unknown kind moves it", frame("zzz", "null", 7), 7},
        {"presence never", frame("presence", R"({"userId":"u2","online":true})", 9), 7},
        {"circle never",
         frame("circle", R"({"channelId":")" + std::string(PROJECT) + R"(","active":false})", 9), 7},
        {"eventSeq 0 never", frame("turn", "null", 0), 7},
        {"a negative eventSeq never", frame("turn", "null", -4), 7},
        {"a lower seq overwrites", frame("turn", "null", 3), 3},
        {"a case-changed kind is unknown", frame("Presence", "null", 5), 5},
    };
    for (const Case& c : cases) {
        apply(c.data);
        EXPECT_EQ(last_event_seq(pool, ORG), c.cursor) << c.name;
    }
    // An event that fails to apply leaves the cursor.
    EXPECT_THROW(apply(frame("reaction", R"({"op":"add"})", 11)), std::exception);
    EXPECT_THROW(apply(R"({"kind":"turn","payload":null})"), std::exception);
    EXPECT_EQ(last_event_seq(pool, ORG), 5);
}

TEST_F(ApplyEvents, MessagesLandInTheirCacheAndAnnounceOnce) {
    apply(frame("message", message_json(DM, 1, 2, "hello"), 1, DM));
    // Notifies because the text mentions user_1, the signed-in user.
    apply(frame("message", message_json(PROJECT, 2, 2, "hi (mention:user_1)"), 2, PROJECT));
    // A replay of the same message updates its row and emits, but does not notify again.
    apply(frame("message", message_json(DM, 1, 2, "hello"), 3, DM));
    // Quiet messages: an edit, a transcript's and a live room's.
    apply(frame("message", message_json(DM, 3, 3, "x", R"(,"editedAt":"2026-01-02T03:05:00Z")"), 4, DM));
    apply(frame("message",
                message_json(PROJECT, 4, 3, "(mention:user_1)", R"(,"metadata":{"transcript":true})"), 5,
                PROJECT));
    // The circle member is null here, and its presence is enough to keep the message quiet.
    apply(frame("message", message_json(PROJECT, 5, 4, "(mention:user_1)", R"(,"metadata":{"circle":null})"),
                6, PROJECT));
    // Six frames give two notifications, although each of the six emits a change event.
    EXPECT_EQ(notifier->all(),
              (std::vector<std::string>{"New direct message: Ana", "You were mentioned: #Plans"}));
    EXPECT_EQ(take_events(),
              (std::vector<std::string>{"dm://changed", "channels://changed", "dm://changed", "dm://changed",
                                        "channels://changed", "channels://changed"}));
    // The replay shares the row of the first message, so the conversation holds messages 1 and 3.
    // Quiet messages are cached like others.
    EXPECT_EQ(dm::cached_messages(pool, DM).size(), 2u);
    EXPECT_EQ(cached_channel_messages(pool, PROJECT).size(), 3u);
}

TEST_F(ApplyEvents, AMessageOfAnUnknownChannelReadsEachListOnce) {
    world.cloud.script_channels("GET", "/channels?type=channel", {FakeResponse::json(200, "[]")});
    world.cloud.script_channels("GET", "/channels?type=dm", {FakeResponse::json(200, "[]")});
    apply(frame("message", message_json(UNKNOWN, 51, 2, "lost"), 4, UNKNOWN));
    // Both lists are read once, and neither knows the channel. The message is then dropped without
    // an event, yet the cursor moves on to 4.
    EXPECT_EQ(world.cloud.channel_targets(),
              (std::vector<std::string>{"GET /channels?type=channel", "GET /channels?type=dm"}));
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(last_event_seq(pool, ORG), 4);

    // Known after the refresh: cached as a direct message.
    world.cloud.script_channels(
        "GET", "/channels?type=dm",
        {FakeResponse::json(200, R"([{"id":")" + std::string(UNKNOWN) + R"(","seq":2,"unread":1}])")});
    apply(frame("message", message_json(UNKNOWN, 51, 2, "found"), 5, UNKNOWN));
    EXPECT_EQ(take_events(), std::vector<std::string>{"dm://changed"});
    EXPECT_EQ(dm::cached_messages(pool, UNKNOWN).size(), 1u);
    // The record has no peers, so the notification falls back to the words "Direct message".
    EXPECT_EQ(notifier->all(), std::vector<std::string>{"New direct message: Direct message"});
}

TEST_F(ApplyEvents, ReactionsAndDeletionsEmitByCacheMembership) {
    apply(frame("message", message_json(PROJECT, 1, 2, "a"), 1, PROJECT));
    apply(frame("message", message_json(PROJECT, 2, 3, "b"), 2, PROJECT));
    take_events();
    // Applies one reaction and returns how many the message has afterwards.
    auto reaction = [&](const std::string& op, int message, const std::optional<std::string>& channel) {
        apply(frame("reaction",
                    R"({"messageId":")" + uuid_of(message) + R"(","participantId":"u2","emoji":"+1","op":")" +
                        op + "\"}",
                    3, channel));
        return cached_reactions(pool, {uuid_of(message)}).size();
    };
    EXPECT_EQ(reaction("add", 1, std::string(PROJECT)), 1u);
    // Adding the same reaction again leaves one row.
    EXPECT_EQ(reaction("add", 1, std::string(PROJECT)), 1u);
    // The op is compared with its case: "Add" is not an add, and the stored reaction goes away.
    EXPECT_EQ(reaction("Add", 1, std::string(PROJECT)), 0u);
    EXPECT_EQ(reaction("add", 2, std::string(PROJECT)), 1u);
    // Without a channel id the reaction is still found by its message, but both change events go
    // out, which accounts for six events from five frames.
    EXPECT_EQ(reaction("remove", 2, std::nullopt), 0u);
    EXPECT_EQ(take_events(),
              (std::vector<std::string>{"channels://changed", "channels://changed", "channels://changed",
                                        "channels://changed", "channels://changed", "dm://changed"}));

    reaction("add", 2, std::string(PROJECT));
    // The frame names the conversation while the message sits in the project channel. Rows are
    // removed by message id, and the channel decides just which event is emitted.
    apply(frame("message_delete", R"({"ids":[")" + uuid_of(1) + R"("]})", 4, DM));
    EXPECT_EQ(cached_channel_messages(pool, PROJECT).size(), 1u);
    EXPECT_EQ(cached_reactions(pool, {uuid_of(2)}).size(), 1u);
    // An empty list deletes nothing but still announces, and the unknown channel brings out both
    // events.
    apply(frame("message_delete", R"({"ids":[]})", 5, UNKNOWN));
    EXPECT_EQ(cached_channel_messages(pool, PROJECT).size(), 1u);
    EXPECT_EQ(take_events(), (std::vector<std::string>{"channels://changed", "dm://changed",
                                                       "channels://changed", "dm://changed"}));
}

TEST_F(ApplyEvents, AChannelEventReconcilesEachWorkspaceOfTheOrganisation) {
    // The workos_org_id equals the organisation on the token, which is how the two workspaces
    // below are found.
    pool.acquire()->exec(
        "insert into organizations (id, workos_org_id, name) values ('a0000000-0000-4000-8000-000000000009', "
        "'org_A', 'A')");
    for (const char* id : {"a0000000-0000-4000-8000-000000000001", "a0000000-0000-4000-8000-000000000002"})
        pool.acquire()->exec(
            "insert into workspaces (id, name, root_path, organization_id) values ($1::uuid, $1, $1, "
            "'a0000000-0000-4000-8000-000000000009')",
            {db::param(id)});
    std::vector<std::string> reconciled;
    set_stream_hooks({.reconcile_project_channels = [&](const db::Pool&, const std::string& workspace) {
        reconciled.push_back(workspace);
        // The first call fails after it has been recorded. The count of two shows that the second
        // workspace still gets its turn.
        if (reconciled.size() == 1) throw Error("offline");
    }});
    apply(frame("channel", "null", 8));
    EXPECT_EQ(reconciled.size(), 2u);
    EXPECT_EQ(take_events(), (std::vector<std::string>{"dm://changed", "home://projects-changed"}));

    // Without an organisation on the token nothing is reconciled, and both events still go out.
    reconciled.clear();
    world.sign_in(test::fresh_token("no org"), std::nullopt, ME);
    apply(frame("channel", "null", 9));
    EXPECT_TRUE(reconciled.empty());
    EXPECT_EQ(take_events(), (std::vector<std::string>{"dm://changed", "home://projects-changed"}));
}

TEST_F(ApplyEvents, InboxStatesPassThroughAndTaskRunsReachTheirHandler) {
    apply(frame("inbox_state", R"({"z":1,"a":[1.5,"x",{"y":null,"b":true}],"m":"\u00e9"})", 1));
    EXPECT_EQ(take_events(),
              std::vector<std::string>{"inbox://state-changed " +
                                       std::string(R"({"z":1,"a":[1.5,"x",{"y":null,"b":true}],"m":"é"})")});

    std::atomic<int> runs = 0;
    std::string seen;
    set_stream_hooks({.on_task_run_event = [&](App&, const db::Pool&, const nlohmann::json& payload) {
        // Written before the counter goes up, so once the loop below sees the counter change, this
        // text is complete.
        seen = payload.dump();
        ++runs;
    }});
    apply(frame("task_run", R"({"runId":"r1"})", 2));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // apply may return before the handler has run, so the test polls for up to 20 seconds.
    while (runs == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen, R"({"runId":"r1"})");
}

}  // namespace apply_events_test
}  // namespace pelko::cloud_channels
