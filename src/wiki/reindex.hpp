#pragma once

#include <cstddef>
#include <string>

#include "core/db.hpp"

// The wiki's full re-index of one project: the index rebuilt from the repository head, then
// every plain skill file of the project passed through the write path so that it is adopted
// as a document.
namespace pelko::wiki {

// Returns the number of files read from the project's head commit (0 for a repository
// without commits). Throws Error with the first failure; without a local user it fails with
// "no local identity — log in / complete onboarding first" after the rebuild.
std::size_t reindex(const db::Pool& pool, const std::string& project_id);

}  // namespace pelko::wiki
