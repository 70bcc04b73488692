/*
 * Checks how the user's profile is read and written, how a rename reaches the stored session, and
 * how the onboarding status is put together. Most tests run a named command and compare its answer
 * as text, so the order of keys and the nulls count as part of the result. The fake cloud supplies
 * the profile and records the requests, while the session store on disk shows what a rename kept.
 * Two order rules matter most: a rename posts first and only then takes the refresh lock to change
 * the store, and the onboarding status reads the profile before it asks anything else.
 */
#include "team/profile.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "agent/manager.hpp"
#include "core/db.hpp"
#include "support/files.hpp"
#include "team/team_world.hpp"

namespace pelko {
namespace {

using Json = nlohmann::json;
using test::FakeResponse;

class Profile : public test::TeamWorld {
protected:
    Profile() { sign_in("org_a"); }

    // Needs at least one recorded PATCH, since back() on an empty list is undefined. The tests
    // call it only after a writer has succeeded.
    Json last_patch() const { return Json::parse(cloud.http().requests("PATCH", "/me/profile").back().body); }
};

TEST_F(Profile, TheProfileReachesTheFrontEndWithAllNineKeys) {
    EXPECT_EQ(answer_of("get_onboarding_profile"),
              R"({"brellColor":null,"brellConfig":null,"attributionSource":null,"attributionDetail":null,)"
              R"("onboardedAt":null,"telemetryOptOut":null,"title":null,"timezone":null,"locale":null})");
    // An unset choice counts as not opted out, while an unset locale stays null.
    EXPECT_EQ(answer_of("get_telemetry_opt_out"), "false");
    EXPECT_EQ(answer_of("get_locale"), "null");

    // The nested configuration passes through unchanged, whatever its shape, and a key outside the
    // nine is dropped.
    cloud.set_profile({{"brellColor", "teal"},
                       {"brellConfig", {{"eyes", Json::array({1, 2})}}},
                       {"telemetryOptOut", true},
                       {"locale", "de-CH"},
                       {"unknownKey", 5}});
    EXPECT_EQ(answer_of("get_onboarding_profile"),
              R"({"brellColor":"teal","brellConfig":{"eyes":[1,2]},"attributionSource":null,)"
              R"("attributionDetail":null,"onboardedAt":null,"telemetryOptOut":true,"title":null,)"
              R"("timezone":null,"locale":"de-CH"})");
    EXPECT_EQ(answer_of("get_telemetry_opt_out"), "true");
    EXPECT_EQ(answer_of("get_locale"), R"("de-CH")");

    // An explicit null from the cloud is treated like a missing key.
    cloud.set_profile({{"telemetryOptOut", nullptr}, {"brellConfig", nullptr}});
    EXPECT_EQ(answer_of("get_telemetry_opt_out"), "false");
    EXPECT_EQ(Json::parse(answer_of("get_onboarding_profile"))["brellConfig"], nullptr);

    // The key appears twice. A plain nlohmann parse would quietly keep one of the two values, so
    // the decoding has to look for duplicates itself.
    cloud.http().on("GET", "/me/profile", FakeResponse::json(200, R"({"title":"a","title":"b"})"));
    EXPECT_EQ(answer_of("get_onboarding_profile"), "error: error decoding response body");
    // A value of the wrong type is an error and does not fall back to false, which would pass for
    // a real choice of the user.
    cloud.http().on("GET", "/me/profile", FakeResponse::json(200, R"({"telemetryOptOut":"yes"})"));
    EXPECT_EQ(answer_of("get_telemetry_opt_out"), "error: error decoding response body");
}

TEST_F(Profile, EachWriterSendsTheSixKeysAlwaysAndTheOptionalOnesOnlyWhenGiven) {
    const Json six_nulls = {{"brellColor", nullptr},        {"brellConfig", nullptr},
                            {"attributionSource", nullptr}, {"attributionDetail", nullptr},
                            {"onboardedAt", nullptr},       {"telemetryOptOut", nullptr}};
    // Lays the given keys over the six nulls: a key that is among the six is replaced, any other
    // is added. With telemetryOptOut set to false the body has six keys, five of them null; with a
    // locale it has seven.
    const auto with = [&](Json extra) {
        Json body = six_nulls;
        body.update(extra);
        return body;
    };
    struct Case {
        const char* command;
        Json args;
        Json body;
        std::string answer;  // empty: the profile the cloud answered
    };
    // A null argument counts as not given, so a null title is left out of the body. A false
    // markOnboarded sends a null onboardedAt, the same as no mark at all. Colour and locale keep
    // their outer blanks, unlike the names in rename_self, which are trimmed.
    const std::vector<Case> cases = {
        {"set_onboarding_profile", Json::object(), six_nulls, ""},
        {"set_onboarding_profile", {{"markOnboarded", nullptr}, {"title", nullptr}}, six_nulls, ""},
        {"set_onboarding_profile",
         {{"brellColor", " red "},
          {"brellConfig", {{"k", 1}}},
          {"attributionSource", "friend"},
          {"attributionDetail", "Ann"},
          {"markOnboarded", false},
          {"title", "CTO"},
          {"timezone", "Europe/Zurich"}},
         with({{"brellColor", " red "},
               {"brellConfig", {{"k", 1}}},
               {"attributionSource", "friend"},
               {"attributionDetail", "Ann"},
               {"title", "CTO"},
               {"timezone", "Europe/Zurich"}}),
         ""},
        {"set_telemetry_opt_out", {{"optedOut", false}}, with({{"telemetryOptOut", false}}), "null"},
        {"set_locale", {{"locale", " fr "}}, with({{"locale", " fr "}}), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
        const ipc::Answer answer = call(c.command, c.args);
        // Stops at a failed command, because last_patch() would otherwise show the body of an
        // earlier case.
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        EXPECT_EQ(last_patch(), c.body);
        if (!c.answer.empty()) {
            EXPECT_EQ(answer.value.dump(), c.answer);
        } else {
            // The answer is the full profile with its nine keys, not just the ones that were sent.
            EXPECT_EQ(answer.value.size(), 9u);
        }
    }

    // The caller passes only a flag; the time itself is made on this side and sent as onboardedAt.
    ASSERT_TRUE(call("set_onboarding_profile", Json{{"markOnboarded", true}}).ok);
    const std::string stamp = last_patch()["onboardedAt"];
    // The fraction may be missing or have 3, 6 or 9 digits, and the offset is written out.
    // 2025-01-01T00:00:00.123+00:00 matches; the same time ending in Z does not.
    EXPECT_TRUE(std::regex_match(
        stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
        << stamp;
    EXPECT_TRUE(std::regex_match(team::rfc3339_utc_now(), std::regex(R"(.*\+00:00)")));

    // Arguments that are missing or of the wrong type ask the cloud nothing.
    cloud.http().clear_requests();
    EXPECT_TRUE(answer_of("set_locale").starts_with("error: invalid args `locale`"));
    EXPECT_TRUE(
        answer_of("set_telemetry_opt_out", Json{{"optedOut", "no"}}).starts_with("error: invalid args"));
    EXPECT_TRUE(cloud.http().requests().empty());
}

TEST_F(Profile, ACardProfileIsAskedForByTheEncodedIdAndAnsweredInItsOwnOrder) {
    // The id begins with a blank on purpose: it must be encoded as %20 and not trimmed, since a
    // trimmed id would ask for another user.
    cloud.set_card_profile(" u/1", {{"brellConfig", {{"a", 1}}}, {"timezone", "UTC"}, {"email", "hidden"}});
    // Only four keys are passed on, so the email never reaches the front end even though the cloud
    // sent it.
    EXPECT_EQ(answer_of("user_card_profile", Json{{"workosUserId", " u/1"}}),
              R"({"title":null,"timezone":"UTC","brellColor":null,"brellConfig":{"a":1}})");
    EXPECT_EQ(cloud.http().requests().back().target, "/users/%20u%2F1/profile");
    EXPECT_EQ(answer_of("user_card_profile", Json{{"workosUserId", "nobody"}}),
              R"(error: cloud /users/nobody/profile returned 404 Not Found: {"message":"not found"})");
}

TEST(ProfileNames, TheAnsweredNameIsSplitAtItsFirstSpace) {
    struct Case {
        std::string name;
        std::string first;
        std::optional<std::string> last;
    };
    // Only the first space is used up by the split, so "Grace  Hopper" leaves " Hopper" with its
    // second space. "Grace " leaves nothing after the space, which counts as no last name and not
    // as an empty one.
    const std::vector<Case> cases = {
        {"Grace Hopper", "Grace", "Hopper"},       {"Grace  Hopper", "Grace", " Hopper"},
        {"Grace", "Grace", std::nullopt},          {"Grace ", "Grace", std::nullopt},
        {"Grace B. Hopper", "Grace", "B. Hopper"}, {"", "", std::nullopt},
    };
    for (const Case& c : cases) {
        // Starts with both names filled, so a row without a last name also proves that the old one
        // is cleared.
        auth::WorkosUser user{"user_1", "g@example.test", "Old", "Name"};
        team::apply_display_name(user, c.name);
        EXPECT_EQ(user.first_name, c.first) << c.name;
        EXPECT_EQ(user.last_name, c.last) << c.name;
    }
}

TEST_F(Profile, RenamingSelfStoresTheCloudsNameAndTellsTheFrontEnd) {
    std::vector<std::pair<std::string, std::string>> events;
    app.listen([&](const std::string& event, const nlohmann::ordered_json& payload) {
        events.emplace_back(event, payload.dump());
    });
    const auth::Session before = *stored("org_a");
    // The cloud keeps its own form of the name.
    cloud.http().on("POST", "/me/name", FakeResponse::json(200, R"({"name":"Grace  Hopper","id":"x"})"));
    // The posted name is trimmed to one inner space, but the cloud answers with two. The stored
    // last name " Hopper" can thus only come from the cloud's form.
    const std::string answer = answer_of("rename_self", Json{{"name", "  Grace Hopper \n"}});
    // One text serves for both the command's answer and the event, which must carry the same user.
    const std::string user = R"({"id":")" + before.user.id + R"(","email":")" + before.user.email +
                             R"(","first_name":"Grace","last_name":" Hopper"})";
    EXPECT_EQ(answer, user);
    EXPECT_EQ(Json::parse(cloud.http().requests("POST", "/me/name").back().body),
              Json({{"name", "Grace Hopper"}}));
    const auth::Session after = *stored("org_a");
    EXPECT_EQ(after.user.first_name, "Grace");
    EXPECT_EQ(after.user.last_name, " Hopper");
    // A rename changes the user in the session and leaves both tokens alone.
    EXPECT_EQ(after.access_token, before.access_token);
    EXPECT_EQ(after.refresh_token, before.refresh_token);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], std::make_pair(std::string("identity://changed"), user));

