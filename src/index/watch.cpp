#include "index/watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/runtime.hpp"
#include "formats/relpath.hpp"
#include "index/changes.hpp"
#include "index/disk_stat.hpp"
#include "index/reindex.hpp"
#include "index/retry.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"
#include "util/walker.hpp"

namespace pelko::watcher {

namespace {

namespace fs = std::filesystem;

// How long a task lets a burst of events for one save settle before it reads the file.
constexpr std::chrono::milliseconds SETTLE_DELAY{50};

// How many of the paths after the current one a catch-up sweep names to its run, whose rows one
// read takes along.
constexpr std::size_t SWEEP_READ_AHEAD = 256;

// A collection schema below the project root: "<folder>/_collection.yaml".
constexpr std::string_view SCHEMA_SUFFIX = "/_collection.yaml";

constexpr auto& log_line = log::to_stderr;

constexpr std::string_view TARGET = "pelko_lib::watcher";

// Runs `hook` of every observer that registered one. A failure is logged as `failure` followed
// by its cause, and the other observers still run.
template <class Hook, class... Args>
void tell_observers(Hook CommitObserver::*hook, const std::string& failure, const Args&... args) {
    for (const CommitObserver& observer : commit_observers()) {
        const Hook& call = observer.*hook;
        if (!call) continue;
        try {
            call(args...);
        } catch (const std::exception& e) {
            log_line(failure + full_message(e));
        }
    }
}

std::string join_text(const std::vector<fs::path>& parts) {
    std::string text;
    for (const fs::path& part : parts) {
        if (!text.empty()) text += '/';
        text += unicode::decode_lossy(part.native());
    }
    return text;
}

// Anything at the path, links followed, as the checks of "is it still there" mean it.
bool exists_now(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::status(path, error));
}

// The paths of the project's repository index. A run killed between a commit and the write
// of its row leaves a committed file without a row; once that file is gone from disk, only
// the index still knows it. A folder without a repository holds nothing.
std::vector<std::string> tracked_paths(const fs::path& root) {
    std::vector<std::string> paths;
    if (!exists_now(root / ".git")) return paths;
    git::Repository repo = git::open(root);
    git_index* raw_index = nullptr;
    git::check(git_repository_index(&raw_index, repo.get()));
    git::Index index(raw_index);
    std::size_t count = git_index_entrycount(index.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index.get(), i);
        if (entry != nullptr && GIT_INDEX_ENTRY_STAGE(entry) == 0) paths.emplace_back(entry->path);
    }
    return paths;
}

// The documents of the project whose files row stands without a pages row: a run that failed or
// was killed between the two writes leaves them so, and their content hash alone would make the
// sweep pass them over. A document without an id has no page either; it is read again at every
// sweep, which writes nothing new for it.
std::set<std::string> documents_without_page(const db::Pool& pool, const std::string& project_id) {
    static constexpr std::string_view SQL =
        R"(select f.rel_path from files f where f.project_id = $1 and not f.local_only and f.blob_sha256 is null and f.last_commit is not null and f.rel_path like '%.md' and not exists (select 1 from pages p where p.file_id = f.id))";
    db::Lease connection = pool.acquire();
    db::Result result = connection->exec(SQL, {db::param(project_id)});
    std::set<std::string> paths;
    for (int row = 0; row < result.rows(); ++row) paths.insert(result.text(row, 0));
    return paths;
}

bool is_collection_schema(const std::string& rel_path) {
    return rel_path.size() > SCHEMA_SUFFIX.size() && rel_path.ends_with(SCHEMA_SUFFIX);
}

std::string collection_folder(const std::string& schema_path) {
    return schema_path.substr(0, schema_path.size() - SCHEMA_SUFFIX.size());
}

void emit_file_changed(App& app, const std::string& project_id, const std::string& rel_path) {
    log::best_effort(TARGET, "emit file-changed", [&] {
        app.emit("file-changed", FileChangedEvent{project_id, rel_path}.to_json());
    });
}

void emit_removed(App& app, const std::string& project_id, const std::string& rel_path) {
    log::best_effort(TARGET, "emit doc-deleted", [&] {
        nlohmann::ordered_json payload = FileChangedEvent{project_id, rel_path}.to_json();
        app.emit("file-changed", payload);
        app.emit("doc-deleted", payload);
    });
}

void emit_capabilities_changed(App& app) {
    log::best_effort(TARGET, "emit capabilities://changed", [&] { app.emit("capabilities://changed"); });
}

void emit_local_only(App& app, const std::string& project_id, std::int64_t count) {
    log::best_effort(TARGET, "emit local-only-changed", [&] {
        app.emit("local-only-changed", LocalOnlyEvent{project_id, count}.to_json());
    });
}

// What every task of one watcher shares: who emits, where it writes, who authors.
struct WatchContext {
    App* app;
    db::Pool pool;
    workspace::Workspace workspace;
    identity::User author;
    fs::path root;
};

// What one sweep committed, and whether a passing cause (a lock held for long, no descriptors
// left, a busy database) stopped it before its end, so that the project must be swept again.
template <class T>
struct Sweep {
    std::vector<T> done;
    bool again = false;
};

// Whether a failure of one file, already tried again, ends the sweep: a passing cause meets every
// further file as well, each of which would wait through its own tries; they are left for the
// next sweep. A lasting failure is the file's own.
bool ends_sweep(const std::exception& error) {
    return lock_held(error) || classify_failure(error) != Failure::Lasting;
}

