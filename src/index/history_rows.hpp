#pragma once

#include <git2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

// Which commits of a project's history changed which paths and removed which documents, kept as
// rows (`history_commits`, `history_paths`, `history_deletions`, `history_marks`) so that a file's history is
// one indexed read instead of a walk comparing every commit's trees. The rows hold exactly the commits
// reachable from the commit the project's mark names. The watcher records its commits in the transaction that
// writes their files rows; a commit made outside the program, or one a killed run never recorded,
// leaves HEAD past the mark, and the next recording walks only the commits between the two. When
// HEAD is no descendant of the mark (history rewritten outside), the rows are rebuilt from HEAD.
// A reader always records up to HEAD first, so the rows it reads are never behind.
namespace pelko::watcher {

// One recorded commit as a history entry shows it.
struct HistoryRow {
    std::string sha;
    std::string author;
    std::string email;
    std::string message;
    std::int64_t timestamp = 0;
};

// Brings the project's rows up to HEAD. The caller holds a transaction on `connection`; two
// recordings of one project wait for each other on its mark. A repository without HEAD records
// nothing.
void record_history(db::Connection& connection, const std::string& project_id, git_repository& repo);

// record_history for the watcher, with the repository it committed with, inside the transaction
// that writes the commit's files rows: under a savepoint, so that a failure here only leaves the
// commit to the next recording and the files rows are written whatever happens. A commit on top
// of the recorded ones costs one round trip; a few commits past the mark are walked; anything
// further (a run of commits published at once, a merge, a project never recorded) is left to the
// next reader.
void record_history_beside(db::Connection& connection, const std::string& project_id, git_repository& repo);

// Whether the rows can answer for `path`: a project-relative path of valid UTF-8 with no empty,
// "." or ".." part. Any other path is answered by a walk.
bool history_rows_answer(std::string_view path);

// Whether a path a commit removed is a deleted document as the list of them shows it: a ".md"
// path of valid UTF-8 outside ".pelko/" (the folder of document types and other internal files).
bool listed_deletion(std::string_view path);

// Records up to HEAD, then gives every commit reachable from HEAD whose change against its first
// parent touches `path` (the path itself or anything below it), in the order of a walk from HEAD
// with a child before its parents and commit time ordering the rest. Empty for a repository
// without HEAD.
std::vector<HistoryRow> history_rows(const db::Pool& pool, const std::string& project_id,
                                     git_repository& repo, const std::string& path);

// The first row history_rows would give, read without the others where the history has no merge.
std::optional<HistoryRow> last_history_row(const db::Pool& pool, const std::string& project_id,
                                           git_repository& repo, const std::string& path);

// One removal of a document (see listed_deletion) by a recorded commit.
struct DeletionRow {
    std::string sha;  // the commit that removed it
    std::string path;
};

// Records up to HEAD, then gives every removal of a document by a commit reachable from HEAD, in
// the order of a walk from HEAD (as history_rows) and by path bytes within one commit. A first
// commit removes nothing; a path removed again and again is given at each removal.
std::vector<DeletionRow> deletion_rows(const db::Pool& pool, const std::string& project_id,
                                       git_repository& repo);

}  // namespace pelko::watcher
