/*
 * Checks external_tools, which fetches the tool list from the cloud and narrows it to the toolkits
 * a project has been granted, and the JSON envelope its failures are reported in. A fake cloud
 * supplies the list and a fresh database holds the grants. A test first sets the answer for GET
 * /composio/tools, then asks as a project or as the workspace and looks at which tools are left.
 */
#include "home/myspace_apps.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "support/errors.hpp"
#include "support/fake_cloud.hpp"
#include "support/pg.hpp"

namespace pelko::myspace {
namespace {

using Json = nlohmann::json;

// One workspace with two home projects: `granted` has an active github grant and a pending slack
// one, `bare` has a denied github one. Only the state "active" counts as a grant.
class ExternalTools : public ::testing::Test {
protected:
    test::CloudWorld world;
    // Members are initialized in the order they are declared. The ids below are made by queries,
    // so the pool has to come first, and workspace_id has to precede the two home projects that
    // refer to it.
    db::Pool pool = db::connect(test::fresh_database_url("myspace_apps"));
    std::string workspace_id =
        scalar("insert into workspaces (name, root_path) values ('W', '/nowhere') returning id");
    std::string granted = home("Granted");
    std::string bare = home("Bare");

    ExternalTools() {
        world.sign_in(test::fresh_token("apps"));
        grant(granted, "github", "active");
        grant(granted, "slack", "pending");
        grant(bare, "github", "denied");
    }

    // Reads the first column of the first row, so a statement passed here must return one; inserts
    // need a "returning" clause.
    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }
    std::string home(const std::string& name) {
        return scalar(
            "insert into home_projects (workspace_id, name, project_uid) values ($1, $2, "
            "gen_random_uuid()::text) "
            "returning id",
            {db::param(workspace_id), db::param(name)});
    }
    void grant(const std::string& home_id, const std::string& toolkit, const std::string& state) {
        pool.acquire()->exec(
            "insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, "
            "scope_id, "
            "state) values ($1, 'app', $2, 'project', $3, $4)",
            {db::param(workspace_id), db::param(toolkit), db::param(home_id), db::param(state)});
    }
    void answer_tools(const std::string& body) {
        world.cloud.http().on("GET", "/composio/tools", test::FakeResponse::json(200, body));
    }
    // The "slug" of each tool kept.
    std::vector<std::string> slugs(const Json& answer) {
        std::vector<std::string> out;
        // value() throws on an entry that is not an object, so this suits only lists without such
        // entries.
        for (const Json& tool : answer.at("tools")) out.push_back(tool.value("slug", "?"));
        return out;
    }
};

TEST_F(ExternalTools, ProjectScopeKeepsOnlyTheGrantedToolkitsExactly) {
    // Only A matches "github". B differs in case, C has a null toolkit, D has none, E belongs to
    // the grant that is still pending, and the last entry is not an object.
    answer_tools(R"({"tools":[{"slug":"A","toolkit":"github","inputSchema":{"type":"object"}},
        {"slug":"B","toolkit":"GitHub"},{"slug":"C","toolkit":null},{"slug":"D"},{"slug":"E","toolkit":"slack"},
        "not an object"]})");
    EXPECT_EQ(slugs(external_tools(pool, "project", granted)), std::vector<std::string>{"A"});
    EXPECT_EQ(external_tools(pool, "project", granted)["tools"][0]["inputSchema"], Json({{"type", "object"}}))
        << "tool objects pass through unchanged";
    EXPECT_EQ(slugs(external_tools(pool, "project", bare)), std::vector<std::string>{})
        << "no active grant keeps nothing, after asking the cloud";
    // Only the size is checked, because slugs() would throw on the plain string among the six
    // entries.
    const Json all = external_tools(pool, "workspace", workspace_id);
    EXPECT_EQ(all["tools"].size(), 6u) << "the personal scope keeps every entry, whatever its members";
    // The owner given is `bare`, which would keep nothing; the result A comes from the grants of
    // the fourth argument.
    EXPECT_EQ(slugs(external_tools(pool, "project", bare, granted)), std::vector<std::string>{"A"})
        << "a home project id stands in for the owner";
}

TEST_F(ExternalTools, AnswersWithoutAToolsArrayGiveAnEmptyList) {
    // Four shapes without a usable list: no member, an object, null, and an array at the top
    // level.
    for (const char* body : {R"({})", R"({"tools":{}})", R"({"tools":null})", R"([1,2])"}) {
        SCOPED_TRACE(body);
        answer_tools(body);
        EXPECT_EQ(external_tools(pool, "workspace", workspace_id), Json({{"tools", Json::array()}}));
    }
}

TEST_F(ExternalTools, CloudFailuresBecomeTheCloudUnavailableEnvelope) {
    world.cloud.http().on("GET", "/composio/tools",
                          test::FakeResponse::json(500, R"({"message":"broker down"})"));
    // The error's message is itself a JSON document, so it is parsed before its members are
    // compared.
    const std::string refused = test::error_message([&] { external_tools(pool, "workspace", workspace_id); });
    const Json envelope = Json::parse(refused);
    EXPECT_EQ(envelope["code"], "cloud_unavailable");
    // The cloud's own message, "broker down", is kept behind a fixed prefix.
    EXPECT_EQ(envelope["message"], "cloud unreachable: broker down");
    EXPECT_FALSE(envelope.contains("toolkit"));

    // The route still answers 500, yet the message now names the missing session, so that is found
    // before the cloud's answer plays a part.
    world.sign_out();
    EXPECT_EQ(
        Json::parse(test::error_message([&] { external_tools(pool, "workspace", workspace_id); }))["message"],
        "cloud unreachable: auth: no session");
}

TEST_F(ExternalTools, AnUnknownScopeIsAPlainMessageBeforeAnyRequest) {
    // The scope is quoted with its inner quotes escaped; in the raw string the backslashes are
    // part of the expected text.
    EXPECT_EQ(test::error_message([&] { external_tools(pool, "Project \"x\"", granted); }),
              R"(invalid app_state scope: "Project \"x\"")");
    EXPECT_EQ(world.cloud.http().requests().size(), 0u);
}

// The strings are compared as text, so the order of the members counts, and an absent toolkit
// leaves no member behind rather than a null.
TEST(ToolErrorEnvelope, WritesCodeMessageAndAnOptionalToolkitInThatOrder) {
    EXPECT_EQ(tool_error_envelope("cloud_unavailable", std::nullopt, "cloud unreachable: x"),
              R"({"code":"cloud_unavailable","message":"cloud unreachable: x"})");
    EXPECT_EQ(tool_error("no_access", "gmail", "zugriff verweigert — später").message(),
              R"({"code":"no_access","message":"zugriff verweigert — später","toolkit":"gmail"})");
}

}  // namespace
}  // namespace pelko::myspace
