#include <gtest/gtest.h>

#include <string>

#include "support/fake_cloud.hpp"
#include "support/fault_walk.hpp"
#include "support/pg.hpp"
#include "team/attachments.hpp"
#include "team/team.hpp"

// The organisation's own requests, walked through the table of faults: each fault on one call or
// upload among good ones, once and then lasting (support/fake_cloud.hpp says what each walk
// checks). Neither waits on a 429: the unit is marked and asked again after its pause.
namespace pelko {
namespace {

WALKS_KIND("cloud organisation call");
WALKS_KIND("cloud organisation upload");

class TeamFaultWalk : public ::testing::Test {
protected:
    void SetUp() override {
        world.sign_in(test::fresh_token("walker"));
        world.set_refreshed_token(test::fresh_token("renewed"));
    }

    test::CloudWorld world;
    db::Pool pool = db::connect(test::fresh_database_url("team_fault_walk"));
};

TEST_F(TeamFaultWalk, EveryFaultOfACallCostsThatCallAlone) {
    test::walk_calls(
        world, pool,
        {"cloud organisation call", "GET", "/units/*",
         [](const test::RecordedRequest& request) {
             return request.path.substr(request.path.rfind('/') + 1);
         },
         [](const std::string& unit) { return team::cloud_call_text("GET", "/units/" + unit, std::nullopt); },
         test::call_walk_expected(false)});
}

// Every attachment goes to one address: the unit is told by the bytes sent.
TEST_F(TeamFaultWalk, EveryFaultOfAnUploadCostsThatUploadAlone) {
    test::walk_calls(
        world, pool,
        {"cloud organisation upload", "POST", "/attachments",
         [](const test::RecordedRequest& request) { return request.body.substr(request.body.size() - 1); },
         [](const std::string& unit) {
             const std::string id = team::upload_message_attachment("attachment " + unit, "text/plain");
             return nlohmann::json{{"id", id}}.dump();
         },
         test::call_walk_expected(false)});
}

}  // namespace
}  // namespace pelko
