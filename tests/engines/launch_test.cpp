#include "engines/launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engines/codex.hpp"
#include "engines/codex_client.hpp"
#include "engines/commands.hpp"
#include "engines/discover.hpp"
#include "engines/installs.hpp"
#include "support/env.hpp"
#include "support/fake_engine_script.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "util/clock.hpp"

namespace pelko::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A generous bound for what ends on its own: the machine may be loaded.
constexpr auto PATIENCE = std::chrono::seconds(60);

const std::string FIXED_TAIL = "/opt/homebrew/bin:/usr/local/bin";

// An executable script at `path`.
fs::path write_script(const fs::path& path, const std::string& body) {
    test::write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(AgentPath, JoinsShellProcessAndFixedFoldersOnceEach) {
    struct Case {
        const char* name;
        std::optional<std::string> shell;
        std::optional<std::string> process;
        std::string home;
        std::string expected;
    };
    const Case cases[] = {
        {"no shell: the process PATH, then the fixed folders not yet present", std::nullopt,
         "/usr/bin:/usr/bin::/bin:/opt/x", "/h",
         "/usr/bin:/bin:/opt/x:/h/.local/bin:" + FIXED_TAIL +
             ":/h/.npm-global/bin:/h/Library/pnpm:/usr/sbin:/sbin"},
        {"the shell's pieces come first", "/s/one:/usr/bin", "/p/two:/s/one", "/h",
         "/s/one:/usr/bin:/p/two:/h/.local/bin:" + FIXED_TAIL +
             ":/h/.npm-global/bin:/h/Library/pnpm:/bin:/usr/sbin:/sbin"},
        {"exact texts: a trailing slash is another folder", std::nullopt, "/usr/bin/: /bin", "/h",
         "/usr/bin/: /bin:/h/.local/bin:" + FIXED_TAIL +
             ":/h/.npm-global/bin:/h/Library/pnpm:/usr/bin:/bin:/usr/sbin:/sbin"},
        {"HOME unset leaves the home folders rooted at /", std::nullopt, std::nullopt, "",
         "/.local/bin:" + FIXED_TAIL + ":/.npm-global/bin:/Library/pnpm:/usr/bin:/bin:/usr/sbin:/sbin"},
        {"empty pieces of every source are skipped", ":", "", "/h",
         "/h/.local/bin:" + FIXED_TAIL + ":/h/.npm-global/bin:/h/Library/pnpm:/usr/bin:/bin:/usr/sbin:/sbin"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_agent_path(c.shell, c.process, c.home), c.expected) << c.name;
}

TEST(AgentPath, TheLoginShellProbeReadsBetweenTheMarkersOnly) {
    const fs::path dir = test::temp_dir("shells");
    // Each fake shell runs the probe's command (its second argument) with its own PATH, the
    // way a login shell runs it after its start-up files.
    const std::string run_command = "PATH=/fake/a:/fake/b /bin/sh -c \"$2\"";
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"plain", run_command, "/fake/a:/fake/b"},
        {"banners before and after", "echo 'Welcome!'; printf 'motd '; " + run_command + "; echo; echo bye",
         "/fake/a:/fake/b"},
        {"the exit status and standard error do not matter", "echo noise >&2; " + run_command + "; exit 3",
         "/fake/a:/fake/b"},
        {"arguments as the probe passes them", "[ \"$1\" = -ilc ] && " + run_command, "/fake/a:/fake/b"},
        {"an empty PATH", "PATH= /bin/sh -c \"$2\"", ""},
        {"no markers", "echo /usr/bin:/bin", std::nullopt},
        {"only the start marker", "printf '__TAVLIN_PATH_START__/a'", std::nullopt},
        {"the end marker only before the start", "printf '__TAVLIN_PATH_END__/a__TAVLIN_PATH_START__/b'",
         std::nullopt},
        {"the first end after the start wins",
         "printf '__TAVLIN_PATH_END__x__TAVLIN_PATH_START__/b__TAVLIN_PATH_END__/c__TAVLIN_PATH_END__'",
         "/b"},
        {"markers printed but the shell never exits", run_command + "; exec sleep 30", std::nullopt},
        {"a shell that never exits", "exec sleep 30", std::nullopt},
    };
    int number = 0;
    for (const auto& c : cases) {
        const fs::path shell = write_script(dir / ("shell" + std::to_string(number++)), c.body);
        EXPECT_EQ(probe_login_shell_path(shell.string(), 1500ms), c.expected) << c.name;
    }
    EXPECT_EQ(probe_login_shell_path(std::nullopt, 1500ms), std::nullopt);
    EXPECT_EQ(probe_login_shell_path((dir / "missing").string(), 1500ms), std::nullopt);
}

