/*
 * Runs AgentManager against scripted FakeDriver engines and checks how a thread gets its engine,
 * model and mode, which first turn is stored, and when a session opens, is reused or ends. A test
 * asks the AgentWorld fixture for a manager over the engines it wants installed, calls it, then
 * compares the agent_threads rows, the stored events and what the engines received. Engines run
 * apart from the test thread, so anything read from them is awaited with eventually first. Refused
 * starts are compared by their exact message and must leave no row or live session behind.
 */
#include "agent/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent_world.hpp"
#include "formats/wiki.hpp"

namespace pelko::agent {
namespace {

using test::AgentWorld;
using test::eventually;
using test::FakeDriver;

// Gives null for a command that is not a turn. The pointer aims into the command passed in, so it
// is good only while that command lives, and callers that dereference it at once must know they
// hold a turn.
const std::string* turn_text(const SessionCommand& command) {
    const auto* turn = std::get_if<command::Turn>(&command);
    return turn != nullptr ? &turn->text : nullptr;
}

class ManagerTest : public AgentWorld {};

// Each row gets its own home project, engines and manager, so command counts start at zero and the
// project config of one row cannot leak into the next.
TEST_F(ManagerTest, StartFollowsComposerThenProjectAgentThenDefaultsThenInstalledEngines) {
    struct Case {
        const char* name;
        bool codex_installed;
        bool claude_installed;
        // What the user picked for this start. It outranks the project agent, which outranks the
        // defaults.
        StartChoices composer;
        std::optional<ProjectAgentDefaults> config;
        AgentDefaults defaults;
        SetupBrief::Kind brief;
        // Either the failure or what the thread gets.
        std::optional<std::string> error;
        // Left empty, like the mode, in rows that expect an error, where it is not read.
        std::string driver;
        // Empty means the engine is started without a model, not that the check is skipped.
        std::optional<std::string> model;
        std::string mode;
    };
    // The braces hide a difference in order: StartChoices is model, driver, mode, effort, while
    // the two defaults types are driver, model, mode. Values fall through one by one: with only
    // Codex installed, the composer's "sonnet" does not fit the codex driver, so the model comes
    // from the project agent's "gpt-5-codex" and the mode, set nowhere, ends as "ask". A
    // configured engine that is missing is passed over, but one asked for in the composer is an
    // error.
    const Case cases[] = {
        {"nothing chosen", true, true, {}, {}, {}, SetupBrief::Kind::None, {}, "codex", {}, "ask"},
        {"composer wins",
         true,
         true,
         {"opus", "claudeCode", "plan", "high"},
         ProjectAgentDefaults{"codex", "gpt-5", "bypass"},
         AgentDefaults{"codex", "gpt-5", "autoAccept"},
         SetupBrief::Kind::None,
         {},
         "claudeCode",
         "opus",
         "plan"},
        {"project agent before defaults",
         true,
         true,
         {},
         ProjectAgentDefaults{"claudeCode", "haiku", "bypass"},
         AgentDefaults{"codex", "gpt-5", "autoAccept"},
         SetupBrief::Kind::None,
         {},
         "claudeCode",
         "haiku",
         "bypass"},
        {"defaults",
         true,
         true,
         {},
         {},
         AgentDefaults{"claudeCode", "sonnet", "autoAccept"},
         SetupBrief::Kind::None,
         {},
         "claudeCode",
         "sonnet",
         "autoAccept"},
        {"claude model on codex is dropped",
         true,
         false,
         {"sonnet", {}, {}, {}},
         ProjectAgentDefaults{{}, "gpt-5-codex", {}},
         {},
         SetupBrief::Kind::None,
         {},
         "codex",
         "gpt-5-codex",
         "ask"},
        {"configured engines not installed fall back",
         false,
         true,
         {},
         ProjectAgentDefaults{"codex", {}, {}},
         AgentDefaults{"unknown", {}, {}},
         SetupBrief::Kind::None,
         {},
         "claudeCode",
         {},
         "ask"},
        {"launch always auto-accepts",
         true,
         false,
         {{}, {}, "ask", {}},
         {},
         AgentDefaults{{}, {}, "plan"},
         SetupBrief::Kind::Launch,
         {},
         "codex",
         {},
         "autoAccept"},
        {"requested engine not installed",
         true,
         false,
         {{}, "claudeCode", {}, {}},
         {},
         {},
         SetupBrief::Kind::None,
         "claude binary not found \u2014 install Claude Code to use this engine",
         "",
         {},
         ""},
        {"no engine",
         false,
         false,
         {},
         {},
         {},
         SetupBrief::Kind::None,
         "no agent engine installed \u2014 install Codex or Claude Code",
         "",
         {},
         ""},
    };
    for (const Case& c : cases) {
        // Puts the row's name into each failure message, as the checks below are shared by all
        // rows.
        SCOPED_TRACE(c.name);
        const std::string home = home_project("Plan");
        auto codex_engine = idle_engine();
        auto claude_engine = idle_engine();
        // An engine passed as nullopt counts as not installed.
        AgentManager& agents =
            manager(c.codex_installed ? std::optional(codex(codex_engine)) : std::nullopt,
                    c.claude_installed ? std::optional(claude(claude_engine)) : std::nullopt);
        // The lookup holds copies of the config and the id, so it does not depend on the loop's
        // variables if it is called later.
        agents.set_project_agent_config(
            [config = c.config, home](const db::Pool&,
                                      const std::string& asked) -> std::optional<ProjectAgentDefaults> {
                // The lookup must be asked with the home project's id, not with the id of the
                // storage project that the thread row also carries.
                EXPECT_EQ(asked, home);
                return config;
            });
        agents.set_agent_defaults(c.defaults);

        // Only the launch brief has a text of its own here; the others pass an empty one.
        const SetupBrief brief{c.brief, c.brief == SetupBrief::Kind::Launch ? "grow" : ""};
        if (c.error) {
            try {
                agents.start_thread(brief, "hello", {}, std::nullopt, home, c.composer);
                ADD_FAILURE() << "the start went through";
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), *c.error);
            }
            // A refused start must not leave a thread row. The count is limited to this row's home
            // project because earlier rows have stored threads of their own. scalar gives text,
            // hence "0" in quotes.
            EXPECT_EQ(
                scalar("select count(*) from agent_threads where home_project_id = $1", {db::param(home)}),
                "0");
            continue;
        }
        const AgentThreadRow thread = agents.start_thread(brief, "hello", {}, std::nullopt, home, c.composer);
        EXPECT_EQ(thread.driver, c.driver);
        EXPECT_EQ(thread.permission_mode, c.mode);
        // Read back from the database as well, so that the returned row and the stored one are
        // known to agree.
        EXPECT_EQ(get_thread(pool, thread.id).permission_mode, c.mode);
        // A thread carries two ids: project_id names the storage project and home_project_id the
        // one the start was given.
        EXPECT_EQ(thread.project_id, storage_id);
        EXPECT_EQ(thread.home_project_id, home);
        // Effort has no fallback in this table: it is "high" in the composer row and empty in the
        // others.
        EXPECT_EQ(thread.reasoning_effort, c.composer.reasoning_effort);
        const auto& engine = c.driver == "codex" ? codex_engine : claude_engine;
        // The first turn reaches the engine later than start_thread returns. Once it has arrived
        // the session is open, so options() can be dereferenced below.
        ASSERT_TRUE(eventually([&] { return engine->commands().size() == 1; }));
        EXPECT_EQ(engine->options()->model, c.model);
        EXPECT_EQ(is_launch_thread(thread.id), c.brief == SetupBrief::Kind::Launch);
        // Ends this row's session before the next row sets up its own manager.
        agents.shutdown_thread(thread.id);
    }
}

