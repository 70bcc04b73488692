#include "core/unit_marks.hpp"

#include <gtest/gtest.h>

#include "support/pg.hpp"

namespace pelko {
namespace {

using http_client::RequestFailed;
using http_client::Verdict;

class UnitMarks : public ::testing::Test {
protected:
    void SetUp() override { pool = db::connect(test::fresh_database_url("unit_marks")); }
    db::Pool pool;
};

// A walk goes on past every unit that fails, whatever failed, marks each with its own reason, and
// stops only at a 401, leaving the rest untried for the caller to walk again on a new token.
TEST_F(UnitMarks, AWalkGoesOnPastFailuresAndStopsOnlyForANewToken) {
    const std::vector<std::string> units = {"a", "b", "c", "d", "e", "f"};
    std::vector<std::string> taken;
    units::Walked walked = units::walk(pool, "svc", "owner", units, [&](const std::string& unit) {
        if (unit == "b")
            throw RequestFailed(Verdict::RetryLater, "thread b: 503 Service Unavailable", std::nullopt);
        if (unit == "c") throw std::runtime_error("expected a string");
        if (unit == "e")
            throw RequestFailed(Verdict::Reauthorise, "thread e: 401 Unauthorized", std::nullopt);
        taken.push_back(unit);
    });
    EXPECT_EQ(taken, (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(walked.failed, (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(walked.reauthorise);
    EXPECT_EQ(walked.untried, (std::vector<std::string>{"e", "f"}));

    std::vector<units::Mark> marks = units::marks(pool, "svc", "owner");
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_EQ(marks[0].reason, "thread b: 503 Service Unavailable");
    EXPECT_EQ(marks[0].verdict, Verdict::RetryLater);
    EXPECT_EQ(marks[1].reason, "expected a string");
    EXPECT_EQ(marks[1].verdict, Verdict::Refused);
    EXPECT_EQ(units::summary(marks, "thread", "threads"),
              "3 threads not taken; thread b: thread b: 503 Service Unavailable");
    // None is due yet: each waits out its pause.
    EXPECT_TRUE(units::due(pool, "svc", "owner").empty());

    // Taken later, a unit loses its mark; another owner's marks are its own.
    units::attempt(pool, {"svc", "owner", "b"}, [] {});
    EXPECT_EQ(units::marks(pool, "svc", "owner").size(), 2u);
    EXPECT_TRUE(units::marks(pool, "svc", "other").empty());
}

TEST_F(UnitMarks, ThePauseDoublesPerAttemptAndHonoursRetryAfter) {
    using namespace std::chrono;
    EXPECT_EQ(units::backoff(Verdict::RetryLater, 1, std::nullopt), seconds(30));
    EXPECT_EQ(units::backoff(Verdict::RetryLater, 3, std::nullopt), seconds(120));
    EXPECT_EQ(units::backoff(Verdict::RetryLater, 40, std::nullopt), hours(6));
    EXPECT_EQ(units::backoff(Verdict::Refused, 1, std::nullopt), minutes(15));
    EXPECT_EQ(units::backoff(Verdict::RetryLater, 1, seconds(600)), seconds(600));
    EXPECT_EQ(units::backoff(Verdict::RetryLater, 3, seconds(5)), seconds(120));

    for (int i = 0; i < 3; ++i)
        units::attempt(pool, {"svc", "o", "x"},
                       [] { throw RequestFailed(Verdict::RetryLater, "busy", std::nullopt); });
    EXPECT_EQ(units::marks(pool, "svc", "o").front().attempts, 3);
    // A mark whose pause is over is due.
    pool.acquire()->exec("update unit_marks set retry_at = now() - interval '1 second'");
    EXPECT_EQ(units::due(pool, "svc", "o"), (std::vector<std::string>{"x"}));
}

TEST_F(UnitMarks, HostileUnitsAndReasonsAreStoredAsValidText) {
    const std::string unit("a\0b", 3);
    units::attempt(pool, {"svc", "o", unit}, [] {
        throw std::runtime_error(std::string("bad \xC3 byte \0 and ", 17) + std::string(1000, 'x'));
    });
    std::vector<units::Mark> marks = units::marks(pool, "svc", "o");
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].unit,
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_LE(marks[0].reason.size(), 403u);
    // The same hostile unit, taken, clears its own mark.
    units::attempt(pool, {"svc", "o", unit}, [] {});
    EXPECT_TRUE(units::marks(pool, "svc", "o").empty());
}

}  // namespace
}  // namespace pelko
