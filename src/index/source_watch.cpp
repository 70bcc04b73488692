#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "formats/relpath.hpp"
#include "index/retry.hpp"
#include "index/source.hpp"
#include "index/watcher_commit.hpp"
#include "util/error.hpp"
#include "util/keyed_lock.hpp"
#include "util/log.hpp"

// The live side of referenced sources: their watchers, the handler of the watchers' events and
// the delayed rescan that a burst of events comes down to.
namespace pelko::source {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a source must stay quiet after a request before it is rescanned.
constexpr std::chrono::seconds RESCAN_DELAY{2};

constexpr auto& log_line = log::to_stderr;

bool same_path(const fs::path& a, const fs::path& b) {
    return relpath::components_of(a) == relpath::components_of(b);
}

// The folder that holds a file: its path without the last component; none for the root.
std::optional<fs::path> parent_folder(const fs::path& file) {
    std::vector<fs::path> parts = relpath::components_of(file);
    if (parts.size() < 2) return std::nullopt;
    fs::path parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
    return parent;
}

struct RescanTarget {
    db::Pool pool;
    workspace::Workspace workspace;
    workspace::Project project;
};

// The pending rescan of one source. The file-system layer reports every changed path as an
// event of its own, so a checkout or an unpacked archive in a source is thousands of requests
// within a moment: they share one waiting task, which sleeps until the source has been quiet
// for RESCAN_DELAY, instead of holding one sleeping thread each.
struct PendingRescan {
    std::mutex mutex;
    Clock::time_point due;
    bool waiting = false;
    std::optional<RescanTarget> target;
};

std::shared_ptr<PendingRescan> pending_of(const std::string& project_id) {
    // Never destroyed: a detached rescan may still run while the process exits.
    static auto* pending = new KeyedLocks<std::string, PendingRescan>;
    return pending->get(project_id);
}

void run_when_quiet(const std::shared_ptr<PendingRescan>& pending) {
    RescanTarget target;
    {
        std::unique_lock lock(pending->mutex);
        while (Clock::now() < pending->due) {
            Clock::time_point due = pending->due;
            lock.unlock();
            std::this_thread::sleep_until(due);
            lock.lock();
        }
        // A request after this point starts a task of its own, which waits for this rescan's
        // lock and then sees what changed meanwhile.
        pending->waiting = false;
        target = std::move(*pending->target);
        pending->target.reset();
    }
    try {
        // A busy moment of the database (its pool, a lock) must not cost the source its rescan
        // until the next event.
        watcher::retry_transient([&] { reindex_source(target.pool, target.workspace, target.project); });
    } catch (const std::exception& e) {
        log_line("source: rescan of " + target.project.id + " failed: " + full_message(e));
    }
}

bool is_filtered(const fs::path& part) { return part == ".git" || watcher::is_junk_name(part.native()); }

}  // namespace

bool SourceWatcherRegistry::contains(const std::string& project_id) const {
    std::lock_guard lock(mutex_);
    return watchers_.contains(project_id);
}

bool SourceWatcherRegistry::insert(const std::string& project_id,
                                   std::unique_ptr<platform::FsWatcher> watcher) {
    std::unique_lock lock(mutex_);
    if (watchers_.contains(project_id)) {
        // The losing watcher is stopped outside the lock: its destructor joins its thread.
        lock.unlock();
        watcher.reset();
        return false;
    }
    watchers_.emplace(project_id, std::move(watcher));
    return true;
}

void SourceWatcherRegistry::remove(const std::string& project_id) {
    std::unique_ptr<platform::FsWatcher> watcher;
    {
        std::lock_guard lock(mutex_);
        auto it = watchers_.find(project_id);
        if (it == watchers_.end()) return;
        watcher = std::move(it->second);
        watchers_.erase(it);
    }
    watcher.reset();
}

RescanLock rescan_lock(const std::string& project_id) {
    // Never destroyed: a detached rescan may still take its lock while the process exits.
    static auto* locks = new KeyedLocks<std::string>("rescan lock", watcher::SOURCE_RESCAN_LOCK_RANK);
    return locks->get(project_id);
}

void schedule_rescan(const db::Pool& pool, const workspace::Workspace& workspace,
                     const workspace::Project& project) {
    std::shared_ptr<PendingRescan> pending = pending_of(project.id);
    std::lock_guard lock(pending->mutex);
    pending->due = Clock::now() + RESCAN_DELAY;
    pending->target = RescanTarget{pool, workspace, project};
    if (pending->waiting) return;
    pending->waiting = true;
    try {
        runtime::spawn([pending] { run_when_quiet(pending); });
    } catch (...) {
        // Without its task the request must not stay marked as waiting, or no later request
        // would ever start one.
        pending->waiting = false;
        throw;
    }
}

bool handle_source_event(const SourceWatch& watch, const platform::FsEvent& event) {
    for (const fs::path& path : event.paths) {
        if (watch.file) {
            if (!same_path(path, *watch.file)) continue;
        } else {
            // Only the part below the source counts, so a source kept inside a folder with a
            // junk name (a package under node_modules, a folder under .cache) is still watched.
            std::optional<std::vector<fs::path>> parts = relpath::below(path, watch.root);
            if (!parts || std::any_of(parts->begin(), parts->end(), is_filtered)) continue;
        }
        schedule_rescan(watch.pool, watch.workspace, watch.project);
        return true;
    }
    return false;
}

void ensure_source_watcher(App& app, const db::Pool& pool, const workspace::Workspace& workspace,
                           const workspace::Project& project) {
    std::shared_ptr<SourceWatcherRegistry> registry = app.try_state<SourceWatcherRegistry>();
    if (!registry) throw Error("the source watcher registry is not managed");
    if (registry->contains(project.id)) return;

    fs::path root = workspace::project_root(workspace, project);
    auto watch = std::make_shared<SourceWatch>(SourceWatch{pool, workspace, project, root, std::nullopt});
    struct ::stat info {};
    if (::stat(root.c_str(), &info) != 0) return;
    if (S_ISREG(info.st_mode)) {
        std::optional<fs::path> parent = parent_folder(root);
        if (!parent) throw Error("file source has no parent dir");
        // The platform watcher watches a whole tree, so the parent is watched with its
        // subfolders and every event but those of the file itself is passed over.
        watch->root = *parent;
        watch->file = root;
    } else if (!S_ISDIR(info.st_mode)) {
        return;
    }

    std::unique_ptr<platform::FsWatcher> watcher = platform::FsWatcher::start(
        watch->root,
        [watch](const platform::FsEvent& event) {
            try {
                handle_source_event(*watch, event);
            } catch (const std::exception& e) {
                log_line("source: event of " + watch->project.id + " dropped: " + full_message(e));
            }
        },
        // Events the kernel dropped may have touched any file of the source.
        [watch] {
            try {
                schedule_rescan(watch->pool, watch->workspace, watch->project);
            } catch (const std::exception& e) {
                log_line("source: rescan of " + watch->project.id + " not scheduled: " + full_message(e));
            }
        },
        watcher::is_junk_name);
    registry->insert(project.id, std::move(watcher));
}

void stop_source_watcher(App& app, const std::string& project_id) {
    std::shared_ptr<SourceWatcherRegistry> registry = app.try_state<SourceWatcherRegistry>();
    if (registry) registry->remove(project_id);
}

}  // namespace pelko::source
