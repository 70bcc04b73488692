#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/descriptors.hpp"
#include "support/desktop_program.hpp"
#include "support/fake_engine_script.hpp"
#include "support/files.hpp"
#include "support/home_rows.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "util/private_dir.hpp"

namespace pelko {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// What the program holds above its standard streams, less the anonymous kinds whose links name
// no single object (every epoll descriptor reads "anon_inode:[eventpoll]").
std::vector<std::string> held_by(pid_t pid) {
    std::vector<std::string> links;
    for (const auto& [fd, link] : test::descriptor_links(pid))
        if (fd > 2 && !link.starts_with("anon_inode:")) links.push_back(link);
    return links;
}

TEST(ChildrenProgram, AnEngineMidTurnHoldsNothingOfTheProgramAndEndsWhenTheProgramIsKilled) {
    test::EngineScript engine("children");
    const Json init = {{"type", "system"},
                       {"subtype", "init"},
                       {"session_id", "sess-children"},
                       {"claude_code_version", "2.1.224"}};
    engine.script(Json::array({{{"write", init.dump()}}, {{"read", true}}, {{"hang", true}}}));
    const std::string url = test::fresh_database_url("children_program");
    const test::SeededHome seeded = test::seed_home_project(db::connect(url), test::temp_dir("children"));

    auto env = engine.env();
    env["DATABASE_URL"] = url;
    env["PELKO_UNSAFE_ENV"] = "1";
    env["PELKO_CLAUDE_BIN"] = test::EngineScript::binary().string();
    env["PELKO_MANAGED_ENGINES"] = "0";
    test::Program program({.env = env});
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const test::IpcAnswer started = program.ipc("agent_start_thread", {{"homeProjectId", seeded.home},
                                                                       {"message", "hi"},
                                                                       {"images", Json::array()},
                                                                       {"driver", "claudeCode"}});
    ASSERT_TRUE(started.ok) << started.value;

    // The run that read the turn is the engine mid-turn; a status check reads nothing.
    pid_t turn = 0;
    ASSERT_TRUE(test::eventually(
        [&] {
            for (const test::FakeEngineRun& run : engine.runs())
                if (!run.input.empty()) turn = run.pid;
            return turn != 0;
        },
        60s))
        << program.err();
    ASSERT_TRUE(test::process_alive(turn));
    const std::vector<std::string> program_holds = held_by(program.pid());
    ASSERT_FALSE(program_holds.empty());
    EXPECT_EQ(test::inherited(turn, program_holds), std::vector<std::string>{});
    const std::map<int, std::string> streams = test::descriptor_links(turn);
    for (int fd = 0; fd < 3; ++fd) EXPECT_TRUE(streams.at(fd).starts_with("pipe:")) << fd;

    program.kill_hard();
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(turn); }, 30s))
        << "the engine outlived the program that started it";
}

// The helpers each turn run of the lifetime tests starts.
constexpr std::size_t HELPERS = 2;

// The fake Claude Code of the lifetime tests: its turn run starts a helper beside itself, as the
// engine's proxies are started, and one that takes a session of its own, as the engine's shell
// tool runs a command, and reports the turn over unless it is to stay mid-turn.
Json lifetime_script(bool completes) {
    const Json init = {{"type", "system"},
                       {"subtype", "init"},
                       {"session_id", "sess-lifetime"},
                       {"claude_code_version", "2.1.224"}};
    Json steps =
        Json::array({{{"write", init.dump()}},
                     {{"read", true}},
                     {{"spawn", {"/usr/bin/sleep", "600"}}},
                     {{"spawn", {"/usr/bin/setsid", "/usr/bin/sleep", "600"}}},
                     {{"write", Json({{"type", "stream_event"},
                                      {"event", {{"type", "message_start"}, {"message", {{"id", "msg_1"}}}}}})
                                    .dump()}}});
    if (completes) steps.push_back({{"write", Json({{"type", "result"}, {"is_error", false}}).dump()}});
    steps.push_back({{"wait_eof", true}});
    return steps;
}

// The engines' turn runs (the program's other starts of the engine only ask it questions).
std::vector<test::FakeEngineRun> turn_runs(const test::EngineScript& engine) {
    std::vector<test::FakeEngineRun> turns;
    for (test::FakeEngineRun& run : engine.runs())
        if (std::find(run.argv.begin(), run.argv.end(), "--print") != run.argv.end())
            turns.push_back(std::move(run));
    return turns;
}

