#include <filesystem>
#include <string>
#include <vector>

#include "capabilities/grants.hpp"
#include "capabilities/skills.hpp"
#include "capability_table/capabilities.hpp"

namespace pelko::skills {

agent::SessionContributor session_contributor() {
    agent::SessionContributor contributor;
    contributor.personal_home = personal_agents_home;
    contributor.prepare_project = [](const db::Pool& pool, const fs::path& project_folder,
                                     const std::string& workspace_id) {
        // Either move may fail alone; both are tried again at the next start.
        try {
            migrate_shared_project_skills(pool, project_folder, workspace_id);
        } catch (const std::exception&) {
        }
        try {
            migrate_shared_project_memory(pool, project_folder, workspace_id);
        } catch (const std::exception&) {
        }
    };
    contributor.trusted_teams = capabilities::trusted_team_anchors;
    contributor.skill_dirs = [](const db::Pool& pool, const agent::SessionFacts& facts) {
        std::vector<fs::path> dirs;
        const auto append = [&](const std::vector<fs::path>& more) {
            dirs.insert(dirs.end(), more.begin(), more.end());
        };
        try {
            append(capabilities::plugin_skill_dirs(pool, facts.workspace_id, facts.anchors));
        } catch (const std::exception&) {
        }
        try {
            append(capabilities::space_skill_dirs(pool, facts.workspace_id, facts.anchors));
        } catch (const std::exception&) {
        }
        append(builtin_skill_dirs());
        return dirs;
    };
    contributor.apps = [](const db::Pool& pool, const agent::SessionFacts& facts) {
        return capabilities::plugin_member_refs(pool, facts.workspace_id, facts.anchors, "app");
    };
    return contributor;
}

}  // namespace pelko::skills
