/*
 * Drives the plugin member and scope functions against a real database pool and real folders, then
 * checks both the rows and the disk. The fixture creates one plugin named "Kit" before a test body
 * runs, so tests work on its slug folder "kit" and its id. One test follows members in and out,
 * one checks that refused calls leave no trace, and one follows the person and project attachments
 * that plugin_scopes reads back.
 */
#include <gtest/gtest.h>

#include "capabilities/grants.hpp"
#include "capabilities/plugins.hpp"
#include "capability_table/capabilities.hpp"
#include "plugins_world.hpp"
#include "support/errors.hpp"

namespace pelko::plugins {
namespace {

namespace fs = std::filesystem;

class Members : public test::PluginsWorld {
protected:
    // Runs after the base class is built, since it needs pool and workspace, and before the test
    // body.
    std::string plugin = create_plugin(pool, workspace, "Kit");
    fs::path kit_skills() const { return plugin_skills_dir(agents_home(), "kit"); }
    // Ordered by kind and then ref so the text is predictable; with no rows the aggregate is null,
    // which coalesce turns into "".
    std::string members() {
        return scalar(
            "select coalesce(string_agg(member_kind || ':' || member_ref, ' ' order by member_kind, "
            "member_ref), "
            "'') from plugin_member");
    }
    // Counts person rows whatever their state, so a pending suggestion counts as well as an active
    // row.
    std::string brell_rows() {
        return scalar(
            "select count(*) from capability_attachment where scope_kind = 'person' and capability_ref = $1",
            {db::param(plugin)});
    }
};

TEST_F(Members, SkillsAreCopiedUnderVacantNamesAndConnectorsStoredAsGiven) {
    skill(agents_home() / "skills" / "digest", "Digest");
    EXPECT_EQ(add_skill_member(pool, plugin, "personal", std::nullopt, "digest"), "digest");
    // The first copy holds "digest", so the same source lands in "digest-2".
    EXPECT_EQ(add_skill_member(pool, plugin, "personal", std::nullopt, "digest"), "digest-2");
    EXPECT_TRUE(fs::is_regular_file(kit_skills() / "digest-2" / "SKILL.md"));
    EXPECT_TRUE(fs::is_regular_file(agents_home() / "skills" / "digest" / "SKILL.md"));

    add_connector_member(pool, plugin, "app", "GitHub");
    // App refs are stored in lower case, so both spellings end as one row, while the mcp ref keeps
    // its capitals.
    add_connector_member(pool, plugin, "app", "github");
    add_connector_member(pool, plugin, "mcp", "Some-Server");
    EXPECT_EQ(members(), "app:github mcp:Some-Server skill:digest skill:digest-2");

    remove_member(pool, plugin, "skill", "digest-2");
    // A ref that climbs out of the skills folder or names no member is ignored without an error;
    // "digest" keeps its folder and row.
    remove_member(pool, plugin, "skill", "../digest");
    remove_member(pool, plugin, "app", "nothing");
    EXPECT_FALSE(fs::exists(kit_skills() / "digest-2"));
    EXPECT_TRUE(fs::exists(kit_skills() / "digest"));
    EXPECT_EQ(members(), "app:github mcp:Some-Server skill:digest");
}

TEST_F(Members, RefusalsComeBeforeAnythingIsWritten) {
    // create_plugin already made this folder; removing it lets the check at the end show that no
    // refused call made it again.
    fs::remove_all(plugin_store(agents_home(), "kit"));
    fs::create_directories(agents_home() / "skills" / "empty");
    // A well-formed id, so the refusal comes from the absent row and not from its format.
    const std::string unknown = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { add_skill_member(pool, plugin, "personal", std::nullopt, "empty"); },
         "skill \"empty\" not found"},
        {[&] { add_skill_member(pool, plugin, "project", std::nullopt, "x"); },
         "project scope requires a project id"},
        {[&] { add_skill_member(pool, unknown, "personal", std::nullopt, "x"); },
         "plugin " + unknown + " not found"},
        {[&] { add_connector_member(pool, plugin, "APP", "github"); },
         "connector member kind must be 'mcp' or 'app'"},
        {[&] { add_connector_member(pool, plugin, "skill", "x"); },
         "connector member kind must be 'mcp' or 'app'"},
        {[&] { plugin_scopes(pool, unknown); }, "plugin " + unknown + " not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(test::error_message(c.call), c.message);
    EXPECT_FALSE(fs::exists(plugin_store(agents_home(), "kit")));
    EXPECT_EQ(members(), "");
}

TEST_F(Members, BrellIsAnyPersonRowAndProjectsAreTheActiveGrants) {
    const std::string a = home_project("A");
    const std::string b = home_project("B");
    const std::string elsewhere = home_project("C", make_workspace(base / "other"));

    set_brell(pool, plugin, true);
    // A second switch-on adds a second row, so the flag means at least one person row, not exactly
    // one.
    set_brell(pool, plugin, true);
    EXPECT_EQ(brell_rows(), "2");
    EXPECT_TRUE(plugin_scopes(pool, plugin).brell);
    set_brell(pool, plugin, false);
    EXPECT_FALSE(plugin_scopes(pool, plugin).brell);

    // An agent's pending suggestion for the personal agent counts, and switching off removes it.
    capabilities::suggest(pool, workspace, "plugin", plugin, capabilities::Anchor::person(), "needs it");
    EXPECT_TRUE(plugin_scopes(pool, plugin).brell);
    EXPECT_EQ(plugin_scopes(pool, plugin).to_json().dump(), R"({"brell":true,"projects":[]})");

    // The repeated project counts once, and a project of another workspace is accepted.
    capabilities::set_project_grants(pool, "plugin", plugin, {a, b, elsewhere, a});
    std::vector<std::string> projects = plugin_scopes(pool, plugin).projects;
    std::sort(projects.begin(), projects.end());
    std::vector<std::string> expected{a, b, elsewhere};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(projects, expected);
    // The list replaces the earlier grants, so an empty one clears them but leaves the person row
    // alone.
    capabilities::set_project_grants(pool, "plugin", plugin, {});
    EXPECT_TRUE(plugin_scopes(pool, plugin).projects.empty());
    EXPECT_TRUE(plugin_scopes(pool, plugin).brell);
    set_brell(pool, plugin, false);
    EXPECT_EQ(brell_rows(), "0");
}

}  // namespace
}  // namespace pelko::plugins
