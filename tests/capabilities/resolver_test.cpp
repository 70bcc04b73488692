/*
 * Checks which tool servers, skill folders and apps a list of anchors resolves to. The fixture
 * first fills the database and the disk with attachments that should count, mixed with decoys that
 * should not. One table-driven test then asks the resolver about each anchor list and compares the
 * full answers, so a decoy that slips through fails as surely as a missing entry. The cases share
 * one set of rows, and the folder removal comes after them because it would change what is on
 * disk.
 */
#include <gtest/gtest.h>

#include "capabilities/grants.hpp"
#include "capabilities/plugins.hpp"
#include "capability_table/capabilities.hpp"
#include "plugins_world.hpp"

namespace pelko::capabilities {
namespace {

namespace fs = std::filesystem;

// A workspace with rows in every scope, kind and state, a skill-only and an mcp-only plugin, and
// the General and one team Space on disk.
class Resolver : public test::PluginsWorld {
protected:
    std::string team = "7a1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01";
    std::string other_team = "7a1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b02";
    // This project id hides the base class member of the same name, which is the HOME path;
    // secrets_file() still uses the path because it is bound in the base. The call can run in an
    // initialiser since pool and workspace are already built.
    std::string home = home_project("Launch");
    std::string s_person = "10000000-0000-4000-8000-000000000001";
    std::string s_project = "10000000-0000-4000-8000-000000000002";
    std::string s_team = "10000000-0000-4000-8000-000000000003";
    std::string s_work = "10000000-0000-4000-8000-000000000004";
    std::string s_plugin = "10000000-0000-4000-8000-000000000005";
    std::string skills_plugin = plugins::create_plugin(pool, workspace, "Skill Pack");
    std::string mcp_plugin = plugins::create_plugin(pool, workspace, "Server Pack");

