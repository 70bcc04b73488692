#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "identity/identity.hpp"
#include "support/fake_cloud.hpp"
#include "support/pg.hpp"
#include "util/uuid.hpp"
#include "workspace/workspace.hpp"

namespace pelko::test {

// A signed-in machine with one workspace folder and its author, the fake cloud answering the
// channel and Space requests, and helpers for the home projects and cloud records the tests
// put in place.
class StorageWorld : public ::testing::Test {
protected:
    CloudWorld world;
    db::Pool pool = db::connect(fresh_database_url("channels_storage"));
    std::filesystem::path base = temp_dir("chst");
    workspace::Workspace workspace = workspace::get_workspace(
        pool, scalar("insert into workspaces (name, root_path) values ('W', $1) returning id",
                     {db::param(base.string())}));
    identity::User author = identity::get_or_create_identity(pool, "Ann", "ann@example.com");

    StorageWorld() { world.sign_in(fresh_token("storage")); }

    FakeCloud& cloud() { return world.cloud; }

    std::string scalar(const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("<null>");
    }

    std::string home(const std::string& name, const std::string& uid,
                     const std::optional<std::string>& channel = std::nullopt) {
        return scalar(
            "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, $2, $3, $4) "
            "returning id",
            {db::param(workspace.id), db::param(name), db::param(uid), channel});
    }

    // A cloud project channel record as the service answers it.
    static nlohmann::json channel_record(const std::string& id, const std::optional<std::string>& uid,
                                         const std::optional<std::string>& space) {
        nlohmann::json record = {{"id", id}, {"seq", 4}, {"unread", 1}, {"title", "Room"}};
        if (uid) record["projectUid"] = *uid;
        if (space) record["spaceProjectId"] = *space;
        return record;
    }
    static nlohmann::json space_record(const std::string& id, const std::string& name,
                                       const std::string& kind = "general") {
        return {{"project_id", id}, {"kind", kind}, {"name", name}};
    }

    // A cached channel row, as an earlier resolution left it.
    void cache_channel(const std::string& id, const std::optional<std::string>& space) {
        pool.acquire()->exec("insert into channel_cache (id, space_project_id) values ($1, $2)",
                             {db::param(id), space});
    }
};

inline std::string new_id() { return uuid::random_v4(); }

}  // namespace pelko::test