Sweep<std::string> sweep_deletes(const db::Pool& pool, const workspace::Workspace& workspace,
                                 const workspace::Project& project);
Sweep<IndexedFile> sweep_adds(const db::Pool& pool, const workspace::Workspace& workspace,
                              const workspace::Project& project);

// The moves, deletes and adds sweeps with their events, for one managed project. Gives whether
// the project must be swept again.
bool sweep_project(App& app, const db::Pool& pool, const workspace::Workspace& workspace,
                   const workspace::Project& project) {
    bool again = false;
    bool skills = false;
    try {
        for (const Move& move : reconcile_moves(pool, workspace, project)) {
            emit_removed(app, project.id, move.old_path);
            emit_file_changed(app, project.id, move.new_path);
            skills = skills || is_agent_skill_path(move.old_path) || is_agent_skill_path(move.new_path);
        }
    } catch (const std::exception& e) {
        log_line("reconcile: moves sweep of " + project.id + " failed: " + full_message(e));
        // The deletes sweep would commit the removal of every moved file; the whole project waits
        // for the next sweep instead.
        if (classify_failure(e) != Failure::Lasting) return true;
    }
    try {
        Sweep<std::string> deletes = sweep_deletes(pool, workspace, project);
        for (const std::string& rel_path : deletes.done) emit_removed(app, project.id, rel_path);
        again = deletes.again;
    } catch (const std::exception& e) {
        log_line("reconcile: project " + project.id + " failed: " + full_message(e));
        again = classify_failure(e) != Failure::Lasting;
    }
    try {
        Sweep<IndexedFile> adds = sweep_adds(pool, workspace, project);
        for (const IndexedFile& file : adds.done) {
            emit_file_changed(app, project.id, file.rel_path);
            skills = skills || is_agent_skill_path(file.rel_path);
        }
        again = again || adds.again;
    } catch (const std::exception& e) {
        log_line("reconcile: adds sweep of " + project.id + " failed: " + full_message(e));
        again = again || classify_failure(e) != Failure::Lasting;
    }
    if (skills) emit_capabilities_changed(app);
    return again;
}

// Removes the repository lock files that a run of ours, killed in the middle of a commit, left
// behind (see clear_locks_of_dead_run); while one stands, every later commit of the project
// fails. This runs under the project's repository lock, so no commit of this process is under
// way.
void clear_stale_locks(const workspace::Workspace& workspace, const workspace::Project& project) {
    fs::path git_dir = workspace::project_root(workspace, project) / ".git";
    std::error_code error;
    if (!fs::is_directory(git_dir, error)) return;
    RepoLock lock = repo_lock(project.id);
    std::lock_guard guard(*lock);
    for (const fs::path& removed : clear_locks_of_dead_run(git_dir)) {
        log_line("reconcile: removed " + removed.string() + ", left by an interrupted commit");
    }
}

// A run of commits killed before it wrote the index leaves files committed that the index does
// not stage (`git status` shows them deleted and untracked). The next commit of the project puts
// that right before anything else, but a project where nothing changes gets none.
void restore_left_index(const workspace::Workspace& workspace, const workspace::Project& project) {
    const fs::path root = workspace::project_root(workspace, project);
    std::error_code error;
    if (!fs::exists(pending_index_path(root / ".git"), error)) return;
    RepoLock lock = repo_lock(project.id);
    std::lock_guard guard(*lock);
    git::Repository repo = git::open(root);
    restore_pending_index(*repo);
}

// The boot run also clears what a killed run left and tells the commit observers that each
// project was reconciled (the blob heal); the run after an overflow of the kernel's queue only
// sweeps.
enum class Pass { Boot, Overflow };

// `only`, when given, names the slugs of the projects to run over; every managed project else.
// Every project to be swept counts as under a catch-up from the start of the run, so that no
// push publishes what an earlier run left half made while the projects before it are swept.
// Gives the slugs of the projects that must be swept again.
std::set<std::string> reconcile_projects(App& app, const db::Pool& pool,
                                         const workspace::Workspace& workspace, Pass pass,
                                         const std::set<std::string>* only = nullptr) {
    std::vector<workspace::Project> projects;
    try {
        projects = workspace::list_projects(pool, workspace.id);
    } catch (const std::exception& e) {
        log_line("reconcile: failed to list projects of " + workspace.id + ": " + full_message(e));
        return only != nullptr ? *only : std::set<std::string>{};
    }
    std::erase_if(projects, [&](const workspace::Project& project) {
        return project.mode != workspace::ProjectMode::Managed ||
               (only != nullptr && !only->contains(project.slug));
    });
    std::vector<std::string> ids;
    for (const workspace::Project& project : projects) ids.push_back(project.id);
    CatchUpMarks marks(std::move(ids));
    std::set<std::string> again;
    for (const workspace::Project& project : projects) {
        marks.begin(project.id);
        if (pass == Pass::Boot) {
            clear_stale_locks(workspace, project);
            try {
                restore_left_index(workspace, project);
            } catch (const std::exception& e) {
                log_line("reconcile: failed to restore the index of " + project.id + ": " + full_message(e));
            }
            // Before the sweeps, which would commit its files one by one.
            try {
                if (std::optional<identity::User> author = identity::current_user(pool))
                    finish_left_writes(pool, workspace, project, *author);
            } catch (const std::exception& e) {
                log_line("reconcile: failed to finish the change left in " + project.id + ": " +
                         full_message(e));
            }
            tell_observers(&CommitObserver::left_by_a_kill,
                           "reconcile: failed to finish what a killed run left in " + project.id + ": ", pool,
                           workspace, project);
        }
        if (sweep_project(app, pool, workspace, project)) again.insert(project.slug);
        marks.end(project.id);
        if (pass == Pass::Overflow) continue;
        tell_observers(&CommitObserver::reconciled,
                       "reconcile: blob heal of " + project.id + " failed: ", pool, workspace, project);
    }
    return again;
}

