#include "wiki/reindex.hpp"

#include <string_view>

#include "index/changes.hpp"
#include "index/reindex.hpp"
#include "index/watcher.hpp"
#include "wiki/docs.hpp"

namespace pelko::wiki {

namespace {

bool is_skill_file(std::string_view rel_path) {
    return rel_path == "SKILL.md" || rel_path.ends_with("/SKILL.md");
}

}  // namespace

std::size_t reindex(const db::Pool& pool, const std::string& project_id) {
    const Ctx ctx = resolve(pool, project_id);
    // Adopting a skill writes its front matter into the file and commits it, which a
    // referenced folder must never see.
    require_writable(ctx);
    std::size_t count = watcher::reindex_from_head(pool, ctx.workspace, ctx.project);

    const identity::User author = current_author(pool);
    for (const watcher::IndexedFile& file : watcher::list_files(pool, ctx.project.id)) {
        if (!is_skill_file(file.rel_path)) continue;
        watcher::process_change(pool, ctx.workspace, author, ctx.project.slug + "/" + file.rel_path);
    }
    return count;
}

}  // namespace pelko::wiki
