#pragma once

#include <string>

#include "core/db.hpp"
#include "identity/identity.hpp"
#include "workspace/workspace.hpp"

// Giving a project file a new path: the move is one commit, the files and pages rows follow the
// file instead of being recreated, and the links that point at a moved document are rewritten.
// Both operations run after the file already stands at its new path on disk. Paths are
// project-relative; nothing here emits an event.
namespace pelko::watcher {

// A document whose file name changed as it was written (its title changed): the links to it
// are rewritten to its new title. The two paths must differ.
void process_rename_write(const db::Pool& pool, const workspace::Workspace& workspace,
                          const workspace::Project& project, const identity::User& author,
                          const std::string& old_path, const std::string& new_path);

// A file moved to another path of the same project: only links that name it by its path are
// rewritten, to its new path.
void process_move(const db::Pool& pool, const workspace::Workspace& workspace,
                  const workspace::Project& project, const identity::User& author,
                  const std::string& old_path, const std::string& new_path);

// Moves the files row (a row already at the new path is replaced) and the pages row to the
// new path, with the commit that recorded the move.
void rename_indexed_file(const db::Pool& pool, const std::string& project_id, const std::string& old_path,
                         const std::string& new_path, const std::string& commit);

}  // namespace pelko::watcher
