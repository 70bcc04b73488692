#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/cloud.hpp"
#include "support/errors.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "templates/templates.hpp"
#include "util/json.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;

TEST(TemplateAsset, ThePathIsEncodedByteByByte) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"assets/Screen Shot 1.png", "assets/Screen%20Shot%201.png"},
        {"caf\xc3\xa9.png", "caf%C3%A9.png"},
        {"a~b", "a%7Eb"},
        {"a+b=c&d", "a%2Bb%3Dc%26d"},
        {"a_b-c.d/e", "a_b-c.d/e"},
        {"x?y#z%", "x%3Fy%23z%25"},
        {"%20", "%2520"},
        {"", ""},
    };
    for (const auto& [path, encoded] : cases) EXPECT_EQ(templates::asset_query_value(path), encoded) << path;
}

TEST(TemplateAsset, TheMediaTypeFollowsThePathsLastDot) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"assets/Cover.JPG", "image/jpeg"},
        {"assets/photo.jpeg", "image/jpeg"},
        {"assets/anim.WebP", "image/webp"},
        {"assets/logo.gif", "image/png"},
        {"assets/logo.svg", "image/png"},
        {"assets/logo", "image/png"},
        {"logo", "image/png"},
        {"assets.old/logo", "image/png"},
        {"jpg", "image/jpeg"},
        {"a.png", "image/png"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(templates::asset_media_type(path), type) << path;
}

TEST(TemplateSlug, OneRuleForEveryCommand) {
    for (const std::string slug : {"a", "0", "a-b", "crm-2"})
        EXPECT_EQ(error_message([&] { templates::check_template_slug(slug); }), "<no error>") << slug;
    for (const std::string slug : {"", "-a", "a-", "a--b", "A", "a_b", "a.b", "a/b", "a b", "caf\xc3\xa9"})
        EXPECT_EQ(error_message([&] { templates::check_template_slug(slug); }), "invalid template slug")
            << slug;
}

class Catalog : public ::testing::Test {
protected:
    void SetUp() override {
        EventLog::instance();
        cloud::CLOUD_FAILURES.store(0);
        cloud::CLOUD_DEGRADED.store(false);
        world.sign_in("token-a");
    }
    std::size_t health_events() const {
        std::size_t count = 0;
        for (const auto& [event, payload] : EventLog::instance().events()) count += event == "cloud://health";
        return count;
    }
    CloudWorld world;
};

TEST_F(Catalog, CardsComeBackInTheCloudsOrderWithTheirEightKeys) {
    EXPECT_EQ(pelko::json::array_of(templates::catalog()).dump(), "[]");
    world.cloud.put_template({{"slug", "crm"}, {"name", "CRM"}, {"version", "1"}, {"extra", true}});
    world.cloud.put_template({{"slug", "ads"}, {"name", "Ads"}, {"version", "2"}, {"manifest", {{"a", 1}}}});
    EXPECT_EQ(pelko::json::array_of(templates::catalog()).dump(),
              R"([{"slug":"crm","name":"CRM","version":"1","description":"","category":"","author":"",)"
              R"("manifest":null,"updated_at":""},{"slug":"ads","name":"Ads","version":"2","description":"",)"
              R"("category":"","author":"","manifest":{"a":1},"updated_at":""}])");
    EXPECT_EQ(templates::detail("ads").to_json().dump(),
              R"({"slug":"ads","name":"Ads","version":"2","description":"","category":"","author":"",)"
              R"("manifest":{"a":1},"updated_at":""})");
    EXPECT_EQ(error_message([] { templates::detail("missing"); }), "template not found");
    EXPECT_EQ(error_message([] { templates::detail("Ads"); }), "invalid template slug");
    EXPECT_EQ(world.cloud.http().count("GET", "/templates/Ads"), 0u);
}

