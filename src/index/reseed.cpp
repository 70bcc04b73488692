#include "index/reseed.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

#include "index/reindex.hpp"
#include "util/log.hpp"

namespace pelko::watcher {

std::size_t reseed_empty_index(const db::Pool& pool, const workspace::Workspace& workspace,
                               const workspace::Project& project) {
    static constexpr std::string_view SQL = R"(select count(*) from files where project_id = $1)";
    std::int64_t rows = 0;
    {
        db::Lease connection = pool.acquire();
        rows = connection->exec(SQL, {db::param(project.id)}).int64(0, 0);
    }
    // The count is read before the rebuild's own lock, so two racing openings may both rebuild
    // the same project; the second run finds the rows it would write already there.
    if (rows > 0) return 0;
    std::size_t files = reindex_from_head(pool, workspace, project);
    if (files > 0)
        log::to_stderr("boot: re-seeded the empty file index of project " + project.id + " from HEAD");
    return files;
}

void reseed_empty_indexes(const db::Pool& pool, const std::string& workspace_id) {
    workspace::Workspace workspace;
    std::vector<workspace::Project> projects;
    try {
        workspace = workspace::get_workspace(pool, workspace_id);
        projects = workspace::list_projects(pool, workspace_id);
    } catch (const std::exception&) {
        // The workspace is gone or the database is unreachable; the next opening tries again.
        return;
    }
    for (const workspace::Project& project : projects) {
        if (project.mode != workspace::ProjectMode::Managed) continue;
        try {
            reseed_empty_index(pool, workspace, project);
        } catch (const std::exception& e) {
            log::to_stderr("warning: boot reseed of project " + project.id + " failed: " + full_message(e));
        }
    }
}

}  // namespace pelko::watcher
