/*
 * Keeps each plugin in two places: rows in the plugin and plugin_member tables, and a store folder
 * under the personal agent home that holds its skills. The slug joins the two: create_plugin
 * chooses it, and later calls read it back from the row to find the folder. Rows decide whether a
 * plugin or member exists, so several folder errors are ignored, and the listing marks skills and
 * servers whose target is gone. Importing and adding by hand both store members through
 * add_member_row.
 */
#include "capabilities/plugins.hpp"

#include <fmt/format.h>

#include <set>
#include <system_error>

#include "capabilities/skills.hpp"
#include "capabilities/skills_internal.hpp"
#include "capability_table/capabilities.hpp"
#include "core/record_row.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"
#include "workspace/workspace.hpp"

namespace pelko::plugins {

namespace {

bool is_uuid(std::string_view text) { return json::is_hyphenated_uuid(text); }

}  // namespace

// For slug "foo" this is plugins/foo under the home, with the skills one level deeper.
// delete_plugin removes this whole folder, so anything placed beside the skills goes with the
// plugin.
fs::path plugin_store(const fs::path& agents_home, std::string_view slug) {
    return agents_home / "plugins" / std::string(slug);
}

fs::path plugin_skills_dir(const fs::path& agents_home, std::string_view slug) {
    return plugin_store(agents_home, slug) / "skills";
}

std::string vacant_plugin_slug(const db::Pool& pool, const std::string& workspace_id,
                               const std::string& base) {
    // The prefix match only narrows the rows: for "foo" it also brings "foobar", which does no
    // harm because the tests below compare whole slugs.
    db::Result result =
        pool.acquire()->exec(R"(select slug from plugin where workspace_id = $1 and slug like $2)",
                             {db::param(workspace_id), db::param(base + "%")});
    std::set<std::string> taken;
    for (int row = 0; row < result.rows(); ++row) taken.insert(result.text(row, 0));
    if (!taken.contains(base)) return base;
    // Numbering starts at 2 and fills gaps: with foo and foo-3 taken the result is foo-2. The set
    // is finite, so the loop ends.
    for (int suffix = 2;; ++suffix) {
        std::string candidate = fmt::format("{}-{}", base, suffix);
        if (!taken.contains(candidate)) return candidate;
    }
}

std::string create_plugin(const db::Pool& pool, const std::string& workspace_id, const std::string& name) {
    const std::string base = skills::slugify_skill_name(name);
    // An empty slug would make the store path the plugins folder itself, shared by all plugins,
    // and deleting this one would remove it.
    if (base.empty()) throw Error("invalid plugin name");
    const std::string slug = vacant_plugin_slug(pool, workspace_id, base);
    db::Result inserted = db::naming_violations(
        {{"plugin_workspace_id_fkey", workspace::workspace_not_found(workspace_id)}}, [&] {
            return pool.acquire()->exec(
                R"(insert into plugin (workspace_id, slug, name) values ($1, $2, $3) returning id)",
                {db::param(workspace_id), db::param(slug), db::param(name)});
        });
    const std::string id = inserted.text(0, 0);
    const fs::path home = skills::personal_agents_home(pool, workspace_id);
    std::error_code ignored;
    // A failure is ignored because the row already exists; add_skill_member creates the folder
    // again before it copies anything.
    fs::create_directories(plugin_skills_dir(home, slug), ignored);
    return id;
}

void delete_plugin(const db::Pool& pool, const std::string& workspace_id, const std::string& plugin_id) {
    db::Result found = pool.acquire()->exec(R"(select slug from plugin where id = $1 and workspace_id = $2)",
                                            {db::param(plugin_id), db::param(workspace_id)});
    // A plugin of another workspace, or none, is not this workspace's to detach or delete.
    if (found.rows() == 0) throw Error(fmt::format("plugin {} not found", plugin_id));
    // Taken while the row still exists, since after the delete nothing here would lead to the
    // store folder.
    const std::string slug = found.text(0, 0);
    capabilities::detach_all(pool, "plugin", plugin_id);
    pool.acquire()->exec(R"(delete from plugin where id = $1 and workspace_id = $2)",
                         {db::param(plugin_id), db::param(workspace_id)});
    const fs::path home = skills::personal_agents_home(pool, workspace_id);
    std::error_code ignored;
    fs::remove_all(plugin_store(home, slug), ignored);
}

void add_member_row(const db::Pool& pool, const std::string& plugin_id, const std::string& kind,
                    const std::string& ref) {
    // A repeat that meets a unique constraint does nothing instead of failing, so callers add
    // members without looking first.
    pool.acquire()->exec(
        R"(insert into plugin_member (plugin_id, member_kind, member_ref) values ($1, $2, $3)
           on conflict do nothing)",
        {db::param(plugin_id), db::param(kind), db::param(ref)});
}

std::pair<std::string, std::string> plugin_ws_slug(const db::Pool& pool, const std::string& plugin_id) {
    db::Result found = pool.acquire()->exec(R"(select workspace_id, slug from plugin where id = $1)",
                                            {db::param(plugin_id)});
    // Serves its callers as the existence check too: add_skill_member, plugin_scopes and set_brell
    // stop here for an unknown plugin before they change anything.
    if (found.rows() == 0) throw Error(fmt::format("plugin {} not found", plugin_id));
    return {found.text(0, 0), found.text(0, 1)};
}

