/*
 * Checks how a user's organisations are listed, renamed, joined and created, with a fake cloud, a
 * fake identity service and session stores on disk. Joining and creating share one course: the
 * cloud answers an organisation id, a refresh grant gives tokens for it, they are saved in a store
 * of their own, and then the active pointer moves. Creating also clears the previous store, as the
 * last step. Once the cloud has agreed, a later failure no longer fails the call; the id is still
 * returned and the trouble is at most a warning on standard error. The tests therefore look at the
 * answer, the warnings, the pointer and the stores together.
 */
#include "team/organizations.hpp"

#include <gtest/gtest.h>

#include "support/errors.hpp"
#include "support/files.hpp"
#include "team/team_world.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The lines the call wrote to standard error.
template <class F>
std::vector<std::string> stderr_lines_of(F&& body) {
    testing::internal::CaptureStderr();
    try {
        body();
    } catch (...) {
        // GoogleTest allows one capture of standard error at a time, so it has to end on this way
        // out too, or the next capture would abort the run.
        testing::internal::GetCapturedStderr();
        throw;
    }
    const std::string text = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits without inventing a last empty line: "a\n" gives one line, "a\n\nb" gives three with
    // an empty one in the middle, and empty text gives none. A last line without a newline is
    // kept.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Offers three invitations, each with its own trap: an id with a slash that has to be encoded in
// the path, an entry without an expiry date, and an organisation id that would lead out of the
// sessions folder if it were used as a file name.
class Organizations : public test::TeamWorld {
protected:
    Organizations() {
        cloud.set_my_invitations(
            Json::array({{{"id", "inv/1"},
                          {"organizationId", "org_b"},
                          {"organizationName", "Beta"},
                          {"expiresAt", "2031-01-01"}},
                         {{"id", "inv_2"}, {"organizationId", "org_c"}, {"organizationName", "C"}},
                         {{"id", "inv_bad"}, {"organizationId", "../other"}, {"organizationName", "Bad"}}}));
    }
};

TEST_F(Organizations, PendingInvitationsReachTheFrontEndWithEveryKey) {
    sign_in("org_a");
    const std::vector<team::PendingInvitation> invitations = team::list_pending_invitations();
    // The entry with the unusable organisation id is listed as well; it is only when accepting
    // that the id matters.
    ASSERT_EQ(invitations.size(), 3u);
    EXPECT_EQ(
        invitations[0].to_json().dump(),
        R"({"id":"inv/1","organizationId":"org_b","organizationName":"Beta","expiresAt":"2031-01-01"})");
    EXPECT_EQ(invitations[1].to_json()["expiresAt"], nullptr);

    // One entry without its organisation name makes the whole list fail; it is not skipped.
    cloud.http().on("GET", "/me/invitations",
                    test::FakeResponse::json(200, R"([{"id":"x","organizationId":"o"}])"));
    EXPECT_EQ(test::error_message([] { team::list_pending_invitations(); }), "error decoding response body");
}

TEST_F(Organizations, AcceptingSavesTheNewStoreMovesThePointerAndLeavesTheOldStore) {
    const auth::Session before = sign_in("org_a");
    const std::uint64_t generation = auth::ACTIVE_ORG_GENERATION.load();
    std::vector<std::string> warnings;
    std::string accepted;
    // The blanks and the tab around the id must be gone before it is encoded, otherwise they would
    // turn up in the request path checked below.
    warnings = stderr_lines_of([&] { accepted = team::accept_invitation("  inv/1 \t"); });

    EXPECT_EQ(accepted, "org_b");
    // The streamed text is evaluated only when the expectation fails, that is when there is at
    // least one line, so front() is never called on an empty vector.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    EXPECT_EQ(cloud.http().requests("POST", "/me/invitations/inv%2F1/accept").size(), 1u);
    EXPECT_EQ(auth::active_org_id(), "org_b");
    // The counter rises by exactly one for the single move of the pointer.
    EXPECT_EQ(auth::ACTIVE_ORG_GENERATION.load(), generation + 1);
    const std::optional<auth::Session> scoped = stored("org_b");
    ASSERT_TRUE(scoped);
    EXPECT_EQ(auth::token_org_id(scoped->access_token), "org_b");
    const std::vector<Json> grants = identity.grants("refresh_token", true);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0]["organization_id"], "org_b");
    // The new tokens are bought with the refresh token of the org_a session, yet the store of
    // org_a keeps its access token.
    EXPECT_EQ(grants[0]["refresh_token"], before.refresh_token);
    EXPECT_EQ(stored("org_a")->access_token, before.access_token);
}

