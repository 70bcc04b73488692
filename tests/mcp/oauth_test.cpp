#include "mcp/oauth.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/opener.hpp"
#include "mcp/callback.hpp"
#include "mcp/mcp.hpp"
#include "support/env.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/clock.hpp"

namespace pelko::mcp_oauth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view SUCCESS_REPLY =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 145\r\nConnection: close\r\n\r\n"
    "<html><body style=\"font-family: sans-serif; padding: 40px\"><h3>Connected</h3>"
    "<p>You can close this window and return to Tavlin.</p></body></html>";
constexpr std::string_view DECLINED_REPLY =
    "HTTP/1.1 200 OK\r\nContent-Length: 22\r\nConnection: close\r\n\r\nAuthorization declined";
constexpr std::string_view NOT_FOUND_REPLY =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The whole chain of what `body` throws, or "ok".
std::string outcome(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        return full_message(e);
    }
    return "ok";
}

// A test browser that visits every URL it is given and keeps what it saw.
struct Browser {
    std::mutex mutex;
    std::vector<test::BrowserVisit> visits;
    std::function<void(const std::string&)> visit() {
        return [this](const std::string& url) {
            test::BrowserVisit seen = test::browse_authorization(url);
            std::lock_guard lock(mutex);
            visits.push_back(std::move(seen));
        };
    }
};

// A fresh database with one workspace, a development secrets file under a home of the test's
// own, the fake authorization server and a remote tool server that it guards.
struct OAuth : ::testing::Test {
    fs::path home = test::temp_dir("mcp-oauth-flow");
    test::ScopedEnv home_env{"HOME", home.c_str()};
    test::ScopedEnv gate_env{"PELKO_UNSAFE_ENV", "1"};
    test::ScopedEnv store_env{"PELKO_SESSION_STORE", "file"};
    db::Pool pool = db::connect(test::fresh_database_url("mcp_oauth"));
    test::FakeAuthServer auth;
    std::string workspace =
        pool.acquire()
            ->exec(R"(insert into workspaces (name, root_path) values ('W', '/w') returning id)")
            .text(0, 0);
    mcp::McpServerView server = remote("Remote", auth.resource_url());

    ~OAuth() override {
        opener::set_current(std::make_shared<opener::HeadlessOpener>());
        set_browser_wait(std::chrono::milliseconds(0));
    }

    mcp::McpServerView remote(const std::string& name, const std::string& url) {
        mcp::McpServerInput input;
        input.name = name;
        input.transport = mcp::Transport::Http;
        input.url = url;
        return mcp::create(pool, workspace, input);
    }
    bool oauth_flag(const std::string& id) {
        db::Result row = pool.acquire()->exec(R"(select oauth from mcp_servers where id = $1)", {db::param(id)});
        return row.rows() == 1 && row.text(0, 0) == "t";
    }
    void sign_in() {
        Browser browser;
        test::TestOpener opener(browser.visit());
        ASSERT_EQ(outcome([&] { connect(pool, server.id); }), "ok");
    }
};