// The engines of the runs, and the helpers they started, still running.
std::size_t engine_processes(const std::vector<test::FakeEngineRun>& runs) {
    std::size_t alive = 0;
    for (const test::FakeEngineRun& run : runs) {
        alive += test::process_alive(run.pid) ? 1 : 0;
        for (int helper : run.spawned) alive += test::process_alive(helper) ? 1 : 0;
    }
    return alive;
}

// The names of the engine sessions' files in `folder`.
std::vector<std::string> session_files_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        bool session_file = name.starts_with(private_dir::SKILLS_PLUGIN_PREFIX);
        for (std::string_view prefix : private_dir::SESSION_FILE_PREFIXES)
            session_file = session_file || name.starts_with(prefix);
        if (session_file) names.push_back(name);
    }
    return names;
}

class EngineLifetime : public ::testing::Test {
protected:
    // Starts the program with the fake engine as Claude Code and `extra` in its environment.
    void start(const std::string& name, std::map<std::string, std::optional<std::string>> extra = {}) {
        const std::string url = test::fresh_database_url(name);
        seeded_ = test::seed_home_project(db::connect(url), test::temp_dir(name));
        auto env = engine_.env();
        env["DATABASE_URL"] = url;
        env["PELKO_UNSAFE_ENV"] = "1";
        env["PELKO_CLAUDE_BIN"] = test::EngineScript::binary().string();
        env["PELKO_MANAGED_ENGINES"] = "0";
        for (auto& [key, value] : extra) env[key] = std::move(value);
        program_.emplace(test::Program::Options{.env = env});
        ASSERT_TRUE(program_->wait_ready()) << program_->err();
    }

    // Starts `count` threads and waits until each one's engine runs its turn with its helper.
    std::vector<std::string> start_threads(int count) {
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            const test::IpcAnswer started =
                program_->ipc("agent_start_thread", {{"homeProjectId", seeded_.home},
                                                     {"message", "hi"},
                                                     {"images", Json::array()},
                                                     {"driver", "claudeCode"}});
            EXPECT_TRUE(started.ok) << started.value;
            if (started.ok) ids.push_back(started.value["id"].get<std::string>());
        }
        EXPECT_TRUE(test::eventually(
            [&] {
                std::size_t running = 0;
                for (const test::FakeEngineRun& run : turn_runs(engine_))
                    running += run.spawned.size() == HELPERS ? 1 : 0;
                return running == ids.size();
            },
            180s))
            << program_->err();
        return ids;
    }

    std::string status_of(const std::string& thread_id) {
        const test::IpcAnswer threads =
            program_->ipc("agent_list_threads", {{"homeProjectId", seeded_.home}});
        if (!threads.ok) return "";
        for (const Json& thread : threads.value)
            if (thread["id"] == thread_id) return thread["status"].get<std::string>();
        return "";
    }

    test::EngineScript engine_{"lifetime"};
    test::SeededHome seeded_;
    std::optional<test::Program> program_;
};

TEST_F(EngineLifetime, AnArchivedThreadsEngineEndsWithItsHelpers) {
    engine_.script(lifetime_script(true));
    start("lifetime_archive");
    const std::vector<std::string> threads = start_threads(10);
    ASSERT_EQ(threads.size(), 10u);
    ASSERT_EQ(engine_processes(turn_runs(engine_)), 10 * (1 + HELPERS));
    for (const std::string& thread : threads)
        ASSERT_TRUE(program_->ipc("agent_archive_thread", {{"threadId", thread}}).ok);
    EXPECT_TRUE(test::eventually([&] { return engine_processes(turn_runs(engine_)) == 0; }, 120s))
        << engine_processes(turn_runs(engine_)) << " engine processes left\n"
        << program_->err();
}

