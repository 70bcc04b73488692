/*
 * Runs the skill and capability commands through an IPC registry and compares their answers, the
 * files they leave on disk and the rows they leave in the database. The fixture holds one
 * application and one registry: call() looks a command up, runs its handler against the
 * application and returns the answer, and outcome() turns that answer into one string that tables
 * of cases can compare. Rows of a table run in order against one workspace, so a later row may
 * rest on what an earlier one wrote. A test that depends on the agent engine swaps the application
 * first, while the registry stays as it is.
 */
#include "capabilities/commands.hpp"

#include <gtest/gtest.h>

#include "agent/manager.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "skills_world.hpp"
#include "zip_writer.hpp"

namespace pelko::capabilities {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The registry outlives a change of application because run_handler() is given the application at
// each call. Commands are therefore registered once per test, and use_engines() needs no second
// registration.
class SkillCommands : public test::SkillsWorld {
protected:
    void SetUp() override {
        // Handlers receive only the application and the invocation, so the database pool has to
        // reach them as managed state.
        app->manage(std::make_shared<AppState>(AppState{pool}));
        register_commands(registry);
    }

    // Replaces the application with one whose driver registry holds the named engine: "codex"
    // fills the first slot, "claudeCode" the second, and no value or another string leaves both
    // empty. Listeners and state of the old application go with it, so a test has to call this
    // before it listens for events.
    void use_engines(std::optional<std::string> kind) {
        agent::DriverRegistry engines;
        // An empty optional never equals a string, so std::nullopt passes both conditions and the
        // registry stays without a driver.
        if (kind == "codex")
            engines = agent::DriverRegistry(agent::Driver{agent::Driver::Codex{}}, std::nullopt);
        if (kind == "claudeCode")
            engines = agent::DriverRegistry(std::nullopt, agent::Driver{agent::Driver::ClaudeCode{}});
        // Managed state is placed once per application, so each engine set gets an application of its own.
        app = std::make_unique<App>();
        // The new application starts with nothing managed, so the pool has to be placed again
        // beside the agent manager.
        app->manage(std::make_shared<AppState>(AppState{pool}));
        app->manage(std::make_shared<agent::AgentManager>(pool, std::move(engines), agent::ShellCallbacks{}));
    }

    // Runs one command to its end and returns what it replied. The reply callback writes into a
    // local variable by reference, so the handler must reply before run_handler() returns. The
    // registered mode plays no part here, since only the entry's handler is passed on.
    ipc::Answer call(const std::string& name, Json args) {
        const ipc::Registry::Entry* entry = registry.find(name);
        // An ASSERT cannot be used in a function that returns a value, so the null entry is
        // reported here and then turned into a failed answer before the pointer is followed.
        EXPECT_NE(entry, nullptr) << name;
        if (entry == nullptr) return ipc::Answer::failure("unregistered");
        ipc::Answer answer;
        ipc::Invocation invocation{
            name, std::move(args), [&answer](ipc::Answer a) { answer = std::move(a); }, {}};
        ipc::run_handler(*app, entry->handler, invocation);
        return answer;
    }
    // The answer's value, or "error: <message>".
    std::string outcome(const std::string& name, Json args) {
        ipc::Answer answer = call(name, std::move(args));
        // A success is dumped as JSON, so a string keeps its quotes: creating "notes" gives
        // "notes" in quotes, and a command without a result gives null. A failure must carry a
        // JSON string, because get() throws on another type.
        return answer.ok ? answer.value.dump() : "error: " + answer.value.get<std::string>();
    }

    // Leaves projectId out altogether when none is given, which is how the table reaches the
    // message about a project scope without an id.
    Json scope(const std::string& kind, const std::optional<std::string>& project = std::nullopt) {
        Json args = {{"workspaceId", workspace}, {"scopeKind", kind}};
        if (project) args["projectId"] = *project;
        return args;
    }
    // Adds the members of the second object to a copy of the first. A key present in both takes
    // the value from the second.
    static Json with(Json args, const Json& more) {
        for (const auto& [key, value] : more.items()) args[key] = value;
        return args;
    }
    // Personal skills sit under the root folder, while those of a home project sit under the
    // project's own folder in storage_folder().
    fs::path personal_skills() { return root / ".agents" / "skills"; }

