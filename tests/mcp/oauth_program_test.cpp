#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "core/db.hpp"
#include "support/desktop_program.hpp"
#include "support/fake_auth.hpp"
#include "support/files.hpp"
#include "support/hostile_loopback.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/program_events.hpp"
#include "support/tool_server.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::Program;

// The real program over its socket, on a database of the test's own with one workspace, the
// fake authorization server guarding the remote tool server it signs in to.
class OAuthProgram : public ::testing::Test {
protected:
    std::string url = test::fresh_database_url("mcp_oauth_program");
    std::string workspace =
        db::connect(url)
            .acquire()
            ->exec(R"(insert into workspaces (name, root_path) values ('W', '/w') returning id)")
            .text(0, 0);
    test::FakeAuthServer auth;

    std::map<std::string, std::optional<std::string>> env() {
        return {{"PELKO_UNSAFE_ENV", "1"}, {"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}};
    }
    Json call(Program& program, const std::string& command, const Json& args) {
        test::IpcAnswer answer = program.ipc(command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value.dump() << "\n" << program.err();
        return answer.value;
    }
    std::string create_remote(Program& program, const std::string& server_url) {
        const Json created =
            call(program, "mcp_create",
                 {{"workspaceId", workspace},
                  {"input", {{"name", "Remote"}, {"transport", "http"}, {"url", server_url}}}});
        return created.value("id", "");
    }
    bool listed_oauth(Program& program) {
        const Json listed = call(program, "mcp_list", {{"workspaceId", workspace}});
        return listed.size() == 1 && listed[0]["oauth"] == true;
    }
};

TEST_F(OAuthProgram, TheDesktopProgramSignsInThroughTheDesktopsBrowserAndTheServerIsThenReached) {
    // The SDK's tool server that refuses every request without the one token the fake hands out,
    // naming the fake in its protected-resource metadata.
    auth.set_access_token("tok-oauth");
    test::HttpToolServer guarded("bearer", {},
                                 {{"BEARER_TOKEN", "tok-oauth"}, {"AUTH_SERVER_URL", auth.base_url()}});
    test::TestDisplay display;
    const fs::path home = test::temp_dir("p");
    const fs::path log = home / "browser.log";
    // The test browser is the desktop's handler of http URLs for this home only.
    test::install_test_browser(home);
    std::map<std::string, std::optional<std::string>> extra = env();
    extra["DISPLAY"] = display.name();
    extra["TEST_BROWSER_LOG"] = log.string();
    Program::Options options = test::window_options(extra);
    options.home = home;
    Program program(options);
    ASSERT_TRUE(program.wait_ready()) << program.err();

    const std::string id = create_remote(program, guarded.url());
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(call(program, "mcp_discover", {{"id", id}})["status"], "auth_required");
    const test::IpcAnswer connected = program.ipc("mcp_oauth_connect", {{"id", id}});
    ASSERT_TRUE(connected.ok) << connected.value.dump() << "\n"
                              << program.err() << "\n"
                              << test::read_file(log);
    EXPECT_TRUE(connected.value.is_null());

    // The browser writes its line once its last visit (the favicon, after the callback that ends
    // the sign-in) is over, so the line may come a moment after the answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline &&
           (!fs::exists(log) || test::read_file(log).find('\n') == std::string::npos))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::istringstream lines(test::read_file(log));
    std::string line;
    std::vector<Json> visits;
    while (std::getline(lines, line)) visits.push_back(Json::parse(line));
    ASSERT_EQ(visits.size(), 1u) << test::read_file(log);
    EXPECT_EQ(visits[0].value("favicon", ""), test::CALLBACK_NOT_FOUND_REPLY);
    EXPECT_EQ(visits[0].value("status", 0), 302);
    EXPECT_EQ(visits[0].value("callback", ""), test::CALLBACK_SUCCESS_REPLY);

    const auto registrations = auth.http().requests("POST", "/register");
    ASSERT_EQ(registrations.size(), 1u);
    const std::string redirect = Json::parse(registrations[0].body)["redirect_uris"][0];
    EXPECT_EQ(registrations[0].body, R"({"client_name":"Tavlin","redirect_uris":[")" + redirect +
                                         R"("],"grant_types":["authorization_code","refresh_token"],)"
                                         R"("token_endpoint_auth_method":"none","response_types":["code"],)"
                                         R"("scope":"tools offline_access"})");
    ASSERT_EQ(auth.authorizations().size(), 1u);
    EXPECT_EQ(auth.authorizations()[0].at("resource"), guarded.url());
    EXPECT_EQ(auth.authorizations()[0].at("code_challenge_method"), "S256");
    ASSERT_EQ(auth.grants("authorization_code").size(), 1u);
    EXPECT_TRUE(auth.refusals().empty());
    EXPECT_TRUE(listed_oauth(program));
    const std::string stored = test::read_file(home / ".pelko" / "dev-mcp-secrets.json");
    EXPECT_NE(stored.find(id + ":oauth:credentials"), std::string::npos);
    EXPECT_NE(stored.find(auth.last_access_token()), std::string::npos);
    // No token reaches the program's output.
    EXPECT_EQ(program.err().find(auth.last_access_token()), std::string::npos);
    EXPECT_EQ(program.err().find(auth.last_refresh_token()), std::string::npos);

    // Tested again, the server is reached with the bearer token and lists its tools.
    const Json discovered = call(program, "mcp_discover", {{"id", id}});
    EXPECT_EQ(discovered["status"], "ready") << discovered.dump() << "\n" << program.err();
    EXPECT_FALSE(discovered["tools"].empty()) << discovered.dump();
    EXPECT_TRUE(discovered["error"].is_null());

    for (int round = 0; round < 2; ++round) {
        const test::IpcAnswer disconnected = program.ipc("mcp_oauth_disconnect", {{"id", id}});
        EXPECT_TRUE(disconnected.ok) << disconnected.value.dump();
        EXPECT_FALSE(listed_oauth(program));
    }
    EXPECT_EQ(test::read_file(home / ".pelko" / "dev-mcp-secrets.json").find(id + ":oauth:credentials"),
              std::string::npos);
    EXPECT_EQ(call(program, "mcp_discover", {{"id", id}})["status"], "auth_required");
}

