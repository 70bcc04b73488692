#include "support/home_rows.hpp"

#include <vector>

namespace pelko::test {

SeededHome seed_home_project(const db::Pool& pool, const std::filesystem::path& root) {
    const auto scalar = [&](const std::string& sql, const std::vector<db::Param>& params = {}) {
        return pool.acquire()->exec(sql, params).get(0, 0).value_or("");
    };
    std::filesystem::create_directories(root / "shared");
    SeededHome seeded;
    seeded.workspace = scalar("insert into workspaces (name, root_path) values ('W', $1) returning id",
                              {db::param(root.string())});
    seeded.storage =
        scalar("insert into projects (workspace_id, name, slug) values ($1, 'Shared', 'shared') returning id",
               {db::param(seeded.workspace)});
    seeded.channel = scalar("select gen_random_uuid()");
    pool.acquire()->exec("insert into channel_cache (id, space_project_id) values ($1, $2)",
                         {db::param(seeded.channel), db::param(seeded.storage)});
    seeded.home = scalar(
        "insert into home_projects (workspace_id, name, project_uid, channel_id) values ($1, 'Road Map', "
        "'uid-1', $2) returning id",
        {db::param(seeded.workspace), db::param(seeded.channel)});
    return seeded;
}

}  // namespace pelko::test
