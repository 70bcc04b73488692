#include "mcp/oauth.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "capability_table/capabilities.hpp"
#include "core/opener.hpp"
#include "mcp/callback.hpp"
#include "mcp/mcp.hpp"
#include "platform/secret_store.hpp"
#include "support/env.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_identity.hpp"
#include "support/files.hpp"
#include "support/hostile_loopback.hpp"
#include "support/pg.hpp"
#include "util/clock.hpp"
#include "util/unicode.hpp"

namespace pelko::mcp_oauth {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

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
        db::Result row =
            pool.acquire()->exec(R"(select oauth from mcp_servers where id = $1)", {db::param(id)});
        return row.rows() == 1 && row.text(0, 0) == "t";
    }
    void connect_quietly() {
        test::TestOpener opener;
        EXPECT_NE(outcome([&] { connect(pool, server.id); }), "ok");
        EXPECT_TRUE(opener.opened().empty());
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
    const Json body = Json::parse(registrations[0].body);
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
    EXPECT_EQ(browser.visits[0].favicon, test::CALLBACK_NOT_FOUND_REPLY);
    EXPECT_EQ(browser.visits[0].authorize_status, 302);
    EXPECT_EQ(browser.visits[0].callback, test::CALLBACK_SUCCESS_REPLY);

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

TEST_F(OAuth, TheScopesAskedForAreTheChallengesElseTheResourcesElseTheServersAndNoneLeavesTheMemberOut) {
    struct Case {
        std::vector<std::string> server;
        std::vector<std::string> resource;
        std::optional<std::string> asked;
        // Whether the tool server answers with a challenge, and the scope it names.
        bool challenged = false;
        std::optional<std::string> challenge_scope = std::nullopt;
    };
    const Case cases[] = {
        {{"tools", "offline_access"}, {}, "tools offline_access"},
        {{"tools", "offline_access"}, {"read", "write"}, "read write offline_access"},
        {{"tools"}, {"read"}, "read"},
        {{}, {}, std::nullopt},
        {{"tools", "offline_access"}, {"read", "write"}, "files:read mcp", true, "files:read  mcp"},
        {{}, {}, "files:read", true, "files:read"},
        {{"tools", "offline_access"}, {"read"}, "read offline_access", true, std::nullopt},
    };
    // A refused registration is enough to see what was asked, and opens no browser.
    auth.refuse_registration(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.challenge_scope.value_or("-"));
        auth.http().clear_requests();
        auth.set_scopes(c.server, c.resource);
        auth.challenge(c.challenged, c.challenge_scope);
        connect_quietly();
        const auto registrations = auth.http().requests("POST", "/register");
        ASSERT_EQ(registrations.size(), 1u);
        const Json body = Json::parse(registrations[0].body);
        EXPECT_EQ(body.contains("scope") ? std::optional<std::string>(body["scope"]) : std::nullopt, c.asked)
            << registrations[0].body;
    }
}

// The tool server's 401 announces where its metadata is (RFC 9728 section 5.1), and nothing is
// at the well-known path: the announced one is read, and the sign-in and every token fetch go
// through it.
TEST_F(OAuth, TheMetadataTheChallengeAnnouncesIsFoundWhereNoWellKnownOneIs) {
    auth.challenge(true);
    auth.hide_resource_metadata(true);
    auth.set_scopes({"tools", "offline_access"}, {"read"});
    auth.set_expires_in(10);
    sign_in();
    EXPECT_TRUE(auth.refusals().empty());
    ASSERT_EQ(auth.authorizations().size(), 1u);
    // The resource's scopes show that its metadata was the one read.
    EXPECT_EQ(auth.authorizations()[0]["scope"], "read offline_access");
    const auto probes = auth.http().requests("POST", "/mcp");
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(Json::parse(probes[0].body)["method"], "initialize");
    EXPECT_EQ(probes[0].header("Authorization"), std::nullopt);
    const std::string custom(test::FakeAuthServer::CUSTOM_METADATA_PATH);
    EXPECT_EQ(auth.http().count("GET", custom), 1u);
    EXPECT_EQ(auth.http().count("GET", "/.well-known/oauth-protected-resource/mcp"), 0u);
    EXPECT_EQ(auth.http().requests("GET", custom)[0].header("MCP-Protocol-Version"), "2024-11-05");

    // A token about to run out is renewed through the same discovery.
    const std::optional<std::string> renewed = access_token(server.id, auth.resource_url());
    EXPECT_EQ(renewed, auth.last_access_token());
    EXPECT_EQ(auth.grants("refresh_token").size(), 1u);
    EXPECT_EQ(auth.http().count("GET", custom), 2u);
    EXPECT_TRUE(auth.refusals().empty());

    // An announced document that is not there leaves the well-known paths to try.
    auth.challenge(false);
    auth.hide_resource_metadata(false);
    auth.http().on("POST", "/mcp", [&](const test::RecordedRequest&) {
        test::FakeResponse response = test::FakeResponse::json(401, "");
        response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"x\", Bearer resource_metadata=\"" +
                                                              auth.base_url() +
                                                              "/nowhere.json\", scope=\"tools\"");
        return response;
    });
    sign_in();
    EXPECT_EQ(auth.http().count("GET", "/nowhere.json"), 1u);
    EXPECT_EQ(auth.authorizations().back()["scope"], "tools");
    EXPECT_TRUE(auth.refusals().empty());
}

