#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/db.hpp"
#include "identity/identity.hpp"
#include "index/watcher.hpp"
#include "util/atomic_file.hpp"
#include "workspace/workspace.hpp"

// The single write path of project files: every created, changed or deleted file of a managed
// project is brought into the project's repository and the derived index here, under the
// project's repository lock. Nothing here emits an event; callers turn the outcome into one.
namespace pelko::watcher {

// What one change of a file did.
struct ChangeOutcome {
    enum class Kind {
        // Committed (or offloaded behind a pointer) and indexed; a sync of the project is queued.
        Indexed,
        // The files row already holds this content; nothing was written.
        Unchanged,
        // Kept on this machine only; no commit.
        LocalOnly,
        // Not a regular file of a managed project, junk, or a pointer waiting for its bytes.
        Skipped,
        // Committed within a run that indexes its commits together: the row is written, and the
        // outcome (Indexed) given to the run's `indexed`, once the run publishes its commits.
        Committed,
    };

    Kind kind = Kind::Skipped;
    // The row as written (or read, for Unchanged); empty for Skipped. `rel_path` is
    // project-relative.
    IndexedFile file;

    static ChangeOutcome skipped() { return {}; }
};

// What a change may do beyond the usual.
enum class Unchanged {
    // A file whose row holds its content is left alone.
    Skip,
    // A committed file whose row holds its content is indexed again from its bytes (no commit):
    // the repair of a row whose page a failed or killed run never wrote.
    Reindex,
    // A file whose row holds its content is committed all the same (no commit when HEAD holds it
    // so) and indexed: the repair of a file that a move or a removal took out of the history
    // while its row stayed, as a write undone after its commit leaves it.
    Commit,
};

// Brings one created or changed file into the repository and the index. `rel_path` is
// workspace-relative: the project's slug, "/", then the path inside the project. A failure on a
// full disk is thrown as disk_space::full_disk_error's text naming the project folder.
ChangeOutcome process_change(const db::Pool& pool, const workspace::Workspace& workspace,
                             const identity::User& author, const std::string& rel_path,
                             Unchanged unchanged = Unchanged::Skip);

// One file a command's save put on disk: its project-relative path, the bytes written, and the
// file that stood there before (none: the save made it).
struct SavedFile {
    std::string rel_path;
    std::string bytes;
    std::optional<atomic_file::KeptFile> before;
};

// Replaces the file at `rel_path` below `root` whole with `bytes` (atomic_file::replace_contents),
// keeping the file it replaces, for save_file to put back.
SavedFile replace_for_save(const std::filesystem::path& root, const std::string& rel_path,
                           std::string_view bytes);

// Whether a save waits out a passing cause (another process holding git's lock, a busy database)
// before it fails, as retry_while_passing does.
enum class WaitPassing { No, Yes };

// A command's save of one file of the managed `project`, which either stands or leaves nothing
// behind: under the project's repository lock, `write` puts the file on disk (leaving nothing when
// it throws) and says what it wrote, and the file is committed and indexed as process_change does.
// Should the commit fail, the file is put back as it was before (its old bytes, or removed when
// the save made it) and the index with it, all before the lock goes, so that neither the watcher
// nor the next start commits a save that was answered as refused; the error is then thrown, on a
// full disk as the text of disk_space::full_disk_error naming the project folder and the step
// ("write {what}", "commit {path}"). Once the commit
// is made the save stands, even should its rows fail to be written: the outcome is Committed
// then, and the watcher's change of the file writes them.
ChangeOutcome save_file(const db::Pool& pool, const workspace::Workspace& workspace,
                        const workspace::Project& project, const identity::User& author,
                        std::string_view what, const std::function<SavedFile()>& write,
                        WaitPassing wait = WaitPassing::No);

// A run of changes of one project, as the catch-up sweep and the live watcher's bursts make them: instead of
// taking the project's repository lock for each change, it keeps the lock from one change to the next and
// commits through one CommitRun, so the repository's index file is written once per hold rather
// than once per commit. It lets the lock go (writing the index first) a quarter of a second
// after taking it (in a project whose index takes long to write, up to a second), when a change
// fails, and when it ends, so the live changes waiting for the lock wait no longer than that and
// nothing else ever sees the index behind HEAD.
//
// Given `indexed`, the run keeps its commits in memory and indexes them together: each time it
// lets the lock go it writes them out as one pack, moves HEAD, writes the index file, then every
// files row and derived row in one transaction, and, with the lock gone, gives `indexed` the
// outcome of each file it committed (change() answered Committed for them). A file's row is never
// written before its commit is in the history, so a run killed at any point leaves every file it
// had not indexed for the catch-up. Should the commits fail to reach the history (another process
// moved HEAD meanwhile), each such file is committed again the ordinary way; a file that could not
// be committed or indexed even so goes to `failed` (its project-relative path), for a later sweep.
class ChangeRun {
public:
    using Indexed = std::function<void(const ChangeOutcome&)>;
    using Failed = std::function<void(const std::string& rel_path)>;