    void SetUp() override {
        row("mcp", s_person, "person", std::nullopt);
        row("mcp", s_project, "project", home);
        row("mcp", s_team, "team", team);
        row("mcp", s_work, "workspace", std::nullopt);
        // Rows that are pending or denied, and a server ref that is not a uuid, must not appear in
        // an answer.
        row("mcp", "20000000-0000-4000-8000-000000000000", "person", std::nullopt, "pending");
        row("mcp", "30000000-0000-4000-8000-000000000000", "project", home, "denied");
        row("mcp", "not-a-uuid", "person", std::nullopt);
        row("plugin", skills_plugin, "person", std::nullopt);
        row("plugin", mcp_plugin, "project", home);
        row("plugin", "not-a-uuid", "project", home);
        // At workspace scope a plugin ref may also be a folder name in the General space:
        // "shared-kit" resolves to the folder made below, while "Bad_Slug" yields nothing.
        row("plugin", "shared-kit", "workspace", std::nullopt);
        row("plugin", "Bad_Slug", "workspace", std::nullopt);
        // The same plugin is attached to the person and to the workspace, so an agent holding both
        // anchors must still get its folder once.
        row("plugin", skills_plugin, "workspace", std::nullopt);
        // A skill member is what gives skills_plugin a folder in the answers; mcp_plugin has none
        // and contributes servers and an app. s_project is both attached directly and a plugin
        // member, which tests that it is listed once.
        plugins::add_member_row(pool, skills_plugin, "skill", "digest");
        plugins::add_member_row(pool, mcp_plugin, "mcp", s_plugin);
        plugins::add_member_row(pool, mcp_plugin, "mcp", s_project);
        plugins::add_member_row(pool, mcp_plugin, "app", "linear");
        space("General", "general", std::nullopt);
        space("Team", "team-space", team);
        skill(root / "general" / ".agents" / "skills" / "house-style", "House style");
        skill(root / "general" / ".agents" / "plugins" / "shared-kit" / "skills" / "kit-skill", "Kit");
    }
    // An absent scope_id is bound as a default Param, the form used here for scopes without an id.
    void row(const std::string& kind, const std::string& ref, const std::string& scope,
             const std::optional<std::string>& scope_id, const std::string& state = "active") {
        exec(
            "insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, "
            "scope_id, state) values ($1, $2, $3, $4, $5, $6)",
            {db::param(workspace), db::param(kind), db::param(ref), db::param(scope),
             scope_id ? db::param(*scope_id) : db::Param{}, db::param(state)});
    }
    // The team id decides the kind as well: with one the row is a team space, without one it is
    // the general space.
    void space(const std::string& name, const std::string& slug, const std::optional<std::string>& team_id) {
        exec(
            "insert into projects (workspace_id, name, slug, space_kind, team_id) values ($1, $2, $3, $4, "
            "$5)",
            {db::param(workspace), db::param(name), db::param(slug), db::param(team_id ? "team" : "general"),
             team_id ? db::param(*team_id) : db::Param{}});
    }
    // Works on the path text alone, so folders that do not exist can be compared too.
    std::vector<std::string> relative(const std::vector<fs::path>& folders) {
        std::vector<std::string> out;
        for (const fs::path& folder : folders) out.push_back(folder.lexically_relative(root).string());
        return out;
    }
};

TEST_F(Resolver, AnchorListsGiveTheirServersSkillFoldersAndApps) {
    using V = std::vector<std::string>;
    // In the project case s_project and s_work come from direct rows, s_plugin and "linear" from
    // the project's plugin, and the skill-pack folder from the workspace row. A second project
    // anchor adds nothing, even when the first has no rows of its own.
    const struct {
        const char* name;
        std::vector<Anchor> anchors;
        V servers;
        V skill_dirs;
        V apps;
    } cases[] = {
        {"nothing", {}, {}, {}, {}},
        {"personal agent",
         {Anchor::person(), Anchor::team(team), Anchor::workspace()},
         {s_person, s_team, s_work},
         {".agents/plugins/skill-pack/skills", "general/.agents/skills",
          "general/.agents/plugins/shared-kit/skills"},
         {}},
        {"person alone sees no workspace row",
         {Anchor::person()},
         {s_person},
         {".agents/plugins/skill-pack/skills"},
         {}},
        {"project thread",
         {Anchor::project(home), Anchor::workspace()},
         {s_project, s_work, s_plugin},
         {".agents/plugins/skill-pack/skills", "general/.agents/skills",
          "general/.agents/plugins/shared-kit/skills"},
         {"linear"}},
        {"only the first project counts",
         {Anchor::project(test::PluginsWorld::home_project("Other")), Anchor::project(home)},
         {},
         {},
         {}},
        {"team without id", {Anchor{ScopeKind::Team, std::nullopt}}, {}, {}, {}},
        {"untrusted team absent",
         {Anchor::workspace()},
         {s_work},
         {".agents/plugins/skill-pack/skills", "general/.agents/skills",
          "general/.agents/plugins/shared-kit/skills"},
         {}},
        {"team space without skills folder", {Anchor::team(team)}, {s_team}, {}, {}},
    };
    for (const auto& c : cases) {
        V servers = mcp_server_ids(pool, workspace, c.anchors);
        // The resolver must return ids in sorted order, so the expected list is sorted and the
        // answer is left as it came.
        V expected = c.servers;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(servers, expected) << c.name;
        V dirs = relative(plugin_skill_dirs(pool, workspace, c.anchors));
        // Plugin folders come before space folders in the joined list, and the order is part of
        // the comparison.
        for (const std::string& dir : relative(space_skill_dirs(pool, workspace, c.anchors)))
            dirs.push_back(dir);
        EXPECT_EQ(dirs, c.skill_dirs) << c.name;
        EXPECT_EQ(plugin_member_refs(pool, workspace, c.anchors, "app"), c.apps) << c.name;
    }
    // The store folder of a plugin with skills is given even when it is gone from disk.
    fs::remove_all(agents_home() / "plugins");
    EXPECT_EQ(plugin_skill_dirs(pool, workspace, {Anchor::person()}).size(), 1u);
}

}  // namespace
}  // namespace pelko::capabilities