// An authorization server whose issuer has a path is a tenant of a host that may publish its own
// root issuer: only the tenant's forms are asked, in the MCP order, and a document of another
// issuer is passed over for the next form.
TEST_F(OAuth, AnIssuerWithAPathIsFoundAtTheFormsThatCarryItsPathPassingOverAnotherIssuersDocument) {
    const std::string base = auth.base_url();
    const std::string tenant = base + "/tenant1";
    auth.http().on("GET", "/.well-known/oauth-protected-resource/mcp", [&](const test::RecordedRequest&) {
        return test::FakeResponse::json(
            200, Json{{"resource", auth.resource_url()}, {"authorization_servers", {tenant}}}.dump());
    });
    const std::string inserted = "/.well-known/oauth-authorization-server/tenant1";
    const std::string openid_inserted = "/.well-known/openid-configuration/tenant1";
    const std::string appended = "/tenant1/.well-known/openid-configuration";
    // What each form holds: the tenant's document, the host's (naming the root issuer), or nothing.
    enum class Holds { Nothing, Tenant, Host };
    std::map<std::string, Holds> holds;
    std::mutex holds_mutex;
    for (const std::string& path : {inserted, openid_inserted, appended})
        auth.http().on("GET", path, [&, path](const test::RecordedRequest&) {
            std::lock_guard lock(holds_mutex);
            const Holds held = holds[path];
            if (held == Holds::Nothing) return test::FakeResponse::json(404, "");
            return test::FakeResponse::json(200, Json{{"issuer", held == Holds::Tenant ? tenant : base},
                                                      {"authorization_endpoint", base + "/authorize"},
                                                      {"token_endpoint", base + "/token"},
                                                      {"registration_endpoint", base + "/register"}}
                                                     .dump());
        });
    struct Case {
        std::string name;
        std::map<std::string, Holds> holds;
        std::vector<std::string> asked;
        bool signed_in;
    };
    const std::vector<Case> cases = {
        {"appended only", {{appended, Holds::Tenant}}, {inserted, openid_inserted, appended}, true},
        {"the host's at the first forms",
         {{inserted, Holds::Host}, {openid_inserted, Holds::Host}, {appended, Holds::Tenant}},
         {inserted, openid_inserted, appended},
         true},
        {"openid inserted", {{openid_inserted, Holds::Tenant}}, {inserted, openid_inserted}, true},
        {"rfc 8414 inserted", {{inserted, Holds::Tenant}, {appended, Holds::Host}}, {inserted}, true},
        {"nowhere",
         {{inserted, Holds::Host}, {appended, Holds::Nothing}},
         {inserted, openid_inserted, appended},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(holds_mutex);
            holds = {
                {inserted, Holds::Nothing}, {openid_inserted, Holds::Nothing}, {appended, Holds::Nothing}};
            for (const auto& [path, held] : c.holds) holds[path] = held;
        }
        auth.http().clear_requests();
        Browser browser;
        std::string answer;
        {
            test::TestOpener opener(browser.visit());
            answer = outcome([&] { connect(pool, server.id); });
        }
        std::vector<std::string> asked;
        for (const test::RecordedRequest& request : auth.http().requests())
            if (request.path.find("oauth-authorization-server") != std::string::npos ||
                request.path.find("openid-configuration") != std::string::npos)
                asked.push_back(request.path);
        // The host's root documents are never the tenant's, so they are not asked.
        EXPECT_EQ(asked, c.asked);
        if (c.signed_in) {
            EXPECT_EQ(answer, "ok");
            EXPECT_TRUE(auth.refusals().empty());
            EXPECT_EQ(auth.grants("authorization_code").size(), 1u);
        } else {
            EXPECT_EQ(answer,
                      "starting authorization (metadata discovery + client registration): Metadata discovery "
                      "failed: no usable authorization server metadata (the metadata at " +
                          base + inserted + " names the issuer \"" + base + "\" instead of " + tenant + "; " +
                          base + openid_inserted + " answered 404 Not Found; " + base + appended +
                          " answered 404 Not Found)");
            EXPECT_EQ(auth.http().count("POST", "/register"), 0u);
        }
    }
}