TEST_F(EngineLifetime, AnIdleEngineEndsAndTheNextMessageResumesItsConversation) {
    engine_.script(lifetime_script(true));
    start("lifetime_idle", {{"PELKO_AGENT_IDLE_MS", "1500"}});
    const std::vector<std::string> threads = start_threads(10);
    ASSERT_EQ(threads.size(), 10u);
    EXPECT_TRUE(test::eventually([&] { return engine_processes(turn_runs(engine_)) == 0; }, 120s))
        << engine_processes(turn_runs(engine_)) << " engine processes left\n"
        << program_->err();
    EXPECT_EQ(status_of(threads.front()), "idle");

    engine_.forget_runs();
    ASSERT_TRUE(program_
                    ->ipc("agent_send_turn",
                          {{"threadId", threads.front()}, {"message", "again"}, {"images", Json::array()}})
                    .ok);
    ASSERT_TRUE(test::eventually(
        [&] { return !turn_runs(engine_).empty() && !turn_runs(engine_).front().input.empty(); }, 60s))
        << program_->err();
    const std::vector<std::string> argv = turn_runs(engine_).front().argv;
    const auto resume = std::find(argv.begin(), argv.end(), "--resume");
    ASSERT_NE(resume, argv.end());
    ASSERT_NE(resume + 1, argv.end());
    EXPECT_EQ(*(resume + 1), "sess-lifetime");
}

// However the program stops, no engine, and nothing an engine started, in its group or in a
// session of its own, is left to init; a program that was asked to stop also removes the engines' session
// files (the tool server configuration with its header, the approval hook's token).
TEST_F(EngineLifetime, NothingOfAnEngineOutlivesTheProgram) {
    for (const int signal_number : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal_number);
        engine_.forget_runs();
        engine_.script(lifetime_script(false));
        start(signal_number == SIGTERM ? "lifetime_term" : "lifetime_kill");
        ASSERT_EQ(start_threads(3).size(), 3u);
        const std::vector<test::FakeEngineRun> runs = turn_runs(engine_);
        ASSERT_EQ(engine_processes(runs), 3 * (1 + HELPERS));
        // The folder of the engines' session files, as their arguments name them.
        const auto config = std::find(runs.front().argv.begin(), runs.front().argv.end(), "--mcp-config");
        ASSERT_NE(config, runs.front().argv.end());
        const std::filesystem::path session_files = std::filesystem::path(*(config + 1)).parent_path();
        ASSERT_FALSE(session_files_in(session_files).empty());

        if (signal_number == SIGTERM) {
            EXPECT_EQ(program_->terminate(SIGTERM), 0) << program_->err();
        } else {
            program_->kill_hard();
        }
        EXPECT_TRUE(test::eventually([&] { return engine_processes(runs) == 0; }, 60s))
            << engine_processes(runs) << " engine processes left\n"
            << program_->err();
        if (signal_number == SIGTERM) {
            EXPECT_EQ(session_files_in(session_files), std::vector<std::string>{});
        }
        program_.reset();
    }
}

// A program killed with its guardian (the kernel's out-of-memory killer may take both) leaves
// its engines' helpers to init; the next start for the same data ends them before it answers.
TEST_F(EngineLifetime, WhatADeadRunLeftEndsAtTheNextStart) {
    engine_.script(lifetime_script(false));
    start("lifetime_next_start");
    ASSERT_EQ(start_threads(1).size(), 1u);
    const std::vector<test::FakeEngineRun> runs = turn_runs(engine_);
    ASSERT_EQ(engine_processes(runs), 1 + HELPERS);
    const std::vector<pid_t> guardian = test::children_named(program_->pid(), "tavlin-guardian");
    ASSERT_EQ(guardian.size(), 1u);
    ::kill(guardian.front(), SIGKILL);
    program_->kill_hard();
    // The engine itself dies with the program; without a guardian its helpers stay.
    ASSERT_TRUE(test::eventually([&] { return !test::process_alive(runs.front().pid); }, 30s));
    for (const int helper : runs.front().spawned) EXPECT_TRUE(test::process_alive(helper)) << helper;

    test::Program::Options again{.env = program_->environment(), .home = program_->home()};
    // The harness gives the new start a fake cloud of its own; the first one's goes with it.
    again.env.erase("CLOUD_URL");
    program_.reset();
    program_.emplace(std::move(again));
    ASSERT_TRUE(program_->wait_ready()) << program_->err();
    EXPECT_TRUE(test::eventually([&] { return engine_processes(runs) == 0; }, 60s))
        << engine_processes(runs) << " engine processes left\n"
        << program_->err();
    for (const int helper : runs.front().spawned)
        if (test::process_alive(helper)) ::kill(helper, SIGKILL);
}

}  // namespace
}  // namespace pelko
