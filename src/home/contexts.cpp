#include "home/contexts.hpp"

namespace pelko::home {

std::optional<std::string> channel_id(const db::Pool& pool, const std::string& home_project_id) {
    db::Result result = pool.acquire()->exec(R"(select channel_id from home_projects where id = $1)",
                                             {db::param(home_project_id)});
    if (result.rows() == 0) return std::nullopt;
    return result.get(0, 0);
}

std::vector<ProjectContext> list_contexts(const db::Pool& pool, const std::string& home_project_id) {
    db::Result result = pool.acquire()->exec(
        R"(select id, home_project_id, project_id, rel_path, kind from project_contexts where home_project_id = $1 order by created_at)",
        {db::param(home_project_id)});
    std::vector<ProjectContext> contexts;
    for (int row = 0; row < result.rows(); ++row) {
        contexts.push_back({result.text(row, 0), result.text(row, 1), result.text(row, 2),
                            result.text(row, 3), result.text(row, 4)});
    }
    return contexts;
}

}  // namespace pelko::home
