#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "support/fake_cloud.hpp"
#include "support/fault_walk.hpp"
#include "sync/sync.hpp"
#include "util/clock.hpp"

// The repository event stream, walked through the table of faults: one connection among good
// ones meets the fault, once and then lasting. The announcements of the other connections all
// arrive, the loop opens the next connection after its back-off (the Retry-After of a 429
// honoured), and a frame that does not read never becomes an announcement.
namespace pelko::sync {
namespace {

WALKS_KIND("cloud repo events");

using namespace std::chrono_literals;
using test::FakeResponse;
using test::Fault;

const std::string A = "0f0e0d0c-0b0a-4000-8000-00000000000a";
const std::string B = "0f0e0d0c-0b0a-4000-8000-00000000000b";
const std::string C = "0f0e0d0c-0b0a-4000-8000-00000000000c";

std::string announce(const std::string& id) { return "data: {\"projectId\":\"" + id + "\"}\n\n"; }

FakeResponse stream(const std::vector<std::string>& ids) {
    FakeResponse response;
    response.content_type = "text/event-stream";
    for (const std::string& id : ids) response.body += announce(id);
    return response;
}

std::string wrong_type(const std::string& body) {
    std::string edited = body;
    edited.replace(edited.find("\"" + C + "\""), C.size() + 2, "12");
    return edited;
}

std::string nul_in_id(const std::string& body) {
    std::string edited = body;
    edited.replace(edited.find(C), C.size(), "0f0e0d0c-0b0a-4000-8000-\\u00000000000c");
    return edited;
}

// The faults whose connection the stream reads to its end without failing.
bool ends_cleanly(Fault fault) {
    return fault == Fault::WrongType || fault == Fault::NulInId || fault == Fault::LargerThanAnnounced;
}

class RepoEventsFaultWalk : public ::testing::Test {
protected:
    void SetUp() override {
        uninstall_sync_channel();
        receiver = install_sync_channel();
        world.sign_in(test::expired_token("old"));
        world.set_refreshed_token(test::fresh_token("new"));
    }
    void TearDown() override { uninstall_sync_channel(); }

    std::vector<std::string> announced() {
        std::vector<std::string> ids;
        while (std::optional<SyncMsg> message = receiver->recv_for(0ms))
            if (const auto* changed = std::get_if<RemoteChanged>(&*message))
                ids.push_back(changed->project_id);
        return ids;
    }

    test::CloudWorld world;
    std::optional<SyncReceiver> receiver;
};

TEST_F(RepoEventsFaultWalk, EveryFaultCostsOneConnectionAndNoOtherAnnouncement) {
    RepoEventsTiming timing;
    timing.idle = 1s;
    for (const test::FaultCase& fault : test::all_faults()) {
        for (bool lasting : {false, true}) {
            SCOPED_TRACE(std::string(fault.name) + (lasting ? ", lasting" : ", once"));
            announced();
            const FakeResponse rest = stream({B, C});
            const FakeResponse faulty = test::fault_answer(
                fault.fault, rest, fault.fault == Fault::WrongType ? wrong_type : nul_in_id, 3s);
            std::vector<FakeResponse> script{stream({A}), faulty};
            if (lasting) script.push_back(faulty);
            script.push_back(rest);
            world.cloud.http().script("GET", "/git/events", script);
            world.cloud.http().clear_requests();

            auto clock = std::make_shared<clock::ManualClock>();
            {
                clock::Scoped scoped(clock);
                int connections = 0;
                testing::internal::CaptureStderr();
                repo_events_loop(timing, [&] { return connections++ < static_cast<int>(script.size()); });
                const std::string logged = testing::internal::GetCapturedStderr();
                EXPECT_EQ(logged.find("127.0.0.1"), std::string::npos) << logged;
            }

            const std::vector<std::string> ids = announced();
            EXPECT_EQ(world.cloud.http().count("GET", "/git/events"), script.size());
            // Every project of the good connections is announced, and nothing else.
            ASSERT_GE(ids.size(), 3u);
            EXPECT_EQ(ids.front(), A);
            EXPECT_EQ(std::vector<std::string>(ids.end() - 2, ids.end()), (std::vector<std::string>{B, C}));
            for (const std::string& id : ids) EXPECT_TRUE(id == A || id == B || id == C) << id;
            // Each connection, failed or not, is followed by its pause; a failed one by the
            // back-off, a 429 by the pause it asked for.
            const std::vector<std::chrono::milliseconds> waits = clock->waits();
            ASSERT_GE(waits.size(), 2u);
            if (!ends_cleanly(fault.fault)) {
                const auto least =
                    fault.fault == Fault::TooManyRequests
                        ? std::chrono::milliseconds(std::chrono::seconds(test::FAULT_RETRY_AFTER_SECONDS))
                        : timing.backoff_start;
                EXPECT_GE(waits[1], least);
            }
        }
    }
}

}  // namespace
}  // namespace pelko::sync