TEST_F(OAuth, SignInRegistersAPublicClientAndStoresTheRecordThroughTheBrowser) {
    Browser browser;
    {
        test::TestOpener opener(browser.visit());
        ASSERT_EQ(outcome([&] { connect(pool, server.id); }), "ok");
        ASSERT_EQ(opener.opened().size(), 1u);
    }

    // Registration: exactly these members, in this order, the scopes being the server's own.
    const auto registrations = auth.http().requests("POST", "/register");
    ASSERT_EQ(registrations.size(), 1u);
    const json body = json::parse(registrations[0].body);
    const std::string redirect = body["redirect_uris"][0];
    ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback")) << redirect;
    EXPECT_EQ(registrations[0].body, R"({"client_name":"Tavlin","redirect_uris":[")" + redirect +
                                         R"("],"grant_types":["authorization_code","refresh_token"],)"
                                         R"("token_endpoint_auth_method":"none","response_types":["code"],)"
                                         R"("scope":"tools offline_access"})");

    // The authorization request and the exchange: S256 (the fake checks the verifier against the
    // challenge), the resource indicator naming the tool server.
    const auto authorizations = auth.authorizations();
    ASSERT_EQ(authorizations.size(), 1u);
    auto query = authorizations[0];
    EXPECT_EQ(query["response_type"], "code");
    EXPECT_EQ(query["client_id"], "client-1");
    EXPECT_EQ(query["redirect_uri"], redirect);
    EXPECT_EQ(query["code_challenge_method"], "S256");
    EXPECT_EQ(query["code_challenge"].size(), 43u);
    EXPECT_GE(query["state"].size(), 22u);
    EXPECT_EQ(query["resource"], auth.resource_url());
    EXPECT_EQ(query["scope"], "tools offline_access");
    const auto exchanges = auth.grants("authorization_code");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_TRUE(auth.refusals().empty()) << auth.refusals()[0];
    EXPECT_EQ(exchanges[0].at("code_verifier").size(), 43u);
    EXPECT_EQ(exchanges[0].at("resource"), auth.resource_url());
    EXPECT_EQ(exchanges[0].at("client_id"), "client-1");

    // Every discovery request names the protocol revision.
    std::size_t discovery = 0;
    for (const test::RecordedRequest& request : auth.http().requests()) {
        if (!request.path.starts_with("/.well-known/")) continue;
        ++discovery;
        EXPECT_EQ(request.header("MCP-Protocol-Version"), "2024-11-05") << request.path;
    }
    EXPECT_GE(discovery, 2u);

    // The browser: the favicon request first gets the 404 and the wait goes on; the redirect
    // gets the page, byte for byte.
    ASSERT_EQ(browser.visits.size(), 1u);
    EXPECT_EQ(browser.visits[0].favicon, NOT_FOUND_REPLY);
    EXPECT_EQ(browser.visits[0].authorize_status, 302);
    EXPECT_EQ(browser.visits[0].callback, SUCCESS_REPLY);

    const std::optional<StoredCredentials> record = KeychainCredentialStore(server.id).load();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->client_id, "client-1");
    EXPECT_EQ(record->token_response->at("access_token"), auth.last_access_token());
    EXPECT_EQ(record->token_response->at("refresh_token"), auth.last_refresh_token());
    EXPECT_EQ(record->token_response->at("token_type"), "bearer");
    EXPECT_EQ(record->granted_scopes, (std::vector<std::string>{"tools", "offline_access"}));
    EXPECT_NEAR(static_cast<double>(record->token_received_at.value_or(0)),
                static_cast<double>(clock::current()->unix_seconds()), 60.0);
    EXPECT_TRUE(oauth_flag(server.id));
    EXPECT_TRUE(mcp::list(pool, workspace)[0].oauth);

    // Signing in again registers anew and replaces the record.
    sign_in();
    EXPECT_NE(KeychainCredentialStore(server.id).load()->client_id, "client-1");
    EXPECT_EQ(auth.http().count("POST", "/register"), 2u);

    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(outcome([&] { disconnect(pool, server.id); }), "ok");
        EXPECT_EQ(mcp::oauth_secret_get(server.id), std::nullopt);
        EXPECT_FALSE(oauth_flag(server.id));
    }
    EXPECT_EQ(outcome([&] { disconnect(pool, "00000000-0000-0000-0000-000000000000"); }), "ok");
}

TEST_F(OAuth, WhereASignInStopsIsTheAnswer) {
    const std::string base = auth.base_url();
    mcp::McpServerInput local;
    local.name = "Local";
    local.command = "run";
    const std::string local_id = mcp::create(pool, workspace, local).id;
    const std::string no_url = remote("No URL", auth.resource_url()).id;
    pool.acquire()->exec(R"(update mcp_servers set url = null where id = $1)", {db::param(no_url)});
    const std::string declined =
        "the server declined authorization: access_denied ";  // no description: the message ends in a space

    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string id;
        std::string answer;
        // How many times the browser was opened, and what the redirect was answered with.
        std::size_t opened;
        std::string_view reply;
        // Whether the sign-in reached the authorization server at all, and registered there.
        bool contacted;
        bool registered;
    };
    const std::string start = "starting authorization (metadata discovery + client registration): ";
    const std::vector<Case> cases = {
        {"local server", [] {}, local_id, "OAuth applies to remote servers only", 0, "", false, false},
        {"no url", [] {}, no_url, "OAuth applies to remote servers only", 0, "", false, false},
        {"unknown id", [] {}, "00000000-0000-0000-0000-000000000000", "OAuth applies to remote servers only",
         0, "", false, false},
        {"registration refused", [&] { auth.refuse_registration(true); }, server.id,
         start + "Registration failed: Dynamic registration failed: " + base +
             "/register answered 400 Bad Request: invalid_client_metadata: registration is closed",
         0, "", true, true},
        {"another issuer", [&] { auth.set_issuer("https://elsewhere.example"); }, server.id,
         start + "Metadata discovery failed: the metadata at " + base +
             "/.well-known/oauth-authorization-server names the issuer \"https://elsewhere.example\" instead "
             "of " +
             base,
         0, "", true, false},
        {"token endpoint in the clear", [&] { auth.set_token_endpoint("http://tokens.example/token"); },
         server.id,
         start + "Insecure endpoint: the token endpoint http://tokens.example/token is neither https nor "
                 "http on a "
                 "loopback host",
         0, "", true, false},
        {"access denied", [&] { auth.deny_authorization(true); }, server.id, declined, 1, DECLINED_REPLY,
         true, true},
        {"another state", [&] { auth.garble_state(true); }, server.id,
         "exchanging the authorization code: Internal error: Authorization state not found", 1, SUCCESS_REPLY,
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auth.http().clear_requests();
        c.arrange();
        Browser browser;
        std::size_t opened = 0;
        {
            test::TestOpener opener(browser.visit());
            EXPECT_EQ(outcome([&] { connect(pool, c.id); }), c.answer) << c.name;
            opened = opener.opened().size();
        }
        EXPECT_EQ(opened, c.opened) << c.name;
        if (c.opened > 0) {
            ASSERT_EQ(browser.visits.size(), 1u) << c.name;
            EXPECT_EQ(browser.visits[0].callback, c.reply) << c.name;
        }
        EXPECT_EQ(auth.http().requests("POST", "/register").size(), c.registered ? 1u : 0u) << c.name;
        EXPECT_EQ(auth.http().requests().empty(), !c.contacted) << c.name;
        EXPECT_EQ(mcp::oauth_secret_get(c.id), std::nullopt) << c.name;
        EXPECT_FALSE(oauth_flag(c.id)) << c.name;
        auth.refuse_registration(false);
        auth.set_issuer(std::nullopt);
        auth.set_token_endpoint(std::nullopt);
        auth.deny_authorization(false);
        auth.garble_state(false);
    }

    // Without a desktop the browser cannot be opened, and the sign-in ends there.
    opener::set_current(std::make_shared<opener::HeadlessOpener>());
    const std::string headless = outcome([&] { connect(pool, server.id); });
    EXPECT_TRUE(headless.starts_with("opening the browser: there is no desktop session to open " + base +
                                     "/authorize?response_type=code&client_id="))
        << headless;

    // Nobody finishes in the browser: the wait ends and the port is closed.
    set_browser_wait(std::chrono::milliseconds(300));
    test::TestOpener idle;
    EXPECT_EQ(outcome([&] { connect(pool, server.id); }), "timed out waiting for the browser authorization");
    ASSERT_EQ(idle.opened().size(), 1u);
    const std::string redirect =
        test::form_fields(idle.opened()[0].substr(idle.opened()[0].find('?') + 1))["redirect_uri"];
    const int port = std::stoi(redirect.substr(std::string("http://127.0.0.1:").size()));
    EXPECT_THROW(test::raw_get(port, "/callback?code=c&state=s"), std::runtime_error);
}