    std::unique_ptr<App> app = std::make_unique<App>();
    ipc::Registry registry;
};

// The names catch a command that has gone missing or changed its mode, and the count catches one
// added without being listed. A new command needs a change in both places.
TEST_F(SkillCommands, AllThirtyAreRegisteredAsync) {
    for (const char* name :
         {"list_skill_scopes",   "skill_slash_commands", "create_skill",         "read_skill",
          "write_skill",         "delete_skill",         "import_skill",         "import_skill_bytes",
          "copy_skill",          "plugins_list",         "plugin_create",        "plugin_delete",
          "plugin_import",       "plugin_add_skill",     "plugin_add_connector", "plugin_remove_member",
          "plugin_scopes",       "plugin_set_brell",     "plugin_set_scopes",    "capabilities_suggestions",
          "capabilities_accept", "capabilities_dismiss", "team_trust_pending",   "team_trust_accept",
          "space_scope_list",    "space_scope_context",  "space_scope_set",      "space_skills",
          "space_skill_add",     "space_skill_remove"}) {
        const ipc::Registry::Entry* entry = registry.find(name);
        // Stops the test on a missing entry, because the next line reads through the pointer.
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->mode, ipc::Mode::Async) << name;
    }
    EXPECT_EQ(registry.entries().size(), 30u);
}

TEST_F(SkillCommands, ArgumentsMapToAnswersAndMessages) {
    // Two kinds of project are needed: the home project accepts skills, and the one from storage()
    // is there to be refused.
    const std::string home = home_project("Launch");
    const std::string managed = storage();
    const std::string zip_path = (base / "one.zip").string();
    // The front-matter name has a capital and a space, so the import's answer can show the folder
    // name "zipped-skill" and the display name "Zipped Skill" apart.
    write(zip_path, test::make_zip({{"SKILL.md", "---\nname: Zipped Skill\n---\n"}}));
    // The order of the rows matters: "notes" is created, refused a second time, rewritten, read,
    // copied to the project and then copied beside itself as "notes-2". "Personal" and "Zip" show
    // that kinds are matched by exact case. The name of 65 letters has only allowed characters, so
    // its length is what is refused. An empty drop is reported before its unknown scope is looked
    // at. Dropped files may come as a pair or as an object with rel and bytes, and one row mixes
    // both forms.
    const struct {
        std::string command;
        Json args;
        std::string outcome;
    } cases[] = {
        {"create_skill", with(scope("team"), {{"name", "x"}}), "error: unknown scope kind: team"},
        {"create_skill", with(scope("Personal"), {{"name", "x"}}), "error: unknown scope kind: Personal"},
        {"create_skill", with(scope("project"), {{"name", "x"}}),
         "error: project scope requires a project id"},
        {"create_skill", with(scope("project", managed), {{"name", "x"}}),
         "error: skills can only live in managed (home) projects"},
        {"create_skill", with(scope("personal"), {{"name", "My Skill"}}),
         "error: invalid skill name — use lowercase letters, digits and dashes"},
        {"create_skill", with(scope("personal"), {{"name", std::string(65, 'a')}}),
         "error: invalid skill name — use lowercase letters, digits and dashes"},
        {"create_skill", with(scope("personal"), {{"name", "notes"}}), R"("notes")"},
        {"create_skill", with(scope("personal"), {{"name", "notes"}}),
         R"(error: a skill named "notes" already exists)"},
        {"write_skill", with(scope("personal"), {{"dir", "notes"}, {"content", "changed"}}), "null"},
        {"read_skill", with(scope("personal"), {{"dir", "notes"}}), R"("changed")"},
        {"write_skill", with(scope("personal"), {{"dir", "absent"}, {"content", "x"}}),
         R"(error: skill "absent" not found)"},
        {"read_skill", with(scope("personal"), {{"dir", "absent"}}), "error: No such file or directory"},
        {"delete_skill", with(scope("personal"), {{"dir", "absent"}}), "null"},
        {"create_skill", with(scope("project", home), {{"name", "plan"}}), R"("plan")"},
        {"import_skill", with(scope("project", home), {{"sourcePath", zip_path}, {"kind", "Zip"}}),
         "error: unknown import kind: Zip"},
        {"import_skill", with(scope("project", home), {{"sourcePath", zip_path}, {"kind", "zip"}}),
         R"([{"dir":"zipped-skill","name":"Zipped Skill"}])"},
        {"import_skill_bytes", with(scope("nonsense"), {{"name", "n"}, {"files", Json::array()}}),
         "error: nothing was dropped"},
        {"import_skill_bytes",
         with(scope("personal"),
              {{"name", "Dropped"},
               {"files", Json::array({Json::array({"SKILL.md", {45, 45, 45, 10, 45, 45, 45, 10}}),
                                      {{"rel", "refs/a.md"}, {"bytes", {97}}}})}}),
         R"([{"dir":"dropped","name":"dropped"}])"},
        {"import_skill_bytes",
         with(scope("personal"), {{"name", "D"}, {"files", Json::array({{{"rel", "x"}}})}}),
         "error: invalid args `files` for command `import_skill_bytes`: missing field `bytes`"},
        {"copy_skill",
         {{"workspaceId", workspace},
          {"fromScopeKind", "personal"},
          {"fromDir", "notes"},
          {"toScopeKind", "project"},
          {"toProjectId", home}},
         R"({"dir":"notes","name":"notes"})"},
        {"copy_skill",
         {{"workspaceId", workspace},
          {"fromScopeKind", "personal"},
          {"fromDir", "notes"},
          {"toScopeKind", "personal"}},
         R"({"dir":"notes-2","name":"notes-2"})"},
        {"copy_skill",
         {{"workspaceId", workspace},
          {"fromScopeKind", "personal"},
          {"fromDir", "ghost"},
          {"toScopeKind", "personal"}},
         R"(error: no skill named "ghost" to copy)"},
        {"copy_skill",
         {{"workspaceId", workspace},
          {"fromScopeKind", "personal"},
          {"fromDir", "notes"},
          {"toScopeKind", "team"}},
         "error: unknown scope kind: team"},
        {"list_skill_scopes",
         {{"workspaceId", "not-a-uuid"}},
         "error: invalid args `workspaceId` for command `list_skill_scopes`: invalid value: string "
         "\"not-a-uuid\", "
         "expected UUID"},
    };
    // A failed row does not stop the loop, so one early failure can bring down the rows that build
    // on it. The first one reported is the one to look at.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.command, c.args), c.outcome) << c.command << " " << c.args.dump();

    // What the table wrote: a copy never overwrote its source, and the refused import still made the folder.
    EXPECT_EQ(names_in(personal_skills()), (std::vector<std::string>{"dropped", "notes", "notes-2"}));
    // The content comes from write_skill, so neither the refused second creation nor the two
    // copies touched the source.
    EXPECT_EQ(read(personal_skills() / "notes" / "SKILL.md"), "changed");
    // Each folder comes from a different command: "plan" was created, "zipped-skill" imported and
    // "notes" copied from the personal scope.
    EXPECT_EQ(names_in(storage_folder() / "launch" / ".agents" / "skills"),
              (std::vector<std::string>{"notes", "plan", "zipped-skill"}));
}

