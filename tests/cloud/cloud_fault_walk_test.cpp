#include <gtest/gtest.h>

#include <string>

#include "cloud/cloud.hpp"
#include "support/fake_cloud.hpp"
#include "support/fault_walk.hpp"
#include "support/pg.hpp"

// Every request of the cloud client, walked through the table of faults: each fault on one call
// among good ones, once and then lasting, the calls walked through units::walk as the drivers walk
// theirs (support/fake_cloud.hpp says what each walk checks).
namespace pelko {
namespace {

WALKS_KIND("cloud call");
WALKS_KIND("cloud upload");

using namespace std::chrono_literals;
using test::FakeResponse;
using test::Fault;

std::string unit_of_path(const test::RecordedRequest& request) {
    return request.path.substr(request.path.rfind('/') + 1);
}

class CloudFaultWalk : public ::testing::Test {
protected:
    void SetUp() override {
        world.sign_in(test::fresh_token("walker"));
        world.set_refreshed_token(test::fresh_token("renewed"));
    }

    test::CloudWorld world;
    db::Pool pool = db::connect(test::fresh_database_url("cloud_fault_walk"));
};

// The JSON calls resend once after a 401 and wait out a 429 within the call.
TEST_F(CloudFaultWalk, EveryFaultOfAJsonCallCostsThatCallAlone) {
    test::walk_calls(
        world, pool,
        {"cloud call", "GET", "/units/*", unit_of_path,
         [](const std::string& unit) { return cloud::call_inner_text("GET", "/units/" + unit, nullptr, {}); },
         test::call_walk_expected(true)});
}

// The raw-body calls resend once after a 401 and never wait.
TEST_F(CloudFaultWalk, EveryFaultOfAnUploadCostsThatUploadAlone) {
    test::walk_calls(world, pool,
                     {"cloud upload", "POST", "/units/*", unit_of_path,
                      [](const std::string& unit) {
                          return cloud::call_binary_text("POST", "/units/" + unit, "application/octet-stream",
                                                         "bytes of " + unit, {}, {});
                      },
                      test::call_walk_expected(false)});
}

// The texts of a call that got no whole answer name the call's path, never the service's address.
TEST_F(CloudFaultWalk, ATransportFailureNamesThePathAndNotTheAddress) {
    cloud::ScopedTimeLimits limits({.call = 1s, .upload = 1s, .stall = 1s});
    auto& http = world.cloud.http();
    const FakeResponse good = FakeResponse::json(200, R"({"id":"x"})");
    http.on("GET", "/slow", test::fault_answer(Fault::Hang, good, {}, 3s));
    http.on("POST", "/slow", test::fault_answer(Fault::Hang, good, {}, 3s));
    http.on("GET", "/cut", test::fault_answer(Fault::CutBody, good));
    http.on("GET", "/huge", FakeResponse::json(200, std::string(4096, ' ')));
    http.on("GET", "/more", test::fault_answer(Fault::LargerThanAnnounced, good));
    const struct {
        const char* name;
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {"time-out", [] { cloud::call_json("GET", "/slow?secret=1"); },
         "request for cloud /slow timed out after 1 s"},
        {"cut body", [] { cloud::call_json("GET", "/cut"); }, "response body from cloud /cut was cut short"},
        {"larger than allowed", [] { cloud::fetch_bytes("/huge", {}, 100); },
         "response body from cloud /huge is larger than 100 bytes"},
        {"upload time-out", [] { cloud::call_binary_text("POST", "/slow", "text/plain", "x", {}, {}); },
         "request for cloud /slow timed out after 1 s"},
        {"larger than announced", [] { cloud::call_json("GET", "/more"); },
         "response body from cloud /more is larger than the 10 bytes it announced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(e.full().find("127.0.0.1"), std::string::npos) << e.full();
        }
    }
}

}  // namespace
}  // namespace pelko
