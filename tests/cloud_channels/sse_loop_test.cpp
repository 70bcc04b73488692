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
#include "util/clock.hpp"
#include "util/error.hpp"

namespace pelko::cloud_channels {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using Waits = std::vector<std::chrono::milliseconds>;

constexpr const char* ORG = "org_A";
constexpr const char* OTHER_ORG_ID = "org_B";
constexpr const char* EVENTS = "/channels/events";

FakeResponse events(std::vector<std::string> chunks, bool cut = false) {
    FakeResponse response;
    response.content_type = "text/event-stream";
    response.chunks = std::move(chunks);
    response.cut = cut;
    return response;
}

std::string turn(std::int64_t seq) {
    return R"(data: {"kind":"turn","payload":null,"eventSeq":)" + std::to_string(seq) + "}\n\n";
}

class StreamLoop : public ::testing::Test {
protected:
    test::CloudWorld world;
    db::Pool pool = db::connect(test::fresh_database_url("cloud_channel_stream"));
    App app;
    std::shared_ptr<clock::ManualClock> fake = std::make_shared<clock::ManualClock>();
    std::mutex mutex;
    std::vector<std::string> emitted;

    StreamLoop() {
        world.sign_in(test::fresh_token("stream", ORG), ORG);
        world.cloud.script_channels("GET", "/channels/presence",
                                    {FakeResponse::json(200, R"({"online":[]})")});
        world.cloud.script_channels("GET", "/circles/active", {FakeResponse::json(200, "[]")});
        app.listen([this](const std::string& event, const nlohmann::ordered_json&) {
            std::lock_guard lock(mutex);
            emitted.push_back(event);
        });
        clear_presence();
        clear_circles();
    }
    // The snapshot tasks of the connections answered 2xx hold the app: they are awaited.
    ~StreamLoop() override {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (world.cloud.http().count("GET", "/circles/active") < answered_ &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(50ms);
    }

    // Runs the loop for `passes` connection attempts; `each` sees the pass number first.
    std::string run(int passes, const std::function<void(int)>& each = {}) {
        clock::Scoped scoped(fake);
        int pass = 0;
        testing::internal::CaptureStdout();
        sse_loop(app, pool, StreamTiming{}, [&] {
            if (each) each(pass);
            return pass++ < passes;
        });
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    std::vector<test::RecordedRequest> streams() { return world.cloud.http().requests("GET", EVENTS); }
    void expect_answered(std::size_t count) { answered_ = count; }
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
    std::size_t answered_ = 0;
};

TEST_F(StreamLoop, FailuresBackOffToAMinuteAndClearFromTheSecondOn) {
    world.cloud.script_channels("GET", EVENTS, {FakeResponse::json(503, "{}")});
    know_presence();
    std::vector<bool> known;
    const std::string logged = run(7, [&](int) { known.push_back(presence_online().has_value()); });
    EXPECT_EQ(fake->waits(), (Waits{2s, 4s, 8s, 16s, 32s, 60s, 60s}));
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
    world.sign_in(test::expired_token("old", ORG), ORG);
    world.set_refreshed_token(test::fresh_token("new", ORG));
    world.cloud.script_channels("GET", EVENTS, {FakeResponse::json(401, "{}"), events({turn(1)})});
    expect_answered(1);
    run(2);
    EXPECT_EQ(world.refresh_grants(), 1u);
    EXPECT_EQ(fake->waits(), Waits{2s});
}

TEST_F(StreamLoop, AnEndAfterDataReconnectsAtOnceAndAnEmptyAnswerBacksOff) {
    world.cloud.script_channels(
        "GET", EVENTS, {events({turn(5)}), FakeResponse::json(200, ""), FakeResponse::json(200, "")});
    expect_answered(3);
    const std::string logged = run(3);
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
    EXPECT_EQ(fake->waits(), (Waits{15s, 15s, 15s}));
    EXPECT_TRUE(streams().empty());
    EXPECT_FALSE(presence_online());
    EXPECT_EQ(count_emitted("presence://changed"), 1);
}

TEST_F(StreamLoop, AnOrganisationSwitchReopensTheStreamForTheOther) {
    const std::string other_token = test::fresh_token("other", OTHER_ORG_ID);
    FakeResponse first;
    first.content_type = "text/event-stream";
    first.chunk_delay = 50ms;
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
    set_last_event_seq(pool, OTHER_ORG_ID, 20);
    know_presence();
    expect_answered(2);
    run(2);
    EXPECT_TRUE(fake->waits().empty());
    ASSERT_EQ(streams().size(), 2u);
    EXPECT_EQ(streams()[1].bearer(), other_token);
    EXPECT_EQ(streams()[1].query, "after=20&presence=1");
    EXPECT_EQ(last_event_seq(pool, ORG), 3);
    EXPECT_EQ(last_event_seq(pool, OTHER_ORG_ID), 9);
    EXPECT_EQ(count_emitted("presence://changed") >= 1, true);
}

TEST_F(StreamLoop, QuietConnectionsGoStaleUnlessKeptAlive) {
    const std::string token = test::fresh_token("stream", ORG);
    const auto generation = auth::ACTIVE_ORG_GENERATION.load();
    FakeResponse quiet = events({": hello\n\n", turn(1)});
    quiet.chunk_delay = 3s;
    FakeResponse alive = events({": k\n\n", ": k\n\n", ": k\n\n", ": k\n\n", "event: ping\n\n", turn(2)});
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
    world.cloud.script_channels(
        "GET", EVENTS, {events({turn(7), "data: {\"kind\":\"turn\",\"pay"}, true), events({turn(8)})});
    expect_answered(2);
    run(2);
    ASSERT_EQ(streams().size(), 2u);
    EXPECT_EQ(streams()[1].query, "after=7&presence=1");
    EXPECT_EQ(fake->waits(), Waits{2s});
    EXPECT_EQ(last_event_seq(pool, ORG), 8);
}

}  // namespace
}  // namespace pelko::cloud_channels
