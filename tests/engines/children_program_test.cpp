#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/descriptors.hpp"
#include "support/desktop_program.hpp"
#include "support/fake_engine_script.hpp"
#include "support/files.hpp"
#include "support/home_rows.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"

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

}  // namespace
}  // namespace pelko