// For a brief, the manager writes the first message itself and marks it hidden; the caller's text
// is empty. A plain start keeps the caller's text and stays visible.
TEST_F(ManagerTest, BriefsAreHiddenFirstTurnsWithTheirTitles) {
    const std::string home = home_project("Q3 Plan!");
    auto engine = idle_engine();
    AgentManager& agents = manager(codex(engine));

    const AgentThreadRow onboarding = agents.start_thread(SetupBrief{SetupBrief::Kind::Onboarding, ""}, "",
                                                          {}, std::nullopt, home, StartChoices{});
    const AgentThreadRow setup = agents.start_thread(SetupBrief{SetupBrief::Kind::TemplateSetup, "Agency OS"},
                                                     "", {}, std::nullopt, home, StartChoices{});
    // The braces check that the challenge is put into the brief as it stands and is not taken for
    // a placeholder.
    const AgentThreadRow launch = agents.start_thread(SetupBrief{SetupBrief::Kind::Launch, "Win {big} deals"},
                                                      "", {}, std::nullopt, home, StartChoices{});
    // A text of blanks gives no title, so the thread falls back to "New session", yet the text
    // itself must be stored untrimmed.
    const AgentThreadRow plain = agents.start_thread(SetupBrief{}, "  \n", {"data:image/png;base64,AA=="},
                                                     "on screen", home, StartChoices{});
    EXPECT_EQ(onboarding.title, "Project setup");
    EXPECT_EQ(setup.title, "Project setup");
    EXPECT_EQ(launch.title, "Project launch");
    EXPECT_EQ(plain.title, "New session");

    // at(0) throws when nothing was stored, which fails the test instead of reading past the end.
    // The lambda returns a copy of the payload, so it outlives the list it came from.
    const auto first_message = [&](const std::string& thread_id) {
        return list_events(pool, thread_id).at(0).payload;
    };
    const std::string onboarding_text = first_message(onboarding.id).at("text");
    EXPECT_THAT(
        onboarding_text,
        testing::StartsWith("You are being set up as the agent for the project \"Q3 Plan!\". This is your "
                            "first run. Be proactive and genuinely useful \u2014 don't just ask the user to "
                            "do your work.\n\nDo this, roughly in order:\n1. Investigate FIRST."));
    // The brief has to spell out the home project's id because the engine passes it back as a tool
    // argument; the name alone, "Q3 Plan!", appears in the opening line.
    EXPECT_THAT(onboarding_text,
                testing::HasSubstr("`set_identity` tool (home_project_id \"" + home + "\")"));
    EXPECT_THAT(
        onboarding_text,
        testing::EndsWith("\n\nKeep it conversational and concrete. Start now: do your investigation, then "
                          "your introduction and first questions."));
    EXPECT_EQ(first_message(onboarding.id).at("hidden"), true);

    // The template's name comes from the second field of the brief, not from the home project.
    const std::string setup_text = first_message(setup.id).at("text");
    EXPECT_THAT(setup_text,
                testing::StartsWith("This project was just created from the \"Agency OS\" marketplace "
                                    "template, and this is the user's first moment in it."));
    EXPECT_THAT(setup_text,
                testing::EndsWith("\n\nDo NOT rebuild or restructure anything the template shipped; "
                                  "personalize it."));

    const std::string launch_text = first_message(launch.id).at("text");
    // The challenge stands alone between triple quotes, which keeps the user's words apart from
    // the instructions around them.
    EXPECT_THAT(launch_text,
                testing::HasSubstr("\n\nTHE CHALLENGE:\n\"\"\"\nWin {big} deals\n\"\"\"\n\nTHE ONE RULE:"));
    EXPECT_THAT(launch_text, testing::HasSubstr("`set_identity` tool (home_project_id \"" + home + "\")"));
    EXPECT_THAT(launch_text, testing::HasSubstr("`project_rename` tool (home_project_id \"" + home + "\")"));
    EXPECT_THAT(
        launch_text,
        testing::EndsWith("\n\nInfer aggressively; never block on missing detail. Generic placeholders are "
                          "failure."));
    EXPECT_TRUE(is_launch_thread(launch.id));
    // Setup is a brief too, so this shows that the launch mark depends on the kind and not on the
    // turn being hidden.
    EXPECT_FALSE(is_launch_thread(setup.id));

    EXPECT_EQ(first_message(plain.id).at("hidden"), false);
    EXPECT_EQ(first_message(plain.id).at("text"), "  \n");
    // The engine gets each first turn as stored, with the plain start's images and context.
    ASSERT_TRUE(eventually([&] { return engine->commands().size() == 4; }));
    // All four sessions record into the one FakeDriver, and the order between sessions is not
    // fixed. The texts are therefore compared unordered, and the plain turn is found by its text.
    const auto commands = engine->commands();
    std::vector<std::string> texts;
    for (const SessionCommand& command : commands) texts.push_back(*turn_text(command));
    EXPECT_THAT(texts, testing::UnorderedElementsAre(onboarding_text, setup_text, launch_text, "  \n"));
    for (const SessionCommand& command : commands) {
        // std::get throws if the command is anything but a turn.
        const auto& turn = std::get<command::Turn>(command);
        if (turn.text == "  \n") {
            EXPECT_EQ(turn.context, "on screen");
            EXPECT_EQ(turn.images.size(), 1u);
        } else {
            EXPECT_EQ(turn.context, std::nullopt);
            EXPECT_TRUE(turn.images.empty());
        }
    }
}

