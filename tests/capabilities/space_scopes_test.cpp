/*
 * Checks how grants for team and workspace Spaces are mirrored from the cloud, accepted by the
 * user and carried to folders on disk. Rows fetched by reconcile land in capability_attachment;
 * together with the skills found in a team's Space they make up the set whose fingerprint
 * accept_team_trust records. A team counts as trusted only while that record matches its present
 * set. The remaining tests cover the choice of scope and the moving of plugins and skills between
 * the personal home and a Space.
 */
#include <gtest/gtest.h>

#include "capabilities/grants.hpp"
#include "capabilities/plugins.hpp"
#include "capabilities/skills.hpp"
#include "capability_table/capabilities.hpp"
#include "capability_table/capabilities_cloud.hpp"
#include "plugins_world.hpp"
#include "support/errors.hpp"
#include "support/fake_cloud.hpp"
#include "workspace/workspace.hpp"

namespace pelko::capabilities {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Spaces are added by the tests, not by SetUp, since several cases turn on a team whose Space is
// missing here.
class SpaceScopes : public test::PluginsWorld {
protected:
    test::CloudWorld world;
    std::string team = "7a1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01";
    // The cloud world moves HOME; the tool-server secrets follow the plugins world's.
    test::ScopedEnv home_again{"HOME", home.c_str()};
    test::ScopedEnv store_again{"PELKO_SESSION_STORE", "file"};

