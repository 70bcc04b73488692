#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The engines' own per-folder state tied to our project folders: Claude Code's session store
// named after the folder's path, and the skill links a Codex session places in its folder.
namespace pelko::agent {

// A path's text with every "/" and "." replaced by "-" (invalid UTF-8 replaced first).
std::string munge_session_dir(const std::filesystem::path& path);

// Moves Claude Code's session store of `old_path` to the name of `new_path` after the
// folder moved; merges into an existing store. Never fails.
void migrate_engine_session_dirs(const std::filesystem::path& old_path,
                                 const std::filesystem::path& new_path);

// The marker file of a folder that holds a throw-away copy of a skill.
inline constexpr const char* EPHEMERAL_COPY_MARKER = ".tavlin-ephemeral-copy";

// Clears one place of a session's skills folder: a symbolic link is removed, a folder holding
// the ephemeral-copy marker is removed with its contents, anything else is left alone. Never
// fails.
void remove_skill_link(const std::filesystem::path& place);

// The skill links one Codex session placed under <folder>/.agents/skills; dropping it removes
// them (a link another live session of the same folder still uses stays until that one ends).
class NativeCodexSkills {
public:
    NativeCodexSkills(std::filesystem::path skills_dir, std::vector<std::filesystem::path> links);
    NativeCodexSkills(NativeCodexSkills&& other) noexcept;
    NativeCodexSkills& operator=(NativeCodexSkills&& other) noexcept;
    NativeCodexSkills(const NativeCodexSkills&) = delete;
    NativeCodexSkills& operator=(const NativeCodexSkills&) = delete;
    ~NativeCodexSkills();

    const std::filesystem::path& skills_dir() const { return skills_dir_; }
    const std::vector<std::filesystem::path>& links() const { return links_; }

private:
    void release();
    std::filesystem::path skills_dir_;
    std::vector<std::filesystem::path> links_;
};

// Links the skills of `skill_dirs` (folders of skill folders holding SKILL.md, first name
// wins) into <working_folder>/.agents/skills and keeps that folder out of git through the
// repository's local exclude file; none when nothing was linked.
std::optional<NativeCodexSkills> materialize_codex_native_skills(
    const std::filesystem::path& working_folder, const std::vector<std::filesystem::path>& skill_dirs);

}  // namespace pelko::agent