TEST_F(SkillCommands, ListingReconcilesEveryScopeAndMakesThePersonalProject) {
    // Listing also writes: the first call answers with two empty lists, and the personal project's
    // row and its git folder are there afterwards. That project does not show up under "projects".
    ipc::Answer empty = call("list_skill_scopes", {{"workspaceId", workspace}});
    ASSERT_TRUE(empty.ok) << empty.value;
    EXPECT_EQ(empty.value.dump(), R"({"personal":[],"projects":[]})");
    EXPECT_EQ(scalar("select count(*) from projects where slug = 'personal' and name = 'Personal'"), "1");
    EXPECT_TRUE(fs::exists(root / "personal" / ".git"));

    const std::string first = home_project("First");
    const std::string second = home_project("Second");
    skill(personal_skills() / "mine", "mine");
    // A folder without a SKILL.md is still listed, marked invalid, with its folder name as the
    // name and an empty description.
    fs::create_directories(personal_skills() / "broken");
    skill(storage_folder() / "first" / ".agents" / "skills" / "plan", "Plan");
    ipc::Answer listed = call("list_skill_scopes", {{"workspaceId", workspace}});
    ASSERT_TRUE(listed.ok) << listed.value;
    // A project without skills keeps its place with an empty array. The array is spelled out
    // because empty braces would not produce one in this JSON library.
    const ipc::Value expected = {
        {"personal",
         {{{"dir", "broken"}, {"name", "broken"}, {"description", ""}, {"invalid", true}},
          {{"dir", "mine"}, {"name", "mine"}, {"description", "d"}, {"invalid", false}}}},
        {"projects",
         {{{"project_id", first},
           {"name", "First"},
           {"skills", {{{"dir", "plan"}, {"name", "Plan"}, {"description", "d"}, {"invalid", false}}}}},
          {{"project_id", second}, {"name", "Second"}, {"skills", ipc::Value::array()}}}},
    };
    EXPECT_EQ(listed.value.dump(), expected.dump());
    // Listing gives each valid skill one attachment row, and "broken" gets none. The scope that
    // commands call "personal" is stored as "person".
    EXPECT_EQ(scalar("select string_agg(capability_ref || '@' || scope_kind, ',' order by capability_ref) "
                     "from capability_attachment where capability_kind = 'skill'"),
              "mine@person,plan@project");

    // A Home project not yet on this machine fails the listing with the lookup's message.
    exec("insert into home_projects (workspace_id, name, project_uid) values ($1, 'Remote', 'u-remote')",
         {db::param(workspace)});
    // One project that cannot be found fails the whole listing instead of being passed over. The
    // inserted row stays in the workspace, so this check has to come last.
    EXPECT_EQ(outcome("list_skill_scopes", {{"workspaceId", workspace}}),
              "error: This project's storage space is not ready. Tavlin could not finish setting it up. Try "
              "again in a moment. (auth: no session)");
}

