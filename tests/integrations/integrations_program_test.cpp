#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/desktop_program.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/git_host.hpp"
#include "support/home_program.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::FakeResponse;
using test::RecordedRequest;

// The pages the recording browser was handed, as the fake cloud heard of them: the cloud
// reports an authorisation finished once its page was visited.
class Visits {
public:
    void add(const std::string& query) {
        std::lock_guard lock(mutex_);
        queries_.push_back(query);
    }
    bool seen(const std::string& marker) const {
        std::lock_guard lock(mutex_);
        for (const std::string& query : queries_)
            if (query.find(marker) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> queries_;
};

// A new user on the real desktop program under a display and a session bus: signed in, with the
// organisation's General Space as a managed project, the recording browser as the desktop's
// handler of https addresses, and the fake cloud answering the integration paths.
TEST(IntegrationsProgram, ANewUserConnectsAnAppAndGitHubAndSwitchesAProjectToTheRepository) {
    test::TestDisplay display;
    test::HomeProgramWorld world("integrations_program", "org_int", "Integrations");
    test::FakeCloud& cloud = world.cloud;
    const fs::path home = test::temp_dir("int-home");
    const fs::path log = home / "browser.log";
    test::install_test_browser(home, PELKO_SOURCE_DIR "/tests/integrations/recording_browser.py", {"https"});

    Visits visits;
    cloud.http().on("GET", "/test-browser/visit", [&](const RecordedRequest& request) {
        visits.add(request.query);
        return FakeResponse::json(200, "{}");
    });

    // Composio: one app in the catalog, its authorisation page, and the connection the cloud
    // lists once the page was visited.
    const std::string authorise = "https://auth.example/composio/ca_1";
    cloud.http().on(
        "GET", "/composio/catalog",
        FakeResponse::json(200, R"({"apps": [{"slug": "gmail", "name": "Gmail", "connected": false}]})"));
    cloud.http().on(
        "POST", "/composio/connect/start",
        FakeResponse::json(200, Json{{"connectionId", "ca_1"}, {"redirectUrl", authorise}}.dump()));
    cloud.http().on("GET", "/composio/connections/ca_1/status", [&](const RecordedRequest&) {
        return FakeResponse::json(200, Json{{"connected", visits.seen("auth.example")}}.dump());
    });
    cloud.http().on(
        "GET", "/composio/connections",
        FakeResponse::json(200, R"({"connections": [{"id": "ca_1", "toolkit": "gmail", "name": "Gmail",
                        "label": "Gmail", "status": "ACTIVE", "enabled": true, "createdAt": "2026-12-19T10:00:00Z"}]})"));
    cloud.http().on("PATCH", "/composio/connections/ca_1", FakeResponse::json(200, "{}"));

    // GitHub: the install page, the connection once installed, the tokens, and the repository the
    // installation names on a git host standing in for GitHub.
    const std::string install = "https://github.example/apps/tavlin/installations/new";
    cloud.http().on("POST", "/github/connect/start",
                    FakeResponse::json(200, Json{{"installUrl", install}}.dump()));
    std::mutex repo_mutex;
    std::string connected_repo = "ann/notes";
    cloud.http().on("GET", "/github/connection", [&](const RecordedRequest&) {
        if (!visits.seen("github.example")) return FakeResponse::json(200, R"({"connected": false})");
        std::lock_guard lock(repo_mutex);
        return FakeResponse::json(
            200, Json{{"connected", true}, {"login", "ann"}, {"repo", connected_repo}}.dump());
    });
    cloud.http().on("POST", "/github/token", FakeResponse::json(200, R"({"token": "ghs_e2e"})"));
    test::GitHost github(cloud.http(), "/gh/");
    github.create_repo("ann/notes.git");
    github.require_credentials("x-access-token", "ghs_e2e");

    const std::string started = world.start([&](test::Program::Options& options) {
        const test::Program::Options window = test::window_options({
            {"DISPLAY", display.name()},
            {"TEST_BROWSER_LOG", log.string()},
            {"TEST_CLOUD_URL", cloud.base_url()},
            {"GITHUB_URL", cloud.base_url() + "/gh"},
        });
        options.args = window.args;
        options.home = home;
        for (const auto& [name, value] : window.env) options.env[name] = value;
    });
    ASSERT_EQ(started, "");
    const test::Program& program = *world.program;
    // The answer exactly as `tavlin ipc` prints it, members in the order sent.
    const auto ok = [&](const std::string& command, const Json& args = Json::object()) {
        const test::Finished finished =
            test::run_tavlin({"ipc", command, args.dump()}, program.environment());
        EXPECT_EQ(finished.exit_code, 0) << command << ": " << finished.err << "\n"
                                         << program.err() << "\n"
                                         << test::read_file(log);
        std::string out = finished.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };

