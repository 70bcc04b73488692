#pragma once

#include <cstddef>

#include "core/db.hpp"
#include "workspace/workspace.hpp"

// Rebuilding the derived index of a project from its repository and folder, and the repair
// passes run once per workspace watcher start.
namespace pelko::watcher {

// Rebuilds the project's `files` rows from the commit at HEAD (files kept while still on
// disk), then its derived rows. Returns the number of files read from HEAD; 0, with nothing
// touched, for a repository without a commit. Runs of one project are serialised, and each
// holds the project's repository lock throughout, so no commit of this process interleaves
// with it; a caller must hold neither lock.
std::size_t reindex_from_head(const db::Pool& pool, const workspace::Workspace& workspace,
                              const workspace::Project& project);

// Rebuilds pages, collections, views and links from the files rows and the files on disk:
// collections first, then documents and views, then links. Returns the number of pages
// written.
std::size_t reindex_project(const db::Pool& pool, const workspace::Workspace& workspace,
                            const workspace::Project& project);

// Removes from the index every document inside a hidden agent folder of every managed
// project of the workspace; failures are logged, never thrown.
void scrub_workspace_agent_docs(const db::Pool& pool, const workspace::Workspace& workspace);
void scrub_adopted_agent_docs(const db::Pool& pool, const workspace::Workspace& workspace,
                              const workspace::Project& project);

// Fills the missing body search vectors of every managed project of the workspace; failures
// are logged, never thrown.
void backfill_workspace_page_bodies(const db::Pool& pool, const workspace::Workspace& workspace);
void backfill_page_bodies(const db::Pool& pool, const workspace::Workspace& workspace,
                          const workspace::Project& project);

}  // namespace pelko::watcher
