#pragma once

#include <filesystem>
#include <vector>

// The folders an agent session may read.
namespace pelko::read_scope {

struct ReadScope {
    // The session's working folder, normalised; relative paths are resolved against it.
    std::filesystem::path cwd;
    // The readable folders, normalised, sorted and without duplicates; a restricted scope
    // always holds its working folder.
    std::vector<std::filesystem::path> roots;
    // False: every path is in scope and nothing is checked.
    bool restricted = false;
};

}  // namespace pelko::read_scope
