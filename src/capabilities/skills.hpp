#pragma once

#include <filesystem>

// Skills placed into a session's skills folder.
namespace pelko::skills {

// The marker file of a folder that holds a throw-away copy of a skill.
inline constexpr const char* EPHEMERAL_COPY_MARKER = ".tavlin-ephemeral-copy";

// Clears one place of a session's skills folder: a symbolic link is removed, a folder holding
// the ephemeral-copy marker is removed with its contents, anything else is left alone. Never
// fails.
void remove_skill_link(const std::filesystem::path& place);

}  // namespace pelko::skills
