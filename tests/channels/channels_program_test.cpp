#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "channels_storage/anchored_home.hpp"
#include "identity/identity.hpp"
#include "spaces/spaces.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_engine_script.hpp"
#include "support/files.hpp"
#include "support/ipc_events.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"
#include "support/sign_in.hpp"
#include "util/uuid.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::engine_step::read;
using test::engine_step::respond;
using test::engine_step::write;

// One `tavlin ipc` run, as a script drives the program: the printed answer, or the message.
test::IpcAnswer tavlin_ipc(test::Program& program, const std::string& command, const Json& args) {
    test::Finished finished = test::run_tavlin({"ipc", command, args.dump()}, program.environment());
    if (finished.exit_code != 0) return {false, finished.err};
    return {true, Json::parse(finished.out)};
}

std::string comment_line(const Json& message) {
    const std::string reply_to = message["replyTo"].is_null() ? "-" : message["replyTo"].get<std::string>();
    return "<!-- msg " + message["id"].get<std::string>() +
           " seq=" + std::to_string(message["channelSeq"].get<int>()) +
           " author=" + message["authorType"].get<std::string>() +
           " state=" + message["state"].get<std::string>() + " reply_to=" + reply_to + " -->\n";
}

TEST(ChannelsProgram, PostsPagesAndTheTranscriptAgreeOverTheSocket) {
    const std::string url = test::fresh_database_url("channels_program");
    db::Pool pool = db::connect(url);
    const fs::path workspace_root = test::temp_dir("chp") / "ws";
    const auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("");
    };
    const std::string workspace =
        scalar("insert into workspaces (name, root_path) values ('W', $1) returning id",
               {db::param(workspace_root.string())});
    const std::string storage =
        scalar("insert into projects (workspace_id, name, slug) values ($1, 'Shared', 'shared') returning id",
               {db::param(workspace)});
    const std::string cloud_channel = scalar("select gen_random_uuid()");
    pool.acquire()->exec("insert into channel_cache (id, space_project_id) values ($1, $2)",
                         {db::param(cloud_channel), db::param(storage)});
    const std::string home = scalar(
        "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Road Map', "
        "'uid-1', $2) "
        "returning id",
        {db::param(workspace), db::param(cloud_channel)});
    const std::string channel =
        scalar("insert into channels (home_project_id) values ($1) returning id", {db::param(home)});
    const std::string author = identity::get_or_create_identity(pool, "Ada", "ada@example.com").durable_id();

    test::Program program({.env = {{"DATABASE_URL", url}, {"PELKO_UNSAFE_ENV", "1"}}});
    ASSERT_TRUE(program.wait_ready()) << program.err();

    const auto post = [&](const std::string& content, const std::string& client_id, const Json& reply_to) {
        Json args = {{"channelId", channel}, {"content", content}, {"clientMsgId", client_id}};
        if (!reply_to.is_null()) args["replyTo"] = reply_to;
        test::IpcAnswer answer = tavlin_ipc(program, "channels_post_message", args);
        EXPECT_TRUE(answer.ok) << answer.value.dump() << program.err();
        return answer.value;
    };
    const std::string first_id = scalar("select gen_random_uuid()");
    const Json first = post("Hello, agent.", first_id, nullptr);
    const Json reply = post("A detail  \n\n", scalar("select gen_random_uuid()"), first["id"]);
    const Json second = post("Another topic", scalar("select gen_random_uuid()"), nullptr);
    // A repeated send answers the stored row, which counts its reply by now.
    const Json repeated = post("Hello again?", first_id, nullptr);
    EXPECT_EQ(repeated["id"], first["id"]);
    EXPECT_EQ(repeated["content"], "Hello, agent.");
    EXPECT_EQ(repeated["replyCount"], 1);
    EXPECT_EQ(first["authorId"], author);
    EXPECT_EQ(reply["channelSeq"], 2);
    EXPECT_EQ(second["channelSeq"], 3);

    const test::IpcAnswer page =
        tavlin_ipc(program, "channels_fetch",
                   {{"channelId", channel}, {"anchor", "newest"}, {"numBefore", 10}, {"numAfter", 0}});
    ASSERT_TRUE(page.ok) << page.value.dump();
    ASSERT_EQ(page.value["messages"].size(), 2u);
    EXPECT_EQ(page.value["messages"][0]["id"], first["id"]);
    EXPECT_EQ(page.value["messages"][0]["replyCount"], 1);
    EXPECT_EQ(page.value["messages"][0]["threadLastSeq"], 2);
    EXPECT_EQ(page.value["messages"][1], second);
    EXPECT_EQ(page.value["foundOldest"], true);
    EXPECT_EQ(page.value["foundNewest"], true);
    const test::IpcAnswer thread =
        tavlin_ipc(program, "channels_fetch_thread", {{"rootMessageId", first["id"]}});
    ASSERT_TRUE(thread.ok) << thread.value.dump();
    ASSERT_EQ(thread.value.size(), 2u);
    EXPECT_EQ(thread.value[1], reply);

    const std::string transcript =
        test::read_file(workspace_root / "shared" / "channels" / channel / "transcript.md");
    EXPECT_EQ(transcript,
              "# Channel transcript\n\n<!-- Derived from Postgres \u2014 do not edit. Re-materialized by "
              "Pelko. -->\n\n" +
                  comment_line(first) + "Hello, agent.\n\n" + comment_line(reply) + "A detail\n\n" +
                  comment_line(second) + "Another topic\n\n");
    EXPECT_EQ(program.terminate(), 0) << program.err();
}