// Both starts must fail before a thread is written: one names a home project that does not exist,
// the other a home project that has no storage bound to it.
TEST_F(ManagerTest, AStartNeedsTheHomeProjectAndItsStorage) {
    AgentManager& agents = manager(codex(idle_engine()));
    const std::string unbound = unbound_home_project("Later");
    const struct {
        std::string home;
        SetupBrief brief;
        std::string error;
    } cases[] = {
        {"6f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01", SetupBrief{SetupBrief::Kind::Onboarding, ""},
         "home project not found: 6f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01"},
        {unbound, SetupBrief{},
         "This project's storage space is not ready. Tavlin could not finish setting it up. Try again in a "
         "moment. (auth: no session)"},
    };
    for (const auto& c : cases) {
        try {
            agents.start_thread(c.brief, "hi", {}, std::nullopt, c.home, StartChoices{});
            ADD_FAILURE() << "started";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
    // Counts the whole table, which works because no start in this test succeeds.
    EXPECT_EQ(scalar("select count(*) from agent_threads"), "0");
}

TEST_F(ManagerTest, ATurnToAnEndedSessionStartsANewOne) {
    // Each session takes one turn and then crashes.
    auto engine = std::make_shared<FakeDriver>(
        std::vector<FakeDriver::Step>{FakeDriver::await_command(), FakeDriver::fail("engine crashed")});
    AgentManager& agents = manager(codex(engine));
    const std::string thread = project_thread("01JTURNSTHREAD000000000000", home_project("Home"));

    // No session was opened beforehand: send_turn starts one when the thread has none.
    agents.send_turn(thread, "one", {}, std::nullopt, Hidden::No);
    // The second turn may be sent only when the crashed session has left the live list, or it
    // could go to that session instead of a new one. The row checks below have no wait of their
    // own, so they rely on the status being written by then.
    ASSERT_TRUE(eventually([&] { return agents.live_thread_ids().empty(); }));
    EXPECT_EQ(get_thread(pool, thread).status, "error");
    EXPECT_EQ(get_thread(pool, thread).last_error, "engine crashed");

    agents.send_turn(thread, "two", {}, std::nullopt, Hidden::No);
    // The engine counts commands over all its sessions: one turn from the crashed session and one
    // from the new one make 2.
    ASSERT_TRUE(eventually([&] { return engine->commands().size() == 2; }));
    EXPECT_EQ(engine->sessions(), 2);
    EXPECT_EQ(*turn_text(engine->commands()[1]), "two");
    // The crash does not lose the first message; both turns stay in the thread's history.
    EXPECT_THAT(stored_kinds(thread), testing::Contains("userMessage").Times(2));
}

TEST_F(ManagerTest, ConcurrentStartsOfOneThreadGiveOneSession) {
    auto engine = idle_engine();
    AgentManager& agents = manager(codex(engine));
    const std::string thread = project_thread("01JCONCURRENT0000000000000", std::nullopt);
    std::vector<std::thread> callers;
    for (int index = 0; index < 8; ++index) {
        // The callers borrow the manager and the id by reference, which holds because they are
        // joined before either goes out of scope.
        callers.emplace_back([&] { agents.ensure_session(thread, std::nullopt, std::nullopt); });
    }
    for (std::thread& caller : callers) caller.join();
    // A new session takes the next serial, so 1 after eight calls means that seven callers found
    // the first one's entry instead of replacing it.
    EXPECT_EQ(agents.sessions()->last_serial, 1u);
    EXPECT_EQ(agents.live_thread_ids(), std::vector<std::string>{thread});
    // The engine's side starts later than the registration, so this count is awaited while the two
    // checks above are not.
    ASSERT_TRUE(eventually([&] { return engine->sessions() == 1; }));
}

TEST_F(ManagerTest, SessionStartBuildsTheOptionsFromTheThreadRow) {
    auto engine = idle_engine();
    AgentManager& agents = manager(codex(engine));
    const std::string home = home_project("Launch Plan");
    const std::string thread = project_thread("01JOPTIONS0000000000000000", home);
    // "Plan" differs from the mode word "plan" only in its capital letter, which is enough for it
    // not to match.
    exec("update agent_threads set permission_mode = 'Plan', reasoning_effort = 'high' where id = $1",
         {db::param(thread)});
    agents.ensure_session(thread, "gpt-5", std::nullopt);
    ASSERT_TRUE(eventually([&] { return engine->options().has_value(); }));
    // A copy, because the second session below records new options in the same engine.
    SessionOptions options = *engine->options();
    // The working folder is the slug of the home project's name under the storage folder: "Launch
    // Plan" gives launch-plan. The session start also creates it.
    EXPECT_EQ(options.cwd, storage_folder / "launch-plan");
    EXPECT_TRUE(std::filesystem::is_directory(options.cwd));
    EXPECT_TRUE(options.read_scope.restricted);
    // The roots hold resolved paths, so the expected one is made canonical too; a symlink in the
    // temporary path would otherwise make them differ.
    EXPECT_THAT(options.read_scope.roots, testing::Contains(std::filesystem::canonical(options.cwd)));
    EXPECT_EQ(options.native_skills_root, storage_folder);
    EXPECT_EQ(options.workspace_id, workspace_id);
    EXPECT_EQ(options.model, "gpt-5");
    EXPECT_EQ(options.reasoning_effort, "high");
    // Only the exact words choose a mode.
    EXPECT_EQ(options.permission_mode, PermissionMode::Ask);
    // The instructions begin with the base text for this folder, and further sections follow, each
    // check matching only the start or a part so that added sections do not break it.
    EXPECT_THAT(options.developer_instructions,
                testing::StartsWith(developer_instructions("Shared", options.cwd) + "\n\n## "));
    EXPECT_THAT(options.developer_instructions, testing::StartsWith("# Working in this Tavlin project\n"));
    // The project named here is the storage project "Shared", although the working folder comes
    // from the home project "Launch Plan".
    EXPECT_THAT(
        options.developer_instructions,
        testing::HasSubstr("\n\n## This session\n\nYou are embedded in the Tavlin desktop app. The project "
                           "\"Shared\" is open; its root is `" +
                           options.cwd.string() + "` (your working directory)."));
    agents.shutdown_thread(thread);
    // ensure_session keeps a session that is still live, so without this wait the changes to the
    // row below might never reach the engine.
    ASSERT_TRUE(eventually([&] { return agents.live_thread_ids().empty(); }));

    // A resumed conversation keeps its model; an override replaces the instructions; a home
    // project whose name makes no slug keeps one folder from session to session.
    exec(
        "update agent_threads set external_thread_id = 'engine-1', permission_mode = 'autoAccept' where id = "
        "$1",
        {db::param(thread)});
    exec("update home_projects set name = '!!!' where id = $1", {db::param(home)});
    // Passes the same model as before, so the empty model below is due to the stored external
    // thread id and not to the argument.
    agents.ensure_session(thread, "gpt-5", "Only this.");
    // Waits for the session count, since options() already has a value from the first session.
    ASSERT_TRUE(eventually([&] { return engine->sessions() == 2; }));
    options = *engine->options();
    EXPECT_EQ(options.model, std::nullopt);
    EXPECT_EQ(options.external_thread_id, "engine-1");
    EXPECT_EQ(options.permission_mode, PermissionMode::AutoAccept);
    // The override takes the place of the base text only; the sections after it are still added.
    EXPECT_THAT(options.developer_instructions, testing::StartsWith("Only this.\n\n## Durable apps"));
    // "!!!" leaves nothing to make a slug from, so the folder comes from the project's uid, which
    // does not change when the project is renamed.
    const std::string uid = scalar("select project_uid from home_projects where id = $1", {db::param(home)});
    EXPECT_EQ(options.cwd, storage_folder / wiki::slugify(uid));
}

TEST_F(ManagerTest, SessionStartFailuresRegisterNothing) {
    AgentManager& agents = manager(codex(idle_engine()));
    // Driver names are matched with their case: "Codex" is unknown although "codex" is installed.
    project_thread("01JBADDRIVER00000000000000", std::nullopt, "Codex");
    project_thread("01JNOENGINE000000000000000", std::nullopt, "claudeCode");
    // Created directly because this thread must point at a project id that has no row.
    agent::create_thread(pool, "01JNOPROJECT00000000000000", "6f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01", "codex",
                         "");
    const std::pair<std::string, std::string> cases[] = {
        {"01JNOSUCHTHREAD00000000000", "agent thread 01JNOSUCHTHREAD00000000000 not found"},
        {"01JBADDRIVER00000000000000", "unknown agent driver: Codex"},
        {"01JNOENGINE000000000000000",
         "claude binary not found \u2014 install Claude Code to use this engine"},
        {"01JNOPROJECT00000000000000", "project not found: 6f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01"},
    };
    for (const auto& [thread, error] : cases) {
        try {
            agents.ensure_session(thread, std::nullopt, std::nullopt);
            ADD_FAILURE() << thread;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), error);
        }
    }
    // Each start failed before its session was registered. An entry left behind would make the
    // next call believe that the thread is running.
    EXPECT_TRUE(agents.live_thread_ids().empty());
}

