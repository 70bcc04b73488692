#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "channels_storage/anchored_home.hpp"
#include "spaces/spaces.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_engine_script.hpp"
#include "support/files.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "support/tavlin_ipc.hpp"
#include "util/uuid.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::FakeResponse;
using test::tavlin_ipc;
using test::engine_step::read;
using test::engine_step::respond;
using test::engine_step::write;

// The request bodies the cloud received on the path.
std::vector<std::string> bodies(const test::FakeCloud& cloud, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& request : cloud.http().requests("POST", path)) out.push_back(request.body);
    return out;
}

TEST(CloudTurnProgram, ATurnAskedForOverTheSocketRunsHereAndIsFinishedWithTheEnginesReply) {
    test::AnchoredHome machine("cloud_turn_program", "org_turn");
    test::EngineScript engine{"ctp_engine"};
    engine.script(Json::array(
        {read("initialize"),
         respond(Json::object()),
         read("thread/"),
         respond({{"thread", {{"id", "th-1"}}}}),
         read("turn/start"),
         respond({{"turn", {{"id", "t1"}}}}),
         write({{"method", "turn/started"}, {"params", {{"turn", {{"id", "t1"}, {"status", "inProgress"}}}}}}),
         write({{"method", "item/completed"},
                {"params",
                 {{"turnId", "t1"},
                  {"item", {{"id", "msg-1"}, {"type", "agentMessage"}, {"text", "The launch is on track."}}}}}}),
         write({{"method", "turn/completed"}, {"params", {{"turn", {{"id", "t1"}, {"status", "completed"}}}}}}),
         {{"wait_eof", true}}}));
    std::map<std::string, std::optional<std::string>> env = {
        {"DATABASE_URL", machine.url},
        {"PELKO_SESSION_STORE", "file"},
        {"PELKO_CODEX_BIN", test::EngineScript::binary().string()},
        {"PELKO_CLAUDE_BIN", std::nullopt}};
    for (auto& [name, value] : engine.env()) env[name] = value;
    test::Program program(test::shell_options(machine.identity_provider, machine.cloud, env));
    ASSERT_TRUE(program.wait_ready()) << program.err();
    const test::IpcAnswer login = test::sign_in(program, machine.identity_provider);
    ASSERT_TRUE(login.ok) << login.value.dump() << program.err();
    const test::IpcAnswer storage = tavlin_ipc(program, "home_project_storage", {{"homeProjectId", machine.home}});
    ASSERT_TRUE(storage.ok) << storage.value.dump() << program.err();

    const std::string channel = machine.cloud_channel;
    const std::string root = uuid::random_v4();
    const std::string reply = uuid::random_v4();
    machine.cloud.script_channels(
        "POST", "/channels/{id}/agent-turn",
        {FakeResponse::json(200, Json{{"turnId", "turn-e2e"},
                                      {"message",
                                       {{"id", reply},
                                        {"channelId", channel},
                                        {"channelSeq", nullptr},
                                        {"authorId", "agent:uid-launch"},
                                        {"content", ""},
                                        {"clientMsgId", uuid::random_v4()},
                                        {"createdAt", "2026-05-01T00:00:00Z"},
                                        {"authorType", "agent"},
                                        {"state", "working"},
                                        {"replyTo", root}}},
                                      {"chainDepth", 0},
                                      {"existed", false}}
                                     .dump())});
    for (const char* route : {"/channels/turns/{id}/delta", "/channels/turns/{id}/finish",
                              "/channels/turns/{id}/heartbeat"})
        machine.cloud.script_channels("POST", route, {FakeResponse::json(200, "{}")});

    const test::IpcAnswer turn = tavlin_ipc(
        program, "project_channel_agent_turn",
        {{"homeProjectId", machine.home}, {"channelId", channel}, {"rootMessageId", root}});
    ASSERT_TRUE(turn.ok) << turn.value.dump() << program.err();
    ASSERT_TRUE(turn.value.is_string()) << turn.value.dump();
    EXPECT_EQ(turn.value.get<std::string>().size(), 26u);
    EXPECT_EQ(machine.scalar("select cloud_turn_id from agent_threads where id = $1",
                             {db::param(turn.value.get<std::string>())}),
              "turn-e2e");

    const std::string finish = "/channels/turns/turn-e2e/finish";
    ASSERT_TRUE(test::eventually([&] { return !bodies(machine.cloud, finish).empty(); }, 120s)) << program.err();
    EXPECT_EQ(bodies(machine.cloud, finish),
              (std::vector<std::string>{R"({"content":"The launch is on track.","state":"done"})"}));
    EXPECT_EQ(bodies(machine.cloud, "/channels/turns/turn-e2e/delta"),
              (std::vector<std::string>{R"({"content":"The launch is on track."})"}));
    const fs::path transcript =
        machine.root / spaces::slug_for("General", machine.space) / "channels" / channel / "transcript.md";
    EXPECT_EQ(test::read_file(transcript),
              "# Channel transcript\n\n<!-- Derived from the cloud \u2014 do not edit. -->\n\n<!-- msg " + reply +
                  " seq=- author=agent state=working reply_to=" + root + " -->\n\n\n");
    EXPECT_EQ(program.terminate(), 0) << program.err();
}

}  // namespace
}  // namespace pelko
