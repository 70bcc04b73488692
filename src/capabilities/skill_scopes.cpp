#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "agent/manager.hpp"
#include "capabilities/skills.hpp"
#include "capabilities/skills_internal.hpp"
#include "util/error.hpp"
#include "wiki/context.hpp"

namespace pelko::skills {

namespace {

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool exists_own(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

void remove_if_empty(const fs::path& folder) {
    std::error_code ignored;
    if (fs::is_empty(folder, ignored) && !ignored) fs::remove(folder, ignored);
}

// The entries of `folder` that are neither links nor unreadable, in enumeration order.
std::vector<fs::directory_entry> plain_entries(const fs::path& folder) {
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code own_error;
        const fs::file_status own = entry->symlink_status(own_error);
        if (own_error || fs::is_symlink(own)) continue;
        entries.push_back(*entry);
    }
    return entries;
}

bool is_skill_entry(const fs::directory_entry& entry) {
    std::error_code error;
    return entry.is_directory(error) && fs::is_regular_file(entry.path() / "SKILL.md", error);
}

// The skills folder of the workspace's oldest home project; none when it has none.
std::optional<fs::path> first_home_project_skills(const db::Pool& pool, const std::string& workspace_id) {
    const std::vector<HomeProjectName> homes = home_projects_oldest_first(pool, workspace_id);
    if (homes.empty()) return std::nullopt;
    return agent::home_project_skill_anchor(pool, homes.front().id);
}

}  // namespace

std::vector<HomeProjectName> home_projects_oldest_first(const db::Pool& pool,
                                                        const std::string& workspace_id) {
    db::Result result = pool.acquire()->exec(
        R"(select id, name from home_projects where workspace_id = $1 order by created_at)",
        {db::param(workspace_id)});
    return db::map_rows(result, [](const db::Result& rows, int row) {
        return HomeProjectName{rows.text(row, "id"), rows.text(row, "name")};
    });
}

fs::path personal_agents_home(const db::Pool& pool, const std::string& workspace_id) {
    const workspace::Workspace workspace = workspace::get_workspace(pool, workspace_id);
    const fs::path legacy = fs::path(workspace.root_path) / ".agents";
    const std::optional<workspace::Project> space = wiki::personal_space_project(pool, workspace_id);
    if (!space) return legacy;
    const fs::path home =
        workspace::project_root(workspace::get_workspace(pool, workspace_id), *space) / ".agents" / "brell";
    migrate_legacy_personal_home(legacy, home);
    return home;
}

void migrate_legacy_personal_home(const fs::path& legacy, const fs::path& home) {
    if (!is_folder(legacy)) return;
    std::error_code ignored;
    if (fs::is_regular_file(legacy / "AGENTS.md", ignored) && !exists_own(home / "AGENTS.md")) {
        fs::create_directories(home, ignored);
        fs::rename(legacy / "AGENTS.md", home / "AGENTS.md", ignored);
    }
    for (const char* name : {"memory", "skills", "plugins"}) {
        const fs::path from = legacy / name;
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(from, error))) continue;
        for (const fs::directory_entry& entry : plain_entries(from)) {
            const fs::path target = home / name / entry.path().filename();
            if (exists_own(target)) continue;
            fs::create_directories(home / name, ignored);
            fs::rename(entry.path(), target, ignored);
        }
        remove_if_empty(from);
    }
    remove_if_empty(legacy);
}

fs::path anchor_for(const db::Pool& pool, const std::string& workspace_id, std::string_view kind,
                    const std::optional<std::string>& project_id) {
    if (kind == "personal") return personal_agents_home(pool, workspace_id) / "skills";
    if (kind == "project") {
        if (!project_id) throw Error("project scope requires a project id");
        db::Result found = pool.acquire()->exec(
            R"(select exists (select 1 from home_projects where id = $1))", {db::param(*project_id)});
        if (!found.boolean(0, 0)) throw Error("skills can only live in managed (home) projects");
        return agent::home_project_skill_anchor(pool, *project_id);
    }
    throw Error(fmt::format("unknown scope kind: {}", kind));
}

void migrate_shared_project_skills(const db::Pool& pool, const fs::path& shared_folder,
                                   const std::string& workspace_id) {
    const fs::path old_folder = shared_folder / ".agents" / "skills";
    if (!is_folder(old_folder)) return;
    const std::vector<fs::directory_entry> entries = plain_entries(old_folder);
    if (std::none_of(entries.begin(), entries.end(), is_skill_entry)) {
        remove_if_empty(old_folder);
        return;
    }
    const std::optional<fs::path> target_folder = first_home_project_skills(pool, workspace_id);
    if (!target_folder) return;
    create_folders(*target_folder);
    for (const fs::directory_entry& entry : entries) {
        if (!is_skill_entry(entry)) continue;
        const fs::path target = *target_folder / entry.path().filename();
        if (exists_own(target)) continue;
        std::error_code error;
        fs::rename(entry.path(), target, error);
        if (!error) continue;
        // Another file system: copy, and drop the original only once the copy is whole.
        try {
            copy_skill_tree(entry.path(), target);
            fs::remove_all(entry.path(), error);
        } catch (const std::exception&) {
        }
    }
    remove_if_empty(old_folder);
}

void migrate_shared_project_memory(const db::Pool& pool, const fs::path& shared_folder,
                                   const std::string& workspace_id) {
    const fs::path old_agents = shared_folder / ".agents";
    const fs::path old_memory = old_agents / "memory";
    if (!is_folder(old_memory)) return;
    const std::optional<fs::path> skills_folder = first_home_project_skills(pool, workspace_id);
    if (!skills_folder || !skills_folder->has_parent_path()) return;
    const fs::path new_agents = skills_folder->parent_path();
    const fs::path new_memory = new_agents / "memory";
    std::error_code error;
    if (!exists_own(new_memory)) {
        create_folders(new_agents);
        fs::rename(old_memory, new_memory, error);
        if (!error) {
            remove_if_empty(old_agents);
            return;
        }
    }
    create_folders(new_memory);
    for (const fs::directory_entry& entry : plain_entries(old_memory)) {
        std::error_code kind_error;
        if (!entry.is_regular_file(kind_error)) continue;
        const fs::path target = new_memory / entry.path().filename();
        if (exists_own(target)) continue;
        fs::rename(entry.path(), target, error);
        if (!error) continue;
        error.clear();
        if (fs::copy_file(entry.path(), target, error) && !error) fs::remove(entry.path(), error);
    }
    remove_if_empty(old_memory);
    remove_if_empty(old_agents);
}

}  // namespace pelko::skills
