#include "channels/mirror.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "channel_world.hpp"
#include "channels/channels.hpp"

namespace pelko::channels {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::channels::ChannelWorld;

constexpr const char* HEADER =
    "# Channel transcript\n\n<!-- Derived from Postgres \u2014 do not edit. Re-materialized by Pelko. "
    "-->\n\n";

Message message(std::string id, std::int64_t seq, std::string author_type, std::string state,
                std::optional<std::string> reply_to, std::string content) {
    Message m;
    m.id = std::move(id);
    m.channel_seq = seq;
    m.author_type = std::move(author_type);
    m.author_id = "user_01HZX";
    m.state = std::move(state);
    m.reply_to = std::move(reply_to);
    m.content = std::move(content);
    return m;
}

TEST(MirrorRender, EachMessageIsACommentLineAndItsContentWithoutTrailingWhiteSpace) {
    const std::string root = "0f6e6d3a-5c4b-4a39-8f27-16e5d4c3b2a1";
    const std::vector<Message> messages = {
        message(root, 1, "agent", "done", std::nullopt, "Welcome!"),
        message("1a2b3c4d-0000-4000-8000-00000000000a", 2, "human", "sent", std::nullopt, "hello\n\n"),
        message("1a2b3c4d-0000-4000-8000-00000000000b", 3, "agent", "working", root, ""),
        message("1a2b3c4d-0000-4000-8000-00000000000c", 4, "human", "sent", root,
                "  indented\n\n<!-- not a marker -->  \t\n\u00a0\u3000"),
    };
    const std::string expected =
        std::string(HEADER) + "<!-- msg " + root +
        " seq=1 author=agent state=done reply_to=- -->\n"
        "Welcome!\n\n"
        "<!-- msg 1a2b3c4d-0000-4000-8000-00000000000a seq=2 author=human state=sent reply_to=- -->\n"
        "hello\n\n"
        "<!-- msg 1a2b3c4d-0000-4000-8000-00000000000b seq=3 author=agent state=working reply_to=" +
        root +
        " -->\n\n\n"
        "<!-- msg 1a2b3c4d-0000-4000-8000-00000000000c seq=4 author=human state=sent reply_to=" +
        root + " -->\n  indented\n\n<!-- not a marker -->\n\n";
    EXPECT_EQ(mirror::render(messages), expected);
    EXPECT_EQ(mirror::render(messages), mirror::render(messages));
    EXPECT_EQ(mirror::render({}), HEADER);
}

class Mirror : public ChannelWorld {
protected:
    std::string fresh_render(const std::string& channel) {
        db::Result rows = pool.acquire()->exec(
            "select * from messages where channel_id = $1 order by channel_seq", {db::param(channel)});
        return mirror::render(Message::from_rows(rows));
    }
    std::vector<std::string> folder_entries(const std::string& channel) {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(transcript(channel).parent_path()))
            names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST_F(Mirror, EveryPostLeavesTheFileEqualToAFreshRenderAndNoTemporary) {
    sign_in();
    const Json root = post("First");
    EXPECT_EQ(test::read_file(transcript(channel_id)), fresh_render(channel_id));
    post("A reply  \n", root["id"].get<std::string>());
    post("Second");
    EXPECT_EQ(test::read_file(transcript(channel_id)), fresh_render(channel_id));
    EXPECT_THAT(test::read_file(transcript(channel_id)),
                testing::HasSubstr("seq=2 author=human state=sent reply_to=" + root["id"].get<std::string>() +
                                   " -->\nA reply\n\n"));
    EXPECT_THAT(folder_entries(channel_id), testing::ElementsAre("transcript.md"));
}

TEST_F(Mirror, OverlappingRewritesEndAsTheRenderOfEveryMessage) {
    sign_in();
    std::vector<std::thread> writers;
    for (int i = 0; i < 10; ++i) writers.emplace_back([&, i] { post("message " + std::to_string(i)); });
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(scalar("select count(*) from messages"), "10");
    EXPECT_EQ(test::read_file(transcript(channel_id)), fresh_render(channel_id));
    EXPECT_THAT(folder_entries(channel_id), testing::ElementsAre("transcript.md"));
}

TEST_F(Mirror, TheAgentsFinishedReplyIsWrittenAndAWorkingOneShowsAtTheNextRewrite) {
    sign_in();
    const Json root = post("Question?");
    const std::string reply = agent_begin(pool, channel_id, root["id"].get<std::string>());
    post("Meanwhile");
    EXPECT_THAT(test::read_file(transcript(channel_id)),
                testing::HasSubstr("seq=2 author=agent state=working reply_to=" +
                                   root["id"].get<std::string>() + " -->\n\n\n"));
    set_reply_content(pool, reply, "Answer.");
    agent_finish(pool, reply, ReplyState::Done, std::nullopt);
    EXPECT_EQ(test::read_file(transcript(channel_id)), fresh_render(channel_id));
    EXPECT_THAT(test::read_file(transcript(channel_id)), testing::HasSubstr("state=done reply_to="));
}

TEST_F(Mirror, AChannelWithoutStorageGetsNoFileAndItsPostStillSucceeds) {
    sign_in();
    const std::string unbound = add_channel(add_home_project("Unbound", std::nullopt));
    const Json posted = post("Hello", std::nullopt, unbound);
    EXPECT_EQ(posted["channelSeq"], 1);
    try {
        mirror::materialize(pool, unbound);
        ADD_FAILURE() << "materialized";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "resolve channel vault");
        EXPECT_THAT(e.full(), testing::HasSubstr("This project's storage space is not ready."));
    }
    EXPECT_FALSE(fs::exists(storage_root() / "channels" / unbound));
    try {
        mirror::materialize(pool, new_id());
        ADD_FAILURE() << "materialized";
    } catch (const Error& e) {
        EXPECT_THAT(e.full(), testing::StartsWith("resolve channel vault: channel not found: "));
    }
}

TEST_F(Mirror, AFolderThatCannotBeMadeOrWrittenFailsWithItsStep) {
    sign_in();
    post("Hello");
    fs::remove_all(storage_root() / "channels");
    test::write_file(storage_root() / "channels", "a file where the folder goes");
    try {
        mirror::materialize(pool, channel_id);
        ADD_FAILURE() << "materialized";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "create channel mirror dir");
    }
    fs::remove(storage_root() / "channels");
    fs::create_directories(transcript(channel_id).parent_path());
    fs::permissions(transcript(channel_id).parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    try {
        mirror::materialize(pool, channel_id);
        ADD_FAILURE() << "materialized";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "write channel mirror");
    }
    fs::permissions(transcript(channel_id).parent_path(), fs::perms::owner_all);
}

}  // namespace
}  // namespace pelko::channels
