#include <fmt/format.h>

#include <set>
#include <system_error>

#include "agent/manager.hpp"
#include "capabilities/skills.hpp"
#include "capabilities/skills_internal.hpp"
#include "capability_table/capabilities.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"
#include "workspace/workspace.hpp"

namespace pelko::skills {

namespace {

void reconcile_quietly(const db::Pool& pool, const std::string& workspace_id, const fs::path& folder,
                       const capabilities::Anchor& anchor) {
    try {
        capabilities::reconcile_skills(pool, workspace_id, folder, anchor);
    } catch (const std::exception&) {
        // The folders are the master copy; rows that lag behind are brought in line next time.
    }
}

// The shared "personal" project and the legacy moves out of its folder; failures leave the
// listing to go on.
void migrate_personal_project(const db::Pool& pool, const std::string& workspace_id) {
    try {
        const workspace::Project project =
            workspace::ensure_project(pool, workspace_id, workspace::PERSONAL_NAME, workspace::PERSONAL_SLUG);
        const fs::path folder =
            workspace::project_root(workspace::get_workspace(pool, workspace_id), project);
        migrate_shared_project_skills(pool, folder, workspace_id);
        migrate_shared_project_memory(pool, folder, workspace_id);
    } catch (const std::exception&) {
    }
}

std::string command_text(std::string_view engine_kind, std::string_view space, std::string_view dir) {
    if (engine_kind == "codex") return fmt::format("/skills:{}", dir);
    return fmt::format("/{}:{}", space, dir);
}

}  // namespace

SkillScopesView list_skill_scopes(const db::Pool& pool, const std::string& workspace_id) {
    workspace::get_workspace(pool, workspace_id);
    const fs::path personal = personal_agents_home(pool, workspace_id) / "skills";
    reconcile_quietly(pool, workspace_id, personal, capabilities::Anchor::person());
    SkillScopesView view;
    view.personal = read_skills_in(personal);
    migrate_personal_project(pool, workspace_id);
    for (const HomeProjectName& home : home_projects_oldest_first(pool, workspace_id)) {
        const fs::path folder = agent::home_project_skill_anchor(pool, home.id);
        reconcile_quietly(pool, workspace_id, folder, capabilities::Anchor::project(home.id));
        view.projects.push_back({home.id, home.name, read_skills_in(folder)});
    }
    return view;
}

std::vector<SkillSlashCommand> skill_slash_commands(const db::Pool& pool, std::string_view engine_kind,
                                                    const std::string& workspace_id,
                                                    const std::optional<std::string>& home_project_id) {
    fs::path folder;
    std::string space = "brell";
    if (home_project_id) {
        db::Result owner = pool.acquire()->exec(R"(select workspace_id from home_projects where id = $1)",
                                                {db::param(*home_project_id)});
        if (owner.rows() == 0)
            throw Error(workspace::home_project_not_found(*home_project_id), Error::Origin::Database);
        if (owner.text(0, 0) != workspace_id) throw Error("home project does not belong to this workspace");
        folder = agent::home_project_skill_anchor(pool, *home_project_id);
        // The folder that holds `.agents`: the home project's own folder.
        const std::string holder = folder.parent_path().parent_path().filename().string();
        space = !holder.empty() && unicode::is_valid_utf8(holder) ? holder : "project-skills";
    } else {
        folder = personal_agents_home(pool, workspace_id) / "skills";
    }

    std::vector<SkillSlashCommand> commands;
    std::set<std::string> taken;
    const auto offer = [&](const fs::path& skills_folder) {
        for (SkillView& skill : read_skills_in(skills_folder)) {
            if (skill.invalid || !taken.insert(skill.dir).second) continue;
            std::string command = command_text(engine_kind, space, skill.dir);
            commands.push_back({std::move(skill.dir), std::move(skill.name), std::move(skill.description),
                                std::move(command)});
        }
    };
    offer(folder);
    for (const fs::path& builtin : builtin_skill_dirs()) offer(builtin);
    return commands;
}

ImportedSkill copy_skill(const db::Pool& pool, const std::string& workspace_id, std::string_view from_kind,
                         const std::optional<std::string>& from_project_id, std::string_view from_dir,
                         std::string_view to_kind, const std::optional<std::string>& to_project_id) {
    const fs::path from_root = anchor_for(pool, workspace_id, from_kind, from_project_id);
    const fs::path to_root = anchor_for(pool, workspace_id, to_kind, to_project_id);
    const fs::path source = skill_dir_in(from_root, from_dir);
    std::error_code error;
    if (!fs::is_regular_file(source / "SKILL.md", error))
        throw Error(fmt::format("no skill named \"{}\" to copy", from_dir));
    std::vector<ImportedSkill> copied = on_blocking_pool([&] {
        create_folders(to_root);
        return import_skill_tree(source, to_root, std::string(from_dir));
    });
    if (copied.empty()) throw Error("nothing copied");
    return copied.front();
}

}  // namespace pelko::skills