// How long a project whose change failed for good, or whose sweep a passing cause stopped,
// waits for its next sweep: long enough for the cause (a lock held by a long git command, a
// restarting database, descriptors used up) to have passed.
constexpr std::chrono::seconds FAILED_CHANGE_SWEEP_DELAY{10};

// The catch-up sweeps a running watcher asks for. After the kernel dropped events nobody knows
// which files changed, so every managed project is swept again; after a change failed even
// when tried again, its project is swept a while later instead of waiting for the next start.
// Requests that arrive while a sweep runs fold into one more sweep after it, instead of piling
// up sweeps over the same files.
class Sweeps : public std::enable_shared_from_this<Sweeps> {
public:
    explicit Sweeps(std::shared_ptr<const WatchContext> context) : context_(std::move(context)) {}

    // Every managed project.
    void request() { request_slugs(std::nullopt); }

    // The project with this slug, after FAILED_CHANGE_SWEEP_DELAY.
    void request_later(const std::string& slug) {
        {
            std::lock_guard lock(mutex_);
            bool waiting = !delayed_.empty();
            delayed_.insert(slug);
            if (waiting) return;
        }
        runtime::spawn([self = shared_from_this()] {
            std::this_thread::sleep_for(FAILED_CHANGE_SWEEP_DELAY);
            std::set<std::string> slugs;
            {
                std::lock_guard lock(self->mutex_);
                slugs.swap(self->delayed_);
            }
            self->request_slugs(std::move(slugs));
        });
    }

private:
    // nullopt asks for every project.
    void request_slugs(std::optional<std::set<std::string>> slugs) {
        {
            std::lock_guard lock(mutex_);
            if (!slugs) {
                all_ = true;
            } else {
                pending_.insert(slugs->begin(), slugs->end());
            }
            if (running_) return;
            running_ = true;
        }
        runtime::spawn([self = shared_from_this()] { self->run(); });
    }

    void run() {
        while (true) {
            bool all = false;
            std::set<std::string> slugs;
            {
                std::lock_guard lock(mutex_);
                if (!all_ && pending_.empty()) {
                    running_ = false;
                    return;
                }
                all = all_;
                all_ = false;
                slugs.swap(pending_);
            }
            for (const std::string& slug :
                 reconcile_projects(*context_->app, context_->pool, context_->workspace, Pass::Overflow,
                                    all ? nullptr : &slugs)) {
                request_later(slug);
            }
        }
    }

    std::shared_ptr<const WatchContext> context_;
    std::mutex mutex_;
    bool running_ = false;
    bool all_ = false;
    std::set<std::string> pending_;
    std::set<std::string> delayed_;
};

// How often a change that failed transiently is tried in all before it is left to the sweep,
// and the longest pause between two tries.
constexpr int QUEUE_ATTEMPTS = 8;
constexpr std::chrono::milliseconds QUEUE_BACKOFF_CAP{2000};

// The pending changes of one watcher, one entry per workspace-relative path, worked off by at
// most as many tasks as the background pool has connections. A burst of saves used to become
// one task per event, all racing for the same few connections until their acquire timed out;
// here a path waiting for its turn takes further events into its one entry (the newest event
// decides between change and removal, and the file is read when its turn comes, so the newest
// content wins), a path being worked on is queued again once, and a transient failure is tried
// again later instead of ending the change.
class ChangeQueue : public std::enable_shared_from_this<ChangeQueue> {
public:
    using Clock = std::chrono::steady_clock;

    ChangeQueue(std::shared_ptr<const WatchContext> context, std::shared_ptr<Sweeps> sweeps)
        : context_(std::move(context)),
          sweeps_(std::move(sweeps)),
          max_workers_(std::max(1, context_->pool.options().max_connections)) {}

    void push(const std::string& rel_path, bool removed) {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[rel_path];
        entry.removed = removed;
        if (entry.running) {
            entry.again = true;
            return;
        }
        if (!entry.scheduled) {
            entry.attempts = 0;
            schedule(rel_path, entry, Clock::now() + SETTLE_DELAY);
        }
        if (workers_ < max_workers_) {
            ++workers_;
            runtime::spawn([self = shared_from_this()] { self->work(); });
        }
        wake_.notify_all();
    }

private:
    struct Entry {
        bool removed = false;
        bool scheduled = false;
        bool running = false;
        // Another event came while the entry was being worked on.
        bool again = false;
        int attempts = 0;
        bool told_waiting_for_space = false;
        std::multimap<Clock::time_point, std::string>::iterator slot;
    };

