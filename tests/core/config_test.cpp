/*
 * Environment variables, a .env file and a user folder list are fed to the configuration and path
 * code, and the results are compared with expected values. Many cases turn on PELKO_UNSAFE_ENV,
 * the gate that decides whether overrides count. ScopedEnv sets a variable for the length of a
 * block, or unsets it when given nullptr. Environment and working directory belong to the whole
 * process, so these tests cannot run beside each other on threads of one process.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.hpp"
#include "core/paths.hpp"
#include "support/env.hpp"

namespace pelko {
namespace {

using test::ScopedEnv;

// The gate looks at whether the value is blank, not at what it says, so "0" and "false" open it
// just as "yes" does.
TEST(ConfigurationGate, OpensOnAnyNonBlankValue) {
    struct Case {
        const char* gate;  // nullptr: unset
        bool open;
    };
    const Case cases[] = {
        {nullptr, false}, {"", false},   {"   ", false}, {"\t\n", false},     {"0", true},
        {"false", true},  {" 1 ", true}, {"yes", true},  {"\xff\xfe", false},  // not valid UTF-8 counts as
                                                                               // absent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gate ? c.gate : "(unset)");
        ScopedEnv gate("PELKO_UNSAFE_ENV", c.gate);
        EXPECT_EQ(config::env_overrides_allowed(), c.open);
    }
}

TEST(ConfigurationGate, ConfigEnvYieldsTrimmedValuesOnlyWhileOpen) {
    struct Case {
        const char* gate;
        const char* value;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {nullptr, "http://127.0.0.1:9", std::nullopt},
        {"1", "http://127.0.0.1:9", "http://127.0.0.1:9"},
        {"1", "  http://127.0.0.1:9 \t", "http://127.0.0.1:9"},
        {"1", "   ", std::nullopt},
        {"1", "", std::nullopt},
        {"1", nullptr, std::nullopt},
        {"  ", "http://127.0.0.1:9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.gate ? c.gate : "(unset)") + " / " + (c.value ? c.value : "(unset)"));
        ScopedEnv gate("PELKO_UNSAFE_ENV", c.gate);
        ScopedEnv value("CLOUD_URL", c.value);
        EXPECT_EQ(config::config_env("CLOUD_URL"), c.expected);
        // The cloud URL follows config_env: where that gives nothing, the built-in URL stands in,
        // so a blank CLOUD_URL acts like an unset one.
        EXPECT_EQ(config::cloud_base_url(), c.expected.value_or(build::BUILTIN_CLOUD_URL));
    }
}

// What the gate unlocks is the table and nothing beside it: a variable that no entry names is never
// honoured, however it is set.
TEST(ConfigurationGate, OnlyTheTablesSettingsAreGiven) {
    // Open for the whole test, so that a refusal below can only come from the table.
    ScopedEnv gate("PELKO_UNSAFE_ENV", "1");
    for (std::string_view name : config::OVERRIDABLE) {
        SCOPED_TRACE(name);
        // A string_view need not end in a null character, hence the std::string before c_str().
        ScopedEnv value(std::string(name).c_str(), "set");
        EXPECT_EQ(config::config_env(name), "set");
    }
    // The lower-case "cloud_url" shows that names are matched with their case.
    for (const char* name : {"PELKO_NOT_A_SETTING", "HOME", "cloud_url"}) {
        SCOPED_TRACE(name);
        ScopedEnv value(name, "/elsewhere");
        EXPECT_EQ(config::config_env(name), std::nullopt);
    }
}

// A setting that redirects the program (another engine binary, another crash-report service) is
// honoured only through the gate; one that only narrows what it does is honoured either way, and
// neither table gives a name of the other.
TEST(ConfigurationGate, RedirectsNeedTheGateAndNarrowingSettingsDoNot) {
    // The cast gives both elements the type const char*; a bare nullptr beside a string literal
    // would not let the list's type be deduced.
    for (const char* gate_value : {static_cast<const char*>(nullptr), "1"}) {
        SCOPED_TRACE(gate_value ? "gate open" : "gate closed");
        ScopedEnv gate("PELKO_UNSAFE_ENV", gate_value);
        for (const char* name : {"PELKO_CODEX_BIN", "PELKO_CLAUDE_BIN", "TAVLIN_SENTRY_DSN"}) {
            SCOPED_TRACE(name);
            ScopedEnv value(name, "/elsewhere");
            EXPECT_EQ(config::config_env(name),
                      gate_value ? std::optional<std::string>("/elsewhere") : std::nullopt);
            // Absent in both rounds: the ungated lookup does not give out a redirecting name even
            // while the gate is open.
            EXPECT_EQ(config::ungated_env(name), std::nullopt);
        }
        for (const char* name : {"PELKO_MANAGED_ENGINES", "PELKO_OUT_OF_SCOPE_POLICY"}) {
            SCOPED_TRACE(name);
            ScopedEnv value(name, "0");
            // "0" comes back as it is, in both rounds; it is a value and not the same as absent.
            EXPECT_EQ(config::ungated_env(name), "0");
            EXPECT_EQ(config::config_env(name), std::nullopt);
        }
    }
}

// The names each bullet of the README's "## Settings" section opens with, before its first ": ",
// in the order they come.
std::vector<std::string> readme_settings() {
    // The path starts at the source folder, so the working directory does not matter. If the file
    // cannot be opened the result is empty, which the test below reports.
    std::ifstream file(std::string(PELKO_SOURCE_DIR) + "/README.md");
    std::vector<std::string> names;
    std::string line;
    bool in_section = false;
    while (std::getline(file, line)) {
        // Each level-two heading starts or ends the section. A "### " heading does not match the
        // prefix, so bullets below it still belong to the section.
        if (line.rfind("## ", 0) == 0) in_section = line == "## Settings";
        if (!in_section || line.rfind("- `", 0) != 0) continue;
        // Without a ": " find gives npos and the whole line is kept. For "- `A`, `B`: see `C`" the
        // head is "- `A`, `B`", so C is not taken for a setting.
        const std::string head = line.substr(0, line.find(": "));
        // Each round starts after the last closing backtick. In "- `A`, `B`" the pairs are at 2
        // and 4, then 7 and 9; the next search starts at 10, the end, and finds nothing.
        for (std::size_t open = head.find('`'); open != std::string::npos; open = head.find('`', open)) {
            const std::size_t close = head.find('`', open + 1);
            // A backtick without a partner ends the search in this line and adds no name.
            if (close == std::string::npos) break;
            names.push_back(head.substr(open + 1, close - open - 1));
            open = close + 1;
        }
    }
    return names;
}

// The README says what every overridable setting points at: its list names each entry of the
// table once, and no setting that the table lacks.
TEST(ConfigurationGate, TheReadmeListsEverySettingOfTheTable) {
    std::vector<std::string> listed = readme_settings();
    ASSERT_FALSE(listed.empty()) << "no list under \"## Settings\" in the README";
    // Sorting puts equal names side by side for adjacent_find and makes the comparison below
    // independent of the README's order.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end()) << "a setting listed twice";
    std::vector<std::string> table(std::begin(config::OVERRIDABLE), std::end(config::OVERRIDABLE));
    // The ungated settings are listed in the README too. A name in both tables would appear twice
    // here and fail against a list without repeats.
    table.insert(table.end(), std::begin(config::UNGATED), std::end(config::UNGATED));
    std::sort(table.begin(), table.end());
    EXPECT_EQ(listed, table);
}

// The built-in pair passes with the gate open or closed. If the client or the URL differs, an open
// gate gives a warning and a closed one a refusal.
TEST(ProductionGuard, PassesWarnsOrRefuses) {
    const std::string builtin_url = build::BUILTIN_CLOUD_URL;
    const std::string builtin_client = build::BUILTIN_WORKOS_CLIENT_ID;
    struct Case {
        const char* gate;
        std::string client;
        std::string url;
        config::Guard expected;
    };
    const Case cases[] = {
        {nullptr, builtin_client, builtin_url, config::Guard::Pass},
        {"1", builtin_client, builtin_url, config::Guard::Pass},
        // A trailing slash is another URL.
        {"1", builtin_client, builtin_url + "/", config::Guard::Warned},
        {"1", "client_other", builtin_url, config::Guard::Warned},
        {nullptr, builtin_client, "http://127.0.0.1:1", config::Guard::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client + " " + c.url);
        ScopedEnv gate("PELKO_UNSAFE_ENV", c.gate);
        // Captured anew for each case, so the text compared belongs to this call alone.
        testing::internal::CaptureStderr();
        EXPECT_EQ(config::production_guard(c.client, c.url), c.expected);
        std::string printed = testing::internal::GetCapturedStderr();
        if (c.expected == config::Guard::Warned) {
            // The whole output is compared, so a second line would fail too. The non-ASCII
            // characters are written as bytes, which keeps the text independent of the source
            // file's encoding.
            EXPECT_EQ(
                printed,
                "pelko: \xE2\x9A\xA0\xEF\xB8\x8F  PELKO_UNSAFE_ENV set \xE2\x80\x94 release build using "
                "overridden config (client: " +
                    c.client + ", cloud: " + c.url + ")\n");
        } else {
            // A refusal prints nothing here either; its text comes from refusal_detail, checked
            // below.
            EXPECT_EQ(printed, "");
        }
    }
    EXPECT_EQ(
        config::refusal_detail("c", "u"),
        "This production build resolved a non-production endpoint without PELKO_UNSAFE_ENV.\nWorkOS client: "
        "c\nCloud URL: u");
}

TEST(Paths, FollowTheXdgFoldersAndTheGate) {
    ScopedEnv home("HOME", "/home/someone");
    // The XDG folders are unset so that the defaults below HOME apply until a block sets its own.
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    ScopedEnv state("XDG_STATE_HOME", nullptr);
    // Set for the whole test, yet ignored while the gate is closed: the workspace base is then
    // /home/someone/Tavlin, and /data/work once the gate is open.
    ScopedEnv workspace("PELKO_DATA_HOME", "/data/work");
    {
        ScopedEnv gate("PELKO_UNSAFE_ENV", nullptr);
        EXPECT_EQ(paths::app_data_dir(), "/home/someone/.local/share/ai.pelko.desktop");
        EXPECT_EQ(paths::log_dir(),
                  std::filesystem::path("/home/someone/.local/state/ai.pelko.desktop/logs"));
        EXPECT_EQ(paths::workspace_base(), "/home/someone/Tavlin");
        EXPECT_EQ(paths::legacy_workspace_base(), "/home/someone/Pelko");
    }
    {
        ScopedEnv gate("PELKO_UNSAFE_ENV", "1");
        ScopedEnv xdg("XDG_DATA_HOME", "/xdg/data");
        EXPECT_EQ(paths::app_data_dir(), "/xdg/data/ai.pelko.desktop");
        // Taken unchanged: no "Tavlin" appended; the legacy base ignores it.
        EXPECT_EQ(paths::workspace_base(), "/data/work");
        EXPECT_EQ(paths::legacy_workspace_base(), "/home/someone/Pelko");
    }
    {
        // A relative XDG value is invalid and ignored.
        ScopedEnv xdg("XDG_DATA_HOME", "relative/data");
        EXPECT_EQ(paths::app_data_dir(), "/home/someone/.local/share/ai.pelko.desktop");
    }
}

TEST(Paths, TheDownloadsFolderIsTheOneTheUserFolderListNames) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    const std::filesystem::path home =
        std::filesystem::temp_directory_path() / ("pelko-user-dirs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / "config");
    ScopedEnv home_env("HOME", home.c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (home / "config").c_str());
    // Has to come before the loop, which writes the list.
    EXPECT_EQ(paths::downloads_dir(), std::nullopt) << "no list";
    struct Case {
        std::string list;
        std::optional<std::filesystem::path> folder;
    };
    // $HOME is expanded, also when it stands alone, and an escaped quote loses its backslash. Of
    // two assignments the last wins. A relative path or an unclosed quote gives no folder, and the
    // key has to match in full, so XDG_DOWNLOAD_DIRS does not count.
    const std::vector<Case> cases = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Downloads"},
        {"# comment\n  XDG_DOWNLOAD_DIR=\"/srv/dl\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", "/srv/dl"},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home},
        {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", home / "My \"Files\""},
        {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", "/second"},
        {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"/unclosed\n", std::nullopt},
        {"XDG_DOWNLOAD_DIRS=\"/other\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
    };
    for (const Case& c : cases) {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before downloads_dir reads it. Truncating removes the previous case's list.
        std::ofstream(home / "config" / "user-dirs.dirs", std::ios::trunc) << c.list;
        EXPECT_EQ(paths::downloads_dir(), c.folder) << c.list;
    }
    std::filesystem::remove_all(home);
}

// The test runs from a nested folder while the .env file lies one level up, so it is found only by
// searching the parents. The third line of the file has no assignment and must not keep the other
// two from being read.
class DotEnvTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("pelko-dotenv-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_ / "nested");
        std::ofstream(dir_ / ".env")
            << "PELKO_TEST_FROM_FILE=file\nPELKO_TEST_BOTH=file\nnot an assignment\n";
        // Remembered before the change, because TearDown needs it to go back.
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_ / "nested");
    }
    void TearDown() override {
        // Leaves the folder before deleting it; otherwise later tests in this process would start
        // in a directory that no longer exists.
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_, previous_;
};

TEST_F(DotEnvTest, NearestParentFileFillsOnlyUnsetVariables) {
    // One variable starts unset and takes "file" from the file; the other is already set and keeps
    // "environment" although the file names it too.
    ScopedEnv from_file("PELKO_TEST_FROM_FILE", nullptr);
    ScopedEnv both("PELKO_TEST_BOTH", "environment");
    config::load_dotenv();
    EXPECT_STREQ(std::getenv("PELKO_TEST_FROM_FILE"), "file");
    EXPECT_STREQ(std::getenv("PELKO_TEST_BOTH"), "environment");
}

}  // namespace
}  // namespace pelko
