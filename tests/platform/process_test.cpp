#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/descriptors.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace pelko::process {
namespace {

using namespace std::chrono_literals;

// A generous bound for children that end on their own: the machine may be loaded.
constexpr auto PATIENCE = std::chrono::seconds(60);

std::string read_all(UniqueFd& fd) {
    std::string text;
    char buffer[256];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ProcessRun, ReportsExitCodesOutputAndStartFailures) {
    struct Case {
        std::vector<std::string> argv;
        int spawn_error;
        int exit_code;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {{"/bin/true"}, 0, 0, "", ""},
        {{"/bin/false"}, 0, 1, "", ""},
        {{"/bin/sh", "-c", "printf out; printf err >&2; exit 7"}, 0, 7, "out", "err"},
        {{"/bin/sh", "-c", "kill -TERM $$"}, 0, -1, "", ""},
        // No search along PATH: a bare name is a path relative to the working folder.
        {{"true"}, ENOENT, -1, "", ""},
        {{"/nonexistent/program"}, ENOENT, -1, "", ""},
    };
    for (const auto& c : cases) {
        Result result = run({.argv = c.argv}, PATIENCE);
        EXPECT_EQ(result.spawn_error, c.spawn_error) << c.argv[0];
        EXPECT_FALSE(result.timed_out) << c.argv[0];
        EXPECT_EQ(result.exit_code, c.exit_code) << c.argv.back();
        EXPECT_EQ(result.out, c.out) << c.argv.back();
        EXPECT_EQ(result.err, c.err) << c.argv.back();
        EXPECT_EQ(result.succeeded(), c.spawn_error == 0 && c.exit_code == 0);
    }
}

TEST(ProcessRun, ArgumentsReachTheChildExactlyAsWritten) {
    const std::vector<std::string> arguments = {"a b", "it's \"quoted\"", "$HOME", "*",
                                                "",    "; rm -rf x",      "\\n"};
    std::vector<std::string> argv = {"/bin/sh", "-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Result result = run({.argv = argv}, PATIENCE);
    ASSERT_TRUE(result.succeeded()) << result.err;
    std::string expected;
    for (const auto& argument : arguments) expected += "[" + argument + "]";
    EXPECT_EQ(result.out, expected);
}

TEST(ProcessRun, EnvironmentAndWorkingFolderAreTheSpecs) {
    test::replace_environment_variable("PELKO_PROCESS_TEST_DROPPED", std::string("inherited"));
    test::replace_environment_variable("PELKO_PROCESS_TEST_REPLACED", std::string("inherited"));
    auto folder = std::filesystem::canonical(std::filesystem::temp_directory_path());
    Result result =
        run({.argv = {"/bin/sh", "-c",
                      "pwd; printf '%s|%s|%s\\n' \"${PELKO_PROCESS_TEST_DROPPED-unset}\" "
                      "\"$PELKO_PROCESS_TEST_REPLACED\" \"$PELKO_PROCESS_TEST_NEW\""},
             .set_env = {{"PELKO_PROCESS_TEST_REPLACED", "mine"}, {"PELKO_PROCESS_TEST_NEW", "a b"}},
             .unset_env = {"PELKO_PROCESS_TEST_DROPPED"},
             .cwd = folder},
            PATIENCE);
    test::replace_environment_variable("PELKO_PROCESS_TEST_DROPPED", std::nullopt);
    test::replace_environment_variable("PELKO_PROCESS_TEST_REPLACED", std::nullopt);
    ASSERT_TRUE(result.succeeded()) << result.err;
    EXPECT_EQ(result.out, folder.string() + "\nunset|mine|a b\n");
}

TEST(ProcessRun, AChildPastItsTimeOutIsKilled) {
    auto started = std::chrono::steady_clock::now();
    Result result = run({.argv = {"/bin/sh", "-c", "printf early; exec sleep 600"}}, 200ms);
    EXPECT_TRUE(result.timed_out);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.exit_code, -1);
    // Well short of the child's own ten minutes: it was killed, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300s);
}

TEST(ProcessChild, TalksThroughItsPipesAndIsWaitedFor) {
    Child child = Child::spawn({.argv = {"/bin/cat"}, .stdin_stream = Stream::Pipe});
    const std::string input = "line one\nline two\n";
    ASSERT_EQ(::write(child.stdin_pipe().get(), input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    child.stdin_pipe().reset();
    EXPECT_EQ(read_all(child.stdout_pipe()), input);
    Exit exit = child.wait();
    EXPECT_TRUE(exit.succeeded());
    EXPECT_EQ(exit.signal, 0);
    EXPECT_EQ(child.try_wait()->code, 0);
}

TEST(ProcessChild, KillWaitForAndSessions) {
    Child child = Child::spawn({.argv = {"/bin/sleep", "600"}, .session = Session::Own});
    EXPECT_EQ(::getsid(child.pid()), child.pid());
    EXPECT_FALSE(child.try_wait());
    EXPECT_FALSE(child.wait_for(20ms));
    child.kill(SIGTERM);
    auto exit = child.wait_for(PATIENCE);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, -1);
    EXPECT_EQ(exit->signal, SIGTERM);

    Child shared = Child::spawn({.argv = {"/bin/sleep", "600"}});
    EXPECT_EQ(::getsid(shared.pid()), ::getsid(0));
}

TEST(ProcessChild, ReleasingARunningChildKillsAndReapsIt) {
    pid_t pid = -1;
    {
        Child child = Child::spawn({.argv = {"/bin/sleep", "600"}});
        pid = child.pid();
        Child moved = std::move(child);
        EXPECT_EQ(moved.pid(), pid);
    }
    // Reaped, not a zombie: the pid names no process of ours any more.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// Whether a process has ended: gone, or a zombie its new parent has not reaped yet.
bool ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Whether a process ends within the patience.
bool ends_in_time(pid_t pid) {
    for (auto deadline = std::chrono::steady_clock::now() + PATIENCE;
         !ended(pid) && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    return ended(pid);
}

// Whether a process, just started, takes a session of its own within the patience.
bool takes_own_session(pid_t pid) {
    for (auto deadline = std::chrono::steady_clock::now() + PATIENCE;
         ::getsid(pid) != pid && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(5ms);
    }
    return ::getsid(pid) == pid;
}

// However the child ends, what it started ends with it: in its group, or in a session the
// grandchild took for itself (as a coding agent's shell tool runs its commands), out of reach of
// a signal to the group.
TEST(ProcessChild, AnOwnGroupDiesWholeHoweverTheChildEnds) {
    enum class End { Dropped, Killed, ExitedOnItsOwn };
    struct Case {
        const char* name;
        End end;
        // Starts a grandchild, prints its pid, then waits or exits.
        const char* script;
        // Whether the grandchild leaves the group for a session of its own.
        bool leaves = false;
    };
    const Case cases[] = {
        {"dropped", End::Dropped, "sleep 600 & echo $!; wait"},
        {"killed with SIGTERM", End::Killed, "sleep 600 & echo $!; wait"},
        {"exited on its own", End::ExitedOnItsOwn, "sleep 600 & echo $!"},
        {"dropped, its grandchild in a session of its own", End::Dropped, "setsid sleep 600 & echo $!; wait",
         true},
        {"killed, its grandchild in a session of its own", End::Killed, "setsid sleep 600 & echo $!; wait",
         true},
        {"exited, its grandchild in a session of its own", End::ExitedOnItsOwn, "setsid sleep 600 & echo $!",
         true},
    };
    for (const auto& c : cases) {
        pid_t leader = -1;
        pid_t grandchild = -1;
        {
            Child child = Child::spawn({.argv = {"/bin/sh", "-c", c.script}, .session = Session::OwnGroup});
            leader = child.pid();
            EXPECT_EQ(::getsid(leader), leader) << c.name;
            EXPECT_EQ(::getpgid(leader), leader) << c.name;
            std::string line;
            char byte;
            while (::read(child.stdout_pipe().get(), &byte, 1) == 1 && byte != '\n') line += byte;
            grandchild = std::stoi(line);
            if (c.leaves) {
                ASSERT_TRUE(takes_own_session(grandchild)) << c.name;
            } else {
                EXPECT_EQ(::getpgid(grandchild), leader) << c.name;
            }
            if (c.end == End::Killed) {
                child.kill(SIGTERM);
                auto exit = child.wait_for(PATIENCE);
                ASSERT_TRUE(exit) << c.name;
                EXPECT_EQ(exit->signal, SIGTERM) << c.name;
            } else if (c.end == End::ExitedOnItsOwn) {
                auto exit = child.wait_for(PATIENCE);
                ASSERT_TRUE(exit) << c.name;
                EXPECT_TRUE(exit->succeeded()) << c.name;
            }
        }
        EXPECT_TRUE(ended(leader)) << c.name;
        EXPECT_TRUE(ends_in_time(grandchild)) << c.name;
        if (!ended(grandchild)) ::kill(grandchild, SIGKILL);
    }
}

// A tool that has just taken a session of its own is still replacing its image when the child
// is dropped: for that moment its environment reads as nothing, and the end must still find it.
// Each round drops the child as soon as the tool has left the group.
TEST(ProcessChild, AToolAmidItsExecIntoASessionOfItsOwnEndsWithTheChild) {
    constexpr int ROUNDS = 100;
    for (int round = 0; round < ROUNDS; ++round) {
        pid_t tool = -1;
        {
            Child child = Child::spawn({.argv = {"/bin/sh", "-c", "setsid sleep 600 & echo $!; wait"},
                                        .session = Session::OwnGroup});
            std::string line;
            char byte;
            while (::read(child.stdout_pipe().get(), &byte, 1) == 1 && byte != '\n') line += byte;
            tool = std::stoi(line);
            const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
            while (::getsid(tool) != tool && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            ASSERT_EQ(::getsid(tool), tool) << "round " << round;
        }
        const bool gone = ends_in_time(tool);
        if (!gone) ::kill(tool, SIGKILL);
        ASSERT_TRUE(gone) << "round " << round;
    }
}

// The end of one child's work takes only what that child started: another child's tool, in a
// session of its own as well, runs on until its own child ends.
TEST(ProcessChild, AnOwnGroupsEndLeavesAnotherChildsWorkRunning) {
    const auto start = [](pid_t& grandchild) {
        Child child = Child::spawn(
            {.argv = {"/bin/sh", "-c", "setsid sleep 600 & echo $!; wait"}, .session = Session::OwnGroup});
        std::string line;
        char byte;
        while (::read(child.stdout_pipe().get(), &byte, 1) == 1 && byte != '\n') line += byte;
        grandchild = std::stoi(line);
        return child;
    };
    pid_t first_tool = -1;
    pid_t second_tool = -1;
    std::optional<Child> first = start(first_tool);
    std::optional<Child> second = start(second_tool);
    ASSERT_TRUE(takes_own_session(first_tool));
    ASSERT_TRUE(takes_own_session(second_tool));
    first.reset();
    EXPECT_TRUE(ends_in_time(first_tool));
    EXPECT_FALSE(ended(second_tool));
    second.reset();
    EXPECT_TRUE(ends_in_time(second_tool));
    for (pid_t tool : {first_tool, second_tool})
        if (!ended(tool)) ::kill(tool, SIGKILL);
}

TEST(ProcessChild, OutputFileTakesBothStreamsAndStartFailuresThrow) {
    auto log = std::filesystem::temp_directory_path() / ("pelko-process-test-" + std::to_string(::getpid()));
    std::filesystem::remove(log);
    {
        Child child =
            Child::spawn({.argv = {"/bin/sh", "-c", "echo to-out; echo to-err >&2"}, .output_file = log});
        EXPECT_TRUE(child.wait().succeeded());
        EXPECT_FALSE(child.stdout_pipe());
    }
    EXPECT_EQ(read_file(log), "to-out\nto-err\n");
    EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::remove(log);

    try {
        Child::spawn({.argv = {"/nonexistent/program"}});
        FAIL() << "spawned a program that does not exist";
    } catch (const SpawnError& e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_EQ(e.message(), std::strerror(ENOENT));
    }
}

TEST(ProcessChild, AChildHoldsOnlyItsStandardStreamsAndOutlivesTheThreadThatStartedIt) {
    test::LeakyDescriptors leaky;
    for (Stream kind : {Stream::Pipe, Stream::Null, Stream::Inherit}) {
        // Started from a thread that ends at once: the parent-death signal follows the thread
        // that forks, so a child forked there would be killed with it.
        std::optional<Child> started;
        pid_t asking_thread = 0;
        std::thread([&] {
            asking_thread = ::gettid();
            started = Child::spawn({.argv = {"/bin/sleep", "600"},
                                    .stdin_stream = kind,
                                    .stdout_stream = kind,
                                    .stderr_stream = kind});
        }).join();
        ASSERT_TRUE(started);
        ASSERT_TRUE(test::eventually(
            [&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(asking_thread)); },
            PATIENCE));
        EXPECT_FALSE(started->try_wait()) << "the child died with the thread that asked for it";

        EXPECT_EQ(test::inherited(started->pid(), leaky.links()), std::vector<std::string>{});
        // What this process's own streams are is the test runner's business; the streams the
        // spec names are always there.
        if (kind == Stream::Inherit) continue;
        // The new program's own start-up (the loader opening its libraries, the locale) holds a
        // descriptor for a moment, which a busy machine lets the listing see: it settles.
        std::vector<int> open;
        EXPECT_TRUE(test::eventually(
            [&] {
                open.clear();
                for (const auto& [fd, link] : test::descriptor_links(started->pid())) open.push_back(fd);
                return open == std::vector<int>{0, 1, 2};
            },
            PATIENCE))
            << static_cast<int>(kind) << ": " << ::testing::PrintToString(open);
    }
}

// The descriptors a spec hands over are the child's 3, 4, … in their order, whatever numbers
// they have here, though opened close-on-exec, and the child still holds nothing else of this
// process.
TEST(ProcessChild, HandedDescriptorsAreTheChildsThreeAndFourAndNothingElseComes) {
    test::LeakyDescriptors leaky;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("pelko-handed-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    test::write_file(dir / "first", "first\n");
    test::write_file(dir / "second", "second\n");
    UniqueFd first(::open((dir / "first").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd second(::open((dir / "second").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(first && second);
    Child child = Child::spawn({.argv = {"/bin/sh", "-c", "cat <&3; cat <&4; ls /proc/self/fd"},
                                .stdout_stream = Stream::Pipe,
                                .stderr_stream = Stream::Null,
                                .descriptors = {first.get(), second.get()}});
    const std::string out = read_all(child.stdout_pipe());
    EXPECT_TRUE(child.wait().succeeded());
    // The listing holds the shell's streams, the two handed files and the listing's own directory.
    std::istringstream lines(out);
    std::string one, two, fd;
    std::getline(lines, one);
    std::getline(lines, two);
    EXPECT_EQ(one, "first");
    EXPECT_EQ(two, "second");
    std::vector<int> open;
    while (lines >> fd) open.push_back(std::stoi(fd));
    std::sort(open.begin(), open.end());
    ASSERT_GE(open.size(), 5u) << out;
    EXPECT_EQ(std::vector<int>(open.begin(), open.begin() + 5), (std::vector<int>{0, 1, 2, 3, 4})) << out;
    EXPECT_LE(open.size(), 6u) << "only the listing's own directory besides: " << out;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelko::process
