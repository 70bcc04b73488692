/*
 * Checks when a posted message wakes the project agent, what text the engine then receives and
 * where the answer lands. A post passes through the dispatch, which hands a turn to the scripted
 * engine, and the engine's events come back as an agent row in the messages table. Because the
 * answer arrives later than the post, the tests poll for a finished row before they read threads,
 * counters or answers. One fixture supplies the scripted engine, the other runs without one to see
 * how a failed dispatch shows itself. The window builders are also called directly, on an empty
 * channel and on rows inserted by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/session.hpp"
#include "channel_world.hpp"
#include "support/fake_driver.hpp"
#include "support/files.hpp"

namespace pelko::test::channels {
namespace {

using namespace std::chrono_literals;
using pelko::channels::Humans;
using testing::HasSubstr;
using testing::StartsWith;

// Bounds the script: a session handed a fifth turn would find no steps left for it, so a test that
// needs longer conversations must raise this.
constexpr int TURNS_PER_SESSION = 4;

agent::SessionEvent engine_event(agent::AgentEvent event) {
    return agent::session_event::Event{std::move(event)};
}

// An engine whose every session answers each of its turns with "Answer <n>" (n counting the
// session's turns) and then completes it.
std::shared_ptr<FakeDriver> answering_engine() {
    // Each turn adds four steps, so the script holds 16. The numbers in the ids and answers come
    // from the loop, which is why "Answer 2" in a channel shows that its session was reused and
    // "Answer 1" that a new one began.
    std::vector<FakeDriver::Step> script;
    for (int turn = 1; turn <= TURNS_PER_SESSION; ++turn) {
        const std::string id = "turn-" + std::to_string(turn);
        const std::string answer = "Answer " + std::to_string(turn);
        // The wait comes first so that no answer is sent before its turn was asked for; without it
        // the whole script could run at once.
        script.push_back(FakeDriver::await_command());
        script.push_back(FakeDriver::send(engine_event({agent::event::TurnStarted{id}})));
        // The same turn id ties the start, the item and the completion together: turn 1 uses
        // "turn-1", its message is "msg-turn-1" and its text "Answer 1".
        script.push_back(FakeDriver::send(engine_event({agent::event::ItemCompleted{
            id, agent::AgentItem{agent::item::AgentMessage{"msg-" + id, answer}}}})));
        script.push_back(
            FakeDriver::send(engine_event({agent::event::TurnCompleted{id, "completed", std::nullopt}})));
    }
    return std::make_shared<FakeDriver>(std::move(script));
}

// Made before the world, which hands the engine to its manager.
struct EngineHolder {
    std::shared_ptr<FakeDriver> engine = answering_engine();
};

// Base classes are constructed in the order listed here, so EngineHolder must stay ahead of
// ChannelWorld. As a plain member of this class, the engine would still be unconstructed when the
// constructor passes it on.
class Dispatch : protected EngineHolder, public ChannelWorld {
protected:
    Dispatch() : ChannelWorld(agent::Driver{agent::Driver::Codex{engine}}) {}

    // Posts through the command and takes the client id from the caller, so that a test can send
    // the same id twice. A refused post is recorded as a failure but does not stop the test; the
    // error value is then returned in place of the message.
    Json post_as(const std::string& channel, const std::string& content, const std::string& client_msg_id,
                 const std::optional<std::string>& reply_to = std::nullopt) {
        Json args = {{"channelId", channel}, {"content", content}, {"clientMsgId", client_msg_id}};
        // The key is left out for a top-level message instead of being sent as null.
        if (reply_to) args["replyTo"] = *reply_to;
        const ipc::Answer answer = call("channels_post_message", args);
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        return answer.value;
    }

    // The turn texts the engine was handed, in order.
    std::vector<std::string> turns() const {
        // Commands other than turns are skipped. The engine is shared by every channel of a test,
        // so the list covers all of them and a test with several channels has to compare against
        // an earlier size.
        std::vector<std::string> texts;
        for (const agent::SessionCommand& command : engine->commands()) {
            if (const auto* turn = std::get_if<agent::command::Turn>(&command)) texts.push_back(turn->text);
        }
        return texts;
    }

    // The agent's answers in the channel: what each replies to ("-", or "root" for `root`),
    // state and content.
    std::vector<std::string> answers(const std::string& channel, const std::string& root) {
        // The content pattern keeps other agent rows out, such as the greeting that opens a direct
        // conversation, and channel_seq gives the order in which the rows were numbered.
        db::Result result = pool.acquire()->exec(
            R"(select coalesce(reply_to::text, '-'), state, content from messages where channel_id = $1 and author_type = 'agent' and content like 'Answer %' order by channel_seq)",
            {db::param(channel)});
        std::vector<std::string> rows;
        for (int row = 0; row < result.rows(); ++row) {
            const std::string to = result.text(row, 0);
            // Ids differ from run to run, so the expected root is replaced by a fixed word: a
            // finished reply in a thread reads "root done Answer 1", a top-level one "- done
            // Answer 1".
            rows.push_back((to == root ? std::string("root") : to) + " " + result.text(row, 1) + " " +
                           result.text(row, 2));
        }
        return rows;
    }

    // A message put in place directly, numbered as given.
    std::string message(const std::string& channel, int seq, const std::string& author_type,
                        const std::string& content,
                        const std::optional<std::string>& reply_to = std::nullopt) {
        // Only the message row is written by this statement. A test that goes on to post normally
        // must raise channels.seq itself, or the next post would draw a number already in use.
        return scalar(
            R"(insert into messages (channel_id, channel_seq, author_type, author_id, reply_to, content, client_msg_id) values ($1, $2, $3, 'someone', $4, $5, gen_random_uuid()) returning id)",
            {db::param(channel), db::param(seq), db::param(author_type), reply_to, db::param(content)});
    }

    // Polls for up to a minute until exactly `count` scripted answers are done. Unfinished answers
    // do not count, and a surplus answer makes the comparison fail instead of passing as enough.
    bool replies_done(const std::string& channel, std::size_t count) {
        return eventually(
            [&] {
                return scalar(
                           "select count(*) from messages where channel_id = $1 and author_type = 'agent' "
                           "and "
                           "state = 'done' and content like 'Answer %'",
                           {db::param(channel)}) == std::to_string(count);
            },
            60s);
    }
};

// Every case gets a channel of its own, so the threads and answers of one case cannot be mistaken
// for those of another. "Answer 1" in each woken case also shows that each channel began with a
// fresh session.
TEST_F(Dispatch, TheWakeRuleDecidesWhoIsAnsweredAndWhereTheReplyGoes) {
    sign_in();
    struct Case {
        const char* name;
        std::string type;
        // Post a top-level message without a mention first and reply to it.
        bool as_reply;
        std::string content;
        // The agent's answers: what each replies to ("root": the thread root), state, content.
        std::vector<std::string> answers;
    };
    const Case cases[] = {
        {"direct conversation, top level", "dm", false, "Hello", {"- done Answer 1"}},
        // The root woke it too; the reply is answered in the same main conversation.
        {"direct conversation, a reply", "dm", true, "And this?", {"- done Answer 1", "- done Answer 2"}},
        {"channel, top level", "channel", false, "Just a note", {}},
        {"channel, a plain @name", "channel", false, "@agent look", {}},
        {"channel, a mention of another project's agent",
         "channel",
         false,
         "[@Scout](agent:uid-of-another-project) look",
         {"root done Answer 1"}},
        {"channel, a reply", "channel", true, "More detail", {"root done Answer 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string channel = add_channel(home_id, c.type);
        // Earlier cases have left their turns in the shared engine. The two direct conversations
        // add 1 and 2, so the mention case starts from 3 and must end at 4.
        const std::size_t turns_before = turns().size();
        std::optional<std::string> root;
        // In a direct conversation this first post already wakes the agent, while in a channel it
        // must not: the reply case there expects a single answer.
        if (c.as_reply) root = post_as(channel, "Plain start", new_id())["id"].get<std::string>();
        const Json posted = post_as(channel, c.content, new_id(), root);
        // The thread hangs on the message replied to or, for a top-level post, on the post itself.
        const std::string expected_root = root.value_or(posted["id"].get<std::string>());
        if (c.answers.empty()) {
            // The dispatch runs before the post answers: no wake, no thread.
            EXPECT_EQ(
                scalar("select count(*) from agent_threads where channel_id = $1", {db::param(channel)}),
                "0");
            continue;
        }
        // Fatal, because the checks below read rows that exist only once the answers are finished.
        ASSERT_TRUE(replies_done(channel, c.answers.size()));
        EXPECT_EQ(answers(channel, expected_root), c.answers);
        EXPECT_TRUE(eventually([&] { return turns().size() == turns_before + c.answers.size(); }, 60s));
        if (c.type == "channel") {
            // The human reply and the agent's count on the root.
            EXPECT_EQ(scalar("select reply_count from messages where id = $1", {db::param(expected_root)}),
                      c.as_reply ? "2" : "1");
            // In a channel the agent's thread is bound to the root message, so a later reply under
            // the same root can find it again.
            EXPECT_EQ(scalar("select root_message_id from agent_threads where channel_id = $1",
                             {db::param(channel)}),
                      expected_root);
        }
    }

    // A repeated send (the same client id) wakes the agent again, in the same thread.
    const std::string dm = add_channel(home_id, "dm");
    // Keeping the client id makes the second post return the stored message, yet a second answer
    // is expected. The wake thus follows from the post being accepted, not from a new row being
    // written.
    const std::string client_id = new_id();
    const Json first = post_as(dm, "Are you there?", client_id);
    ASSERT_TRUE(replies_done(dm, 1));
    EXPECT_EQ(post_as(dm, "Are you there?", client_id)["id"], first["id"]);
    ASSERT_TRUE(replies_done(dm, 2));
    EXPECT_EQ(scalar("select count(*) from agent_threads where channel_id = $1", {db::param(dm)}), "1");
}

// Follows one direct conversation through two questions and checks each trace it leaves: the
// thread row, the engine session, the turn texts, the instructions and the transcript file.
TEST_F(Dispatch, TheDirectConversationKeepsOneThreadThatSeesItsRecentWindow) {
    sign_in();
    const ipc::Answer opened = call("channels_ensure_dm", {{"homeProjectId", home_id}});
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    const std::string dm = opened.value["id"];

    const Json first = post("First question", std::nullopt, dm);
    // Number 1 belongs to the agent's greeting, which is already there when the conversation has
    // been opened and also heads the window below.
    EXPECT_EQ(first["channelSeq"], 2);
    ASSERT_TRUE(replies_done(dm, 1));
    // A direct conversation keeps its thread on the channel row. The thread's root is therefore
    // null, shown as "-" in the next check, and its project is the storage project, not the home
    // project.
    const std::string thread = scalar("select agent_thread_id from channels where id = $1", {db::param(dm)});
    EXPECT_EQ(
        scalar("select title || ' ' || channel_id || ' ' || coalesce(root_message_id::text, '-') || ' ' "
               "|| project_id from agent_threads where id = $1",
               {db::param(thread)}),
        "Channel agent " + dm + " - " + storage_id);
    EXPECT_EQ(
        scalar("select channel_seq || ' ' || state || ' ' || content from messages where channel_id = $1 "
               "and author_type = 'agent' and channel_seq > 2",
               {db::param(dm)}),
        "3 done Answer 1");

    post("Second question", std::nullopt, dm);
    ASSERT_TRUE(replies_done(dm, 2));
    // Counted over the whole table, so a second thread would show up even if it belonged to no
    // channel.
    EXPECT_EQ(scalar("select count(*) from agent_threads"), "1");
    EXPECT_EQ(scalar("select agent_thread_id from channels where id = $1", {db::param(dm)}), thread);
    // One session for both questions is what makes the engine's second reply "Answer 2".
    EXPECT_EQ(engine->sessions(), 1);
    ASSERT_TRUE(eventually([&] { return turns().size() == 2; }, 60s));
    // Each turn carries the whole window again, not just what is new: the second text repeats the
    // greeting and the first question, then adds the first answer and the second question.
    EXPECT_EQ(turns(),
              (std::vector<std::string>{
                  "Recent channel messages:\n\n"
                  "Project Agent: This is your private DM with the project agent. It still reads the "
                  "channel on demand.\n"
                  "User: First question\n\n"
                  "Reply to the latest message addressed to you.",
                  "Recent channel messages:\n\n"
                  "Project Agent: This is your private DM with the project agent. It still reads the "
                  "channel on demand.\n"
                  "User: First question\n"
                  "Project Agent: Answer 1\n"
                  "User: Second question\n\n"
                  "Reply to the latest message addressed to you."}));

    // The session works by the project guide, this session's section and the channel's own.
    const std::string instructions = engine->options().value().developer_instructions;
    const std::string base = agent::base_developer_instructions("Shared", storage_root());
    EXPECT_THAT(base,
                HasSubstr("\n\n## This session\n\nYou are embedded in the Tavlin desktop app. The project "
                          "\"Shared\" is open; its root is `" +
                          storage_root().string() +
                          "` (your working directory). The app watches and indexes every file you "
                          "write \u2014 the user sees your edits live. Stay inside the project root.\n\n"
                          "If the task needs a tool you don't have"));
    // The block is built with one human and neither an agent name nor a project name, the plainest
    // wording.
    const std::string block =
        pelko::channels::channel_block_as(dm, storage_root(), Humans::One, std::nullopt, std::nullopt);
    EXPECT_THAT(block, StartsWith("\n\n## This channel\n\nYou are the project agent in a team channel \u2014 "
                                  "humans and you talk here side by side. Act only when addressed; keep "
                                  "replies focused.\n\n### Replying\n"));
    EXPECT_THAT(block,
                testing::EndsWith("mirrored at `" + transcript(dm).string() +
                                  "` \u2014 read that file (or tail/grep it) for prior context when you "
                                  "need more than the recent window below.\n"));
    // The order matters here, with the general guide first and the channel's section directly
    // after it. Only the start is compared, so further text may follow.
    EXPECT_THAT(instructions, StartsWith(base + block));

    // Each finish rewrote the transcript; it ends with the last answer, done.
    const std::string reply_id =
        scalar("select id from messages where channel_id = $1 and content = 'Answer 2'", {db::param(dm)});
    // Polled separately, because the wait above watches the database row and not the file. The
    // answer has number 5: greeting 1, question 2, answer 3, question 4, answer 5.
    ASSERT_TRUE(eventually(
        [&] {
            return read_file(transcript(dm)).find("msg " + reply_id + " seq=5 author=agent state=done") !=
                   std::string::npos;
        },
        60s));
    EXPECT_THAT(read_file(transcript(dm)), testing::EndsWith("state=done reply_to=- -->\nAnswer 2\n\n"));
}

// The mention in the root wakes the agent; the reply has none and still wakes it, because it
// continues that thread.
TEST_F(Dispatch, AThreadTurnSeesItsRootAndRepliesAndReusesTheRootsThread) {
    sign_in();
    const Json root = post("[@Agent](agent:uid-1) plan the week");
    ASSERT_TRUE(replies_done(channel_id, 1));
    post("Add Friday", root["id"].get<std::string>());
    ASSERT_TRUE(replies_done(channel_id, 2));
    EXPECT_EQ(scalar("select count(*) from agent_threads"), "1");
    ASSERT_TRUE(eventually([&] { return turns().size() == 2; }, 60s));
    EXPECT_EQ(turns()[1],
              "Thread (reply in this thread):\n\n"
              "User: [@Agent](agent:uid-1) plan the week\n"
              "Project Agent: Answer 1\n"
              "User: Add Friday\n\n"
              "Reply to the latest message in this thread.");
    // The root counts human and agent replies alike: Answer 1 is number 2, "Add Friday" 3 and
    // Answer 2 is 4, which gives three replies and a last number of 4.
    EXPECT_EQ(scalar("select reply_count || ' ' || thread_last_seq from messages where id = $1",
                     {db::param(root["id"].get<std::string>())}),
              "3 4");
}

TEST_F(Dispatch, TheDirectWindowIsTheLatestTwelveTopLevelMessagesWithoutReplies) {
    sign_in();
    const std::string dm = add_channel(home_id, "dm");
    std::string first;
    for (int seq = 1; seq <= 19; ++seq) {
        // Number 15 is blank to show that such a message takes a place in the window but prints no
        // line. The trailing spaces on the others must be trimmed.
        const std::string content = seq == 15 ? " \n\t " : "m" + std::to_string(seq) + "  ";
        const std::string id = message(dm, seq, seq % 5 == 0 ? "agent" : "human", content);
        if (seq == 1) first = id;
    }
    message(dm, 20, "human", "a reply is not in the window", first);
    // The rows above were inserted without drawing numbers, so the counter is moved up to let the
    // next post take 21.
    pool.acquire()->exec("update channels set seq = 20 where id = $1", {db::param(dm)});

    post("m21", std::nullopt, dm);
    ASSERT_TRUE(replies_done(dm, 1));
    // A reply wakes the agent too, with the same window of top-level messages.
    post("Also this", first, dm);
    ASSERT_TRUE(replies_done(dm, 2));
    ASSERT_TRUE(eventually([&] { return turns().size() == 2; }, 60s));
    // The twelve latest top-level messages are 9 to 19 and 21. Number 20 is a reply and 15 is
    // blank, which leaves eleven lines.
    EXPECT_EQ(turns()[0],
              "Recent channel messages:\n\n"
              "User: m9\nProject Agent: m10\nUser: m11\nUser: m12\nUser: m13\nUser: m14\n"
              "User: m16\nUser: m17\nUser: m18\nUser: m19\nUser: m21\n\n"
              "Reply to the latest message addressed to you.");
    // Answer 1 has become the newest top-level message, so m9 drops out. The reply that caused
    // this turn is not in its text.
    EXPECT_EQ(turns()[1],
              "Recent channel messages:\n\n"
              "Project Agent: m10\nUser: m11\nUser: m12\nUser: m13\nUser: m14\n"
              "User: m16\nUser: m17\nUser: m18\nUser: m19\nUser: m21\nProject Agent: Answer 1\n\n"
              "Reply to the latest message addressed to you.");
    // With no messages the heading and the closing request remain, with nothing between them.
    EXPECT_EQ(pelko::channels::recent_window(pool, add_channel(home_id, "dm"), 12),
              "Recent channel messages:\n\n\nReply to the latest message addressed to you.");
}

// Reads hand-made rows directly, without a sign-in or an engine turn. The other thread's root and
// reply must stay out, as must the empty agent message, and the root's leading spaces are trimmed.
TEST_F(Dispatch, TheThreadWindowIsTheRootThenItsRepliesInOrder) {
    const std::string root = message(channel_id, 1, "human", "  Root question");
    const std::string other = message(channel_id, 2, "human", "Another thread");
    message(channel_id, 3, "agent", "Working on it", root);
    message(channel_id, 4, "human", "not this one", other);
    message(channel_id, 5, "agent", "", root);
    message(channel_id, 6, "agent", "\u26A0\uFE0F quota exceeded", root);
    message(channel_id, 7, "human", "Try again", root);
    EXPECT_EQ(pelko::channels::thread_window(pool, root),
              "Thread (reply in this thread):\n\n"
              "User: Root question\n"
              "Project Agent: Working on it\n"
              "Project Agent: \u26A0\uFE0F quota exceeded\n"
              "User: Try again\n\n"
              "Reply to the latest message in this thread.");
}

// The program's manager on a machine without an engine.
class NoEngine : public ChannelWorld {};

// A dispatch that fails must not fail the post: the human message is stored as usual, and no agent
// message or thread is left behind.
TEST_F(NoEngine, AFailedDispatchIsOneLineOnStandardErrorAndWritesNothing) {
    sign_in();
    // This home project has no storage project bound to it, which stops the dispatch with a
    // different error from the missing engine.
    const std::string unbound_home = add_home_project("Unbound", std::nullopt);
    struct Case {
        const char* name;
        std::string channel;
        std::string line;
    };
    const Case cases[] = {
        {"no engine installed", add_channel(home_id, "dm"),
         "channels: agent dispatch failed: no agent engine installed \u2014 install Codex or Claude Code\n"},
        {"no storage project", add_channel(unbound_home, "dm"),
         "channels: agent dispatch failed: This project's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture has to enclose the post and can end as soon as it returns, because the
        // dispatch has finished by then.
        testing::internal::CaptureStderr();
        const Json posted = post("Hello?", std::nullopt, c.channel);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(posted["state"], "sent");
        EXPECT_THAT(printed, HasSubstr(c.line));
        EXPECT_EQ(scalar("select count(*) from messages where channel_id = $1 and author_type = 'agent'",
                         {db::param(c.channel)}),
                  "0");
        EXPECT_EQ(scalar("select coalesce(agent_thread_id, '-') from channels where id = $1",
                         {db::param(c.channel)}),
                  "-");
    }
    EXPECT_EQ(scalar("select count(*) from agent_threads"), "0");
}

}  // namespace
}  // namespace pelko::test::channels
