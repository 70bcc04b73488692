/*
 * Walks a kind of cloud call over five units while the fake server spoils the answer for one of
 * them, then checks which units arrived and what mark was left in the database. walk_calls takes a
 * Walker through each fault twice, first met once and then lasting. Each check clears old marks,
 * installs the spoiled route, walks, and compares the outcome with the kind's table of
 * expectations. Where a mark is expected, it then lifts the fault through an atomic flag shared
 * with the route handler and walks again.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/unit_marks.hpp"
#include "support/fake_cloud.hpp"
#include "util/json.hpp"

namespace pelko::test {

namespace {

using namespace std::chrono_literals;
using http_client::Verdict;

// The names must be numbers for std::stoi in good(), and of one digit because check() compares
// them as strings: "10" would sort before "3". The faulty unit sits in the middle, so there are
// units both before and after it.
const std::vector<std::string> UNITS = {"1", "2", "3", "4", "5"};
const std::string FAULTY = "3";
const std::string SERVICE = "cloud walk";

// Unit "3" gives {"id":"unit-3","n":3}. The number n is there for wrong_type to copy into id.
FakeResponse good(const std::string& unit) {
    return FakeResponse::json(200, nlohmann::json{{"id", "unit-" + unit}, {"n", std::stoi(unit)}}.dump());
}

// The body stays valid JSON and id becomes the number 3, so only reading it as a string can fail.
std::string wrong_type(const std::string& body) {
    nlohmann::json value = nlohmann::json::parse(body);
    value["id"] = value["n"];
    return value.dump();
}

// The explicit length 6 keeps the NUL, at which a constructor from a plain C string would stop.
const std::string NUL_ID = std::string("unit-\0", 6) + FAULTY;

std::string nul_in_id(const std::string& body) {
    nlohmann::json value = nlohmann::json::parse(body);
    value["id"] = NUL_ID;
    return value.dump();
}

// The id the unit's answer holds; a record that does not read is the caller's refusal.
std::string read_id(const std::string& body) {
    return json::ObjectReader(cloud::decode_body<cloud::Json>(body), "Unit").field<std::string>("id");
}

struct Walker {
    CloudWorld& world;
    const db::Pool& pool;
    const CallWalkKind& kind;
    std::map<std::string, std::string> arrived;

    // Answers every unit well but the faulty one, which meets `fault` once or for as long as
    // `lasting` holds.
    void serve(const FaultCase& fault, std::shared_ptr<std::atomic<bool>> lasting) {
        const FakeResponse faulty = fault_answer(
            fault.fault, good(FAULTY), fault.fault == Fault::WrongType ? wrong_type : nul_in_id, 3s);
        auto met = std::make_shared<std::atomic<bool>>(false);
        // Copied to a local so that the [=] handler, which stays registered after serve returns,
        // does not capture this and depend on the Walker.
        const auto unit_of = kind.unit_of;
        world.cloud.http().on(kind.method, kind.route, [=](const RecordedRequest& request) {
            const std::string unit = unit_of(request);
            if (unit != FAULTY) return good(unit);
            // The exchange runs on every faulty request, even while the fault lasts. So once
            // lasting is switched off, met is already true and the next request gets the good
            // answer.
            const bool first = !met->exchange(true);
            if (lasting->load() || first) return faulty;
            return good(unit);
        });
    }

    // The right side of an assignment is evaluated first, so when the call or read_id throws, no
    // entry for that unit appears in arrived. The counts in check() rely on this.
    units::Walked walk(const std::vector<std::string>& names) {
        return units::walk(pool, SERVICE, kind.name, names,
                           [&](const std::string& unit) { arrived[unit] = read_id(kind.call(unit)); });
    }

    void check(const FaultCase& fault, bool lasting) {
        SCOPED_TRACE(kind.name + ", " + fault.name + (lasting ? ", lasting" : ", once"));
        // Marks left by the previous fault would otherwise be counted against this one.
        units::forget(pool, SERVICE, kind.name);
        arrived.clear();
        auto lasts = std::make_shared<std::atomic<bool>>(lasting);
        serve(fault, lasts);
        auto clock = std::make_shared<FakeClock>();
        ScopedClock scoped(clock);
        // at() throws when the table has no row for the fault, so a new Fault needs a row in every
        // kind's table.
        const CallWalkKind::Expected expected = kind.expected.at(fault.fault);
        // An empty verdict means that the walk gets past the fault: all units arrive and no mark
        // stays.
        const std::optional<Verdict> verdict = lasting ? expected.lasting : expected.once;

        testing::internal::CaptureStderr();
        units::Walked first = walk(UNITS);
        testing::internal::GetCapturedStderr();

        std::vector<units::Mark> marks = units::marks(pool, SERVICE, kind.name);
        if (!verdict) {
            EXPECT_EQ(first.taken, UNITS.size());
            EXPECT_TRUE(marks.empty());
            // A NUL is carried as it came: the caller's own reader is the one to refuse it.
            EXPECT_EQ(arrived[FAULTY], fault.fault == Fault::NulInId ? NUL_ID : "unit-" + FAULTY);
            return;
        }
        for (const std::string& unit : UNITS) {
            // Reauthorise ends the walk at the faulty unit, so 1 and 2 arrive and 3, 4 and 5 do
            // not. With any other verdict only 3 is missing.
            const bool stopped = *verdict == Verdict::Reauthorise && unit >= FAULTY;
            EXPECT_EQ(arrived.count(unit), unit == FAULTY || stopped ? 0u : 1u) << "unit " << unit;
        }
        // Has to be an ASSERT, since the lines below index marks[0].
        ASSERT_EQ(marks.size(), 1u);
        EXPECT_EQ(marks[0].unit, FAULTY);
        EXPECT_EQ(marks[0].verdict, *verdict) << marks[0].reason;
        EXPECT_FALSE(marks[0].reason.empty());
        // The reason is stored, and it must not carry the address of the server.
        EXPECT_EQ(marks[0].reason.find(world.cloud.base_url()), std::string::npos) << marks[0].reason;
        EXPECT_EQ(marks[0].reason.find("127.0.0.1"), std::string::npos) << marks[0].reason;
        EXPECT_EQ(first.reauthorise, *verdict == Verdict::Reauthorise);

        // The fault gone, the marked unit (and those a 401 left untried) arrive, and the mark goes.
        lasts->store(false);
        // arrived is not cleared between the walks, so the two add up to five: 4 and 1 normally, 2
        // and 3 after Reauthorise. For that, untried has to include the faulty unit itself.
        units::Walked second = walk(first.reauthorise ? first.untried : std::vector<std::string>{FAULTY});
        EXPECT_TRUE(second.failed.empty());
        EXPECT_FALSE(second.reauthorise);
        // Checked before arrived[FAULTY] is read, because operator[] would insert a missing entry
        // and hide the gap.
        EXPECT_EQ(arrived.size(), UNITS.size());
        EXPECT_EQ(arrived[FAULTY], "unit-" + FAULTY);
        EXPECT_TRUE(units::marks(pool, SERVICE, kind.name).empty());
    }
};

}  // namespace

// Each row gives the verdict for a fault met once, then for a lasting one. A single 401 is
// expected to be overcome within the call; a single 429 only when waits_on_429 is set.
std::map<Fault, CallWalkKind::Expected> call_walk_expected(bool waits_on_429) {
    const CallWalkKind::Expected retry{Verdict::RetryLater, Verdict::RetryLater};
    const CallWalkKind::Expected refused{Verdict::Refused, Verdict::Refused};
    const CallWalkKind::Expected taken{std::nullopt, std::nullopt};
    return {
        {Fault::Unauthorized, {std::nullopt, Verdict::Reauthorise}},
        {Fault::Forbidden, refused},
        {Fault::RateLimited, retry},
        {Fault::NotFound, refused},
        {Fault::TooManyRequests,
         waits_on_429 ? CallWalkKind::Expected{std::nullopt, Verdict::RetryLater} : retry},
        {Fault::InternalError, retry},
        {Fault::Unavailable, retry},
        {Fault::Hang, retry},
        {Fault::CutBody, retry},
        {Fault::NotJson, refused},
        {Fault::WrongType, refused},
        {Fault::NulInId, taken},
        // What goes on past its announced length is not the answer that was announced.
        {Fault::LargerThanAnnounced, refused},
    };
}

void walk_calls(CloudWorld& world, const db::Pool& pool, const CallWalkKind& kind) {
    // These limits lie below the 3s that serve passes to fault_answer.
    cloud::ScopedTimeLimits limits({.call = 1s, .upload = 1s, .stall = 1s});
    Walker walker{world, pool, kind, {}};
    for (const FaultCase& fault : all_faults())
        for (bool lasting : {false, true}) walker.check(fault, lasting);
}

}  // namespace pelko::test