// How many times the events client was told "channels://changed".
std::size_t channels_changed(const fs::path& events_file) {
    std::ifstream file(events_file);
    std::size_t count = 0;
    for (std::string line; std::getline(file, line);) {
        const Json message = Json::parse(line, nullptr, false);
        if (message.is_object() && message.value("event", "") == "channels://changed") ++count;
    }
    return count;
}

// A direct message of the anchored home project's agent, over the real program: the engine
// starts its turn, asks to run a command and answers once it was allowed to.
class DirectMessageProgram : public ::testing::Test {
protected:
    DirectMessageProgram() {
        engine.script(Json::array(
            {read("initialize"),
             respond(Json::object()),
             read("thread/"),
             respond({{"thread", {{"id", "th-1"}}}}),
             read("turn/start"),
             respond({{"turn", {{"id", "t1"}}}}),
             write({{"method", "turn/started"},
                    {"params", {{"turn", {{"id", "t1"}, {"status", "inProgress"}}}}}}),
             write({{"id", 7},
                    {"method", "item/commandExecution/requestApproval"},
                    {"params",
                     {{"itemId", "cmd-1"}, {"command", "ls"}, {"threadId", "th-1"}, {"turnId", "t1"}}}}),
             read("\"decision\""),
             write(
                 {{"method", "item/completed"},
                  {"params",
                   {{"turnId", "t1"},
                    {"item", {{"id", "msg-1"}, {"type", "agentMessage"}, {"text", "Listed the files."}}}}}}),
             write({{"method", "turn/completed"},
                    {"params", {{"turn", {{"id", "t1"}, {"status", "completed"}}}}}}),
             {{"wait_eof", true}}}));
    }

    // The program on the machine's database; `home` restarts it on the folders of an earlier one.
    std::unique_ptr<test::Program> start(std::optional<fs::path> home = std::nullopt) {
        std::map<std::string, std::optional<std::string>> env = {
            {"DATABASE_URL", machine.url},
            {"PELKO_SESSION_STORE", "file"},
            {"PELKO_CODEX_BIN", test::EngineScript::binary().string()},
            {"PELKO_CLAUDE_BIN", std::nullopt}};
        for (auto& [name, value] : engine.env()) env[name] = value;
        test::Program::Options options = test::shell_options(machine.identity_provider, machine.cloud, env);
        options.home = std::move(home);
        return std::make_unique<test::Program>(std::move(options));
    }

    // Signs in and resolves the home project's storage.
    void sign_in(test::Program& program) {
        const test::IpcAnswer login = test::sign_in(program, machine.identity_provider);
        ASSERT_TRUE(login.ok) << login.value.dump() << program.err();
        const test::IpcAnswer storage =
            tavlin_ipc(program, "home_project_storage", {{"homeProjectId", machine.home}});
        ASSERT_TRUE(storage.ok) << storage.value.dump() << program.err();
    }

    // Opens the home project's direct message; gives its id.
    std::string open_dm(test::Program& program) {
        const test::IpcAnswer dm =
            tavlin_ipc(program, "channels_ensure_dm", {{"homeProjectId", machine.home}});
        EXPECT_TRUE(dm.ok) << dm.value.dump() << program.err();
        EXPECT_EQ(dm.value["title"], "Direct message");
        return dm.value.value("id", "");
    }

    // Posts the question that wakes the agent; gives the thread the channel is bound to.
    std::string ask(test::Program& program, const std::string& dm_id) {
        const test::IpcAnswer posted = tavlin_ipc(program, "channels_post_message",
                                                  {{"channelId", dm_id},
                                                   {"content", "What is in the folder?"},
                                                   {"clientMsgId", uuid::random_v4()}});
        EXPECT_TRUE(posted.ok) << posted.value.dump() << program.err();
        EXPECT_EQ(posted.value["channelSeq"], 2);
        return machine.scalar("select agent_thread_id from channels where id = $1", {db::param(dm_id)});
    }