    EXPECT_EQ(
        ok("composio_catalog"),
        R"([{"slug":"gmail","name":"Gmail","description":null,"logo":null,"categories":[],"connected":false,)"
        R"("connectionCount":0,"authMode":"oauth"}])");
    EXPECT_EQ(
        ok("composio_connect", {{"appSlug", "gmail"}}),
        R"({"id":"ca_1","toolkit":"gmail","name":"Gmail","label":"Gmail","status":"ACTIVE","enabled":true,)"
        R"("broken":false,"isDefault":false,"createdAt":"2026-12-19T10:00:00Z"})");
    const auto started_with = cloud.http().requests("POST", "/composio/connect/start");
    ASSERT_EQ(started_with.size(), 1u);
    EXPECT_EQ(started_with[0].body, R"({"appSlug":"gmail"})");
    EXPECT_EQ(ok("composio_rename", {{"connectionId", "ca_1"}, {"label", "Work mail"}}), "null");
    const auto renamed = cloud.http().requests("PATCH", "/composio/connections/ca_1");
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0].body, R"({"label":"Work mail"})");

    const std::string home_project =
        Json::parse(ok("create_home_project", {{"workspaceId", world.workspace_id}, {"name", "Launch"}}))
            .value("id", "");
    const Json choice = {{"homeProjectId", home_project}, {"toolkitSlug", "gmail"}};
    Json chosen = choice;
    chosen["connectionId"] = "ca_1";
    EXPECT_EQ(ok("composio_set_project_connection", chosen), "null");
    EXPECT_EQ(ok("composio_project_connection", choice), R"("ca_1")");

    const std::string connected = R"({"connected":true,"login":"ann","repo":"ann/notes"})";
    EXPECT_EQ(ok("github_connect"), connected);
    EXPECT_EQ(ok("github_connection_status"), connected);

    const std::string project =
        Json::parse(
            ok("create_project", {{"workspaceId", world.workspace_id}, {"name", "Notes"}, {"slug", "notes"}}))
            .value("id", "");
    EXPECT_EQ(ok("get_project_remote", {{"projectId", project}}), R"({"kind":"pelko","repo":null})");
    // A connection naming a repository GitHub cannot have is refused, and the remote stays.
    for (const char* refused : {"ann/notes.git", "-x/y"}) {
        {
            std::lock_guard lock(repo_mutex);
            connected_repo = refused;
        }
        const test::Finished answer = test::run_tavlin(
            {"ipc", "set_project_remote", Json{{"projectId", project}, {"kind", "github"}}.dump()},
            program.environment());
        EXPECT_NE(answer.exit_code, 0) << refused;
        EXPECT_EQ(answer.err, "invalid github repo: " + std::string(refused) + "\n");
        EXPECT_EQ(ok("get_project_remote", {{"projectId", project}}), R"({"kind":"pelko","repo":null})");
    }
    {
        std::lock_guard lock(repo_mutex);
        connected_repo = "ann/notes";
    }
    EXPECT_EQ(ok("set_project_remote", {{"projectId", project}, {"kind", "github"}}), "null");
    EXPECT_EQ(ok("get_project_remote", {{"projectId", project}}), R"({"kind":"github","repo":"ann/notes"})");

    // The sync queued by the switch reaches the GitHub repository with the installation token.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (github.presented().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    const std::vector<std::string> presented = github.presented();
    EXPECT_FALSE(presented.empty()) << program.err();
    for (const std::string& pair : presented) EXPECT_EQ(pair, "x-access-token:ghs_e2e");
    EXPECT_EQ(test::read_file(log), authorise + "\n" + install + "\n");
}

// Headless, an install address with a user name and a password in it is refused as the desktop
// refuses it: the answer names the address without them, and no connection is waited for.
TEST(IntegrationsProgram, HeadlessAnInstallAddressWithAPasswordIsRefusedWithoutRepeatingIt) {
    test::HomeProgramWorld world("integrations_headless", "org_int", "Integrations");
    world.cloud.http().on(
        "POST", "/github/connect/start",
        FakeResponse::json(200,
                           Json{{"installUrl", "https://user:s3cret@github.example/install?x=1"}}.dump()));
    world.cloud.http().on("GET", "/github/connection", FakeResponse::json(200, R"({"connected": false})"));
    ASSERT_EQ(world.start(), "");
    const test::Finished answer = test::run_tavlin({"ipc", "github_connect"}, world.program->environment());
    EXPECT_NE(answer.exit_code, 0);
    EXPECT_EQ(
        answer.err,
        "refusing to open url (https://github.example/install): an address is opened without a user name "
        "or password\n");
    EXPECT_EQ(answer.out.find("s3cret"), std::string::npos) << answer.out;
    EXPECT_EQ(world.cloud.http().count("GET", "/github/connection"), 0u);
}

}  // namespace
}  // namespace pelko
