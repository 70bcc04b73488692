/*
 * Reports a project's sync state and settles its merge conflicts one path at a time. A row of
 * sync_conflicts holds the git blob ids of the base and of their side, while the user's own side
 * is whatever the working file holds now. Resolving writes the chosen content to that file, has it
 * taken into the history, and then deletes the row. The call that deletes the project's last row
 * also finalizes the merge, so the order of these steps matters.
 */
#include <git2.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/unit_marks.hpp"
#include "identity/auth.hpp"
#include "identity/identity.hpp"
#include "index/changes.hpp"
#include "index/watcher.hpp"
#include "sync/blob_heal.hpp"
#include "sync/sync.hpp"
#include "sync/sync_internal.hpp"
#include "util/atomic_file.hpp"
#include "util/git.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace pelko::sync {

namespace fs = std::filesystem;

namespace {

// Blob ids in hex as the table stores them. A null theirs_oid means their side deleted the file; a
// null base_oid leaves the base version out of the answer.
struct ConflictRow {
    std::optional<std::string> base_oid;
    std::optional<std::string> theirs_oid;
};

// None means that the path has no conflict, which differs from a row whose ids are both null.
std::optional<ConflictRow> find_conflict(const db::Pool& pool, const std::string& project_id,
                                         const std::string& rel_path) {
    static constexpr std::string_view SQL =
        R"(select base_oid, theirs_oid from sync_conflicts where project_id = $1 and rel_path = $2)";
    db::Lease connection = pool.acquire();
    db::Result rows = connection->exec(SQL, {db::param(project_id), db::param(rel_path)});
    if (rows.rows() == 0) return std::nullopt;
    return ConflictRow{rows.get(0, 0), rows.get(0, 1)};
}

void delete_conflict(const db::Pool& pool, const std::string& project_id, const std::string& rel_path) {
    static constexpr std::string_view SQL =
        R"(delete from sync_conflicts where project_id = $1 and rel_path = $2)";
    db::Lease connection = pool.acquire();
    connection->exec(SQL, {db::param(project_id), db::param(rel_path)});
}

// The bytes are copied out because libgit2's buffer lives only as long as the blob object. Taking
// the size from the blob, not from a terminator, keeps content with NUL bytes whole.
std::string read_blob(git_repository& repo, const std::string& oid_hex) {
    git_oid oid;
    git::check(git_oid_fromstr(&oid, oid_hex.c_str()));
    git_blob* raw = nullptr;
    git::check(git_blob_lookup(&raw, &repo, &oid));
    git::Blob blob(raw);
    return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                       static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

// The working file as text, or none when it is missing, not a plain file, unreadable or not
// UTF-8.
std::optional<std::string> read_mine(const fs::path& root, const std::string& rel_path) {
    if (watcher::passes_through_link(root, rel_path)) return std::nullopt;
    std::error_code error;
    // symlink_status does not follow a link in the last place, and with an error code a missing
    // file counts as not regular instead of throwing.
    if (!fs::is_regular_file(fs::symlink_status(root / rel_path, error))) return std::nullopt;
    std::ifstream in(root / rel_path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !unicode::is_valid_utf8(text)) return std::nullopt;
    return text;
}

void write_content(const fs::path& target, const std::string& content) {
    std::error_code error;
    // Their version may belong in a folder that no longer exists here; folders already present are
    // no error.
    fs::create_directories(target.parent_path(), error);
    if (error) throw Error("create " + target.parent_path().string(), {error.message()}, Error::Origin::Io);
    // Replaced whole: a kill part-way leaves the file as it was, never a part the catch-up would
    // take for the user's resolution.
    if (std::optional<atomic_file::Failure> failure = atomic_file::try_replace(target, content))
        throw Error("write " + target.string(), {std::strerror(failure->code)}, Error::Origin::Io);
}

// A pointer text is committed as the pointer: the watcher passes over pointer text in the
// working folder, so it would never reach the history that way.
void commit_pointer_resolution(const db::Pool& pool, const workspace::Project& project, const fs::path& root,
                               const std::string& rel_path, const std::string& content,
                               const blobs::BlobPointer& pointer, const watcher::Author& author) {
    {
        // The lock spans both the commit and the index entry that names it, so no other holder of
        // this lock runs between the two. The block releases it before materialize is called.
        watcher::RepoLock lock = watcher::repo_lock(project.id);
        std::lock_guard guard(*lock);
        git::Repository repo = git::open(root);
        std::string commit = watcher::commit_pointer(*repo, rel_path, content, author);
        watcher::index_pointer_at(pool, project.id, rel_path, pointer.sha256, commit);
    }
    // The pointer is already committed and indexed at this point, so a failure here is only logged
    // and the conflict still counts as resolved. The next sync cycle that reaches the remote tries
    // the bytes again through reconcile_pointers.
    try {
        blobs::materialize(project.id, root, rel_path, pointer);
    } catch (const std::exception& e) {
        log::to_stderr("blob materialize (conflict resolution): " + rel_path + ": " + full_message(e));
    }
}

}  // namespace

SyncStatus status(const db::Pool& pool, const std::string& project_id) {
    SyncStatus answer;
    try {
        answer.enabled = auth::session_store_for(auth::active_org_id())->load().has_value();
    } catch (const std::exception&) {
        // A store that cannot be read may still hold a session; sync is not reported off.
        answer.enabled = true;
    }
    // The counts are read whether or not a session exists, so a signed-out project still shows its
    // waiting work. Unlike the session check, a failure here reaches the caller.
    answer.pending = pending_count(pool, project_id);
    answer.conflicts = conflict_count(pool, project_id);
    answer.local_only = local_only_count(pool, project_id);
    answer.blobs_not_sent = units::summary(units::marks(pool, "blob upload", project_id), "blob", "blobs");
    answer.blobs_not_fetched =
        units::summary(units::marks(pool, "blob download", project_id), "blob", "blobs");
    return answer;
}

// Sorted by path so that the list keeps its order between calls; an unknown project gives an empty
// list, not an error.
std::vector<std::string> list_conflicts(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL =
        R"(select rel_path from sync_conflicts where project_id = $1 order by rel_path)";
    db::Lease connection = pool.acquire();
    db::Result rows = connection->exec(SQL, {db::param(project_id)});
    std::vector<std::string> paths;
    paths.reserve(static_cast<std::size_t>(rows.rows()));
    for (int row = 0; row < rows.rows(); ++row) paths.push_back(rows.text(row, 0));
    return paths;
}

// Gathers the three texts for display. Mine is read from the disk at the time of the call, so it
// follows later edits, while base and theirs come from the blobs recorded with the conflict.
ConflictVersions conflict_versions(const db::Pool& pool, const std::string& project_id,
                                   const std::string& rel_path) {
    auto [workspace, project] = load_project(pool, project_id);
    fs::path root = workspace::project_root(workspace, project);
    std::optional<ConflictRow> row = find_conflict(pool, project_id, rel_path);
    if (!row) throw Error("no conflict for " + rel_path);
    ConflictVersions versions;
    versions.mine = read_mine(root, rel_path);
    // The task gets its own copies of the root and the row, and opens the repository itself, so
    // the libgit2 handle is used and freed within the task.
    auto sides = detail::run_blocking<std::pair<std::optional<std::string>, std::optional<std::string>>>(
        "blob read task panicked", [root, row = *row] {
            git::Repository repo = git::open(root);
            auto side = [&](const std::optional<std::string>& oid) -> std::optional<std::string> {
                if (!oid) return std::nullopt;
                // Lossy decoding makes these texts fit for display only; resolve_conflict reads
                // the blob's raw bytes again, so taking their side writes exactly what they
                // committed.
                return unicode::decode_lossy(read_blob(*repo, *oid));
            };
            auto base = side(row.base_oid);
            return std::make_pair(base, side(row.theirs_oid));
        });
    versions.base = std::move(sides.first);
    versions.theirs = std::move(sides.second);
    return versions;
}

// The conflict row and the author are looked up before anything is written, so a missing one fails
// with the working file untouched. An error before the row is deleted leaves the conflict listed,
// and the user can resolve it again.
void resolve_conflict(const db::Pool& pool, const std::string& project_id, const std::string& rel_path,
                      const std::string& resolution, const std::optional<std::string>& merged) {
    auto [workspace, project] = load_project(pool, project_id);
    fs::path root = workspace::project_root(workspace, project);
    std::optional<ConflictRow> row = find_conflict(pool, project_id, rel_path);
    if (!row) throw Error("no conflict for " + rel_path);
    std::optional<identity::User> user = identity::current_user(pool);
    if (!user) throw Error("no identity for the resolution author");
    watcher::Author author{user->name, user->email};

    // None means that the working file is left as it is, which is all that "keep_mine" does here;
    // an empty string is real content and gives an empty file.
    std::optional<std::string> content;
    if (resolution == "keep_mine") {
    } else if (resolution == "take_theirs") {
        if (!row->theirs_oid) throw Error("their side was a deletion");
        content = detail::run_blocking<std::string>(
            "blob read task panicked",
            [root, oid = *row->theirs_oid] { return read_blob(*git::open(root), oid); });
    } else if (resolution == "merged") {
        if (!merged) throw Error("merged resolution without content");
        content = *merged;
    } else {
        throw Error("unknown resolution: " + resolution);
    }

    if (content) {
        // Never through a link: whatever it points at, possibly outside the project, stays.
        blobs::check_writable(root, rel_path);
        write_content(root / rel_path, *content);
        // Their version of an offloaded file is its pointer text and needs the pointer's own
        // commit; any other content goes the way of an ordinary change.
        std::optional<blobs::BlobPointer> pointer =
            resolution == "take_theirs" ? blobs::BlobPointer::parse(*content) : std::nullopt;
        if (pointer) {
            commit_pointer_resolution(pool, project, root, rel_path, *content, *pointer, author);
        } else {
            // The path is given relative to the workspace, with the project's slug in front: slug
            // "notes" and path "a/b.md" make "notes/a/b.md".
            watcher::process_change(pool, workspace, *user, project.slug + "/" + rel_path);
        }
    }

    delete_conflict(pool, project_id, rel_path);
    // Counted after the delete, so this row is no longer included: with two conflicts the first
    // call leaves 1 and stops here, and the second leaves 0 and finalizes the merge.
    if (conflict_count(pool, project_id) == 0) finalize_merge(pool, project_id, root, author);
}

}  // namespace pelko::sync