    // The newest message of the conversation as "seq author state [content]".
    static std::string newest(test::Program& program, const std::string& dm_id) {
        const test::IpcAnswer page =
            tavlin_ipc(program, "channels_fetch",
                       {{"channelId", dm_id}, {"anchor", "newest"}, {"numBefore", 1}, {"numAfter", 0}});
        EXPECT_TRUE(page.ok) << page.value.dump();
        if (!page.ok || page.value["messages"].empty()) return std::string();
        const Json& last = page.value["messages"].back();
        return std::to_string(last["channelSeq"].get<int>()) + " " + last["authorType"].get<std::string>() +
               " " + last["state"].get<std::string>() + " [" + last["content"].get<std::string>() + "]";
    }

    fs::path transcript(const std::string& dm_id) const {
        return machine.root / spaces::slug_for("General", machine.space) / "channels" / dm_id /
               "transcript.md";
    }

    test::AnchoredHome machine{"channels_program", "org_chan"};
    test::EngineScript engine{"chd_engine"};
};

TEST_F(DirectMessageProgram, ADirectMessageWakesTheAgentWhoseReplyWorksThenIsDone) {
    std::unique_ptr<test::Program> program = start();
    ASSERT_TRUE(program->wait_ready()) << program->err();
    ASSERT_NO_FATAL_FAILURE(sign_in(*program));
    const fs::path events_file = machine.base / "events.jsonl";
    test::EventsClient events(program->environment(), events_file);
    ASSERT_TRUE(events.wait_subscribed(*program, machine.pool, machine.space));

    const std::string dm_id = open_dm(*program);
    ASSERT_FALSE(dm_id.empty());
    ASSERT_TRUE(test::eventually([&] { return channels_changed(events_file) >= 1; }, 60s));

    const std::string thread = ask(*program, dm_id);
    ASSERT_NE(thread, "<null>");
    // While the command waits for its approval, the reply is open and empty.
    ASSERT_TRUE(test::eventually([&] { return newest(*program, dm_id) == "3 agent working []"; }, 60s))
        << program->err();
    EXPECT_TRUE(test::eventually([&] { return channels_changed(events_file) >= 3; }, 60s));

    const test::IpcAnswer allowed =
        tavlin_ipc(*program, "agent_respond_approval",
                   {{"threadId", thread}, {"requestId", "7"}, {"decision", "accept"}});
    ASSERT_TRUE(allowed.ok) << allowed.value.dump();
    ASSERT_TRUE(
        test::eventually([&] { return newest(*program, dm_id) == "3 agent done [Listed the files.]"; }, 60s))
        << program->err();
    EXPECT_TRUE(test::eventually([&] { return channels_changed(events_file) >= 4; }, 60s));

    EXPECT_TRUE(test::eventually(
        [&] {
            return test::read_file(transcript(dm_id))
                .ends_with(
                    "seq=3 author=agent state=done reply_to=- -->\n"
                    "Listed the files.\n\n");
        },
        60s))
        << test::read_file(transcript(dm_id));
    EXPECT_EQ(program->terminate(), 0) << program->err();
}

TEST_F(DirectMessageProgram, AReplyCutOffByAKillIsFailedBeforeTheNextRunAnswersAnything) {
    std::unique_ptr<test::Program> program = start();
    ASSERT_TRUE(program->wait_ready()) << program->err();
    ASSERT_NO_FATAL_FAILURE(sign_in(*program));
    const std::string dm_id = open_dm(*program);
    ASSERT_FALSE(dm_id.empty());
    const std::string thread = ask(*program, dm_id);
    ASSERT_NE(thread, "<null>");
    ASSERT_TRUE(test::eventually([&] { return newest(*program, dm_id) == "3 agent working []"; }, 60s))
        << program->err();
    ASSERT_TRUE(test::eventually(
        [&] {
            return machine.scalar("select status from agent_threads where id = $1", {db::param(thread)}) ==
                   "waiting_approval";
        },
        60s));

    const fs::path home = program->home();
    program->kill_hard();
    EXPECT_EQ(machine.scalar("select state from messages where channel_id = $1 and channel_seq = 3",
                             {db::param(dm_id)}),
              "working");
    program = start(home);
    ASSERT_TRUE(program->wait_ready()) << program->err();

    // The very first answers of the new run already see the turn ended.
    EXPECT_EQ(newest(*program, dm_id), "3 agent failed [\u26A0\uFE0F interrupted by a restart]");
    // The thread waited on an approval that no engine takes any more: it ends with its turn.
    EXPECT_EQ(machine.scalar("select status || ' ' || last_error from agent_threads where id = $1",
                             {db::param(thread)}),
              "error interrupted by a restart");
    EXPECT_TRUE(test::read_file(transcript(dm_id))
                    .ends_with("seq=3 author=agent state=failed reply_to=- -->\n"
                               "\u26A0\uFE0F interrupted by a restart\n\n"))
        << test::read_file(transcript(dm_id));
    EXPECT_EQ(program->terminate(), 0) << program->err();
}

}  // namespace
}  // namespace pelko
