/*
 * Drives the agent-reply functions directly against a fresh Postgres database and judges them by
 * the rows they leave. A reply opens with agent_begin as an empty 'working' message, may get text
 * from set_reply_content, and is closed by agent_finish, or by settle_interrupted_replies when its
 * turn was cut off. The tests read state, content and counters back with plain SQL through scalar,
 * so they check what is stored.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/manager.hpp"
#include "channels/channels.hpp"
#include "core/db.hpp"
#include "support/pg.hpp"

namespace pelko::channels {
namespace {

class AgentReplies : public ::testing::Test {
protected:
    // This initializer runs before the constructor body, which already needs the pool to insert
    // its rows. GoogleTest builds a new fixture for each test, so message numbers start over every
    // time.
    db::Pool pool = db::connect(test::fresh_database_url("channels"));
    std::string channel_id;

    AgentReplies() {
        const std::string workspace =
            scalar(R"(insert into workspaces (name, root_path) values ('W', '/w/channels') returning id)");
        const std::string home = scalar(
            R"(insert into home_projects (workspace_id, name, project_uid) values ($1, 'Home', 'uid-1') returning id)",
            {db::param(workspace)});
        channel_id = scalar(R"(insert into channels (home_project_id, type) values ($1, 'dm') returning id)",
                            {db::param(home)});
    }

    // Reads only the first column of the first row. An SQL null comes back as "<null>", which
    // keeps it apart from a stored empty string.
    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }
};

TEST_F(AgentReplies, AReplyWithoutARootIsATopLevelMessageOfTheNextNumber) {
    const std::string first = agent_begin(pool, channel_id, std::nullopt);
    const std::string second = agent_begin(pool, channel_id, std::nullopt);
    // One string checks the whole row: number 1, the agent as author, state 'working', empty
    // content, no root and no replies. The coalesce is needed because || with a null operand would
    // turn the entire string into null.
    EXPECT_EQ(
        scalar(
            "select channel_seq || ' ' || author_type || ' ' || author_id || ' ' || state || ' [' || content "
            "|| '] ' || coalesce(reply_to::text, '-') || ' ' || reply_count from messages where id = $1",
            {first}),
        "1 agent project-agent working [] - 0");
    EXPECT_EQ(scalar("select channel_seq from messages where id = $1", {second}), "2");
    EXPECT_NE(scalar("select client_msg_id from messages where id = $1", {first}),
              scalar("select client_msg_id from messages where id = $1", {second}));
    // The channel's own counter ends at the last number handed out, so the two replies leave it at
    // 2.
    EXPECT_EQ(scalar("select seq from channels where id = $1", {channel_id}), "2");
}

TEST_F(AgentReplies, FinishingKeepsWhatTheTurnWroteAndFillsOnlyAnEmptyFailedReply) {
    struct Case {
        std::string content;
        ReplyState state;
        std::optional<std::string> error;
        std::string expected;
    };
    // The error text is used only when the state is Failed and the reply is still empty. With
    // Done, "ignored" leaves "done []"; with "Half an answer" already written, "quota exceeded" is
    // dropped and the partial text stays.
    const Case cases[] = {
        {"Answer.", ReplyState::Done, std::nullopt, "done [Answer.]"},
        {"", ReplyState::Done, "ignored", "done []"},
        {"", ReplyState::Failed, "quota exceeded", "failed [⚠️ quota exceeded]"},
        {"", ReplyState::Failed, std::nullopt, "failed []"},
        {"Half an answer", ReplyState::Failed, "quota exceeded", "failed [Half an answer]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string reply = agent_begin(pool, channel_id, std::nullopt);
        if (!c.content.empty()) set_reply_content(pool, reply, c.content);
        agent_finish(pool, reply, c.state, c.error);
        EXPECT_EQ(scalar("select state || ' [' || content || ']' from messages where id = $1", {reply}),
                  c.expected);
    }
}

TEST_F(AgentReplies, TheStartUpFailsEveryReplyLeftWorkingOnceAndKeepsItsText) {
    const std::string empty = agent_begin(pool, channel_id, std::nullopt);
    // This reply sits in the thread of the first one, so both a top-level and a threaded reply are
    // left working.
    const std::string partial = agent_begin(pool, channel_id, empty);
    set_reply_content(pool, partial, "Half an answer");
    const std::string finished = agent_begin(pool, channel_id, std::nullopt);
    agent_finish(pool, finished, ReplyState::Done, std::nullopt);
    // Number 9 is written by hand, past the 1 to 3 drawn by the replies above, so it cannot clash
    // with them. No state is given; the row takes the column's default, read below as 'sent'.
    const std::string human = scalar(
        R"(insert into messages (channel_id, channel_seq, author_type, author_id, content, client_msg_id) values ($1, 9, 'human', 'u1', 'Hi', gen_random_uuid()) returning id)",
        {db::param(channel_id)});
    int changed = 0;
    agent::ShellCallbacks callbacks;
    callbacks.channels_changed = [&changed] { ++changed; };

    settle_interrupted_replies(pool, callbacks);
    // The second run finds nothing left in 'working', so it changes no row and calls no callback.
    // The count of 1 below also shows that two settled replies cause a single notification.
    settle_interrupted_replies(pool, callbacks);
    const std::pair<std::string, std::string> expected[] = {
        {empty, "failed [⚠️ interrupted by a restart]"},
        {partial, "failed [Half an answer]"},
        {finished, "done []"},
        {human, "sent [Hi]"},
    };
    for (const auto& [id, state] : expected)
        EXPECT_EQ(scalar("select state || ' [' || content || ']' from messages where id = $1", {id}), state);
    EXPECT_EQ(changed, 1);
}

TEST_F(AgentReplies, AMissingChannelOrMessageFailsAndLeavesNothingBehind) {
    const std::string missing = "3c7a0e52-9b6f-4d21-8e0c-5f1b2a9d7e40";
    using testing::StrEq;
    using testing::ThrowsMessage;
    EXPECT_THAT([&] { agent_begin(pool, missing, std::nullopt); },
                ThrowsMessage<Error>(StrEq("channel not found: " + missing)));
    EXPECT_THAT([&] { agent_finish(pool, missing, ReplyState::Done, std::nullopt); },
                ThrowsMessage<Error>(StrEq("message not found: " + missing)));
    // A root that does not exist fails the insert; the number drawn for it is given back.
    EXPECT_THROW(agent_begin(pool, channel_id, missing), Error);
    // All three failures above must leave the channel as it was: no message row, and a counter
    // still at 0, so the next reply would get number 1.
    EXPECT_EQ(scalar("select count(*) from messages"), "0");
    EXPECT_EQ(scalar("select seq from channels where id = $1", {channel_id}), "0");
}

}  // namespace
}  // namespace pelko::channels