    void schedule(const std::string& rel_path, Entry& entry, Clock::time_point due) {
        entry.slot = due_.emplace(due, rel_path);
        entry.scheduled = true;
    }

    // The project a worker is taking its changes from, one after another while more of them are
    // ready, in one run that keeps the repository lock and writes the index once per hold instead
    // of once per commit. The project's key (the first part of its paths) stays claimed by the
    // worker while it holds a run, so no other worker waits on the lock meanwhile.
    struct LiveRun {
        std::optional<std::string> key;
        std::unique_ptr<ChangeRun> changes;
    };

    // The longest stretch of ready entries a worker looks through for one it may take.
    static constexpr int PICK_SCAN = 256;

    static std::string_view key_of(std::string_view rel_path) {
        return rel_path.substr(0, rel_path.find('/'));
    }

    // The first ready entry of the run's project, or without a run the first ready entry of a
    // project no other worker holds.
    std::multimap<Clock::time_point, std::string>::iterator next_ready(const LiveRun& run,
                                                                       Clock::time_point now) {
        if (now < paused_until_) return due_.end();
        int scanned = 0;
        for (auto it = due_.begin(); it != due_.end() && it->first <= now && scanned < PICK_SCAN;
             ++it, ++scanned) {
            const std::string_view key = key_of(it->second);
            if (run.key ? key == *run.key : !claimed_.contains(std::string(key))) return it;
        }
        return due_.end();
    }

    // The paths of the ready changes (no removals) of the project `key`, as far as next_ready
    // looks: the changes a run is likely to take next, whose rows it reads together. Takes the
    // queue's mutex, for a moment, under the repository lock.
    std::vector<std::string> ready_of(const std::string& key) {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        std::vector<std::string> paths;
        int scanned = 0;
        for (auto it = due_.begin(); it != due_.end() && it->first <= now && scanned < PICK_SCAN;
             ++it, ++scanned) {
            if (key_of(it->second) != key) continue;
            auto entry = entries_.find(it->second);
            if (entry != entries_.end() && !entry->second.removed) paths.push_back(it->second);
        }
        return paths;
    }

    // Ends the worker's run: the index is written and the repository lock let go before the worker
    // waits or turns to another project.
    void end_run(std::unique_lock<std::mutex>& lock, LiveRun& run) {
        std::unique_ptr<ChangeRun> changes = std::move(run.changes);
        const std::string key = std::move(*run.key);
        run.key.reset();
        lock.unlock();
        changes.reset();
        lock.lock();
        claimed_.erase(key);
        wake_.notify_all();
    }

    void work() {
        LiveRun run;
        std::unique_lock lock(mutex_);
        while (true) {
            const Clock::time_point now = Clock::now();
            auto next = next_ready(run, now);
            if (next == due_.end()) {
                if (run.key) {
                    end_run(lock, run);
                    continue;
                }
                if (due_.empty()) {
                    --workers_;
                    return;
                }
                const Clock::time_point ready = std::max(due_.begin()->first, paused_until_);
                if (now < ready) {
                    wake_.wait_until(lock, ready);
                } else {
                    // Every ready entry belongs to a project another worker holds; it wakes this
                    // one when it lets the project go, as does every new event.
                    wake_.wait_for(lock, QUEUE_BACKOFF_CAP);
                }
                continue;
            }
            const std::string rel_path = next->second;
            due_.erase(next);
            Entry& entry = entries_[rel_path];
            entry.scheduled = false;
            entry.running = true;
            const bool removed = entry.removed;
            const int attempt = ++entry.attempts;
            if (!run.key) {
                run.key = std::string(key_of(rel_path));
                claimed_.insert(*run.key);
            }
            lock.unlock();

            std::optional<Failure> failure;
            std::string message;
            try {
                if (removed) {
                    // A removal takes the repository lock itself.
                    if (run.changes) run.changes->release();
                    remove_now(rel_path);
                } else {
                    change_now(rel_path, run);
                }
            } catch (const std::exception& e) {
                failure = classify_failure(e);
                message = full_message(e);
            }

            lock.lock();
            finish(rel_path, removed, attempt, failure, message);
        }
    }

    // Decides what follows one try of a path; runs with the queue locked.
    void finish(const std::string& rel_path, bool removed, int attempt, std::optional<Failure> failure,
                const std::string& message) {
        Entry& entry = entries_[rel_path];
        entry.running = false;
        const Clock::time_point now = Clock::now();
        const std::string what = removed ? "delete " + rel_path : rel_path;
        if (failure == Failure::NoSpace) {
            // Every other change would fail the same way, so the whole queue waits and only one
            // try at a time looks whether space has come back; nothing is given up meanwhile.
            if (!entry.told_waiting_for_space) {
                log_line("watcher: waiting for disk space to process " + what + ": " + message);
                entry.told_waiting_for_space = true;
            }
            ++space_failures_;
            paused_until_ = now + backoff_delay(space_failures_, QUEUE_BACKOFF_CAP);
            entry.attempts = 0;
            entry.again = false;
            schedule(rel_path, entry, paused_until_);
            return;
        }
        if (!failure) space_failures_ = 0;
        if (entry.again) {
            // A newer event: its content gets fresh tries, whatever this one did.
            entry.again = false;
            entry.attempts = 0;
            schedule(rel_path, entry, now + SETTLE_DELAY);
            return;
        }
        if (failure == Failure::Transient && attempt < QUEUE_ATTEMPTS) {
            schedule(rel_path, entry, now + backoff_delay(attempt, QUEUE_BACKOFF_CAP));
            return;
        }
        entries_.erase(rel_path);
        if (!failure) return;
        if (failure == Failure::Lasting) {
            log_line("watcher: failed to process " + what + ": " + message);
            return;
        }
        log_line("watcher: failed to process " + what + " after " + std::to_string(attempt) +
                 " tries, left for the catch-up sweep: " + message);
        if (std::optional<std::string> slug = project_slug_of(rel_path)) sweeps_->request_later(*slug);
    }