// The prefix of a command depends on the engine: "/brell:" with Claude Code, "/skills:" with
// Codex, and the home project's slug when no engine is set. The scope decides which skills come
// before the built-in ones.
TEST_F(SkillCommands, SlashCommandsFollowTheEngineAndTheScope) {
    // The name has a space and capitals, so the slug "launch-plan" used for the folder and the
    // prefix differs from it visibly.
    const std::string home = home_project("Launch Plan");
    const std::string other_workspace = make_workspace(base / "other");
    const std::string foreign = home_project("Foreign", other_workspace);
    skill(personal_skills() / "weekly-report", "Weekly", "sums up");
    // Shares its folder name with a built-in skill, so the personal one has to take that command's
    // place.
    skill(personal_skills() / "digest", "My digest");
    // Has no SKILL.md and must not become a command, although the scope listing does show such a
    // folder.
    fs::create_directories(personal_skills() / "broken");
    skill(storage_folder() / "launch-plan" / ".agents" / "skills" / "plan", "Plan");

    // Joins each command with its display name, so one comparison covers both and their order. A
    // failure becomes a list with one "error: " entry, which lets the same comparison check a
    // refusal.
    const auto commands = [&](const std::optional<std::string>& home_project) {
        Json args = {{"workspaceId", workspace}};
        if (home_project) args["homeProjectId"] = *home_project;
        ipc::Answer answer = call("skill_slash_commands", args);
        if (!answer.ok) return std::vector<std::string>{"error: " + answer.value.get<std::string>()};
        std::vector<std::string> texts;
        for (const auto& each : answer.value)
            texts.push_back(each["command"].get<std::string>() + " " + each["name"].get<std::string>());
        return texts;
    };
    // The built-in skills in the order the command returns them. Their display name equals the
    // last part of the command.
    const auto builtins = [](const std::string& prefix) {
        std::vector<std::string> texts;
        for (const char* name :
             {"catchup", "digest", "docx", "new-artifact", "new-collection", "onboarding-launch", "pdf",
              "pptx", "publish-template", "skillify", "task", "xlsx"})
            texts.push_back(prefix + name + " " + name);
        return texts;
    };

    use_engines("claudeCode");
    // Personal skills come first, in order of their folder names. The built-in "digest" is then
    // left out, because the personal one already holds its command: two personal and eleven
    // built-in entries make thirteen.
    std::vector<std::string> expected = {"/brell:digest My digest", "/brell:weekly-report Weekly"};
    for (const std::string& each : builtins("/brell:"))
        if (each != "/brell:digest digest") expected.push_back(each);
    EXPECT_EQ(commands(std::nullopt), expected);

    use_engines("codex");
    // With a home project only that project's skills are added. The personal "digest" is not in
    // play here, so all twelve built-in entries appear after "plan".
    std::vector<std::string> project = {"/skills:plan Plan"};
    for (const std::string& each : builtins("/skills:")) project.push_back(each);
    EXPECT_EQ(commands(home), project);

    use_engines(std::nullopt);
    project = {"/launch-plan:plan Plan"};
    for (const std::string& each : builtins("/launch-plan:")) project.push_back(each);
    EXPECT_EQ(commands(home), project);

    // The project exists but belongs to the second workspace, so the id alone is not enough to
    // list its skills.
    EXPECT_EQ(commands(foreign),
              std::vector<std::string>{"error: home project does not belong to this workspace"});
}

