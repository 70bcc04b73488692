#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/diagnostics.hpp"
#include "core/telemetry.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/fault_walk.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"

// The crash reports an earlier run left behind and the release gate walked through the faults:
// a report the service did not take for now waits for the next start while the others go, one it
// refused goes; the gate opens whatever befalls it, and closes again once it answers.
namespace pelko::core_walk {
namespace {

WALKS_KIND("crash report upload");
WALKS_KIND("cloud release gate");

namespace fs = std::filesystem;
using test::FakeResponse;
using test::Fault;

constexpr std::chrono::milliseconds TIMEOUT{1000};
constexpr std::chrono::milliseconds HANG{2500};

// Whether the service may have another go at a report that met the fault.
bool passing(Fault fault) {
    switch (fault) {
        case Fault::RateLimited:
        case Fault::TooManyRequests:
        case Fault::InternalError:
        case Fault::Unavailable:
        case Fault::Hang:
        case Fault::CutBody:
            return true;
        default:
            return false;
    }
}

// Whether the upload counts as taken: only the status and a whole answer matter, never its body.
bool taken_anyway(Fault fault) {
    return fault == Fault::NotJson || fault == Fault::WrongType || fault == Fault::NulInId ||
           fault == Fault::LargerThanAnnounced;
}

class CrashReportsFaultWalk : public ::testing::Test {
protected:
    fs::path folder = test::temp_dir("crash-walk");
    test::FakeHttp server;
    telemetry::Dsn dsn =
        *telemetry::parse_dsn("http://publickey@127.0.0.1:" + std::to_string(server.port()) + "/42");
    std::optional<Fault> fault;

    CrashReportsFaultWalk() {
        server.on("POST", "/api/42/envelope/", [this](const test::RecordedRequest& request) {
            const FakeResponse good = FakeResponse::json(200, R"({"id":"x"})");
            if (!fault || request.body.find("report b") == std::string::npos) return good;
            return test::fault_answer(
                *fault, good, [](const std::string& body) { return body + '\0'; }, HANG);
        });
    }

    void leave(const std::string& name) {
        test::write_file(folder / ("signal-" + name + ".crash"),
                         "fatal signal SIGSEGV (segmentation fault) report " + name + "\nmain\nframe\n");
    }
    std::set<std::string> left() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }
    // The reports the service received, by name.
    std::multiset<std::string> received() const {
        std::multiset<std::string> names;
        for (const auto& request : server.requests("POST", "/api/42/envelope/"))
            for (const std::string name : {"a", "b", "c"})
                if (request.body.find("report " + name) != std::string::npos) names.insert(name);
        return names;
    }
};

TEST_F(CrashReportsFaultWalk, AReportNotTakenForNowWaitsForTheNextStartAndTheOthersGo) {
    for (const test::FaultCase& c : test::all_faults()) {
        SCOPED_TRACE(c.name);
        for (const std::string name : {"a", "b", "c"}) leave(name);
        fault = c.fault;
        const bool kept = passing(c.fault);
        // Once and then lasting: the kept report meets the fault at the next start too.
        for (int start = 0; start < 2; ++start) {
            server.clear_requests();
            const int accepted = telemetry::send_pending(dsn, folder, TIMEOUT);
            EXPECT_EQ(accepted, start > 0 ? 0 : taken_anyway(c.fault) ? 3 : 2);
            EXPECT_EQ(left(), kept ? std::set<std::string>{"signal-b.crash"} : std::set<std::string>{});
            if (!kept) break;
            if (start == 0) {
                EXPECT_EQ(received(), (std::multiset<std::string>{"a", "b", "c"}));
            }
        }
        fault.reset();
        server.clear_requests();
        EXPECT_EQ(telemetry::send_pending(dsn, folder, TIMEOUT), kept ? 1 : 0);
        EXPECT_EQ(received(), kept ? std::multiset<std::string>{"b"} : std::multiset<std::string>{});
        EXPECT_EQ(left(), std::set<std::string>{});
    }

    // A report that waited its whole time goes, taken or not.
    leave("b");
    fs::last_write_time(folder / "signal-b.crash",
                        fs::file_time_type::clock::now() - telemetry::KEEP_UNSENT - std::chrono::hours(1));
    fault = Fault::Unavailable;
    EXPECT_EQ(telemetry::send_pending(dsn, folder, TIMEOUT), 0);
    EXPECT_EQ(left(), std::set<std::string>{});
}

TEST(ReleaseGateFaultWalk, EveryFaultOpensTheGateAndTheNextAnswerCloses) {
    test::ScopedEnv gate_open("PELKO_UNSAFE_ENV", "1");
    test::FakeHttp cloud;
    test::ScopedEnv cloud_url("CLOUD_URL", cloud.base_url().c_str());
    const FakeResponse good = FakeResponse::json(200, R"({"min_version":"9.0.0","message":"Update now."})");
    for (const test::FaultCase& c : test::all_faults()) {
        SCOPED_TRACE(c.name);
        const FakeResponse answer = test::fault_answer(
            c.fault, good,
            [&](const std::string&) {
                return c.fault == Fault::WrongType
                           ? std::string(R"({"min_version":9})")
                           : std::string(R"({"min_version":"9.0.0\u0000","message":"x"})");
            },
            std::chrono::seconds(6));
        cloud.on("GET", "/releases/gate", answer);
        for (int start = 0; start < 2; ++start) {
            testing::internal::CaptureStdout();
            const std::optional<std::string> decision = diagnostics::check_min_version();
            const std::string log = testing::internal::GetCapturedStdout();
            if (c.fault == Fault::NulInId || c.fault == Fault::LargerThanAnnounced) {
                // A minimum that still reads as a newer version closes the gate with its own text.
                EXPECT_TRUE(decision) << log;
                continue;
            }
            EXPECT_EQ(decision, std::nullopt) << log;
            EXPECT_NE(log.find("min-version gate skipped (fail-open): "), std::string::npos) << log;
        }
        cloud.on("GET", "/releases/gate", good);
        EXPECT_EQ(diagnostics::check_min_version(), std::optional<std::string>("Update now."));
    }
}

}  // namespace
}  // namespace pelko::core_walk
