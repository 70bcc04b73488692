#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

// A recursive file-system watcher over one folder tree, on inotify. It watches every folder
// below the root (never `.git` or junk folders, never through symbolic links), adds watches
// for new folders and reports the files already in them, folds the many modify events of one
// write into one change per path, and reports a folder moved in or out as the changes of the
// files it holds. Events are delivered on the watcher's own thread, one at a time.
//
// A change is reported when its writer closes the file, or once the file has been quiet for a
// moment while the writer keeps it open. A new file that is written straight away is reported
// once, as created; it is reported modified only when it is written again after that report.
// Files already present when `start` returns are not reported.
namespace pelko::platform {

struct FsEvent {
    enum class Kind {
        // A file appeared: created, moved in, or found in a folder that appeared.
        Created,
        // A file's content or attributes changed.
        Modified,
        // A file went away: deleted, or moved out of the watched tree.
        Removed,
        // A name changed inside the tree; each path is either the old name (gone now) or the
        // new one (there now), as the receiver finds by asking the file system.
        Renamed,
    };

    Kind kind = Kind::Modified;
    // Absolute paths below the root: one path, or for Renamed two, the old then the new one (a
    // renamed folder gives one Renamed per file it holds).
    std::vector<std::filesystem::path> paths;
};

class FsWatcher {
public:
    using Handler = std::function<void(const FsEvent&)>;
    // Called when the kernel dropped events (its queue overflowed): what happened meanwhile
    // must be found by walking the tree again.
    using OverflowHandler = std::function<void()>;
    // Names of folders whose whole content the caller never wants to hear of: they are not
    // watched at all. ".git" is never watched either.
    using FolderFilter = std::function<bool(std::string_view name)>;

    // Starts watching `root` (which must be a folder, or a link to one: the root is the only
    // link that is followed, and paths are reported below `root` as given). Throws Error when
    // inotify or the root cannot be watched. The handlers run on the watcher's thread and must
    // not destroy the watcher.
    static std::unique_ptr<FsWatcher> start(const std::filesystem::path& root, Handler on_event,
                                            OverflowHandler on_overflow, FolderFilter skip_folder);

    // Stops the thread and closes every watch; no handler runs after it returns.
    virtual ~FsWatcher() = default;

    FsWatcher(const FsWatcher&) = delete;
    FsWatcher& operator=(const FsWatcher&) = delete;

protected:
    FsWatcher() = default;
};

}  // namespace pelko::platform