// Headless there is no browser to open: the authorization URL reaches a client on the events
// stream, and the sign-in finished in a browser elsewhere ends at the loopback receiver, whatever
// else reached the receiver first.
TEST_F(OAuthProgram, HeadlessTheAuthorizationUrlGoesToTheEventsStreamAndTheRedirectFinishesIt) {
    Program program({.env = env()});
    ASSERT_TRUE(program.wait_ready()) << program.err();
    test::ProgramEvents events(program);
    const std::string id = create_remote(program, auth.resource_url());
    auto answered = std::async(std::launch::async, [&] {
        return program.ipc("mcp_oauth_connect", {{"id", id}});
    });
    ASSERT_TRUE(events.wait_until("mcp://auth-url", [](const auto& urls) { return !urls.empty(); }))
        << program.err();
    // The page is named with the server it signs in to, as two sign-ins may wait at once.
    const Json shown = events.payloads("mcp://auth-url")[0];
    EXPECT_EQ(shown.value("server_id", ""), id) << shown.dump();
    const std::string url = shown.value("url", "");
    EXPECT_EQ(url.rfind(auth.base_url() + "/authorize?response_type=code&client_id=", 0), 0u) << url;
    ASSERT_TRUE(events.wait_until("mcp://open-failed", [](const auto& texts) { return !texts.empty(); }));
    EXPECT_EQ(events.payloads("mcp://open-failed")[0], "there is no desktop session to open " + url + " in");

    // A forged redirect, and every request a browser never sends, is answered alone while the
    // program goes on waiting for the real redirect.
    std::map<std::string, std::string> asked = test::form_fields(url.substr(url.find('?') + 1));
    const int port = std::stoi(asked["redirect_uri"].substr(std::string("http://127.0.0.1:").size()));
    for (const test::HostileRequest& request : test::hostile_loopback_requests(asked["state"])) {
        SCOPED_TRACE(request.name);
        test::HostileVisit hostile(port, request);
        EXPECT_TRUE(hostile.answered_as(request))
            << hostile.status() << " " << hostile.answer().substr(0, 200);
        EXPECT_EQ(test::raw_get(port, "/favicon.ico"), test::CALLBACK_NOT_FOUND_REPLY);
    }

    const test::BrowserVisit visit = test::browse_authorization(url);
    EXPECT_EQ(visit.callback, test::CALLBACK_SUCCESS_REPLY);
    const test::IpcAnswer connected = answered.get();
    ASSERT_TRUE(connected.ok) << connected.value.dump() << "\n" << program.err();
    EXPECT_TRUE(connected.value.is_null());
    EXPECT_TRUE(auth.refusals().empty());
    EXPECT_TRUE(listed_oauth(program));
    // No token reaches the program's output.
    EXPECT_EQ(program.err().find(auth.last_access_token()), std::string::npos);
    // A wrong argument is refused as every command refuses one.
    const test::IpcAnswer wrong = program.ipc("mcp_oauth_connect", {{"id", "nope"}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_TRUE(program.ipc("mcp_oauth_disconnect", {{"id", id}}).ok);

    // A secrets file that could not take the record ends the next sign-in before any page is
    // shown, rather than after the user has consented.
    const fs::path secrets = program.home() / ".pelko" / "dev-mcp-secrets.json";
    test::write_file(secrets, "not json");
    auth.http().clear_requests();
    const test::IpcAnswer refused = program.ipc("mcp_oauth_connect", {{"id", id}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.value.dump().find(
                  "the tool server's credentials cannot be stored: " + secrets.string() + " does not parse"),
              std::string::npos)
        << refused.value.dump();
    EXPECT_EQ(events.payloads("mcp://auth-url").size(), 1u);
    EXPECT_TRUE(auth.http().requests().empty());
    EXPECT_EQ(test::read_file(secrets), "not json");
}

// A sign-in page whose address the server's metadata gives with a user name and password is
// neither put on the events stream nor opened, and the refusal names it without them. The next
// sign-in's page is the first address any client receives: the stream keeps the program's order,
// so an event of the refused one would have come before it.
TEST_F(OAuthProgram, ASignInPageWithUserInfoNeverReachesAClientAndIsNamedWithoutIt) {
    Program program({.env = env()});
    ASSERT_TRUE(program.wait_ready()) << program.err();
    test::ProgramEvents events(program);
    const std::string id = create_remote(program, auth.resource_url());
    auth.override_metadata("authorization_endpoint", "https://user:pw@login.example/authorize");
    const test::IpcAnswer refused = program.ipc("mcp_oauth_connect", {{"id", id}});
    ASSERT_FALSE(refused.ok);
    const std::string refusal = refused.value.get<std::string>();
    EXPECT_NE(refusal.find("refusing to open url (https://login.example/authorize): an address is opened "
                           "without a user name or password"),
              std::string::npos)
        << refusal;
    EXPECT_EQ(refusal.find("user:pw"), std::string::npos) << refusal;

    auth.override_metadata("authorization_endpoint", std::nullopt);
    auto answered = std::async(std::launch::async, [&] {
        return program.ipc("mcp_oauth_connect", {{"id", id}});
    });
    ASSERT_TRUE(events.wait_until("mcp://open-failed", [](const auto& texts) { return !texts.empty(); }))
        << program.err();
    const std::vector<Json> urls = events.payloads("mcp://auth-url");
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0].value("server_id", ""), id) << urls[0].dump();
    const std::string url = urls[0].value("url", "");
    EXPECT_EQ(url.rfind(auth.base_url() + "/authorize?", 0), 0u) << url;
    EXPECT_EQ(events.payloads("mcp://open-failed"),
              std::vector<Json>{"there is no desktop session to open " + url + " in"});
    EXPECT_EQ(test::browse_authorization(url).callback, test::CALLBACK_SUCCESS_REPLY);
    const test::IpcAnswer connected = answered.get();
    EXPECT_TRUE(connected.ok) << connected.value.dump() << "\n" << program.err();
    EXPECT_EQ(program.err().find("user:pw"), std::string::npos) << program.err();
}

}  // namespace
}  // namespace pelko
