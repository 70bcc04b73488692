/*
 * Moves and copies skill folders between a person's own folders and the synced folder of a Space,
 * under its .agents directory. Both plugin functions check the slug before it becomes part of a
 * path; porting copies the plugin and leaves the source in place, while adding or removing a
 * single skill moves its folder through move_skill. The Space's folder comes from space_root_for:
 * without one, the port and add functions throw, and the two remove functions return quietly. File
 * work that copies or moves runs on the blocking pool. After a skill has moved, reconcile_skills
 * brings the table rows of the personal or project scope back in line with its folder.
 */
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "capabilities/grants.hpp"
#include "capabilities/plugins.hpp"
#include "capabilities/skills.hpp"
#include "capabilities/skills_internal.hpp"
#include "capability_table/capabilities.hpp"
#include "util/error.hpp"

namespace pelko::capabilities {

namespace {

namespace fs = std::filesystem;

constexpr const char* NOT_SYNCED = "that Space isn't synced to this machine yet";

// A valid slug has no slash or dot, so joined to a path it stays one component below the plugins
// folder. "my-skill2" passes; "-a", "a-", "My" and "../x" throw, as does an empty slug or one over
// 64 bytes.
void check_slug(std::string_view slug) {
    const bool valid = !slug.empty() && slug.size() <= 64 && slug.front() != '-' && slug.back() != '-' &&
                       std::all_of(slug.begin(), slug.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                       });
    if (!valid) throw Error("invalid skill name — use lowercase letters, digits and dashes");
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool has_skill_file(const fs::path& folder) {
    std::error_code error;
    return fs::is_regular_file(folder / "SKILL.md", error);
}

// A path that doesn't exist is no error here. A link is removed itself, and its target is left
// untouched.
void remove_tree(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) throw skills::os_error(error);
}

// Imports the skill folder into `destination` under a vacant name, then removes the original:
// the skill moves, it is never deleted outright.
std::vector<skills::ImportedSkill> move_skill(const fs::path& source, const fs::path& destination,
                                              const std::string& hint) {
    // The lambda borrows the caller's arguments by reference, so the call has to finish before
    // this function returns.
    return skills::on_blocking_pool([&] {
        skills::create_folders(destination);
        std::vector<skills::ImportedSkill> imported = skills::import_skill_tree(source, destination, hint);
        // Removal comes last: if creating the folders or importing throws, the original is still
        // in place.
        remove_tree(source);
        return imported;
    });
}

}  // namespace

void space_plugin_port(const db::Pool& pool, const std::string& workspace_id, const std::string& slug,
                       const Anchor& anchor) {
    check_slug(slug);
    db::Result plugin = pool.acquire()->exec(R"(select id from plugin where workspace_id = $1 and slug = $2)",
                                             {db::param(workspace_id), db::param(slug)});
    if (plugin.rows() == 0) throw Error(fmt::format("no plugin \"{}\" in this workspace", slug));
    // Members of other kinds don't count, so a plugin with nothing but servers or apps is refused
    // before any file is touched.
    db::Result skill_members = pool.acquire()->exec(
        R"(select count(*) from plugin_member where plugin_id = $1 and member_kind = 'skill')",
        {db::param(plugin.text(0, 0))});
    if (skill_members.int64(0, 0) == 0)
        throw Error(
            fmt::format("\"{}\" has no skills to distribute — its MCP servers/apps stay personal and "
                        "don't port to members yet, so attaching it would do nothing for them",
                        slug));
    const std::optional<fs::path> root = space_root_for(pool, workspace_id, anchor);
    if (!root) throw Error(NOT_SYNCED);
    const fs::path source = plugins::plugin_store(skills::personal_agents_home(pool, workspace_id), slug);
    const fs::path destination = *root / ".agents" / "plugins" / slug;
    skills::on_blocking_pool([&] {
        std::error_code error;
        // Checking the link itself means even a dangling link at the destination is found and
        // cleared. Clearing first keeps files that have since left the source from lingering in
        // the new copy.
        if (fs::exists(fs::symlink_status(destination, error))) remove_tree(destination);
        skills::copy_skill_tree(source, destination);
        return true;
    });
}

void space_plugin_remove(const db::Pool& pool, const std::string& workspace_id, const std::string& slug,
                         const Anchor& anchor) {
    check_slug(slug);
    const std::optional<fs::path> root = space_root_for(pool, workspace_id, anchor);
    if (!root) return;
    const fs::path copy = *root / ".agents" / "plugins" / slug;
    std::error_code error;
    // A link at this place is not followed and doesn't count as a directory, so it stays.
    if (fs::is_directory(fs::symlink_status(copy, error))) remove_tree(copy);
}

// Returns the folder name and the display name of the moved skill. The folder name can differ from
// from_dir, because the import picks a vacant one.
std::pair<std::string, std::string> space_skill_add(const db::Pool& pool, const std::string& workspace_id,
                                                    const Anchor& anchor, const std::string& from_kind,
                                                    const std::optional<std::string>& from_project_id,
                                                    const std::string& from_dir) {
    const std::optional<fs::path> root = space_root_for(pool, workspace_id, anchor);
    if (!root) throw Error(NOT_SYNCED);
    const fs::path source_folder = skills::anchor_for(pool, workspace_id, from_kind, from_project_id);
    const fs::path source = skills::skill_dir_in(source_folder, from_dir);
    if (!has_skill_file(source)) throw Error(fmt::format("no skill named \"{}\" to add", from_dir));
    const std::vector<skills::ImportedSkill> imported =
        move_skill(source, *root / ".agents" / "skills", from_dir);
    try {
        // The anchor has to match the folder the skill came from, or reconciling would compare
        // that folder with another scope's rows.
        const Anchor from_anchor =
            from_kind == "project" && from_project_id ? Anchor::project(*from_project_id) : Anchor::person();
        // The folder has already moved, so this deletes the row it had at the source. A failure
        // here must not report the finished move as failed.
        reconcile_skills(pool, workspace_id, source_folder, from_anchor);
    } catch (const std::exception&) {
        // The rows follow the folders again at the next listing.
    }
    if (imported.empty()) throw Error("nothing moved");
    return {imported.front().dir, imported.front().name};
}

// Takes a skill out of the Space by moving it into the personal skills folder. A second call finds
// no SKILL.md and does nothing.
void space_skill_remove(const db::Pool& pool, const std::string& workspace_id, const Anchor& anchor,
                        const std::string& name) {
    const std::optional<fs::path> root = space_root_for(pool, workspace_id, anchor);
    if (!root) return;
    const fs::path folder = skills::skill_dir_in(*root / ".agents" / "skills", name);
    if (!has_skill_file(folder)) return;
    move_skill(folder, skills::anchor_for(pool, workspace_id, "personal", std::nullopt), name);
    const fs::path personal = skills::anchor_for(pool, workspace_id, "personal", std::nullopt);
    try {
        // Adds a person row for the folder that has just arrived.
        reconcile_skills(pool, workspace_id, personal, Anchor::person());
    } catch (const std::exception&) {
        // The rows follow the folders again at the next listing.
    }
}

}  // namespace pelko::capabilities
