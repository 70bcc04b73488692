#include "index/watch.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "collections/collections.hpp"
#include "core/runtime.hpp"
#include "index/changes.hpp"
#include "index/reindex.hpp"
#include "index/relpath.hpp"
#include "sync/blob_heal.hpp"
#include "sync/sync.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "util/unicode.hpp"
#include "util/walker.hpp"

namespace pelko::watcher {

namespace {

namespace fs = std::filesystem;

// How long a task lets a burst of events for one save settle before it reads the file.
constexpr std::chrono::milliseconds SETTLE_DELAY{50};

// A collection schema below the project root: "<folder>/_collection.yaml".
constexpr std::string_view SCHEMA_SUFFIX = "/_collection.yaml";

// One line on standard error, written whole so that lines of concurrent tasks never mix.
void log_line(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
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

bool is_collection_schema(const std::string& rel_path) {
    return rel_path.size() > SCHEMA_SUFFIX.size() && rel_path.ends_with(SCHEMA_SUFFIX);
}

std::string collection_folder(const std::string& schema_path) {
    return schema_path.substr(0, schema_path.size() - SCHEMA_SUFFIX.size());
}

void emit_file_changed(App& app, const std::string& project_id, const std::string& rel_path) {
    try {
        app.emit("file-changed", FileChangedEvent{project_id, rel_path}.to_json());
    } catch (const std::exception&) {
    }
}

void emit_removed(App& app, const std::string& project_id, const std::string& rel_path) {
    try {
        nlohmann::ordered_json payload = FileChangedEvent{project_id, rel_path}.to_json();
        app.emit("file-changed", payload);
        app.emit("doc-deleted", payload);
    } catch (const std::exception&) {
    }
}

void emit_capabilities_changed(App& app) {
    try {
        app.emit("capabilities://changed");
    } catch (const std::exception&) {
    }
}

void emit_local_only(App& app, const std::string& project_id, std::int64_t count) {
    try {
        app.emit("local-only-changed", LocalOnlyEvent{project_id, count}.to_json());
    } catch (const std::exception&) {
    }
}

// What every task of one watcher shares: who emits, where it writes, who authors.
struct WatchContext {
    App* app;
    db::Pool pool;
    workspace::Workspace workspace;
    identity::User author;
    fs::path root;
};

// The deletes and adds sweeps with their events, for one managed project.
void sweep_project(App& app, const db::Pool& pool, const workspace::Workspace& workspace,
                   const workspace::Project& project) {
    try {
        for (const std::string& rel_path : reconcile_deletes(pool, workspace, project)) {
            emit_removed(app, project.id, rel_path);
        }
    } catch (const std::exception& e) {
        log_line("reconcile: project " + project.id + " failed: " + full_message(e));
    }
    try {
        bool skills = false;
        for (const IndexedFile& file : reconcile_adds(pool, workspace, project)) {
            emit_file_changed(app, project.id, file.rel_path);
            skills = skills || is_agent_skill_path(file.rel_path);
        }
        if (skills) emit_capabilities_changed(app);
    } catch (const std::exception& e) {
        log_line("reconcile: adds sweep of " + project.id + " failed: " + full_message(e));
    }
}

// When this process started; lock files older than that cannot belong to a commit of ours.
const fs::file_time_type PROCESS_START = fs::file_time_type::clock::now();

// Removes the repository lock files that a run killed in the middle of a commit left behind;
// while one stands, every later commit of the project fails. Only files older than this
// process are taken, and only under the project's repository lock, so no commit of this
// process holds them.
void clear_stale_locks(const workspace::Workspace& workspace, const workspace::Project& project) {
    fs::path git_dir = workspace::project_root(workspace, project) / ".git";
    std::error_code error;
    if (!fs::is_directory(git_dir, error)) return;
    std::vector<fs::path> candidates{git_dir / "index.lock", git_dir / "HEAD.lock"};
    for (auto it = fs::recursive_directory_iterator(git_dir / "refs", error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().extension() == ".lock") candidates.push_back(it->path());
    }
    RepoLock lock = repo_lock(project.id);
    std::lock_guard guard(*lock);
    for (const fs::path& candidate : candidates) {
        std::error_code stat_error;
        fs::file_status status = fs::symlink_status(candidate, stat_error);
        if (stat_error || !fs::is_regular_file(status)) continue;
        fs::file_time_type modified = fs::last_write_time(candidate, stat_error);
        if (stat_error || modified >= PROCESS_START) continue;
        if (fs::remove(candidate, stat_error)) {
            log_line("reconcile: removed " + candidate.string() + ", left by an interrupted commit");
        }
    }
}

// The boot run also clears what a killed run left and heals offloaded files; the run after an
// overflow of the kernel's queue only sweeps.
enum class Pass { Boot, Overflow };

void reconcile_projects(App& app, const db::Pool& pool, const workspace::Workspace& workspace, Pass pass) {
    std::vector<workspace::Project> projects;
    try {
        projects = workspace::list_projects(pool, workspace.id);
    } catch (const std::exception& e) {
        log_line("reconcile: failed to list projects of " + workspace.id + ": " + full_message(e));
        return;
    }
    for (const workspace::Project& project : projects) {
        if (project.mode != "managed") continue;
        if (pass == Pass::Boot) clear_stale_locks(workspace, project);
        sweep_project(app, pool, workspace, project);
        if (pass == Pass::Overflow) continue;
        try {
            blobs::reconcile_pointers(pool, workspace, project);
        } catch (const std::exception& e) {
            log_line("reconcile: blob heal of " + project.id + " failed: " + full_message(e));
        }
    }
}

// After the kernel dropped events nobody knows which files changed, so every managed project
// is swept again. Overflows that arrive while a sweep runs fold into one more sweep after it,
// instead of piling up sweeps over the same files.
class OverflowSweeps : public std::enable_shared_from_this<OverflowSweeps> {
public:
    explicit OverflowSweeps(std::shared_ptr<const WatchContext> context) : context_(std::move(context)) {}

    void request() {
        {
            std::lock_guard lock(mutex_);
            if (running_) {
                again_ = true;
                return;
            }
            running_ = true;
        }
        runtime::spawn([self = shared_from_this()] { self->run(); });
    }

private:
    void run() {
        while (true) {
            reconcile_projects(*context_->app, context_->pool, context_->workspace, Pass::Overflow);
            std::lock_guard lock(mutex_);
            if (!again_) {
                running_ = false;
                return;
            }
            again_ = false;
        }
    }

    std::shared_ptr<const WatchContext> context_;
    std::mutex mutex_;
    bool running_ = false;
    bool again_ = false;
};

// Turns one event of the platform watcher into one task per path. Runs on the watcher's
// thread: it only filters, asks whether a renamed path is still there, and spawns.
void handle_event(const std::shared_ptr<const WatchContext>& context, const platform::FsEvent& event) {
    for (const fs::path& path : event.paths) {
        std::optional<std::vector<fs::path>> parts = relpath::below(path, context->root);
        if (!parts) continue;
        // Only the part below the root is tested, so a workspace kept under a folder that
        // happens to carry a junk name (such as ".cache") is still watched.
        bool filtered = std::any_of(parts->begin(), parts->end(), [](const fs::path& part) {
            return part == ".git" || is_junk_name(part.native());
        });
        if (filtered) continue;
        std::string rel_path = join_text(*parts);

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
        runtime::spawn([context, rel_path = std::move(rel_path), removed] {
            if (removed) {
                process_remove_event(*context->app, context->pool, context->workspace, context->author,
                                     rel_path);
            } else {
                process_change_event(*context->app, context->pool, context->workspace, context->author,
                                     rel_path);
            }
        });
    }
}

}  // namespace

nlohmann::ordered_json FileChangedEvent::to_json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["project_id"] = project_id;
    value["rel_path"] = rel_path;
    return value;
}

nlohmann::ordered_json LocalOnlyEvent::to_json() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["project_id"] = project_id;
    value["local_only"] = local_only;
    return value;
}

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

