#include <algorithm>
#include <system_error>

#include "agent/read_scope.hpp"
#include "agent/session.hpp"
#include "core/paths.hpp"
#include "util/private_dir.hpp"
#include "util/unicode.hpp"

namespace pelko::agent {

std::vector<fs::path> home_skill_dirs(const fs::path& memory_home) {
    std::error_code error;
    const fs::path skills = memory_home / "skills";
    if (fs::is_directory(skills, error)) return {skills};
    return {};
}

void migrate_brell_home(const fs::path& older_home, const fs::path& new_home,
                        const std::vector<fs::path>& project_folders) {
    std::error_code ignored;
    fs::create_directories(new_home, ignored);
    for (const char* name : {"AGENTS.md", "memory"}) {
        const fs::path entry = older_home / name;
        std::error_code error;
        if (!fs::exists(entry, error) || fs::exists(new_home / name, error)) continue;
        // A project called Memory, or any repository, is the user's work, not the persona's notes.
        if (fs::exists(entry / ".git", error)) continue;
        const fs::path real = read_scope::normalize(entry);
        const bool is_project =
            std::any_of(project_folders.begin(), project_folders.end(),
                        [&](const fs::path& folder) { return read_scope::normalize(folder) == real; });
        if (is_project) continue;
        fs::rename(entry, new_home / name, ignored);
    }
}

std::string skill_set_name(bool copelko, const fs::path& memory_home) {
    if (copelko) return "brell";
    if (memory_home.has_parent_path()) {
        const std::string name = memory_home.parent_path().filename().string();
        if (!name.empty() && unicode::is_valid_utf8(name)) return name;
    }
    return "project-skills";
}

fs::path private_scratch_root() { return private_dir::runtime_dir(paths::app_data_dir() / "run"); }

fs::path scratch_folder(const std::string& thread_id) {
    fs::path root;
    try {
        root = private_scratch_root();
    } catch (const std::exception&) {
        // The folder that private_scratch_root would have made; it is not created here, so a
        // folder that failed its owner check is never written to.
        root = paths::app_data_dir() / "run";
    }
    return root / "pelko-agent-scratch" / thread_id;
}

void create_scratch_folder(const fs::path& scratch) {
    try {
        // Checked again here: a private folder that fails its owner check gets nothing written.
        private_scratch_root();
    } catch (const std::exception&) {
        return;
    }
    std::error_code ignored;
    fs::create_directories(scratch, ignored);
}

}  // namespace pelko::agent
