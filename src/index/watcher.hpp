#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/db.hpp"
#include "util/record.hpp"
#include "workspace/workspace.hpp"

// The file watcher and index. The commit path and the per-project locks stand in
// watcher_commit.hpp; the file index table (one `files` row per project-relative path,
// with the hash of the content last indexed and the commit that holds it) follows here.
#include "index/watcher_commit.hpp"

namespace pelko::watcher {

// One `files` row as callers and the front end see it.
struct IndexedFile {
    std::string project_id;
    std::string rel_path;
    std::string content_hash;
    std::optional<std::string> last_commit;
    bool local_only = false;
    std::optional<std::string> blob_sha256;
    bool blob_uploaded = false;

    static constexpr auto FIELDS = std::tuple{
        record::field("project_id", &IndexedFile::project_id, "project_id"),
        record::field("rel_path", &IndexedFile::rel_path, "rel_path"),
        record::field("content_hash", &IndexedFile::content_hash, "content_hash"),
        record::field("last_commit", &IndexedFile::last_commit, "last_commit"),
        record::field("local_only", &IndexedFile::local_only, "local_only"),
        record::field("blob_sha256", &IndexedFile::blob_sha256, "blob_sha256"),
        record::field("blob_uploaded", &IndexedFile::blob_uploaded, "blob_uploaded"),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
    bool operator==(const IndexedFile&) const = default;
};

// Records a committed file and gives the row's id; an existing row keeps its id and
// loses its local-only and offload markers.
std::string upsert_file(const db::Pool& pool, const std::string& project_id, const std::string& rel_path,
                        const std::string& content_hash, const std::string& last_commit);
// The same on a connection the caller holds, so the row can share a transaction with the
// file's derived rows.
std::string upsert_file(db::Connection& connection, const std::string& project_id,
                        const std::string& rel_path, const std::string& content_hash,
                        const std::string& last_commit);

// How many files rows go into one statement: enough to hide the waits, small enough to keep each
// message and the memory held for it modest.
inline constexpr std::size_t FILE_BATCH = 1000;

// Files rows of one commit gathered for one multi-row upsert, each written as upsert_file writes
// a plain file (no local-only or offload markers) or, given its pointer's sha256, as an offloaded
// file whose bytes are in the object store or not yet.
class FileRows {
public:
    enum class Uploaded { No, Yes };
    // Whether the rows' commits are ones the remote holds already (a pull of the remote's own head):
    // such rows are written synced, as no push has anything of them to confirm, where marking them
    // afterwards would write every row of a large pull a second time.
    enum class AtRemote { No, Yes };

    explicit FileRows(AtRemote at_remote = AtRemote::No) : at_remote_(at_remote) {}

    // `commit`, when given, is the row's own commit in place of the one write() is given.
    void add(std::string rel_path, std::string content_hash, std::optional<std::string> blob_sha256,
             Uploaded uploaded = Uploaded::No, std::string commit = {});
    std::size_t size() const { return paths_.size(); }
    bool empty() const { return paths_.empty(); }

    // Writes every gathered row as committed in `commit` (or in its own) and forgets them; gives
    // each row's id by its path. An existing row keeps its id.
    std::unordered_map<std::string, std::string> write(db::Connection& connection,
                                                       const std::string& project_id,
                                                       const std::string& commit);
    // Whether a row may stand at a path being written, to be updated, or stands at none of them.
    enum class Existing { May, None };

    // The statement write() runs, for a caller that sends it itself; the rows are forgotten, and
    // its answer gives their ids to add_ids. With Existing::None the rows are only inserted, and
    // answer nothing, sparing the server the look for a row to update that an upsert makes for
    // each one; a row standing at one of the paths then fails it with a unique violation, and
    // upsert() turns it into the statement of Existing::May for the same rows.
    db::Statement statement(const std::string& project_id, const std::string& commit,
                            Existing existing = Existing::May);
    static void upsert(db::Statement& statement);
    static void add_ids(const db::Result& rows, std::unordered_map<std::string, std::string>& ids);
    // Whether `failure` is an inserting statement's or the copy's unique violation of the files rows'
    // key by path: a row stood at one of the paths written, and the rows must go in as upserts.
    static bool path_taken(const std::exception& failure);

