#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/manager.hpp"
#include "agent_world.hpp"
#include "engines/discover.hpp"
#include "support/env.hpp"

namespace pelko::agent {
namespace {

std::filesystem::path executable(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

class RegistryTest : public test::AgentWorld {
protected:
    std::filesystem::path bin = root / "bin";
    std::filesystem::path home = root / "home";
    // Discovery sees only what a test puts in place.
    test::ScopedEnv path_{"PATH", (root / "empty-path").c_str()};
    test::ScopedEnv home_{"HOME", home.c_str()};
    // The engine binaries named by the environment are honoured through the gate only.
    test::ScopedEnv gate_{"PELKO_UNSAFE_ENV", "1"};
    test::ScopedEnv codex_{"PELKO_CODEX_BIN", nullptr};
    test::ScopedEnv claude_{"PELKO_CLAUDE_BIN", nullptr};
};

std::string failure_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const Error& e) {
        return e.message();
    }
    return "";
}

TEST_F(RegistryTest, DiscoveryPicksTheEnginesAndTheManagerAnswersFromThem) {
    const std::string codex_bin = executable(bin / "codex-1.0").string();
    const std::string claude_bin = executable(bin / "claude-2.0").string();
    const std::string missing = (bin / "missing").string();
    struct Case {
        const char* name;
        std::optional<std::string> codex;
        std::optional<std::string> claude;
        std::optional<std::string> default_driver;
        std::string status;
        std::vector<bool> available;
        std::string default_kind;
    };
    const Case cases[] = {
        {"none",
         {},
         {},
         {},
         R"({"found":false})",
         {false, false},
         "no agent engine installed \u2014 install Codex or Claude Code"},
        {"override naming no file",
         missing,
         missing,
         {},
         R"({"found":false})",
         {false, false},
         "no agent engine installed \u2014 install Codex or Claude Code"},
        {"claude only", {}, claude_bin, {}, R"({"found":false})", {false, true}, "claudeCode"},
        {"codex default but only claude",
         {},
         claude_bin,
         "codex",
         R"({"found":false})",
         {false, true},
         "claudeCode"},
        {"both",
         codex_bin,
         claude_bin,
         {},
         R"({"found":true,"path":")" + codex_bin + R"("})",
         {true, true},
         "codex"},
        {"both, claude by default",
         codex_bin,
         claude_bin,
         "claudeCode",
         R"({"found":true,"path":")" + codex_bin + R"("})",
         {true, true},
         "claudeCode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv codex("PELKO_CODEX_BIN", c.codex ? c.codex->c_str() : nullptr);
        test::ScopedEnv claude("PELKO_CLAUDE_BIN", c.claude ? c.claude->c_str() : nullptr);
        AgentManager agents(pool, DriverRegistry::discover(), shell.callbacks());
        agents.set_agent_defaults(AgentDefaults{c.default_driver, std::nullopt, std::nullopt});
        EXPECT_EQ(agents.binary_status().dump(), c.status);
        const std::vector<DriverInfo> catalog = agents.driver_catalog();
        ASSERT_EQ(catalog.size(), 2u);
        EXPECT_EQ(catalog[0].kind, "codex");
        EXPECT_EQ(catalog[0].label, "Codex");
        EXPECT_EQ(catalog[1].kind, "claudeCode");
        EXPECT_EQ(catalog[1].label, "Claude Code");
        EXPECT_EQ((std::vector<bool>{catalog[0].available, catalog[1].available}), c.available);
        const std::string error = failure_of([&] { agents.default_driver_kind(); });
        EXPECT_EQ(error.empty() ? agents.default_driver_kind() : error, c.default_kind);
        // An explicit request has no fallback, and kinds are matched exactly.
        EXPECT_EQ(failure_of([&] { agents.resolve_driver_kind("Codex"); }), "unknown agent driver: Codex");
        EXPECT_EQ(failure_of([&] { agents.resolve_driver_kind("claudeCode"); }),
                  c.claude == claude_bin
                      ? ""
                      : "claude binary not found \u2014 install Claude Code to use this engine");
        EXPECT_EQ(failure_of([&] { agents.resolve_driver_kind("codex"); }),
                  c.codex == codex_bin ? "" : "codex binary not found \u2014 install Codex to use agents");
    }
}

TEST_F(RegistryTest, DiscoveryLooksOnThePathThenInTheWellKnownFolders) {
    EXPECT_EQ(discover_agent_binary("PELKO_CODEX_BIN", "codex"), std::nullopt);
    const std::filesystem::path in_home = executable(home / ".local/bin/codex");
    EXPECT_EQ(discover_agent_binary("PELKO_CODEX_BIN", "codex"), in_home);
    const std::filesystem::path on_path = executable(root / "path-bin/codex");
    // A folder of that name earlier on the path is no executable file.
    std::filesystem::create_directories(root / "dir-bin/codex");
    test::ScopedEnv path("PATH", ((root / "dir-bin").string() + "::" + (root / "path-bin").string()).c_str());
    EXPECT_EQ(discover_agent_binary("PELKO_CODEX_BIN", "codex"), on_path);
    const std::filesystem::path named = executable(bin / "my-codex");
    test::ScopedEnv codex("PELKO_CODEX_BIN", named.c_str());
    EXPECT_EQ(discover_agent_binary("PELKO_CODEX_BIN", "codex"), named);
}

TEST_F(RegistryTest, RefreshSeesAnEngineInstalledSinceTheStart) {
    AgentManager agents(pool, DriverRegistry::discover(), shell.callbacks());
    EXPECT_FALSE(agents.driver_catalog()[1].available);
    const std::filesystem::path claude_bin = executable(home / ".npm-global/bin/claude");
    agents.refresh_registry();
    EXPECT_TRUE(agents.driver_catalog()[1].available);
    EXPECT_EQ(agents.default_driver_kind(), "claudeCode");
}

TEST(ModelMatchesDriver, ClaudeNamesBelongToClaudeCodeOnly) {
    const struct {
        const char* driver;
        const char* model;
        bool matches;
    } cases[] = {
        {"codex", "gpt-5", true},        {"codex", "sonnet", false},     {"codex", "claude-opus-4", false},
        {"codex", "claude", true},       {"codex", "claude-", false},    {"claudeCode", "haiku", true},
        {"claudeCode", "Sonnet", false}, {"claudeCode", "gpt-5", false}, {"claudeCode", "claude-", true},
        {"other", "sonnet", true},       {"other", "gpt-5", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(model_matches_driver(c.driver, c.model), c.matches) << c.driver << " " << c.model;
}

}  // namespace
}  // namespace pelko::agent