std::vector<MemberView> member_views(const db::Pool& pool, const fs::path& skills_dir,
                                     const std::string& plugin_id) {
    db::Result rows = pool.acquire()->exec(
        R"(select member_kind, member_ref from plugin_member where plugin_id = $1
           order by member_kind, member_ref)",
        {db::param(plugin_id)});
    std::vector<MemberView> members;
    for (int row = 0; row < rows.rows(); ++row) {
        // label and missing have no column in the view's fields and are settled below. An app
        // passes both branches, so it keeps its reference as label and is not marked missing.
        MemberView member = record::read_row<MemberView>(rows, row);
        // A member is labelled by its reference until what it names gives a better label.
        member.label = member.member_ref;
        if (member.kind == "skill") {
            const fs::path folder = skills_dir / member.member_ref;
            std::error_code error;
            // An error while looking also counts as missing, as the test is then false. The label
            // is sought separately and may be found or not either way.
            member.missing = !fs::is_regular_file(folder / "SKILL.md", error);
            if (std::optional<std::string> name = skills::frontmatter_name(folder)) member.label = *name;
        } else if (member.kind == "mcp") {
            // Starts as missing and is cleared only by a row found. add_connector_member takes any
            // text as a reference, so one that is no UUID stays missing without a query.
            member.missing = true;
            if (is_uuid(member.member_ref)) {
                db::Result server = pool.acquire()->exec(R"(select name from mcp_servers where id = $1)",
                                                         {db::param(member.member_ref)});
                if (server.rows() > 0) {
                    member.label = server.text(0, 0);
                    member.missing = false;
                }
            }
        }
        members.push_back(std::move(member));
    }
    return members;
}

std::vector<PluginView> list_plugins(const db::Pool& pool, const std::string& workspace_id) {
    const fs::path home = skills::personal_agents_home(pool, workspace_id);
    db::Result rows = pool.acquire()->exec(
        R"(select id, slug, name, version, description, source from plugin where workspace_id = $1
           order by name asc)",
        {db::param(workspace_id)});
    std::vector<PluginView> plugins;
    for (int row = 0; row < rows.rows(); ++row) {
        PluginView plugin = record::read_row<PluginView>(rows, row);
        // Each plugin costs one query for its members and one more for each server member with a
        // UUID; the home is looked up once, before the loop.
        plugin.members = member_views(pool, plugin_skills_dir(home, plugin.slug), plugin.id);
        plugins.push_back(std::move(plugin));
    }
    return plugins;
}

std::string add_skill_member(const db::Pool& pool, const std::string& plugin_id, std::string_view scope_kind,
                             const std::optional<std::string>& project_id, std::string_view dir) {
    const auto [workspace_id, slug] = plugin_ws_slug(pool, plugin_id);
    const fs::path source_root = skills::anchor_for(pool, workspace_id, scope_kind, project_id);
    const fs::path source = skills::skill_dir_in(source_root, dir);
    std::error_code error;
    // Checked before any folder is made, so a wrong name leaves the plugin's store as it was.
    if (!fs::is_regular_file(source / "SKILL.md", error))
        throw Error(fmt::format("skill \"{}\" not found", dir));
    const fs::path skills_dir = plugin_skills_dir(skills::personal_agents_home(pool, workspace_id), slug);
    skills::create_folders(skills_dir);
    // The free name may differ from `dir`, so the copy, the row and the returned value all use
    // `name`.
    const std::string name = skills::vacant_skill_name(skills_dir, dir);
    skills::copy_skill_tree(source, skills::skill_dir_in(skills_dir, name));
    // The row comes last: a copy that throws leaves no member pointing at a skill that is not
    // there.
    add_member_row(pool, plugin_id, "skill", name);
    return name;
}

void add_connector_member(const db::Pool& pool, const std::string& plugin_id, const std::string& kind,
                          const std::string& member_ref) {
    // A "skill" is refused here because its files have to be copied as well, which
    // add_skill_member does.
    if (kind != "mcp" && kind != "app") throw Error("connector member kind must be 'mcp' or 'app'");
    // Only an app is lowered; a server's reference is kept exactly as given.
    add_member_row(pool, plugin_id, kind, kind == "app" ? unicode::to_lower(member_ref) : member_ref);
}

void remove_member(const db::Pool& pool, const std::string& plugin_id, const std::string& kind,
                   const std::string& member_ref) {
    // The stored reference is matched exactly, so an app added as "Foo" is removed as "foo". A
    // member that is not there is no error.
    pool.acquire()->exec(
        R"(delete from plugin_member where plugin_id = $1 and member_kind = $2 and member_ref = $3)",
        {db::param(plugin_id), db::param(kind), db::param(member_ref)});
    // For servers and apps the row was all the plugin held, and the server itself stays. A skill
    // also has a folder in the store.
    if (kind != "skill") return;
    const auto [workspace_id, slug] = plugin_ws_slug(pool, plugin_id);
    const fs::path skills_dir = plugin_skills_dir(skills::personal_agents_home(pool, workspace_id), slug);
    fs::path folder;
    try {
        folder = skills::skill_dir_in(skills_dir, member_ref);
    } catch (const Error&) {
        // A reference that yields no skill folder has nothing to remove on disk; its row is
        // already gone.
        return;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

PluginScopes plugin_scopes(const db::Pool& pool, const std::string& plugin_id) {
    // The workspace comes from the plugin's own row and not from the caller, so the two cannot
    // disagree; set_brell does the same.
    const std::string workspace_id = plugin_ws_slug(pool, plugin_id).first;
    return {capabilities::has_person(pool, workspace_id, "plugin", plugin_id),
            capabilities::project_grants(pool, "plugin", plugin_id)};
}

void set_brell(const db::Pool& pool, const std::string& plugin_id, bool on) {
    const std::string workspace_id = plugin_ws_slug(pool, plugin_id).first;
    capabilities::set_person(pool, workspace_id, "plugin", plugin_id, on);
}

}  // namespace pelko::plugins
