#pragma once

#include <cstddef>
#include <string>

#include "core/db.hpp"
#include "workspace/workspace.hpp"

// Re-seeding of empty file indexes: a managed project without a single files row (a database
// created anew over existing project folders) is rebuilt from its repository's head.
namespace pelko::watcher {

// Rebuilds the project's index from HEAD when it has no files rows at all, writing
// "boot: re-seeded …" when HEAD held files. Gives the number of files read from HEAD, 0 when
// the project had rows or no commit. Throws the database or rebuild error.
std::size_t reseed_empty_index(const db::Pool& pool, const workspace::Workspace& workspace,
                               const workspace::Project& project);

// The re-seed task of a workspace opening: every managed project in creation order, one after
// the other. Each project's failure is one warning line; it never throws.
void reseed_empty_indexes(const db::Pool& pool, const std::string& workspace_id);

}  // namespace pelko::watcher
