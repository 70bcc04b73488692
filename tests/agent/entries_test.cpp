/*
 * Drives the agent manager through its entry points for channel turns, task runs and meeting
 * notes, with a test database, a fake cloud service and a scripted engine. An entry creates or
 * reuses a thread row and hands its text to a TurnPlayer session; the events scripted for that
 * turn come back through the thread's pump into the stored events and the shell's trace. With
 * wired_manager() the sinks also write channel replies and report task runs. Sessions run on other
 * threads, so the tests wait with eventually() before they check. Scripts are used up in order
 * across sessions, so the order of the turns decides which events a turn gets.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "agent/manager.hpp"
#include "agent/sinks.hpp"
#include "agent_world.hpp"
#include "support/fake_cloud.hpp"
#include "tools/registrations.hpp"

namespace pelko::agent {
namespace entries_test {

using test::eventually;
using test::FakeResponse;
using testing::ElementsAre;

constexpr const char* NO_ENGINE = "no agent engine installed \u2014 install Codex or Claude Code";

AgentEvent turn_started(const std::string& turn) { return {event::TurnStarted{turn}}; }
AgentEvent agent_message(const std::string& turn, const std::string& text) {
    // The item's id comes from its text, so two messages of one turn are different items as long
    // as their texts differ: "draft" becomes item-draft and "final" becomes item-final.
    return {event::ItemCompleted{turn, AgentItem{item::AgentMessage{"item-" + text, text}}}};
}
AgentEvent text_delta(const std::string& turn, const std::string& text) {
    return {event::TextDelta{turn, "item-" + text, text}};
}
// The status is fixed to "completed"; a test that needs an interrupted turn builds the event
// itself.
AgentEvent turn_completed(const std::string& turn, std::optional<TokenUsage> usage = std::nullopt) {
    return {event::TurnCompleted{turn, "completed", std::move(usage)}};
}
AgentEvent approval_requested(const std::string& turn, const std::string& id) {
    return {event::ApprovalRequested{
        turn, ApprovalRequest{id, "command", "item-" + id, "ls", std::nullopt, std::nullopt, std::nullopt}}};
}

// An engine that answers each turn it is handed with the next script of events, across all
// of its sessions, and records what it was told. One session can be made to hold its end back
// after its Shutdown until the test releases it, as a slow engine exit would.
class TurnPlayer : public AgentDriver {
public:
    // Without scripts the engine records what it is told and sends no events, so a turn handed to
    // it never starts or completes as far as the pump can see.
    explicit TurnPlayer(std::vector<std::vector<AgentEvent>> turns = {})
        : turns_(turns.begin(), turns.end()) {}

    // Blocks for the whole session: it notes the options, handles commands until a Shutdown or a
    // closed channel, and then returns, which is what ends the session. Several sessions may be in
    // here at once, so shared state is touched only under the mutex.
    void run_session(SessionOptions options, CommandReceiver commands, EventSender events) override {
        int session = 0;
        {
            std::lock_guard guard(mutex_);
            options_.push_back(std::move(options));
            // Numbers the sessions from 1 in the order they start, which leaves 0 free to mean
            // that no session is held.
            session = static_cast<int>(options_.size());
        }
        while (std::optional<SessionCommand> command = commands.recv()) {
            std::vector<AgentEvent> script;
            // Must be read before the command is moved into commands_ below.
            const bool shutdown = std::holds_alternative<command::Shutdown>(*command);
            {
                std::lock_guard guard(mutex_);
                // Only a turn takes a script. An interrupt, a decision or a shutdown leaves the
                // queue alone, and so does a turn that comes after the last script.
                if (std::holds_alternative<command::Turn>(*command) && !turns_.empty()) {
                    script = std::move(turns_.front());
                    turns_.pop_front();
                }
                // Recorded before the turn's events are sent, so a test that has seen the effect
                // of an event can count on its command being listed.
                commands_.push_back(std::move(*command));
            }
            // The mutex is free again here. Sending can wait when the event channel is full, and
            // the test must still be able to read commands() and options() meanwhile.
            for (AgentEvent& event : script) send_event(events, session_event::Event{std::move(event)});
            if (shutdown) break;
        }
        std::unique_lock lock(mutex_);
        // Passes at once unless this session is the held one. While it waits, the session has
        // handled its last command but not ended, so its pump has not seen the end.
        released_.wait(lock, [&] { return held_session_ != session; });
    }

    // Has to be called before the session reaches its wait, or it has no effect on it. One session
    // can be held at a time, and a second call replaces the first.
    void hold_end_of_session(int session) {
        std::lock_guard guard(mutex_);
        held_session_ = session;
    }
    void release() {
        {
            std::lock_guard guard(mutex_);
            held_session_ = 0;
        }
        // Wakes every waiting session, and each checks again whether it is still the held one.
        released_.notify_all();
    }

    // Returns a copy, because a new session may add to the list while the caller reads.
    std::vector<SessionOptions> options() const {
        std::lock_guard guard(mutex_);
        return options_;
    }
    // Each command as a word: the turn's text, "interrupt" or "shutdown".
    std::vector<std::string> commands() const {
        std::lock_guard guard(mutex_);
        std::vector<std::string> words;
        for (const SessionCommand& command : commands_) {
            if (const auto* turn = std::get_if<command::Turn>(&command)) {
                words.push_back(turn->text);
                // Checked for every recorded turn on each call: none of the entry points used here
                // passes images or a context along.
                EXPECT_TRUE(turn->images.empty());
                EXPECT_EQ(turn->context, std::nullopt);
            } else if (std::holds_alternative<command::Interrupt>(command)) {
                words.push_back("interrupt");
            } else if (std::holds_alternative<command::Shutdown>(command)) {
                words.push_back("shutdown");
            } else {
                words.push_back("decision");
            }
        }
        return words;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::deque<std::vector<AgentEvent>> turns_;
    std::vector<SessionOptions> options_;
    std::vector<SessionCommand> commands_;
    // The number of the session whose end is held back, or 0 for none.
    int held_session_ = 0;
};

// The agent world with the cloud service faked and signed in, so that the sinks wired in as
// the setup hook wires them reach it.
class EntriesTest : public test::AgentWorld {
protected:
    test::CloudWorld world;
    // Tests that need scripts replace this player before they create their manager. TearDown()
    // releases whichever player is here at the end, so a replacement belongs in this member and
    // not in a local variable.
    std::shared_ptr<TurnPlayer> engine = std::make_shared<TurnPlayer>();

    EntriesTest() {
        world.sign_in(test::fresh_token("entries"));
        // Accepts any request about a task run, so deltas and finishes succeed and can be counted
        // afterwards.
        world.cloud.http().on("POST", "/task-runs/*", FakeResponse::json(200, "{}"));
    }

    void TearDown() override {
        // Comes before the base class tears down: a test that failed while a session was held
        // would otherwise leave that session waiting for good.
        engine->release();
        AgentWorld::TearDown();
    }

    AgentManager& wired_manager(const std::shared_ptr<TurnPlayer>& player) {
        AgentManager& agents = manager(Driver{Driver::Codex{player}});
        // The sinks are set before the caller can start a turn, so the first session's pump
        // already has them. Tests that call manager() directly run without these sinks.
        agents.set_pump_sinks(make_pump_sinks(pool, agents.callbacks()));
        return agents;
    }

    // A local channel of the home project, its sequence at 5, with one human message.
    struct LocalChannel {
        std::string id;
        std::string root_message_id;
    };
    LocalChannel local_channel(const std::string& home) {
        LocalChannel channel;
        // The channel and its message share the number 5, so the first agent reply in it is
        // expected at 6.
        channel.id = scalar(R"(insert into channels (home_project_id, seq) values ($1, 5) returning id)",
                            {db::param(home)});
        channel.root_message_id = scalar(
            R"(insert into messages (channel_id, channel_seq, author_type, author_id, content, client_msg_id) values ($1, 5, 'human', 'user_1', 'Question?', gen_random_uuid()) returning id)",
            {db::param(channel.id)});
        return channel;
    }

    // seq, state and content of the channel's agent replies in order.
    std::vector<std::string> replies(const std::string& channel_id) {
        // One string per reply, such as "6 done [final]", so a single comparison covers number,
        // state and text.
        db::Result result = pool.acquire()->exec(
            R"(select channel_seq || ' ' || state || ' [' || content || ']' from messages where channel_id = $1 and author_type = 'agent' order by channel_seq)",
            {db::param(channel_id)});
        std::vector<std::string> rows;
        for (int row = 0; row < result.rows(); ++row) rows.push_back(result.text(row, 0));
        return rows;
    }

    std::string threads_count() { return scalar("select count(*) from agent_threads"); }
};

TEST_F(EntriesTest, ChannelTurnsBindANewThreadOnceAndFollowTheChannelOnEveryTurn) {
    AgentManager& agents = manager(Driver{Driver::Codex{engine}});
    const std::string home = home_project("Home");
    const std::string other_home = home_project("Other");
    const LocalChannel channel = local_channel(home);
    agents.set_project_agent_config(
        [home](const db::Pool&, const std::string& asked) -> std::optional<ProjectAgentDefaults> {
            // Answers for the first home project only. Once the channel has moved to the other
            // one, the mode has to come from the agent defaults.
            if (asked != home) return std::nullopt;
            return ProjectAgentDefaults{std::nullopt, std::nullopt, "autoAccept"};
        });

    // A reply thread's first message: a new thread bound to the channel and its root.
    ChannelTurn reply{"Answer in the channel.", std::nullopt, "gpt-5", "Please help", channel.id, storage_id,
                      channel.root_message_id};
    const std::string thread = agents.agent_turn(reply);
    AgentThreadRow row = get_thread(pool, thread);
    EXPECT_EQ(row.title, "Channel agent");
    EXPECT_EQ(row.driver, "codex");
    EXPECT_EQ(row.project_id, storage_id);
    EXPECT_EQ(row.channel_id, channel.id);
    EXPECT_EQ(row.root_message_id, channel.root_message_id);
    EXPECT_EQ(row.home_project_id, home);
    EXPECT_EQ(row.permission_mode, "autoAccept");
    // The mode is kept in two places, on the row and as the override by thread id, and a turn must
    // set both alike.
    EXPECT_EQ(mcp_native::mode_override(thread), "autoAccept");
    // agent_turn() can return before the engine has taken the command, so its arrival is waited
    // for.
    ASSERT_TRUE(eventually([&] { return engine->commands().size() == 1; }));
    EXPECT_EQ(engine->commands(), std::vector<std::string>{"Please help"});
    // The given instructions come first and a further section follows. Only its heading mark is
    // checked, so the text of that section can change freely.
    EXPECT_THAT(engine->options().at(0).developer_instructions,
                testing::StartsWith("Answer in the channel.\n\n## "));
    EXPECT_EQ(engine->options().at(0).model, "gpt-5");
    // The channel message is the record: nothing stored, nothing shown.
    EXPECT_TRUE(stored_kinds(thread).empty());
    EXPECT_TRUE(shell.trace(thread).empty());

    // The next message of the same root reuses the thread and its live session; the binding
    // stays, the home project and mode follow the channel as it is now.
    exec("update channels set home_project_id = $2 where id = $1",
         {db::param(channel.id), db::param(other_home)});
    // Set before the next turn, which is the first to need it: with no answer for the new home
    // project, "plan" is what the mode falls back to.
    agents.set_agent_defaults(AgentDefaults{std::nullopt, std::nullopt, "plan"});
    ChannelTurn next = reply;
    next.thread_id = thread;
    // The reused thread keeps the root it was bound to, even though this turn names none.
    next.root_message_id = std::nullopt;
    next.text = "And this?";
    EXPECT_EQ(agents.agent_turn(next), thread);
    row = get_thread(pool, thread);
    EXPECT_EQ(row.root_message_id, channel.root_message_id);
    EXPECT_EQ(row.home_project_id, other_home);
    EXPECT_EQ(row.permission_mode, "plan");
    EXPECT_EQ(mcp_native::mode_override(thread), "plan");
    ASSERT_TRUE(eventually([&] { return engine->commands().size() == 2; }));
    // Still one set of options, so the second message went into the live session and started no
    // new one.
    EXPECT_EQ(engine->options().size(), 1u);
    EXPECT_EQ(threads_count(), "1");

    // A channel that is gone leaves the home project alone; with no mode anywhere the thread
    // keeps its own.
    agents.set_agent_defaults(AgentDefaults{});
    // The turns below go on naming this channel's id, which no longer finds a row.
    exec("delete from channels where id = $1", {db::param(channel.id)});
    next.text = "Still there?";
    // The thread goes with its channel, so a lost channel is tried on a thread of its own.
    const std::string orphan = project_thread("01JENTRIESORPHAN0000000000", other_home);
    // Gives the thread a mode that no project or default supplies, so a turn that wrote some
    // fallback would be noticed.
    exec("update agent_threads set permission_mode = 'bypass' where id = $1", {db::param(orphan)});
    next.thread_id = orphan;
    agents.agent_turn(next);
    row = get_thread(pool, orphan);
    EXPECT_EQ(row.home_project_id, other_home);
    EXPECT_EQ(row.permission_mode, "bypass");
    // With no mode from any source the row stays at "bypass", but no override is set for the
    // thread either.
    EXPECT_EQ(mcp_native::mode_override(orphan), std::nullopt);
    // The main conversation of a channel binds no root.
    const LocalChannel main = local_channel(home);
    ChannelTurn conversation{"I", std::nullopt, std::nullopt, "Hi", main.id, storage_id, std::nullopt};
    const std::string main_thread = agents.agent_turn(conversation);
    EXPECT_EQ(get_thread(pool, main_thread).root_message_id, std::nullopt);
    EXPECT_EQ(get_thread(pool, main_thread).channel_id, main.id);
}

TEST_F(EntriesTest, TaskRunsBindTheirRunAndStoreTheirPromptWithoutShowingIt) {
    AgentManager& agents = manager(Driver{Driver::Codex{engine}});
    const std::string home = home_project("Home");
    // The fields go by position: run id, instructions, model, existing thread, prompt, permission
    // mode and title. The fourth is empty here, which asks for a new thread; the checks below find
    // the others on the row and in the session's options.
    const TaskTurn run{"run-1", "Run the task.", "gpt-5", std::nullopt, "Tidy the inbox", "bypass", "Inbox"};
    const std::string thread = agents.agent_turn_task(run, storage_id, home);
    AgentThreadRow row = get_thread(pool, thread);
    EXPECT_EQ(row.title, "Inbox");
    EXPECT_EQ(row.scope, "project");
    EXPECT_EQ(row.project_id, storage_id);
    EXPECT_EQ(row.home_project_id, home);
    EXPECT_EQ(row.task_run_id, "run-1");
    EXPECT_EQ(row.permission_mode, "bypass");
    ASSERT_TRUE(eventually([&] { return engine->commands().size() == 1; }));
    EXPECT_EQ(engine->commands(), std::vector<std::string>{"Tidy the inbox"});
    EXPECT_THAT(engine->options().at(0).developer_instructions, testing::StartsWith("Run the task.\n\n## "));
    EXPECT_EQ(engine->options().at(0).model, "gpt-5");
    EXPECT_EQ(engine->options().at(0).permission_mode, PermissionMode::Bypass);
    EXPECT_FALSE(engine->options().at(0).confined);
    const std::vector<AgentEventRow> events = list_events(pool, thread);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "userMessage");
    EXPECT_EQ(events[0].payload.at("text"), "Tidy the inbox");
    // The message is not marked as hidden, yet the shell's trace below stays empty: a prompt that
    // is part of the record is not the same as one shown while it is sent.
    EXPECT_EQ(events[0].payload.at("hidden"), false);
    EXPECT_TRUE(events[0].payload.at("images").empty());
    EXPECT_TRUE(shell.trace(thread).empty());

    // The personal agent's run lives in the vault and binds no home project; without
    // instructions the session gets the vault's own.
    const TaskTurn copelko{"run-2", std::nullopt, std::nullopt, std::nullopt, "Plan my week", "ask", "Week"};
    const std::string vault_thread = agents.agent_turn_task_copelko(copelko, workspace_id);
    row = get_thread(pool, vault_thread);
    EXPECT_EQ(row.scope, "copelko");
    EXPECT_EQ(row.workspace_id, workspace_id);
    EXPECT_EQ(row.project_id, std::nullopt);
    EXPECT_EQ(row.home_project_id, std::nullopt);
    EXPECT_EQ(row.task_run_id, "run-2");
    EXPECT_EQ(row.title, "Week");
    // Waits for the second set of options and not for a command, because the options are what is
    // read next.
    ASSERT_TRUE(eventually([&] { return engine->options().size() == 2; }));
    // Has to be a copy: options() returns a temporary list, and a reference into it would be left
    // dangling.
    const SessionOptions vault = engine->options().at(1);
    // The vault's instructions name its folder, so the expected text is built from the folder the
    // session itself was given.
    EXPECT_THAT(vault.developer_instructions,
                testing::StartsWith(copelko_instructions(vault.cwd) + "\n\n## Scratch space"));
    EXPECT_EQ(vault.model, std::nullopt);
    EXPECT_EQ(stored_kinds(vault_thread), std::vector<std::string>{"userMessage"});
}

// A second run on the same thread brings new instructions and a new mode, which are fixed when a
// session starts. The live session therefore gets a shutdown and a new one takes the prompt, while
// the thread and its earlier events stay.
TEST_F(EntriesTest, ARunOfATaskWithItsOwnThreadRestartsTheLiveSession) {
    AgentManager& agents = manager(Driver{Driver::Codex{engine}});
    const std::string home = home_project("Home");
    TaskTurn run{"run-1", "First instructions.", std::nullopt, std::nullopt, "First", "ask", "Daily"};
    const std::string thread = agents.agent_turn_task(run, storage_id, home);
    ASSERT_TRUE(eventually([&] { return engine->commands().size() == 1; }));

    run = TaskTurn{"run-2", "Second instructions.", std::nullopt, thread, "Second", "autoAccept", "Renamed"};
    // Passing no home project is meant to clear the one from the first run, as the row shows
    // below.
    EXPECT_EQ(agents.agent_turn_task(run, storage_id, std::nullopt), thread);
    ASSERT_TRUE(eventually([&] { return engine->commands().size() == 3; }));
    // The two sessions run side by side for a moment, so only the set of commands is certain.
    EXPECT_THAT(engine->commands(), testing::UnorderedElementsAre("First", "shutdown", "Second"));
    ASSERT_EQ(engine->options().size(), 2u);
    EXPECT_THAT(engine->options().at(1).developer_instructions,
                testing::StartsWith("Second instructions.\n\n## "));
    EXPECT_EQ(engine->options().at(1).permission_mode, PermissionMode::AutoAccept);
    const AgentThreadRow row = get_thread(pool, thread);
    EXPECT_EQ(row.task_run_id, "run-2");
    EXPECT_EQ(row.home_project_id, std::nullopt);
    // The title belongs to the thread: "Renamed" from the second run does not replace it.
    EXPECT_EQ(row.title, "Daily");
    EXPECT_EQ(stored_kinds(thread), (std::vector<std::string>{"userMessage", "userMessage"}));
    // The thread is listed once, although two sessions were started for it.
    EXPECT_EQ(agents.live_thread_ids(), std::vector<std::string>{thread});
}

TEST_F(EntriesTest, ATaskRunWhosePromptCannotBeStoredStillRuns) {
    AgentManager& agents = manager(Driver{Driver::Codex{engine}});
    // The trigger refuses just the rows of kind userMessage, so storing the prompt fails in the
    // database while other events could still be written.
    exec(R"(create function refuse_prompts() returns trigger language plpgsql as $$
            begin
                if new.kind = 'userMessage' then raise exception 'prompts refused'; end if;
                return new;
            end $$)");
    // Installed before the run starts, because the prompt is stored as part of the entry call.
    exec(
        "create trigger refuse_prompts before insert on agent_events for each row execute function "
        "refuse_prompts()");
    const TaskTurn run{"run-1", std::nullopt, std::nullopt, std::nullopt, "Go", "ask", "T"};
    const std::string thread = agents.agent_turn_task(run, storage_id, std::nullopt);
    ASSERT_TRUE(eventually([&] { return engine->commands().size() == 1; }));
    EXPECT_EQ(engine->commands(), std::vector<std::string>{"Go"});
    EXPECT_TRUE(stored_kinds(thread).empty());
    // The run is bound to the thread even though its prompt was lost.
    EXPECT_EQ(get_thread(pool, thread).task_run_id, "run-1");
}

TEST_F(EntriesTest, EveryEntryFailsBeforeTouchingAThreadWhenNoEngineIsInstalled) {
    AgentManager& agents = manager(std::nullopt);
    const std::string home = home_project("Home");
    const LocalChannel channel = local_channel(home);
    const std::string thread = project_thread("01JENTRIESNOENGINE00000000", std::nullopt);
    // The whole row as text, so the comparison at the end notices a change in any column.
    const std::string before = get_thread(pool, thread).to_json().dump();
    // Defaults that name an engine and a mode must not help. An entry that applied the mode before
    // it looked for an engine would leave an override behind, which the last check would find.
    agents.set_agent_defaults(AgentDefaults{"codex", std::nullopt, "bypass"});

    // Covers new and existing threads, since an entry could go wrong by creating a row or by
    // changing one.
    const std::vector<std::pair<const char*, std::function<void()>>> entries = {
        {"channel turn, new thread",
         [&] {
             agents.agent_turn({"I", std::nullopt, std::nullopt, "Hi", channel.id, storage_id, std::nullopt});
         }},
        {"channel turn, existing thread",
         [&] {
             agents.agent_turn({"I", thread, std::nullopt, "Hi", channel.id, storage_id, std::nullopt});
         }},
        {"task run, new thread",
         [&] {
             agents.agent_turn_task({"run-1", {}, {}, std::nullopt, "Go", "ask", "T"}, storage_id, home);
         }},
        {"task run, existing thread",
         [&] {
             agents.agent_turn_task({"run-1", {}, {}, thread, "Go", "ask", "T"}, storage_id, home);
         }},
        {"personal task run",
         [&] {
             agents.agent_turn_task_copelko({"run-2", {}, {}, thread, "Go", "ask", "T"}, workspace_id);
         }},
        {"meeting note",
         [&] {
             agents.agent_turn_meeting(storage_id, "Meeting notes \u00b7 Standup", "Write", "Standup.md");
         }},
    };
    for (const auto& [name, entry] : entries) {
        // Adds the entry's name to each failure reported in this round of the loop.
        SCOPED_TRACE(name);
        try {
            entry();
            // Reached only if the entry did not throw. Only Error is caught below, so another
            // exception type fails the test as well.
            ADD_FAILURE() << "the entry went through";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), NO_ENGINE);
        }
    }
    // The one thread is the one this test created itself, so no entry left a new one behind.
    EXPECT_EQ(threads_count(), "1");
    EXPECT_EQ(get_thread(pool, thread).to_json().dump(), before);
    EXPECT_EQ(scalar("select count(*) from agent_events"), "0");
    EXPECT_EQ(mcp_native::mode_override(thread), std::nullopt);
}

TEST_F(EntriesTest, MeetingNotesGetANewConfinedThreadInTheProjectsFolderFromAPlainThread) {
    // The first notes turn completes; the second is cut short after an error.
    engine = std::make_shared<TurnPlayer>(std::vector<std::vector<AgentEvent>>{
        {turn_started("t1"), agent_message("t1", "Written."), turn_completed("t1")},
        {turn_started("t2"), AgentEvent{event::Error{"cut short", std::string("t2")}},
         AgentEvent{event::TurnCompleted{"t2", "interrupted", std::nullopt}}}});
    AgentManager& agents = wired_manager(engine);
    const std::filesystem::path outside = root / "outside";
    // A project whose files live in a folder of their own, outside the one the shared project
    // uses; the second note has to land there.
    const std::string referenced = scalar(
        R"(insert into projects (workspace_id, name, slug, mode, root_path) values ($1, 'Outside', 'outside', 'referenced', $2) returning id)",
        {db::param(workspace_id), db::param(outside.string())});

    struct Run {
        std::string thread;
        std::optional<TurnOutcome> before;
        std::optional<TurnOutcome> settled;
    };
    const auto write_notes = [&](const std::string& project_id, const std::string& prompt) {
        Run run;
        // The notes writer works on its own thread, outside the runtime's workers.
        std::thread writer([&] {
            run.thread = agents.agent_turn_meeting(project_id, "Meeting notes \u00b7 Standup", prompt,
                                                   "Meetings/Standup.md");
            // A thread id that does not exist has no outcome and must not raise an error.
            run.before = turn_outcome(pool, "01JENTRIESNOSUCHTHREAD0000");
            // Waits until the turn has an outcome. If it never gets one, `settled` stays empty and
            // the test's own ASSERT reports it, so the result of the wait is not needed.
            eventually([&] { return turn_outcome(pool, run.thread).has_value(); });
            run.settled = turn_outcome(pool, run.thread);
            // Neither a finished thread nor an unknown one may make interrupt() throw: an
            // exception that left this plain thread would end the whole test program.
            agents.interrupt(run.thread);
            agents.interrupt("01JENTRIESNOSUCHTHREAD0000");
        });
        // The writer fills `run` by reference, so it has to be finished before the struct is
        // returned.
        writer.join();
        return run;
    };

    const Run first = write_notes(storage_id, "Write the notes to Standup.md");
    EXPECT_EQ(first.before, std::nullopt);
    ASSERT_TRUE(first.settled);
    EXPECT_EQ(first.settled->status, "completed");
    EXPECT_EQ(first.settled->message, std::nullopt);
    AgentThreadRow row = get_thread(pool, first.thread);
    // The caller gave no mode, so this one is set by the entry itself, together with the
    // confinement and the sandbox checked below.
    EXPECT_EQ(row.permission_mode, "autoAccept");
    EXPECT_EQ(row.title, "Meeting notes \u00b7 Standup");
    EXPECT_EQ(row.project_id, storage_id);
    EXPECT_EQ(engine->options().at(0).cwd, storage_folder);
    EXPECT_THAT(engine->options().at(0).developer_instructions,
                testing::StartsWith(developer_instructions("Shared", storage_folder) + "\n\n## "));
    EXPECT_EQ(engine->options().at(0).model, std::nullopt);
    EXPECT_EQ(engine->options().at(0).permission_mode, PermissionMode::AutoAccept);
    EXPECT_TRUE(engine->options().at(0).confined);
    EXPECT_TRUE(engine->options().at(0).sandboxed);
    // The turn may change its note and nothing else without a card.
    EXPECT_THAT(engine->options().at(0).write_scope,
                ElementsAre(read_scope::normalize(storage_folder / "Meetings" / "Standup.md")));
    // The prompt is part of the visible transcript, stored and shown first.
    EXPECT_THAT(stored_kinds(first.thread), ElementsAre("userMessage", "itemCompleted", "turnCompleted"));
    EXPECT_EQ(list_events(pool, first.thread).at(0).payload.at("hidden"), false);
    // In these traces the # follows the events that are also stored, so the prompt was both kept
    // and shown.
    EXPECT_EQ(shell.trace(first.thread).at(0), "userMessage#");
    // The note's one turn done, its engine goes; the interrupt after it finds no session.
    ASSERT_TRUE(eventually([&] { return engine->commands().size() == 2; }));
    EXPECT_EQ(engine->commands(), (std::vector<std::string>{"Write the notes to Standup.md", "shutdown"}));

    // A referenced project's note is written in its own folder, always in a new thread.
    const Run second = write_notes(referenced, "Again");
    EXPECT_NE(second.thread, first.thread);
    ASSERT_TRUE(second.settled);
    EXPECT_EQ(second.settled->status, "interrupted");
    // The completion event carries no message. The text comes from the error event sent earlier in
    // the same turn.
    EXPECT_EQ(second.settled->message, "cut short");
    // A second set of options means a second session, and the next lines read it by index.
    ASSERT_EQ(engine->options().size(), 2u);
    EXPECT_EQ(engine->options().at(1).cwd, outside);
    EXPECT_THAT(engine->options().at(1).developer_instructions,
                testing::StartsWith(developer_instructions("Outside", outside) + "\n\n## "));
    EXPECT_EQ(get_thread(pool, second.thread).permission_mode, "autoAccept");
    EXPECT_THAT(engine->options().at(1).write_scope,
                ElementsAre(read_scope::normalize(outside / "Meetings" / "Standup.md")));
}

TEST_F(EntriesTest, ARestartedTaskRunKeepsItsNewSessionWhileTheOldOneIsStillEnding) {
    engine = std::make_shared<TurnPlayer>(std::vector<std::vector<AgentEvent>>{
        {turn_started("t1")}, {turn_started("t2"), approval_requested("t2", "card-2")}});
    // The first script only starts its turn, so run-1 is still open when the thread is restarted;
    // the second raises a card and waits for a decision.
    AgentManager& agents = wired_manager(engine);
    const std::string thread = agents.agent_turn_task(
        {"run-1", {}, {}, std::nullopt, "First", "ask", "Daily"}, storage_id, std::nullopt);
    ASSERT_TRUE(eventually([&] { return engine->commands().size() == 1; }));
    // The old session's turn has reached its pump, so none of its events comes after the new
    // session's.
    ASSERT_TRUE(eventually([&] { return get_thread(pool, thread).status == "running"; }));

    // The old engine takes its time to exit: its end reaches its pump only after the new
    // session has raised a card.
    engine->hold_end_of_session(1);
    // Starts session 2 while session 1 has had its Shutdown but cannot return. The thread's status
    // below can therefore come only from the new session's card.
    agents.agent_turn_task({"run-2", {}, {}, thread, "Second", "ask", "Daily"}, storage_id, std::nullopt);
    ASSERT_TRUE(eventually([&] { return get_thread(pool, thread).status == "waiting_approval"; }));
    // Only now does the old session end, with a newer session registered for the same thread.
    engine->release();
    ASSERT_TRUE(eventually([&] { return world.cloud.http().count("POST", "/task-runs/run-1/finish") == 1; }));

    // The old pump closed its own run and nothing of the new session's.
    const json::Json finish =
        json::parse_strict(world.cloud.http().requests("POST", "/task-runs/run-1/finish")[0].body);
    // Run-1's turn never completed, so the end of its session is reported as a failure.
    EXPECT_EQ(finish["status"], "failed");
    EXPECT_EQ(finish["error"], "agent session ended");
    // A pump that looked the run up on the thread's row when its session ended would find run-2
    // there and close the wrong one.
    EXPECT_EQ(world.cloud.http().count("POST", "/task-runs/run-2/finish"), 0u);
    EXPECT_EQ(agents.live_thread_ids(), std::vector<std::string>{thread});
    {
        // Pumps on other threads use the same map, so the lock is held while the entry is read.
        // The serial of 2 shows that the late end of session 1 did not remove or replace the newer
        // entry.
        std::lock_guard guard(agents.sessions()->lock);
        EXPECT_EQ(agents.sessions()->sessions.at(thread).serial, 2u);
    }
    EXPECT_EQ(get_thread(pool, thread).status, "waiting_approval");
    // Two prompts and the card. A fourth event here would mean that the old pump had closed the
    // new session's card.
    EXPECT_THAT(stored_kinds(thread), ElementsAre("userMessage", "userMessage", "approvalRequested"));

    // The new session still takes commands; its own end closes the card.
    agents.interrupt(thread);
    ASSERT_TRUE(eventually([&] { return engine->commands().back() == "interrupt"; }));
    agents.shutdown_thread(thread);
    ASSERT_TRUE(eventually([&] { return get_thread(pool, thread).status == "idle"; }));
    // The fourth event is the card's resolution, which the session's own end writes as a cancel.
    ASSERT_TRUE(eventually([&] { return stored_kinds(thread).size() == 4; }));
    EXPECT_EQ(list_events(pool, thread).back().payload.at("decision"), "cancel");
}

TEST_F(EntriesTest, AChannelThreadRepliesInTheChannelThroughThePumpAndItsSinks) {
    // Two messages in the first turn show that a reply is replaced and not added to: "draft" must
    // give way to "final" in the same channel message.
    engine = std::make_shared<TurnPlayer>(std::vector<std::vector<AgentEvent>>{
        {turn_started("t1"), text_delta("t1", "dra"), agent_message("t1", "draft"),
         agent_message("t1", "final"), turn_completed("t1")},
        {turn_started("t2"), agent_message("t2", "second answer"), turn_completed("t2")}});
    AgentManager& agents = wired_manager(engine);
    const std::string home = home_project("Home");
    const LocalChannel channel = local_channel(home);
    ChannelTurn turn{"I",        std::nullopt, std::nullopt,           "Please help",
                     channel.id, storage_id,   channel.root_message_id};

    const std::string thread = agents.agent_turn(turn);
    // The first turn makes seven entries in the trace, the last of them the return to idle, so the
    // reply is settled by then. The second turn has no delta and one message, which adds five and
    // gives twelve.
    ASSERT_TRUE(eventually([&] { return shell.trace(thread).size() == 7; }));
    // The root message holds number 5, so the first reply takes 6.
    EXPECT_THAT(replies(channel.id), ElementsAre("6 done [final]"));
    turn.thread_id = thread;
    turn.text = "And now?";
    agents.agent_turn(turn);
    ASSERT_TRUE(eventually([&] { return shell.trace(thread).size() == 12; }));

    // Each turn gets its own reply, showing its last message, under the root.
    EXPECT_THAT(replies(channel.id), ElementsAre("6 done [final]", "7 done [second answer]"));
    // The root counts two replies and remembers 7 as the latest number; the channel's own sequence
    // has to agree with it.
    EXPECT_EQ(scalar("select reply_count || ' ' || thread_last_seq from messages where id = $1",
                     {db::param(channel.root_message_id)}),
              "2 7");
    EXPECT_EQ(scalar("select seq from channels where id = $1", {db::param(channel.id)}), "7");
    // Everything streamed, nothing stored.
    EXPECT_THAT(shell.trace(thread),
                ElementsAre("turnStarted", "threadStatus:running", "textDelta", "itemCompleted",
                            "itemCompleted", "turnCompleted", "threadStatus:idle", "turnStarted",
                            "threadStatus:running", "itemCompleted", "turnCompleted", "threadStatus:idle"));
    EXPECT_TRUE(stored_kinds(thread).empty());
    EXPECT_EQ(engine->commands(), (std::vector<std::string>{"Please help", "And now?"}));
    for (const test::RecordedRequest& request : world.cloud.http().requests()) {
        // With a start position of 0, rfind can match only at the beginning, so this is a test for
        // a prefix. The channel is local and the thread has no task run, so neither kind of
        // request may appear.
        EXPECT_EQ(request.path.rfind("/task-runs/", 0), std::string::npos) << request.path;
        EXPECT_EQ(request.path.rfind("/channels/", 0), std::string::npos) << request.path;
    }
}

// A message handed to a task's thread while its run's turn is under way waits in the session's
// queue: the engine stays for it, and goes once nothing more is waiting.
TEST_F(EntriesTest, AMessageHandedDuringARunKeepsItsEngineUntilItsTurnIsDone) {
    // The first script leaves t1 open, so the second message arrives in the middle of a turn. Its
    // script then completes t1 and plays all of t2, which gives the session two completions, with
    // a message still waiting at the first.
    engine = std::make_shared<TurnPlayer>(std::vector<std::vector<AgentEvent>>{
        {turn_started("t1")}, {turn_completed("t1"), turn_started("t2"), turn_completed("t2")}});
    AgentManager& agents = wired_manager(engine);
    const std::string thread = agents.agent_turn_task(
        {"run-8", {}, {}, std::nullopt, "Tidy the inbox", "ask", "Inbox"}, storage_id, std::nullopt);
    // Sent any earlier, the message might come before the run's turn is seen as under way.
    ASSERT_TRUE(eventually([&] { return get_thread(pool, thread).status == "running"; }));
    agents.send_turn(thread, "And then?", {}, std::nullopt, Hidden::No);
    // The third command is the shutdown. Its place after "And then?" shows that the engine was not
    // let go before the waiting message had been handed over.
    ASSERT_TRUE(eventually([&] { return engine->commands().size() == 3; }));
    EXPECT_EQ(engine->commands(), (std::vector<std::string>{"Tidy the inbox", "And then?", "shutdown"}));
    EXPECT_TRUE(eventually([&] { return agents.live_thread_ids().empty(); }));
}

TEST_F(EntriesTest, ATaskRunStreamsAndFinishesThroughThePumpAndItsSinks) {
    // Goes out with the turn's completion and is looked for at the end in the usage outbox.
    TokenUsage usage;
    usage.input_tokens = 12;
    usage.output_tokens = 3;
    usage.model = "gpt-5";
    engine = std::make_shared<TurnPlayer>(std::vector<std::vector<AgentEvent>>{
        {turn_started("t1"), text_delta("t1", "Sor"), agent_message("t1", "Sorted. "),
         agent_message("t1", "Done."), turn_completed("t1", usage)}});
    AgentManager& agents = wired_manager(engine);
    const std::string home = home_project("Home");
    const std::string thread = agents.agent_turn_task(
        {"run-7", {}, {}, std::nullopt, "Tidy the inbox", "ask", "Inbox"}, storage_id, home);
    // The finish request and the last entry of the trace are separate effects, so both are waited
    // for before anything is checked.
    ASSERT_TRUE(eventually([&] { return world.cloud.http().count("POST", "/task-runs/run-7/finish") == 1; }));
    ASSERT_TRUE(eventually([&] { return shell.trace(thread).size() == 8; }));

    // The prompt is stored first and never shown; the run's events are stored and shown in the
    // engine's order, and the session's end follows the turn's.
    EXPECT_THAT(stored_kinds(thread),
                ElementsAre("userMessage", "itemCompleted", "itemCompleted", "turnCompleted"));
    // The first idle comes with the end of the turn and the second with the end of the session.
    EXPECT_THAT(shell.trace(thread),
                ElementsAre("turnStarted", "threadStatus:running", "textDelta", "itemCompleted#",
                            "itemCompleted#", "turnCompleted#", "threadStatus:idle", "threadStatus:idle"));
    // The run is one turn: its engine goes once the turn is done.
    EXPECT_EQ(engine->commands(), (std::vector<std::string>{"Tidy the inbox", "shutdown"}));

    // Two deltas with the reply so far, then the finish, in that order.
    std::vector<std::string> calls;
    for (const test::RecordedRequest& request : world.cloud.http().requests()) {
        // Keeps only the requests about task runs, so other calls to the service do not disturb
        // the order checked below.
        if (request.path.rfind("/task-runs/", 0) == 0) calls.push_back(request.method + " " + request.path);
    }
    EXPECT_THAT(calls, ElementsAre("POST /task-runs/run-7/delta", "POST /task-runs/run-7/delta",
                                   "POST /task-runs/run-7/finish"));
    const std::vector<test::RecordedRequest> deltas =
        world.cloud.http().requests("POST", "/task-runs/run-7/delta");
    // A delta carries the whole reply so far and not just the new piece: "Sorted. " and then
    // "Sorted. Done.". The streamed fragment "Sor" causes no request of its own.
    EXPECT_EQ(json::parse_strict(deltas[0].body)["result"], "Sorted. ");
    EXPECT_EQ(json::parse_strict(deltas[1].body)["result"], "Sorted. Done.");
    const json::Json finish =
        json::parse_strict(world.cloud.http().requests("POST", "/task-runs/run-7/finish")[0].body);
    EXPECT_EQ(finish["status"], "done");
    EXPECT_EQ(finish["result"], "Sorted. Done.");
    // The transcript is what the pump saw; the stored prompt never passed through it.
    ASSERT_EQ(finish["transcript"].size(), 3u);
    // The three entries are the two messages and the completion, so the turn's start and the
    // streamed fragment are not part of the transcript.
    EXPECT_EQ(finish["transcript"][2]["kind"], "turnCompleted");
    // One row joined into text: the surface is "task", the turn is t1 and the 12 is the input
    // token count set above.
    EXPECT_EQ(scalar("select surface || ' ' || turn_id || ' ' || input_tokens from agent_usage_outbox"),
              "task t1 12");
    EXPECT_EQ(get_thread(pool, thread).status, "idle");
}

}  // namespace entries_test
}  // namespace pelko::agent