TEST(AgentCommand, RunsTheProgramAloneWithTheAgentPathInAGroupOfItsOwn) {
    process::Spec spec = agent_command("/usr/bin/env");
    EXPECT_EQ(spec.argv, std::vector<std::string>{"/usr/bin/env"});
    EXPECT_EQ(spec.stdin_stream, process::Stream::Pipe);
    EXPECT_EQ(spec.stdout_stream, process::Stream::Pipe);
    EXPECT_EQ(spec.stderr_stream, process::Stream::Pipe);
    EXPECT_EQ(spec.session, process::Session::OwnGroup);

    process::Result result = process::run(spec, PATIENCE);
    ASSERT_TRUE(result.succeeded()) << result.err;
    const std::string environment = "\n" + result.out;
    EXPECT_NE(environment.find("\nPATH=" + agent_path_env() + "\n"), std::string::npos) << result.out;
    EXPECT_NE(environment.find("\nDISABLE_AUTOUPDATER=1\n"), std::string::npos) << result.out;

    // Whatever the login shell gave, every folder of this process's PATH and every fixed
    // folder is in it.
    const std::string path = ":" + agent_path_env() + ":";
    for (const char* folder :
         {"/usr/bin", "/bin", "/usr/sbin", "/sbin", "/usr/local/bin", "/opt/homebrew/bin"})
        EXPECT_NE(path.find(std::string(":") + folder + ":"), std::string::npos) << folder;
    EXPECT_EQ(path.find("::"), std::string::npos);
}

