/*
 * Checks how app_invoke_tool and app_external_tools treat the cloud's answers: caching, back-off
 * after failures, confirmation tokens, grants and error texts. A test sets the cloud's next
 * answer, calls the command through the fixture, moves the fake clock where time matters, and
 * compares the value with the number of requests that went out. That count tells a fresh answer
 * from a kept one. Cache and time bound are reached through free functions and outlive a fixture,
 * so set-up clears the one and tear-down resets the other.
 */
#include <chrono>

#include "home/app_query.hpp"
#include "myspace/world.hpp"
#include "support/fake_cloud.hpp"

namespace pelko::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A signed-in machine whose fake cloud answers every tool run as answer() last set, on a
// clock that moves only when the test says so.
class ToolCallTest : public MySpaceWorld {
protected:
    // The base class goes first because it creates the organisation "org_1" that the sign-in
    // names, and the workspace and project the calls use.
    void SetUp() override {
        MySpaceWorld::SetUp();
        world.sign_in(fresh_token("tools", std::string("org_1")), std::string("org_1"));
        // Drops kept answers and held failures alike, so an earlier test in the same process
        // cannot answer this one's first call.
        myspace::clear_external_cache();
        answer(200, R"({"data": {"id": 1}})");
    }
    void TearDown() override {
        // Undoes a bound a test has set, also when that test stopped early at a failed assertion.
        myspace::set_tool_call_bound(std::nullopt);
        MySpaceWorld::TearDown();
    }

    FakeHttp& cloud() { return world.cloud.http(); }
    void answer(int status, const std::string& body) {
        world.cloud.set_tool_run(FakeResponse::json(status, body));
    }
    // Counts only requests that reached the cloud, so a call served from the cache or held by the
    // back-off leaves it unchanged.
    std::size_t runs() const {
        return world.cloud.http().count("POST", "/composio/tools/gmail_send/execute");
    }

    // Starts from a valid call and lets `extra` replace whole members: an "args" given there takes
    // the place of the default one and is not merged into it. A plain {} as the argument makes a
    // null Json, which update() would throw on, hence the test for an object.
    Json invoke(Json extra = Json::object(), const std::string& scope = "workspace") {
        Json args = {{"scope", scope},
                     {"ownerId", scope == "workspace" ? workspace_id : home_project_id},
                     {"toolSlug", "gmail_send"},
                     {"args", {{"to", "a@x.org"}, {"n", 1}}}};
        if (extra.is_object()) args.update(extra);
        return args;
    }
    ipc::Answer run(Json extra = Json::object(), const std::string& scope = "workspace") {
        return call("app_invoke_tool", invoke(std::move(extra), scope));
    }
    // Null when no request has gone out.
    Json last_body() const {
        auto requests = world.cloud.http().requests("POST", "/composio/tools/gmail_send/execute");
        return requests.empty() ? Json() : Json::parse(requests.back().body);
    }
    void grant(const std::string& home, const std::string& toolkit) {
        sql("insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, "
            "scope_id) "
            "values ($1, 'app', $2, 'project', $3)",
            {db::param(workspace_id), db::param(toolkit), db::param(home)});
    }

    CloudWorld world;
    // Declared before `scoped`, which is built from it; members are initialised in this order.
    // Both exist before SetUp runs.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    ScopedClock scoped{clock};
};

// Each round makes one call that goes out and one that is held. In the first, the failure at 0 s
// holds until 30 s, the call at 29.9 s gets the same envelope without a request, and the last 100
// ms let the next round's call through. Doubling 480 would give 960, so the hold stays at 900 from
// there.
TEST_F(ToolCallTest, FailuresBackOffDoublingToFifteenMinutesAndASuccessResetsThem) {
    answer(500, "boom");
    const std::string envelope = R"({"code":"execution_failed","message":"cloud returned 500: boom"})";
    std::size_t expected = 0;
    for (int hold : {30, 60, 120, 240, 480, 900, 900}) {
        ipc::Answer failed = run();
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.value, envelope);
        EXPECT_EQ(runs(), ++expected) << hold;
        clock->advance(std::chrono::seconds(hold) - 100ms);
        EXPECT_EQ(run().value, envelope);
        EXPECT_EQ(runs(), expected) << "held for " << hold << " s";
        clock->advance(100ms);
    }
    answer(200, R"({"data": "ok"})");
    EXPECT_EQ(run().value, "ok");
    answer(500, "boom");
    // The success is served from the cache for under 60 s, so it has to run out before the next
    // failure can happen. The calls that then go out are the success, this failure and the one 30
    // s later: expected + 3.
    clock->advance(60s);
    EXPECT_EQ(run().value, envelope);
    clock->advance(30s);
    run();
    EXPECT_EQ(runs(), expected + 3) << "a success starts the back-off again at 30 s";
}