    void change_now(const std::string& rel_path, LiveRun& run);
    void remove_now(const std::string& rel_path) const;

    std::shared_ptr<const WatchContext> context_;
    std::shared_ptr<Sweeps> sweeps_;
    const int max_workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::unordered_map<std::string, Entry> entries_;
    std::multimap<Clock::time_point, std::string> due_;
    std::set<std::string> claimed_;
    int workers_ = 0;
    Clock::time_point paused_until_{};
    int space_failures_ = 0;
};

// Turns one event of the platform watcher into queued changes. Runs on the watcher's thread: it
// only filters, asks whether a renamed path is still there, and queues.
void handle_event(const std::shared_ptr<const WatchContext>& context, ChangeQueue& queue,
                  const platform::FsEvent& event) {
    for (const fs::path& path : event.paths) {
        std::optional<std::vector<fs::path>> parts = relpath::below(path, context->root);
        if (!parts) continue;
        // Only the part below the root is tested, so a workspace kept under a folder that
        // happens to carry a junk name (such as ".cache") is still watched.
        bool filtered = std::any_of(parts->begin(), parts->end(), [](const fs::path& part) {
            return part == ".git" || is_junk_name(part.native());
        });
        if (filtered) continue;

        bool removed = false;
        switch (event.kind) {
            case platform::FsEvent::Kind::Created:
            case platform::FsEvent::Kind::Modified:
                removed = false;
                break;
            case platform::FsEvent::Kind::Removed:
                removed = true;
                break;
            case platform::FsEvent::Kind::Renamed:
                removed = !exists_now(path);
                break;
        }
        queue.push(join_text(*parts), removed);
    }
}

}  // namespace

bool WatcherRegistry::contains(const std::string& workspace_id) const {
    std::lock_guard lock(mutex_);
    return watchers_.contains(workspace_id);
}

bool WatcherRegistry::insert(const std::string& workspace_id, std::unique_ptr<platform::FsWatcher> watcher) {
    std::unique_lock lock(mutex_);
    if (watchers_.contains(workspace_id)) {
        // The losing watcher is stopped outside the lock: its destructor joins its thread.
        lock.unlock();
        watcher.reset();
        return false;
    }
    watchers_.emplace(workspace_id, std::move(watcher));
    return true;
}

void WatcherRegistry::remove(const std::string& workspace_id) {
    std::unique_ptr<platform::FsWatcher> watcher;
    {
        std::lock_guard lock(mutex_);
        auto it = watchers_.find(workspace_id);
        if (it == watchers_.end()) return;
        watcher = std::move(it->second);
        watchers_.erase(it);
    }
    // Stopped outside the lock: its destructor joins its thread.
    watcher.reset();
}

std::unique_ptr<platform::FsWatcher> start_watcher(App& app, const db::Pool& pool,
                                                   const workspace::Workspace& workspace,
                                                   const identity::User& author) {
    auto context = std::make_shared<const WatchContext>(
        WatchContext{&app, pool, workspace, author, fs::path(workspace.root_path)});
    auto sweeps = std::make_shared<Sweeps>(context);
    auto queue = std::make_shared<ChangeQueue>(context, sweeps);
    return platform::FsWatcher::start(
        context->root,
        [context, queue](const platform::FsEvent& event) { handle_event(context, *queue, event); },
        [sweeps] { sweeps->request(); }, watcher::is_junk_name);
}

void ensure_watcher(App& app, const db::Pool& pool, const std::string& workspace_id) {
    std::shared_ptr<WatcherRegistry> registry = app.try_state<WatcherRegistry>();
    if (!registry) throw Error("the watcher registry is not managed");
    if (registry->contains(workspace_id)) return;

    std::optional<identity::User> author = identity::current_user(pool);
    // A watcher that cannot commit is no watcher: the caller hears of it.
    if (!author) throw Error("no user to author the workspace's changes");
    workspace::Workspace workspace = workspace::get_workspace(pool, workspace_id);
    registry->insert(workspace_id, start_watcher(app, pool, workspace, *author));

    // Calls that raced past the look-up both launch the passes; a second run of each finds
    // nothing left to do.
    runtime::spawn([&app, pool, workspace] { reconcile_workspace(app, pool, workspace); });
    runtime::spawn([pool, workspace] { backfill_workspace_page_bodies(pool, workspace); });
    runtime::spawn([pool, workspace] { scrub_workspace_agent_docs(pool, workspace); });
}

