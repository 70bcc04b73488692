/*
 * Runs the whole program against a scripted fake engine and compares the answers of its engine
 * commands, mostly as exact JSON text. A test sets a script with engine.script, sends a command
 * through answer, which passes one request line and unwraps the reply, and then reads from
 * engine.runs how the fake was started and what it was sent. One program instance serves a whole
 * test, so the script and the Codex auth file are swapped between commands while the environment
 * stays as it was at the start. The second test points both engine overrides at a path where
 * nothing exists.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_engine_script.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nlohmann::ordered_json;

// The exact text that agent_login and agent_list_models fail with, compared after the "error: "
// prefix that answer puts in front.
const char* const NOT_FOUND = "codex binary not found \u2014 install Codex to use agents";

// The answer of a command as the program wrote it, members in its order: the value, or the
// message of a failure prefixed with "error: ".
std::string answer(test::Program& program, const std::string& command) {
    // ordered_json keeps the members as they stand in the text, where Json would sort them by key,
    // so dump gives a string that also pins the order.
    const ordered_json reply = ordered_json::parse(
        program.request_line(Json{{"id", 1}, {"cmd", command}, {"args", Json::object()}}.dump()));
    // A reply without "ok" counts as a failure. Its "error" then has to be there and be text,
    // since get throws on another type.
    if (reply.value("ok", false)) return reply["value"].dump();
    return "error: " + reply["error"].get<std::string>();
}

// The script of one fake program serving both engines: the Claude Code status command gets
// `claude_steps`, every other start (the Codex app-server) `codex_steps` after the handshake.
Json both_engines(const Json& claude_steps, const Json& codex_steps) {
    // The handshake, one line matching "initialize" answered with an empty object, comes first, so
    // the caller's steps begin with the request after it.
    Json codex = Json::array({{{"read", true}, {"match", "initialize"}}, {{"respond", Json::object()}}});
    for (const Json& step : codex_steps) codex.push_back(step);
    return {{"by_args", Json::array({{{"args", {"auth", "status", "--json"}}, {"steps", claude_steps}}})},
            {"steps", codex}};
}

TEST(EngineCommandsProgram, OverviewSignInAndTheCodexExchangesOverTheSocket) {
    test::EngineScript engine("cmds_program");
    const std::string fake = test::EngineScript::binary().string();
    auto env = engine.env();
    env["DATABASE_URL"] = test::fresh_database_url("cmds_program");
    // Both overrides name the same binary. It tells the engines apart by its arguments alone,
    // which is why both_engines lists the status command under by_args.
    env["PELKO_CODEX_BIN"] = fake;
    env["PELKO_CLAUDE_BIN"] = fake;
    test::Program program({.env = env});
    ASSERT_TRUE(program.wait_ready()) << program.err();
    // The Codex sign-in is read from this file in the program's own home; the loop over the
    // sign-in cases rewrites it while the program runs.
    const fs::path auth = program.home() / ".codex" / "auth.json";

    // A file named like the engine in a folder of the agent PATH counts as on the path, even
    // without its executable bit.
    test::write_file(program.home() / ".local" / "bin" / "codex", "");
    const Json overview = Json::parse(answer(program, "engines_overview"));
    ASSERT_EQ(overview.size(), 2u);
    const std::vector<std::string> keys = {"kind",    "label",  "installed",   "managed",    "pinnedVersion",
                                           "program", "onPath", "downloadUrl", "versionDir", "docsUrl"};
    // Asked a second time and parsed in order, because the sorted Json above would hide a change
    // in the order of the members.
    const ordered_json ordered = ordered_json::parse(answer(program, "engines_overview"));
    for (const auto& entry : ordered) {
        std::vector<std::string> seen;
        for (const auto& [key, value] : entry.items()) seen.push_back(key);
        EXPECT_EQ(seen, keys);
    }
    struct Expected {
        const char* kind;
        const char* label;
        const char* version;
        const char* name;
        bool on_path;
    };
    // Only a file named codex was put on the agent PATH above, so onPath is what sets the rows
    // apart. A claude in one of the fixed folders of that PATH on the test machine would break the
    // first row.
    const Expected expected[] = {{"claudeCode", "Claude Code", "2.1.224", "claude", false},
                                 {"codex", "Codex", "0.144.1", "codex", true}};
    for (std::size_t i = 0; i < 2; ++i) {
        const Json& entry = overview[i];
        const Expected& e = expected[i];
        EXPECT_EQ(entry["kind"], e.kind);
        EXPECT_EQ(entry["label"], e.label);
        EXPECT_EQ(entry["installed"], true);
        EXPECT_EQ(entry["managed"], false) << "the override is no managed copy";
        EXPECT_EQ(entry["pinnedVersion"], e.version);
        EXPECT_EQ(entry["program"], fake);
        EXPECT_EQ(entry["onPath"], e.on_path) << e.kind;
        // The folder takes the program's name and not the kind: engines/claude/2.1.224 for
        // claudeCode.
        EXPECT_EQ(entry["versionDir"], (program.app_data() / "engines" / e.name / e.version).string());
        EXPECT_TRUE(entry["downloadUrl"].get<std::string>().starts_with("https://")) << entry["downloadUrl"];
        EXPECT_TRUE(entry["docsUrl"].get<std::string>().starts_with("https://")) << entry["docsUrl"];
    }

    struct SignInCase {
        const char* name;
        Json claude_steps;
        // The Codex auth file; none: no file.
        std::optional<std::string> auth_file;
        // Expected from engines_sign_in_status; signedIn is null where the state cannot be told.
        std::string sign_in;
        // Expected from agent_auth_status, which follows the Codex state alone and takes an
        // unknown one as authenticated: the unreadable file gives null above but true here.
        std::string auth_status;
    };
    const Json logged_in = {{"write", R"({"loggedIn":true,"email":"ada@example.test"})"}};
    // The Claude Code steps run in order. In the second case the good output is followed by exit
    // 1, in the third it would come only after 60 seconds, and both leave signedIn null.
    const SignInCase cases[] = {
        {"signed in to Claude Code, no Codex file", Json::array({logged_in}), std::nullopt,
         R"([{"kind":"claudeCode","signedIn":true,"account":"ada@example.test"},)"
         R"({"kind":"codex","signedIn":false,"account":null}])",
         R"({"authenticated":false,"account":null})"},
        {"status command fails, Codex tokens", Json::array({logged_in, {{"exit", 1}}}),
         R"({"tokens":{"a":1}})",
         R"([{"kind":"claudeCode","signedIn":null,"account":null},)"
         R"({"kind":"codex","signedIn":true,"account":null}])",
         R"({"authenticated":true,"account":null})"},
        {"status command hangs, Codex file unreadable", Json::array({{{"sleep_ms", 60'000}}, logged_in}), "{",
         R"([{"kind":"claudeCode","signedIn":null,"account":null},)"
         R"({"kind":"codex","signedIn":null,"account":null}])",
         R"({"authenticated":true,"account":null})"},
        {"signed out of both", Json::array({{{"write", R"({"loggedIn":false})"}}}), R"({"tokens":null})",
         R"([{"kind":"claudeCode","signedIn":false,"account":null},)"
         R"({"kind":"codex","signedIn":false,"account":null}])",
         R"({"authenticated":false,"account":null})"},
    };
    // The program is not restarted between cases, so an answer remembered from the case before
    // would fail here.
    for (const SignInCase& c : cases) {
        engine.script(both_engines(c.claude_steps, Json::array()));
        // Drops the file of the case before, so that a case without one finds none wherever it
        // stands in the table.
        fs::remove_all(auth.parent_path());
        if (c.auth_file) test::write_file(auth, *c.auth_file);
        EXPECT_EQ(answer(program, "engines_sign_in_status"), c.sign_in) << c.name;
        EXPECT_EQ(answer(program, "agent_auth_status"), c.auth_status) << c.name;
    }

    // Forgets the status runs of the loop, so that runs[0] below is the start made for the model
    // list.
    engine.forget_runs();
    // Of the three models m2 is hidden and left out. m1 has no displayName and shows its id
    // instead, m3 has no isDefault and reads false, and a missing description becomes null. The
    // last step keeps the engine running, so the command has to finish on the reply and not on the
    // engine's exit.
    engine.script(both_engines(
        Json::array(),
        Json::array(
            {{{"read", true}, {"match", "model/list"}},
             {{"respond",
               {{"data",
                 Json::array({{{"id", "m1"}, {"isDefault", true}},
                              {{"id", "m2"}, {"hidden", true}},
                              {{"id", "m3"}, {"displayName", "Third"}, {"description", "small"}}})}}}},
             {{"hang", true}}})));
    EXPECT_EQ(answer(program, "agent_list_models"),
              R"([{"id":"m1","displayName":"m1","description":null,"isDefault":true},)"
              R"({"id":"m3","displayName":"Third","description":"small","isDefault":false}])");

    // The engine answers the start request with the page's address and then writes the completed
    // notification unasked. Its params, given as `completed`, decide how agent_login ends.
    const auto login_script = [](const Json& completed) {
        return both_engines(
            Json::array(),
            Json::array({{{"read", true}, {"match", "account/login/start"}},
                         {{"respond", {{"authUrl", "https://auth.example.test/login"}}}},
                         {{"write", {{"method", "account/login/completed"}, {"params", completed}}}},
                         {{"hang", true}}}));
    };
    // Without a desktop the page cannot be opened; the sign-in waits for the engine all the same.
    engine.script(login_script({{"success", true}}));
    EXPECT_EQ(answer(program, "agent_login"), R"({"success":true})");
    // A refused sign-in comes back as a failed command with the engine's own text, not as a value
    // with success false.
    engine.script(login_script({{"success", false}, {"error", "access denied"}}));
    EXPECT_EQ(answer(program, "agent_login"), "error: access denied");

    const auto runs = engine.runs();
    // One start for the model list and one for each of the two sign-ins: the commands do not share
    // a running app-server.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{fake, "app-server"}));
    // Index 0 is the line of the handshake, so index 1 is the first request after it, and it
    // carries id 2.
    EXPECT_EQ(runs[0].input.at(1), R"({"id":2,"method":"model/list","params":{}})");
    EXPECT_EQ(runs[1].input.at(1), R"({"id":2,"method":"account/login/start","params":{"type":"chatgpt"}})");
}

// With no program to find, the overview still lists both engines, and the commands that need Codex
// fail with a text the user can act on.
TEST(EngineCommandsProgram, WithoutEnginesTheOverviewIsEmptyHandedAndCodexCommandsSaySo) {
    // The folder is fresh and nothing is created in it, so neither override leads to a file.
    const fs::path missing = test::temp_dir("cmds_none") / "nothing";
    test::Program program({.env = {{"DATABASE_URL", test::fresh_database_url("cmds_none")},
                                   {"PELKO_CODEX_BIN", missing.string()},
                                   {"PELKO_CLAUDE_BIN", missing.string()}}});
    ASSERT_TRUE(program.wait_ready()) << program.err();

    const Json overview = Json::parse(answer(program, "engines_overview"));
    ASSERT_EQ(overview.size(), 2u);
    for (const Json& entry : overview) {
        EXPECT_EQ(entry["installed"], false) << entry["kind"];
        EXPECT_EQ(entry["managed"], false) << entry["kind"];
        EXPECT_TRUE(entry["program"].is_null()) << entry["kind"];
    }
    // The two engines differ here: without a program there is nobody to ask about Claude Code, so
    // its state is unknown, while for Codex the missing auth file alone means signed out.
    EXPECT_EQ(answer(program, "engines_sign_in_status"),
              R"([{"kind":"claudeCode","signedIn":null,"account":null},)"
              R"({"kind":"codex","signedIn":false,"account":null}])");
    EXPECT_EQ(answer(program, "agent_login"), std::string("error: ") + NOT_FOUND);
    EXPECT_EQ(answer(program, "agent_list_models"), std::string("error: ") + NOT_FOUND);

    // The tests' own repositories need git in /usr/bin, one of the agent PATH's fixed folders.
    EXPECT_EQ(answer(program, "system_git_available"), "true");
    // Git is already there, so the install command has only to answer true.
    EXPECT_EQ(answer(program, "install_system_git"), "true");
    // Node may or may not be on the test machine, so either boolean is accepted, but not an error.
    const std::string node = answer(program, "system_node_available");
    EXPECT_TRUE(node == "true" || node == "false") << node;
}

}  // namespace
}  // namespace pelko