// Resource metadata speaks for the tool server only when it names the server's own URL or a parent
// of it on the same origin: a document of another resource is never used, and a server that
// publishes one is not taken for a server of the first revision, which publishes none.
TEST_F(OAuth, ResourceMetadataNamingAnotherResourceIsNeverUsedAndEndsTheSignInBeforeAnyRegistration) {
    const std::string base = auth.base_url();
    std::optional<Json> named;
    std::mutex named_mutex;
    auth.http().on("GET", "/.well-known/oauth-protected-resource/mcp", [&](const test::RecordedRequest&) {
        std::lock_guard lock(named_mutex);
        Json metadata = {{"authorization_servers", {base}}};
        if (named) metadata["resource"] = *named;
        return test::FakeResponse::json(200, metadata.dump());
    });
    struct Case {
        std::string name;
        std::optional<Json> resource;
        bool signed_in;
    };
    const std::vector<Case> cases = {
        {"the server's own URL", auth.resource_url(), true},
        {"its origin", base, true},
        {"its origin with a slash", base + "/", true},
        {"another host", "https://evil.example.com/mcp", false},
        {"another port", "http://127.0.0.1:1/mcp", false},
        {"a path below the server's", base + "/mcp/other", false},
        {"a path that only starts alike", base + "/mc", false},
        {"a fragment", base + "/mcp#x", false},
        {"none", std::nullopt, false},
        {"no text", Json(7), false},
    };
    const std::string refused =
        "starting authorization (metadata discovery + client registration): Metadata discovery failed: no "
        "usable protected resource metadata (" +
        base + "/.well-known/oauth-protected-resource/mcp is the metadata of the resource \"";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(named_mutex);
            named = c.resource;
        }
        auth.http().clear_requests();
        Browser browser;
        std::string answer;
        {
            test::TestOpener opener(browser.visit());
            answer = outcome([&] { connect(pool, server.id); });
        }
        if (c.signed_in) {
            EXPECT_EQ(answer, "ok");
            EXPECT_EQ(auth.http().count("GET", "/authorize"), 1u);
            continue;
        }
        EXPECT_EQ(answer.rfind(refused, 0), 0u) << answer;
        EXPECT_NE(answer.find("\", not of " + auth.resource_url() + "; " + base +
                              "/.well-known/oauth-protected-resource answered 404 Not Found)"),
                  std::string::npos)
            << answer;
        // Not even the origin's own authorization server metadata is asked.
        EXPECT_EQ(auth.http().count("GET", "/.well-known/oauth-authorization-server"), 0u);
        EXPECT_EQ(auth.http().count("POST", "/register"), 0u);
        EXPECT_EQ(auth.http().count("GET", "/authorize"), 0u);
    }
}

