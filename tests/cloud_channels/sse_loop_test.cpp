/*
 * Runs the real stream loop in process against a scripted cloud and a manual clock, then checks
 * what it leaves behind: the requests sent, the waits asked of the clock, the stored event cursor,
 * the cached messages, the emitted events and the notifications. The fixture signs in, seeds one
 * project channel and one direct-message channel in a fresh database, and scripts the snapshot
 * endpoints. A test then scripts the answers of the event stream, declares how many of them will
 * be 2xx, and calls `run` for a number of passes, or `connect_once` for a single connection. The
 * declared number matters at teardown, where the fixture waits for that many snapshot tasks before
 * the app goes away.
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
#include "recorded_notifications.hpp"
#include "support/fake_cloud.hpp"
#include "support/pg.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace pelko::cloud_channels {
namespace sse_loop_test {

using namespace std::chrono_literals;
using test::FakeResponse;
using Waits = std::vector<std::chrono::milliseconds>;

constexpr const char* ORG = "org_A";
constexpr const char* OTHER_ORG_ID = "org_B";
constexpr const char* EVENTS = "/channels/events";
constexpr const char* PROJECT = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* DM = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A chunk need not be a whole frame: it may hold half of one or several. With `cut` the loop sees
// a failed connection and backs off, while a plain end after data reconnects without a wait.
FakeResponse events(std::vector<std::string> chunks, bool cut = false) {
    FakeResponse response;
    response.content_type = "text/event-stream";
    response.chunks = std::move(chunks);
    response.cut = cut;
    return response;
}

// The smallest event that moves the cursor: its payload is null, so a test can follow it through
// `last_event_seq` alone.
std::string turn(std::int64_t seq) {
    return R"(data: {"kind":"turn","payload":null,"eventSeq":)" + std::to_string(seq) + "}\n\n";
}

// Announced ids are remembered for the whole process, so these have a range of their own.
std::string message_id(int n) {
    // 36 characters of UUID and the terminator. `n` fills the last group, padded with zeros: 10
    // gives a text ending in 000000000010.
    char text[37];
    std::snprintf(text, sizeof text, "5c5c0000-0000-4000-8000-%012d", n);
    return text;
}

// The frame of a "message" event: message `n` of `channel` at `channel_seq` (none for a working
// agent reply), with `extra` keys appended to the message.
std::string message_frame(std::int64_t seq, const std::string& channel, int n,
                          std::optional<std::int64_t> channel_seq, const std::string& content,
                          const std::string& extra = "") {
    // `content` and `extra` are pasted in unescaped, so quotes in them must already form valid
    // JSON, and `extra` has to start with a comma. Passing the same `n` twice gives the same
    // message id, which is how the tests build duplicates and late arrivals.
    return R"(data: {"kind":"message","eventSeq":)" + std::to_string(seq) + R"(,"channelId":")" + channel +
           R"(","payload":{"id":")" + message_id(n) + R"(","channelId":")" + channel + R"(","channelSeq":)" +
           (channel_seq ? std::to_string(*channel_seq) : "null") + R"(,"authorId":"u2","content":")" +
           content + R"(","clientMsgId":")" + message_id(n) + R"(","createdAt":"2026-01-02T03:04:05Z")" +
           extra + "}}\n\n";
}

// Holds what a stream test needs for its whole run. `mutex` guards `emitted` between the app's
// listener and `count_emitted`.
class StreamLoop : public ::testing::Test {
protected:
    test::CloudWorld world;
    // A database of its own gives the test a cursor of 0, which is why first connections ask with
    // after=0.
    db::Pool pool = db::connect(test::fresh_database_url("cloud_channel_stream"));
    App app;
    // Installed by `run` for the length of the loop; the loop's pauses are then read back from
    // `waits()`.
    std::shared_ptr<clock::ManualClock> fake = std::make_shared<clock::ManualClock>();
    std::mutex mutex;
    std::vector<std::string> emitted;
    // Not owned: the app holds the object once `set_notifier` has taken it.
    test::RecordedNotifications* notifier = nullptr;

    StreamLoop() {
        world.sign_in(test::fresh_token("stream", ORG), ORG);
        auto owned = std::make_unique<test::RecordedNotifications>();
        // The pointer is taken before the move, since `owned` is null afterwards.
        notifier = owned.get();
        app.set_notifier(std::move(owned));
        // The title "Plans" here and the peer name "Ana" below are what the expected notification
        // texts contain, so changing them changes those expectations.
        upsert_project_channel(pool, ORG,
                               decode_answer<CloudChannel>(R"({"id":")" + std::string(PROJECT) +
                                                           R"(","seq":1,"unread":0,"title":"Plans"})"));
        dm::upsert_channel(pool, ORG,
                           decode_answer<CloudChannel>(
                               R"({"id":")" + std::string(DM) +
                               R"(","seq":1,"unread":0,"peers":[{"workosUserId":"u2","name":"Ana"}]})"));
        // These two answers serve the snapshot tasks that a 2xx stream connection starts. The
        // destructor counts requests to the second one.
        world.cloud.script_channels("GET", "/channels/presence",
                                    {FakeResponse::json(200, R"({"online":[]})")});
        world.cloud.script_channels("GET", "/circles/active", {FakeResponse::json(200, "[]")});
        app.listen([this](const std::string& event, const nlohmann::ordered_json&) {
            std::lock_guard lock(mutex);
            emitted.push_back(event);
        });
        // Presence and circles are reached without the app or the pool, so their state outlives a
        // fixture and would leak in from the test before.
        clear_presence();
        clear_circles();
    }
    // The snapshot tasks of the connections answered 2xx hold the app: they are awaited.
    ~StreamLoop() override {
        // Real time, not the manual clock. A declared count that is too high costs the full 20 s
        // here; one that is too low lets the app be destroyed while a task still uses it.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (world.cloud.http().count("GET", "/circles/active") < answered_ &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // The count shows that the request came in, not that its task is done with the answer;
        // this pause leaves time for that.
        std::this_thread::sleep_for(50ms);
    }

    // Runs the loop for `passes` connection attempts; `each` sees the pass number first.
    std::string run(int passes, const std::function<void(int)>& each = {}) {
        clock::Scoped scoped(fake);
        int pass = 0;
        testing::internal::CaptureStdout();
        // The predicate is asked before each pass and once more to stop the loop: run(7) calls
        // `each` with 0 to 7, so a test can also observe what the last pass left. A signed-out
        // pass counts although it connects to nothing.
        sse_loop(app, pool, StreamTiming{}, [&] {
            if (each) each(pass);
            return pass++ < passes;
        });
        // Log text still in the stdio buffer has to be written out before the capture is read.
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    std::vector<test::RecordedRequest> streams() { return world.cloud.http().requests("GET", EVENTS); }
    // Counts stream answers with a 2xx status over the whole test, including those that later go
    // stale, are cut or send nothing. A 401 or 503 does not count.
    void expect_answered(std::size_t count) { answered_ = count; }
    // Gives `presence_online()` a value, so that a test can see the loop clear it.
    void know_presence() {
        SseData event;
        event.kind = "presence";
        event.payload = nlohmann::json{{"userId", "u2"}, {"online", true}};
        apply_presence_frame(event);
    }
    int count_emitted(const std::string& event) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(emitted.begin(), emitted.end(), event));
    }

private:
    // Zero suits a test without a successful connection: the destructor's loop then ends at once.
    std::size_t answered_ = 0;
};

TEST_F(StreamLoop, FailuresBackOffToAMinuteAndClearFromTheSecondOn) {
    world.cloud.script_channels("GET", EVENTS, {FakeResponse::json(503, "{}")});
    know_presence();
    std::vector<bool> known;
    const std::string logged = run(7, [&](int) { known.push_back(presence_online().has_value()); });
    // The wait doubles from 2 s; after 32 s it would be 64 s and is held at 60 s.
    EXPECT_EQ(fake->waits(), (Waits{2s, 4s, 8s, 16s, 32s, 60s, 60s}));
    // Eight entries for seven passes. Presence is still known after the first failure (index 1)
    // and gone after the second (index 2), so one short drop does not blank it. The single emitted
    // event shows that the later failures do not announce the clearing again.
    EXPECT_EQ(known, (std::vector<bool>{true, true, false, false, false, false, false, false}));
    EXPECT_EQ(count_emitted("presence://changed"), 1);
    EXPECT_NE(logged.find("cloud_channels: sse disconnected (sse connect returned 503 Service Unavailable); "
                          "retrying in 2s"),
              std::string::npos);
    EXPECT_NE(logged.find("retrying in 60s"), std::string::npos);
    ASSERT_EQ(streams().size(), 7u);
    EXPECT_EQ(streams()[0].query, "after=0&presence=1");
    EXPECT_EQ(streams()[0].header("accept"), "text/event-stream");
}

TEST_F(StreamLoop, ARefusalRefreshesTheTokenOnceAndWaitsTwoSeconds) {
    // Signing in again replaces the fixture's fresh token with an expired one.
    world.sign_in(test::expired_token("old", ORG), ORG);
    world.set_refreshed_token(test::fresh_token("new", ORG));
    world.cloud.script_channels("GET", EVENTS, {FakeResponse::json(401, "{}"), events({turn(1)})});
    // The 401 starts no snapshot tasks, so one answer is awaited although two connections are
    // made.
    expect_answered(1);
    run(2);
    EXPECT_EQ(world.refresh_grants(), 1u);
    // The refusal costs the first backoff step; the second connection delivers data and ends
    // without adding a wait.
    EXPECT_EQ(fake->waits(), Waits{2s});
}

TEST_F(StreamLoop, AnEndAfterDataReconnectsAtOnceAndAnEmptyAnswerBacksOff) {
    world.cloud.script_channels("GET", EVENTS, {events({turn(5)}), events({}), events({})});
    expect_answered(3);
    const std::string logged = run(3);
    // The end after turn(5) adds no wait. The two empty answers count as failures in a row, 2 s
    // and then 4 s, although their status is 200.
    EXPECT_EQ(fake->waits(), (Waits{2s, 4s}));
    std::vector<std::string> queries;
    for (const auto& request : streams()) queries.push_back(request.query);
    EXPECT_EQ(queries,
              (std::vector<std::string>{"after=0&presence=1", "after=5&presence=1", "after=5&presence=1"}));
    EXPECT_NE(logged.find("sse stream ended before sending anything"), std::string::npos);
}

TEST_F(StreamLoop, SignedOutItClearsWaitsAndAsksNothing) {
    world.sign_out();
    know_presence();
    run(3);
    // The signed-out pause stays at 15 s instead of doubling, and presence is cleared and
    // announced once over the three passes.
    EXPECT_EQ(fake->waits(), (Waits{15s, 15s, 15s}));
    EXPECT_TRUE(streams().empty());
    EXPECT_FALSE(presence_online());
    EXPECT_EQ(count_emitted("presence://changed"), 1);
}

TEST_F(StreamLoop, AnOrganisationSwitchReopensTheStreamForTheOther) {
    const std::string other_token = test::fresh_token("other", OTHER_ORG_ID);
    FakeResponse first;
    first.content_type = "text/event-stream";
    // The gap gives the loop time to apply turn(3) before the next step switches the organisation;
    // without it the cursor expected to be 3 could still be 0.
    first.chunk_delay = 50ms;
    // `step` lives in the lambda and counts its calls: the first sends an event, the second
    // switches and sends another, the third ends the answer.
    first.stream = [&, step = 0]() mutable -> std::optional<std::string> {
        ++step;
        if (step == 1) return turn(3);
        if (step == 2) {
            // Switched while the stream is open: the chunk after it is not applied.
            world.sign_in(other_token, OTHER_ORG_ID);
            return turn(4);
        }
        return std::nullopt;
    };
    world.cloud.script_channels("GET", EVENTS, {first, events({turn(9)})});
    // The other organisation has a cursor of its own, so the second connection must ask after 20
    // and not after 3.
    set_last_event_seq(pool, OTHER_ORG_ID, 20);
    know_presence();
    expect_answered(2);
    run(2);
    EXPECT_TRUE(fake->waits().empty());
    ASSERT_EQ(streams().size(), 2u);
    EXPECT_EQ(streams()[1].bearer(), other_token);
    EXPECT_EQ(streams()[1].query, "after=20&presence=1");
    // turn(4) arrived after the switch and left no trace under either organisation. The other
    // cursor goes from 20 down to 9, because the stored value is that of the last applied event,
    // not the highest.
    EXPECT_EQ(last_event_seq(pool, ORG), 3);
    EXPECT_EQ(last_event_seq(pool, OTHER_ORG_ID), 9);
    EXPECT_EQ(count_emitted("presence://changed") >= 1, true);
}

TEST_F(StreamLoop, QuietConnectionsGoStaleUnlessKeptAlive) {
    const std::string token = test::fresh_token("stream", ORG);
    const auto generation = auth::ACTIVE_ORG_GENERATION.load();
    FakeResponse quiet = events({": hello\n\n", turn(1)});
    // Far longer than the 400 ms idle limit passed below, so the connection is given up between
    // chunks.
    quiet.chunk_delay = 3s;
    FakeResponse alive = events({": k\n\n", ": k\n\n", ": k\n\n", ": k\n\n", "event: ping\n\n", turn(2)});
    // Six chunks 100 ms apart last longer in total than the 400 ms limit. The connection survives
    // only if comments and the event-only ping restart the idle time as data does.
    alive.chunk_delay = 100ms;
    world.cloud.script_channels("GET", EVENTS, {quiet, alive});
    expect_answered(2);
    try {
        connect_once(app, pool, ORG, token, generation, 400ms);
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "sse idle timeout, connection is stale");
    }
    connect_once(app, pool, ORG, token, generation, 400ms);
    EXPECT_EQ(last_event_seq(pool, ORG), 2);
}

TEST_F(StreamLoop, ABadFrameIsLoggedAndTheNextApplied) {
    // Both frames come in one chunk. The first is well framed but its text is not JSON, so it
    // fails when applied and must not take the connection or the next frame with it.
    world.cloud.script_channels("GET", EVENTS, {events({"data: {bad\n\n" + turn(6)})});
    expect_answered(1);
    testing::internal::CaptureStdout();
    connect_once(app, pool, ORG, test::fresh_token("stream", ORG), auth::ACTIVE_ORG_GENERATION.load(), 90s);
    std::fflush(stdout);
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find("cloud_channels: apply event failed: "), std::string::npos) << logged;
    EXPECT_EQ(last_event_seq(pool, ORG), 6);
}

TEST_F(StreamLoop, ACutStreamDropsItsHalfFrameAndResumesAfterTheLastApplied) {
    // The cut falls inside the second event, in the middle of its "ü"; the server sends that event
    // again on the next connection.
    const std::string resent = message_frame(8, DM, 2, 3, "über");
    // "ü" is two bytes in UTF-8; `find` gives the first, and the added 1 keeps that byte and
    // leaves out the second.
    const std::size_t cut_at = resent.find("ü") + 1;
    world.cloud.script_channels(
        "GET", EVENTS,
        {events({message_frame(7, DM, 1, 2, "first"), resent.substr(0, cut_at)}, true), events({resent})});
    expect_answered(2);
    run(2);
    ASSERT_EQ(streams().size(), 2u);
    // The half frame did not move the cursor, so event 8 is asked for again.
    EXPECT_EQ(streams()[1].query, "after=7&presence=1");
    EXPECT_EQ(fake->waits(), Waits{2s});
    EXPECT_EQ(last_event_seq(pool, ORG), 8);
    const std::vector<DmMessage> cached = dm::cached_messages(pool, DM);
    ASSERT_EQ(cached.size(), 2u);
    // The stray first byte of the cut connection was not carried over into the new one. The two
    // notifications below likewise show that the half frame announced nothing.
    EXPECT_EQ(cached[1].content, "über");
    EXPECT_EQ(notifier->all(),
              (std::vector<std::string>{"New direct message: Ana", "New direct message: Ana"}));
}

// What the cache and the notifications hold after a whole scripted answer, one table: each row
// is one stream answer and what it leaves.
TEST_F(StreamLoop, RepeatedAndLateArrivalsLeaveTheNewestStateOnce) {
    const std::string edited = R"(,"editedAt":"2026-01-03T00:00:00Z")";
    // Left open inside the string on purpose: the rows close it by appending working" or done".
    const std::string agent = R"(,"authorType":"agent","state":")";
    struct Case {
        std::string name;
        std::string body;
        std::string channel;
        std::string contents;  // "content:state:editedAt " of each cached row
        std::vector<std::string> shown;
    } cases[] = {
        {"a duplicated event",
         message_frame(1, DM, 10, 2, "twice") + message_frame(2, DM, 10, 2, "twice"),
         DM,
         "twice:sent:- ",
         {"New direct message: Ana"}},
        {"an edit before its original, in a direct message",
         message_frame(3, DM, 11, 3, "edited", edited) + message_frame(4, DM, 11, 3, "original"),
         DM,
         "twice:sent:- edited:sent:2026-01-03T00:00:00Z ",
         // The edit is quiet; the late original is the message's first announcement.
         {"New direct message: Ana"}},
        {"an edit before its original, in a project channel",
         message_frame(5, PROJECT, 12, 2, "edited", edited) + message_frame(6, PROJECT, 12, 2, "original"),
         PROJECT,
         "edited:sent:2026-01-03T00:00:00Z ",
         {}},
        {"a working echo after the finished reply",
         message_frame(7, PROJECT, 13, std::nullopt, "thinking", agent + "working\"") +
             message_frame(8, PROJECT, 13, 3, "the answer (mention:user_1)", agent + "done\"") +
             message_frame(9, PROJECT, 13, std::nullopt, "thinking", agent + "working\""),
         PROJECT,
         "edited:sent:2026-01-03T00:00:00Z the answer (mention:user_1):done:- ",
         {"You were mentioned: #Plans"}},
    };
    std::size_t answered = 0;
    for (const Case& c : cases) {
        world.cloud.script_channels("GET", EVENTS, {events({c.body})});
        // Cumulative, because the destructor compares it with the requests of the whole test.
        expect_answered(++answered);
        // The notifier keeps the texts of earlier rows; the part after this position belongs to
        // this row.
        const std::size_t shown_before = notifier->all().size();
        run(1);
        std::string contents;
        if (c.channel == DM) {
            for (const DmMessage& row : dm::cached_messages(pool, DM))
                contents += row.content + ":" + row.state + ":" + row.edited_at.value_or("-") + " ";
        } else {
            for (const ChannelMessage& row : cached_channel_messages(pool, PROJECT))
                contents += row.content + ":" + row.state + ":" + row.edited_at.value_or("-") + " ";
        }
        EXPECT_EQ(contents, c.contents) << c.name;
        const std::vector<std::string> shown = notifier->all();
        EXPECT_EQ(
            std::vector<std::string>(shown.begin() + static_cast<std::ptrdiff_t>(shown_before), shown.end()),
            c.shown)
            << c.name;
    }
    // The last frame, a late working echo, changes nothing in the cache but still moves the
    // cursor.
    EXPECT_EQ(last_event_seq(pool, ORG), 9);
}

TEST_F(StreamLoop, ABurstOfFiveThousandMessagesInOneAnswerIsAppliedInOrder) {
    constexpr int BURST = 5'000;
    std::string body;
    // Message i has channelSeq i + 1, since the seeded channel already stands at 1.
    for (int i = 1; i <= BURST; ++i)
        body += message_frame(i, PROJECT, 100 + i, i + 1, "n" + std::to_string(i));
    // Handed over in slices that cut frames anywhere, as the network does.
    FakeResponse answer;
    answer.content_type = "text/event-stream";
    // The lambda owns the text and its read position. The slice size divides no frame evenly by
    // design of the data, so cuts wander through the frames.
    answer.stream = [body, at = std::size_t{0}]() mutable -> std::optional<std::string> {
        if (at >= body.size()) return std::nullopt;
        std::string slice = body.substr(at, 4093);
        at += slice.size();
        return slice;
    };
    world.cloud.script_channels("GET", EVENTS, {answer});
    expect_answered(1);
    run(1);
    // Every frame stores its seq as the cursor, lower ones too: the last applied was the last sent.
    EXPECT_EQ(last_event_seq(pool, ORG), BURST);
    const std::vector<ChannelMessage> cached = cached_channel_messages(pool, PROJECT);
    ASSERT_EQ(cached.size(), static_cast<std::size_t>(BURST));
    for (int i = 0; i < BURST; ++i) {
        ASSERT_EQ(cached[static_cast<std::size_t>(i)].content, "n" + std::to_string(i + 1)) << i;
    }
    // One event for each message: changes are not merged, even in a burst.
    EXPECT_EQ(count_emitted("channels://changed"), BURST);
}

// One frame past the size bound, among a thousand: it is skipped with a warning, the frames after it
// are applied, and after a cut the next connection resumes after the last of them, not before it.
TEST_F(StreamLoop, AFrameBeyondTheBoundIsSkippedAndTheStreamGoesOnPastIt) {
    constexpr int FRAMES = 1'000;
    // The oversized frame lies before the cut, with frames 951 to 960 between them. These show
    // that reading goes on, and the next query tells 960 from 949, where a reader stuck at the
    // skipped frame would resume.
    constexpr int BIG = 950;
    constexpr int CUT_AFTER = 960;
    std::string first, second;
    for (int i = 1; i <= FRAMES; ++i) {
        // The content alone is 1 MiB over the bound, so the frame is too large whatever its other
        // keys add.
        const std::string content =
            i == BIG ? std::string(MAX_EVENT_FRAME_TEXT + 1024 * 1024, 'x') : "n" + std::to_string(i);
        (i <= CUT_AFTER ? first : second) += message_frame(i, PROJECT, 100 + i, i + 1, content);
    }
    // Slices of 16 KiB spread the oversized frame over hundreds of chunks. With `cut` the
    // connection fails after the whole body has been handed over.
    auto sliced = [](std::string body, bool cut) {
        FakeResponse answer;
        answer.content_type = "text/event-stream";
        answer.cut = cut;
        answer.stream = [body = std::move(body),
                         at = std::size_t{0}]() mutable -> std::optional<std::string> {
            if (at >= body.size()) return std::nullopt;
            std::string slice = body.substr(at, 16 * 1024);
            at += slice.size();
            return slice;
        };
        return answer;
    };
    world.cloud.script_channels("GET", EVENTS, {sliced(first, true), sliced(second, false)});
    expect_answered(2);
    const std::string logged = run(2);
    EXPECT_NE(logged.find("cloud_channels: sse frame exceeds 8 MiB, skipped (eventSeq 950)"),
              std::string::npos)
        << logged.substr(0, 2000);
    ASSERT_EQ(streams().size(), 2u);
    EXPECT_EQ(streams()[1].query, "after=" + std::to_string(CUT_AFTER) + "&presence=1");
    EXPECT_EQ(last_event_seq(pool, ORG), FRAMES);
    const std::vector<ChannelMessage> cached = cached_channel_messages(pool, PROJECT);
    ASSERT_EQ(cached.size(), static_cast<std::size_t>(FRAMES - 1));
    // Index 948 holds n949 and index 949 holds n951: one message is absent and its neighbours are
    // next to each other.
    EXPECT_EQ(cached[BIG - 2].content, "n" + std::to_string(BIG - 1));
    EXPECT_EQ(cached[BIG - 1].content, "n" + std::to_string(BIG + 1));
    EXPECT_EQ(cached.back().content, "n" + std::to_string(FRAMES));
}

}  // namespace sse_loop_test
}  // namespace pelko::cloud_channels