    // Without a name in the answer there is nothing to store, so the command fails and sends no
    // event.
    cloud.http().on("POST", "/me/name", FakeResponse::json(200, R"({"id":"x"})"));
    EXPECT_EQ(answer_of("rename_self", Json{{"name", "X"}}), "error: error decoding response body");

    // The cloud's rename stands even when there is no session left to carry it.
    cloud.http().on("POST", "/me/name", [this](const test::RecordedRequest&) {
        // Deletes the session while the request is under way, so the rename finds no store when it
        // comes to write the name.
        std::filesystem::remove(session_file(std::string("org_a")));
        return FakeResponse::json(200, R"({"name":""})");
    });
    EXPECT_EQ(answer_of("rename_self", Json{{"name", " \t "}}), "error: not signed in");
    // A name of blanks only is trimmed to an empty one and still posted; it is not refused on this
    // side.
    EXPECT_EQ(Json::parse(cloud.http().requests("POST", "/me/name").back().body), Json({{"name", ""}}));
    // Still just the event of the first rename: neither failure tells the front end of a change.
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(Profile, RenamingSelfNeitherLosesNorUndoesARefreshRunningAtTheSameTime) {
    std::optional<std::string> answer;
    // The test itself plays the running refresh. It takes the lock before the thread starts, so
    // the rename cannot reach the store too early.
    std::unique_lock refresh(auth::refresh_lock());
    std::thread rename([&] { answer = answer_of("rename_self", Json{{"name", "Grace Hopper"}}); });
    // The post has to go out while the lock is held, so the rename must not wait for the lock
    // before it calls the cloud. The result is only noted here: an assertion that returned now
    // would destroy a thread that can still be joined, which ends the whole program.
    const bool posted = test::eventually([&] { return cloud.http().count("POST", "/me/name") == 1; },
                                         std::chrono::seconds(60));
    // A refresh holds the lock and stores new tokens while the rename waits for it.
    auth::Session refreshed = identity.issue_session(std::string("org_a"));
    // Keeps the old name in the refreshed session, so the new name found at the end can only come
    // from the rename.
    refreshed.user = stored("org_a")->user;
    auth::session_store_for(std::string("org_a"))->save(refreshed);
    // Must come before the join, or both sides would wait for each other for ever.
    refresh.unlock();
    rename.join();
    ASSERT_TRUE(posted);
    // The thread writes this variable without a lock of its own, so it may be read only after the
    // join.
    ASSERT_TRUE(answer && answer->starts_with("{")) << answer.value_or("");
    const auth::Session after = *stored("org_a");
    // Holds only if the rename reads the store again once it has the lock. Saving a session read
    // before that would bring back the old tokens.
    EXPECT_EQ(after.access_token, refreshed.access_token);
    EXPECT_EQ(after.refresh_token, refreshed.refresh_token);
    EXPECT_EQ(after.user.first_name, "Grace");
    EXPECT_EQ(after.user.last_name, "Hopper");
}

TEST_F(Profile, OnboardingStatusCombinesTheProfileTheEnginesAndTheOrganisationsSize) {
    db::Pool pool = db::connect(test::fresh_database_url("team_onboarding"));
    // The registry is empty, hence hasAnyDriver is false in all the cases, and no default engine
    // is chosen yet.
    auto manager =
        std::make_shared<agent::AgentManager>(pool, agent::DriverRegistry(), agent::ShellCallbacks{});
    app.manage(manager);
    const Json one = {{"role", "owner"}};
    const Json two = {{"role", "member"}};
    struct Case {
        const char* name;
        Json profile;
        std::optional<Json> members;  // none: the member list fails
        std::string answer;
        std::size_t member_requests;
    };
    // Two members mean that the user joined an organisation that was already there, one member
    // means that they did not. A failing member list counts as not joined and does not fail the
    // command. Once onboardedAt is set the question is moot: the list is not requested, and
    // joinedExistingOrg is false despite the two members.
    const std::vector<Case> cases = {
        {"one member", Json::object(), Json::array({one}),
         R"({"onboardedAt":null,"needsEngineSetup":true,"hasAnyDriver":false,"joinedExistingOrg":false})", 1},
        {"two members", Json::object(), Json::array({one, two}),
         R"({"onboardedAt":null,"needsEngineSetup":true,"hasAnyDriver":false,"joinedExistingOrg":true})", 1},
        {"a failing member list", Json::object(), std::nullopt,
         R"({"onboardedAt":null,"needsEngineSetup":true,"hasAnyDriver":false,"joinedExistingOrg":false})", 1},
        {"onboarded",
         {{"onboardedAt", "2025-01-01T00:00:00+00:00"}},
         Json::array({one, two}),
         R"({"onboardedAt":"2025-01-01T00:00:00+00:00","needsEngineSetup":true,"hasAnyDriver":false,)"
         R"("joinedExistingOrg":false})",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.set_profile(c.profile);
        if (c.members) {
            cloud.http().on("GET", "/organizations/members", FakeResponse::json(200, c.members->dump()));
        } else {
            cloud.http().on("GET", "/organizations/members", FakeResponse::json(500, "down"));
        }
        // Forgets the requests of the previous case, so that the count below belongs to this one.
        cloud.http().clear_requests();
        EXPECT_EQ(answer_of("onboarding_status"), c.answer);
        EXPECT_EQ(cloud.http().count("GET", "/organizations/members"), c.member_requests);
    }

    // A chosen default engine is set up; a profile that cannot be read fails the command.
    manager->set_agent_defaults(agent::AgentDefaults{"codex", std::nullopt, std::nullopt});
    EXPECT_EQ(Json::parse(answer_of("onboarding_status"))["needsEngineSetup"], false);
    cloud.http().on("GET", "/me/profile", FakeResponse::json(503, "later"));
    cloud.http().clear_requests();
    EXPECT_EQ(answer_of("onboarding_status"),
              "error: cloud /me/profile returned 503 Service Unavailable: later");
    // The failed profile ends the command before the member list is requested.
    EXPECT_EQ(cloud.http().count("GET", "/organizations/members"), 0u);
}

TEST_F(Profile, OnboardingStatusAsksTheEnginesOnlyAfterTheProfileWasRead) {
    std::vector<std::string> asked;
    team::EngineSetup engines;
    // Both callbacks write down their name when called, so the list shows whether they were asked
    // and in which order.
    engines.any_engine_available = [&] {
        asked.push_back("catalog");
        return true;
    };
    engines.default_engine_chosen = [&] {
        asked.push_back("defaults");
        return true;
    };
    const team::OnboardingStatus status = team::onboarding_status(engines);
    EXPECT_TRUE(status.has_any_driver);
    // False because a default engine was chosen; the case table above shows the opposite result
    // with none chosen.
    EXPECT_FALSE(status.needs_engine_setup);
    EXPECT_EQ(asked, (std::vector<std::string>{"catalog", "defaults"}));

    asked.clear();
    cloud.http().on("GET", "/me/profile", FakeResponse::json(500, ""));
    EXPECT_THROW(team::onboarding_status(engines), Error);
    // If the callbacks ran before the profile was read, their names would be in the list in spite
    // of the error.
    EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace pelko
