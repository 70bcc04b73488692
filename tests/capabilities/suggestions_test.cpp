/*
 * Checks the cards on which an agent suggests a capability, from the first pending row to
 * acceptance or dismissal, and the browser sign-in that accepting a connector can start. Cards are
 * capability_attachment rows whose state moves from pending to active or denied. Accepting an app
 * may mean asking the cloud how it connects, opening an address and polling for the result. A
 * recording opener and a fake clock take the place of the browser and of real time, so the tests
 * can count opened addresses and waits.
 */
#include <gtest/gtest.h>

#include "capabilities/grants.hpp"
#include "capabilities/plugins.hpp"
#include "capability_table/capabilities.hpp"
#include "core/opener.hpp"
#include "integrations/composio.hpp"
#include "skills_world.hpp"
#include "support/errors.hpp"
#include "support/fake_cloud.hpp"

namespace pelko::capabilities {
namespace {

using Json = nlohmann::json;

// Records addresses where a real opener would launch a browser. The other two calls do nothing, as
// these tests look only at addresses.
class RecordingOpener : public opener::Opener {
public:
    std::vector<std::string> urls;
    void reveal(const std::filesystem::path&) override {}
    void open_url(const std::string& url) override { urls.push_back(url); }
    void open_path(const std::filesystem::path&) override {}
};

class Suggestions : public test::SkillsWorld {
protected:
    test::CloudWorld world;
    std::shared_ptr<RecordingOpener> browser = std::make_shared<RecordingOpener>();
    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
    // Built from clock, so it has to be declared after it. Waits are then recorded by the fake
    // clock, and minutes of polling take no real time.
    test::ScopedClock scoped_clock{clock};

    void SetUp() override {
        world.sign_in(test::fresh_token("t"));
        opener::set_current(browser);
    }
    // The current opener is set outside the fixture and would otherwise stay in place for the next
    // test.
    void TearDown() override { opener::set_current(nullptr); }