TEST_F(Organizations, AcceptingWhenTheStepsAfterTheCloudFailStillAnswersTheOrganisation) {
    struct Case {
        const char* name;
        std::string invitation;
        bool refuse_grant;
        std::string answer;
        std::vector<std::string> warning_starts;
    };
    // Each row breaks the course at another point. In the first the grant is asked for and
    // refused; in the second the id is turned down before any grant; in the third the session has
    // vanished, which ends the work without a warning. The cloud has accepted in all three, so its
    // organisation id is the answer even where it cannot name a store.
    const std::vector<Case> cases = {
        {"a refused grant",
         "inv_2",
         true,
         "org_c",
         {"warning: post-accept organization scoping failed: WorkOS org authentication failed (403"}},
        {"an id that cannot name a store",
         "inv_bad",
         false,
         "../other",
         {"warning: the cloud answered the organization id \"../other\""}},
        // Last: its route stays in place.
        {"the session gone meanwhile", "inv_2", false, "org_c", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case deletes the session file and the others leave theirs behind, so every case
        // starts from an empty folder and a new sign-in.
        fs::remove_all(home / "sessions");
        sign_in("org_a");
        if (c.refuse_grant) identity.fail_org_grant(403, R"({"error":"forbidden"})", 1);
        // True for the last case only: the first one uses inv_2 as well, but with a refused grant.
        if (c.invitation == "inv_2" && !c.refuse_grant) {
            // The user signs out while the cloud is accepting.
            cloud.http().on("POST", "/me/invitations/inv_2/accept", [this](const test::RecordedRequest&) {
                fs::remove(session_file(std::string("org_a")));
                return test::FakeResponse::json(200, R"({"id":"org_c"})");
            });
        }
        // The fake counts grants over the whole test, so a case is judged by the difference.
        const std::size_t grants_before = identity.org_grants();
        std::string accepted;
        const std::vector<std::string> warnings =
            stderr_lines_of([&] { accepted = team::accept_invitation(c.invitation); });
        EXPECT_EQ(accepted, c.answer);
        // Has to stop the test on a mismatch, because the loop below uses the index of one list
        // for the other.
        ASSERT_EQ(warnings.size(), c.warning_starts.size());
        for (std::size_t i = 0; i < warnings.size(); ++i)
            EXPECT_TRUE(warnings[i].starts_with(c.warning_starts[i])) << warnings[i];
        // Whatever failed, the user stays in the organisation they were in.
        EXPECT_EQ(auth::active_org_id(), "org_a");
        EXPECT_EQ(identity.org_grants() - grants_before, c.refuse_grant ? 1u : 0u);
        EXPECT_FALSE(fs::exists(session_file(std::string("org_c"))));
        // Reset the fake for the next case.
        cloud.set_my_invitations(
            Json::array({{{"id", "inv_2"}, {"organizationId", "org_c"}, {"organizationName", "C"}},
                         {{"id", "inv_bad"}, {"organizationId", "../other"}, {"organizationName", "Bad"}}}));
    }
}

TEST_F(Organizations, CreatingMovesTheSignInAndClearsThePreviousStoreOnlyAfterThePointerMoved) {
    const auth::Session before = sign_in("org_a");
    std::string created;
    const std::vector<std::string> warnings =
        stderr_lines_of([&] { created = team::create_personal_organization("  Solo  "); });
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(created, "org_personal_1");
    const auto posts = cloud.http().requests("POST", "/organizations/personal");
    ASSERT_EQ(posts.size(), 1u);
    // The name is trimmed, and the email comes from the stored session, not from the caller.
    EXPECT_EQ(Json::parse(posts[0].body), Json({{"name", "Solo"}, {"email", before.user.email}}));
    EXPECT_EQ(auth::active_org_id(), created);
    EXPECT_EQ(auth::token_org_id(stored(created)->access_token), created);
    EXPECT_FALSE(fs::exists(session_file(std::string("org_a"))));

    // A pointer that cannot be written leaves the previous store in place: the user stays signed
    // in where the pointer still points.
    fs::remove_all(home / "sessions");
    sign_in(std::nullopt);
    // Puts a directory that is not empty where the pointer file belongs, so the file can be
    // neither written nor moved into place.
    fs::create_directories(auth::active_org_pointer_path() / "blocked");
    const std::vector<std::string> pin_warnings =
        stderr_lines_of([&] { created = team::create_personal_organization("Second"); });
    EXPECT_EQ(created, "org_personal_2");
    ASSERT_EQ(pin_warnings.size(), 1u);
    EXPECT_TRUE(pin_warnings[0].starts_with("warning: could not pin the new org: ")) << pin_warnings[0];
    EXPECT_TRUE(stored(std::nullopt));
    // The new store exists although the pointer never moved, which shows the order: save the new
    // store, move the pointer, clear the old store. Clearing any earlier would leave the pointer
    // on a store that is gone.
    EXPECT_TRUE(stored(created));
}

TEST_F(Organizations, CreatingWhileTheSessionGoesAwayMovesNothing) {
    sign_in("org_a");
    // The user signs out while the cloud is creating.
    cloud.http().on("POST", "/organizations/personal", [this](const test::RecordedRequest&) {
        // Runs inside the request, so the session exists when the call begins and is missing when
        // the answer comes back.
        fs::remove(session_file(std::string("org_a")));
        return test::FakeResponse::json(200, R"({"id":"org_new"})");
    });
    std::string created;
    const std::vector<std::string> warnings =
        stderr_lines_of([&] { created = team::create_personal_organization("Solo"); });
    EXPECT_EQ(created, "org_new");
    EXPECT_TRUE(warnings.empty());
    // Without a session there is no refresh token to trade, so no grant is tried and neither a
    // store nor the pointer is touched.
    EXPECT_EQ(identity.org_grants(), 0u);
    EXPECT_EQ(auth::active_org_id(), "org_a");
    EXPECT_FALSE(fs::exists(session_file(std::string("org_new"))));
}

TEST_F(Organizations, CreatingUnderTheNewOrganisationItselfClearsNothing) {
    // The cloud answers the organisation that is already active.
    cloud.http().on("POST", "/organizations/personal", test::FakeResponse::json(200, R"({"id":"org_a"})"));
    sign_in("org_a");
    EXPECT_EQ(team::create_personal_organization("Again"), "org_a");
    // The previous store and the new one are the same file here. Clearing the previous one without
    // comparing the two would sign the user out.
    EXPECT_TRUE(stored("org_a"));
    EXPECT_EQ(auth::active_org_id(), "org_a");
}

TEST_F(Organizations, TheOrganisationOfTheTokensClaimIsMarkedActive) {
    // ORG_B differs from org_b only in case and must stay inactive, so ids are compared exactly.
    // The "plan" key is not passed on.
    cloud.set_my_organizations(Json::array({{{"id", "org_a"}, {"name", "Alpha"}, {"plan", "team"}},
                                            {{"id", "org_b"}, {"name", "Beta"}},
                                            {{"id", "ORG_B"}, {"name", "Upper"}}}));
    const auto dump = [] {
        // The ordered type keeps keys as they were inserted, so the dump pins their order too; the
        // plain type would sort them.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const team::OrgOption& option : team::list_my_organizations()) out.push_back(option.to_json());
        return out.dump();
    };
    // A token without the claim marks none.
    sign_in(std::nullopt);
    EXPECT_EQ(dump(),
              R"([{"id":"org_a","name":"Alpha","active":false},{"id":"org_b","name":"Beta","active":false},)"
              R"({"id":"ORG_B","name":"Upper","active":false}])");
    sign_in("org_b");
    EXPECT_EQ(dump(),
              R"([{"id":"org_a","name":"Alpha","active":false},{"id":"org_b","name":"Beta","active":true},)"
              R"({"id":"ORG_B","name":"Upper","active":false}])");

    // A store that cannot be read fails before the cloud is asked.
    test::write_file(session_file(std::string("org_b")), "{broken");
    cloud.http().clear_requests();
    // The wording of the error is left open; what counts is that the call fails and, as checked
    // next, sends nothing.
    EXPECT_NE(test::error_message([] { team::list_my_organizations(); }), "<no error>");
    EXPECT_TRUE(cloud.http().requests().empty());
}

TEST_F(Organizations, RenamingSendsTheTrimmedNameAndAnswersTheCloudsName) {
    sign_in("org_a");
    // The answered name differs from the wanted one, so a call that merely echoed its argument
    // would fail here. The extra key is ignored.
    cloud.http().on("POST", "/organizations/rename",
                    test::FakeResponse::json(200, R"({"name":"Stored Name","x":1})"));
    EXPECT_EQ(team::rename_organization("  Wanted Name "), "Stored Name");
    EXPECT_EQ(Json::parse(cloud.http().requests("POST", "/organizations/rename").at(0).body),
              Json({{"name", "Wanted Name"}}));
}

}  // namespace
}  // namespace pelko
