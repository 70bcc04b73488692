/*
 * Checks in-process how the sign-in state of both engines is told, when the overview calls a
 * program managed, and which names count as found on the agent PATH. Sign-in has three answers,
 * yes, no and unknown: for Codex it comes from auth.json under HOME, for Claude Code from the
 * output and exit code of a status command that the scripted fake plays. The code under test takes
 * its paths from the environment, so the tests hold ScopedEnv objects for the home, the data
 * folder and the overrides while they call it.
 */
#include "engines/commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engines/installs.hpp"
#include "engines/launch.hpp"
#include "support/env.hpp"
#include "support/fake_engine_script.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"

namespace pelko::engines {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Keeps unknown apart from false as text, so that a failed comparison prints which of the three
// states came back.
std::string shown(const std::optional<bool>& value) {
    if (!value) return "null";
    return *value ? "true" : "false";
}

// Tokens that are present and not null mean signed in, whatever their type, so even false counts.
// Otherwise a key counts if it is text and not empty. JSON with neither means signed out, and only
// content that does not parse is unknown.
TEST(CodexSignIn, TheAuthFileDecides) {
    const fs::path home = test::temp_dir("codex_auth");
    const fs::path file = home / ".codex" / "auth.json";
    struct Case {
        const char* name;
        // The file's content; none: no file.
        std::optional<std::string> content;
        // None: the state cannot be told, which is not the same as signed out.
        std::optional<bool> signed_in;
    };
    const Case cases[] = {
        {"no file", std::nullopt, false},
        {"tokens", R"({"tokens":{"id_token":"x"}})", true},
        {"tokens null, no key", R"({"tokens":null})", false},
        {"tokens null, a key", R"({"tokens":null,"OPENAI_API_KEY":"sk-1"})", true},
        {"a key only", R"({"OPENAI_API_KEY":"sk-1"})", true},
        {"an empty key", R"({"OPENAI_API_KEY":""})", false},
        {"a key that is no text", R"({"OPENAI_API_KEY":1})", false},
        {"tokens of another type", R"({"tokens":false})", true},
        {"no object", R"([1,2])", false},
        {"not JSON", "{tokens", std::nullopt},
        {"empty", "", std::nullopt},
    };
    // codex_sign_in takes no path and looks under HOME, so this has to be in place before the
    // first call.
    test::ScopedEnv scoped_home("HOME", home.c_str());
    for (const Case& c : cases) {
        fs::remove_all(home / ".codex");
        if (c.content) test::write_file(file, *c.content);
        EXPECT_EQ(shown(codex_sign_in()), shown(c.signed_in)) << c.name;
    }

    fs::remove_all(home / ".codex");
    // Creates a folder called auth.json. It counts like a missing file, so the answer is false and
    // not unknown.
    fs::create_directories(file);
    EXPECT_EQ(shown(codex_sign_in()), "false") << "a folder in the file's place";

    fs::remove_all(home / ".codex");
    // The content alone would mean signed in, so the null below can only come from the failed
    // read. This needs a user bound by file modes: root would read the file even with mode 0.
    test::write_file(file, R"({"tokens":{}})");
    ::chmod(file.c_str(), 0);
    EXPECT_EQ(shown(codex_sign_in()), "null") << "a file that cannot be read";
    ::chmod(file.c_str(), 0600);
}

// Only a boolean loggedIn settles the state; the text "true", a missing member, an array around
// the object or plain words all give null. The account is taken only from an email that is text,
// and it is dropped when the state is unknown, even if an email was printed.
TEST(ClaudeSignIn, TheStatusOutputIsReadStrictly) {
    struct Case {
        const char* output;
        const char* answer;
    };
    const Case cases[] = {
        {R"({"loggedIn":true,"email":"ada@example.test","authMethod":"claude.ai"})"
         "\n",
         R"({"kind":"claudeCode","signedIn":true,"account":"ada@example.test"})"},
        {R"({"loggedIn":false})", R"({"kind":"claudeCode","signedIn":false,"account":null})"},
        // The engine prints its status indented over several lines.
        {"{\n  \"loggedIn\": false,\n  \"authMethod\": \"none\"\n}\n",
         R"({"kind":"claudeCode","signedIn":false,"account":null})"},
        {R"({"loggedIn":true,"email":null})", R"({"kind":"claudeCode","signedIn":true,"account":null})"},
        {R"({"loggedIn":true,"email":5})", R"({"kind":"claudeCode","signedIn":true,"account":null})"},
        {R"({"loggedIn":"true","email":"ada@example.test"})",
         R"({"kind":"claudeCode","signedIn":null,"account":null})"},
        {R"({"email":"ada@example.test"})", R"({"kind":"claudeCode","signedIn":null,"account":null})"},
        {R"([{"loggedIn":true}])", R"({"kind":"claudeCode","signedIn":null,"account":null})"},
        {"Logged in as ada", R"({"kind":"claudeCode","signedIn":null,"account":null})"},
        {"", R"({"kind":"claudeCode","signedIn":null,"account":null})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_claude_auth_status(c.output).to_json().dump(), c.answer) << c.output;
}

TEST(ClaudeSignIn, TheProbeRunsTheStatusCommandAndTrustsOnlyACleanExit) {
    test::EngineScript engine("claude_probe");
    struct Case {
        const char* name;
        Json steps;
        const char* answer;
    };
    const Json signed_in = {{"write", R"({"loggedIn":true,"email":"ada@example.test"})"}};
    // Both cases print the same JSON. The warning on stderr must not get mixed into the text that
    // is parsed, and exit code 1 makes the probe throw away output that would otherwise parse.
    const Case cases[] = {
        {"exit 0", Json::array({{{"stderr", "warning: old config"}}, signed_in}),
         R"({"kind":"claudeCode","signedIn":true,"account":"ada@example.test"})"},
        {"exit 1 with the same output", Json::array({signed_in, {{"exit", 1}}}),
         R"({"kind":"claudeCode","signedIn":null,"account":null})"},
    };
    for (const Case& c : cases) {
        engine.script(c.steps);
        EXPECT_EQ(claude_sign_in_via(test::EngineScript::binary()).to_json().dump(), c.answer) << c.name;
    }
    const auto runs = engine.runs();
    // The runs add up over both cases, one start for each, so the probe does not try again after
    // the failed exit.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].argv,
              (std::vector<std::string>{test::EngineScript::binary().string(), "auth", "status", "--json"}));
    // The environment of the probe is pinned as well: it carries the agent PATH, and
    // DISABLE_AUTOUPDATER is set to 1.
    EXPECT_EQ(runs[0].env.at("DISABLE_AUTOUPDATER"), "1");
    EXPECT_EQ(runs[0].env.at("PATH"), agent::agent_path_env());

    // Without a program there is nothing to run, and the answer is unknown rather than signed out.
    EXPECT_EQ(claude_sign_in_via(std::nullopt).to_json().dump(),
              R"({"kind":"claudeCode","signedIn":null,"account":null})");
}

TEST(ClaudeSignIn, AProbeThatHangsIsUnknownAndKilled) {
    test::EngineScript engine("claude_hang");
    // The signed-in output would come only after 60 seconds. A probe that waited for it would
    // answer true, so null shows that it gave up first.
    engine.script(Json::array({{{"sleep_ms", 60'000}}, {{"write", R"({"loggedIn":true})"}}}));
    EXPECT_EQ(claude_sign_in_via(test::EngineScript::binary()).to_json().dump(),
              R"({"kind":"claudeCode","signedIn":null,"account":null})");
    const auto runs = engine.runs();
    ASSERT_EQ(runs.size(), 1u);
    // Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody
    // has waited for still exists in that sense, so this passes only once the engine is both dead
    // and reaped.
    EXPECT_TRUE(test::eventually([&] { return ::kill(runs[0].pid, 0) != 0; }, std::chrono::seconds(30)));
}

TEST(SignInStatus, ListsClaudeCodeThenCodex) {
    test::EngineScript engine("sign_in_status");
    engine.script(Json::array({{{"write", R"({"loggedIn":false})"}}}));
    const fs::path home = test::temp_dir("sign_in_home");
    // Codex is signed in here while the fake reports Claude Code signed out, so entries with their
    // states swapped would not pass.
    test::write_file(home / ".codex" / "auth.json", R"({"OPENAI_API_KEY":"sk-1"})");
    test::ScopedEnv scoped_home("HOME", home.c_str());
    test::ScopedEnv gate("PELKO_UNSAFE_ENV", "1");
    test::ScopedEnv claude("PELKO_CLAUDE_BIN", test::EngineScript::binary().c_str());

    std::string listed;
    // Joining the entries line by line lets one comparison cover their number, order and content.
    for (const EngineSignIn& entry : sign_in_status()) listed += entry.to_json().dump() + "\n";
    EXPECT_EQ(listed,
              "{\"kind\":\"claudeCode\",\"signedIn\":false,\"account\":null}\n"
              "{\"kind\":\"codex\",\"signedIn\":true,\"account\":null}\n");
}

// An entry is managed when the program found is the file in the pinned version's folder and
// managed copies are not switched off; being installed is not enough.
TEST(Overview, ManagedOnlyWhenTheDiscoveredProgramIsThePinnedManagedCopy) {
    const fs::path data = test::temp_dir("overview_data");
    test::ScopedEnv scoped_data("XDG_DATA_HOME", data.c_str());
    test::ScopedEnv managed_switch("PELKO_MANAGED_ENGINES", nullptr);
    // XDG_DATA_HOME is set by now, so the version folder lies in the test's own data and not in
    // the user's.
    const fs::path managed = version_dir(Engine::Codex, pinned_version(Engine::Codex)) / "codex";
    // An empty file with the executable bits is enough for the overview to report the engine as
    // installed.
    test::write_file(managed, "");
    ::chmod(managed.c_str(), 0755);

    // Codex is the second entry. EXPECT_EQ only reports a wrong size and goes on, so at is used to
    // throw on a short list instead of reading past its end.
    const auto codex_entry = [] {
        const auto list = overview();
        EXPECT_EQ(list.size(), 2u);
        return list.at(1);
    };
    struct Case {
        const char* name;
        std::string override_path;
        // The value of PELKO_MANAGED_ENGINES for this case; null stands for no value.
        const char* managed_switch;
        bool managed;
    };
    // The second case needs a comparison as paths: "x//codex" and "x/codex" differ as text but
    // name the same file. The last case has the right program and still is not managed, because
    // the switch wins.
    const Case cases[] = {
        {"the managed copy", managed.string(), nullptr, true},
        {"the same path with a doubled separator", (managed.parent_path().string() + "//codex"), nullptr,
         true},
        {"another program", test::EngineScript::binary().string(), nullptr, false},
        {"managed copies switched off", managed.string(), "0", false},
    };
    test::ScopedEnv gate("PELKO_UNSAFE_ENV", "1");
    for (const Case& c : cases) {
        test::ScopedEnv override_bin("PELKO_CODEX_BIN", c.override_path.c_str());
        test::ScopedEnv switched("PELKO_MANAGED_ENGINES", c.managed_switch);
        const EngineOverview entry = codex_entry();
        EXPECT_EQ(entry.kind, "codex") << c.name;
        EXPECT_TRUE(entry.installed) << c.name;
        EXPECT_EQ(entry.managed, c.managed) << c.name;
        // The program is reported exactly as the override spells it, doubled separator included.
        EXPECT_EQ(entry.program, c.override_path) << c.name;
        // The version folder does not depend on the program found: it stays that of the pinned
        // version even for a foreign program.
        EXPECT_EQ(entry.version_dir, managed.parent_path().string()) << c.name;
    }
}

TEST(OnAgentPath, OnlyRegularFilesInItsFoldersCount) {
    // /bin is one of the agent PATH's fixed folders.
    EXPECT_TRUE(on_agent_path("sh"));
    // A name no machine should have, so the result does not depend on what is installed.
    EXPECT_FALSE(on_agent_path("tavlin-no-such-program"));
    // "<folder>/.." is a folder, never a program.
    EXPECT_FALSE(on_agent_path(".."));
    // An empty name leaves only the folder itself, which is no regular file.
    EXPECT_FALSE(on_agent_path(""));
}

}  // namespace
}  // namespace pelko::engines
