#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cloud_channels/cloud_channels.hpp"
#include "support/fake_cloud.hpp"
#include "support/fault_walk.hpp"
#include "support/pg.hpp"
#include "util/clock.hpp"

// The channel event stream, walked through the table of faults: one connection among good ones
// meets the fault, once and then lasting. The events before it stay applied, the loop opens the
// next connection after its back-off (the Retry-After of a 429 honoured) from the cursor the
// applied events left, so no event is skipped, and every event after the fault arrives.
namespace pelko::cloud_channels {
namespace channel_events_fault_walk_test {

WALKS_KIND("cloud channel events");

using namespace std::chrono_literals;
using test::FakeResponse;
using test::Fault;

constexpr const char* ORG = "org_A";
constexpr const char* EVENTS = "/channels/events";

std::string turn(std::int64_t seq) {
    return R"(data: {"kind":"turn","payload":null,"eventSeq":)" + std::to_string(seq) + "}\n\n";
}

FakeResponse events(std::vector<std::string> frames) {
    FakeResponse response;
    response.content_type = "text/event-stream";
    std::string body;
    for (const std::string& frame : frames) body += frame;
    response.body = body;
    return response;
}

// A wrong-typed field and a NUL in an id, in the middle event of the answer.
std::string wrong_type(const std::string& body) {
    std::string edited = body;
    const std::string seq = R"("eventSeq":4)";
    edited.replace(edited.find(seq), seq.size(), R"("eventSeq":"4")");
    return edited;
}

std::string nul_in_id(const std::string& body) {
    std::string edited = body;
    const std::string kind = R"("kind":"turn","payload":null,"eventSeq":4)";
    edited.replace(edited.find(kind), kind.size(),
                   std::string(R"("kind":"tu\u0000rn","payload":null,"eventSeq":4)"));
    return edited;
}

// Whether the faulty answer is one the stream reads (a 2xx event stream), so that its connection
// starts the snapshots too.
bool read_as_stream(Fault fault) {
    return fault == Fault::CutBody || fault == Fault::WrongType || fault == Fault::NulInId ||
           fault == Fault::LargerThanAnnounced;
}

class ChannelEventsFaultWalk : public ::testing::Test {
protected:
    ChannelEventsFaultWalk() {
        world.sign_in(test::expired_token("stream", ORG), ORG);
        world.set_refreshed_token(test::fresh_token("renewed", ORG));
        world.cloud.script_channels("GET", "/channels/presence",
                                    {FakeResponse::json(200, R"({"online":[]})")});
        world.cloud.script_channels("GET", "/circles/active", {FakeResponse::json(200, "[]")});
    }
    // The snapshot tasks of the connections read as streams hold the app: they are awaited.
    ~ChannelEventsFaultWalk() override {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (world.cloud.http().count("GET", "/circles/active") < snapshots_ &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(50ms);
    }

    test::CloudWorld world;
    db::Pool pool = db::connect(test::fresh_database_url("channel_events_walk"));
    App app;
    std::size_t snapshots_ = 0;
};

TEST_F(ChannelEventsFaultWalk, EveryFaultCostsOneConnectionAndNoEvent) {
    const StreamTiming timing{.signed_out_wait = 15s, .backoff_start = 2s, .backoff_max = 60s, .idle = 1s};
    for (const test::FaultCase& fault : test::all_faults()) {
        for (bool lasting : {false, true}) {
            SCOPED_TRACE(std::string(fault.name) + (lasting ? ", lasting" : ", once"));
            set_last_event_seq(pool, ORG, 0);
            // The requests stay recorded: the snapshots of every case are awaited at the end.
            const std::size_t before = world.cloud.http().requests("GET", EVENTS).size();
            const FakeResponse rest = events({turn(3), turn(4), turn(5)});
            const FakeResponse faulty = test::fault_answer(
                fault.fault, rest, fault.fault == Fault::WrongType ? wrong_type : nul_in_id, 3s);
            std::vector<FakeResponse> script{events({turn(1), turn(2)}), faulty};
            if (lasting) script.push_back(faulty);
            script.push_back(rest);
            world.cloud.script_channels("GET", EVENTS, script);
            const int passes = static_cast<int>(script.size());

            auto clock = std::make_shared<clock::ManualClock>();
            std::string logged;
            {
                clock::Scoped scoped(clock);
                int pass = 0;
                testing::internal::CaptureStdout();
                sse_loop(app, pool, timing, [&] { return pass++ < passes; });
                std::fflush(stdout);
                logged = testing::internal::GetCapturedStdout();
            }
            std::vector<test::RecordedRequest> streams = world.cloud.http().requests("GET", EVENTS);
            streams.erase(streams.begin(), streams.begin() + static_cast<std::ptrdiff_t>(before));
            snapshots_ += 2 + (read_as_stream(fault.fault) ? (lasting ? 2 : 1) : 0);

            // Every event arrived, and the first connection's stayed applied through the fault.
            EXPECT_EQ(last_event_seq(pool, ORG), 5);
            ASSERT_EQ(streams.size(), script.size());
            EXPECT_EQ(streams[1].query, "after=2&presence=1");
            for (std::size_t i = 2; i < streams.size(); ++i) {
                const std::int64_t after = std::stoll(streams[i].query.substr(6));
                EXPECT_GE(after, 2) << "connection " << i;
                EXPECT_LE(after, 5) << "connection " << i;
            }
            // A connection that failed is followed by a pause; a 429 gets the one it asked for.
            if (!read_as_stream(fault.fault)) {
                ASSERT_FALSE(clock->waits().empty());
                const auto least =
                    fault.fault == Fault::TooManyRequests
                        ? std::chrono::milliseconds(std::chrono::seconds(test::FAULT_RETRY_AFTER_SECONDS))
                        : timing.backoff_start;
                EXPECT_GE(clock->waits().front(), least);
            }
            EXPECT_EQ(logged.find("127.0.0.1"), std::string::npos) << logged;
        }
    }
}

}  // namespace channel_events_fault_walk_test
}  // namespace pelko::cloud_channels
