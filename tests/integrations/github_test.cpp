#include "integrations/github.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "support/errors.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "sync/sync.hpp"
#include "workspace/workspace.hpp"

namespace pelko {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::FakeResponse;

// A signed-in machine with one managed project, the GitHub commands registered, the fake
// cloud scripted per path, a recording browser, the test clock and the sync channel installed
// so that every queued sync can be read back.
class GitHub : public ::testing::Test {
protected:
    test::CloudWorld world;
    db::Pool pool = db::connect(test::fresh_database_url("github"));
    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
    test::ScopedClock scoped_clock{clock};
    test::TestOpener browser;
    App app;
    ipc::Registry registry;
    std::optional<sync::SyncReceiver> queued;
    std::string project_id;

    void SetUp() override {
        world.sign_in(test::fresh_token("t"));
        github::invalidate_token("");
        app.manage(std::make_shared<AppState>(AppState{pool}));
        github::register_commands(registry);
        queued = sync::install_sync_channel();
        ASSERT_TRUE(queued);
        const std::filesystem::path root = test::temp_dir("github");
        const std::string workspace_id =
            pool.acquire()
                ->exec("insert into workspaces (name, root_path) values ('W', $1) returning id",
                       {db::param(root.string())})
                .text(0, 0);
        project_id = workspace::ensure_project(pool, workspace_id, "Notes", "notes").id;
        connection(R"({"connected": true, "login": "octo", "repo": "octo/notes"})");
    }

    void TearDown() override {
        sync::uninstall_sync_channel();
        github::invalidate_token("");
    }

    // The answer of a command as the front end reads it, or "error: " and its message.
    std::string call(const std::string& name, Json payload = Json::object()) {
        const ipc::Registry::Entry* entry = registry.find(name);
        if (entry == nullptr) return "not registered: " + name;
        ipc::Answer answer;
        ipc::Invocation invocation{
            name, std::move(payload), [&answer](ipc::Answer a) { answer = std::move(a); }, {}};
        ipc::run_handler(app, entry->handler, invocation);
        return answer.ok ? answer.value.dump() : "error: " + answer.value.get<std::string>();
    }

    void connection(const std::string& body) {
        world.cloud.http().on("GET", "/github/connection", FakeResponse::json(200, body));
    }
    void install_url(const std::string& url) {
        world.cloud.http().on("POST", "/github/connect/start",
                              FakeResponse::json(200, Json{{"installUrl", url}}.dump()));
    }
    std::size_t status_requests() const { return world.cloud.http().count("GET", "/github/connection"); }
    std::size_t mints() const { return world.cloud.http().count("POST", "/github/token"); }

    std::string remote() { return call("get_project_remote", {{"projectId", project_id}}); }
    std::string set_remote(const std::string& kind, const std::string& id = "") {
        return call("set_project_remote", {{"projectId", id.empty() ? project_id : id}, {"kind", kind}});
    }
    // The syncs queued so far, as "project trigger".
    std::vector<std::string> drain_queue() {
        std::vector<std::string> out;
        while (std::optional<sync::SyncMsg> message = queued->recv_for(0ms)) {
            if (const auto* now = std::get_if<sync::SyncNow>(&*message))
                out.push_back(now->project_id + " " + now->trigger);
        }
        return out;
    }
};

TEST_F(GitHub, ConnectOpensTheInstallPageAndPollsEveryTwoSeconds) {
    const std::string url = "https://github.example/apps/pelko/installations/new";
    const FakeResponse unconnected = FakeResponse::json(200, R"({"connected": false})");
    const struct {
        const char* name;
        std::vector<FakeResponse> statuses;
        std::string answer;
        std::size_t polls;
    } cases[] = {
        {"connected at the first status",
         {FakeResponse::json(200, R"({"connected": true, "ignored": 1})")},
         R"({"connected":true,"login":null,"repo":null})",
         1},
        {"connected at the third, repo still unnamed",
         {unconnected, unconnected, FakeResponse::json(200, R"({"connected": true, "login": "octo"})")},
         R"({"connected":true,"login":"octo","repo":null})",
         3},
        {"never connected", {unconnected}, std::string("error: ") + github::INSTALL_TIMED_OUT, 90},
        {"a status failure halfway ends it at once",
         {unconnected, unconnected, FakeResponse::json(503, R"({"message": ["down", "again"]})")},
         "error: down, again",
         3},
        {"a status answer without connected",
         {FakeResponse::json(200, R"({"login": "octo"})")},
         "error: error decoding response body: missing field `connected`",
         1},
    };
    install_url(url);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.cloud.http().clear_requests();
        world.cloud.http().script("GET", "/github/connection", c.statuses);
        const std::size_t waits_before = clock->waits().size();

        EXPECT_EQ(call("github_connect"), c.answer);

        EXPECT_EQ(status_requests(), c.polls);
        const std::vector<std::chrono::milliseconds> all = clock->waits();
        const std::vector<std::chrono::milliseconds> waits(all.begin() + long(waits_before), all.end());
        EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(c.polls, 2s));
    }
    EXPECT_EQ(browser.opened(), std::vector<std::string>(std::size(cases), url));
}