// A server of the 2025-03-26 revision publishes no resource metadata: it is its own
// authorization server at its origin, and where that publishes no metadata either, the default
// endpoints there are used. Metadata that is there but broken is no reason to guess.
TEST_F(OAuth, AServerWithoutResourceMetadataIsItsOwnAuthorizationServerAndElseServesTheDefaultEndpoints) {
    const std::string base = auth.base_url();
    auth.hide_resource_metadata(true);
    struct Case {
        std::string name;
        // The answer of the origin's /.well-known/oauth-authorization-server instead of its metadata.
        std::optional<int> root_status;
        std::string answer;
        // The issuer that metadata names instead of the origin.
        std::optional<std::string> issuer = std::nullopt;
    };
    const std::string start = "starting authorization (metadata discovery + client registration): ";
    const std::vector<Case> cases = {
        {"metadata at the root", std::nullopt, "ok"},
        {"an issuer under a path of the origin", std::nullopt, "ok", base + "/oauth"},
        {"an issuer elsewhere", std::nullopt,
         start + "Metadata discovery failed: no usable authorization server metadata (" + base +
             "/.well-known/oauth-protected-resource/mcp answered 404 Not Found; " + base +
             "/.well-known/oauth-protected-resource answered 404 Not Found; the metadata at " + base +
             "/.well-known/oauth-authorization-server names the issuer \"https://elsewhere.example\" instead "
             "of " +
             base + "; " + base + "/.well-known/openid-configuration answered 404 Not Found)",
         "https://elsewhere.example"},
        {"no metadata", 404, "ok"},
        {"metadata that fails", 500,
         start + "Metadata discovery failed: no usable authorization server metadata (" + base +
             "/.well-known/oauth-protected-resource/mcp answered 404 Not Found; " + base +
             "/.well-known/oauth-protected-resource answered 404 Not Found; " + base +
             "/.well-known/oauth-authorization-server answered 500 Internal Server Error; " + base +
             "/.well-known/openid-configuration answered 404 Not Found)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auth.http().clear_requests();
        auth.override_metadata("issuer", c.issuer);
        auth.set_fault(
            [&](const test::RecordedRequest& request,
                const std::function<test::FakeResponse()>& good) -> std::optional<test::FakeResponse> {
                if (request.path != "/.well-known/oauth-authorization-server" || !c.root_status)
                    return good();
                return test::FakeResponse::json(*c.root_status, "");
            });
        Browser browser;
        {
            test::TestOpener opener(browser.visit());
            EXPECT_EQ(outcome([&] { connect(pool, server.id); }), c.answer);
        }
        // The origin is asked, never a form carrying the tool server's path.
        EXPECT_EQ(auth.http().count("GET", "/.well-known/oauth-authorization-server"), 1u);
        EXPECT_EQ(auth.http().count("GET", "/.well-known/oauth-authorization-server/mcp"), 0u);
        if (c.answer == "ok") {
            EXPECT_TRUE(auth.refusals().empty());
            EXPECT_EQ(auth.http().count("POST", "/register"), 1u);
            EXPECT_EQ(auth.http().count("GET", "/authorize"), 1u);
            EXPECT_EQ(auth.grants("authorization_code").size(), 1u);
        } else {
            EXPECT_EQ(auth.http().count("POST", "/register"), 0u);
        }
    }
    auth.override_metadata("issuer", std::nullopt);
    // A renewal finds the default token endpoint the same way.
    auth.set_fault([](const test::RecordedRequest& request,
                      const std::function<test::FakeResponse()>& good) -> std::optional<test::FakeResponse> {
        if (request.path == "/.well-known/oauth-authorization-server")
            return test::FakeResponse::json(404, "");
        return good();
    });
    auth.set_expires_in(10);
    sign_in();
    const std::optional<std::string> renewed = access_token(server.id, auth.resource_url());
    EXPECT_EQ(renewed, auth.last_access_token());
    EXPECT_EQ(auth.grants("refresh_token").size(), 1u);

    // A server that names its authorization server is not guessed for when that one publishes
    // nothing.
    auth.hide_resource_metadata(false);
    auth.http().clear_requests();
    connect_quietly();
    EXPECT_EQ(auth.http().count("POST", "/register"), 0u);
}

// The record is written only after the consent: a secrets file that could not take it ends the
// sign-in before anything is asked of the servers or the browser, and is left as it was.
TEST_F(OAuth, ASecretsFileThatCannotTakeTheRecordEndsTheSignInBeforeTheConsent) {
    const fs::path folder = home / ".pelko";
    const fs::path file = folder / "dev-mcp-secrets.json";
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string answer;
    };
    const std::string cannot = "the tool server's credentials cannot be stored: ";
    const std::vector<Case> cases = {
        {"a file that does not parse",
         [&] {
             fs::create_directories(folder);
             test::write_file(file, "{\"a:b\": 1");
         },
         cannot + file.string() +
             " does not parse as a JSON object of strings \u2014 fix or remove it; it was left as it is"},
        {"a file where the folder should be",
         [&] {
             fs::remove_all(folder);
             test::write_file(folder, "x");
         },
         cannot + "create " + folder.string() + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auth.http().clear_requests();
        const std::string answer = [&] {
            test::TestOpener opener;
            std::string text = outcome([&] { connect(pool, server.id); });
            EXPECT_TRUE(opener.opened().empty());
            return text;
        }();
        EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << answer;
        EXPECT_TRUE(auth.http().requests().empty());
        EXPECT_FALSE(oauth_flag(server.id));
    }
    EXPECT_EQ(test::read_file(folder), "x");

    // A store that can take it is written back as it was, the sign-in going on as before.
    fs::remove(folder);
    fs::create_directories(folder);
    test::write_file(file, R"({"other:key": "kept"})");
    sign_in();
    const Json stored = Json::parse(test::read_file(file));
    EXPECT_EQ(stored["other:key"], "kept");
    EXPECT_TRUE(stored.contains(server.id + ":oauth:credentials"));
}

// The registration answer makes the client a confidential one: the secret and the method it
// names are used at the token endpoint (the fake refuses any other way of sending them), for
// the exchange and for every renewal, and the record keeps them.
TEST_F(OAuth, AConfidentialClientAuthenticatesAsItsRegistrationAnswerSays) {
    for (const std::string method : {"client_secret_basic", "client_secret_post"}) {
        SCOPED_TRACE(method);
        auth.http().clear_requests();
        auth.set_client_auth(method);
        auth.set_expires_in(10);
        sign_in();
        EXPECT_TRUE(auth.refusals().empty()) << auth.refusals()[0];
        ASSERT_EQ(auth.grants("authorization_code").size(), 1u);
        const std::optional<StoredCredentials> record = KeychainCredentialStore(server.id).load();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->token_endpoint_auth_method, method);
        ASSERT_TRUE(record->client_secret);
        EXPECT_TRUE(record->client_secret->starts_with("secret-")) << *record->client_secret;
        // The secret never goes to the browser.
        EXPECT_EQ(auth.authorizations()[0].count("client_secret"), 0u);

        const std::optional<std::string> token = access_token(server.id, auth.resource_url());
        EXPECT_EQ(token, auth.last_access_token());
        ASSERT_EQ(auth.grants("refresh_token").size(), 1u);
        EXPECT_TRUE(auth.refusals().empty()) << auth.refusals()[0];
        const std::optional<StoredCredentials> renewed = KeychainCredentialStore(server.id).load();
        EXPECT_EQ(renewed->client_secret, record->client_secret);
        EXPECT_EQ(renewed->token_endpoint_auth_method, method);
    }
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
        {"another issuer", [&] { auth.override_metadata("issuer", "https://elsewhere.example"); }, server.id,
         start + "Metadata discovery failed: no usable authorization server metadata (the metadata at " +
             base +
             "/.well-known/oauth-authorization-server names the issuer \"https://elsewhere.example\" instead "
             "of " +
             base + "; " + base + "/.well-known/openid-configuration answered 404 Not Found)",
         0, "", true, false},
        {"token endpoint in the clear",
         [&] { auth.override_metadata("token_endpoint", "http://tokens.example/token"); }, server.id,
         start + "Insecure endpoint: the token endpoint http://tokens.example/token is neither https nor "
                 "http on a "
                 "loopback host",
         0, "", true, false},
        {"authorization page in the clear",
         [&] { auth.override_metadata("authorization_endpoint", "http://login.example/authorize"); },
         server.id,
         start +
             "Insecure endpoint: the authorization endpoint http://login.example/authorize is neither https "
             "nor http on a loopback host",
         0, "", true, false},
        // A page address with a user name and password is neither shown nor opened, and the
        // refusal names it without them.
        {"authorization page with user info",
         [&] { auth.override_metadata("authorization_endpoint", "https://user:pw@login.example/authorize"); },
         server.id,
         "refusing to open url (https://login.example/authorize): an address is opened without a user name "
         "or "
         "password",
         0, "", true, true},
        {"a client authentication not spoken", [&] { auth.set_client_auth("private_key_jwt"); }, server.id,
         start + "Registration failed: Dynamic registration failed: the answer of " + base +
             "/register asks for the token endpoint authentication method \"private_key_jwt\", which is not "
             "supported",
         0, "", true, true},
        {"access denied", [&] { auth.deny_authorization(true); }, server.id, declined, 1,
         test::CALLBACK_DECLINED_REPLY, true, true},
        // A redirect of another state is not this sign-in's: the browser is told so, and the wait
        // goes on until its time runs out.
        {"another state",
         [&] {
             auth.garble_state(true);
             set_browser_wait(std::chrono::seconds(3));
         },
         server.id, "timed out waiting for the browser authorization", 1,
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=UTF-8\r\n", true, true},
    };
    // An earlier sign-in: whatever stops a new one leaves its record and the flag alone.
    sign_in();
    const std::string earlier = mcp::oauth_secret_get(server.id).value();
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
            EXPECT_EQ(browser.visits[0].callback.substr(0, c.reply.size()), c.reply) << c.name;
        }
        EXPECT_EQ(auth.http().requests("POST", "/register").size(), c.registered ? 1u : 0u) << c.name;
        EXPECT_EQ(auth.http().requests().empty(), !c.contacted) << c.name;
        const bool connected = c.id == server.id;
        EXPECT_EQ(mcp::oauth_secret_get(c.id), connected ? std::optional(earlier) : std::nullopt);
        EXPECT_EQ(oauth_flag(c.id), connected);
        auth.refuse_registration(false);
        for (const char* member : {"issuer", "token_endpoint", "authorization_endpoint"})
            auth.override_metadata(member, std::nullopt);
        auth.deny_authorization(false);
        auth.garble_state(false);
        auth.set_client_auth("none");
        set_browser_wait(std::chrono::milliseconds(0));
    }

    // Without a desktop the browser cannot be opened, yet the sign-in waits for a browser
    // elsewhere (the URL is on the events stream) until its time runs out.
    set_browser_wait(std::chrono::milliseconds(300));
    opener::set_current(std::make_shared<opener::HeadlessOpener>());
    EXPECT_EQ(outcome([&] { connect(pool, server.id); }), "timed out waiting for the browser authorization");

    // Nobody finishes in the browser: the wait ends and the port is closed.
    test::TestOpener idle;
    EXPECT_EQ(outcome([&] { connect(pool, server.id); }), "timed out waiting for the browser authorization");
    ASSERT_EQ(idle.opened().size(), 1u);
    const std::string redirect =
        test::form_fields(idle.opened()[0].substr(idle.opened()[0].find('?') + 1))["redirect_uri"];
    const int port = std::stoi(redirect.substr(std::string("http://127.0.0.1:").size()));
    EXPECT_THROW(test::raw_get(port, "/callback?code=c&state=s"), std::runtime_error);
}