TEST_F(Catalog, OneBadCardOrABrokenBodyFailsTheWholeList) {
    const std::vector<std::pair<std::string, FakeResponse>> cases = {
        {"one card without a version",
         FakeResponse::json(200, R"([{"slug":"a","name":"A","version":"1"},{"slug":"b","name":"B"}])")},
        {"not an array", FakeResponse::json(200, R"({"slug":"a","name":"A","version":"1"})")},
        {"trailing text", FakeResponse::json(200, "[] []")},
        {"over the client's body limit",
         [] {
             FakeResponse big = FakeResponse::json(200, "");
             auto left = std::make_shared<std::size_t>(40);
             big.stream = [left]() -> std::optional<std::string> {
                 if (*left == 0) return std::nullopt;
                 --*left;
                 return std::string(1024 * 1024, ' ');
             };
             return big;
         }()},
        {"cut mid-body",
         [] {
             FakeResponse cut = FakeResponse::json(200, "");
             cut.chunks = {R"([{"slug":"a","name":"A",)"};
             cut.cut = true;
             return cut;
         }()},
    };
    for (const auto& [name, answer] : cases) {
        world.cloud.http().on("GET", "/templates/catalog", answer);
        EXPECT_NE(error_message([] { templates::catalog(); }), "<no error>") << name;
    }
    world.cloud.http().on("GET", "/templates/catalog", cases[0].second);
    EXPECT_EQ(error_message([] { templates::catalog(); }),
              "error decoding response body: missing field `version`");
}

TEST_F(Catalog, AnAssetIsADataUrlOfItsBytes) {
    world.cloud.put_template_asset("crm", "assets/hero image.png", "\x89PNG");
    world.cloud.put_template_asset("crm", "assets/a~b.JPG", "jpeg!");
    world.cloud.put_template_asset("crm", "assets/empty.png", "");
    EXPECT_EQ(templates::asset("crm", "assets/hero image.png"), "data:image/png;base64,iVBORw==");
    EXPECT_EQ(templates::asset("crm", "assets/a~b.JPG"), "data:image/jpeg;base64,anBlZyE=");
    EXPECT_EQ(templates::asset("crm", "assets/empty.png"), "data:image/png;base64,");
    std::vector<std::string> targets;
    for (const RecordedRequest& request : world.cloud.http().requests("GET", "/templates/crm/asset"))
        targets.push_back(request.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/templates/crm/asset?path=assets/hero%20image.png",
                                                 "/templates/crm/asset?path=assets/a%7Eb.JPG",
                                                 "/templates/crm/asset?path=assets/empty.png"}));
    EXPECT_EQ(error_message([] { templates::asset("crm", "assets/none.png"); }), "template not found");
    EXPECT_EQ(error_message([] { templates::asset("c rm", "x.png"); }), "invalid template slug");
}

TEST_F(Catalog, FetchBytesRefreshesOnceNeverWaitsAndLeavesTheHealthAlone) {
    world.set_refreshed_token("token-b");
    world.cloud.http().script(
        "GET", "/raw", {FakeResponse::json(401, "{}"), FakeResponse{200, std::string("\0raw", 4), "x/y"}});
    EXPECT_EQ(cloud::fetch_bytes("/raw"), std::string("\0raw", 4));
    const auto requests = world.cloud.http().requests("GET", "/raw");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bearer(), "token-a");
    EXPECT_EQ(requests[1].bearer(), "token-b");

    world.cloud.http().clear_requests();
    world.cloud.http().script("GET", "/raw", {FakeResponse::json(401, "{}")});
    EXPECT_EQ(error_message([] { cloud::fetch_bytes("/raw"); }), "the cloud is unavailable right now (401)");
    EXPECT_EQ(world.cloud.http().count("GET", "/raw"), 2u);

    const std::size_t events = health_events();
    for (int status : {429, 500, 503}) {
        world.cloud.http().clear_requests();
        world.cloud.http().script("GET", "/raw", {FakeResponse::json(status, R"({"message":"busy"})")});
        EXPECT_EQ(error_message([] { cloud::fetch_bytes("/raw"); }), "busy") << status;
        EXPECT_EQ(world.cloud.http().count("GET", "/raw"), 1u) << status;
    }
    EXPECT_EQ(cloud::CLOUD_FAILURES.load(), 0u);
    EXPECT_EQ(health_events(), events);

    world.sign_out();
    EXPECT_EQ(error_message([] { cloud::fetch_bytes("/raw"); }), "auth: no session");
}

}  // namespace
}  // namespace pelko::test