TEST_F(ToolCallTest, AValueServesForUnderSixtySecondsPerArgumentsAndFields) {
    EXPECT_EQ(run().value, (Json{{"id", 1}}));
    answer(200, R"({"data": {"id": 2}})");
    // The same members in another order, and no field list or an empty one, are the same call.
    EXPECT_EQ(run({{"args", Json::parse(R"({"n": 1, "to": "a@x.org"})")}, {"fields", Json::array()}}).value,
              (Json{{"id", 1}}));
    EXPECT_EQ(runs(), 1u);
    // The order of the fields is part of the key: b, a and a, b each send a request, which brings
    // the count from 1 to 3.
    EXPECT_EQ(run({{"fields", {"b", "a"}}}).value, (Json{{"id", 2}}));
    EXPECT_EQ(run({{"fields", {"a", "b"}}}).value, (Json{{"id", 2}}));
    EXPECT_EQ(runs(), 3u);
    // At 59.9 s the first answer is still served; at exactly 60 s it is not, and the fourth
    // request goes out.
    clock->advance(59900ms);
    EXPECT_EQ(run().value, (Json{{"id", 1}}));
    clock->advance(100ms);
    EXPECT_EQ(run().value, (Json{{"id", 2}}));
    EXPECT_EQ(runs(), 4u);
}

// The unconfirmed call first fills the cache with id 1, so the test can tell whether a confirmed
// call reads from the cache or writes to it. It does neither.
TEST_F(ToolCallTest, AConfirmedCallUsesItsTokenOnceAndLeavesTheCacheAlone) {
    run();
    answer(200, R"({"data": "fresh"})");
    std::string token = ok("app_confirm_external_write", Json::object());
    EXPECT_EQ(token.size(), 36u);
    EXPECT_EQ(run({{"confirmToken", token}}).value, "fresh");
    EXPECT_EQ(last_body()["confirmed"], true);
    EXPECT_EQ(run().value, (Json{{"id", 1}})) << "the confirmed answer replaced nothing";
    const std::string stale =
        R"({"code":"confirmation_required","message":"stale confirmation — run the action again"})";
    // A spent token and one that was never issued get the same answer, and neither reaches the
    // cloud: the count stays at 2, the first call and the confirmed one.
    EXPECT_EQ(run({{"confirmToken", token}}).value, stale);
    EXPECT_EQ(run({{"confirmToken", "never-handed-out"}}).value, stale);
    EXPECT_EQ(runs(), 2u);

    std::string kept = ok("app_confirm_external_write", Json::object());
    EXPECT_TRUE(ok("app_clear_external_cache", Json::object()).is_null());
    EXPECT_EQ(run().value, "fresh") << "clearing makes the next call go out";
    EXPECT_EQ(run({{"confirmToken", kept}}).value, "fresh") << "clearing keeps the tokens";
    EXPECT_EQ(runs(), 4u);
}