TEST_F(GitHub, ConnectOpensNothingButAnHttpsAddressAndStopsWhenTheBrowserRefuses) {
    for (const std::string url : {"file:///etc/passwd", "http://evil.example/x", "pelko://x",
                                  "http://localhost:1@evil.example/x", "https://"}) {
        install_url(url);
        EXPECT_EQ(call("github_connect"), "error: not an https address") << url;
    }
    // An address with a user name or password is refused, and its text never repeats them.
    install_url("https://user:pw@github.example/install?token=t");
    EXPECT_EQ(call("github_connect"),
              "error: refusing to open url (https://github.example/install): an address is opened without a "
              "user name or password");
    EXPECT_TRUE(browser.opened().empty());

    install_url("https://github.example/install");
    browser.refuse("no browser here");
    EXPECT_EQ(call("github_connect"), "error: no browser here");

    world.cloud.http().on("POST", "/github/connect/start", FakeResponse::json(200, "{}"));
    EXPECT_EQ(call("github_connect"), "error: error decoding response body: missing field `installUrl`");
    EXPECT_EQ(status_requests(), 0u);
    EXPECT_TRUE(clock->waits().empty());
}

TEST_F(GitHub, StatusAnswersEveryKeyInOrderAndRefusesAMalformedReply) {
    // The command answers the outermost message only; the reader's reason is its cause.
    const auto status = [] {
        try {
            return github::connection_status().to_json().dump();
        } catch (const Error& e) {
            return "error: " + e.full();
        }
    };
    const std::string refused = "error: error decoding response body: ";
    const struct {
        const char* body;
        std::string answer;
    } cases[] = {
        {R"({"connected": true})", R"({"connected":true,"login":null,"repo":null})"},
        {R"({"repo": "o/n", "other": [1], "login": "octo", "connected": false})",
         R"({"connected":false,"login":"octo","repo":"o/n"})"},
        {R"({"connected": true, "login": null, "repo": null})",
         R"({"connected":true,"login":null,"repo":null})"},
        {R"({"login": "octo"})", refused + "missing field `connected`"},
        {R"({"connected": true, "connected": false})", refused + "duplicate field `connected`"},
        {R"({"connected": null})", refused + "invalid type: null, expected a boolean"},
        {R"({"connected": true, "login": 7})", refused + "invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        connection(c.body);
        EXPECT_EQ(status(), c.answer) << c.body;
    }
    connection(R"({"connected": true, "repo": "o/n"})");
    EXPECT_EQ(call("github_connection_status"), R"({"connected":true,"login":null,"repo":"o/n"})");
    world.sign_out();
    world.cloud.http().clear_requests();
    EXPECT_EQ(call("github_connection_status"), "error: auth: no session");
    EXPECT_EQ(status_requests(), 0u);
}

TEST_F(GitHub, DisconnectForgetsOnlyTheActiveOrganisationsTokenAndOnlyOnSuccess) {
    int minted = 0;
    world.cloud.http().on("POST", "/github/token", [&](const test::RecordedRequest&) {
        return FakeResponse::json(200, R"({"token":"gh-)" + std::to_string(++minted) + R"("})");
    });
    world.cloud.http().script("DELETE", "/github/connection",
                              {FakeResponse::json(200, "[1, 2]"), FakeResponse::json(500, "{}")});
    world.sign_in(test::fresh_token("a"), "org_a");
    EXPECT_EQ(github::installation_token(), "gh-1");
    world.sign_in(test::fresh_token("b"), "org_b");
    EXPECT_EQ(github::installation_token(), "gh-2");

    EXPECT_EQ(call("github_disconnect"), "null");
    EXPECT_EQ(github::installation_token(), "gh-3") << "the disconnected organisation mints anew";
    EXPECT_EQ(call("github_disconnect"), "error: the cloud is unavailable right now (500)");
    EXPECT_EQ(github::installation_token(), "gh-3") << "a failed disconnect keeps the token";
    world.sign_in(test::fresh_token("a"), "org_a");
    EXPECT_EQ(github::installation_token(), "gh-1") << "another organisation's token is kept";
    EXPECT_EQ(mints(), 3u);

    // A failed mint leaves the expired entry unused and the next mint fills the slot.
    clock->advance(3000s);
    world.cloud.http().script(
        "POST", "/github/token",
        {FakeResponse::json(502, "gateway"), FakeResponse::json(200, R"({"token":"gh-x"})")});
    EXPECT_EQ(test::error_message([] { github::installation_token(); }),
              "the cloud is unavailable right now (502)");
    EXPECT_EQ(github::installation_token(), "gh-x");
    EXPECT_EQ(github::installation_token(), "gh-x");
    EXPECT_EQ(mints(), 5u);
    for (const char* org : {"org_a", "org_b"}) github::invalidate_token(org);
}

TEST_F(GitHub, ProjectRemoteTakesTheConnectionsRepoAndQueuesOneSync) {
    EXPECT_EQ(remote(), R"({"kind":"pelko","repo":null})");

    EXPECT_EQ(set_remote("github"), "null");
    EXPECT_EQ(remote(), R"({"kind":"github","repo":"octo/notes"})");
    EXPECT_EQ(drain_queue(), std::vector<std::string>{project_id + " github-connect"});

    // Back to the cloud: no question to the cloud, the repository dropped, one more sync.
    world.cloud.http().clear_requests();
    EXPECT_EQ(set_remote("pelko"), "null");
    EXPECT_EQ(remote(), R"({"kind":"pelko","repo":null})");
    EXPECT_EQ(drain_queue(), std::vector<std::string>{project_id + " github-connect"});
    EXPECT_TRUE(world.cloud.http().requests().empty());
}

TEST_F(GitHub, ProjectRemoteRefusalsLeaveTheRowAndQueueNothing) {
    ASSERT_EQ(set_remote("github"), "null");
    drain_queue();
    const std::string stored = remote();
    const std::string no_connection = "error: connect GitHub before switching the remote";
    const struct {
        const char* kind;
        const char* connection;  // nullptr: signed out
        std::string error;
    } cases[] = {
        {"GitHub", R"({"connected": true, "repo": "a/b"})", "error: unknown remote kind: GitHub"},
        {"", R"({"connected": true, "repo": "a/b"})", "error: unknown remote kind: "},
        {"github", R"({"connected": false, "repo": "a/b"})", no_connection},
        {"github", R"({"connected": true})", no_connection},
        {"github", nullptr, "error: auth: no session"},
        {"github", R"({"connected": true, "repo": "octo"})", "error: invalid github repo: octo"},
        {"github", R"({"connected": true, "repo": "/notes"})", "error: invalid github repo: /notes"},
        {"github", R"({"connected": true, "repo": "octo/"})", "error: invalid github repo: octo/"},
        {"github", R"({"connected": true, "repo": "a/b/c"})", "error: invalid github repo: a/b/c"},
        {"github", R"({"connected": true, "repo": "a b/c"})", "error: invalid github repo: a b/c"},
        {"github", R"({"connected": true, "repo": "ö/c"})", "error: invalid github repo: ö/c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + std::string(" ") + (c.connection ? c.connection : "signed out"));
        if (c.connection) {
            world.sign_in(test::fresh_token("t"));
            connection(c.connection);
        } else {
            world.sign_out();
        }
        EXPECT_EQ(set_remote(c.kind), c.error);
        EXPECT_EQ(remote(), stored);
        EXPECT_TRUE(drain_queue().empty());
    }
    world.sign_in(test::fresh_token("t"));

    const std::string unknown = "7d1c3a52-0000-4000-8000-000000000000";
    EXPECT_EQ(set_remote("pelko", unknown), "error: project not found: " + unknown);
    EXPECT_EQ(call("get_project_remote", {{"projectId", unknown}}), "error: project not found: " + unknown);
    EXPECT_TRUE(drain_queue().empty());
}

}  // namespace
}  // namespace pelko