std::unique_ptr<platform::FsWatcher> start_watcher(App& app, const db::Pool& pool,
                                                   const workspace::Workspace& workspace,
                                                   const identity::User& author) {
    auto context = std::make_shared<const WatchContext>(
        WatchContext{&app, pool, workspace, author, fs::path(workspace.root_path)});
    auto sweeps = std::make_shared<OverflowSweeps>(context);
    return platform::FsWatcher::start(
        context->root, [context](const platform::FsEvent& event) { handle_event(context, event); },
        [sweeps] { sweeps->request(); });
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
        return entry.name != ".git" && !is_junk_name(entry.name);
    };
    std::vector<std::string> files;
    walker::walk(root, options, [&files](const walker::Entry& entry) {
        if (entry.type != walker::EntryType::File) return;
        std::string rel_path = entry.rel_path;
        std::replace(rel_path.begin(), rel_path.end(), '\\', '/');
        files.push_back(std::move(rel_path));
    });
    return files;
}

void process_remove_event(App& app, const db::Pool& pool, const workspace::Workspace& workspace,
                          const identity::User& author, const std::string& rel_path) {
    std::this_thread::sleep_for(SETTLE_DELAY);
    // A path that is there again belongs to the change tasks of its own events.
    fs::path absolute = fs::path(workspace.root_path) / rel_path;
    if (exists_now(absolute)) return;
    std::optional<std::string> slug = project_slug_of(rel_path);
    if (!slug) return;
    try {
        std::optional<workspace::Project> project = find_project(pool, workspace.id, *slug);
        if (!project || project->mode != "managed") return;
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
    } catch (const std::exception& e) {
        log_line("watcher: failed to process delete " + rel_path + ": " + full_message(e));
    }
}

