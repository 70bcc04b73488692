#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "identity/identity.hpp"
#include "support/files.hpp"
#include "support/pg.hpp"
#include "support/program.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One `tavlin ipc` run, as a script drives the program: the printed answer, or the message.
test::IpcAnswer tavlin_ipc(test::Program& program, const std::string& command, const json& args) {
    test::Finished finished = test::run_tavlin({"ipc", command, args.dump()}, program.environment());
    if (finished.exit_code != 0) return {false, finished.err};
    return {true, json::parse(finished.out)};
}

std::string comment_line(const json& message) {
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

    const auto post = [&](const std::string& content, const std::string& client_id, const json& reply_to) {
        json args = {{"channelId", channel}, {"content", content}, {"clientMsgId", client_id}};
        if (!reply_to.is_null()) args["replyTo"] = reply_to;
        test::IpcAnswer answer = tavlin_ipc(program, "channels_post_message", args);
        EXPECT_TRUE(answer.ok) << answer.value.dump() << program.err();
        return answer.value;
    };
    const std::string first_id = scalar("select gen_random_uuid()");
    const json first = post("Hello, agent.", first_id, nullptr);
    const json reply = post("A detail  \n\n", scalar("select gen_random_uuid()"), first["id"]);
    const json second = post("Another topic", scalar("select gen_random_uuid()"), nullptr);
    // A repeated send answers the stored row, which counts its reply by now.
    const json repeated = post("Hello again?", first_id, nullptr);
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

}  // namespace
}  // namespace pelko
