#include <algorithm>
#include <system_error>

#include "capabilities/builtin_files.hpp"
#include "capabilities/skills.hpp"
#include "capabilities/skills_internal.hpp"

namespace pelko::skills {

namespace {

// The skills whose whole text is one SKILL.md; other files put beside it are left alone.
constexpr std::string_view SINGLE_TEXT_NAMES[] = {"new-artifact", "onboarding-launch", "publish-template"};
// The skills that are folder trees: rewritten whole when any of their files differs.
constexpr std::string_view TREE_NAMES[] = {"skillify", "new-collection", "digest", "task", "catchup",
                                           "pdf",      "docx",           "pptx",   "xlsx"};

struct TreeFile {
    std::string_view rel;  // below the skill's folder: "references/checklist.md"
    std::string_view bytes;
};

// Every embedded file of one skill, depth first in entry order.
std::vector<TreeFile> collect_files(std::string_view skill) {
    std::vector<TreeFile> files;
    for (const builtin::Asset& asset : builtin::embedded()) {
        if (asset.path.size() > skill.size() && asset.path.starts_with(skill) &&
            asset.path[skill.size()] == '/')
            files.push_back({asset.path.substr(skill.size() + 1), asset.bytes});
    }
    return files;
}

bool holds(const fs::path& path, std::string_view bytes) {
    try {
        return read_file(path) == bytes;
    } catch (const std::exception&) {
        return false;
    }
}

bool write_single(const fs::path& folder, std::string_view name, std::string_view text) {
    const fs::path skill = folder / std::string(name);
    try {
        create_folders(skill);
        if (holds(skill / "SKILL.md", text)) return true;
        write_file(skill / "SKILL.md", text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool write_tree(const fs::path& folder, std::string_view name, const std::vector<TreeFile>& files) {
    const fs::path skill = folder / std::string(name);
    if (std::all_of(files.begin(), files.end(),
                    [&](const TreeFile& file) { return holds(skill / std::string(file.rel), file.bytes); }))
        return true;
    std::error_code ignored;
    fs::remove_all(skill, ignored);
    try {
        for (const TreeFile& file : files) {
            const fs::path target = skill / std::string(file.rel);
            create_folders(target.parent_path());
            write_file(target, file.bytes);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Removes every folder of an earlier version's skills; failures are left for the next call.
void remove_strays(const fs::path& folder) {
    std::error_code error;
    std::vector<fs::path> strays;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        const bool known =
            std::find(std::begin(SINGLE_TEXT_NAMES), std::end(SINGLE_TEXT_NAMES), name) !=
                std::end(SINGLE_TEXT_NAMES) ||
            std::find(std::begin(TREE_NAMES), std::end(TREE_NAMES), name) != std::end(TREE_NAMES);
        std::error_code kind_error;
        if (!known && fs::is_directory(entry->symlink_status(kind_error))) strays.push_back(entry->path());
    }
    std::error_code ignored;
    for (const fs::path& stray : strays) fs::remove_all(stray, ignored);
}

}  // namespace

std::vector<std::string> builtin_skill_names() { return {std::begin(TREE_NAMES), std::end(TREE_NAMES)}; }

std::vector<fs::path> builtin_skill_dirs_in(const fs::path& folder) {
    remove_strays(folder);
    bool all_written = true;
    for (std::string_view name : SINGLE_TEXT_NAMES) {
        const std::vector<TreeFile> files = collect_files(name);
        const std::string_view text = files.empty() ? std::string_view() : files.front().bytes;
        all_written = write_single(folder, name, text) && all_written;
    }
    for (std::string_view name : TREE_NAMES)
        all_written = write_tree(folder, name, collect_files(name)) && all_written;
    if (!all_written) return {};
    return {folder};
}

std::vector<fs::path> builtin_skill_dirs() {
    try {
        return builtin_skill_dirs_in(private_scratch_root() / "pelko-agent-scratch" / "builtin-skills");
    } catch (const std::exception&) {
        // A private folder that cannot be made or trusted offers no built-in skills this time.
        return {};
    }
}

}  // namespace pelko::skills
