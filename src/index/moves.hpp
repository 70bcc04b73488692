#pragma once

#include <git2.h>

#include <optional>
#include <string>

#include "core/db.hpp"
#include "identity/identity.hpp"
#include "workspace/workspace.hpp"

// Giving a project file a new path: the move is one commit, the files and pages rows follow the
// file instead of being recreated, and the links that point at a moved document are rewritten.
// Both operations run after the file already stands at its new path on disk. Paths are
// project-relative; nothing here emits an event.
//
// A new path that must stay on this machine (a secret such as ".env", the derived "channels/"
// folder, an oversize file) is never committed: the move commits only the removal of the old
// path and the file keeps (or gets) a local-only row at its new path.
namespace pelko::watcher {

// A document whose file name changed as it was written (its title changed): the links to it
// are rewritten to its new title. The two paths must differ.
void process_rename_write(const db::Pool& pool, const workspace::Workspace& workspace,
                          const workspace::Project& project, const identity::User& author,
                          const std::string& old_path, const std::string& new_path);
// The same for a writer that holds the project's repository lock already: one that takes it
// before it changes the files on disk, so the watcher, which takes it too, never commits the
// files half moved (the new one as an update, the old one as a removal).
void process_rename_write_held(const db::Pool& pool, const workspace::Workspace& workspace,
                               const workspace::Project& project, const identity::User& author,
                               const std::string& old_path, const std::string& new_path);

// A file moved to another path of the same project: only links that name it by its path are
// rewritten, to its new path.
void process_move(const db::Pool& pool, const workspace::Workspace& workspace,
                  const workspace::Project& project, const identity::User& author,
                  const std::string& old_path, const std::string& new_path);

// A folder renamed on disk from `old_dir` to `new_dir` (both project-relative, without "/" at
// either end): one commit of the rename, every files row below the folder and every sidebar
// key naming a path in it re-pointed, then the project's derived index rebuilt, all under the
// project's repository lock.
void process_rename_dir(const db::Pool& pool, const workspace::Workspace& workspace,
                        const workspace::Project& project, const identity::User& author,
                        const std::string& old_dir, const std::string& new_dir);

// Gives every files row below `old_dir` the same path below `new_dir`; where a row is already at
// that path, it stays and the one below `old_dir` goes.
void rename_indexed_dir(const db::Pool& pool, const std::string& project_id, const std::string& old_dir,
                        const std::string& new_dir);

// Rewrites the "dir:", "coll:" and "file:" sidebar keys of the folder and of everything below it.
void rename_tree_order_dir(const db::Pool& pool, const std::string& project_id, const std::string& old_dir,
                           const std::string& new_dir);

// Moves the files row (a row already at the new path is replaced) and the pages row to the
// new path, with the commit that recorded the move.
void rename_indexed_file(const db::Pool& pool, const std::string& project_id, const std::string& old_path,
                         const std::string& new_path, const std::string& commit);

// The blob pointer text that the commit at HEAD holds at `rel_path`: a blob of at most
// blobs::MAX_POINTER_SIZE bytes that parses as a pointer. None in every other case (no HEAD,
// no such path, a folder, ordinary content, any repository error); never fails.
std::optional<std::string> pointer_blob_at(git_repository& repo, const std::string& rel_path);

}  // namespace pelko::watcher