std::vector<std::string> walk_project_files(const fs::path& root) {
    walker::Options options;
    options.git_ignore = false;
    options.dot_ignore = false;
    options.parents = false;
    options.filter = [](const walker::Entry& entry) {
        // A replacement that a kill cut short left its temporary file, and nothing else would
        // ever take it away. Only such a name costs a look at the file.
        if (atomic_file::is_temporary_name(entry.name) && atomic_file::is_stale_temporary(entry.path)) {
            std::error_code ignored;
            fs::remove(entry.path, ignored);
        }
        return entry.name != ".git" && !is_junk_name(entry.name);
    };
    // A folder that vanished or that may not be read holds nothing of the project's; one that
    // could not be listed for want of descriptors or memory hides files that are there, and a
    // sweep that took the walk for the whole tree would report them converged.
    std::optional<std::string> shortage;
    options.unreadable = [&shortage](const fs::path& folder, const std::error_code& error) {
        if (error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system ||
            error == std::errc::not_enough_memory) {
            shortage = folder.string() + ": " + error.message();
        }
    };
    std::vector<std::string> files;
    walker::walk(root, options, [&files](const walker::Entry& entry) {
        if (entry.type != walker::EntryType::File) return;
        std::string rel_path = entry.rel_path;
        std::replace(rel_path.begin(), rel_path.end(), '\\', '/');
        files.push_back(std::move(rel_path));
    });
    if (shortage) throw Error("list the files of " + root.string(), {*shortage});
    return files;
}

namespace {

// The removal of one workspace-relative path, once its events settled; throws what failed.
void remove_settled(App& app, const db::Pool& pool, const workspace::Workspace& workspace,
                    const identity::User& author, const std::string& rel_path) {
    // A path that is there again belongs to the change tasks of its own events.
    fs::path absolute = fs::path(workspace.root_path) / rel_path;
    if (exists_now(absolute)) return;
    std::optional<std::string> slug = project_slug_of(rel_path);
    if (!slug) return;
    std::optional<workspace::Project> project = find_project(pool, workspace.id, *slug);
    if (!project || project->mode != workspace::ProjectMode::Managed) return;
    std::optional<std::vector<fs::path>> parts =
        relpath::below(absolute, workspace::project_root(workspace, *project));
    if (!parts) return;
    std::string project_rel = join_text(*parts);
    std::replace(project_rel.begin(), project_rel.end(), '\\', '/');
    // Only indexed files are removed here: a folder, or a file that was never indexed,
    // has no row.
    std::optional<IndexedFile> row = get_indexed_file(pool, project->id, project_rel);
    if (!row) return;
    process_delete(pool, workspace, *project, author, project_rel);
    emit_removed(app, row->project_id, row->rel_path);
    if (is_agent_skill_path(project_rel)) emit_capabilities_changed(app);
}

// The events of a file the write path indexed, and the repair of a collection whose schema it
// was; `run`, when given, holds the repository lock and lets it go first.
void announce_indexed(App& app, const db::Pool& pool, const IndexedFile& file, ChangeRun* run) {
    emit_file_changed(app, file.project_id, file.rel_path);
    if (is_agent_skill_path(file.rel_path)) emit_capabilities_changed(app);
    if (is_collection_schema(file.rel_path)) {
        // The repair commits through the write path, which takes the repository lock.
        if (run != nullptr) run->release();
        tell_observers(&CommitObserver::schema_indexed,
                       "watcher: reconcile orphans failed for " + file.rel_path + ": ", pool, file.project_id,
                       collection_folder(file.rel_path));
    }
}

// The change of one workspace-relative path, once its events settled, with the events its
// outcome calls for; throws what failed on the write path.
// Within `run` when one is given.
void change_settled(App& app, const db::Pool& pool, const workspace::Workspace& workspace,
                    const identity::User& author, const std::string& rel_path, ChangeRun* run = nullptr) {
    ChangeOutcome outcome =
        run != nullptr ? run->change(rel_path) : process_change(pool, workspace, author, rel_path);
    switch (outcome.kind) {
        case ChangeOutcome::Kind::Indexed:
            announce_indexed(app, pool, outcome.file, run);
            break;
        case ChangeOutcome::Kind::LocalOnly: {
            std::int64_t count = 0;
            log::best_effort(TARGET, "count the local-only files",
                             [&] { count = local_only_count(pool, outcome.file.project_id); });
            emit_local_only(app, outcome.file.project_id, count);
            break;
        }
        case ChangeOutcome::Kind::Unchanged:
        case ChangeOutcome::Kind::Skipped:
        // Announced by the run once it is indexed.
        case ChangeOutcome::Kind::Committed:
            break;
    }
}

}  // namespace

void ChangeQueue::change_now(const std::string& rel_path, LiveRun& run) {
    if (!run.changes) {
        std::optional<std::string> slug = project_slug_of(rel_path);
        std::optional<workspace::Project> project;
        if (slug) project = find_project(context_->pool, context_->workspace.id, *slug);
        if (project && project->mode == workspace::ProjectMode::Managed) {
            run.changes = std::make_unique<ChangeRun>(
                context_->pool, context_->workspace, *project, context_->author,
                [context = context_](const ChangeOutcome& outcome) {
                    announce_indexed(*context->app, context->pool, outcome.file, nullptr);
                },
                [sweeps = sweeps_, slug = project->slug](const std::string& path) {
                    log_line("watcher: failed to process " + slug + "/" + path +
                             ", left for the catch-up sweep");
                    sweeps->request_later(slug);
                });
            run.changes->read_ahead(
                [self = shared_from_this(), key = *run.key] { return self->ready_of(key); });
        }
    }
    change_settled(*context_->app, context_->pool, context_->workspace, context_->author, rel_path,
                   run.changes.get());
}