// The value of a failed call is a JSON text with a code and a message. A failure is held like any
// other, so the cache is cleared before each new case; otherwise the previous envelope would come
// back.
TEST_F(ToolCallTest, EveryFailureIsAnEnvelope) {
    answer(403, R"({"code": "needs_reconnect", "toolkit": "gmail", "message": "Reconnect Gmail"})");
    EXPECT_EQ(run().value, R"({"code":"needs_reconnect","message":"Reconnect Gmail","toolkit":"gmail"})");
    myspace::clear_external_cache();
    // A toolkit that is not a string is left out, and a missing message is filled with the code.
    answer(409, R"({"code": "busy", "toolkit": 7})");
    EXPECT_EQ(run().value, R"({"code":"busy","message":"busy"})");
    myspace::clear_external_cache();
    // A body that is not JSON has no code to pass on, so the envelope quotes the status and the
    // body.
    answer(502, "<html>bad gateway</html>");
    EXPECT_EQ(run().value,
              R"({"code":"execution_failed","message":"cloud returned 502: <html>bad gateway</html>"})");
    myspace::clear_external_cache();
    // Here the status is 200, but "data" appears twice, which counts as an undecodable body. Only
    // the start of the message is compared, as the decoder's own detail follows it.
    answer(200, R"({"data": 1, "data": 2})");
    std::string undecodable = run().value;
    EXPECT_EQ(
        undecodable.rfind(
            R"({"code":"cloud_unavailable","message":"cloud unreachable: error decoding response body)", 0),
        0u)
        << undecodable;

    myspace::clear_external_cache();
    // The answer comes after 5 s against a bound of 1 s. The fixture's clock is not moved here, so
    // the bound runs out in real time.
    myspace::set_tool_call_bound(1s);
    FakeResponse slow = FakeResponse::json(200, R"({"data": 1})");
    slow.delay = 5s;
    world.cloud.set_tool_run(slow);
    EXPECT_EQ(run().value, R"({"code":"execution_failed","message":"gmail_send timed out after 1s"})");

    myspace::clear_external_cache();
    world.sign_out();
    std::string signed_out = run().value;
    EXPECT_EQ(signed_out.rfind(R"({"code":"cloud_unavailable","message":"cloud unreachable: auth: )", 0), 0u)
        << signed_out;
}

TEST_F(ToolCallTest, OnlyAProjectAppSendsGrantsAndConnections) {
    sql("insert into composio_project_connection (home_project_id, toolkit_slug, connection_id) values ($1, "
        "'gmail', 'ca_1')",
        {db::param(home_project_id)});
    grant(home_project_id, "gmail");
    // A workspace app that names a home project still sends its arguments alone, although that
    // project has both a grant and a connection.
    run({{"homeProjectId", home_project_id}});
    EXPECT_EQ(last_body().dump(), R"({"args":{"n":1,"to":"a@x.org"}})");
    run({{"fields", {"id"}}}, "project");
    // Parsed with ordered_json so that the dump shows the members in the order they were sent.
    EXPECT_EQ(
        nlohmann::ordered_json::parse(world.cloud.http().requests().back().body).dump(),
        R"({"args":{"n":1,"to":"a@x.org"},"allowedToolkits":["gmail"],"fields":["id"],"connections":{"gmail":"ca_1"}})");

    // A project without grants is refused before anything is sent and before the token is spent,
    // so the same token still works for the granted project below.
    std::string bare = add_home_project(workspace_id, "Bare");
    std::string token = ok("app_confirm_external_write", Json::object());
    std::size_t before = runs();
    EXPECT_EQ(
        run({{"homeProjectId", bare}, {"confirmToken", token}}, "project").value,
        R"({"code":"toolkit_not_granted","message":"this project has no external app grants — grant an app to the project first"})");
    EXPECT_EQ(runs(), before);
    EXPECT_TRUE(run({{"confirmToken", token}}, "project").ok) << "the refused call left its token live";
}

// Both calls have the same owner, tool and arguments and differ only in the home project, whose
// grants are gmail in one case and slack in the other. The second must go out and not reuse the
// first answer.
TEST_F(ToolCallTest, TheCacheIsKeptPerGrantsAndForeignProjectsAreRefused) {
    std::string second = add_home_project(workspace_id, "Second");
    grant(home_project_id, "gmail");
    grant(second, "slack");
    EXPECT_TRUE(run({}, "project").ok);
    EXPECT_TRUE(run({{"homeProjectId", second}}, "project").ok);
    EXPECT_EQ(runs(), 2u) << "another project's grants never reuse an answer";
    EXPECT_EQ(last_body()["allowedToolkits"], (Json{"slack"}));

    std::string elsewhere_ws =
        sql("insert into workspaces (name, root_path, organization_id) values ('X', '/x', $1) returning id",
            {db::param(org_id)});
    std::string elsewhere = add_home_project(elsewhere_ws, "X");
    // The project exists, but in another workspace of the same organisation. The refusal is plain
    // text, not an envelope.
    EXPECT_EQ(run({{"homeProjectId", elsewhere}}, "project").value,
              "no project with id \"" + elsewhere + "\" in this workspace");
    EXPECT_EQ(fails("app_external_tools",
                    {{"scope", "project"}, {"ownerId", home_project_id}, {"homeProjectId", elsewhere}}),
              "no project with id \"" + elsewhere + "\" in this workspace");
    // Scopes are matched by exact case, so "Project" is not "project".
    EXPECT_EQ(fails("app_invoke_tool", invoke({{"scope", "Project"}})),
              "invalid app_state scope: \"Project\"");
}

// With "/", "?" and "#" percent-encoded, the dots cannot climb the path, and no query or fragment
// begins inside the slug. A null "data" still counts as success.
TEST_F(ToolCallTest, TheToolSlugStaysOnePathSegment) {
    answer(200, R"({"data": null})");
    EXPECT_TRUE(run({{"toolSlug", "../../me?x=1#y"}}).ok);
    EXPECT_EQ(world.cloud.http().requests().back().target,
              "/composio/tools/..%2F..%2Fme%3Fx%3D1%23y/execute");
}

// A workspace app sees the whole list, including tools whose toolkit is missing or not a string. A
// project app sees only tools whose toolkit is among its grants, which leaves "a" here.
TEST_F(ToolCallTest, TheToolListKeepsTheGrantedToolkitsOfAProjectApp) {
    world.cloud.set_composio_tools(Json::parse(
        R"([{"slug": "a", "toolkit": "gmail"}, {"slug": "b", "toolkit": "slack"}, {"slug": "c", "toolkit": 5}, {"slug": "d"}])"));
    grant(home_project_id, "gmail");
    auto slugs = [&](const std::string& scope, const std::string& owner) {
        std::vector<std::string> out;
        nlohmann::ordered_json listed = ok("app_external_tools", {{"scope", scope}, {"ownerId", owner}});
        for (const auto& tool : listed["tools"]) out.push_back(tool["slug"]);
        return out;
    };
    EXPECT_EQ(slugs("workspace", workspace_id), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(slugs("project", home_project_id), (std::vector<std::string>{"a"}));
    // Without grants the list is empty and the command still succeeds, unlike a tool call, which
    // is refused.
    std::string bare = add_home_project(workspace_id, "Bare");
    EXPECT_TRUE(slugs("project", bare).empty());
    cloud().on("GET", "/composio/tools", FakeResponse::json(503, "{}"));
    EXPECT_EQ(fails("app_external_tools", {{"scope", "workspace"}, {"ownerId", workspace_id}})
                  .rfind(R"({"code":"cloud_unavailable")", 0),
              0u);
}

}  // namespace
}  // namespace pelko::test
