/*
 * Runs the space_scope_set command through its registered handler and checks three results
 * together: the JSON answer, the POST and DELETE bodies a fake cloud recorded, and the plugin
 * folders on disk. SetUp builds a signed-in world with one general Space, one team Space and two
 * plugins, and the tests then drive it through set(). A plugin grant is checked, its folder is
 * copied, and then the cloud is asked; on a withdrawal the folder goes only if the cloud agrees.
 * The cloud's reply can be swapped in mid-test with answer_grants().
 */
#include <gtest/gtest.h>

#include "capabilities/commands.hpp"
#include "capabilities/plugins.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "plugins_world.hpp"
#include "support/fake_cloud.hpp"

namespace pelko::capabilities {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The grant command as the front end calls it, against the fake cloud and a workspace whose
// General and team Spaces are on this machine.
class SpaceScopeSet : public test::PluginsWorld {
protected:
    // Members are constructed in declaration order, so this has to stand above home_again: the
    // HOME it sets is then overwritten with the plugins world's.
    test::CloudWorld world;
    // The cloud world moves HOME; the tool-server secrets follow the plugins world's.
    test::ScopedEnv home_again{"HOME", home.c_str()};
    test::ScopedEnv store_again{"PELKO_SESSION_STORE", "file"};
    std::string team = "7a1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01";
    App app;
    ipc::Registry registry;

    void SetUp() override {
        world.sign_in(test::fresh_token("t"));
        // The handler gets nothing but this App and the invocation, so the database pool has to be
        // managed here before set() runs.
        app.manage(std::make_shared<AppState>(AppState{pool}));
        register_commands(registry);
        answer_grants(200, "{}");
        space("general", std::nullopt);
        space("team-a", team);

        // A plugin with a skill, a nested file and a file beside its skills; and one of servers only.
        const std::string kit = plugins::create_plugin(pool, workspace, "Kit");
        // Member rows are keyed by what create_plugin returned, while folders and the command use
        // the slug: the name Kit becomes kit.
        skill(plugins::plugin_skills_dir(agents_home(), "kit") / "digest", "Digest");
        write(plugins::plugin_skills_dir(agents_home(), "kit") / "digest" / "references" / "how.md", "how");
        write(plugins::plugin_store(agents_home(), "kit") / "README.md", "kit");
        plugins::add_member_row(pool, kit, "skill", "digest");
        // Has an mcp member and no skill, which is what the first refusal row below needs.
        const std::string servers = plugins::create_plugin(pool, workspace, "Servers");
        plugins::add_member_row(pool, servers, "mcp", "50000000-0000-4000-8000-000000000000");
    }

    void space(const std::string& slug, const std::optional<std::string>& team_id) {
        // $2 fills both name and slug. The kind follows from the team id: with one the row is a
        // team Space, without one it is general and the team column gets an empty Param.
        exec(
            "insert into projects (workspace_id, name, slug, space_kind, team_id) values ($1, $2, $2, $3, "
            "$4)",
            {db::param(workspace), db::param(slug), db::param(team_id ? "team" : "general"),
             team_id ? db::param(*team_id) : db::Param{}});
    }
    // Registers the same reply for both methods. A later call replaces the earlier reply, which is
    // how a test turns a working cloud into a refusing one.
    void answer_grants(int status, const std::string& body) {
        for (const char* method : {"POST", "DELETE"})
            world.cloud.http().on(method, "/spaces/capabilities", test::FakeResponse::json(status, body));
    }
    // Every grant change the cloud received, as "METHOD body".
    std::vector<std::string> sent() {
        std::vector<std::string> changes;
        // Other paths and GETs are skipped, so a test can compare the whole result in the order
        // the changes were made.
        for (const test::RecordedRequest& request : world.cloud.http().requests())
            if (request.path == "/spaces/capabilities" && request.method != "GET")
                changes.push_back(request.method + " " + request.body);
        return changes;
    }

    // The answer's value, or "error: <message>".
    std::string set(const std::string& kind, const std::string& ref, const std::string& scope_kind,
                    const std::optional<std::string>& team_id, bool on) {
        Json args = {{"workspaceId", workspace},
                     {"capabilityKind", kind},
                     {"capabilityRef", ref},
                     {"scopeKind", scope_kind},
                     {"on", on}};
        // The key is left out when there is no team, not passed as null; the command itself writes
        // the null seen in the bodies it sends.
        if (team_id) args["teamId"] = *team_id;
        ipc::Answer answer;
        // The callback writes into the local answer, which is read straight after run_handler, so
        // the handler has to answer before it returns.
        ipc::Invocation invocation{
            "space_scope_set", std::move(args), [&answer](ipc::Answer a) { answer = std::move(a); }, {}};
        ipc::run_handler(app, registry.find("space_scope_set")->handler, invocation);
        // A success without a value dumps as null, hence the expected "null". A failed answer must
        // hold a JSON string, or get would throw.
        return answer.ok ? answer.value.dump() : "error: " + answer.value.get<std::string>();
    }

