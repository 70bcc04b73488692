#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "identity/identity.hpp"
#include "index/watcher.hpp"
#include "platform/fs_watch.hpp"
#include "util/record.hpp"
#include "workspace/workspace.hpp"

// The live side of the index: one file-system watcher per workspace root whose events become
// change and removal tasks on the write path, the events that tell the front end about files,
// and the reconciliation sweeps that catch up with what happened while nobody watched.
namespace pelko::watcher {

// Payload of "file-changed" and "doc-deleted".
struct FileChangedEvent {
    std::string project_id;
    std::string rel_path;
    static constexpr auto FIELDS = std::tuple{
        record::field("project_id", &FileChangedEvent::project_id),
        record::field("rel_path", &FileChangedEvent::rel_path),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// Payload of "local-only-changed".
struct LocalOnlyEvent {
    std::string project_id;
    std::int64_t local_only = 0;
    static constexpr auto FIELDS = std::tuple{
        record::field("project_id", &LocalOnlyEvent::project_id),
        record::field("local_only", &LocalOnlyEvent::local_only),
    };
    nlohmann::ordered_json to_json() const { return record::write(*this); }
};

// The running watchers, one per workspace id, as managed state. Dropping a watcher stops it.
class WatcherRegistry {
public:
    bool contains(const std::string& workspace_id) const;
    // Stores the watcher unless one is already there; false (and `watcher` dropped) then.
    bool insert(const std::string& workspace_id, std::unique_ptr<platform::FsWatcher> watcher);
    // Takes the watcher out and stops it; nothing happens when there is none.
    void remove(const std::string& workspace_id);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<platform::FsWatcher>> watchers_;
};

// Starts the recursive watcher on the workspace root; its events become change and removal
// tasks with `author` as the author of their commits. When the kernel drops events, both
// catch-up sweeps run over every managed project of the workspace. Throws Error when the root
// cannot be watched (a missing folder).
std::unique_ptr<platform::FsWatcher> start_watcher(App& app, const db::Pool& pool,
                                                   const workspace::Workspace& workspace,
                                                   const identity::User& author);

// Starts the workspace's watcher once per process, then the start-up passes:
// reconciliation, body backfill and agent-folder scrub, as detached tasks.
// The app must manage a WatcherRegistry. Throws Error when the user, the workspace or the
// watcher start fails; a later call tries again.
void ensure_watcher(App& app, const db::Pool& pool, const std::string& workspace_id);

// The project-relative paths of every regular file below `root`, outside `.git` and junk
// folders, never through links. Unordered. Throws when a folder could not be listed for want
// of descriptors or memory; a folder that vanished or may not be read is passed over. A
// replacement's temporary file that an earlier run left behind is removed on the way.
std::vector<std::string> walk_project_files(const std::filesystem::path& root);

// The removal task of one workspace-relative path: waits 50 ms, then commits the removal of
// the indexed file when it is still gone, and emits "file-changed" and "doc-deleted". Failures
// are logged.
void process_remove_event(App& app, const db::Pool& pool, const workspace::Workspace& workspace,
                          const identity::User& author, const std::string& rel_path);

// The change task of one workspace-relative path: waits 50 ms, then runs the write path and
// emits what its outcome calls for. Failures are logged.
void process_change_event(App& app, const db::Pool& pool, const workspace::Workspace& workspace,
                          const identity::User& author, const std::string& rel_path);

// Catch-up sweeps of one managed project: committed removals of files gone from disk (indexed
// ones, and those the repository's index holds without a row, which a run killed between a
// commit and its row leaves), and committed, indexed files new, changed on disk, or missing from
// HEAD while their rows hold their content (a move or removal committed by a write that was
// then undone on disk leaves them so). Both give
// nothing without a user. A file whose failure persists through its tries for a passing cause
// ends the sweep, and the files after it wait for the next one.
std::vector<std::string> reconcile_deletes(const db::Pool& pool, const workspace::Workspace& workspace,
                                           const workspace::Project& project);
std::vector<IndexedFile> reconcile_adds(const db::Pool& pool, const workspace::Workspace& workspace,
                                        const workspace::Project& project);

// The catch-up sweep of files moved while nobody watched: a file that HEAD holds and the disk
// no longer has at its path, whose content stands at a path that neither HEAD nor a files row
// knows, is one move. Every move found is committed in one commit, so the history never lacks
// the file under both names, and each files row follows its file. Runs before the deletes and
// adds sweeps, which would otherwise commit the removals first; the moved files are theirs no
// more. Gives the moves committed; nothing without a user or a repository. Throws what failed
// before the commit, with nothing written.
std::vector<Move> reconcile_moves(const db::Pool& pool, const workspace::Workspace& workspace,
                                  const workspace::Project& project);

// The paths of the files the commit at HEAD of the repository at `root` holds; none without a
// repository or a commit.
std::set<std::string> committed_paths(const std::filesystem::path& root);

// Whether a catch-up of the project is under way: from the start of the pass that is to sweep
// it until its sweeps are over. Meanwhile its HEAD is a picture the catch-up is still making.
bool catch_up_running(const std::string& project_id);

// Held by whoever publishes a project's history (the push): no catch-up sweep of the project
// begins while one stands. Move-only; the barrier ends with the object.
class CatchUpBarrier {
public:
    explicit CatchUpBarrier(std::string project_id) : project_id_(std::move(project_id)) {}
    CatchUpBarrier(CatchUpBarrier&& other) noexcept : project_id_(std::move(other.project_id_)) {
        other.project_id_.clear();
    }
    CatchUpBarrier& operator=(CatchUpBarrier&&) = delete;
    CatchUpBarrier(const CatchUpBarrier&) = delete;
    CatchUpBarrier& operator=(const CatchUpBarrier&) = delete;
    ~CatchUpBarrier();

private:
    std::string project_id_;
};

// A barrier against the project's catch-up, or none while a catch-up of it is under way.
std::optional<CatchUpBarrier> bar_catch_up(const std::string& project_id);

// The marks of one pass of catch-up sweeps: every project named is under way from the
// construction on, until the pass ends its sweep (or the object goes).
class CatchUpMarks {
public:
    explicit CatchUpMarks(std::vector<std::string> project_ids);
    ~CatchUpMarks();
    CatchUpMarks(const CatchUpMarks&) = delete;
    CatchUpMarks& operator=(const CatchUpMarks&) = delete;

    // Waits until no barrier against the project's catch-up stands; its sweep may begin then.
    void begin(const std::string& project_id);
    // The project's sweep is over.
    void end(const std::string& project_id);

private:
    std::vector<std::string> marked_;
};

// The boot run over every managed project of the workspace: clears the repository lock files
// that a killed run left, runs the moves, deletes and adds sweeps, tells the commit observers
// that the project was reconciled (the blob heal), and emits the events of what changed;
// failures are logged. A sweep that a passing cause stopped (a lock held for long, no
// descriptors left, a busy database) leaves its files to a later sweep, and the projects where
// that happened are swept again, 10 seconds apart, on a task of their own until they converge.
void reconcile_workspace(App& app, const db::Pool& pool, const workspace::Workspace& workspace);

// The catch-up after the database server ended sessions under the running program (a crash, a
// restart, a killed backend): what its lost transactions held of the index (rows a change, a move
// or a removal wrote) is rebuilt from the files and the history, as a start does, by the sweeps of
// every managed project of every workspace. The boot's own repairs (lock files, the repository's
// index, left writes) are not run: the program's writers are still at work. A request while a
// catch-up runs folds into one more after it; gives at once then.
void catch_up_after_server_loss(App& app, const db::Pool& pool);

// Tells the front end about a file that a command has just stored in a project.
void emit_upload_changed(App& app, const std::string& project_id, const std::string& rel_path);

}  // namespace pelko::watcher
