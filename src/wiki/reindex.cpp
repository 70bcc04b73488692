#include "wiki/reindex.hpp"

#include <optional>
#include <string_view>

#include "identity/identity.hpp"
#include "index/changes.hpp"
#include "index/reindex.hpp"
#include "index/watcher.hpp"
#include "util/error.hpp"
#include "workspace/workspace.hpp"

namespace pelko::wiki {

namespace {

bool is_skill_file(std::string_view rel_path) {
    return rel_path == "SKILL.md" || rel_path.ends_with("/SKILL.md");
}

}  // namespace

std::size_t reindex(const db::Pool& pool, const std::string& project_id) {
    workspace::Project project = workspace::get_project(pool, project_id);
    workspace::Workspace workspace = workspace::get_workspace(pool, project.workspace_id);
    std::size_t count = watcher::reindex_from_head(pool, workspace, project);

    std::optional<identity::User> author = identity::current_user(pool);
    if (!author) throw Error("no local identity — log in / complete onboarding first");
    for (const watcher::IndexedFile& file : watcher::list_files(pool, project.id)) {
        if (!is_skill_file(file.rel_path)) continue;
        watcher::process_change(pool, workspace, *author, project.slug + "/" + file.rel_path);
    }
    return count;
}

}  // namespace pelko::wiki