    // Makes a suggestion and returns the id of its row. The lookup ignores the scope, so a test
    // should use a given kind and ref in one scope only.
    std::string pending(const std::string& kind, const std::string& ref,
                        const Anchor& anchor = Anchor::person()) {
        suggest(pool, workspace, kind, ref, anchor, "because");
        return scalar(
            "select id from capability_attachment where capability_kind = $1 and capability_ref = $2",
            {db::param(kind), db::param(ref)});
    }
    std::string state_of(const std::string& id) {
        return scalar("select state from capability_attachment where id = $1", {db::param(id)});
    }
    // Sets the whole list of existing connections that the cloud reports.
    void connections(const Json& list) {
        world.cloud.http().on("GET", "/composio/connections",
                              test::FakeResponse::json(200, Json{{"connections", list}}.dump()));
    }
};

TEST_F(Suggestions, SuggestAnswersAnExistingRowsStateOrWritesOnePendingRow) {
    const std::string home = home_project("Launch");
    EXPECT_EQ(suggest(pool, workspace, "app", "gmail", Anchor::project(home), "mail"), "pending");
    // The second call finds the row and reports its state. Its rationale is dropped, as the final
    // check for "mail" shows.
    EXPECT_EQ(suggest(pool, workspace, "app", "gmail", Anchor::project(home), "again"), "pending");
    // No where clause is needed while gmail is the only row.
    exec("update capability_attachment set state = 'denied'");
    // A denied capability is not raised again: the answer is its state, and the row does not go
    // back to pending.
    EXPECT_EQ(suggest(pool, workspace, "app", "gmail", Anchor::project(home), "again"), "denied");
    attach(pool, workspace, "mcp", "s1", Anchor::person());
    // The row need not come from a suggestion: one made by attach answers active.
    EXPECT_EQ(suggest(pool, workspace, "mcp", "s1", Anchor::person(), "x"), "active");
    // One row for gmail and one for s1, after four calls to suggest.
    EXPECT_EQ(scalar("select count(*) from capability_attachment"), "2");
    EXPECT_EQ(
        scalar("select rationale || ' ' || source from capability_attachment where capability_kind = 'app'"),
        "mail agent");
}

TEST_F(Suggestions, ListsPendingAgentRowsOfOneScopeWithReadableLabels) {
    const std::string home = home_project("Launch");
    const std::string plugin = plugins::create_plugin(pool, workspace, "Weekly Kit");
    // The card's ref is the value returned here, and its label is looked up as Weekly Kit. The mcp
    // ref below has no record in this test and is shown as it is.
    pending("plugin", plugin);
    pending("mcp", "50000000-0000-4000-8000-000000000000");
    pending("app", "slack", Anchor::project(home));
    // Written without naming a source, so it is pending but not the agent's, and must not be
    // listed.
    exec(
        "insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, "
        "state) "
        "values ($1, 'app', 'human-pending', 'person', 'pending')",
        {db::param(workspace)});

    // With neither workspace nor project given, the personal rows are listed; slack is left out
    // because it belongs to a project.
    std::vector<std::string> person;
    for (const Suggestion& card : list_suggestions(pool, std::nullopt, std::nullopt))
        person.push_back(card.kind + " " + card.label + " " + card.rationale.value_or("-"));
    EXPECT_EQ(person, (std::vector<std::string>{"plugin Weekly Kit because",
                                                "mcp 50000000-0000-4000-8000-000000000000 because"}));
    const std::vector<Suggestion> project = list_suggestions(pool, workspace, home);
    ASSERT_EQ(project.size(), 1u);
    EXPECT_EQ(project[0].label, "slack");
    // An unknown workspace gives an empty list, not an error.
    EXPECT_TRUE(list_suggestions(pool, "60000000-0000-4000-8000-000000000000", std::nullopt).empty());
}

TEST_F(Suggestions, AcceptingConnectsAConnectorOnlyWhenItHasNoConnectionYet) {
    const Json github = {
        {"id", "c0"}, {"toolkit", "github"}, {"name", "GitHub"}, {"status", "ACTIVE"}, {"enabled", true}};
    world.cloud.http().on(
        "POST", "/composio/connect/start",
        test::FakeResponse::json(200,
                                 R"({"connectionId": "c9", "redirectUrl": "https://auth.example.com/c9"})"));
    // Reports connected on the first poll, so the linear case can finish.
    world.cloud.http().on("GET", "/composio/connections/c9/status",
                          test::FakeResponse::json(200, R"({"connected": true, "enabled": true})"));
    // The outcome is what accept returns: none, or the connector's ref when the user has to supply
    // something first. github is already connected, so its credential mode does not matter, while
    // notion still needs a credential. jira uses oauth but has a required field, so no browser
    // opens; linear has no fields, so one does. An unknown mode is accepted without connecting,
    // but a reply with no mode at all is an error.
    const struct {
        std::string kind;
        std::string ref;
        Json connections;
        std::string info;
        std::string outcome;
        bool opened;
    } cases[] = {
        {"mcp", "70000000-0000-4000-8000-000000000000", Json::array(), "", "none", false},
        {"plugin", "80000000-0000-4000-8000-000000000000", Json::array(), "", "none", false},
        {"app", "github", Json::array({github}), R"({"mode": "credential"})", "none", false},
        {"app", "notion", Json::array({github}), R"({"mode": "credential"})", "notion", false},
        {"app", "jira", Json::array(),
         R"({"mode": "oauth", "fields": [{"name": "site", "displayName": "Site", "required": true}]})",
         "jira", false},
        {"app", "linear", Json::array(), R"({"mode": "oauth"})", "none", true},
        {"app", "odd", Json::array(), R"({"mode": "magic"})", "none", false},
        {"app", "broken", Json::array(), R"({"fields": []})", "error", false},
    };
    for (const auto& c : cases) {
        connections(c.connections);
        world.cloud.http().on("GET", "/composio/connect/info/" + c.ref,
                              test::FakeResponse::json(200, c.info));
        // The opener is shared by all cases, so old addresses are cleared for the count to be this
        // case's own.
        browser->urls.clear();
        const std::string id = pending(c.kind, c.ref);
        std::string outcome;
        try {
            outcome = accept(pool, id).value_or("none");
        } catch (const Error&) {
            outcome = "error";
        }
        EXPECT_EQ(outcome, c.outcome) << c.ref;
        EXPECT_EQ(browser->urls.size(), c.opened ? 1u : 0u) << c.ref;
        // A failed connect step leaves the card pending, to be accepted again.
        EXPECT_EQ(state_of(id), c.outcome == "error" ? "pending" : "active") << c.ref;
        if (c.outcome == "error") continue;
        // A second acceptance finds nothing pending and asks nobody.
        const std::size_t asked = world.cloud.http().requests().size();
        EXPECT_EQ(accept(pool, id), std::nullopt) << c.ref;
        EXPECT_EQ(world.cloud.http().requests().size(), asked) << c.ref;
    }
    // Dismissal keeps the row as denied, which is what a later suggest would report back.
    dismiss(pool, pending("app", "zoom"));
    EXPECT_EQ(scalar("select state from capability_attachment where capability_ref = 'zoom'"), "denied");
}

TEST_F(Suggestions, TheOAuthFlowPollsEveryTwoSecondsUntilConnectedOrTheDeadline) {
    world.cloud.http().on(
        "POST", "/composio/connect/start",
        test::FakeResponse::json(200, R"({"connectionId": "c/1", "redirectUrl": "https://a.example/x"})"));
    // The slash in c/1 is escaped as %2F, so the id remains one path segment. Two replies are
    // scripted: not connected, then connected.
    world.cloud.http().script("GET", "/composio/connections/c%2F1/status",
                              {test::FakeResponse::json(200, R"({"connected": false, "enabled": true})"),
                               test::FakeResponse::json(200, R"({"connected": true})")});
    connections(Json::array());
    const composio::ConnectionView made = composio::connect("google_calendar", std::nullopt, {});
    // The last reply has no enabled key, so the view says false and DISABLED; the true from the
    // first poll is not carried over. No reply here supplies a name, so google_calendar becomes
    // Google Calendar.
    EXPECT_EQ(
        made.to_json().dump(),
        R"({"id":"c/1","toolkit":"google_calendar","name":"Google Calendar","label":"Google Calendar","status":"DISABLED","enabled":false,"broken":false,"isDefault":false,"createdAt":null})");
    // Two polls and two waits: a wait comes before each poll, the first one included.
    EXPECT_EQ(clock->waits(),
              (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(2)}));
    EXPECT_EQ(browser->urls, std::vector<std::string>{"https://a.example/x"});

    // Never connected: the deadline of 180 s ends it.
    world.cloud.http().script("GET", "/composio/connections/c%2F1/status",
                              {test::FakeResponse::json(200, R"({"connected": false})")});
    // The one scripted reply serves poll after poll, and the deadline is reached on the fake
    // clock.
    EXPECT_EQ(test::error_message([&] { composio::connect("x", std::nullopt, {}); }), composio::TIMED_OUT);
    world.cloud.http().script("GET", "/composio/connections/c%2F1/status",
                              {test::FakeResponse::json(200, "{}")});
    // A reply without connected is a failed check, not a "not yet", so it ends the flow with its
    // own error. Only the fixed start of the message is compared.
    EXPECT_TRUE(test::error_message([&] {
                    composio::connect("x", std::nullopt, {});
                }).starts_with("Composio authorization status check failed: "));
}

TEST_F(Suggestions, OnlyAnHttpsAuthorisationAddressIsOpened) {
    for (const std::string url :
         {"file:///etc/passwd", "javascript:alert(1)", "http://evil.example/x", "https://",
          "http://localhost:1@evil.example/x", "http://127.0.0.1@evil.example/",
          "http://localhost.evil.example/", "http://[::1]@evil.example/"}) {
        world.cloud.http().on(
            "POST", "/composio/connect/start",
            test::FakeResponse::json(200, Json{{"connectionId", "c"}, {"redirectUrl", url}}.dump()));
        EXPECT_EQ(test::error_message([&] { composio::connect("x", std::nullopt, {}); }),
                  "not an https address")
            << url;
    }
    // The refusal has to come before the opener is called; an address let through in any round
    // would still be in the record.
    EXPECT_TRUE(browser->urls.empty());
}

}  // namespace
}  // namespace pelko::capabilities
