/*
 * Drives the tools that reach Composio through the cloud: the list of external tools and the
 * lookups of trigger types and trigger configuration. Each test first scripts the fake cloud's
 * HTTP answers, then calls a tool and checks what comes back. The list depends on the session's
 * project and its grants, while the lookups answer alike for any session tried here.
 */
#include <gtest/gtest.h>

#include "project_tools/project_tools_world.hpp"

namespace pelko::test {
namespace {

using Json = nlohmann::json;

class ExternalAppTools : public ToolsWorld {
protected:
    void answer_tools(const std::string& body) {
        world.cloud.http().on("GET", "/composio/tools", FakeResponse::json(200, body));
    }
    // Leaves the state column out, so its default applies; the first test shows that such a row
    // already counts as a grant for the home project.
    void grant(const std::string& toolkit) {
        exec(
            "insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, "
            "scope_id) "
            "values ($1, 'app', $2, 'project', $3)",
            {db::param(workspace_id), db::param(toolkit), db::param(home_id)});
    }
};

TEST_F(ExternalAppTools, AProjectSessionSeesOnlyItsGrantedToolkitsAndAPersonalOneSeesAll) {
    // Four tools that differ only in how they name their toolkit. With a grant for "github", just
    // GITHUB_LIST stays: "GitHub" fails the case-sensitive match, and a null or absent toolkit
    // matches no grant.
    answer_tools(
        R"({"tools":[{"slug":"GITHUB_LIST","toolkit":"github","readOnly":true},{"slug":"B","toolkit":"GitHub"},
                             {"slug":"C","toolkit":null},{"slug":"D"}]})");
    EXPECT_EQ(call("list_external_tools", Json::object()), R"(ok {"tools":[]})") << "no grant keeps nothing";
    grant("github");
    EXPECT_EQ(call("list_external_tools", Json::object()),
              R"(ok {"tools":[{"readOnly":true,"slug":"GITHUB_LIST","toolkit":"github"}]})");
    EXPECT_EQ(result("list_external_tools", Json::object(), session(std::nullopt))["tools"].size(), 4u);
    EXPECT_EQ(
        result("list_external_tools", Json::object(), session(new_thread(std::nullopt)))["tools"].size(), 4u);
}

TEST_F(ExternalAppTools, AnswersWithoutAToolsArrayAreEmptyAndAFailedCloudIsTheEnvelope) {
    // A personal session is used because it is not filtered by grants; in a project without grants
    // the list would be empty whatever the body held.
    for (const char* body : {"{}", R"({"tools":{}})", R"({"tools":null})"}) {
        answer_tools(body);
        EXPECT_EQ(call("list_external_tools", Json::object(), session(std::nullopt)), R"(ok {"tools":[]})")
            << body;
    }
    world.sign_out();
    const std::string refused = call("list_external_tools", Json::object(), session(std::nullopt));
    ASSERT_TRUE(refused.starts_with("-32602 ")) << refused;
    // Skips the seven characters of "-32602 ", since the rest of the error message is itself a
    // JSON object.
    const Json envelope = Json::parse(refused.substr(7));
    EXPECT_EQ(envelope["code"], "cloud_unavailable");
    EXPECT_EQ(envelope["message"], "cloud unreachable: auth: no session");
}

TEST_F(ExternalAppTools, TriggerLookupsSendTheirArgumentAsOneEncodedQueryValue) {
    world.cloud.http().on("GET", "/composio-trigger-types",
                          FakeResponse::json(200, R"([{"slug":"GITHUB_PUSH","name":"Push"}])"));
    world.cloud.http().on("GET", "/composio-trigger-config", FakeResponse::json(200, R"({"type":"object"})"));
    EXPECT_EQ(call("composio_trigger_types", {{"toolkit", "github"}}),
              R"(ok [{"name":"Push","slug":"GITHUB_PUSH"}])");
    EXPECT_EQ(call("composio_trigger_types", {{"toolkit", "a b&c=d"}}, session(std::nullopt)),
              R"(ok [{"name":"Push","slug":"GITHUB_PUSH"}])");
    EXPECT_EQ(call("composio_trigger_config", {{"slug", "GITHUB_PUSH.v2~x"}}, session("T-gone")),
              R"(ok {"type":"object"})")
        << "no session state is consulted";
    const auto sent = world.cloud.http().requests("GET", "/composio-trigger-types");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].query, "toolkit=github");
    // Space, & and = are escaped, so "a b&c=d" cannot split into a second parameter; the dot and
    // tilde below are unreserved and stay as they are.
    EXPECT_EQ(sent[1].query, "toolkit=a%20b%26c%3Dd");
    EXPECT_EQ(world.cloud.http().requests("GET", "/composio-trigger-config")[0].query,
              "slug=GITHUB_PUSH.v2~x");

    // Registering the route again replaces its earlier answer. The cloud's own 404 message then
    // reaches the caller unwrapped, unlike the envelope for a missing session.
    world.cloud.http().on("GET", "/composio-trigger-types",
                          FakeResponse::json(404, R"({"message":"unknown toolkit"})"));
    EXPECT_EQ(call("composio_trigger_types", {{"toolkit", "nope"}}), "-32602 unknown toolkit");
}

}  // namespace
}  // namespace pelko::test