TEST_F(SkillCommands, DismissingOrDeletingWhatNamesNoRowOfItsKindChangesNothing) {
    // Inserts a row directly, which allows states to be set up without running the commands that
    // lead to them, and returns the new row's id.
    const auto attachment = [&](const std::string& ws, const std::string& kind, const std::string& ref,
                                const std::string& state) {
        return scalar(
            "insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, "
            "state) values ($1, $2, $3, 'person', $4) returning id",
            {db::param(ws), db::param(kind), db::param(ref), db::param(state)});
    };
    const std::string accepted = attachment(workspace, "app", "accepted", "active");
    const std::string denied = attachment(workspace, "app", "denied", "denied");
    const std::string other_workspace = make_workspace(base / "other");
    const std::string foreign_plugin =
        scalar("insert into plugin (workspace_id, slug, name) values ($1, 'kit', 'Kit') returning id",
               {db::param(other_workspace)});
    // The other workspace's plugin is attached there: a delete from this workspace must not detach it.
    attachment(other_workspace, "plugin", foreign_plugin, "active");
    // A well-formed id that no row has, so the commands get past reading their arguments and fail
    // on the lookup.
    const std::string unknown = "9d3f1c2a-5b6e-4f70-8a91-b2c3d4e5f607";
    // Puts both tables into one line of text. The coalesce calls matter because string_agg gives
    // null when there are no rows, and the ordering keeps the attachment part stable between
    // calls.
    const auto rows = [&] {
        return scalar(
                   "select coalesce(string_agg(capability_kind || ':' || state, ',' order by "
                   "capability_kind, state), '') from capability_attachment") +
               " | " + scalar("select coalesce(string_agg(slug, ','), '') from plugin");
    };
    int changed = 0;
    // Counts only the event that tells the front end to read capabilities again. Other events pass
    // without effect.
    app->listen([&](const std::string& event, const nlohmann::ordered_json&) {
        if (event == "capabilities://changed") ++changed;
    });

    // A row no longer pending stays as it is and the front end is still told to read again; an id
    // no row of its kind has (in the workspace named, for a plugin) is named as missing, untold.
    const struct {
        std::string command;
        Json args;
        std::string outcome;
        int events;
    } cases[] = {
        {"capabilities_dismiss", {{"id", accepted}}, "null", 1},
        {"capabilities_dismiss", {{"id", denied}}, "null", 1},
        {"capabilities_dismiss", {{"id", unknown}}, "error: suggestion not found: " + unknown, 0},
        {"plugin_delete",
         {{"workspaceId", workspace}, {"pluginId", unknown}},
         "error: plugin " + unknown + " not found",
         0},
        {"plugin_delete",
         {{"workspaceId", workspace}, {"pluginId", foreign_plugin}},
         "error: plugin " + foreign_plugin + " not found",
         0},
    };
    const std::string before = rows();
    // Checks the starting rows in full. Without this, a failed setup could leave the tables empty,
    // and "nothing changed" would hold for the wrong reason.
    EXPECT_EQ(before, "app:active,app:denied,plugin:active | kit");
    // No row may change anything, so each is compared with the same snapshot. The event counter
    // starts from zero each time.
    for (const auto& c : cases) {
        changed = 0;
        EXPECT_EQ(outcome(c.command, c.args), c.outcome) << c.command << " " << c.args.dump();
        EXPECT_EQ(rows(), before) << c.command << " " << c.args.dump();
        EXPECT_EQ(changed, c.events) << c.command << " " << c.args.dump();
    }
}

}  // namespace
}  // namespace pelko::capabilities