// A tool server typed with a password: every address the failed sign-in names is named
// without it, and so is an address handed to the desktop directly.
TEST_F(OAuth, AnAddressWithUserInfoIsNamedWithoutItAndNeverOpened) {
    const std::string typed = remote("Typed", "http://someone:hunter2@127.0.0.1:1/mcp").id;
    const std::string answer = outcome([&] { connect(pool, typed); });
    EXPECT_NE(answer.find("no usable authorization server metadata (http://127.0.0.1:1/.well-known/"),
              std::string::npos)
        << answer;
    EXPECT_EQ(answer.find("hunter2"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("someone"), std::string::npos) << answer;

    test::TestOpener desktop;
    EXPECT_EQ(outcome([] { opener::current().open_url("https://someone:hunter2@login.example/a?b=c"); }),
              "refusing to open url (https://login.example/a): an address is opened without a user name or "
              "password");
    EXPECT_EQ(outcome([] { opener::current().open_url("https://login.example/a"); }), "ok");
    EXPECT_EQ(desktop.opened(), std::vector<std::string>{"https://login.example/a"});
}

// A desktop secret store that holds one OAuth record and refuses every change.
// A locked one refuses to be read as well.
struct ReadOnlyKeyring : secret_store::SecretStore {
    std::string text;
    bool locked = false;
    std::optional<std::string> load(std::string_view, std::string_view account) override {
        if (locked) throw Error("the keyring is locked");
        if (account.ends_with(mcp::OAUTH_CREDENTIALS_KEY)) return text;
        return std::nullopt;
    }
    void save(std::string_view, std::string_view, std::string_view) override {
        throw Error("the keyring is read-only");
    }
    void remove(std::string_view, std::string_view) override { throw Error("the keyring is read-only"); }
};

// The token handed to a signed-in server, at a wall clock the test sets.
struct Tokens : OAuth {
    static constexpr std::int64_t NOW = 1'800'000'000;
    std::shared_ptr<clock::ManualClock> manual = std::make_shared<clock::ManualClock>();
    clock::Scoped scoped_clock{manual};

    Tokens() { manual->set_unix_seconds(NOW); }

    mcp::McpServerSpec spec(std::vector<mcp::HttpHeader> headers = {}, std::string url = "") {
        return mcp::HttpServer{"remote", url.empty() ? auth.resource_url() : url, std::move(headers), {}};
    }
    // The stored record with its lifetime and time of receipt changed.
    StoredCredentials age(std::optional<int> expires_in, std::optional<std::int64_t> elapsed) {
        KeychainCredentialStore store(server.id);
        StoredCredentials record = *store.load();
        if (expires_in) {
            (*record.token_response)["expires_in"] = *expires_in;
        } else {
            record.token_response->erase("expires_in");
        }
        record.token_response = token_response_from(*record.token_response);
        record.token_received_at = elapsed ? std::optional<std::int64_t>(NOW - *elapsed) : std::nullopt;
        store.save(record);
        return record;
    }
    struct Injected {
        std::vector<mcp::HttpHeader> headers;
        std::string err;
    };
    Injected inject(mcp::McpServerSpec given) {
        ::testing::internal::CaptureStderr();
        mcp::inject_oauth_header(given, server.id);
        Injected out{{}, ::testing::internal::GetCapturedStderr()};
        if (auto* http = std::get_if<mcp::HttpServer>(&given)) out.headers = http->headers;
        return out;
    }
    std::string bearer(const Injected& injected) {
        for (const mcp::HttpHeader& header : injected.headers)
            if (header.name == "Authorization") return header.env_var + "=" + header.value;
        return "<none>";
    }
};

TEST_F(Tokens, ATokenIsRenewedAndSavedOnlyWhenFewerThanThirtySecondsAreLeft) {
    sign_in();
    struct Case {
        std::optional<int> expires_in;
        // Seconds since receipt; negative: received "later" than now; none: no time of receipt.
        std::optional<std::int64_t> elapsed;
        bool renews;
    };
    const Case cases[] = {
        {3600, 3571, true}, {3600, 3570, false},          {3600, -600, false},
        {3600, 7200, true}, {std::nullopt, 99999, false}, {3600, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.expires_in.value_or(-1) << " after " << c.elapsed.value_or(-1));
        const StoredCredentials before = age(c.expires_in, c.elapsed);
        const std::string old_access = before.token_response->at("access_token");
        const std::string old_refresh = before.token_response->at("refresh_token");
        auth.http().clear_requests();
        const std::size_t grants = auth.grants("refresh_token").size();

        const Injected injected = inject(spec());
        EXPECT_EQ(injected.err, "");
        const StoredCredentials after = *KeychainCredentialStore(server.id).load();
        if (c.renews) {
            ASSERT_EQ(auth.grants("refresh_token").size(), grants + 1);
            // Renewal needs the token endpoint, so discovery runs first.
            EXPECT_EQ(auth.http().requests("POST", "/mcp").size(), 1u);
            auto grant = auth.grants("refresh_token").back();
            EXPECT_EQ(grant["refresh_token"], old_refresh);
            EXPECT_EQ(grant["client_id"], before.client_id);
            EXPECT_EQ(grant["scope"], "tools offline_access");
            EXPECT_EQ(bearer(injected), "MCP_HDR_REMOTE_0=Bearer " + auth.last_access_token());
            EXPECT_NE(auth.last_access_token(), old_access);
            EXPECT_EQ(after.token_response->at("access_token"), auth.last_access_token());
            EXPECT_EQ(after.token_response->at("refresh_token"), auth.last_refresh_token());
            EXPECT_EQ(after.token_received_at, NOW);
            EXPECT_EQ(after.client_id, before.client_id);
            EXPECT_EQ(after.granted_scopes, (std::vector<std::string>{"tools", "offline_access"}));
        } else {
            EXPECT_EQ(auth.grants("refresh_token").size(), grants);
            EXPECT_EQ(bearer(injected), "MCP_HDR_REMOTE_0=Bearer " + old_access);
            EXPECT_EQ(after, before);
            // A token still good is handed over without discovery: no probe, no metadata fetch.
            EXPECT_TRUE(auth.http().requests().empty());
        }
    }

    // A server that does not rotate refresh tokens leaves the old one in the record.
    auth.keep_refresh_token(true);
    const std::string kept = age(3600, 3600).token_response->at("refresh_token");
    const Injected renewed = inject(spec());
    EXPECT_EQ(bearer(renewed), "MCP_HDR_REMOTE_0=Bearer " + auth.last_access_token());
    EXPECT_EQ(KeychainCredentialStore(server.id).load()->token_response->at("refresh_token"), kept);
}

TEST_F(Tokens, AFailureIsOneLineWithoutAnyTokenAndTheSpecGoesOnWithoutTheHeader) {
    sign_in();
    const std::string base = auth.base_url();
    const std::string line = "tavlin: mcp oauth token for remote: ";
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string url;
        std::string err_start;
    };
    const auto refusing = std::make_shared<ReadOnlyKeyring>();
    const Case cases[] = {
        {"no refresh token",
         [&] {
             KeychainCredentialStore store(server.id);
             StoredCredentials record = *store.load();
             record.token_response->erase("refresh_token");
             store.save(record);
         },
         "", line + "refreshing the access token: Authorization required: no refresh token is stored\n"},
        {"refresh refused", [&] { auth.refuse_refresh(true); }, "",
         line + "refreshing the access token: Authorization required: the refresh failed: " + base +
             "/token answered 400 Bad Request: invalid_grant: refresh refused\n"},
        {"save refused",
         [&] {
             // The desktop's store, holding the record but refusing to write, as a read-only keyring does.
             refusing->text = mcp::oauth_secret_get(server.id).value();
             test::replace_environment_variable("PELKO_SESSION_STORE", std::nullopt);
             secret_store::set_current(refusing);
         },
         "", line + "refreshing the access token: Internal error: keychain write: "},
        {"keyring locked",
         [&] {
             refusing->locked = true;
             test::replace_environment_variable("PELKO_SESSION_STORE", std::nullopt);
             secret_store::set_current(refusing);
         },
         "", line + "the keyring is locked\n"},
        {"discovery fails", [] {}, "http://127.0.0.1:1/mcp",
         line + "refreshing the access token: Metadata discovery failed: no usable authorization server "
                "metadata (http://127.0.0.1:1/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auth.refuse_refresh(false);
        sign_in();
        const StoredCredentials before = age(3600, 3600);
        c.arrange();
        // Read from the file itself: the arranged store may refuse to be read.
        const std::optional<std::string> stored =
            mcp::FileSecretStore(home / ".pelko" / "dev-mcp-secrets.json")
                .get(server.id, mcp::OAUTH_CREDENTIALS_KEY);
        const Injected injected = inject(spec({}, c.url));
        EXPECT_TRUE(injected.err.starts_with(c.err_start)) << injected.err;
        EXPECT_EQ(std::count(injected.err.begin(), injected.err.end(), '\n'), 1);
        EXPECT_TRUE(injected.headers.empty());
        secret_store::set_current(nullptr);
        test::replace_environment_variable("PELKO_SESSION_STORE", std::string("file"));
        EXPECT_EQ(mcp::oauth_secret_get(server.id), stored);
        for (const std::string& secret : {before.token_response->at("access_token").get<std::string>(),
                                          before.token_response->value("refresh_token", "-"),
                                          auth.last_access_token(), auth.last_refresh_token()})
            EXPECT_EQ(injected.err.find(secret), std::string::npos) << secret;
    }
}

TEST_F(Tokens, NothingIsAskedWithoutARecordOrBesideTheUsersOwnHeader) {
    const auto untouched = [&](mcp::McpServerSpec given, const std::string& why) {
        SCOPED_TRACE(why);
        auth.http().clear_requests();
        const mcp::McpServerSpec copy = given;
        ::testing::internal::CaptureStderr();
        mcp::inject_oauth_header(given, server.id);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(auth.http().requests().empty());
        EXPECT_EQ(mcp::child_env(given), mcp::child_env(copy));
    };
    untouched(spec(), "no record");
    mcp::oauth_secret_set(server.id, R"({"client_id":"c","token_response":null})");
    untouched(spec(), "a record without a token");
    sign_in();
    for (const std::string name : {"AUTHORIZATION", "authorization", "AuThOrIzAtIoN"})
        untouched(spec({{name, "MCP_HDR_REMOTE_0", "Bearer mine"}}), name);
    untouched(mcp::StdioServer{"remote", "run", {}, {{"K", "v"}}, std::nullopt, {}}, "a local server");

    // The header takes the first variable no other header of the same server carries.
    EXPECT_EQ(bearer(inject(spec({{"A", "MCP_HDR_REMOTE_0", "a"}, {"B", "MCP_HDR_REMOTE_1", "b"}}))),
              "MCP_HDR_REMOTE_2=Bearer " + auth.last_access_token());
    EXPECT_EQ(bearer(inject(spec({{"A", "MCP_HDR_REMOTE_0", "a"}, {"C", "MCP_HDR_REMOTE_2", "c"}}))),
              "MCP_HDR_REMOTE_3=Bearer " + auth.last_access_token());
}

TEST_F(Tokens, AtSessionStartASignedInServerCarriesItsBearerTokenToBothEngines) {
    sign_in();
    const std::vector<mcp::McpServerSpec> specs =
        mcp::resolve_enabled_specs(pool, workspace, {capabilities::Anchor::person()});
    ASSERT_EQ(specs.size(), 1u);
    const std::string bearer = "Bearer " + auth.last_access_token();
    EXPECT_EQ(mcp::child_env(specs[0]),
              (std::vector<std::pair<std::string, std::string>>{{"MCP_HDR_REMOTE_0", bearer}}));
    const auto [name, entry] = mcp::claude_mcp_entry(specs[0]);
    EXPECT_EQ(name, "remote");
    EXPECT_EQ(entry["headers"], Json({{"Authorization", bearer}}));
    const std::vector<std::string> overrides = mcp::codex_overrides(specs[0]);
    EXPECT_NE(std::find(overrides.begin(), overrides.end(),
                        R"(mcp_servers.remote.env_http_headers={ "Authorization" = "MCP_HDR_REMOTE_0" })"),
              overrides.end());

    // Disconnected, the server goes to the session without a token.
    disconnect(pool, server.id);
    pool.acquire()->exec(R"(update mcp_servers set oauth = true where id = $1)", {db::param(server.id)});
    EXPECT_TRUE(
        mcp::child_env(mcp::resolve_enabled_specs(pool, workspace, {capabilities::Anchor::person()})[0])
            .empty());
}

// The browser's page says "Connected" only once the code was exchanged and the record kept.
TEST_F(OAuth, ARefusedExchangeIsWhatTheBrowsersPageSays) {
    auth.set_fault([](const test::RecordedRequest& request,
                      const std::function<test::FakeResponse()>&) -> std::optional<test::FakeResponse> {
        if (request.method != "POST" || request.path != "/token") return std::nullopt;
        return test::FakeResponse::json(400,
                                        R"({"error":"invalid_grant","error_description":"<b>spent</b>"})");
    });
    Browser browser;
    std::string answer;
    {
        test::TestOpener opener(browser.visit());
        answer = outcome([&] { connect(pool, server.id); });
    }
    EXPECT_EQ(answer.rfind("exchanging the authorization code: ", 0), 0u) << answer;
    ASSERT_EQ(browser.visits.size(), 1u);
    const std::string& page = browser.visits[0].callback;
    EXPECT_EQ(page.find("Connected"), std::string::npos) << page;
    EXPECT_NE(page.find("<h3>Connection failed</h3>"), std::string::npos) << page;
    EXPECT_NE(page.find("invalid_grant"), std::string::npos) << page;
    EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
    EXPECT_EQ(mcp::oauth_secret_get(server.id), std::nullopt);
    EXPECT_FALSE(oauth_flag(server.id));
}

// A wait on a fresh listener for the redirect of STATE, keeping the code it takes; `take_fails`
// makes taking it fail.
struct CallbackWait {
    static constexpr const char* STATE = "st-1";
    CallbackListener listener = CallbackListener::bind_loopback();
    std::string taken;
    std::future<std::string> outcome;

    explicit CallbackWait(std::optional<std::string> take_fails = std::nullopt,
                          std::chrono::milliseconds connection_limit = std::chrono::minutes(10)) {
        outcome = std::async(std::launch::async, [this, take_fails, connection_limit] {
            return mcp_oauth::outcome([&] {
                const bool answered = wait_for_callback(
                    listener, STATE,
                    [&](const std::string& code) {
                        if (take_fails) throw Error("exchanging the authorization code", {*take_fails});
                        taken = code;
                    },
                    std::chrono::steady_clock::now() + std::chrono::seconds(60), connection_limit);
                if (!answered) throw Error("timed out");
            });
        });
    }
    std::string get(const std::string& target) { return test::raw_get(listener.port(), target); }
};

TEST(OAuthCallback, OnlyTheRedirectOfTheStateEndsTheWaitAndItsPageSaysWhatCameOfIt) {
    const std::string other_state_page = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=UTF-8";
    struct Case {
        std::string name;
        std::vector<std::string> targets;
        std::vector<std::string> replies;  // each request's answer, or the start of it
        std::string outcome;
        std::string taken;
    };
    const std::vector<Case> cases = {
        // Any path takes the redirect; a repeated name keeps its last value; "error" beside a code is
        // ignored.
        {"the redirect",
         {"/?code=a%20b&state=x&state=st-1&error=x"},
         {std::string(test::CALLBACK_SUCCESS_REPLY)},
         "ok",
         "a b"},
        {"declined",
         {"/callback?error=access_denied&error_description=No+thanks&state=st-1"},
         {std::string(test::CALLBACK_DECLINED_REPLY)},
         "the server declined authorization: access_denied No thanks",
         ""},
        // A stray or forged redirect is told so and leaves the wait running for the real one.
        {"forged, then the redirect",
         {"/favicon.ico", "/callback?code=c", "/callback?code=c&state=not-st-1",
          "/callback?error=access_denied&state=x", "/callback?code=c&state=st-1"},
         {std::string(test::CALLBACK_NOT_FOUND_REPLY), other_state_page, other_state_page, other_state_page,
          std::string(test::CALLBACK_SUCCESS_REPLY)},
         "ok",
         "c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallbackWait wait;
        for (std::size_t i = 0; i < c.targets.size(); ++i) {
            const std::string reply = wait.get(c.targets[i]);
            EXPECT_EQ(reply.substr(0, c.replies[i].size()), c.replies[i]) << c.targets[i];
        }
        EXPECT_EQ(wait.outcome.get(), c.outcome);
        EXPECT_EQ(wait.taken, c.taken);
    }
}

TEST(OAuthCallback, AFailedExchangeIsNamedOnThePageEscapedAndEndsTheWait) {
    CallbackWait wait(std::string("Token exchange failed: <script>alert(1)</script> \xC3("));
    const std::string reply = wait.get("/callback?code=c&state=st-1");
    EXPECT_EQ(
        wait.outcome.get(),
        "exchanging the authorization code: Token exchange failed: <script>alert(1)</script> \xEF\xBF\xBD(");
    EXPECT_EQ(test::status_of(reply), 200);
    EXPECT_EQ(reply.find("Connected"), std::string::npos) << reply;
    EXPECT_NE(reply.find("<h3>Connection failed</h3>"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Token exchange failed: &lt;script&gt;alert(1)&lt;/script&gt; \xEF\xBF\xBD("),
              std::string::npos)
        << reply;
    EXPECT_TRUE(unicode::is_valid_utf8(reply));
}

// Every request a browser never sends gets its own answer, and the real redirect after it is still
// taken.
TEST(OAuthCallback, EveryHostileRequestIsAnsweredAloneAndTheRedirectIsStillTaken) {
    for (const test::HostileRequest& request : test::hostile_loopback_requests(CallbackWait::STATE)) {
        SCOPED_TRACE(request.name);
        // No connection is dropped for its silence within the test: the redirect must come through
        // beside the silent ones.
        CallbackWait wait;
        {
            test::HostileVisit visit(wait.listener.port(), request);
            EXPECT_TRUE(visit.answered_as(request)) << visit.status() << " " << visit.answer().substr(0, 200);
            EXPECT_EQ(wait.get("/callback?code=good-code&state=st-1"), test::CALLBACK_SUCCESS_REPLY);
        }
        EXPECT_EQ(wait.outcome.get(), "ok");
        EXPECT_EQ(wait.taken, "good-code");
    }
}

}  // namespace
}  // namespace pelko::mcp_oauth
