/*
 * Checks how a home project is mapped to a folder on disk, against a fresh Postgres database per
 * test. The lookup runs from the home project's channel_id through channel_cache to a row in
 * projects, and the folder joins the workspace root, that project's slug and the home project's
 * own slug. One test walks the complete chain; the other breaks it at a different link per case
 * and compares the error text.
 */
#include <gtest/gtest.h>

#include "channels/storage.hpp"
#include "formats/wiki.hpp"
#include "support/pg.hpp"

namespace pelko::wiki {
namespace {

class HomeFolderTest : public ::testing::Test {
protected:
    // Must stay above workspace: members are initialised in declaration order, and workspace's
    // initialiser already runs SQL through this pool.
    db::Pool pool = db::connect(test::fresh_database_url("home_folder"));
    std::string workspace =
        scalar("insert into workspaces (name, root_path) values ('W', '/w/root') returning id");

    // Reads only the first column of the first row. A null cell comes back as the text "<null>",
    // so it shows up in a failed comparison.
    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }
    std::string home(const std::string& name, const std::string& uid,
                     const std::optional<std::string>& channel) {
        return scalar(
            "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, $2, $3, $4) "
            "returning id",
            {db::param(workspace), db::param(name), db::param(uid),
             channel ? db::param(*channel) : db::Param{}});
    }
};

TEST_F(HomeFolderTest, TheFolderIsTheSlugOfTheNameInTheStorageProject) {
    const std::string space =
        scalar("insert into projects (workspace_id, name, slug) values ($1, 'Shared', 'shared') returning id",
               {db::param(workspace)});
    // Each home project has its own channel; all of them are anchored to the one Space.
    const auto anchored_channel = [&] {
        const std::string channel = scalar("select gen_random_uuid()");
        pool.acquire()->exec("insert into channel_cache (id, space_project_id) values ($1, $2)",
                             {db::param(channel), db::param(space)});
        return channel;
    };
    const std::string launch = home("Launch Plan", "01JUIDLAUNCH", anchored_channel());
    // With nothing to build a slug from, the expected one is the project_uid in lower case:
    // 01JUIDBLANK gives 01juidblank.
    const std::string blank = home("!!! ", "01JUIDBLANK", anchored_channel());
    const std::string aux = home("Aux", "01JUIDAUX", anchored_channel());

    EXPECT_EQ(home_project_folder(pool, launch), "/w/root/shared/launch-plan");
    // Only one home project here is called Aux, so the suffix does not come from a name clash;
    // "aux" is a reserved device name on Windows.
    EXPECT_EQ(home_project_slug(pool, aux), "aux-1");
    // A name without a letter or digit keeps one folder across calls.
    EXPECT_EQ(home_project_slug(pool, blank), "01juidblank");
    EXPECT_EQ(home_project_slug(pool, blank), home_project_slug(pool, blank));
    const channels::WikiProject storage = channels::wiki_project_for_home_project(pool, launch);
    EXPECT_EQ(storage.id, space);
    EXPECT_EQ(storage.name, "Shared");
}

TEST_F(HomeFolderTest, AHomeProjectWithoutLocalStorageFailsWithItsMessage) {
    const std::string bad_cache = "21111111-2222-4333-8444-555555555555";
    const std::string unknown_space = "31111111-2222-4333-8444-555555555555";
    // The first channel points at text that is no UUID, the second at a well-formed UUID with no
    // row in projects. The two end in different messages below.
    pool.acquire()->exec(
        "insert into channel_cache (id, space_project_id) values ($1, 'not-a-uuid'), ($2, $3)",
        {db::param(bad_cache), db::param(unknown_space), db::param("41111111-2222-4333-8444-555555555555")});
    const std::pair<std::string, std::string> cases[] = {
        {"5f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01",
         "home project not found: 5f1d3b0c-8a7e-4e58-9c1b-2d6e0f4a9b01"},
        {home("Unbound", "u1", std::nullopt),
         "This project's storage space is not ready. Tavlin could not finish setting it up. Try again in a "
         "moment. (auth: no session)"},
        {home("Bad cache", "u2", bad_cache),
         "This project's storage space is not ready. Tavlin could not finish setting it up. Try again in a "
         "moment. (auth: no session)"},
        {home("Not here", "u3", unknown_space),
         "This project's storage space could not be set up on this machine. Check your connection and try "
         "again. (auth: no session)"},
    };
    for (const auto& [home_project, message] : cases) {
        try {
            home_project_folder(pool, home_project);
            // Reached only if no exception was thrown. It is non-fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << home_project;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
}

}  // namespace
}  // namespace pelko::wiki
