#include "capability_table/capabilities.hpp"

#include <gtest/gtest.h>

#include "skills_world.hpp"

namespace pelko::capabilities {
namespace {

namespace fs = std::filesystem;

class Attachments : public test::SkillsWorld {
protected:
    std::string count(const std::string& where, const std::vector<db::Param>& params = {}) {
        return scalar("select count(*) from capability_attachment where " + where, params);
    }
    // Every row as "kind ref scope state source rationale", sorted.
    std::vector<std::string> rows() {
        db::Result result = pool.acquire()->exec(
            "select capability_kind || ' ' || capability_ref || ' ' || scope_kind || ' ' || "
            "coalesce(scope_id::text, '-') || ' ' || state || ' ' || source || ' ' || coalesce(rationale, "
            "'-') "
            "from capability_attachment order by 1");
        std::vector<std::string> out;
        for (int row = 0; row < result.rows(); ++row) out.push_back(result.text(row, 0));
        return out;
    }
    void insert(const std::string& kind, const std::string& ref, const std::string& scope_kind,
                const std::optional<std::string>& scope_id, const std::string& state,
                const std::string& source = "human",
                const std::optional<std::string>& rationale = std::nullopt) {
        exec(
            "insert into capability_attachment (workspace_id, capability_kind, capability_ref, scope_kind, "
            "scope_id, state, source, rationale) values ($1, $2, $3, $4, $5, $6, $7, $8)",
            {db::param(workspace), db::param(kind), db::param(ref), db::param(scope_kind),
             scope_id ? db::param(*scope_id) : db::Param{}, db::param(state), db::param(source),
             rationale ? db::param(*rationale) : db::Param{}});
    }
};

TEST_F(Attachments, AttachingTwiceGivesOneScopedRowButTwoPersonRows) {
    const std::string home = home_project("Launch");
    const std::string team = "7a1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01";
    for (int i = 0; i < 2; ++i) {
        attach(pool, workspace, "mcp", "server-1", Anchor::project(home));
        attach(pool, workspace, "mcp", "server-1", Anchor::team(team));
        attach(pool, workspace, "mcp", "server-1", Anchor::person());
    }
    EXPECT_EQ(count("scope_kind = 'project'"), "1");
    EXPECT_EQ(count("scope_kind = 'team'"), "1");
    EXPECT_EQ(count("scope_kind = 'person' and state = 'active' and source = 'human'"), "2");
    // A person anchor sees its own rows only, one entry for the two identical rows.
    const auto person = states_for_scope(pool, workspace, Anchor::person());
    ASSERT_EQ(person.size(), 1u);
    EXPECT_EQ(person.at(KindRef{"mcp", "server-1"}), "active");

    detach_all(pool, "mcp", "server-1");
    EXPECT_EQ(count("true"), "0");
}

TEST_F(Attachments, ADeniedRowStaysDeniedAndStatesAreReadPerScope) {
    const std::string home = home_project("Launch");
    const std::string other = home_project("Other");
    insert("app", "gmail", "project", home, "denied", "agent", "mail");
    insert("app", "slack", "project", home, "pending", "agent", "chat");
    insert("app", "notion", "project", other, "active");
    attach(pool, workspace, "app", "gmail", Anchor::project(home));

    const auto states = states_for_scope(pool, workspace, Anchor::project(home));
    EXPECT_EQ(states.size(), 2u);
    EXPECT_EQ(states.at(KindRef{"app", "gmail"}), "denied");
    EXPECT_EQ(states.at(KindRef{"app", "slack"}), "pending");
    EXPECT_TRUE(project_grants(pool, "app", "slack").empty());
}

TEST_F(Attachments, SetProjectGrantsReplacesOnlyActiveProjectRows) {
    const std::string a = home_project("A");
    const std::string b = home_project("B");
    const std::string c = home_project("C");
    insert("plugin", "p1", "project", a, "active");
    insert("plugin", "p1", "project", b, "pending", "agent", "useful");
    insert("plugin", "p1", "project", c, "denied", "agent", "no");
    insert("plugin", "p1", "person", std::nullopt, "active");
    insert("plugin", "p1", "workspace", std::nullopt, "active");

    set_project_grants(pool, "plugin", "p1", {});
    EXPECT_EQ(count("scope_kind = 'project'"), "2");
    EXPECT_EQ(count("scope_kind <> 'project'"), "2");

    // The pending row turns active with its source and rationale; an unknown id grants nothing.
    set_project_grants(pool, "plugin", "p1", {b, "5f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01", b});
    EXPECT_EQ(project_grants(pool, "plugin", "p1"), std::vector<std::string>{b});
    EXPECT_EQ(count("scope_id = $1 and state = 'active' and source = 'agent' and rationale = 'useful'",
                    {db::param(b)}),
              "1");
    EXPECT_EQ(count("scope_id = $1 and state = 'denied'", {db::param(c)}), "1");
}

TEST_F(Attachments, AFailingGrantRollsBackTheWholeReplacement) {
    const std::string a = home_project("A");
    const std::string b = home_project("B");
    insert("mcp", "s1", "project", a, "active");
    const std::vector<std::string> before = rows();
    try {
        set_project_grants(pool, "mcp", "s1", {b, "not-a-uuid"});
        ADD_FAILURE() << "a malformed id must fail";
    } catch (const Error&) {
    }
    EXPECT_EQ(rows(), before);
}

TEST_F(Attachments, DeletingTheWorkspaceDeletesItsRows) {
    attach(pool, workspace, "skill", "x", Anchor::person());
    exec("delete from workspaces where id = $1", {db::param(workspace)});
    EXPECT_EQ(count("true"), "0");
}

class Reconciliation : public Attachments {};

TEST_F(Reconciliation, SkillRowsFollowTheFoldersOfOneScope) {
    const std::string home = home_project("Launch");
    const std::string other = home_project("Other");
    const fs::path folder = base / "skills";
    skill(folder / "alpha", "alpha");
    skill(folder / "Mixed Case", "mixed");
    fs::create_directories(folder / "no-skill-md");
    fs::create_directories(folder / "md-is-folder" / "SKILL.md");
    skill(folder / ".hidden", "hidden");
    skill(base / "elsewhere" / "target", "target");
    fs::create_directory_symlink(base / "elsewhere" / "target", folder / "linked");
    skill(folder / "refused", "refused");

    insert("skill", "refused", "project", home, "denied", "agent", "no");
    insert("skill", "mixed case", "project", home, "active");
    insert("skill", "gone", "project", home, "pending");
    insert("skill", "gone", "project", other, "active");
    insert("skill", "gone", "person", std::nullopt, "active");

    reconcile_skills(pool, workspace, folder, Anchor::project(home));
    const std::vector<std::string> expected = {
        "skill Mixed Case project " + home + " active human -",
        "skill alpha project " + home + " active human -",
        "skill gone person - active human -",
        "skill gone project " + other + " active human -",
        "skill linked project " + home + " active human -",
        "skill refused project " + home + " denied agent no",
    };
    EXPECT_EQ(rows(), expected);

    // In line already: a second run writes nothing.
    const std::string stamp = scalar("select max(xmin::text::bigint) from capability_attachment");
    reconcile_skills(pool, workspace, folder, Anchor::project(home));
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(scalar("select max(xmin::text::bigint) from capability_attachment"), stamp);

    // A missing folder empties the scope's skill rows and touches no other scope.
    reconcile_skills(pool, workspace, base / "missing", Anchor::project(home));
    EXPECT_EQ(count("scope_id = $1", {db::param(home)}), "0");
    EXPECT_EQ(count("true"), "2");
}

}  // namespace
}  // namespace pelko::capabilities