    // Where a Space keeps its copy of kit: the slug team-a gives team-a/.agents/plugins/kit under
    // root.
    fs::path copy_in(const std::string& space_slug) {
        return root / space_slug / ".agents" / "plugins" / "kit";
    }
};

TEST_F(SpaceScopeSet, GrantsAndWithdrawalsSendTheChangeAndMoveThePluginFolder) {
    EXPECT_EQ(set("plugin", "kit", "workspace", std::nullopt, true), "null");
    // The listing is exact: the file beside the skills travels too, and nothing else turns up.
    EXPECT_EQ(names_in(copy_in("general")), (std::vector<std::string>{"README.md", "skills"}));
    EXPECT_EQ(read(copy_in("general") / "skills" / "digest" / "references" / "how.md"), "how");
    EXPECT_TRUE(fs::is_regular_file(copy_in("general") / "skills" / "digest" / "SKILL.md"));

    // The team id goes to the cloud as it was passed, while the copy lands in the team's Space.
    const std::string upper_team = "7A1D3B0C-8A7E-4E58-9C1B-2D6E0F4A9B01";
    EXPECT_EQ(set("plugin", "kit", "team", upper_team, true), "null");
    // The projects row holds the lower-case spelling, so the Space is found although the letters
    // differ in case.
    EXPECT_TRUE(fs::is_regular_file(copy_in("team-a") / "README.md"));
    EXPECT_EQ(set("plugin", "kit", "workspace", std::nullopt, false), "null");
    EXPECT_FALSE(fs::exists(copy_in("general")));
    EXPECT_TRUE(fs::exists(copy_in("team-a")));
    // Withdrawing a copy that is not there still withdraws the grant.
    EXPECT_EQ(set("plugin", "kit", "workspace", std::nullopt, false), "null");
    // Other kinds go to the cloud unchanged; this machine does not judge their scope.
    EXPECT_EQ(set("mcp", "srv", "Nonsense", "not-a-uuid", true), "null");

    // Bodies are compared as text, so key order and the explicit null matter. The five entries
    // match the five calls one to one, with both withdrawals present although the second found no
    // folder.
    EXPECT_EQ(
        sent(),
        (std::vector<std::string>{
            R"(POST {"capabilityKind":"plugin","capabilityRef":"kit","scopeKind":"workspace","teamId":null})",
            R"(POST {"capabilityKind":"plugin","capabilityRef":"kit","scopeKind":"team","teamId":")" +
                upper_team + R"("})",
            R"(DELETE {"capabilityKind":"plugin","capabilityRef":"kit","scopeKind":"workspace","teamId":null})",
            R"(DELETE {"capabilityKind":"plugin","capabilityRef":"kit","scopeKind":"workspace","teamId":null})",
            R"(POST {"capabilityKind":"mcp","capabilityRef":"srv","scopeKind":"Nonsense","teamId":"not-a-uuid"})",
        }));
}

TEST_F(SpaceScopeSet, PluginsThatCannotReachTheSpaceAreRefusedBeforeTheCloudIsAsked) {
    // The rows separate checks that look alike. Kit breaks the slug rule, while nope is well
    // formed and fails the lookup. The last team id is valid but ends in 09, and only the one
    // ending in 01 has a Space here. The third row shows that a withdrawal needs its team id as
    // well. Unlike the mcp call above, a plugin's scope kind is judged locally.
    const struct {
        std::string ref;
        std::string scope_kind;
        std::optional<std::string> team_id;
        bool on;
        std::string outcome;
    } refusals[] = {
        {"servers", "workspace", std::nullopt, true,
         "error: \"servers\" has no skills to distribute — its MCP servers/apps stay personal and don't port "
         "to members yet, so attaching it would do nothing for them"},
        {"kit", "team", std::nullopt, true, "error: teamId is required for team scope"},
        {"kit", "team", std::nullopt, false, "error: teamId is required for team scope"},
        {"kit", "team", "not-a-uuid", true, "error: invalid teamId"},
        {"kit", "Workspace", std::nullopt, true,
         "error: scope must be 'team' or 'workspace', got 'Workspace'"},
        {"nope", "workspace", std::nullopt, true, "error: no plugin \"nope\" in this workspace"},
        {"Kit", "workspace", std::nullopt, true,
         "error: invalid skill name — use lowercase letters, digits and dashes"},
        {"kit", "team", "7a1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b09", true,
         "error: that Space isn't synced to this machine yet"},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(set("plugin", r.ref, r.scope_kind, r.team_id, r.on), r.outcome)
            << r.ref << " " << r.scope_kind;
    // Checked once after the loop, since a stray change from any row would still be in the record.
    EXPECT_TRUE(sent().empty());
    // Looks at the parent folder, so a partial copy of any plugin would show.
    EXPECT_FALSE(fs::exists(root / "general" / ".agents" / "plugins"));
}

TEST_F(SpaceScopeSet, ACloudRefusalKeepsTheSpaceAsTheCommandLeftIt) {
    // Granted while the fake still answers 200, so there is a copy for the refused withdrawal to
    // keep.
    EXPECT_EQ(set("plugin", "kit", "workspace", std::nullopt, true), "null");
    answer_grants(403, R"({"message": "only admins may change workspace grants"})");
    // The withdrawal is refused, so the Space keeps its copy.
    EXPECT_EQ(set("plugin", "kit", "workspace", std::nullopt, false),
              "error: only admins may change workspace grants");
    EXPECT_TRUE(fs::is_regular_file(copy_in("general") / "README.md"));
    // A refused grant leaves the fresh copy behind: there is no rollback.
    EXPECT_EQ(set("plugin", "kit", "team", team, true), "error: only admins may change workspace grants");
    EXPECT_TRUE(fs::is_regular_file(copy_in("team-a") / "README.md"));
}

}  // namespace
}  // namespace pelko::capabilities
