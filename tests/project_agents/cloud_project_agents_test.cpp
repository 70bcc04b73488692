#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "project_agents/cloud_project_agents.hpp"
#include "support/errors.hpp"
#include "support/fake_cloud.hpp"
#include "support/pg.hpp"

namespace pelko::cloud_project_agents {
namespace {

using nlohmann::json;
using test::CloudWorld;

// Two home projects of one workspace: one stored in a registered Space, one in a plain
// managed project (local-only), each bound to its cached cloud channel.
class ProjectAgentRecord : public ::testing::Test {
protected:
    CloudWorld world;
    db::Pool pool = db::connect(test::fresh_database_url("project_agents"));
    std::string workspace_id =
        scalar("insert into workspaces (name, root_path) values ('W', $1) returning id",
               {db::param(test::temp_dir("pa").string())});
    std::string space_id = scalar(
        "insert into projects (workspace_id, name, slug, space_kind) values ($1, 'Team', 'team', 'team') "
        "returning id",
        {db::param(workspace_id)});
    std::string local_id =
        scalar("insert into projects (workspace_id, name, slug) values ($1, 'Mine', 'mine') returning id",
               {db::param(workspace_id)});
    std::string registered_home = home("Road Map", "uid/é 1", space_id);
    std::string local_home = home("Notes", "uid-2", local_id);

    ProjectAgentRecord() { world.sign_in(test::fresh_token("agents")); }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }

    std::string home(const std::string& name, const std::string& uid, const std::string& storage) {
        const std::string channel = scalar("select gen_random_uuid()");
        pool.acquire()->exec("insert into channel_cache (id, space_project_id) values ($1, $2)",
                             {db::param(channel), db::param(storage)});
        return scalar(
            "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, $2, $3, $4) "
            "returning id",
            {db::param(workspace_id), db::param(name), db::param(uid), db::param(channel)});
    }

    std::string route() const { return "/project-agents/" + space_id; }