void ChangeQueue::remove_now(const std::string& rel_path) const {
    remove_settled(*context_->app, context_->pool, context_->workspace, context_->author, rel_path);
}

void process_remove_event(App& app, const db::Pool& pool, const workspace::Workspace& workspace,
                          const identity::User& author, const std::string& rel_path) {
    std::this_thread::sleep_for(SETTLE_DELAY);
    try {
        remove_settled(app, pool, workspace, author, rel_path);
    } catch (const std::exception& e) {
        log_line("watcher: failed to process delete " + rel_path + ": " + full_message(e));
    }
}

void process_change_event(App& app, const db::Pool& pool, const workspace::Workspace& workspace,
                          const identity::User& author, const std::string& rel_path) {
    std::this_thread::sleep_for(SETTLE_DELAY);
    try {
        change_settled(app, pool, workspace, author, rel_path);
    } catch (const std::exception& e) {
        log_line("watcher: failed to process " + rel_path + ": " + full_message(e));
    }
}

namespace {

Sweep<std::string> sweep_deletes(const db::Pool& pool, const workspace::Workspace& workspace,
                                 const workspace::Project& project) {
    Sweep<std::string> sweep;
    if (project.mode != workspace::ProjectMode::Managed) return sweep;
    std::optional<identity::User> author = identity::current_user(pool);
    if (!author) return sweep;
    fs::path root = workspace::project_root(workspace, project);
    // False once a passing cause ended the sweep.
    auto remove = [&](const std::string& rel_path) {
        try {
            retry_transient([&] { process_delete(pool, workspace, project, *author, rel_path); });
            sweep.done.push_back(rel_path);
        } catch (const std::exception& e) {
            log_line("reconcile: failed to converge delete of " + rel_path + ": " + full_message(e));
            sweep.again = ends_sweep(e);
        }
        return !sweep.again;
    };
    std::set<std::string> indexed;
    for (const IndexedFile& file : list_files(pool, project.id)) {
        indexed.insert(file.rel_path);
        if (!exists_now(root / file.rel_path) && !remove(file.rel_path)) return sweep;
    }
    std::vector<std::string> tracked;
    try {
        tracked = tracked_paths(root);
    } catch (const std::exception& e) {
        // The removals already committed above are still reported.
        log_line("reconcile: failed to read the repository index of " + project.id + ": " + full_message(e));
        sweep.again = ends_sweep(e);
    }
    for (const std::string& rel_path : tracked) {
        if (!indexed.contains(rel_path) && !exists_now(root / rel_path) && !remove(rel_path)) return sweep;
    }
    return sweep;
}

// The stat of a walked file as the write path takes it (links followed); none for a file gone or
// no longer regular.
struct FileStat {
    bool regular = false;
    struct ::stat info {};
};

// `folder` is the project folder opened (negative where it could not be): each file is looked up
// below it, rather than by a whole path resolved from the file system's root each time.
FileStat stat_of_walked(int folder, const fs::path& root, const std::string& rel_path) {
    FileStat file;
    const int status = folder >= 0 ? ::fstatat(folder, rel_path.c_str(), &file.info, 0)
                                   : ::stat((root / rel_path).c_str(), &file.info);
    file.regular = status == 0 && S_ISREG(file.info.st_mode);
    return file;
}

// Whether the file at `rel_path` is, by its stat, the one whose read its row's record describes,
// and is still a file the write path would commit as its plain content. A file the stat cannot
// vouch for is read as any other.
bool unchanged_on_disk(const std::string& rel_path, const FileStat& file,
                       const std::unordered_map<std::string, std::string>& recorded) {
    if (!file.regular) return false;
    auto found = recorded.find(rel_path);
    if (found == recorded.end()) return false;
    const auto size = static_cast<std::uint64_t>(file.info.st_size);
    if (local_only_reason(rel_path, size) || in_offload_window(rel_path, size)) return false;
    return disk_stat_matches(file.info, found->second);
}

Sweep<IndexedFile> sweep_adds(const db::Pool& pool, const workspace::Workspace& workspace,
                              const workspace::Project& project) {
    Sweep<IndexedFile> sweep;
    if (project.mode != workspace::ProjectMode::Managed) return sweep;
    std::optional<identity::User> author = identity::current_user(pool);
    if (!author) return sweep;
    fs::path root = workspace::project_root(workspace, project);
    std::error_code error;
    if (!fs::is_directory(root, error)) return sweep;

    // What the rows say is read while the folder is walked and its files looked at, instead of
    // after: each side costs about as much as the other in a large project.
    auto rows_side = std::async(std::launch::async, [&pool, &project] {
        return std::pair{documents_without_page(pool, project.id), recorded_disk_stats(pool, project.id)};
    });
    // Read before the walk: a file committed in between is only committed once more, which
    // changes nothing.
    const std::set<std::string> committed = committed_paths(root);
    std::vector<std::string> walked = walk_project_files(root);
    std::sort(walked.begin(), walked.end());
    std::vector<FileStat> stats;
    stats.reserve(walked.size());
    {
        const UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (const std::string& rel_path : walked)
            stats.push_back(stat_of_walked(folder.get(), root, rel_path));
    }
    const auto [pageless, recorded] = rows_side.get();
    // The files to change, and what each may do beyond the usual. A file whose row holds its
    // content and whose stat is the one recorded when that content was read needs nothing: it is
    // passed over with that stat instead of a read and a hash.
    std::vector<std::string> paths;
    std::vector<Unchanged> modes;
    paths.reserve(walked.size());
    modes.reserve(walked.size());
    for (std::size_t i = 0; i < walked.size(); ++i) {
        std::string& rel_path = walked[i];
        const Unchanged unchanged = !committed.contains(rel_path) ? Unchanged::Commit
                                    : pageless.contains(rel_path) ? Unchanged::Reindex
                                                                  : Unchanged::Skip;
        if (unchanged == Unchanged::Skip && unchanged_on_disk(rel_path, stats[i], recorded)) continue;
        paths.push_back(std::move(rel_path));
        modes.push_back(unchanged);
    }
    {
        // The path being changed; the run, which reads the paths after it ahead, ends first.
        std::size_t at = 0;
        // Ends (and lets the repository lock go) before the orphans below take it.
        ChangeRun run(
            pool, workspace, project, *author,
            [&](const ChangeOutcome& outcome) { sweep.done.push_back(outcome.file); },
            [&](const std::string&) { sweep.again = true; });
        run.read_ahead([&] {
            std::vector<std::string> ahead;
            for (std::size_t next = at + 1; next < paths.size() && ahead.size() < SWEEP_READ_AHEAD; ++next)
                ahead.push_back(project.slug + "/" + paths[next]);
            return ahead;
        });
        for (; at < paths.size(); ++at) {
            const std::string& rel_path = paths[at];
            const Unchanged unchanged = modes[at];
            try {
                ChangeOutcome outcome =
                    retry_transient([&] { return run.change(project.slug + "/" + rel_path, unchanged); });
                if (outcome.kind == ChangeOutcome::Kind::Indexed)
                    sweep.done.push_back(std::move(outcome.file));
            } catch (const std::exception& e) {
                log_line("reconcile: failed to converge add of " + rel_path + ": " + full_message(e));
                if (ends_sweep(e)) {
                    log_line("reconcile: adds sweep of " + project.id + " stopped for a passing cause; " +
                             "the rest waits for a later sweep");
                    sweep.again = true;
                    break;
                }
            }
        }
    }
    for (const IndexedFile& file : sweep.done) {
        if (!is_collection_schema(file.rel_path)) continue;
        tell_observers(&CommitObserver::schema_indexed,
                       "reconcile: orphans of " + file.rel_path + " failed: ", pool, project.id,
                       collection_folder(file.rel_path));
    }
    return sweep;
}

}  // namespace

