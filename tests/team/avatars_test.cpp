/*
 * Runs the avatar calls against a fake cloud and pins what they send, what they hand back and how
 * their errors read. The fixture signs in to org_a first, so a test starts with a stored session
 * whose token the requests can carry. Tests install a canned answer for a method and a path, make
 * the call as a C++ function or as a named command, and then read back the recorded requests. A
 * later answer for the same route replaces the earlier one, which lets one test walk through
 * several outcomes.
 */
#include "team/avatars.hpp"

#include <gtest/gtest.h>

#include "support/errors.hpp"
#include "support/raw_answer.hpp"
#include "team/team_world.hpp"

namespace pelko {
namespace {

using Json = nlohmann::json;
using test::FakeResponse;

class Avatars : public test::TeamWorld {
protected:
    Avatars() { sign_in("org_a"); }
};

FakeResponse picture(int status, std::string body, std::string type) {
    FakeResponse response;
    response.status = status;
    response.body = std::move(body);
    response.content_type = std::move(type);
    return response;
}

TEST_F(Avatars, APictureBecomesADataUrlOfItsTypeOrOfImagePng) {
    struct Case {
        const char* name;
        FakeResponse answer;
        std::optional<std::string> data_url;
    };
    // The type goes into the URL as the cloud sent it, parameters included, but a type with bytes
    // outside ASCII falls back to image/png. "hello" has five bytes, so its base64 has eight
    // characters and ends in one "=". A 404 means that there is no picture and gives an empty
    // optional, while the other refusals tested below throw.
    const std::vector<Case> cases = {
        {"jpeg", picture(200, "hello", "image/jpeg"), "data:image/jpeg;base64,aGVsbG8="},
        {"parameters stay", picture(200, "hi", "image/svg+xml; charset=utf-8"),
         "data:image/svg+xml; charset=utf-8;base64,aGk="},
        {"a byte above 126", picture(200, "ab", "image/\xC3\xA9"), "data:image/png;base64,YWI="},
        {"an empty body", picture(200, "", "image/gif"), "data:image/gif;base64,"},
        {"no avatar", picture(404, "", "text/plain"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.http().on("GET", "/users/user_01AB/avatar", c.answer);
        EXPECT_EQ(team::avatar_data_url("user_01AB"), c.data_url);
    }

    // Without any Content-Type.
    test::RawAnswer bare("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    // The raw server leaves the header out altogether. Changing the variable here works because
    // the address is looked up again for this call and not kept from the calls above.
    test::ScopedEnv base("CLOUD_URL", bare.base_url().c_str());
    EXPECT_EQ(team::avatar_data_url("user_01AB"), "data:image/png;base64,YWJj");
}

TEST_F(Avatars, FailedFetchesNameThePathAndStatusWithoutTheBody) {
    cloud.http().on("GET", "/users/*", FakeResponse::json(500, "secret body"));
    // The slash in the id is sent as %2F, so the id stays one path segment. The whole message is
    // compared, which proves that the body is left out.
    EXPECT_EQ(test::error_message([] { team::avatar_data_url("u/1"); }),
              "cloud /users/u%2F1/avatar returned 500 Internal Server Error");

    // Two refusals in a row: one resend, then the refusal's status.
    cloud.http().on("GET", "/users/*", FakeResponse::json(401, "no"));
    // Drops the request of the 500 above, so that the count of two covers just the first send and
    // its resend.
    cloud.http().clear_requests();
    // Dot, hyphen and underscore stay as they are, while "+" becomes %2B and "@" becomes %40.
    EXPECT_EQ(test::error_message([] { team::avatar_data_url_by_email("a.b-c_d+e@x.io"); }),
              "cloud /users/by-email/a.b-c_d%2Be%40x.io/avatar returned 401 Unauthorized");
    EXPECT_EQ(cloud.http().requests().size(), 2u);
}

TEST_F(Avatars, TheOwnAvatarIsUploadedRawAndRemoved) {
    ASSERT_EQ(answer_of("upload_avatar", Json{{"data", {1, 2, 255}}, {"contentType", "image/webp"}}), "null");
    const auto upload = cloud.http().requests("POST", "/me/avatar").at(0);
    EXPECT_EQ(upload.body, std::string("\x01\x02\xFF", 3));
    EXPECT_EQ(upload.header("Content-Type"), "image/webp");
    EXPECT_EQ(upload.bearer(), stored("org_a")->access_token);
    EXPECT_EQ(cloud.avatar("me")->content_type, "image/webp");
    // 256 is one more than a byte can hold, so the arguments are refused instead of being cut down
    // to 0.
    EXPECT_TRUE(answer_of("upload_avatar", Json{{"data", {256}}, {"contentType", "image/png"}})
                    .starts_with("error: invalid args `data`"));

    cloud.http().on("POST", "/me/avatar", FakeResponse::json(413, "too big"));
    // An empty array is a valid argument and still reaches the cloud. Unlike a failed fetch, a
    // failed upload carries the cloud's body in its message.
    EXPECT_EQ(answer_of("upload_avatar", Json{{"data", Json::array()}, {"contentType", "image/png"}}),
              "error: cloud /me/avatar returned 413 Payload Too Large: too big");

    EXPECT_EQ(answer_of("remove_avatar"), "null");
    EXPECT_FALSE(cloud.avatar("me"));
    cloud.http().on("DELETE", "/me/avatar", FakeResponse::json(204, ""));
    // A success status alone is not enough: the empty body cannot be decoded, so the command
    // answers an error.
    EXPECT_EQ(answer_of("remove_avatar"), "error: error decoding response body");
}

TEST_F(Avatars, AnUploadRefusedOnceIsSentAgainWithARefreshedToken) {
    // The stored token has expired, so the refresh grant gives a new one for the resend.
    identity.set_token_lifetime(std::chrono::seconds(-60));
    const auth::Session expired = identity.issue_session(std::string("org_a"));
    auth::session_store_for(std::string("org_a"))->save(expired);
    // Must come before the upload, or the refresh would hand out a token that has already expired
    // too.
    identity.set_token_lifetime(std::chrono::seconds(3600));
    cloud.http().script("POST", "/me/avatar", {FakeResponse::json(401, ""), FakeResponse::json(200, "")});
    EXPECT_NO_THROW(team::upload_avatar("png", "image/png"));
    const auto uploads = cloud.http().requests("POST", "/me/avatar");
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_NE(uploads[1].bearer(), expired.access_token);
    // The resend needs the full body again, so the first send must not use it up.
    EXPECT_EQ(uploads[1].body, "png");
    EXPECT_EQ(identity.refresh_grants(), 1u);
}

TEST_F(Avatars, AProjectAgentsAvatarIsNamedByItsSpaceAndItsProject) {
    const std::string path = "/project-agents/sp%2F1/avatar";
    cloud.http().on("POST", path, FakeResponse::json(500, "nope"));
    EXPECT_EQ(test::error_message([] { team::upload_agent_avatar("sp/1", "u 1", "x", "image/png"); }),
              "cloud agent avatar upload returned 500 Internal Server Error: nope");
    // The route is matched by its path alone, while the recorded target keeps the query. The space
    // in the project id is sent as %20, not as "+".
    EXPECT_EQ(cloud.http().requests("POST", path).at(0).target, path + "?projectUid=u%201");

    cloud.http().on("GET", path, picture(200, "a", "image/png"));
    EXPECT_EQ(team::agent_avatar_data_url("sp/1", "u 1"), "data:image/png;base64,YQ==");
    cloud.http().on("DELETE", path, FakeResponse::json(404, "gone"));
    // The removal error names the path with its query, whereas the upload error above uses a fixed
    // text. Both end with the cloud's body.
    EXPECT_EQ(test::error_message([] { team::remove_agent_avatar("sp/1", "u 1"); }),
              "cloud /project-agents/sp%2F1/avatar?projectUid=u%201 returned 404 Not Found: gone");
}

}  // namespace
}  // namespace pelko
