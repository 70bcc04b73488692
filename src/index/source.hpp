#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/db.hpp"
#include "core/ipc.hpp"
#include "platform/fs_watch.hpp"
#include "util/keyed_lock.hpp"
#include "workspace/workspace.hpp"

// Referenced sources: outside folders or files indexed in place, read-only, as local-only
// files rows of a project in mode 'referenced'. Nothing is ever written into a source, no
// repository is made for it, and its files are never committed, synced or uploaded; each file
// is known only by its stamp "local:{size}:{mtime}", so a rescan never reads file contents.
namespace pelko::source {

// The running watchers of referenced sources, one per project id, as managed state. Dropping a
// watcher stops it.
class SourceWatcherRegistry {
public:
    bool contains(const std::string& project_id) const;
    // Stores the watcher unless one is already there; false (and `watcher` dropped) then.
    bool insert(const std::string& project_id, std::unique_ptr<platform::FsWatcher> watcher);
    // Takes the watcher out and stops it; nothing happens when there is none.
    void remove(const std::string& project_id);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<platform::FsWatcher>> watchers_;
};

// One file of a referenced folder: its path below the root ("/" separators) and its stamp.
struct SourceFile {
    std::string rel_path;
    std::string content_hash;

    bool operator==(const SourceFile&) const = default;
};

// Every regular file below a referenced folder with its stamp, in the walk's order. Hidden
// files are included; ".gitignore" and ".ignore" files (the root's parents' too) and the
// exclude file of the enclosing repository are honoured, even outside a repository, but not
// the user's global ignore file; ".git", junk names and junk paths are left out, links are
// never followed. Runs synchronously and never fails: what cannot be read is left out.
std::vector<SourceFile> walk_source(const std::filesystem::path& root);

// Validates `path` (absolute; a folder or a regular file, links followed; with a last
// component) and inserts the source's project row, or refreshes the name of the row the
// workspace already has for exactly that path. Throws Error with the documented messages.
workspace::Project ensure_source(const db::Pool& pool, const std::string& workspace_id,
                                 const std::string& path);

// The whole add_source command: ensure_source, one rescan, then the source's watcher.
workspace::Project add_source(App& app, const db::Pool& pool, const std::string& workspace_id,
                              const std::string& path);

// Writes one files row of a source, local-only with the reason 'referenced'; a row whose
// stamp is unchanged is left untouched (its updated_at included).
void upsert_source_file(const db::Pool& pool, const std::string& project_id, const std::string& rel_path,
                        const std::string& content_hash);

// One rescan under the source's rescan lock: a files row for every file of the source, and
// none for a path no longer found. A root that is missing (or neither a folder nor a file)
// leaves the rows as they are. Throws Error on the first failed write.
void reindex_source(const db::Pool& pool, const workspace::Workspace& workspace,
                    const workspace::Project& project);

// Makes sure the source has a running watcher whose events ask for a delayed rescan: the
// folder watched as a whole, or for a single file its parent folder with only that file's
// events counting. A missing root gets no watcher. The app must manage a SourceWatcherRegistry.
void ensure_source_watcher(App& app, const db::Pool& pool, const workspace::Workspace& workspace,
                           const workspace::Project& project);

// Removes the source's watcher from the registry and stops it; nothing when there is none.
void stop_source_watcher(App& app, const std::string& project_id);

// What a source watcher's handler holds: where it rescans, what it watches and, for a
// single-file source, the file whose events alone count.
struct SourceWatch {
    db::Pool pool;
    workspace::Workspace workspace;
    workspace::Project project;
    // The watched folder: the source folder, or the parent folder of a single-file source.
    std::filesystem::path root;
    std::optional<std::filesystem::path> file;
};

// The handler of one event of a source watcher: every kind counts (a rename is a change of
// both names); a path counts when it is the source file (single-file source) or when no
// component below the watched folder is ".git" or a junk name. The first path that counts asks
// for one delayed rescan and the rest of the event is ignored. Gives whether it asked.
bool handle_source_event(const SourceWatch& watch, const platform::FsEvent& event);

// Asks for a rescan of the source once 2 seconds have passed without a further request, and
// returns at once: a burst of requests gives one rescan, 2 seconds after the last of them. A
// rescan that runs already is not interrupted; the next one waits for its lock. A failed
// rescan is written to standard error as "source: rescan of {id} failed: {error}".
void schedule_rescan(const db::Pool& pool, const workspace::Workspace& workspace,
                     const workspace::Project& project);

// The lock held by every rescan of one source (by its project id): the same mutex for every
// call with the same id in the process. Its place in the lock order is written beside
// watcher::repo_lock.
using RescanLock = std::shared_ptr<OrderedMutex>;
RescanLock rescan_lock(const std::string& project_id);

// Shows the referenced source (its canonical path) selected in the file manager. Throws Error
// "not a referenced source" for a project without its own root path, and the error of the
// path or of the desktop otherwise.
void reveal_source(const db::Pool& pool, const std::string& project_id);

// The start-up pass over the workspace's referenced sources: one rescan each, then its
// watcher. Failures are logged, never thrown.
void ensure_all(App& app, const db::Pool& pool, const std::string& workspace_id);

}  // namespace pelko::source
