/*
 * Runs the organisation's member, invitation and team commands against a fake cloud and checks
 * both ends: the request that leaves and the text the front end gets back. Each test gives the
 * fake cloud an answer for an address, runs a command through answer_of, and compares the dumped
 * value or the "error: " message. The fixture signs in first, since the commands call the cloud
 * with the stored session. Routes given later in a test take over from earlier ones for the same
 * method and address, which lets one test step through several bodies.
 */
#include <gtest/gtest.h>

#include "team/team_world.hpp"

namespace pelko {
namespace {

using Json = nlohmann::json;
using test::FakeResponse;

class Records : public test::TeamWorld {
protected:
    // The base constructor has already pointed the environment at the fakes and the private home,
    // so the session is stored there and org_a becomes the active organisation.
    Records() { sign_in("org_a"); }
};

// The answers are compared as dumped text, so the order of the keys is checked along with their
// values. A key the cloud left out comes back as null, except status, which becomes "active"; a
// key outside the seven, such as avatar, is dropped.
TEST_F(Records, MembersReachTheFrontEndWithTheirSevenKeysAndTheirDefault) {
    // The two members complement each other: Ann lacks everything but role and name, so she shows
    // the defaults, while the second carries all keys but name and shows that given values pass
    // through.
    cloud.set_members(Json::array({{{"role", "owner"}, {"name", "Ann"}, {"avatar", "x"}},
                                   {{"workos_user_id", "user_2"},
                                    {"email", "bo@example.test"},
                                    {"role", "member"},
                                    {"status", "invited"},
                                    {"invitation_id", "inv_1"},
                                    {"expires_at", "soon"}}}));
    const std::string list =
        R"([{"workos_user_id":null,"name":"Ann","email":null,"role":"owner","status":"active",)"
        R"("invitation_id":null,"expires_at":null},)"
        R"({"workos_user_id":"user_2","name":null,"email":"bo@example.test","role":"member","status":"invited",)"
        R"("invitation_id":"inv_1","expires_at":"soon"}])";
    EXPECT_EQ(answer_of("list_members"), list);
    EXPECT_EQ(answer_of("dm_members"), list);

    // One bad member fails the whole list: in the first body the owner is fine, but the second
    // entry has no role. A status of null is refused although a missing one gets the default. The
    // bodies are raw text because a Json object could not hold the repeated role key of the third.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"([{"role":"owner"},{"name":"no role"}])", "error: error decoding response body"},
        {R"([{"role":"owner","status":null}])", "error: error decoding response body"},
        {R"([{"role":"owner","role":"member"}])", "error: error decoding response body"},
        {R"([{"role":7}])", "error: error decoding response body"},
        {R"({"role":"owner"})", "error: error decoding response body"},
    };
    for (const auto& [body, answer] : refused) {
        cloud.http().on("GET", "/organizations/members", FakeResponse::json(200, body));
        EXPECT_EQ(answer_of("list_members"), answer) << body;
    }
    // An empty list is a good answer, not a decoding error.
    cloud.http().on("GET", "/organizations/members", FakeResponse::json(200, "[]"));
    EXPECT_EQ(answer_of("list_members"), "[]");
}

// Here my_role is the one key that may be missing, and it then reads null; created is not passed
// on.
TEST_F(Records, TeamsReachTheFrontEndWithTheirFourKeysAlone) {
    cloud.http().on("GET", "/teams",
                    FakeResponse::json(200, R"([{"id":"t1","name":"Design","slug":"design","created":"x"},)"
                                            R"({"id":"t2","name":"Ops","slug":"ops","my_role":"lead"}])"));
    EXPECT_EQ(answer_of("list_teams"), R"([{"id":"t1","name":"Design","slug":"design","my_role":null},)"
                                       R"({"id":"t2","name":"Ops","slug":"ops","my_role":"lead"}])");
    // A team without a slug, a team whose slug is null, and an object where a list is expected.
    for (const char* body :
         {R"([{"id":"t1","name":"Design"}])", R"([{"id":"t1","name":"D","slug":null}])", "{}"}) {
        cloud.http().on("GET", "/teams", FakeResponse::json(200, body));
        EXPECT_EQ(answer_of("list_teams"), "error: error decoding response body") << body;
    }
    cloud.http().on("GET", "/teams", FakeResponse::json(200, "[]"));
    EXPECT_EQ(answer_of("list_teams"), "[]");
}

// Emails, invitation ids and team names lose their outer blanks. Team ids and user ids keep
// theirs, which then show up percent-encoded in the address.
TEST_F(Records, OnlyTheArgumentsThatNameSomethingByTextAreTrimmed) {
    for (const char* method : {"POST", "DELETE", "GET"}) {
        cloud.http().on(method, "/teams/*", FakeResponse::json(200, "{}"));
        cloud.http().on(method, "/organizations/invitations/*",
                        FakeResponse::json(200, R"({"email":"e@x"})"));
    }
    // This replaces the "{}" the loop gave for GET, because list_team_members has to decode a
    // list.
    cloud.http().on("GET", "/teams/*", FakeResponse::json(200, "[]"));
    struct Case {
        const char* command;
        Json args;
        std::string method;
        std::string target;
        Json body;  // null: no body
        // Empty means that the answer is not compared, as for create_team.
        std::string answer;
    };
    // Trimming comes before encoding: " inv/1? " becomes "inv/1?" and then inv%2F1%3F, whereas the
    // team id " t 1" goes out whole as %20t%201. An email of blanks alone is still sent, as an
    // empty string.
    const std::vector<Case> cases = {
        {"invite_member",
         {{"email", "  ann@example.test \n"}},
         "POST",
         "/organizations/invitations",
         {{"email", "ann@example.test"}},
         "null"},
        {"invite_member", {{"email", "   "}}, "POST", "/organizations/invitations", {{"email", ""}}, "null"},
        {"resend_invitation",
         {{"invitationId", " inv/1? "}},
         "POST",
         "/organizations/invitations/inv%2F1%3F/resend",
         nullptr,
         R"("e@x")"},
        {"cancel_invitation",
         {{"invitationId", " inv_1 "}},
         "DELETE",
         "/organizations/invitations/inv_1",
         nullptr,
         "null"},
        {"create_team", {{"name", "  Design  "}}, "POST", "/teams", {{"name", "Design"}}, ""},
        {"list_team_members", {{"teamId", " t 1"}}, "GET", "/teams/%20t%201/members", nullptr, "[]"},
        {"add_team_member",
         {{"teamId", " t1 "}, {"email", " bo@example.test "}},
         "POST",
         "/teams/%20t1%20/members",
         {{"email", "bo@example.test"}},
         "null"},
        {"remove_team_member",
         {{"teamId", "t1 "}, {"workosUserId", " user/2"}},
         "DELETE",
         "/teams/t1%20/members/%20user%2F2",
         nullptr,
         "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        // Forgets the requests of the case before, so the count below belongs to this command
        // alone.
        cloud.http().clear_requests();
        const std::string answer = answer_of(c.command, c.args);
        const auto requests = cloud.http().requests();
        // Stops the test here on a wrong count, because the lines below read requests[0].
        ASSERT_EQ(requests.size(), 1u) << answer;
        EXPECT_EQ(requests[0].method, c.method);
        EXPECT_EQ(requests[0].target, c.target);
        if (c.body.is_null()) {
            EXPECT_EQ(requests[0].body, "");
        } else {
            // Parsed before comparing, so spacing and key order in the sent body do not matter.
            EXPECT_EQ(Json::parse(requests[0].body), c.body);
        }
        if (!c.answer.empty()) {
            EXPECT_EQ(answer, c.answer);
        }
    }
}

// Cancelling and removing answer null whatever JSON arrives, yet an empty body is an error even
// with a 2xx status.
TEST_F(Records, AnswersWhoseBodyIsDroppedStillHaveToBeJson) {
    cloud.http().on("DELETE", "/organizations/invitations/*", FakeResponse::json(204, ""));
    cloud.http().on("DELETE", "/teams/*", FakeResponse::json(200, ""));
    // Valid JSON, but without the email that resend_invitation returns, so it fails with the same
    // message.
    cloud.http().on("POST", "/organizations/invitations/*", FakeResponse::json(200, R"({"sent":true})"));
    EXPECT_EQ(answer_of("cancel_invitation", Json{{"invitationId", "i"}}),
              "error: error decoding response body");
    EXPECT_EQ(answer_of("remove_team_member", Json{{"teamId", "t"}, {"workosUserId", "u"}}),
              "error: error decoding response body");
    EXPECT_EQ(answer_of("resend_invitation", Json{{"invitationId", "i"}}),
              "error: error decoding response body");

    // Missing or mistyped arguments ask the cloud nothing.
    cloud.http().clear_requests();
    EXPECT_TRUE(
        answer_of("add_team_member", Json{{"teamId", "t"}}).starts_with("error: invalid args `email`"));
    // A null counts as mistyped, not as an empty name.
    EXPECT_TRUE(answer_of("create_team", Json{{"name", nullptr}}).starts_with("error: invalid args `name`"));
    EXPECT_TRUE(cloud.http().requests().empty());
}

}  // namespace
}  // namespace pelko
