#include <algorithm>
#include <system_error>

#include "capabilities/capabilities.hpp"
#include "capabilities/plugins.hpp"
#include "capabilities/skills.hpp"

namespace pelko::capabilities {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> uuids_only(const std::vector<std::string>& refs) {
    std::vector<std::string> ids;
    for (const std::string& ref : refs)
        if (json::is_hyphenated_uuid(ref)) ids.push_back(ref);
    return ids;
}

bool follows_skill_name_rule(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

std::vector<std::string> texts(const db::Result& result) {
    return db::map_rows(result, [](const db::Result& rows, int row) { return rows.text(row, 0); });
}

}  // namespace

bool has_person(const db::Pool& pool, const std::string& workspace_id, const std::string& kind,
                const std::string& ref) {
    db::Result result = pool.acquire()->exec(
        R"(select count(*) from capability_attachment
           where workspace_id = $1 and capability_kind = $2 and capability_ref = $3
             and scope_kind = 'person' and scope_id is null)",
        {db::param(workspace_id), db::param(kind), db::param(ref)});
    return result.int64(0, 0) > 0;
}

void set_person(const db::Pool& pool, const std::string& workspace_id, const std::string& kind,
                const std::string& ref, bool on) {
    if (on) {
        attach(pool, workspace_id, kind, ref, Anchor::person());
        return;
    }
    pool.acquire()->exec(
        R"(delete from capability_attachment
           where workspace_id = $1 and capability_kind = $2 and capability_ref = $3
             and scope_kind = 'person' and scope_id is null)",
        {db::param(workspace_id), db::param(kind), db::param(ref)});
}

std::vector<std::string> refs_for(const db::Pool& pool, const std::string& workspace_id,
                                  const std::string& kind, const std::vector<Anchor>& anchors) {
    bool person = false;
    bool workspace = false;
    std::optional<std::string> project;
    bool project_seen = false;
    std::vector<std::string> teams;
    for (const Anchor& anchor : anchors) {
        switch (anchor.kind) {
            case ScopeKind::Person:
                person = true;
                break;
            case ScopeKind::Workspace:
                workspace = true;
                break;
            case ScopeKind::Project:
                if (!project_seen) project = anchor.scope_id;
                project_seen = true;
                break;
            case ScopeKind::Team:
                if (anchor.scope_id) teams.push_back(*anchor.scope_id);
                break;
        }
    }
    if (!person && !workspace && !project && teams.empty()) return {};
    db::Result result = pool.acquire()->exec(
        R"(select capability_ref from capability_attachment
           where workspace_id = $1 and capability_kind = $2 and state = 'active'
             and (($3 and scope_kind = 'person' and scope_id is null)
               or ($4 and scope_kind = 'workspace' and scope_id is null)
               or ($5::uuid is not null and scope_kind = 'project' and scope_id = $5::uuid)
               or (scope_kind = 'team' and scope_id = any($6::uuid[]))))",
        {db::param(workspace_id), db::param(kind), db::param(person), db::param(workspace),
         project ? db::param(*project) : db::Param{}, db::text_array_param(teams)});
    return texts(result);
}

std::vector<std::string> plugin_ids_for(const db::Pool& pool, const std::string& workspace_id,
                                        const std::vector<Anchor>& anchors) {
    return uuids_only(refs_for(pool, workspace_id, "plugin", anchors));
}

std::vector<std::string> plugin_member_refs(const db::Pool& pool, const std::string& workspace_id,
                                            const std::vector<Anchor>& anchors,
                                            const std::string& member_kind) {
    const std::vector<std::string> ids = plugin_ids_for(pool, workspace_id, anchors);
    if (ids.empty()) return {};
    db::Result result = pool.acquire()->exec(
        R"(select member_ref from plugin_member where plugin_id = any($1::uuid[]) and member_kind = $2)",
        {db::text_array_param(ids), db::param(member_kind)});
    return texts(result);
}

std::vector<std::string> mcp_server_ids(const db::Pool& pool, const std::string& workspace_id,
                                        const std::vector<Anchor>& anchors) {
    std::vector<std::string> refs = refs_for(pool, workspace_id, "mcp", anchors);
    const std::vector<std::string> members = plugin_member_refs(pool, workspace_id, anchors, "mcp");
    refs.insert(refs.end(), members.begin(), members.end());
    // Refs compare as canonical lower-case text, so the text order is the UUID order.
    std::vector<std::string> ids;
    for (const std::string& ref : uuids_only(refs)) ids.push_back(json::read<json::Uuid>(ref).text);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::vector<fs::path> plugin_skill_dirs(const db::Pool& pool, const std::string& workspace_id,
                                        const std::vector<Anchor>& anchors) {
    const std::vector<std::string> ids = plugin_ids_for(pool, workspace_id, anchors);
    if (ids.empty()) return {};
    db::Result result = pool.acquire()->exec(
        R"(select distinct p.slug from plugin p join plugin_member m on m.plugin_id = p.id
           where p.id = any($1::uuid[]) and m.member_kind = 'skill')",
        {db::text_array_param(ids)});
    const std::vector<std::string> slugs = texts(result);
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