void process_change_event(App& app, const db::Pool& pool, const workspace::Workspace& workspace,
                          const identity::User& author, const std::string& rel_path) {
    std::this_thread::sleep_for(SETTLE_DELAY);
    ChangeOutcome outcome;
    try {
        outcome = process_change(pool, workspace, author, rel_path);
    } catch (const std::exception& e) {
        log_line("watcher: failed to process " + rel_path + ": " + full_message(e));
        return;
    }
    switch (outcome.kind) {
        case ChangeOutcome::Kind::Indexed: {
            const IndexedFile& file = outcome.file;
            emit_file_changed(app, file.project_id, file.rel_path);
            if (is_agent_skill_path(file.rel_path)) emit_capabilities_changed(app);
            if (is_collection_schema(file.rel_path)) {
                try {
                    collections::reconcile_orphans(pool, file.project_id, collection_folder(file.rel_path));
                } catch (const std::exception& e) {
                    log_line("watcher: reconcile orphans failed for " + file.rel_path + ": " +
                             full_message(e));
                }
            }
            break;
        }
        case ChangeOutcome::Kind::LocalOnly: {
            std::int64_t count = 0;
            try {
                count = sync::local_only_count(pool, outcome.file.project_id);
            } catch (const std::exception&) {
            }
            emit_local_only(app, outcome.file.project_id, count);
            break;
        }
        case ChangeOutcome::Kind::Unchanged:
        case ChangeOutcome::Kind::Skipped:
            break;
    }
}

std::vector<std::string> reconcile_deletes(const db::Pool& pool, const workspace::Workspace& workspace,
                                           const workspace::Project& project) {
    if (project.mode != "managed") return {};
    std::optional<identity::User> author = identity::current_user(pool);
    if (!author) return {};
    fs::path root = workspace::project_root(workspace, project);
    std::vector<std::string> removed;
    auto remove = [&](const std::string& rel_path) {
        try {
            process_delete(pool, workspace, project, *author, rel_path);
            removed.push_back(rel_path);
        } catch (const std::exception& e) {
            log_line("reconcile: failed to converge delete of " + rel_path + ": " + full_message(e));
        }
    };
    std::set<std::string> indexed;
    for (const IndexedFile& file : list_files(pool, project.id)) {
        indexed.insert(file.rel_path);
        if (!exists_now(root / file.rel_path)) remove(file.rel_path);
    }
    std::vector<std::string> tracked;
    try {
        tracked = tracked_paths(root);
    } catch (const std::exception& e) {
        // The removals already committed above are still reported.
        log_line("reconcile: failed to read the repository index of " + project.id + ": " + full_message(e));
    }
    for (const std::string& rel_path : tracked) {
        if (!indexed.contains(rel_path) && !exists_now(root / rel_path)) remove(rel_path);
    }
    return removed;
}

std::vector<IndexedFile> reconcile_adds(const db::Pool& pool, const workspace::Workspace& workspace,
                                        const workspace::Project& project) {
    if (project.mode != "managed") return {};
    std::optional<identity::User> author = identity::current_user(pool);
    if (!author) return {};
    fs::path root = workspace::project_root(workspace, project);
    std::error_code error;
    if (!fs::is_directory(root, error)) return {};

    std::vector<std::string> paths = walk_project_files(root);
    std::sort(paths.begin(), paths.end());
    std::vector<IndexedFile> indexed;
    for (const std::string& rel_path : paths) {
        try {
            ChangeOutcome outcome = process_change(pool, workspace, *author, project.slug + "/" + rel_path);
            if (outcome.kind == ChangeOutcome::Kind::Indexed) indexed.push_back(std::move(outcome.file));
        } catch (const std::exception& e) {
            log_line("reconcile: failed to converge add of " + rel_path + ": " + full_message(e));
        }
    }
    for (const IndexedFile& file : indexed) {
        if (!is_collection_schema(file.rel_path)) continue;
        try {
            collections::reconcile_orphans(pool, project.id, collection_folder(file.rel_path));
        } catch (const std::exception& e) {
            log_line("reconcile: orphans of " + file.rel_path + " failed: " + full_message(e));
        }
    }
    return indexed;
}

void reconcile_workspace(App& app, const db::Pool& pool, const workspace::Workspace& workspace) {
    reconcile_projects(app, pool, workspace, Pass::Boot);
}

void emit_upload_changed(App& app, const std::string& project_id, const std::string& rel_path) {
    emit_file_changed(app, project_id, rel_path);
}

}  // namespace pelko::watcher
