/*
 * Answers questions about a project's file history, deleted documents and past versions, and
 * writes an earlier version back to disk. Each operation turns the project id into a repository
 * folder first. History and last-editor reads then take recorded rows where these answer for the
 * path, and otherwise walk the git repository through the history functions. A restore reads the
 * old bytes, puts them at the path, and only then hands the path to the watcher, so the change is
 * processed with the file already in place.
 */
#include "wiki/history_commands.hpp"

#include <set>
#include <system_error>

#include "index/changes.hpp"
#include "index/history_rows.hpp"
#include "sync/blob_heal.hpp"
#include "sync/blobs.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "wiki/tree.hpp"
#include "workspace/workspace.hpp"

namespace pelko::wiki {

namespace {

namespace fs = std::filesystem;

fs::path repo_folder(const db::Pool& pool, const std::string& project_id) {
    return workspace::project_repo_root(pool, project_id).folder;
}

git::Repository open_repo(const fs::path& root) {
    return with_context("open the project repo", [&] { return git::open(root); });
}

// The short id is cut from the row's sha before that string is moved out; in the other order it
// would read a moved-from string.
history::HistoryEntry entry_of(watcher::HistoryRow row) {
    history::HistoryEntry entry;
    entry.short_sha = row.sha.substr(0, 7);
    entry.sha = std::move(row.sha);
    entry.author = std::move(row.author);
    entry.email = std::move(row.email);
    entry.message = std::move(row.message);
    entry.timestamp = row.timestamp;
    return entry;
}

// Rows with a null doc_id are left out, so the set holds real ids only.
std::set<std::string> indexed_doc_ids(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL = R"(select doc_id from pages where project_id = $1)";
    db::Lease connection = pool.acquire();
    db::Result rows = connection->exec(SQL, {db::param(project_id)});
    std::set<std::string> ids;
    for (int row = 0; row < rows.rows(); ++row) {
        if (auto id = rows.get(row, 0)) ids.insert(*id);
    }
    return ids;
}

// Folders that already exist are no error here. The error_code form lets a failure leave as an
// Error of Io origin instead of a filesystem exception.
void make_folders(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw Error(error.message(), Error::Origin::Io);
}

// Puts the real bytes of an offloaded version in place. The pointer is written first because
// the blob step only fills a file that holds a pointer; when the bytes cannot be had, the file
// gets back what it held, so a failed restore loses nothing.
void restore_offloaded(const Ctx& ctx, const std::string& rel, const fs::path& path,
                       const blobs::BlobPointer& pointer) {
    std::optional<std::string> before;
    try {
        before = atomic_file::read_contents(path);
    } catch (const Error&) {
    }
    replace_text(path, pointer.text());
    try {
        blobs::materialize(ctx.project.id, ctx.root, rel, pointer);
    } catch (...) {
        std::error_code ignored;
        if (before) {
            replace_text(path, *before);
        } else {
            // The error_code form keeps a failed removal from replacing the exception being
            // handled.
            fs::remove(path, ignored);
        }
        // Rethrowing stops file_restore before process_change, so a failed fetch is not passed on
        // as a change.
        throw;
    }
}

}  // namespace

std::vector<history::HistoryEntry> file_history(const db::Pool& pool, const std::string& project_id,
                                                const std::string& rel_path) {
    const fs::path root = repo_folder(pool, project_id);
    // The fallback opens the repository itself, so this function opens one only for the rows.
    if (!watcher::history_rows_answer(rel_path)) return history::file_history(root, rel_path);
    git::Repository repo = open_repo(root);
    std::vector<history::HistoryEntry> entries;
    for (watcher::HistoryRow& row : watcher::history_rows(pool, project_id, *repo, rel_path)) {
        entries.push_back(entry_of(std::move(row)));
    }
    return entries;
}

std::optional<history::HistoryEntry> doc_last_editor(const db::Pool& pool, const std::string& project_id,
                                                     const std::string& rel_path) {
    const fs::path root = repo_folder(pool, project_id);
    // The same test as in file_history, so both take their answer for a given path from the same
    // source.
    if (!watcher::history_rows_answer(rel_path)) return history::last_editor(root, rel_path);
    git::Repository repo = open_repo(root);
    std::optional<watcher::HistoryRow> row = watcher::last_history_row(pool, project_id, *repo, rel_path);
    if (!row) return std::nullopt;
    return entry_of(std::move(*row));
}

std::string file_diff(const db::Pool& pool, const std::string& project_id, const std::string& rel_path,
                      const std::string& sha) {
    return history::file_diff(repo_folder(pool, project_id), rel_path, sha);
}

std::optional<std::string> file_content_at(const db::Pool& pool, const std::string& project_id,
                                           const std::string& rel_path, const std::string& sha) {
    return history::file_blob_at(repo_folder(pool, project_id), rel_path, sha);
}

std::vector<history::DeletedEntry> list_deleted_docs(const db::Pool& pool, const std::string& project_id) {
    const Ctx ctx = resolve(pool, project_id);
    git::Repository repo = open_repo(ctx.root);
    std::vector<history::Deletion> deletions;
    for (watcher::DeletionRow& row : watcher::deletion_rows(pool, project_id, *repo)) {
        deletions.push_back(history::Deletion{std::move(row.sha), std::move(row.path)});
    }
    // The first deletion met for a path wins, so the order of the rows decides which commit gives
    // an entry its time and restore_sha.
    std::vector<history::DeletedEntry> deleted = history::deleted_entries(ctx.root, *repo, deletions);
    const std::set<std::string> live = indexed_doc_ids(pool, project_id);
    // If a.md with id X was moved to b.md, a.md is gone from disk and still gets an entry, but X
    // is indexed for b.md, so the entry is dropped here. An entry without an id can't be matched
    // this way and stays.
    std::erase_if(deleted, [&](const history::DeletedEntry& entry) {
        return entry.doc_id && live.contains(*entry.doc_id);
    });
    return deleted;
}

void file_restore(const db::Pool& pool, const std::string& project_id, std::string_view rel_path,
                  const std::string& sha) {
    const std::string rel = require_rel(rel_path);
    const WriteCtx write = resolve_for_write(pool, project_id);
    // The version is read before any folder is made or file written, so a bad sha or a path absent
    // from that commit leaves the disk as it was. Exact bytes are needed because decoded text
    // would have invalid UTF-8 replaced.
    const std::optional<std::string> bytes = history::file_bytes_at(write.ctx.root, rel, sha);
    if (!bytes) throw Error("version not found for this file");
    const fs::path path = writable_path(write.ctx, rel);
    make_folders(path.parent_path());
    if (std::optional<blobs::BlobPointer> pointer = blobs::BlobPointer::parse(*bytes)) {
        restore_offloaded(write.ctx, rel, path, *pointer);
    } else {
        replace_text(path, *bytes);
    }
    // The watcher gets the workspace-relative path here, while the calls above use the
    // project-relative one.
    watcher::process_change(pool, write.ctx.workspace, write.author, workspace_rel(write.ctx, rel));
}

}  // namespace pelko::wiki