    // The copy that stores rows only where none stands: it fails with a unique violation (23505)
    // where a row stands at one of its paths, or another transaction commits one meanwhile.
    static constexpr std::string_view COPY =
        "copy files (id, project_id, rel_path, content_hash, last_commit, blob_sha256, blob_uploaded, "
        "synced_commit) from stdin with (format binary)";
    // Appends every gathered row to `lines` as COPY's data (its header ahead of the first rows),
    // each with an id of its own made here, which `ids` receives by its path, and forgets them.
    void copy_lines(const std::string& project_id, const std::string& commit, std::string& lines,
                    std::unordered_map<std::string, std::string>& ids);
    // Appends the end of COPY's data to `lines`, once every row was given.
    static void end_copy(std::string& lines);

private:
    AtRemote at_remote_;
    bool copy_begun_ = false;
    std::vector<std::string> paths_;
    std::vector<std::string> hashes_;
    std::vector<std::optional<std::string>> blobs_;
    std::vector<std::string> uploaded_;
    std::vector<std::string> commits_;
};

// Records an offloaded file whose repository holds a pointer committed in `last_commit`;
// its pages row is dropped.
IndexedFile upsert_blob_file(const db::Pool& pool, const std::string& project_id, const std::string& rel_path,
                             const std::string& sha256, const std::string& last_commit);

// Records a pointer file that arrived from the remote in `commit`: the same row as
// upsert_blob_file, but marked uploaded, since a pointer is pushed only after its bytes reached
// the object store.
void index_pointer_at(const db::Pool& pool, const std::string& project_id, const std::string& rel_path,
                      const std::string& sha256, const std::string& commit);

// Records a file kept on this device only ("local:{size}:{mtime}" hash, a reason such
// as "secret"); its pages row is dropped.
IndexedFile upsert_local_only(const db::Pool& pool, const std::string& project_id,
                              const std::string& rel_path, const std::string& content_hash,
                              const std::string& reason);

std::optional<std::string> get_file_id(const db::Pool& pool, const std::string& project_id,
                                       const std::string& rel_path);
std::optional<IndexedFile> get_indexed_file(const db::Pool& pool, const std::string& project_id,
                                            const std::string& rel_path);
// The rows of those of `rel_paths` that have one, in one statement.
std::vector<IndexedFile> get_indexed_files(const db::Pool& pool, const std::string& project_id,
                                           const std::vector<std::string>& rel_paths);
// Deletes the row (its pages row goes by cascade); a missing row is no error.
void remove_indexed_file(const db::Pool& pool, const std::string& project_id, const std::string& rel_path);

// Every row of the project, ordered by rel_path as the database orders text.
std::vector<IndexedFile> list_files(const db::Pool& pool, const std::string& project_id);

// The number of the project's files rows kept on this machine only. Throws the database error.
std::int64_t local_only_count(const db::Pool& pool, const std::string& project_id);

// The project of the workspace with exactly this slug, whatever its mode.
std::optional<workspace::Project> find_project(const db::Pool& pool, const std::string& workspace_id,
                                               const std::string& slug);

// ---- commit observers --------------------------------------------------------------

// What the areas above the index do after the watcher's work: the sync scheduler marks a
// committed project for a push, the blob store heals offloaded files, the collections repair
// their members. They register at start-up; the watcher calls every observer's hooks in the
// order of registration and skips a hook left empty.
struct CommitObserver {
    // The write path committed and indexed a changed file of the project. Called under the
    // project's repository lock: the hook must be quick and take no lock of the lock order.
    std::function<void(const std::string& project_id)> committed;
    // A collection's schema file in `folder` (project-relative) was committed and indexed by a
    // watcher's change or sweep. Called with no lock held; a failure is logged.
    std::function<void(const db::Pool& pool, const std::string& project_id, const std::string& folder)>
        schema_indexed;
    // The start-up reconciliation is about to sweep a managed project: the hook finishes a step
    // of its own that a killed run left half done in the project's files, so that the sweep
    // never commits its half as the user's change. Called with no lock held; a failure is logged.
    std::function<void(const db::Pool& pool, const workspace::Workspace& workspace,
                       const workspace::Project& project)>
        left_by_a_kill;
    // The start-up reconciliation swept a managed project. Called with no lock held; a failure
    // is logged.
    std::function<void(const db::Pool& pool, const workspace::Workspace& workspace,
                       const workspace::Project& project)>
        reconciled;
};
// Registers once at start-up, before any other thread runs.
void add_commit_observer(CommitObserver observer);
// Every registered observer, in the order of registration.
const std::vector<CommitObserver>& commit_observers();
// Runs every observer's `committed` hook for the project; the caller holds the project's
// repository lock, right after the commit is indexed.
void tell_committed(const std::string& project_id);

}  // namespace pelko::watcher
