#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"

// The official MCP conformance suite's client scenarios of authorization (the npm package that
// tests/mcp_conformance pins, installed there with `npm ci`), each run against the real program:
// the suite's servers are signed in to and reached by the program's own MCP client, which
// tests/mcp/conformance_client.py drives over the program's socket.
namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::Program;

// Scenarios the program does not pass, each with why and the checks the suite then fails: a client
// the program is not (one with a client ID metadata document, one registered beforehand, one with
// credentials of its own, one that trades an enterprise's identity token, one that calls tools). A
// scenario that comes to pass fails the test until it is taken off.
struct SetApart {
    std::string reason;
    std::set<std::string> failing;
};
const std::map<std::string, SetApart> SET_APART = {
    {"auth/basic-cimd",
     {"every sign-in registers the program as a new client; no client ID metadata document is offered",
      {"cimd-client-id-used"}}},
    {"auth/pre-registration",
     {"the program knows no client registered beforehand: an authorization server without "
      "registration endpoint ends the sign-in",
      {"pre-registration-auth"}}},
    {"auth/client-credentials-jwt",
     {"the sign-in is the user's, by the authorization-code grant; the program has no client "
      "credentials of its own",
      {"client-credentials-grant-type", "client-credentials-jwt-verified"}}},
    {"auth/client-credentials-basic",
     {"the sign-in is the user's, by the authorization-code grant; the program has no client "
      "credentials of its own",
      {"client-credentials-grant-type", "client-credentials-basic-auth"}}},
    {"auth/cross-app-access-complete-flow",
     {"the sign-in is the user's own consent in a browser; the program exchanges no identity token "
      "of an enterprise's provider for the server's",
      {"complete-flow-token-exchange", "complete-flow-jwt-bearer"}}},
    {"auth/scope-step-up",
     {"the program only lists a server's tools; the agents' engines call them, so no tool call of "
      "the program meets the server's demand for more scope",
      {"scope-step-up-escalation"}}},
};

fs::path suite_modules() { return fs::path(PELKO_SOURCE_DIR) / "tests" / "mcp_conformance" / "node_modules"; }

fs::path suite_entry() {
    return suite_modules() / "@modelcontextprotocol" / "conformance" / "dist" / "index.js";
}

// The suite needs a newer Node.js than the machine's, which the same lockfile pins beside it.
fs::path suite_node() { return suite_modules() / "node" / "bin" / "node"; }

// What one run of a scenario gave: the suite's exit code, its output, and the checks that did not
// succeed (a warning counts against the client as a failure does).
struct ScenarioRun {
    process::Result result;
    std::set<std::string> failing;
    std::string checks;
};

class ConformanceSuite : public ::testing::Test {
protected:
    std::string url = test::fresh_database_url("mcp_conformance");
    std::string workspace =
        db::connect(url)
            .acquire()
            ->exec(R"(insert into workspaces (name, root_path) values ('W', '/w') returning id)")
            .text(0, 0);

    ScenarioRun run_scenario(Program& program, const fs::path& node, const std::string& scenario) {
        const fs::path results = test::temp_dir("c");
        process::Spec spec;
        spec.argv = {
            node.string(),
            suite_entry().string(),
            "client",
            "--command",
            "python3 " + (fs::path(PELKO_SOURCE_DIR) / "tests" / "mcp" / "conformance_client.py").string(),
            "--scenario",
            scenario,
            "--timeout",
            "120000",
            "-o",
            results.string()};
        for (const auto& [name, value] : program.environment()) {
            if (value)
                spec.set_env.emplace_back(name, *value);
            else
                spec.unset_env.push_back(name);
        }
        spec.set_env.emplace_back("TAVLIN", PELKO_TAVLIN_BINARY);
        spec.set_env.emplace_back("TAVLIN_WORKSPACE", workspace);
        spec.cwd = results;
        ScenarioRun out{process::run(spec, std::chrono::minutes(4)), {}, ""};
        // The suite keeps a scenario's results under its name, "auth/…" a folder of its own.
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(results)) {
            if (entry.path().filename() != "checks.json") continue;
            out.checks = test::read_file(entry.path());
            for (const Json& check : Json::parse(out.checks))
                if (check.value("status", "") == "FAILURE" || check.value("status", "") == "WARNING")
                    out.failing.insert(check.value("id", ""));
        }
        return out;
    }
};

TEST_F(ConformanceSuite, EveryClientScenarioOfAuthorizationPassesAgainstTheProgramsOwnClient) {
    const fs::path node = suite_node();
    if (!fs::exists(suite_entry()) || !fs::exists(node))
        GTEST_SKIP() << "the conformance suite is not installed: run `npm ci` in "
                     << suite_modules().parent_path();

    // The suite's own list, so a scenario it adds is run too.
    process::Spec list;
    list.argv = {node.string(), suite_entry().string(), "list"};
    const process::Result listed = process::run(list, std::chrono::minutes(1));
    ASSERT_TRUE(listed.succeeded()) << listed.err;
    std::vector<std::string> scenarios;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);)
        // "  - auth/metadata-var3 [2025-11-25]": the name, then the revisions it checks.
        if (line.rfind("  - auth/", 0) == 0) scenarios.push_back(line.substr(4, line.find(' ', 4) - 4));
    ASSERT_GE(scenarios.size(), 19u) << listed.out;

    Program program(
        {.env = {{"PELKO_UNSAFE_ENV", "1"}, {"DATABASE_URL", url}, {"PELKO_SESSION_STORE", "file"}}});
    ASSERT_TRUE(program.wait_ready()) << program.err();
    for (const std::string& scenario : scenarios) {
        SCOPED_TRACE(scenario);
        const ScenarioRun outcome = run_scenario(program, node, scenario);
        const auto apart = SET_APART.find(scenario);
        if (apart == SET_APART.end()) {
            EXPECT_TRUE(outcome.result.succeeded() && outcome.failing.empty()) << outcome.result.err << "\n"
                                                                               << outcome.checks;
        } else {
            EXPECT_FALSE(outcome.result.succeeded()) << "it passes now: take it off the list";
            EXPECT_EQ(outcome.failing, apart->second.failing) << apart->second.reason << "\n"
                                                              << outcome.result.err;
        }
    }
}

}  // namespace
}  // namespace pelko