    void SetUp() override { world.sign_in(test::fresh_token("t")); }
    // A Space is a projects row. The name is separate from the slug because trust cards show the
    // name, while the slug is the folder under root.
    void space(const std::string& slug, const std::optional<std::string>& team_id,
               const std::string& name = "S") {
        exec(
            "insert into projects (workspace_id, name, slug, space_kind, team_id) values ($1, $2, $3, $4, "
            "$5)",
            {db::param(workspace), db::param(name), db::param(slug), db::param(team_id ? "team" : "general"),
             team_id ? db::param(*team_id) : db::Param{}});
    }
    std::string team_rows() {
        // Folds the mirrored rows into one line of entries such as workspace:-:app:slack, where
        // the dash marks a missing scope id. Sorting with collate "C" keeps the order the same
        // under any database locale, and the outer coalesce turns no rows into an empty string.
        // Personal rows are left out.
        return scalar(
            "select coalesce(string_agg(r, ' ' order by r collate \"C\"), '') from (select scope_kind || ':' "
            "|| "
            "coalesce(scope_id::text, '-') || ':' || capability_kind || ':' || capability_ref as r from "
            "capability_attachment where scope_kind in ('team', 'workspace')) rows");
    }
    // Sets the reply that the next reconcile will read.
    void cloud_rows(int status, const std::string& body) {
        world.cloud.http().on("GET", "/spaces/capabilities", test::FakeResponse::json(status, body));
    }
};

TEST_F(SpaceScopes, FingerprintsAreOrderFreeDigestsOfKindAndLabel) {
    // The digest is pinned, not just compared between the two orders. Accepted fingerprints are
    // stored in team_trust, so a changed formula would no longer match them and those teams would
    // be withheld.
    EXPECT_EQ(grants_fingerprint({{"skill", "digest"}, {"app", "github"}}),
              "aa511fc9e290922a4668240d89ab70192e9676529e5053cc72c71f8d07d36cbd");
    EXPECT_EQ(grants_fingerprint({{"app", "github"}, {"skill", "digest"}}),
              "aa511fc9e290922a4668240d89ab70192e9676529e5053cc72c71f8d07d36cbd");
    // An empty set has a fingerprint of its own, so a team accepted with nothing can be told from
    // a row whose hash is null.
    EXPECT_EQ(grants_fingerprint({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(SpaceScopes, ATeamIsTrustedForExactlyTheSetItWasAcceptedWith) {
    // This team gets a Space but no grants; the next one gets a grant but no Space.
    const std::string quiet = "7a1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b02";
    const std::string spaceless = "7a1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b03";
    space("team-a", team, "Team A");
    space("team-b", quiet, "Team B");
    cloud_rows(200, Json::array({{{"scope_kind", "team"},
                                  {"team_id", team},
                                  {"capability_kind", "app"},
                                  {"capability_ref", "github"}},
                                 {{"scope_kind", "team"},
                                  {"team_id", spaceless},
                                  {"capability_kind", "app"},
                                  {"capability_ref", "x"}}})
                        .dump());
    capabilities_cloud::reconcile(pool, workspace);
    // A skill counts as granted by being in the Space's folder, without a cloud row. The directory
    // made next has no SKILL.md and so stays off the card.
    skill(root / "team-a" / ".agents" / "skills" / "digest", "Digest");
    fs::create_directories(root / "team-a" / ".agents" / "skills" / "no-skill-file");

    auto cards = pending_team_trust(pool, workspace);
    // One card for three teams: quiet has nothing to accept, and spaceless has no Space here.
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(
        cards[0].to_json().dump(),
        R"({"teamId":")" + team +
            R"(","teamName":"Team A","grants":[{"kind":"app","label":"github"},{"kind":"skill","label":"digest"}]})");
    EXPECT_TRUE(trusted_team_anchors(pool, workspace).empty());

    // Accepting twice must leave one row, as the count below shows. Accepting spaceless raises no
    // error, but without a Space it does not join the anchors.
    accept_team_trust(pool, workspace, team);
    accept_team_trust(pool, workspace, team);
    accept_team_trust(pool, workspace, spaceless);
    EXPECT_EQ(scalar("select count(*) from team_trust where team_id = $1", {db::param(team)}), "1");
    EXPECT_TRUE(pending_team_trust(pool, workspace).empty());
    EXPECT_EQ(trusted_team_anchors(pool, workspace), std::vector<std::string>{team});

    // A changed set withholds the team again, as does a hash from before fingerprints.
    skill(root / "team-a" / ".agents" / "skills" / "extra", "Extra");
    // The stored fingerprint covers app github and skill digest. With extra in the folder the
    // present set has three members, so the digests differ and the team goes from trusted back to
    // pending until it is accepted again.
    EXPECT_EQ(pending_team_trust(pool, workspace).size(), 1u);
    EXPECT_TRUE(trusted_team_anchors(pool, workspace).empty());
    accept_team_trust(pool, workspace, team);
    exec("update team_trust set grants_hash = null where team_id = $1", {db::param(team)});
    EXPECT_EQ(pending_team_trust(pool, workspace).size(), 1u);
    EXPECT_TRUE(trusted_team_anchors(pool, workspace).empty());
    // A team accepted while it had nothing stays trusted until something is added.
    accept_team_trust(pool, workspace, quiet);
    // Only quiet is listed, because the other team's hash was set to null above and it was not
    // accepted again.
    EXPECT_EQ(trusted_team_anchors(pool, workspace), std::vector<std::string>{quiet});
}

TEST_F(SpaceScopes, ReconcileReplacesTheMirrorWholeOrNotAtAll) {
    // A personal row, there to show that replacing the mirror leaves that scope alone; it is
    // counted at the end.
    attach(pool, workspace, "mcp", "personal-server", Anchor::person());
    // Eight rows, of which three are kept. The unknown key extra and an explicit null team_id do
    // no harm. The repeated team row ends up once, whereas the repeated workspace row stays twice.
    // Rows with a malformed or absent team id, a person scope or the capitalised Workspace are
    // dropped without an error.
    const Json mixed = Json::array({
        {{"scope_kind", "workspace"}, {"capability_kind", "app"}, {"capability_ref", "slack"}, {"extra", 1}},
        {{"scope_kind", "workspace"},
         {"team_id", nullptr},
         {"capability_kind", "app"},
         {"capability_ref", "slack"}},
        {{"scope_kind", "team"}, {"team_id", team}, {"capability_kind", "plugin"}, {"capability_ref", "kit"}},
        {{"scope_kind", "team"}, {"team_id", team}, {"capability_kind", "plugin"}, {"capability_ref", "kit"}},
        {{"scope_kind", "team"},
         {"team_id", "not-a-uuid"},
         {"capability_kind", "app"},
         {"capability_ref", "x"}},
        {{"scope_kind", "team"}, {"capability_kind", "app"}, {"capability_ref", "y"}},
        {{"scope_kind", "person"}, {"capability_kind", "app"}, {"capability_ref", "z"}},
        {{"scope_kind", "Workspace"}, {"capability_kind", "app"}, {"capability_ref", "z"}},
    });
    cloud_rows(200, mixed.dump());
    capabilities_cloud::reconcile(pool, workspace);
    const std::string expected = "team:" + team + ":plugin:kit workspace:-:app:slack workspace:-:app:slack";
    EXPECT_EQ(team_rows(), expected);

    // The replies fail in different ways: a row that cannot be decoded, an error with a message,
    // and an error with an empty body, which gets a general text with the status in it. A missing
    // capability_ref fails the whole reply, unlike the unusable scopes above, which are only
    // skipped.
    const struct {
        int status;
        std::string body;
        std::string message;
    } failures[] = {
        {200, R"([{"scope_kind": "team", "capability_kind": "app"}])",
         "error decoding response body: missing field `capability_ref`"},
        {500, R"({"message": "grants are down"})", "grants are down"},
        {503, "", "the cloud is unavailable right now (503)"},
    };
    for (const auto& f : failures) {
        cloud_rows(f.status, f.body);
        EXPECT_EQ(test::error_message([&] { capabilities_cloud::reconcile(pool, workspace); }), f.message);
        // The rows from the good reply must outlive each failure, so no deletion may stick unless
        // the new reply was decoded in full.
        EXPECT_EQ(team_rows(), expected);
    }
    // A failure in the middle of the inserts rolls the delete back too.
    const std::vector<capabilities_cloud::SpaceCapabilityRow> poisoned = {
        {"workspace", std::nullopt, "app", "new"},
        {"workspace", std::nullopt, "app", std::string("bad\0", 4)}};
    // The explicit length of 4 keeps the zero byte in the string, which a PostgreSQL text value
    // cannot hold. The first row is valid, so the trouble starts only at the second. The check is
    // that some error is raised, whatever its wording.
    EXPECT_NE(test::error_message([&] { capabilities_cloud::replace_local(pool, workspace, poisoned); }),
              "<no error>");
    EXPECT_EQ(team_rows(), expected);
    // An empty list is a valid answer and clears the mirror, unlike the failures above.
    cloud_rows(200, "[]");
    capabilities_cloud::reconcile(pool, workspace);
    EXPECT_EQ(team_rows(), "");
    EXPECT_EQ(scalar("select count(*) from capability_attachment where scope_kind = 'person'"), "1");
}

TEST_F(SpaceScopes, SpaceScopeIsAnExactChoiceOfTwoKinds) {
    // A team id passed along with workspace is ignored and leaves no scope id. Team with a capital
    // is refused even though its id is good.
    const struct {
        std::string kind;
        std::optional<std::string> team_id;
        std::string outcome;
    } cases[] = {
        {"workspace", team, "workspace -"},
        {"team", team, "team " + team},
        {"team", std::nullopt, "teamId is required for team scope"},
        {"Team", team, "scope must be 'team' or 'workspace', got 'Team'"},
    };
    for (const auto& c : cases) {
        std::string outcome;
        // Success and refusal are folded into one string, so a single table can hold both kinds of
        // outcome.
        try {
            const Anchor anchor = workspace::space_scope(c.kind, c.team_id);
            outcome = std::string(scope_kind_text(anchor.kind)) + " " + anchor.scope_id.value_or("-");
        } catch (const Error& e) {
            outcome = e.message();
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}

TEST_F(SpaceScopes, PluginsPortWholeAndSkillsMoveUnderVacantNames) {
    // There is a general Space but no team Space, so Anchor::team(team) names a Space that is not
    // on this machine in the cases below.
    space("general", std::nullopt);
    const std::string kit = plugins::create_plugin(pool, workspace, "Kit");
    skill(plugins::plugin_skills_dir(agents_home(), "kit") / "digest", "Digest");
    write(plugins::plugin_store(agents_home(), "kit") / "README.md", "kit");
    plugins::add_member_row(pool, kit, "skill", "digest");
    const std::string servers_only = plugins::create_plugin(pool, workspace, "Servers");
    plugins::add_member_row(pool, servers_only, "mcp", "x");

    space_plugin_port(pool, workspace, "kit", Anchor::workspace());
    // Dropped into the copy between two ports. It is gone afterwards, so porting replaces the
    // folder and does not merge into it.
    write(root / "general" / ".agents" / "plugins" / "kit" / "stale.md", "old");
    space_plugin_port(pool, workspace, "kit", Anchor::workspace());
    EXPECT_EQ(names_in(root / "general" / ".agents" / "plugins" / "kit"),
              (std::vector<std::string>{"README.md", "skills"}));
    const struct {
        std::string slug;
        Anchor anchor;
        std::string message;
    } refusals[] = {
        {"servers", Anchor::workspace(),
         "\"servers\" has no skills to distribute — its MCP servers/apps stay personal and don't port to "
         "members "
         "yet, so attaching it would do nothing for them"},
        {"nope", Anchor::workspace(), "no plugin \"nope\" in this workspace"},
        {"Kit", Anchor::workspace(), "invalid skill name — use lowercase letters, digits and dashes"},
        {"kit", Anchor::team(team), "that Space isn't synced to this machine yet"},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(test::error_message([&] { space_plugin_port(pool, workspace, r.slug, r.anchor); }),
                  r.message);
    space_plugin_remove(pool, workspace, "kit", Anchor::workspace());
    EXPECT_FALSE(fs::exists(root / "general" / ".agents" / "plugins" / "kit"));

    // A personal skill moves into the Space beside one of the same name, and back again.
    skill(agents_home() / "skills" / "notes", "Notes");
    skill(root / "general" / ".agents" / "skills" / "notes", "Space notes");
    // The Space already holds notes, so the moved skill takes the free name notes-2. The answer
    // pairs that folder name with the title, which stays Notes.
    EXPECT_EQ(space_skill_add(pool, workspace, Anchor::workspace(), "personal", std::nullopt, "notes"),
              (std::pair<std::string, std::string>{"notes-2", "Notes"}));
    EXPECT_FALSE(fs::exists(agents_home() / "skills" / "notes"));
    // The first call moved the folder and did not copy it, so there is nothing left to add a
    // second time.
    EXPECT_EQ(test::error_message([&] {
                  space_skill_add(pool, workspace, Anchor::workspace(), "personal", std::nullopt, "notes");
              }),
              "no skill named \"notes\" to add");
    // The personal notes is still missing at this point, yet the error is about the Space: the
    // target is checked before the source.
    EXPECT_EQ(test::error_message([&] {
                  space_skill_add(pool, workspace, Anchor::team(team), "personal", std::nullopt, "notes");
              }),
              "that Space isn't synced to this machine yet");
    // What goes home is the Space's own notes, as the one moved in is now notes-2. The name is
    // vacant at home again, so it needs no suffix there.
    space_skill_remove(pool, workspace, Anchor::workspace(), "notes");
    // Removing a skill that is absent, or one from a Space that is not here, changes nothing and
    // raises no error.
    space_skill_remove(pool, workspace, Anchor::workspace(), "absent");
    space_skill_remove(pool, workspace, Anchor::team(team), "notes");
    EXPECT_EQ(names_in(root / "general" / ".agents" / "skills"), std::vector<std::string>{"notes-2"});
    EXPECT_TRUE(fs::is_regular_file(agents_home() / "skills" / "notes" / "SKILL.md"));
    // The folder alone is not enough: the returned skill must also have its personal attachment
    // row, and just one.
    EXPECT_EQ(scalar("select count(*) from capability_attachment where capability_kind = 'skill' and "
                     "capability_ref = 'notes' and scope_kind = 'person'"),
              "1");
}

}  // namespace
}  // namespace pelko::capabilities