// The program's own keys and tokens, and what a user exported, reach no engine child, whatever
// starts it; the user's home, locale and the engines' own folders do.
TEST(AgentCommand, EveryEngineChildGetsTheAllowListedVariablesAndNoneOfTheRest) {
    test::EngineScript engine("engine_env");
    const fs::path codex_home = engine.folder() / "codex-home";
    const std::map<std::string, const char*> secrets = {
        {"OPENAI_API_KEY", "sk-openai-secret"},
        {"ANTHROPIC_API_KEY", "sk-ant-secret"},
        {"GOOGLE_OAUTH_CLIENT_SECRET", "google-secret"},
        {"TAVLIN_MCP_TOKEN", "program-token"},
        {"DATABASE_URL", "postgresql://user:pw@127.0.0.1/db"},
        {"MY_SECRET", "exported-by-the-user"},
    };
    const std::map<std::string, std::string> kept = {
        {"HOME", (engine.folder() / "home").string()},
        {"LANG", "de_DE.UTF-8"},
        {"LC_TIME", "en_GB.UTF-8"},
        {"CODEX_HOME", codex_home.string()},
    };
    std::vector<std::unique_ptr<test::ScopedEnv>> set_env;
    for (const auto& [name, value] : secrets)
        set_env.push_back(std::make_unique<test::ScopedEnv>(name.c_str(), value));
    for (const auto& [name, value] : kept)
        set_env.push_back(std::make_unique<test::ScopedEnv>(name.c_str(), value.c_str()));

    struct Case {
        const char* name;
        std::function<void()> start;
    };
    const Case cases[] = {
        {"the command itself", [] { process::run(agent_command(test::EngineScript::binary()), PATIENCE); }},
        {"the sign-in check", [] { engines::claude_sign_in_via(test::EngineScript::binary()); }},
        {"the model listing",
         [] {
             try {
                 list_models(CodexDriver(test::EngineScript::binary()));
             } catch (const std::exception&) {
                 // The script answers nothing: only how the child started matters here.
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.forget_runs();
        c.start();
        const std::vector<test::FakeEngineRun> runs = engine.runs();
        ASSERT_EQ(runs.size(), 1u);
        const std::map<std::string, std::string>& env = runs[0].env;
        for (const auto& [name, value] : secrets) {
            EXPECT_FALSE(env.contains(name)) << name;
            for (const auto& [other, text] : env) EXPECT_EQ(text.find(value), std::string::npos) << other;
        }
        for (const auto& [name, value] : kept) {
            ASSERT_TRUE(env.contains(name)) << name;
            EXPECT_EQ(env.at(name), value) << name;
        }
        EXPECT_EQ(env.at("PATH"), agent_path_env());
        EXPECT_EQ(env.at("DISABLE_AUTOUPDATER"), "1");
        // Every process the engine starts is found again by the group's marker.
        EXPECT_TRUE(env.contains("PELKO_WORK"));
    }
}

TEST(Discovery, FirstHitWinsAndOnlyRegularFilesCount) {
    const fs::path root = test::temp_dir("discover");
    const std::string program = "pelko-test-engine";
    const fs::path home = root / "home";
    const fs::path on_path = root / "bin";
    const fs::path override_file = write_script(root / "override" / program, "true");
    test::ScopedEnv home_env("HOME", home.c_str());
    // An override names another binary: honoured through the gate only (its test below).
    test::ScopedEnv gate("PELKO_UNSAFE_ENV", "1");
    test::ScopedEnv override_env("PELKO_CODEX_BIN", nullptr);
    const std::string process_path = (root / "empty").string() + ":" + on_path.string();
    test::ScopedEnv path_env("PATH", process_path.c_str());

    EXPECT_EQ(discover_agent_binary("PELKO_CODEX_BIN", program), std::nullopt);

    // A fixed folder under HOME: a regular file is enough there.
    test::write_file(home / ".npm-global/bin" / program, "not even executable");
    EXPECT_EQ(discover_agent_binary("PELKO_CODEX_BIN", program), home / ".npm-global/bin" / program);
    // An earlier fixed folder wins, but a folder of that name is no program.
    fs::create_directories(home / ".local/bin" / program);
    EXPECT_EQ(discover_agent_binary("PELKO_CODEX_BIN", program), home / ".npm-global/bin" / program);

    // On the process PATH only an executable counts.
    test::write_file(on_path / program, "plain file");
    EXPECT_EQ(discover_agent_binary("PELKO_CODEX_BIN", program), home / ".npm-global/bin" / program);
    write_script(on_path / program, "true");
    EXPECT_EQ(discover_agent_binary("PELKO_CODEX_BIN", program), on_path / program);

    // An override naming nothing is passed over; one naming a file wins.
    {
        test::ScopedEnv missing("PELKO_CODEX_BIN", (root / "nothing-here").c_str());
        EXPECT_EQ(discover_agent_binary("PELKO_CODEX_BIN", program), on_path / program);
    }
    {
        test::ScopedEnv folder("PELKO_CODEX_BIN", root.c_str());
        EXPECT_EQ(discover_agent_binary("PELKO_CODEX_BIN", program), on_path / program);
    }
    test::ScopedEnv named("PELKO_CODEX_BIN", override_file.c_str());
    EXPECT_EQ(discover_agent_binary("PELKO_CODEX_BIN", program), override_file);
    // With the gate closed the override is not read, and the search goes on as without it.
    test::ScopedEnv closed("PELKO_UNSAFE_ENV", nullptr);
    EXPECT_EQ(discover_agent_binary("PELKO_CODEX_BIN", program), on_path / program);
}

TEST(Discovery, TheManagedInstallComesAfterTheOverrideAndBeforeThePath) {
    const fs::path root = test::temp_dir("managed");
    test::ScopedEnv data_env("XDG_DATA_HOME", (root / "data").c_str());
    test::ScopedEnv home_env("HOME", (root / "home").c_str());
    test::ScopedEnv path_env("PATH", (root / "bin").c_str());
    test::ScopedEnv managed_env("PELKO_MANAGED_ENGINES", nullptr);
    test::ScopedEnv gate("PELKO_UNSAFE_ENV", "1");
    for (const auto engine : {engines::Engine::Codex, engines::Engine::ClaudeCode}) {
        const std::string program(engines::name(engine));
        const std::string variable =
            engine == engines::Engine::Codex ? "PELKO_CODEX_BIN" : "PELKO_CLAUDE_BIN";
        test::ScopedEnv unset(variable.c_str(), nullptr);
        const fs::path on_path = write_script(root / "bin" / program, "true");
        EXPECT_EQ(discover_agent_binary(variable, program), on_path) << program;

        const fs::path managed = engines::version_dir(engine, engines::pinned_version(engine)) / program;
        write_script(managed, "true");
        EXPECT_EQ(discover_agent_binary(variable, program), managed) << program;
        {
            test::ScopedEnv off("PELKO_MANAGED_ENGINES", "0");
            EXPECT_EQ(discover_agent_binary(variable, program), on_path) << program;
        }
        {
            test::ScopedEnv missing(variable.c_str(), (root / "missing").c_str());
            EXPECT_EQ(discover_agent_binary(variable, program), managed) << program;
        }
        test::ScopedEnv named(variable.c_str(), on_path.c_str());
        EXPECT_EQ(discover_agent_binary(variable, program), on_path) << program;
    }
    // Any other name never looks there, even under the same layout.
    const fs::path other =
        engines::version_dir(engines::Engine::Codex, engines::pinned_version(engines::Engine::Codex)) /
        "helper";
    write_script(other, "true");
    EXPECT_EQ(discover_agent_binary("PELKO_TEST_HELPER_BIN", "helper"), std::nullopt);
}

// The tail of what a child wrote to its standard error, read to the end.
StderrTail drained_tail(const std::string& script) {
    process::Child child = process::Child::spawn({.argv = {"/bin/sh", "-c", script}});
    auto [tail, task] = StderrTail::drain(std::move(child.stderr_pipe()), false);
    EXPECT_TRUE(task.wait_for(PATIENCE));
    child.wait();
    return tail;
}

TEST(StderrTail, KeepsTheLastThirtyLines) {
    StderrTail tail = drained_tail("i=1; while [ $i -le 31 ]; do echo \"line $i\" >&2; i=$((i+1)); done");
    const auto lines = tail.lines();
    ASSERT_EQ(lines.size(), 30u);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_EQ(lines.back(), "line 31");
    std::string expected = "agent process exited:\nline 2";
    for (int i = 3; i <= 31; ++i) expected += "\nline " + std::to_string(i);
    EXPECT_EQ(tail.closed_stdout_err().message(), expected);
}

TEST(StderrTail, TheClosedOutputErrorShowsTheTrimmedTail) {
    struct Case {
        const char* name;
        const char* script;
        const char* expected;
    };
    const Case cases[] = {
        {"nothing written", "true", "agent process closed its stdout"},
        {"blank lines only", "printf '\\n  \\n\\t\\n' >&2", "agent process closed its stdout"},
        {"trimmed at both ends", "printf '\\n  first\\r\\nsecond  \\n\\n' >&2",
         "agent process exited:\nfirst\nsecond"},
        {"a last line without a line feed", "printf 'one\\ntwo' >&2", "agent process exited:\none\ntwo"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(drained_tail(c.script).closed_stdout_err().message(), c.expected) << c.name;

    StderrTail pushed;
    pushed.push("by hand");
    EXPECT_EQ(pushed.closed_stdout_err().message(), "agent process exited:\nby hand");
}

TEST(Truncate, CutsAtACharacterBoundaryPast20000Bytes) {
    const std::string marker = "\n\u2026 [truncated]";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"exactly 20,000 bytes", std::string(20'000, 'a'), std::string(20'000, 'a')},
        {"one byte more", std::string(20'001, 'a'), std::string(20'000, 'a') + marker},
        {"a 3-byte character at 19,999", std::string(19'999, 'a') + "\u20ac",
         std::string(19'999, 'a') + marker},
        {"a 2-byte character across the cut", std::string(19'999, 'a') + "\u00e9b",
         std::string(19'999, 'a') + marker},
        {"a character ending at the cut", std::string(19'998, 'a') + "\u00e9b",
         std::string(19'998, 'a') + "\u00e9" + marker},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate(c.text), c.expected) << c.name;
}

TEST(StrField, OnlyAStringMemberOfAnObject) {
    const json::Json object = {{"name", "value"}, {"number", 5}, {"none", nullptr}, {"list", {"x"}}};
    EXPECT_EQ(str_field(object, "name"), "value");
    for (const char* key : {"number", "none", "list", "missing"})
        EXPECT_EQ(str_field(object, key), std::nullopt) << key;
    EXPECT_EQ(str_field(json::Json::array({"name"}), "name"), std::nullopt);
    EXPECT_EQ(str_field(json::Json("name"), "name"), std::nullopt);
    EXPECT_EQ(str_field(json::Json(), "name"), std::nullopt);
}

// A pipe whose read end a SessionInput takes and whose write end the test writes to.
struct OutputPipe {
    UniqueFd read;
    UniqueFd write;
    OutputPipe() {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        read.reset(ends[0]);
        write.reset(ends[1]);
    }
    void put(const std::string& text) const {
        ASSERT_EQ(::write(write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
};

// Describes one loop input, for comparing whole sequences.
std::string describe(const LoopInput& input) {
    struct Describe {
        std::string operator()(const loop_input::Line& line) const { return "line " + line.text; }
        std::string operator()(const loop_input::OutputEnd& end) const {
            return end.read_error ? "end " + *end.read_error : "end";
        }
        std::string operator()(const loop_input::Oversized&) const { return "oversized"; }
        std::string operator()(const loop_input::Command& command) const {
            if (auto* turn = std::get_if<command::Turn>(&command.command)) return "turn " + turn->text;
            if (std::holds_alternative<command::Interrupt>(command.command)) return "interrupt";
            return "command";
        }
        std::string operator()(const loop_input::CommandsClosed&) const { return "commands closed"; }
        std::string operator()(const loop_input::Tick&) const { return "tick"; }
    };
    return std::visit(Describe{}, input);
}

// The next `count` inputs, ticks left out.
std::vector<std::string> next_items(SessionInput& input, std::size_t count) {
    std::vector<std::string> items;
    while (items.size() < count) {
        std::string item = describe(input.next());
        if (item != "tick") items.push_back(item);
    }
    return items;
}

TEST(SessionInput, ServesOutputLinesUntilTheirEnd) {
    OutputPipe output;
    auto [sender, receiver] = command_channel();
    SessionInput input(std::move(output.read), std::move(receiver), 1h, 10);
    output.put("one\ntwo\r\n\n0123456789\n0123456789\r\nlast");
    output.write.reset();
    EXPECT_EQ(next_items(input, 6),
              (std::vector<std::string>{"line one", "line two", "line ", "line 0123456789", "line 0123456789",
                                        "line last"}));
    EXPECT_EQ(describe(input.next()), "end");
}

TEST(SessionInput, LongLinesAcrossManyReadsArriveWholeAndInOrder) {
    process::Child child = process::Child::spawn(
        {.argv = {"/bin/sh", "-c",
                  "i=0; while [ $i -lt 300 ]; do printf \"%05d%s\\n\" $i \"$1\"; i=$((i+1)); done", "sh",
                  std::string(10'000, 'x')}});
    auto [sender, receiver] = command_channel();
    SessionInput input(std::move(child.stdout_pipe()), std::move(receiver), 1h, 4'000'000);
    for (int i = 0; i < 300; ++i) {
        LoopInput item = input.next();
        auto* line = std::get_if<loop_input::Line>(&item);
        ASSERT_TRUE(line) << describe(item);
        char number[8];
        std::snprintf(number, sizeof number, "%05d", i);
        ASSERT_EQ(line->text, number + std::string(10'000, 'x'));
    }
    EXPECT_EQ(describe(input.next()), "end");
}

TEST(SessionInput, AnOversizedLineEndsTheReading) {
    // A short real wait per tick gives a reader that wrongly went on the time to deliver more.
    auto clock = std::make_shared<clock::ManualClock>(20ms);
    clock::Scoped scoped(clock);
    OutputPipe output;
    auto [sender, receiver] = command_channel();
    SessionInput input(std::move(output.read), std::move(receiver), 5s, 10);
    output.put("short\n" + std::string(11, 'x') + "\nafter\n");
    EXPECT_EQ(next_items(input, 2), (std::vector<std::string>{"line short", "oversized"}));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(describe(input.next()), "tick");

    // Found before the line ends, however long it grows.
    OutputPipe endless;
    auto [sender2, receiver2] = command_channel();
    SessionInput second(std::move(endless.read), std::move(receiver2), 5s, 100);
    endless.put(std::string(5'000, 'y'));
    EXPECT_EQ(next_items(second, 1), std::vector<std::string>{"oversized"});
}

TEST(SessionInput, ForwardsCommandsUntilEverySenderIsGone) {
    OutputPipe output;
    auto [sender, receiver] = command_channel();
    SessionInput input(std::move(output.read), std::move(receiver), 1h, 100);
    ASSERT_TRUE(sender.send(command::Turn{.text = "first"}));
    ASSERT_TRUE(sender.send(command::Interrupt{}));
    EXPECT_EQ(next_items(input, 2), (std::vector<std::string>{"turn first", "interrupt"}));
    output.put("between\n");
    EXPECT_EQ(next_items(input, 1), std::vector<std::string>{"line between"});
    ASSERT_TRUE(sender.send(command::Turn{.text = "second"}));
    sender.close();
    EXPECT_EQ(next_items(input, 2), (std::vector<std::string>{"turn second", "commands closed"}));
}

TEST(SessionInput, TicksRunOnTheProgramClock) {
    auto clock = std::make_shared<clock::ManualClock>();
    clock::Scoped scoped(clock);
    const auto start = clock->now();
    OutputPipe output;
    auto [sender, receiver] = command_channel();
    SessionInput input(std::move(output.read), std::move(receiver), 5s, 100);
    for (int i = 0; i < 18; ++i) EXPECT_EQ(describe(input.next()), "tick");
    EXPECT_EQ(clock->now() - start, 90s);
    for (auto wait : clock->waits()) EXPECT_EQ(wait, 5s);
}

TEST(SessionInput, ADueTickGoesBeforeQueuedLines) {
    // Each wait lasts until an item comes, in real time, before the clock moves on.
    auto clock = std::make_shared<clock::ManualClock>(PATIENCE);
    clock::Scoped scoped(clock);
    OutputPipe output;
    auto [sender, receiver] = command_channel();
    SessionInput input(std::move(output.read), std::move(receiver), 5s, 100);
    output.put("a\nb\n");
    EXPECT_EQ(describe(input.next()), "line a");
    clock->advance(5s);
    EXPECT_EQ(describe(input.next()), "tick");
    EXPECT_EQ(describe(input.next()), "line b");
}

TEST(SessionInput, DroppingItStopsBothReadersAtOnce) {
    OutputPipe output;
    auto [sender, receiver] = command_channel();
    {
        // The child's output stays open and a sender stays alive: neither reader would end on
        // its own.
        SessionInput input(std::move(output.read), std::move(receiver), 1h, 100);
        output.put("unread\n");
        ASSERT_TRUE(sender.send(command::Interrupt{}));
    }
    EXPECT_FALSE(sender.send(command::Interrupt{}));
    EXPECT_FALSE(sender.is_open());
}

}  // namespace
}  // namespace pelko::agent
