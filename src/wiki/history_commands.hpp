#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "wiki/history.hpp"

// The history of a project's files as the front end browses it, and the restore of an earlier
// version, which is a new commit on top of that history.
namespace pelko::wiki {

// history::file_history of the project's repository, read from the recorded rows (see
// watcher::history_rows) for any path they answer for.
std::vector<history::HistoryEntry> file_history(const db::Pool& pool, const std::string& project_id,
                                                const std::string& rel_path);
std::optional<history::HistoryEntry> doc_last_editor(const db::Pool& pool, const std::string& project_id,
                                                     const std::string& rel_path);
std::string file_diff(const db::Pool& pool, const std::string& project_id, const std::string& rel_path,
                      const std::string& sha);
std::optional<std::string> file_content_at(const db::Pool& pool, const std::string& project_id,
                                           const std::string& rel_path, const std::string& sha);

// Deleted documents whose id no indexed document carries any more (a moved document is no
// deleted one).
std::vector<history::DeletedEntry> list_deleted_docs(const db::Pool& pool, const std::string& project_id);

// Writes the file's exact bytes at commit `sha` back to its path, committed and indexed; an
// offloaded version has its real bytes fetched first. "version not found for this file" when
// the commit does not hold it.
void file_restore(const db::Pool& pool, const std::string& project_id, std::string_view rel_path,
                  const std::string& sha);

}  // namespace pelko::wiki
