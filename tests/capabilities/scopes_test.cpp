/*
 * Checks where skills live for personal and project scopes, and how older folders are moved to
 * those places. Finding the personal home also performs its move, so the tests prepare files on
 * both sides, make the call and then inspect what arrived and what stayed. The shared-project
 * moves are separate calls for skills and for memory. In these moves an entry already at the
 * destination wins, and the source copy of it is left in place.
 */
#include <gtest/gtest.h>

#include "capabilities/skills.hpp"
#include "skills_world.hpp"
#include "support/errors.hpp"

namespace pelko::skills {
namespace {

namespace fs = std::filesystem;

class ScopeAnchors : public test::SkillsWorld {
protected:
    // Inserts the row alone and creates no folder; the presence of the row is what switches the
    // personal home from the legacy folder to this space.
    fs::path personal_space() {
        exec(
            "insert into projects (workspace_id, name, slug, space_kind) values ($1, 'Mine', 'mine', "
            "'personal')",
            {db::param(workspace)});
        return root / "mine";
    }
};

TEST_F(ScopeAnchors, ThePersonalHomeMovesIntoThePersonalSpaceWithoutOverwriting) {
    const fs::path legacy = root / ".agents";
    EXPECT_EQ(personal_agents_home(pool, workspace), legacy);
    EXPECT_EQ(anchor_for(pool, workspace, "personal", std::nullopt), legacy / "skills");
    // Asking for the paths must not create them.
    EXPECT_FALSE(fs::exists(legacy));

    write(legacy / "AGENTS.md", "legacy persona");
    skill(legacy / "skills" / "weekly-digest", "legacy");
    skill(legacy / "skills" / "solo", "solo");
    write(legacy / "memory" / "fact.md", "f");
    write(legacy / "plugins" / "p" / "plugin.json", "{}");
    // The row is added after the legacy files are written, so the next personal_agents_home() call
    // is the one that has something to move.
    const fs::path home = personal_space() / ".agents" / "brell";
    skill(home / "skills" / "weekly-digest", "current");

    EXPECT_EQ(personal_agents_home(pool, workspace), home);
    EXPECT_EQ(read(home / "AGENTS.md"), "legacy persona");
    // "solo" was moved and "weekly-digest" was already there; the next check shows that its
    // content is still the home's own.
    EXPECT_EQ(names_in(home / "skills"), (std::vector<std::string>{"solo", "weekly-digest"}));
    EXPECT_EQ(*frontmatter_name(home / "skills" / "weekly-digest"), "current");
    EXPECT_TRUE(fs::exists(home / "memory" / "fact.md"));
    EXPECT_TRUE(fs::exists(home / "plugins" / "p" / "plugin.json"));
    // The skill whose name was taken stays behind, and with it its folders.
    EXPECT_EQ(names_in(legacy), std::vector<std::string>{"skills"});
    EXPECT_EQ(names_in(legacy / "skills"), std::vector<std::string>{"weekly-digest"});

    // An AGENTS.md already in the home wins.
    write(legacy / "AGENTS.md", "older");
    // Called for its side effect: it runs the move again with AGENTS.md present on both sides.
    personal_agents_home(pool, workspace);
    EXPECT_EQ(read(home / "AGENTS.md"), "legacy persona");
    EXPECT_EQ(read(legacy / "AGENTS.md"), "older");
}

TEST_F(ScopeAnchors, ScopeKindsResolveOrFailWithTheirMessages) {
    const std::string home = home_project("Launch Plan");
    EXPECT_EQ(anchor_for(pool, workspace, "project", home),
              storage_folder() / "launch-plan" / ".agents" / "skills");
    // This id belongs to the projects table and not to home_projects, so it is a real project that
    // still cannot hold skills. An unknown uuid gets the same message.
    const std::string managed_project = storage();
    // Scope kinds are case-sensitive, hence the "Personal" row, and a missing project id is
    // reported differently from an unsuitable one.
    const std::pair<std::pair<std::string, std::optional<std::string>>, std::string> cases[] = {
        {{"team", std::nullopt}, "unknown scope kind: team"},
        {{"Personal", std::nullopt}, "unknown scope kind: Personal"},
        {{"project", std::nullopt}, "project scope requires a project id"},
        {{"project", managed_project}, "skills can only live in managed (home) projects"},
        {{"project", "5f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01"},
         "skills can only live in managed (home) projects"},
    };
    for (const auto& [args, message] : cases)
        EXPECT_EQ(test::error_message([&] { anchor_for(pool, workspace, args.first, args.second); }), message)
            << args.first;
    // A home project whose storage Space is not on this machine yet fails with the lookup's message.
    exec("insert into home_projects (workspace_id, name, project_uid) values ($1, 'Remote', 'u-remote')",
         {db::param(workspace)});
    const std::string remote = scalar("select id from home_projects where name = 'Remote'");
    EXPECT_EQ(test::error_message([&] { anchor_for(pool, workspace, "project", remote); }),
              "This project's storage space is not ready. Tavlin could not finish setting it up. Try again "
              "in a moment. (auth: no session)");
}

TEST_F(ScopeAnchors, SharedProjectSkillsAndMemoryMoveIntoTheFirstHomeProject) {
    const fs::path shared = root / "personal";
    skill(shared / ".agents" / "skills" / "moved", "moved");
    skill(shared / ".agents" / "skills" / "taken", "old");
    // Without a SKILL.md this folder does not count as a skill and must stay behind.
    fs::create_directories(shared / ".agents" / "skills" / "not-a-skill");
    write(shared / ".agents" / "memory" / "a.md", "a");

    // No home project yet: nothing moves and nothing fails.
    migrate_shared_project_skills(pool, shared, workspace);
    migrate_shared_project_memory(pool, shared, workspace);
    EXPECT_TRUE(fs::exists(shared / ".agents" / "skills" / "moved"));

    // home_project() adds the current row count in seconds to created_at, so "First" gets an
    // offset of 0 and "Second" of 1, which makes their order certain.
    const std::string first = home_project("First");
    home_project("Second");
    const fs::path agents = storage_folder() / "first" / ".agents";
    // Occupies one name in the destination, so that "moved" can move while "taken" collides.
    skill(agents / "skills" / "taken", "new");
    migrate_shared_project_skills(pool, shared, workspace);
    EXPECT_EQ(names_in(agents / "skills"), (std::vector<std::string>{"moved", "taken"}));
    EXPECT_EQ(*frontmatter_name(agents / "skills" / "taken"), "new");
    EXPECT_EQ(names_in(shared / ".agents" / "skills"), (std::vector<std::string>{"not-a-skill", "taken"}));

    // Memory moves whole when the home project has none ...
    migrate_shared_project_memory(pool, shared, workspace);
    EXPECT_EQ(read(agents / "memory" / "a.md"), "a");
    EXPECT_FALSE(fs::exists(shared / ".agents" / "memory"));

    // ... and file by file, names already there kept, when it has one.
    write(shared / ".agents" / "memory" / "a.md", "newer");
    write(shared / ".agents" / "memory" / "b.md", "b");
    migrate_shared_project_memory(pool, shared, workspace);
    EXPECT_EQ(read(agents / "memory" / "a.md"), "a");
    EXPECT_EQ(read(agents / "memory" / "b.md"), "b");
    EXPECT_EQ(names_in(shared / ".agents" / "memory"), std::vector<std::string>{"a.md"});
    (void)first;
}

}  // namespace
}  // namespace pelko::skills
