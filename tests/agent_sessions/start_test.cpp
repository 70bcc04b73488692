/*
 * Starts agent sessions against a fake engine and a fake cloud, then checks what each start handed
 * the engine, asked of the cloud, wrote to disk and stored in the database. A test shapes the
 * input through database rows, files and canned cloud answers, runs a start, and reads the
 * resulting options and recorded requests. The fixture keeps one engine and one cloud for the
 * whole test, so session and request counts add up across starts unless a test clears the
 * requests. A few tests skip the session and call the connection, message or attachment lookup
 * directly, with rows prepared the same way.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <regex>

#include "agent/agent_world.hpp"
#include "agent/session.hpp"
#include "agent_sessions/headings.hpp"
#include "capabilities/grants.hpp"
#include "capabilities/skills.hpp"
#include "capability_table/capabilities.hpp"
#include "cloud/cloud.hpp"
#include "identity/auth.hpp"
#include "integrations/composio_session.hpp"
#include "mcp/mcp.hpp"
#include "support/errors.hpp"
#include "support/fake_cloud.hpp"
#include "support/git_cli.hpp"
#include "tools/security.hpp"
#include "wiki/knowledge.hpp"
#include "workspace/workspace.hpp"

namespace pelko::agent {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// The agent world, signed in to a fake cloud that knows no apps yet.
class SessionStart : public test::AgentWorld {
protected:
    // Registering an answer again for the same method and path replaces the earlier one, which is
    // how tests change the cloud's behaviour between two starts.
    test::CloudWorld world;
    // Shared by the managers a test builds with it. Its session count only grows during a test, so
    // helpers compare against a count taken beforehand instead of expecting 1.
    std::shared_ptr<test::FakeDriver> engine = idle_engine();

    void SetUp() override {
        AgentWorld::SetUp();
        // The posture store is cleared here and again in TearDown, because a posture set by one
        // test would otherwise decide the sandboxing seen by another.
        security::reset_store_for_tests();
        world.sign_in(test::fresh_token("session"));
        exec(R"(insert into users (name, email) values ('Ann', 'ann@example.com'))");
        // These baseline answers let a plain start get through its cloud calls. A test that cares
        // about one of them registers its own answer later.
        connections("[]");
        world.cloud.http().on("POST", "/composio/session",
                              test::FakeResponse::json(200, R"({"url": "", "headers": {}})"));
        world.cloud.http().on("POST", "/tasks", test::FakeResponse::json(200, R"({"id": "task_1"})"));
    }
    void TearDown() override {
        AgentWorld::TearDown();
        security::reset_store_for_tests();
    }

    // The list is raw JSON array text, brackets and commas included, and is spliced in unescaped:
    // "[" + connection(...) + "]" for one entry, "[]" for none. It holds for later requests until
    // the next call replaces it.
    void connections(const std::string& list) {
        world.cloud.http().on("GET", "/composio/connections",
                              test::FakeResponse::json(200, R"({"connections": )" + list + "}"));
    }
    static std::string connection(const std::string& id, const std::string& toolkit, const std::string& name,
                                  bool enabled = true, bool is_default = false) {
        // Doubled braces are fmt's escape for literal ones, and bools print as true and false,
        // which is valid JSON. connection("c2", "slack", "Slack", false) therefore yields
        // "enabled": false, "isDefault": false. The strings are not escaped, so they must not
        // contain quotes or backslashes.
        return fmt::format(
            R"({{"id": "{}", "toolkit": "{}", "name": "{}", "status": "ACTIVE", "enabled": {}, "isDefault": {}}})",
            id, toolkit, name, enabled, is_default);
    }

    // The options one session start of the thread gave the engine; the session is then ended.
    SessionOptions start(AgentManager& agents, const std::string& thread,
                         const std::optional<std::string>& model = std::nullopt,
                         std::optional<std::string> instructions = std::nullopt) {
        // Taken before the call, because the engine may see the new session only after
        // ensure_session has returned. Waiting for before + 1 ensures that the options read next
        // are from this start and not left over from the previous one.
        const int before = engine->sessions();
        agents.ensure_session(thread, model, std::move(instructions));
        EXPECT_TRUE(test::eventually([&] { return engine->sessions() == before + 1; }));
        // Copied, so the caller can go on comparing them after later starts have given the engine
        // new options.
        SessionOptions options = *engine->options();
        agents.shutdown_thread(thread);
        // The shutdown must be complete before returning. A thread that is still live would hand
        // its existing sender to the next ensure_session, no new engine session would open, and
        // the next start() would wait for a count that never comes. The condition covers the whole
        // manager, so no other thread may be live in it while this helper is used.
        EXPECT_TRUE(test::eventually([&] { return agents.live_thread_ids().empty(); }));
        return options;
    }

    std::string copelko_thread(const std::string& id) {
        create_copelko_thread(pool, id, workspace_id, "codex", "T");
        return id;
    }
};

// A start that cannot work throws out of ensure_session itself, so the caller gets the message
// directly and no live thread is left behind. The last part repairs one broken row and starts the
// same id again, which shows that a failure is not remembered.
TEST_F(SessionStart, HardFailuresRegisterNothingAndTheNextCallTriesAgain) {
    AgentManager& agents = manager(codex(engine), claude(engine));
    // Has neither engine, which brings out the "binary not found" errors. The other manager has
    // both, so its cases can fail only because of the thread's row.
    AgentManager& no_engines = manager(std::nullopt, std::nullopt);
    // The schema keeps these rows out today; the start still refuses them by itself.
    exec("alter table agent_threads drop constraint agent_threads_scope_chk");
    project_thread("01JFAILNOPROJECT0000000000", std::nullopt);
    // The rows are created complete and then broken by an update, which works only once the
    // constraint above has been dropped.
    exec("update agent_threads set project_id = null where id = '01JFAILNOPROJECT0000000000'");
    create_copelko_thread(pool, "01JFAILNOWORKSPACE00000000", workspace_id, "codex", "T");
    exec("update agent_threads set workspace_id = null where id = '01JFAILNOWORKSPACE00000000'");
    // Driver names match by exact spelling: "Codex" is an unknown driver even for the manager that
    // has the codex engine, while "codex" and "claudeCode" below are recognised and fail only for
    // lack of a binary.
    project_thread("01JFAILDRIVER0000000000000", std::nullopt, "Codex");
    project_thread("01JFAILCLAUDE0000000000000", std::nullopt, "claudeCode");
    project_thread("01JFAILCODEX00000000000000", std::nullopt, "codex");

    struct Case {
        AgentManager* agents;
        std::string thread;
        std::string error;
    };
    // Messages are compared in full, so a change of wording in the start code has to be repeated
    // here. The thread id is part of the scope errors, and the driver error quotes the name as
    // stored.
    const std::vector<Case> cases = {
        {&agents, "01JFAILNOPROJECT0000000000", "project session 01JFAILNOPROJECT0000000000 has no project"},
        {&agents, "01JFAILNOWORKSPACE00000000",
         "copelko session 01JFAILNOWORKSPACE00000000 has no workspace"},
        {&agents, "01JFAILDRIVER0000000000000", "unknown agent driver: Codex"},
        {&no_engines, "01JFAILCLAUDE0000000000000",
         "claude binary not found \u2014 install Claude Code to use this engine"},
        {&no_engines, "01JFAILCODEX00000000000000",
         "codex binary not found \u2014 install Codex to use agents"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(test::error_message([&] { c.agents->ensure_session(c.thread, "gpt-5", std::nullopt); }),
                  c.error);
        EXPECT_TRUE(c.agents->live_thread_ids().empty()) << c.thread;
    }
    // A thread id with no row must fail as well. Only the presence of a message is checked, not
    // its text.
    EXPECT_FALSE(
        test::error_message([&] { agents.ensure_session("01JNOROW000000000000000000", {}, {}); }).empty());
    // Gives the first broken thread a project again. It is the same id that failed above, so a
    // leftover registration from that failure would show up in the start that follows.
    exec("update agent_threads set project_id = $1 where id = '01JFAILNOPROJECT0000000000'",
         {db::param(storage_id)});
    agents.ensure_session("01JFAILNOPROJECT0000000000", std::nullopt, std::nullopt);
    EXPECT_THAT(agents.live_thread_ids(), ElementsAre("01JFAILNOPROJECT0000000000"));
    EXPECT_TRUE(test::eventually([&] { return engine->sessions() == 1; }));
}

// One thread is started again and again with its row rewritten in between, so every start has to
// read scope and mode afresh. The last part gives the row an engine thread id and checks that the
// requested model is then left out.
TEST_F(SessionStart, ScopeAndModeSpellingsAndTheModelGoOnlyToANewEngineThread) {
    AgentManager& agents = manager(codex(engine));
    // Only "copelko" names the personal agent; other spellings, which the schema refuses today,
    // take the project path.
    exec("alter table agent_threads drop constraint agent_threads_scope_check");
    exec("alter table agent_threads drop constraint agent_threads_scope_chk");
    // The name becomes the slug q3-plan, which serves both as the folder below the storage folder
    // and as the skill set name expected from the project path.
    const std::string home = home_project("Q3 Plan!");
    const std::string thread = project_thread("01JSPELLING000000000000000", home);
    struct Case {
        std::string scope;
        std::string mode;
        fs::path cwd;
        PermissionMode parsed;
    };
    const fs::path vault = storage_folder.parent_path();
    // Modes are matched by exact spelling too. "Plan" and "BYPASS" are not errors but fall back to
    // Ask, whereas "plan" and "bypass" are honoured. "Copelko" and the other scopes that are not
    // exactly "copelko" end up in the home project's folder instead of the vault.
    const std::vector<Case> cases = {
        {"copelko", "plan", vault, PermissionMode::Plan},
        {"Copelko", "autoAccept", storage_folder / "q3-plan", PermissionMode::AutoAccept},
        {"", "bypass", storage_folder / "q3-plan", PermissionMode::Bypass},
        {"project", "Plan", storage_folder / "q3-plan", PermissionMode::Ask},
        {"project", "BYPASS", storage_folder / "q3-plan", PermissionMode::Ask},
        {"project", "ask", storage_folder / "q3-plan", PermissionMode::Ask},
    };
    for (const Case& c : cases) {
        // The workspace is written on each pass because the "copelko" row needs it: a personal
        // session without a workspace is one of the hard failures tested above.
        exec("update agent_threads set scope = $2, permission_mode = $3, workspace_id = $4 where id = $1",
             {db::param(thread), db::param(c.scope), db::param(c.mode), db::param(workspace_id)});
        const SessionOptions options = start(agents, thread, "gpt-5");
        EXPECT_EQ(options.cwd, c.cwd) << c.scope;
        EXPECT_EQ(options.permission_mode, c.parsed) << c.mode;
        EXPECT_EQ(options.model, "gpt-5");
        EXPECT_EQ(options.skill_set_name, c.scope == "copelko" ? "brell" : "q3-plan");
    }
    // With an engine thread to resume, the id is passed on and the model dropped, even though the
    // caller again asks for "gpt-5". In the loop above there was no such id, so the model went
    // through.
    exec("update agent_threads set external_thread_id = 'engine-7' where id = $1", {db::param(thread)});
    const SessionOptions resumed = start(agents, thread, "gpt-5");
    EXPECT_EQ(resumed.external_thread_id, "engine-7");
    EXPECT_EQ(resumed.model, std::nullopt);
}

// Runs a personal and a project thread under each combination of organisation and workspace
// posture. Posture decides sandboxing for both kinds, but it narrows the readable roots only for
// the personal agent.
TEST_F(SessionStart, PostureAndScopeDecideTheReadableRoots) {
    AgentManager& agents = manager(codex(engine));
    const fs::path vault = storage_folder.parent_path();
    const std::string vault_thread = copelko_thread("01JROOTSCOPELKO00000000000");
    const std::string plain = project_thread("01JROOTSPLAIN0000000000000", std::nullopt);
    const auto roots = [](const SessionOptions& options) {
        std::vector<fs::path> found;
        for (const fs::path& root : options.read_scope.roots) found.push_back(root);
        return found;
    };
    // The expected paths go through the same normalisation as the scope's roots. Without it, a
    // temporary folder reached through a symbolic link could compare as a different path.
    const fs::path scratch_copelko = read_scope::normalize(scratch_folder(vault_thread));
    const fs::path scratch_plain = read_scope::normalize(scratch_folder(plain));
    const std::optional<std::string> account = cloud::active_account_key();
    ASSERT_TRUE(account);
    // The client keeps the policy in memory past this test: the default one goes back at the end.
    struct DefaultPolicyAfter {
        std::string account;
        // Done in a destructor because a failing ASSERT returns from the test body at once, and a
        // plain statement at the end would then be skipped. The account is held by value for the
        // same reason of not depending on anything else still being there.
        ~DefaultPolicyAfter() { cloud::remember_policy(account, security::OrgPolicy{}); }
    } restore{*account};

    using security::Posture;
    using security::SecurityPosture;
    struct Case {
        const char* name;
        // None: no policy cached, as before the first account answer.
        std::optional<Posture> organization;
        SecurityPosture workspace;
        bool sandboxed;
    };
    // Order matters: the rows without a policy have to run first, since remembering a policy for
    // the account is not undone inside the loop. An organisation posture of Sandboxed or
    // FullAccess overrides the workspace, so organisation FullAccess with workspace Sandboxed
    // gives false. MembersChoose, or no policy, leaves the workspace's own setting in force.
    const Case cases[] = {
        {"no policy", std::nullopt, SecurityPosture::FullAccess, false},
        {"no policy", std::nullopt, SecurityPosture::Sandboxed, true},
        {"members choose", Posture::MembersChoose, SecurityPosture::Sandboxed, true},
        {"organisation sandboxed", Posture::Sandboxed, SecurityPosture::FullAccess, true},
        {"organisation full access", Posture::FullAccess, SecurityPosture::Sandboxed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " / " << security::to_string(c.workspace));
        security::set_posture(workspace_id, c.workspace);
        if (c.organization) {
            security::OrgPolicy policy;
            policy.posture = *c.organization;
            cloud::remember_policy(*account, policy);
        }
        // Checks that the row really runs under the state it describes. It is fatal because the
        // expectations below would otherwise be judged against the wrong policy.
        ASSERT_EQ(cloud::cached_org_policy().has_value(), c.organization.has_value());

        // The personal agent is confined to its vault and scratch folder only when sandboxed.
        const SessionOptions copelko = start(agents, vault_thread);
        EXPECT_EQ(copelko.sandboxed, c.sandboxed);
        // The flag has to be read together with the roots: an empty list means "no limits" only
        // while restricted is false.
        EXPECT_EQ(copelko.read_scope.restricted, c.sandboxed);
        if (c.sandboxed) {
            EXPECT_THAT(roots(copelko),
                        testing::UnorderedElementsAre(read_scope::normalize(vault), scratch_copelko));
        } else {
            EXPECT_TRUE(copelko.read_scope.roots.empty());
        }
        // Checked for both outcomes, since the scratch folder is created even when the session is
        // not confined to it.
        EXPECT_TRUE(fs::is_directory(scratch_copelko));
        // A project session is confined whatever the posture.
        const SessionOptions project = start(agents, plain);
        EXPECT_EQ(project.sandboxed, c.sandboxed);
        EXPECT_TRUE(project.read_scope.restricted);
        // The same two roots are expected in each row, including those with full access. This
        // thread has no home project, so its folder is the storage folder itself.
        EXPECT_THAT(roots(project),
                    testing::UnorderedElementsAre(read_scope::normalize(storage_folder), scratch_plain));
    }
    // The scratch folder lives in this user's private folder, not the shared temporary one.
    EXPECT_EQ(scratch_plain.parent_path(),
              read_scope::normalize(skills::private_scratch_root() / "pelko-agent-scratch"));
    // Equality with owner_all means mode 0700: the owner has everything, group and others nothing.
    // Masking with perms::all first drops the set-id and sticky bits, which are of no interest
    // here.
    EXPECT_EQ(fs::status(skills::private_scratch_root()).permissions() & fs::perms::all,
              fs::perms::owner_all);
}

// Supplies a source for each optional section at once and then checks the complete list of
// headings, the paths named in the text, the read scope, the folders on disk and the cloud
// requests of a single start.
TEST_F(SessionStart, AProjectSessionIsToldEverySectionInOrderAndGrantedWhatLiesOutside) {
    AgentManager& agents = manager(codex(engine));
    const std::string home = home_project("Launch Plan");
    const std::string thread = project_thread("01JSECTIONS000000000000000", home);
    const fs::path cwd = storage_folder / "launch-plan";

    // Pinned context: a folder of another project, a file inside the working folder, a path
    // that climbs out, and a link that leaves its project.
    const fs::path other_root = storage_folder.parent_path() / "research";
    test::write_file(other_root / "notes" / "a.md", "a");
    test::write_file(other_root / "secret.md", "s");
    fs::create_directory_symlink(storage_folder.parent_path(), other_root / "escape");
    // The row carries no root_path, so the project's folder follows from its slug, next to the
    // storage folder. That is the research folder the files were written to above.
    const std::string other = scalar(
        R"(insert into projects (workspace_id, name, slug) values ($1, 'Research', 'research') returning id)",
        {db::param(workspace_id)});
    // Of these four pins only "notes" and "/notes/" survive, and both resolve to the same folder.
    // The text therefore lists it twice, while the read scope contains it once. "../shared" and
    // "escape" must appear in neither.
    for (const char* rel : {"notes", "../shared", "escape", "/notes/"}) {
        exec(
            R"(insert into project_contexts (home_project_id, project_id, rel_path, kind) values ($1, $2, $3, 'folder'))",
            {db::param(home), db::param(other), db::param(rel)});
    }
    // This pin lies inside the session's own working folder, which is readable already, so the
    // section on context outside the project must not repeat it.
    exec(
        R"(insert into project_contexts (home_project_id, project_id, rel_path, kind) values ($1, $2, 'launch-plan/Agent Assets', 'folder'))",
        {db::param(home), db::param(storage_id)});

    // Messages of the home project's cloud channel: a document of another project (granted as
    // that one file), one of a project of another workspace (never readable), a missing one.
    const std::string foreign_ws =
        scalar(R"(insert into workspaces (name, root_path) values ('X', $1) returning id)",
               {db::param(other_root.string())});
    // Its root is the same research folder, so secret.md does exist at the linked path. The link
    // can be refused only because the project belongs to another workspace, not because a file is
    // missing.
    const std::string foreign = scalar(
        R"(insert into projects (workspace_id, name, slug, root_path) values ($1, 'F', 'f', $2) returning id)",
        {db::param(foreign_ws), db::param(other_root.string())});
    const std::string channel =
        scalar("select channel_id from home_projects where id = $1", {db::param(home)});
    // Document links have the form [label](doc:project id/path). The label is what the
    // instructions quote later, next to the resolved path or the note that it is not accessible.
    const std::vector<std::string> messages = {
        "[Secret](doc:" + other + "/secret.md) [Gone](doc:" + other + "/gone.md)",
        "[Foreign](doc:" + foreign + "/secret.md)",
    };
    for (std::size_t seq = 0; seq < messages.size(); ++seq) {
        exec(
            R"(insert into channel_messages_cache (id, channel_id, channel_seq, author_id, content, client_msg_id, created_at) values (gen_random_uuid(), $1, $2, 'u', $3, gen_random_uuid(), 'now'))",
            {db::param(channel), db::param(static_cast<int>(seq)), db::param(messages[seq])});
    }
    // The content of this file ends up under the "## Instructions" heading, which is checked word
    // for word below.
    test::write_file(cwd / ".agents" / "AGENTS.md", "Keep it short.");
    // Only gmail is granted to the home project. Slack is connected as well, as the next statement
    // sets up, and must still be missing from the instructions and from the Tool Router request.
    exec(
        R"(insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, scope_id, state) values ($1, 'app', 'gmail', 'project', $2, 'active'))",
        {db::param(workspace_id), db::param(home)});
    connections("[" + connection("c1", "gmail", "Gmail") + "," + connection("c2", "slack", "Slack") + "]");

    const SessionOptions options = start(agents, thread);
    // ElementsAre demands exactly these headings in this order, so adding, removing or moving a
    // section of the instructions means changing this list.
    EXPECT_THAT(test::headings(options.developer_instructions),
                ElementsAre("## Ground rules", "## Your instructions and memory", "## Pages (docs)",
                            "## Collections (structured data)", "## Checklist before finishing",
                            "## This session", "## Where to put what you create", "## Scratch space",
                            "## Curated context outside this project", "## Knowledge layer",
                            "## Referenced docs", "## Durable apps", "## Connected external apps",
                            "## Instructions", "## Project context", "## Memory"));
    const std::string& text = options.developer_instructions;
    // The expected text runs from the end of the introduction through to the next heading, so it
    // also proves that no third path was listed for the refused pins or the one inside the working
    // folder.
    EXPECT_THAT(text,
                HasSubstr("Consult them for this project's work:\n- `" + (other_root / "notes").string() +
                          "`\n- `" + (other_root / "notes").string() + "`\n\n\n## Knowledge layer"));
    EXPECT_THAT(text, HasSubstr("- \"Secret\" \u2192 `" + (other_root / "secret.md").string() + "`\n"));
    EXPECT_THAT(text, HasSubstr("- \"Gone\" \u2192 not accessible on this machine"));
    EXPECT_THAT(text, HasSubstr("- \"Foreign\" \u2192 not accessible on this machine"));
    EXPECT_THAT(text, HasSubstr("You can act in the user's connected apps: Gmail. "));
    EXPECT_THAT(text, HasSubstr("## Instructions\n\nKeep it short.\n\n## Project context"));
    // The list is exact. From the research project only the pinned folder and the one linked file
    // are granted, never the project folder as a whole.
    EXPECT_THAT(
        options.read_scope.roots,
        testing::UnorderedElementsAre(read_scope::normalize(cwd), read_scope::normalize(other_root / "notes"),
                                      read_scope::normalize(other_root / "secret.md"),
                                      read_scope::normalize(scratch_folder(thread))));
    // Every folder a start writes, and the knowledge seed with its marker.
    for (const fs::path& folder :
         {cwd / "Agent Assets", cwd / "apps", cwd / ".agents" / "skills", cwd / "Knowledge"})
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
    const std::optional<knowledge::Marker> marker = knowledge::read_marker(cwd / ".pelko" / "knowledge.json");
    ASSERT_TRUE(marker);
    EXPECT_TRUE(marker->seeded && marker->task_seeded);
    EXPECT_EQ(world.cloud.http().count("POST", "/tasks"), 1u);
    // The project's own skills come first in the list, ahead of whatever other skill folders the
    // start adds.
    EXPECT_EQ(options.skill_dirs.front(), cwd / ".agents" / "skills");
    EXPECT_EQ(options.native_skills_root, storage_folder);

    // A second start finds the layer complete and asks the cloud nothing more.
    start(agents, thread);
    EXPECT_EQ(world.cloud.http().count("POST", "/tasks"), 1u);

    // Only the apps granted to the home project reach the Tool Router, one connection each.
    const std::vector<test::RecordedRequest> sessions =
        world.cloud.http().requests("POST", "/composio/session");
    // Fatal, because back() on an empty vector would be undefined behaviour.
    ASSERT_FALSE(sessions.empty());
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(nlohmann::json::parse(sessions.back().body), (nlohmann::json{{"only", {"c1"}}}));
}

// Instructions passed by the caller replace the general guidance but keep some sections. A thread
// with a task run is bound and keeps three more than an ordinary one: where to put things, scratch
// space and the knowledge layer.
TEST_F(SessionStart, AnOverrideKeepsTheBoundSectionsOnlyForBoundThreads) {
    AgentManager& agents = manager(codex(engine));
    const std::string home = home_project("Ops");
    const std::string thread = project_thread("01JOVERRIDE000000000000000", home);
    EXPECT_THAT(test::headings(start(agents, thread, std::nullopt, "Run it.").developer_instructions),
                ElementsAre("## Durable apps", "## Project context", "## Memory"));
    exec("update agent_threads set task_run_id = 'run-1' where id = $1", {db::param(thread)});
    const SessionOptions bound = start(agents, thread, std::nullopt, "Run it.");
    // The override comes first and the kept sections follow it. "Run it." has no heading of its
    // own, so it does not show up in the heading lists.
    EXPECT_THAT(bound.developer_instructions,
                testing::StartsWith("Run it.\n\n## Where to put what you create"));
    EXPECT_THAT(test::headings(bound.developer_instructions),
                ElementsAre("## Where to put what you create", "## Scratch space", "## Knowledge layer",
                            "## Durable apps", "## Project context", "## Memory"));

    const std::string vault_thread = copelko_thread("01JOVERRIDECOPELKO00000000");
    connections("[" + connection("c1", "gmail", "Gmail") + "," + connection("c2", "slack", "Slack", false) +
                "]");
    // No override here, so the personal agent gets its full instructions. IsSupersetOf ignores
    // order and tolerates further headings, and the two Not checks name the project sections that
    // must be absent.
    const SessionOptions vault = start(agents, vault_thread);
    EXPECT_THAT(test::headings(vault.developer_instructions),
                testing::IsSupersetOf({"## This session", "## Scratch space", "## Connected external apps",
                                       "## Project context", "## Memory"}));
    // The full stop right after Gmail is part of the check: the disabled Slack connection would
    // otherwise be listed behind it.
    EXPECT_THAT(vault.developer_instructions, HasSubstr("connected apps: Gmail. "));
    EXPECT_THAT(vault.developer_instructions, Not(HasSubstr("## Durable apps")));
    EXPECT_THAT(vault.developer_instructions, Not(HasSubstr("## Knowledge layer")));
    // The personal agent always asks for the Tool Router, naming no apps.
    EXPECT_EQ(nlohmann::json::parse(world.cloud.http().requests("POST", "/composio/session").back().body),
              nlohmann::json::object());
}

// Checks the choice of connections directly, without a session. For each app a stored, enabled
// choice wins, then the enabled default, then the first enabled connection in list order. An app
// with none of these adds nothing.
TEST_F(SessionStart, EachAppGetsOneConnectionChosenDefaultOrFirstEnabled) {
    const std::string home = home_project("Apps");
    // The stored choices cover three situations: g-off exists but is disabled, g-on is enabled,
    // and n-gone is not in the connection list at all.
    exec(
        R"(insert into composio_project_connection (home_project_id, toolkit_slug, connection_id) values ($1, 'gmail', 'g-off'), ($1, 'docs', 'g-on'), ($1, 'notion', 'n-gone'))",
        {db::param(home)});
    connections(
        "[" + connection("g-off", "gmail", "Gmail", false) + "," + connection("g-on", "gmail", "Gmail") +
        "," + connection("g-def", "gmail", "Gmail", true, true) + "," + connection("s-1", "slack", "Slack") +
        "," + connection("s-2", "slack", "Slack") + "," + connection("c-off", "calendar", "Calendar", false) +
        "," + connection("n-1", "notion", "Notion") + "]");
    struct Case {
        std::vector<std::string> apps;
        std::vector<std::string> ids;
    };
    // The choice for docs is found by connection id alone: g-on belongs to the gmail toolkit, and
    // docs has no connection of its own. Asking for docs, gmail and slack gives g-on by choice,
    // g-def by default and s-1 as the first enabled. Asking for docs twice gives g-on once.
    const std::vector<Case> cases = {
        // A disabled choice falls back to the enabled default.
        {{"gmail"}, {"g-def"}},
        // No default: the first enabled one; a gone choice is passed over.
        {{"slack", "notion"}, {"s-1", "n-1"}},
        // Nothing enabled: nothing asked for.
        {{"calendar"}, {}},
        // Two apps that pick one connection send it once, in app order.
        {{"docs", "gmail", "slack"}, {"g-on", "g-def", "s-1"}},
        {{"docs", "docs"}, {"g-on"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(composio::project_connection_ids(pool, c.apps, home), c.ids) << c.apps.front();
    // A failing list must raise an error instead of looking like "no connections". A session start
    // depends on that difference: it falls back to asking by slug, as the next test shows.
    world.cloud.http().on("GET", "/composio/connections", test::FakeResponse::json(500, "{}"));
    EXPECT_FALSE(
        test::error_message([&] { composio::project_connection_ids(pool, {"gmail"}, home); }).empty());
}

// Collects servers and apps from workspace, project and plugin attachments in one start and checks
// the order, the removal of duplicates and what the Tool Router is asked for.
TEST_F(SessionStart, ToolServersComeBySlugThenTheConnectedAppsServer) {
    AgentManager& agents = manager(codex(engine));
    const std::string home = home_project("Tools");
    const auto server = [&](const std::string& name) {
        mcp::McpServerInput input;
        input.name = name;
        input.command = "run-" + name;
        return mcp::create(pool, workspace_id, input).id;
    };
    // Zeta is created and attached before Alpha, so the expected order alpha, zeta can come only
    // from sorting by slug.
    const std::string zeta = server("Zeta");
    const std::string alpha = server("Alpha");
    // Its id is dropped because nothing below attaches it to the workspace or the project. It
    // exists in the workspace and still must not show up among the project's servers.
    server("Person Only");
    // The scope id is optional because a workspace attachment has none and is stored with null,
    // while a project attachment carries the home project's id.
    const auto attach = [&](const std::string& kind, const std::string& ref, const std::string& scope,
                            const std::optional<std::string>& scope_id) {
        exec(
            R"(insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, scope_id, state) values ($1, $2, $3, $4, $5, 'active'))",
            {db::param(workspace_id), db::param(kind), db::param(ref), db::param(scope), scope_id});
    };
    attach("mcp", zeta, "workspace", std::nullopt);
    attach("mcp", alpha, "project", home);
    // A reference that is no valid id has to be passed over, without failing the start or hiding
    // the servers next to it.
    attach("mcp", "not-a-uuid", "project", home);
    // The same server again through a plugin, and an app of the plugin.
    const std::string plugin =
        scalar(R"(insert into plugin (workspace_id, slug, name) values ($1, 'kit', 'Kit') returning id)",
               {db::param(workspace_id)});
    // Alpha is now reachable both directly and through the plugin and must be listed once. Slack
    // is reachable only through the plugin, so its presence later proves that plugin members are
    // followed.
    exec(
        R"(insert into plugin_member (plugin_id, member_kind, member_ref) values ($1, 'mcp', $2), ($1, 'app', 'slack'))",
        {db::param(plugin), db::param(alpha)});
    attach("plugin", plugin, "project", home);
    attach("app", "gmail", "project", home);
    // Workspace scope counts for tool servers but not for a project's apps: Zeta, attached this
    // way, is in the expected list, while calendar is in neither the request nor the instructions.
    attach("app", "calendar", "workspace", std::nullopt);
    connections("[" + connection("g-1", "gmail", "Gmail") + "," + connection("s-1", "slack", "Slack") + "," +
                connection("c-1", "calendar", "Calendar") + "]");
    world.cloud.http().on(
        "POST", "/composio/session",
        test::FakeResponse::json(200, R"({"url": "https://router.example/mcp", "headers": {"x-key": "k"}})"));

    const std::string thread = project_thread("01JTOOLS000000000000000000", home);
    const auto names = [](const SessionOptions& options) {
        std::vector<std::string> found;
        // Each entry is a variant over the kinds of server, and the generic visitor works because
        // each kind has a name member.
        for (const mcp::McpServerSpec& spec : options.tool_servers)
            found.push_back(std::visit([](const auto& s) { return s.name; }, spec));
        return found;
    };
    SessionOptions options = start(agents, thread);
    EXPECT_THAT(names(options), ElementsAre("alpha", "zeta", "composio"));
    // This refers into the options vector, so it must not be used after options is assigned again
    // further down. std::get throws if the last server is not an HTTP one.
    const auto& router = std::get<mcp::HttpServer>(options.tool_servers.back());
    EXPECT_EQ(router.url, "https://router.example/mcp");
    ASSERT_EQ(router.headers.size(), 1u);
    // The header's value is bound to a numbered variable name, here index 0 for the first header,
    // and the pair is handed to the engine together.
    EXPECT_EQ(router.headers[0].env_var, "COMPOSIO_HDR_0");
    EXPECT_EQ(router.headers[0].value, "k");
    // Only the home project's apps (and its plugin's), never the workspace's calendar.
    EXPECT_EQ(nlohmann::json::parse(world.cloud.http().requests("POST", "/composio/session").back().body),
              (nlohmann::json{{"only", {"g-1", "s-1"}}}));
    EXPECT_THAT(options.developer_instructions, HasSubstr("connected apps: Gmail, Slack. "));

    // Without the connection list each app is asked for by its slug.
    world.cloud.http().on("GET", "/composio/connections", test::FakeResponse::json(503, "{}"));
    // The start survives the failed list. The apps are requested as "gmail" and "slack" instead of
    // g-1 and s-1, and the section on connected apps is left out of the instructions.
    options = start(agents, thread);
    EXPECT_EQ(nlohmann::json::parse(world.cloud.http().requests("POST", "/composio/session").back().body),
              (nlohmann::json{{"only", {"gmail", "slack"}}}));
    EXPECT_THAT(options.developer_instructions, Not(HasSubstr("## Connected external apps")));

    // A project thread without a home project gets no servers at all and asks the cloud nothing.
    world.cloud.http().clear_requests();
    options = start(agents, project_thread("01JTOOLSNOHOME000000000000", std::nullopt));
    EXPECT_TRUE(options.tool_servers.empty());
    EXPECT_EQ(world.cloud.http().count("POST", "/composio/session"), 0u);
}

// Seeding the files and registering the nightly task are tracked by separate flags in the marker.
// A start without a signed-in account does the first and leaves the second open for a later start.
TEST_F(SessionStart, TheNightlyTaskIsAskedForUntilTheCloudTakesIt) {
    AgentManager& agents = manager(codex(engine));
    const std::string home = home_project("Night");
    const std::string thread = project_thread("01JNIGHT000000000000000000", home);
    const fs::path marker_path = storage_folder / "night" / ".pelko" / "knowledge.json";
    world.sign_out();
    start(agents, thread);
    std::optional<knowledge::Marker> marker = knowledge::read_marker(marker_path);
    ASSERT_TRUE(marker);
    EXPECT_TRUE(marker->seeded);
    EXPECT_FALSE(marker->task_seeded);
    // Kept to show that the later start only adds the task: an unchanged time means that the files
    // were not seeded a second time.
    const std::optional<std::string> seeded_at = marker->seeded_at;
    EXPECT_TRUE(seeded_at);
    EXPECT_EQ(world.cloud.http().count("POST", "/tasks"), 0u);

    world.sign_in(test::fresh_token("again"));
    start(agents, thread);
    marker = knowledge::read_marker(marker_path);
    EXPECT_TRUE(marker->task_seeded);
    EXPECT_EQ(marker->seeded_at, seeded_at);
    ASSERT_EQ(world.cloud.http().count("POST", "/tasks"), 1u);
    const nlohmann::json task = nlohmann::json::parse(world.cloud.http().requests("POST", "/tasks")[0].body);
    EXPECT_EQ(task["name"], "Knowledge maintenance");
    // The task carries two different sources: the id is that of the storage project, whereas the
    // name is that of the home project.
    EXPECT_EQ(task["projectId"], storage_id);
    EXPECT_EQ(task["projectName"], "Night");
    // Both flags are set by now, so a third start sends nothing and the count stays at 1.
    start(agents, thread);
    EXPECT_EQ(world.cloud.http().count("POST", "/tasks"), 1u);

    // A personal-agent start never touches a marker.
    const std::string vault_thread = copelko_thread("01JNIGHTCOPELKO00000000000");
    start(agents, vault_thread);
    EXPECT_FALSE(fs::exists(storage_folder.parent_path() / ".pelko" / "knowledge.json"));
}

TEST_F(SessionStart, OlderSharedSkillsAndMemoryMoveOnlyOutOfManagedProjects) {
    AgentManager& agents = manager(codex(engine));
    // Created first because the older layout moves into the oldest home project, so this one's
    // folder is where the files must arrive.
    home_project("Oldest");
    const fs::path target = storage_folder / "oldest" / ".agents";
    // A referenced folder is the user's own: its .agents stays exactly as it is.
    const fs::path outside = root / "outside";
    test::write_file(outside / ".agents" / "skills" / "mine" / "SKILL.md", "mine");
    test::write_file(outside / ".agents" / "memory" / "MEMORY.md", "- theirs");
    // An explicit root_path outside the vault is what makes this project a referenced one. The
    // managed project further down has its files in the storage folder.
    const std::string referenced = scalar(
        R"(insert into projects (workspace_id, name, slug, root_path) values ($1, 'Outside', 'outside', $2) returning id)",
        {db::param(workspace_id), db::param(outside.string())});
    agent::create_thread(pool, "01JMOVEREFERENCED000000000", referenced, "codex", "T");
    start(agents, "01JMOVEREFERENCED000000000");
    EXPECT_TRUE(fs::exists(outside / ".agents" / "skills" / "mine" / "SKILL.md"));
    EXPECT_TRUE(fs::exists(outside / ".agents" / "memory" / "MEMORY.md"));
    EXPECT_FALSE(fs::exists(target / "skills" / "mine"));

    // A managed project's older layout moves into the oldest home project.
    test::write_file(storage_folder / ".agents" / "skills" / "shared-skill" / "SKILL.md", "shared");
    test::write_file(storage_folder / ".agents" / "memory" / "MEMORY.md", "- shared");
    // This thread has no home project of its own, and its start still triggers the move. The
    // destination depends on the age of the home projects, not on the thread that was started.
    start(agents, project_thread("01JMOVEMANAGED000000000000", std::nullopt));
    EXPECT_TRUE(fs::exists(target / "skills" / "shared-skill" / "SKILL.md"));
    EXPECT_EQ(test::read_file(target / "memory" / "MEMORY.md"), "- shared");
}

// Follows one thread through acceptance, a changed set of grants and renewed acceptance. Skills
// and tool servers of the team must appear and disappear together.
TEST_F(SessionStart, ThePersonalAgentDrawsFromATeamOnlyOnceItsGrantsAreAccepted) {
    AgentManager& agents = manager(codex(engine));
    const std::string team = scalar("select gen_random_uuid()");
    const fs::path team_folder = storage_folder.parent_path() / "team-space";
    exec(
        R"(insert into projects (workspace_id, name, slug, space_kind, team_id) values ($1, 'Team', 'team-space', 'team', $2))",
        {db::param(workspace_id), db::param(team)});
    test::write_file(team_folder / ".agents" / "skills" / "team-skill" / "SKILL.md", "team");
    mcp::McpServerInput input;
    input.name = "Team Tool";
    input.command = "team-tool";
    const std::string server = mcp::create(pool, workspace_id, input).id;
    // Only the team's grant makes it reach the personal agent.
    exec("delete from capability_attachment where capability_ref = $1", {db::param(server)});
    exec(
        R"(insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, scope_id, state) values ($1, 'mcp', $2, 'team', $3, 'active'))",
        {db::param(workspace_id), db::param(server), db::param(team)});
    const std::string thread = copelko_thread("01JTRUST000000000000000000");
    // Looks for the team's skill folder anywhere in the list but for its tool only in first place,
    // under the slug team_tool made from "Team Tool". The inner expectation fails if a start draws
    // one of the two without the other.
    const auto has_team = [&](const SessionOptions& options) {
        const bool skills = std::find(options.skill_dirs.begin(), options.skill_dirs.end(),
                                      team_folder / ".agents" / "skills") != options.skill_dirs.end();
        const bool tools =
            !options.tool_servers.empty() &&
            std::visit([](const auto& spec) { return spec.name; }, options.tool_servers[0]) == "team_tool";
        EXPECT_EQ(skills, tools);
        return skills && tools;
    };
    EXPECT_FALSE(has_team(start(agents, thread)));
    // Acceptance covers the grants as they stand at this moment. That is why the file written
    // after the next start is enough to withhold everything again, including the skill and the
    // tool accepted here.
    capabilities::accept_team_trust(pool, workspace_id, team);
    EXPECT_TRUE(has_team(start(agents, thread)));
    // A new skill in the team's space changes its grants: withheld until accepted again.
    test::write_file(team_folder / ".agents" / "skills" / "another" / "SKILL.md", "more");
    EXPECT_FALSE(has_team(start(agents, thread)));
    // A project thread never draws from a team.
    capabilities::accept_team_trust(pool, workspace_id, team);
    const SessionOptions project =
        start(agents, project_thread("01JTRUSTPROJECT00000000000", home_project("P")));
    EXPECT_TRUE(project.tool_servers.empty());
}

// Calls the message lookup with thread rows built in memory, so neither a session nor a stored
// thread is involved, and only the fields set on the row decide which channel is read.
TEST_F(SessionStart, TheMessageWindowReadsTheLocalChannelFirstAndThirtyNewest) {
    const std::string home = home_project("Win");
    const std::string local =
        scalar("insert into channels (home_project_id) values ($1) returning id", {db::param(home)});
    // Two more messages than the window holds. With 32 stored and the newest 30 returned, the
    // result runs from "local 32" down to "local 3", and the first two fall out.
    for (int seq = 1; seq <= 32; ++seq) {
        exec(
            R"(insert into messages (channel_id, channel_seq, author_type, author_id, content, client_msg_id) values ($1, $2, 'human', 'u', $3, gen_random_uuid()))",
            {db::param(local), db::param(seq), db::param("local " + std::to_string(seq))});
    }
    const std::string cloud_channel =
        scalar("select channel_id from home_projects where id = $1", {db::param(home)});
    exec(
        R"(insert into channel_messages_cache (id, channel_id, channel_seq, author_id, content, client_msg_id, created_at) values (gen_random_uuid(), $1, 5, 'u', 'sent', gen_random_uuid(), 'now'), (gen_random_uuid(), $1, null, 'a', 'working', gen_random_uuid(), 'now'))",
        {db::param(cloud_channel)});

    AgentThreadRow thread;
    thread.home_project_id = home;
    // With a local channel set, the home project's cloud messages are not looked at, even though
    // the project is set as well. Resetting the field below makes the same row read the cached
    // cloud channel.
    thread.channel_id = local;
    const std::vector<std::string> window = recent_messages(pool, thread);
    ASSERT_EQ(window.size(), 30u);
    EXPECT_EQ(window.front(), "local 32");
    EXPECT_EQ(window.back(), "local 3");
    thread.channel_id.reset();
    // A reply still working has no sequence yet and comes first.
    EXPECT_THAT(recent_messages(pool, thread), ElementsAre("working", "sent"));
    // A home project without a bound cloud channel gives an empty window, not an error, and so
    // does a row with no project at all.
    thread.home_project_id = unbound_home_project("Unbound");
    EXPECT_TRUE(recent_messages(pool, thread).empty());
    thread.home_project_id.reset();
    EXPECT_TRUE(recent_messages(pool, thread).empty());
}

// Follows attachments from message links to files on disk. The same references are resolved
// several times while rows, files and the channel's project change in between. Positions in the
// result stay the same throughout, so index 2 is att1 and index 3 is att3 in each round.
TEST_F(SessionStart, AttachmentsAreDownloadedOnceReusedAndRenamedOnCollision) {
    const std::string home = home_project("Files");
    const std::string local =
        scalar("insert into channels (home_project_id) values ($1) returning id", {db::param(home)});
    int seq = 0;
    // The sequence number rises with each call, so whatever is said later counts as newer. The
    // order of the results and the choice of label depend on that.
    const auto say = [&](const std::string& text) {
        exec(
            R"(insert into messages (channel_id, channel_seq, author_type, author_id, content, client_msg_id) values ($1, $2, 'human', 'u', $3, gen_random_uuid()))",
            {db::param(local), db::param(++seq), db::param(text)});
    };
    const auto serve = [&](const std::string& id, int status, const std::string& bytes) {
        test::FakeResponse answer = test::FakeResponse::json(status, bytes);
        answer.content_type = "application/pdf";
        world.cloud.http().on("GET", "/attachments/" + id, answer);
    };
    // att1, att2 and att4 share their bytes and att3 differs. Together with the labels this
    // separates "same name, same content" from "same name, other content".
    serve("att1", 200, "PDF one");
    serve("att2", 200, "PDF one");
    serve("att3", 200, "PDF two");
    serve("att4", 200, "PDF one");
    serve("empty", 200, "");
    serve("gone", 404, "no");
    ASSERT_EQ(test::run_git({"init", "-q", storage_folder.string()}).first, 0);
    const fs::path folder = storage_folder / "files";
    test::write_file(folder / "uploads" / "here.txt", "here");
    // att1 is linked here as cv.pdf and in the newer message as "old label". It must appear once,
    // with the newer label and at the newer message's position.
    say("[cv.pdf](attachment:att1) [cv.pdf](attachment:att2) [cv.pdf](attachment:att4)");
    say("[old label](attachment:att1) [cv.pdf](attachment:att3) [](attachment:empty) [x](attachment:gone) "
        "[Deck](upload:uploads/missing.pdf) [Here](upload:/uploads/here.txt)");

    std::vector<watcher::FileChangedEvent> changed;
    const auto file_changed = [&](const watcher::FileChangedEvent& event) { changed.push_back(event); };
    AgentThreadRow thread;
    thread.channel_id = local;
    std::vector<ResolvedAttachment> resolved = resolve_attachment_refs(pool, thread, file_changed);
    std::vector<std::string> ids;
    for (const ResolvedAttachment& entry : resolved) ids.push_back(entry.ref.id);
    // Uploads first, then attachments, each newest message first.
    EXPECT_THAT(ids, ElementsAre("uploads/missing.pdf", "uploads/here.txt", "att1", "att3", "empty", "gone",
                                 "att2", "att4"));
    ASSERT_EQ(resolved.size(), 8u);
    // An upload is only looked up on disk, so a missing one keeps its entry but has no path. The
    // entry after it shows that a leading slash in the link is dropped.
    EXPECT_EQ(resolved[0].path, std::nullopt);
    EXPECT_EQ(resolved[1].path, folder / "uploads" / "here.txt");
    // The newest message's label wins.
    EXPECT_EQ(resolved[2].ref.label, "old label");
    ASSERT_TRUE(resolved[2].path && resolved[3].path && resolved[6].path && resolved[7].path);
    EXPECT_EQ(resolved[2].path->parent_path(), folder / "uploads");
    EXPECT_EQ(test::read_file(*resolved[2].path), "PDF one");
    // The same label and bytes share one file; other bytes get another name.
    EXPECT_EQ(resolved[6].path, resolved[7].path);
    EXPECT_NE(resolved[3].path, resolved[6].path);
    EXPECT_EQ(resolved[4].ref.label, "attachment");
    EXPECT_EQ(resolved[4].path, std::nullopt);
    EXPECT_EQ(resolved[5].path, std::nullopt);
    // Two messages refer to att1, but duplicates are removed before fetching, so one request is
    // enough.
    EXPECT_EQ(world.cloud.http().count("GET", "/attachments/att1"), 1u);
    // One row for each of att1 to att4. The shared file still gives att2 and att4 a row each, and
    // likewise four change events are reported although only three files exist.
    EXPECT_EQ(scalar("select count(*) from attachment_uploads"), "4");
    ASSERT_EQ(changed.size(), 4u);
    EXPECT_EQ(changed.at(0).project_id, storage_id);
    // Events give the path relative to the storage project, hence the "files/" folder of the home
    // project in front of the uploads path.
    EXPECT_EQ(changed.at(0).rel_path, "files/" + fs::relative(*resolved[2].path, folder).string());

    // A row whose file is there costs no download; a deleted file is fetched again to the same
    // name.
    world.cloud.http().clear_requests();
    // Copied out because resolved is overwritten by the next call and the comparison needs the
    // paths of the first round.
    const fs::path first = *resolved[2].path;
    const fs::path third = *resolved[3].path;
    fs::remove(third);
    resolved = resolve_attachment_refs(pool, thread, file_changed);
    EXPECT_EQ(world.cloud.http().count("GET", "/attachments/att1"), 0u);
    EXPECT_EQ(world.cloud.http().count("GET", "/attachments/att3"), 1u);
    EXPECT_EQ(resolved[3].path, third);
    EXPECT_TRUE(fs::exists(third));
    EXPECT_EQ(resolved[2].path, first);

    // Without a row, a file edited since keeps its name and the bytes go to the longer name;
    // when that one holds other bytes too, the attachment is not available.
    exec("delete from attachment_uploads");
    test::write_file(first, "edited by the user");
    resolved = resolve_attachment_refs(pool, thread, file_changed);
    ASSERT_TRUE(resolved[2].path);
    EXPECT_NE(resolved[2].path, first);
    EXPECT_EQ(test::read_file(*resolved[2].path), "PDF one");
    EXPECT_EQ(test::read_file(first), "edited by the user");
    exec("delete from attachment_uploads");
    // At this point index 2 holds the longer name, so now both candidate names contain foreign
    // bytes. The attachment is given up instead of overwriting what the user edited.
    test::write_file(*resolved[2].path, "edited too");
    resolved = resolve_attachment_refs(pool, thread, file_changed);
    EXPECT_EQ(resolved[2].path, std::nullopt);

    // A home project whose storage is not here yet: nothing can be made present.
    exec("update channels set home_project_id = $2 where id = $1",
         {db::param(local), db::param(unbound_home_project("Elsewhere"))});
    for (const ResolvedAttachment& entry : resolve_attachment_refs(pool, thread, file_changed))
        EXPECT_EQ(entry.path, std::nullopt) << entry.ref.id;
}

// Covers two things: a repeated call for a live thread joins the existing session, and starts of
// different threads run one after the other.
TEST_F(SessionStart, ASecondCallGetsTheLiveSenderAndStartsWaitForTheOneRunning) {
    AgentManager& agents = manager(codex(engine));
    const std::string a = copelko_thread("01JWAITA000000000000000000");
    const std::string b = copelko_thread("01JWAITB000000000000000000");

    const CommandSender first = agents.ensure_session(a, "m1", std::nullopt);
    const CommandSender second = agents.ensure_session(a, "m2", "ignored");
    ASSERT_TRUE(test::eventually([&] { return engine->sessions() == 1; }));
    // Sent through the sender of the second call. It reaches the engine's only session, which
    // still has the model "m1", so the second call's model had no effect.
    send_turn_command(second, command::Turn{"hello", {}, std::nullopt});
    EXPECT_TRUE(test::eventually([&] { return engine->commands().size() == 1; }));
    EXPECT_EQ(engine->options()->model, "m1");
    agents.shutdown_thread(a);
    ASSERT_TRUE(test::eventually([&] { return agents.live_thread_ids().empty(); }));

    // A's start is held inside its Tool Router request; B's start waits behind it.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    // Only the first request stops here, which belongs to A because B is not started until entered
    // has been seen. Waiting on the condition releases the mutex, so the test can take it to set
    // release. The handler uses the test's local variables by reference and must not run after
    // they are gone.
    world.cloud.http().on("POST", "/composio/session", [&](const test::RecordedRequest&) {
        std::unique_lock lock(mutex);
        if (!entered) {
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        }
        return test::FakeResponse::json(200, R"({"url": ""})");
    });
    std::atomic<bool> a_done = false;
    std::atomic<bool> b_done_before_a = false;
    auto start_a = std::async(std::launch::async, [&] {
        agents.ensure_session(a, std::nullopt, std::nullopt);
        a_done = true;
    });
    {
        std::unique_lock lock(mutex);
        // B may be launched only once A is known to be inside its request. Otherwise B could
        // become the first start and the order under test would be reversed.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
    }
    auto start_b = std::async(std::launch::async, [&] {
        agents.ensure_session(b, std::nullopt, std::nullopt);
        b_done_before_a = !a_done;
    });
    // The timeout is the expected result: B should still be waiting after 300 milliseconds. A slow
    // machine could produce the same result by chance, so the flag set in B's task is checked as
    // well.
    EXPECT_EQ(start_b.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    {
        // Set under the mutex, so the handler cannot check the old value and then miss the
        // notification before it goes to sleep.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // get() waits for the task and rethrows an exception from ensure_session, so a failed start
    // fails the test here.
    start_a.get();
    start_b.get();
    EXPECT_FALSE(b_done_before_a);
    EXPECT_THAT(agents.live_thread_ids(), testing::UnorderedElementsAre(a, b));
}

// Runs the same two threads under the wrong and then the right organisation. With B signed in,
// both starts must succeed without a single request. With A signed in, the work left undone is
// caught up.
TEST_F(SessionStart, WhileAnotherOrganisationIsSignedInAStartAsksTheCloudNothing) {
    // The workspace is organisation A's, and organisation B is signed in.
    const std::string org_a = "org_start_a";
    exec("update workspaces set organization_id = $2 where id = $1",
         {db::param(workspace_id), db::param(workspace::ensure_organization(pool, org_a, "A").id)});
    const std::string home = home_project("Ops");
    // The cached channel is assigned to A as well, so that it agrees with the workspace's
    // organisation instead of the account signed in during SetUp.
    exec("update channel_cache set org_id = $1", {db::param(org_a)});
    world.sign_in(test::fresh_token("b", std::string("org_start_b")), std::string("org_start_b"));
    connections("[" + connection("c1", "gmail", "Gmail") + "]");
    AgentManager& agents = manager(codex(engine));
    const std::string thread = project_thread("01JORGPROJECT0000000000000", home);
    const std::string vault = copelko_thread("01JORGCOPELKO0000000000000");
    // Comes after the sign-in and the row setup, so any request found below was caused by the two
    // starts.
    world.cloud.http().clear_requests();
    start(agents, thread);
    // The personal agent starts without the connected apps it would list with A's session.
    EXPECT_THAT(start(agents, vault).developer_instructions, Not(HasSubstr("## Connected external apps")));
    EXPECT_TRUE(world.cloud.http().requests().empty());

    // With A signed in, the next starts seed the nightly task and reach the apps, with A's session.
    world.sign_in(test::fresh_token("a", org_a), org_a);
    start(agents, thread);
    EXPECT_THAT(start(agents, vault).developer_instructions, HasSubstr("## Connected external apps"));
    EXPECT_EQ(world.cloud.http().count("POST", "/tasks"), 1u);
    // The one request comes from the personal agent, which asks for the Tool Router without naming
    // apps. The project start adds none, because no app is granted to its home project.
    EXPECT_EQ(world.cloud.http().count("POST", "/composio/session"), 1u);
    // The organisation is read from the token each request carried, so this checks whose session
    // was used and not just that requests were made. A request without a token would fail too.
    for (const test::RecordedRequest& request : world.cloud.http().requests())
        EXPECT_EQ(auth::token_org_id(request.bearer().value_or("")), org_a) << request.target;
}

}  // namespace
}  // namespace pelko::agent
