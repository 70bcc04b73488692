#include <algorithm>
#include <system_error>

#include "capabilities/grants.hpp"
#include "capabilities/plugins.hpp"
#include "capabilities/skills.hpp"
#include "capability_table/capabilities.hpp"

namespace pelko::capabilities {

namespace {

namespace fs = std::filesystem;

bool follows_skill_name_rule(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

}  // namespace

std::vector<fs::path> plugin_skill_dirs(const db::Pool& pool, const std::string& workspace_id,
                                        const std::vector<Anchor>& anchors) {
    const std::vector<std::string> ids = plugin_ids_for(pool, workspace_id, anchors);
    if (ids.empty()) return {};
    db::Result result = pool.acquire()->exec(
        R"(select distinct p.slug from plugin p join plugin_member m on m.plugin_id = p.id
           where p.id = any($1::uuid[]) and m.member_kind = 'skill')",
        {db::text_array_param(ids)});
    const std::vector<std::string> slugs = db::first_column_texts(result);
    if (slugs.empty()) return {};
    const fs::path home = skills::personal_agents_home(pool, workspace_id);
    std::vector<fs::path> folders;
    for (const std::string& slug : slugs) folders.push_back(plugins::plugin_skills_dir(home, slug));
    return folders;
}

std::optional<fs::path> space_root_for(const db::Pool& pool, const std::string& workspace_id,
                                       const Anchor& anchor) {
    std::optional<db::Result> result;
    if (anchor.kind == ScopeKind::Workspace) {
        result = pool.acquire()->exec(
            R"(select p.slug, p.root_path, w.root_path from projects p join workspaces w on w.id = p.workspace_id
               where p.workspace_id = $1 and p.space_kind = 'general' limit 1)",
            {db::param(workspace_id)});
    } else if (anchor.kind == ScopeKind::Team && anchor.scope_id) {
        result = pool.acquire()->exec(
            R"(select p.slug, p.root_path, w.root_path from projects p join workspaces w on w.id = p.workspace_id
               where p.workspace_id = $1 and p.space_kind = 'team' and p.team_id = $2 limit 1)",
            {db::param(workspace_id), db::param(*anchor.scope_id)});
    }
    if (!result || result->rows() == 0) return std::nullopt;
    if (std::optional<std::string> own = result->get(0, 1)) return fs::path(*own);
    return fs::path(result->text(0, 2)) / result->text(0, 0);
}

std::vector<fs::path> space_skill_dirs(const db::Pool& pool, const std::string& workspace_id,
                                       const std::vector<Anchor>& anchors) {
    std::vector<fs::path> folders;
    for (const Anchor& anchor : anchors) {
        if (anchor.kind != ScopeKind::Team && anchor.kind != ScopeKind::Workspace) continue;
        const std::optional<fs::path> root = space_root_for(pool, workspace_id, anchor);
        if (!root) continue;
        const fs::path agents = *root / ".agents";
        if (is_folder(agents / "skills")) folders.push_back(agents / "skills");
        for (const std::string& ref : refs_for(pool, workspace_id, "plugin", {anchor})) {
            // A UUID names a local plugin, whose skills come from the plugin store instead.
            if (json::is_hyphenated_uuid(ref) || !follows_skill_name_rule(ref)) continue;
            const fs::path folder = agents / "plugins" / ref / "skills";
            if (is_folder(folder)) folders.push_back(folder);
        }
    }
    return folders;
}

}  // namespace pelko::capabilities