TEST(OAuthCallback, OnlyARequestWithCodeAndStateOrAnErrorEndsTheWait) {
    struct Case {
        std::vector<std::string> requests;
        std::string outcome;
        std::string last_reply;
    };
    const std::vector<Case> cases = {
        // Any path takes the redirect; a repeated name keeps its last value; "error" beside a code is
        // ignored.
        {{"GET /?code=a%20b&state=1&state=2&error=x HTTP/1.1\r\n\r\n"},
         "code=a b state=2",
         std::string(SUCCESS_REPLY)},
        {{"GET /callback?error=access_denied&error_description=No+thanks HTTP/1.1\r\n\r\n"},
         "the server declined authorization: access_denied No thanks",
         std::string(DECLINED_REPLY)},
        // Nothing to go by, then the redirect.
        {{"GET /favicon.ico HTTP/1.1\r\n\r\n", "garbage", "", "GET /callback?code=c HTTP/1.1\r\n\r\n",
          "GET /callback?code=c&state=s HTTP/1.1\r\n\r\n"},
         "code=c state=s",
         std::string(SUCCESS_REPLY)},
    };
    for (const Case& c : cases) {
        const CallbackListener listener = CallbackListener::bind_loopback();
        std::vector<std::string> replies;
        std::thread browser([&] {
            for (const std::string& request : c.requests) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(listener.port());
                ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
                if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                // An empty request is a connection that closes without a word.
                if (request.empty()) ::shutdown(fd, SHUT_WR);
                std::string reply;
                char buffer[1024];
                for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                    reply.append(buffer, static_cast<std::size_t>(got));
                ::close(fd);
                replies.push_back(reply);
            }
        });
        const std::string result = outcome([&] {
            auto params =
                wait_for_callback(listener, std::chrono::steady_clock::now() + std::chrono::seconds(30));
            if (!params) throw Error("timed out");
            throw Error("code=" + params->code + " state=" + params->state);
        });
        browser.join();
        EXPECT_EQ(result, c.outcome) << c.requests[0];
        ASSERT_EQ(replies.size(), c.requests.size());
        EXPECT_EQ(replies.back(), c.last_reply);
        // Everything before the last request, the silent connection included, got the 404.
        for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
            EXPECT_EQ(replies[i], NOT_FOUND_REPLY) << c.requests[i];
        }
    }
}

TEST(OAuthCallback, AConnectionThatSaysNothingIsDroppedForTheNext) {
    const CallbackListener listener = CallbackListener::bind_loopback();
    // A browser's spare connection, opened first and never written to.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.port());
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string reply;
    std::thread browser([&] { reply = test::raw_get(listener.port(), "/callback?code=c&state=s"); });
    const auto started = std::chrono::steady_clock::now();
    auto params =
        wait_for_callback(listener, started + std::chrono::seconds(30), std::chrono::milliseconds(200));
    browser.join();
    ::close(silent);
    ASSERT_TRUE(params);
    EXPECT_EQ(params->code, "c");
    EXPECT_EQ(reply, SUCCESS_REPLY);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace pelko::mcp_oauth