std::vector<std::string> reconcile_deletes(const db::Pool& pool, const workspace::Workspace& workspace,
                                           const workspace::Project& project) {
    return sweep_deletes(pool, workspace, project).done;
}

std::vector<IndexedFile> reconcile_adds(const db::Pool& pool, const workspace::Workspace& workspace,
                                        const workspace::Project& project) {
    return sweep_adds(pool, workspace, project).done;
}

namespace {

// The pass over every managed project of the workspace; what a passing cause stopped is swept
// again on a task of its own.
void reconcile_workspace_in(App& app, const db::Pool& pool, const workspace::Workspace& workspace,
                            Pass pass) {
    std::set<std::string> again = reconcile_projects(app, pool, workspace, pass);
    if (again.empty()) return;
    // What a passing cause stopped is not left for the next start: those projects are swept
    // again, a while apart, until they converge.
    runtime::spawn([&app, pool, workspace, again = std::move(again)]() mutable {
        while (!again.empty()) {
            std::this_thread::sleep_for(FAILED_CHANGE_SWEEP_DELAY);
            again = reconcile_projects(app, pool, workspace, Pass::Overflow, &again);
        }
    });
}

}  // namespace

void reconcile_workspace(App& app, const db::Pool& pool, const workspace::Workspace& workspace) {
    reconcile_workspace_in(app, pool, workspace, Pass::Boot);
}

void catch_up_after_server_loss(App& app, const db::Pool& pool) {
    static std::mutex mutex;
    static bool running = false;
    static bool asked = false;
    {
        std::lock_guard lock(mutex);
        asked = true;
        if (running) return;
        running = true;
    }
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (!asked) {
                running = false;
                return;
            }
            asked = false;
        }
        std::vector<workspace::Workspace> workspaces;
        if (!log::best_effort(TARGET, "list the workspaces to catch up", [&] {
                static constexpr std::string_view SQL =
                    R"(select id from workspaces order by created_at, id)";
                for (const std::string& id : db::first_column_texts(pool.acquire()->exec(SQL)))
                    workspaces.push_back(workspace::get_workspace(pool, id));
            })) {
            continue;
        }
        for (const workspace::Workspace& workspace : workspaces) {
            log::best_effort(TARGET, "catch up workspace " + workspace.id,
                             [&] { reconcile_workspace_in(app, pool, workspace, Pass::Overflow); });
        }
    }
}

void emit_upload_changed(App& app, const std::string& project_id, const std::string& rel_path) {
    emit_file_changed(app, project_id, rel_path);
}

}  // namespace pelko::watcher
