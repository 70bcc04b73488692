/*
 * Follows announcements of changed projects from raw stream chunks to messages for the scheduler.
 * The framing tests feed RepoEventReader and parse_repo_event directly. The fixture tests let
 * repo_events_once read a prepared answer from a fake cloud, then take the resulting RemoteChanged
 * messages from the sync channel or compare the message of the Error it throws. The tests of
 * repo_events_loop run on a manual clock that records the waits, so the delays between connections
 * are checked exactly and cost no real time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/hostile_http.hpp"
#include "sync/sync.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace pelko::sync {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

// The two ids differ only in their last digit, so a mix-up between them shows in the comparisons.
const std::string A = "0f0e0d0c-0b0a-4000-8000-00000000000a";
const std::string B = "0f0e0d0c-0b0a-4000-8000-00000000000b";

// One reader takes all the chunks in turn, so an unfinished line or frame carries over from one
// chunk to the next. The ids are joined in the order their frames were completed. Without a list
// to log to, the reader's lines are dropped.
Ids feed_all(const std::vector<std::string>& chunks, std::vector<std::string>* logged = nullptr) {
    RepoEventReader reader([logged](const std::string& line) {
        if (logged) logged->push_back(line);
    });
    Ids ids;
    for (const std::string& chunk : chunks) {
        for (std::string& id : reader.feed(chunk)) ids.push_back(std::move(id));
    }
    return ids;
}

// Both payload forms appear: an object with a projectId, and a plain array of ids. A frame counts
// only once its blank line has arrived, so complete JSON followed by a single line end gives no
// id. Data split over two lines is read as one text, and the two bytes of one UTF-8 character may
// arrive in different chunks.
TEST(RepoEventFraming, FramesAreCutAtBlankLinesWhateverTheChunks) {
    const std::string a = R"({"projectId":")" + A + R"("})";
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        Ids ids;
    } cases[] = {
        {"two in one chunk", {"data: " + a + "\n\ndata: [\"" + B + "\"]\n\n"}, {A, B}},
        {"one over three chunks", {"data: {\"proj", "ectId\":\"" + A + "\"}\n", "\n"}, {A}},
        {"no blank line yet", {"data: " + a + "\n"}, {}},
        {"CR LF", {"event: repo\r\ndata: " + a + "\r\n\r\n"}, {A}},
        {"data split over lines", {"data: {\n", "data:   \"projectId\": \"" + A + "\" }\n\n"}, {A}},
        {"split character", {"data: {\"note\":\"\xC3", "\xA9\",\"projectId\":\"" + A + "\"}\n\n"}, {A}},
        {"comment and event name only", {": keep-alive\n\nevent: ping\n\n"}, {}},
        {"other keys", {"id: 7\ndata: {\"projectId\":\"" + B + "\",\"head\":\"abc\"}\n\n"}, {B}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> logged;
        EXPECT_EQ(feed_all(c.chunks, &logged), c.ids);
        // Comments, bare event names and extra keys are normal traffic: they yield no id, or only
        // the expected one, and must not be logged as unreadable.
        EXPECT_TRUE(logged.empty()) << (logged.empty() ? "" : logged[0]);
    }
}

TEST(RepoEventFraming, UnreadableDataIsCountedAndTheTwentiethEndsTheConnection) {
    struct Case {
        std::string data;
        std::string error;
    } bad[] = {
        {R"({"other":1})", "missing field `projectId`"},
        {R"({"projectId":")" + A + R"(","projectId":")" + A + R"("})", "duplicate field `projectId`"},
        {R"({"projectId":"nope"})", "invalid value: string \"nope\", expected UUID"},
        {R"({"projectId":5})", "invalid type: integer `5`, expected UUID"},
    };
    // Each text must be refused with its own reason, because that reason appears in the log line
    // checked further down. A repeated key is an error even when both values agree.
    for (const Case& c : bad) {
        SCOPED_TRACE(c.data);
        try {
            parse_repo_event(c.data);
            ADD_FAILURE() << "read";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }

    std::vector<std::string> logged;
    RepoEventReader reader([&](const std::string& line) { logged.push_back(line); });
    // Runs 19 times, one short of the limit. Each bad frame is followed by a good one, so the
    // count is shown to run over the whole connection and not to start again after a readable
    // frame.
    for (int i = 1; i < 20; ++i) {
        EXPECT_TRUE(reader.feed("data: {\"x\":1}\n\n").empty());
        EXPECT_EQ(reader.feed("data: [\"" + A + "\"]\n\n"), Ids{A}) << "good frames still count in between";
    }
    // Of the 19 bad frames only the first three are logged, so a broken server can't flood the
    // log.
    EXPECT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0], "sync: repo event ignored (missing field `projectId`): {\"x\":1}");
    try {
        reader.feed("data: {\"x\":1}\n\n");
        ADD_FAILURE() << "the twentieth frame did not end the connection";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "repo events: too many unparseable frames");
    }
}

// The fake cloud's "/git/events" route and the channel into a scheduler that is not running.
class RepoEvents : public ::testing::Test {
protected:
    // The channel is installed through free functions and so isn't tied to one fixture object.
    // Removing it first means a test starts with its own receiver, whatever ran before.
    void SetUp() override {
        uninstall_sync_channel();
        receiver = install_sync_channel();
    }
    void TearDown() override { uninstall_sync_channel(); }

    // A wait of zero takes only what is already queued, so this must be called after the
    // connection under test has ended. It also empties the channel.
    std::vector<SyncMsg> drain() {
        std::vector<SyncMsg> messages;
        while (std::optional<SyncMsg> message = receiver->recv_for(0ms))
            messages.push_back(std::move(*message));
        return messages;
    }

    // The charset parameter is there on purpose: the answer must be recognised as an event stream
    // with it.
    static test::FakeResponse stream(std::vector<std::string> chunks) {
        test::FakeResponse response;
        response.content_type = "text/event-stream; charset=utf-8";
        response.chunks = std::move(chunks);
        return response;
    }

    test::CloudWorld world;
    std::optional<SyncReceiver> receiver;
};

TEST_F(RepoEvents, AnnouncementsBecomeRemoteChangesUntilTheServerEndsTheStream) {
    world.cloud.http().on(
        "GET", "/git/events",
        stream({": hi\n\n", "data: {\"projectId\":\"" + A + "\"}\n\n", "data: [\"" + B + "\"]\n\n"}));

    repo_events_once("tok");

    // The opening comment frame yields no message, and the others keep the order of the stream.
    // That repo_events_once returned without throwing shows that an end made by the server is no
    // error.
    EXPECT_EQ(drain(),
              (std::vector<SyncMsg>{RemoteChanged{A, "repo-event"}, RemoteChanged{B, "repo-event"}}));
    std::vector<test::RecordedRequest> requests = world.cloud.http().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().bearer(), "tok");
    EXPECT_EQ(requests.back().header("accept"), "text/event-stream");
}

TEST_F(RepoEvents, RefusedForeignOrEndlessAnswersEndTheConnectionEarlyWithTheirReason) {
    // A refused or foreign answer ends at its head; a frame without end once it outgrows the bound.
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    test::FakeResponse endless_frame = stream({});
    // The filler holds no line end and the callback never signals an end, so the frame stays open
    // for good. One piece is 65536 bytes plus 6 for "data: ", 65542 in all, which is already over
    // the bound.
    endless_frame.stream = [sent, filler = "data: " + std::string(64 * 1024, 'x')]() {
        sent->fetch_add(filler.size());
        return std::optional<std::string>(filler);
    };
    // The last two answers offer 1ull << 30 bytes, or 1 GiB, while the loop below allows fewer
    // than 16 MiB to be sent. Reading such a body to its end would therefore fail even if the
    // message were right. Where the status is bad, it is reported instead of the content type.
    struct Case {
        test::FakeResponse response;
        std::string error;
    } cases[] = {
        {test::FakeResponse::json(401, "{}"), "unauthorized"},
        {test::FakeResponse::json(503, "{}"), "repo events connect returned 503 Service Unavailable"},
        {test::FakeResponse::json(200, "{}"),
         "repo events: not an event-stream (content-type application/json)"},
        {endless_frame, "repo events: a frame is longer than 65536 bytes"},
        {test::oversized_answer(503, 1ull << 30, sent),
         "repo events connect returned 503 Service Unavailable"},
        {test::oversized_answer(200, 1ull << 30, sent),
         "repo events: not an event-stream (content-type application/json)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        *sent = 0;
        world.cloud.http().on("GET", "/git/events", c.response);
        try {
            repo_events_once("tok");
            ADD_FAILURE() << "ended cleanly";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.error);
        }
        // What the server got into the socket's buffers before the client hung up.
        EXPECT_LT(sent->load(), 16u << 20);
    }
}

TEST_F(RepoEvents, ASilentStreamIsDroppedAsStale) {
    test::FakeResponse response = stream({": hi\n\n", ": late\n\n"});
    // The second chunk comes three seconds after the first, while the reader tolerates only one
    // second of silence, so the connection has to end before that chunk arrives.
    response.chunk_delay = 3s;
    world.cloud.http().on("GET", "/git/events", response);
    RepoEventsTiming timing;
    timing.idle = 1s;
    try {
        repo_events_once("tok", timing);
        ADD_FAILURE() << "ended cleanly";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "repo events: idle timeout, connection is stale");
    }
}

TEST_F(RepoEvents, EachRefusalRefreshesOnceAndTheWaitsDoubleToAMinute) {
    world.cloud.http().on("GET", "/git/events", test::FakeResponse::json(401, "{}"));
    // Expired tokens, so that each forced renewal really goes to the identity provider.
    world.sign_in(test::expired_token("old"));
    world.set_refreshed_token(test::expired_token("new"));
    auto fake = std::make_shared<clock::ManualClock>();
    // While this is in scope the fake clock stands in for the real one, so the loop's waits of
    // more than three minutes in total pass without sleeping.
    clock::Scoped scoped(fake);
    int connections = 0;

    // The callback is asked before each round: it agrees seven times and ends the loop at the
    // eighth question.
    repo_events_loop({}, [&] { return connections++ < 7; });

    // One renewal for each of the seven refusals. The waits double from 2s to 32s, and the next
    // step, 64s, is cut to 60s and stays there.
    EXPECT_EQ(world.refresh_grants(), 7u);
    std::vector<std::chrono::milliseconds> waits = fake->waits();
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s}));
}

TEST_F(RepoEvents, NothingIsAskedWhileSignedOut) {
    world.sign_out();
    auto fake = std::make_shared<clock::ManualClock>();
    clock::Scoped scoped(fake);
    int rounds = 0;

    repo_events_loop({}, [&] { return rounds++ < 3; });

    // Being signed out is no failure, so the wait stays at 15s and doesn't grow, and no connection
    // is tried.
    EXPECT_EQ(fake->waits(), (std::vector<std::chrono::milliseconds>{15s, 15s, 15s}));
    EXPECT_TRUE(world.cloud.http().requests().empty());
}

TEST_F(RepoEvents, AFinishedStreamIsReopenedAfterTwoSecondsWhateverCameBefore) {
    world.sign_in(test::fresh_token("t"));
    world.cloud.http().script("GET", "/git/events",
                              {test::FakeResponse::json(503, "{}"), test::FakeResponse::json(503, "{}"),
                               stream({": ok\n\n"}), test::FakeResponse::json(503, "{}")});
    auto fake = std::make_shared<clock::ManualClock>();
    clock::Scoped scoped(fake);
    int connections = 0;

    repo_events_loop({}, [&] { return connections++ < 4; });

    // Two refusals give 2s and 4s. The stream that then ends normally resets the delay to 2s, and
    // the refusal after it starts again at 2s, where a delay carried over would have given 8s.
    EXPECT_EQ(fake->waits(), (std::vector<std::chrono::milliseconds>{2s, 4s, 2s, 2s}));
}

}  // namespace
}  // namespace pelko::sync