TEST_F(ManagerTest, InterruptAndShutdownReachOnlyLiveSessions) {
    auto engine = idle_engine();
    AgentManager& agents = manager(codex(engine));
    const std::string home = home_project("Home");
    const std::string other_home = home_project("Other");
    const std::string filed = project_thread("01JFILED000000000000000000", home);
    const std::string bound = project_thread("01JBOUND000000000000000000", std::nullopt);
    const std::string elsewhere = project_thread("01JELSEWHERE00000000000000", other_home);
    const std::string channel =
        scalar("insert into channels (home_project_id) values ($1) returning id", {db::param(home)});
    // This thread has no home project of its own and belongs to "Home" only through its channel.
    exec("update agent_threads set channel_id = $2 where id = $1", {db::param(bound), db::param(channel)});

    // Neither a thread without a session nor an unknown id is an error. Nothing is queued for
    // later either: after the sessions open, the engine sees just the one interrupt sent below.
    EXPECT_NO_THROW(agents.interrupt(filed));
    EXPECT_NO_THROW(agents.interrupt("01JNOSUCHTHREAD00000000000"));
    for (const std::string& thread : {filed, bound, elsewhere})
        agents.ensure_session(thread, std::nullopt, std::nullopt);
    agents.interrupt(filed);
    ASSERT_TRUE(eventually([&] { return engine->commands().size() == 1; }));
    EXPECT_TRUE(std::holds_alternative<command::Interrupt>(engine->commands()[0]));

    // Must find both ways a thread can belong to the project: directly, and through a channel of
    // that project. The live list is checked right after, without a wait, so the entries have to
    // be gone when the call returns.
    shutdown_project_sessions(pool, home);
    EXPECT_EQ(agents.live_thread_ids(), std::vector<std::string>{elsewhere});
    // One interrupt from before plus one command for each of the two sessions that were shut down.
    ASSERT_TRUE(eventually([&] { return engine->commands().size() == 3; }));
    // A second shutdown of the same thread does nothing.
    EXPECT_NO_THROW(agents.shutdown_thread(filed));
}

}  // namespace
}  // namespace pelko::agent