    ChangeRun(const db::Pool& pool, const workspace::Workspace& workspace, const workspace::Project& project,
              const identity::User& author, Indexed indexed = {}, Failed failed = {});
    ~ChangeRun();
    ChangeRun(const ChangeRun&) = delete;
    ChangeRun& operator=(const ChangeRun&) = delete;

    // process_change of one file; `rel_path` is workspace-relative. A file of another project
    // is changed as process_change does it.
    ChangeOutcome change(const std::string& rel_path, Unchanged unchanged = Unchanged::Skip);

    // Writes the index and lets the lock go now, for work that takes the lock itself; the next
    // change takes it again.
    void release();

    // Gives the workspace-relative paths whose changes are likely to follow.
    using Upcoming = std::function<std::vector<std::string>()>;

    // Sets where the run learns of the changes likely to follow: each row it reads takes theirs
    // along in the same statement, instead of one round trip each. A row read ahead serves only
    // one change of its path, within the same hold of the lock.
    void read_ahead(Upcoming upcoming);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// One file of a change of many files: its project-relative path and its new bytes (UTF-8 text).
struct FileWrite {
    std::string rel_path;
    std::string bytes;
};

// Writes the files, each replaced whole, and commits and indexes them as one commit with
// `message`, under the project's repository lock: the history never holds part of the change.
// First a journal beside the repository's index names every file with the hash of its bytes
// before and its new bytes, so that a process killed part-way leaves the change for the next
// start to finish (finish_left_writes). A failure before the end puts the files back as they
// were (each replaced file kept until then, so that this needs no room on a full disk), removes
// the journal, commits the files put back when the commit was made, and is rethrown, on a full
// disk as disk_space::full_disk_error's text; a commit or index step that meets a passing cause
// (git's lock held, a busy database) is tried again first. `project` is managed.
void process_writes(const db::Pool& pool, const workspace::Workspace& workspace,
                    const workspace::Project& project, const identity::User& author,
                    const std::vector<FileWrite>& files, const std::string& message);

// Finishes the change whose journal a killed process_writes left in the project's repository:
// every file that still holds its bytes from before the change (or already the new ones) gets
// the new bytes, and they are committed and indexed as the one commit of the journal; a file
// changed by someone else since is left as it is. Nothing happens without a journal.
void finish_left_writes(const db::Pool& pool, const workspace::Workspace& workspace,
                        const workspace::Project& project, const identity::User& author);

// Commits the removal of one file already gone from disk and drops its row. A local-only row
// is dropped without the lock, and a commit follows only when HEAD still holds a version from
// before the file became local-only. `rel_path` is project-relative.
void process_delete(const db::Pool& pool, const workspace::Workspace& workspace,
                    const workspace::Project& project, const identity::User& author,
                    const std::string& rel_path);

// Commits the removal of everything below a folder already gone from disk and drops the rows
// of its files and collections.
void process_delete_dir(const db::Pool& pool, const workspace::Workspace& workspace,
                        const workspace::Project& project, const identity::User& author,
                        const std::string& folder);

// Whether the commit HEAD of the project's repository points to holds `rel_path`; a project
// without a repository holds nothing.
bool committed_at_head(const workspace::Project& project, const std::filesystem::path& root,
                       const std::string& rel_path);

// Drops the files rows below `folder` and the collections rows at or below it; no commit.
void remove_indexed_dir(const db::Pool& pool, const std::string& project_id, const std::string& folder);

}  // namespace pelko::watcher