    // The row as "name|avatar|driver|model|mode|space|project name", nulls as "-".
    std::string row(const std::string& home_id) {
        db::Result r = pool.acquire()->exec(
            "select name, has_avatar::text, default_driver, default_model, default_mode, space_project_id, "
            "project_name from project_agent_cache where home_project_id = $1",
            {db::param(home_id)});
        if (r.rows() == 0) return "<none>";
        std::string out;
        for (int c = 0; c < r.columns(); ++c) out += (c ? "|" : "") + r.get(0, c).value_or("-");
        return out;
    }
};

TEST_F(ProjectAgentRecord, LocalOnlyPatchesSetWhatTheyCarryAndKeepTheRest) {
    EXPECT_FALSE(cached_config(pool, local_home));
    EXPECT_EQ(config_or_default(pool, local_home).to_json().dump(),
              nlohmann::ordered_json({{"homeProjectId", local_home},
                                      {"name", ""},
                                      {"hasAvatar", false},
                                      {"defaultDriver", nullptr},
                                      {"defaultModel", nullptr},
                                      {"defaultMode", nullptr}})
                  .dump());
    EXPECT_EQ(row(local_home), "<none>") << "config_or_default never creates a row";

    update_config(pool, local_home, ConfigPatch{"Atlas", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(row(local_home), "Atlas|false|-|-|-|-|Notes");
    update_config(pool, local_home, ConfigPatch{std::nullopt, "codex", "gpt-5", "plan"});
    EXPECT_EQ(row(local_home), "Atlas|false|codex|gpt-5|plan|-|Notes");
    const ProjectAgentConfig answered =
        update_config(pool, local_home, ConfigPatch{"", {}, {}, "autoAccept"});
    EXPECT_EQ(row(local_home), "|false|codex|gpt-5|autoAccept|-|Notes") << "the empty name is a value";
    EXPECT_EQ(answered.default_mode, "autoAccept");
    EXPECT_EQ(world.cloud.http().requests().size(), 0u) << "a local-only record never reaches the cloud";
}

TEST_F(ProjectAgentRecord, EmptyLocalPatchCreatesTheRowAndMovesItsTime) {
    update_config(pool, local_home, ConfigPatch{});
    EXPECT_EQ(row(local_home), "|false|-|-|-|-|Notes");
    pool.acquire()->exec("update project_agent_cache set updated_at = now() - interval '1 day'");
    update_config(pool, local_home, ConfigPatch{});
    EXPECT_EQ(scalar("select (updated_at > now() - interval '1 hour')::text from project_agent_cache"),
              "true");
}

TEST_F(ProjectAgentRecord, BypassIsRefusedBeforeAnythingIsReadOrWritten) {
    for (const std::string& home_id : {local_home, registered_home}) {
        EXPECT_EQ(test::error_message([&] {
                      update_config(pool, home_id, ConfigPatch{"X", {}, {}, "bypass"});
                  }),
                  "bypass cannot be a default mode");
        EXPECT_EQ(row(home_id), "<none>");
    }
    EXPECT_EQ(world.cloud.http().requests().size(), 0u);
}

TEST_F(ProjectAgentRecord, RegisteredPatchSendsAllFourKeysAndStoresTheCloudsAnswer) {
    world.cloud.http().on("PATCH", route(),
                          test::FakeResponse::json(200, R"json({"name":"Atlas (cloud)","hasAvatar":true,
                              "defaultDriver":"claudeCode","extra":1})json"));
    const ProjectAgentConfig config =
        update_config(pool, registered_home, ConfigPatch{std::nullopt, std::nullopt, std::nullopt, "ask"});
    const auto sent = world.cloud.http().requests("PATCH", route());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "projectUid=uid%2F%C3%A9%201");
    EXPECT_EQ(sent[0].body, R"({"defaultDriver":null,"defaultMode":"ask","defaultModel":null,"name":null})");
    EXPECT_EQ(row(registered_home), "Atlas (cloud)|true|claudeCode|-|-|" + space_id + "|Road Map")
        << "the row is the cloud's answer, not the patch";
    EXPECT_EQ(config.name, "Atlas (cloud)");
}

TEST_F(ProjectAgentRecord, AnAnswerThatDoesNotDecodeLeavesTheRowAsItWas) {
    world.cloud.http().on("GET", route(),
                          test::FakeResponse::json(200, R"({"name":"First","hasAvatar":false})"));
    EXPECT_EQ(fetch_config(pool, registered_home).name, "First");
    world.cloud.http().on("PATCH", route(), test::FakeResponse::json(200, R"({"name":"Second"})"));
    EXPECT_THROW(update_config(pool, registered_home, ConfigPatch{"Second", {}, {}, {}}), std::exception);
    world.cloud.http().on("GET", route(),
                          test::FakeResponse::json(503, R"({"message":"down for a moment"})"));
    EXPECT_EQ(test::error_message([&] { fetch_config(pool, registered_home); }), "down for a moment");
    EXPECT_EQ(row(registered_home), "First|false|-|-|-|" + space_id + "|Road Map");
}

TEST_F(ProjectAgentRecord, FetchOfALocalOnlyProjectMakesABlankRowWithoutTheCloud) {
    const ProjectAgentConfig config = fetch_config(pool, local_home);
    EXPECT_EQ(config.name, "");
    EXPECT_EQ(row(local_home), "|false|-|-|-|-|Notes");
    EXPECT_EQ(world.cloud.http().requests().size(), 0u);
}

TEST(ProjectAgentEncoding, KeepsUnreservedCharactersAndEncodesEveryOtherByte) {
    EXPECT_EQ(enc("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(enc("a b/é"), "a%20b%2F%C3%A9");
    EXPECT_EQ(enc("01HZY3K7Q5"), "01HZY3K7Q5");
}

}  // namespace
}  // namespace pelko::cloud_project_agents
