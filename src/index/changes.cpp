#include "index/changes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "formats/relpath.hpp"
#include "formats/wiki.hpp"
#include "formats/wikilinks.hpp"
#include "index/blob_pointer.hpp"
#include "index/disk_stat.hpp"
#include "index/indexer.hpp"
#include "index/retry.hpp"
#include "index/watcher_commit.hpp"
#include "util/atomic_file.hpp"
#include "util/disk_space.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/periodic.hpp"
#include "util/unicode.hpp"

namespace pelko::watcher {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view TARGET = "pelko_lib::watcher";

// Lets one skill adoption at a time read, examine and rewrite its file, so two runs for the
// same SKILL.md never both give it a new document id.
std::mutex& ADOPTION() {
    // Never destroyed: a detached change task may still adopt a skill while the process exits.
    static auto* mutex = new std::mutex;
    return *mutex;
}

ChangeOutcome outcome(ChangeOutcome::Kind kind, IndexedFile file) { return {kind, std::move(file)}; }

Error os_error() { return Error(std::strerror(errno)); }

// The components that name something: the empty piece of a trailing "/" and "." say nothing
// about where a path leads.
std::vector<std::string> components_of(const fs::path& path) {
    std::vector<std::string> parts;
    for (const fs::path& part : path) {
        if (part.empty() || part == ".") continue;
        parts.push_back(part.string());
    }
    return parts;
}

// The path of `absolute` below `root`, compared component by component, as project-relative
// text with "/" separators.
std::string project_relative(const fs::path& absolute, const fs::path& root) {
    const std::vector<std::string> file = components_of(absolute);
    const std::vector<std::string> folder = components_of(root);
    auto outside = [&] {
        return Error("path outside the project root",
                     {absolute.string() + " does not lie below " + root.string()});
    };
    if (file.size() <= folder.size() || !std::equal(folder.begin(), folder.end(), file.begin())) {
        throw outside();
    }
    std::string rel;
    for (auto part = file.begin() + static_cast<std::ptrdiff_t>(folder.size()); part != file.end(); ++part) {
        // A ".." below the root may lead anywhere; such a path is never taken for one of the
        // project's files.
        if (*part == "..") throw outside();
        if (!rel.empty()) rel += '/';
        rel += *part;
    }
    rel = unicode::decode_lossy(rel);
    for (char& c : rel) {
        if (c == '\\') c = '/';
    }
    return rel;
}

struct ::stat stat_of(const fs::path& path) {
    struct ::stat info {};
    if (::stat(path.c_str(), &info) != 0) throw os_error();
    return info;
}

// Hashes a large file on the blocking pool, so the calling worker only waits. A task that
// never delivers its result (dropped, or ended by something other than a hashing error) is
// reported as such; the hashing's own errors come back unchanged.
blobs::BlobPointer hash_on_blocking_pool(const fs::path& path) {
    auto promise = std::make_shared<std::promise<blobs::BlobPointer>>();
    std::future<blobs::BlobPointer> result = promise->get_future();
    runtime::spawn_blocking([promise, path] {
        try {
            promise->set_value(blobs::sha256_file(path));
        } catch (const Error&) {
            promise->set_exception(std::current_exception());
        } catch (const std::exception& e) {
            promise->set_exception(std::make_exception_ptr(Error("join the hashing task", {e.what()})));
        } catch (...) {
            promise->set_exception(std::make_exception_ptr(Error("join the hashing task")));
        }
    });
    try {
        return result.get();
    } catch (const std::future_error& e) {
        throw Error("join the hashing task", {e.what()});
    }
}

git::Repository open_project_repo(const fs::path& root) {
    return with_context("open the project repo", [&] { return git::open(root); });
}

// The repository of a project, opened once for the changes of that project instead of once per
// change: opening reads the configuration and parses the whole index file, a cost that grows
// with the repository. A handle is only used under its project's repository lock (libgit2
// handles are not shared between threads), and it notices a change of the index file or the
// references made by another process. After any failure the handle is dropped, so a
// repository that was replaced or repaired meanwhile is opened afresh. A handle left unused for
// REPO_IDLE is dropped too: it holds the whole index and the objects it read, megabytes for a
// large project, which a program left open for days would otherwise keep for every project it
// ever committed to.
struct CachedRepo {
    fs::path root;
    git::Repository repo;
    // When the handle's last use began; read and written under the project's repository lock.
    std::chrono::steady_clock::time_point used;
    // The live changes' commits of single files. Building each tree from the tree of the commit
    // before touches only the folders of the one path; the tree of the whole index would have
    // every entry of the repository checked against the object store, once per save. Made at
    // the first such commit; it goes the ordinary way whenever anything else wrote the index or
    // moved HEAD since its last commit.
    std::unique_ptr<CommitRun> commits;

    void forget() {
        commits.reset();
        repo.reset();
    }
};

// How long a cached repository stays open after its last use, and how often the open ones are
// looked at. A burst of saves reuses its handle many times a second; one reopening after a pause
// costs one read of the index file. A use longer than REPO_IDLE holds the repository lock, so
// its handle is never dropped under it.
constexpr std::chrono::seconds REPO_IDLE{15};
constexpr std::chrono::seconds REPO_IDLE_CHECK{5};

// The cached repositories by project id. An entry, once made, is never removed (only its handle
// is dropped), so a pointer to it stays valid without the map's mutex.
struct RepoCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::unique_ptr<CachedRepo>> entries;
};

// Drops the handles unused for REPO_IDLE. A project whose repository lock is held right now is
// in use and left alone; the lock is only tried, so this never waits for a commit and takes no
// place in the lock order.
void close_idle_repos(RepoCache& cache) {
    std::vector<std::pair<std::string, CachedRepo*>> entries;
    {
        std::lock_guard guard(cache.mutex);
        for (auto& [project_id, entry] : cache.entries) entries.emplace_back(project_id, entry.get());
    }
    for (auto& [project_id, entry] : entries) {
        RepoLock lock = repo_lock(project_id);
        std::unique_lock held(*lock, std::try_to_lock);
        if (!held.owns_lock() || !entry->repo) continue;
        if (std::chrono::steady_clock::now() - entry->used >= REPO_IDLE) entry->forget();
    }
}

RepoCache& repo_cache() {
    // Never destroyed: a detached change task may still commit while the process exits.
    static RepoCache* cache = [] {
        auto* made = new RepoCache;
        periodic::spawn(REPO_IDLE_CHECK, [made] {
            log::best_effort(TARGET, "close idle repositories", [made] { close_idle_repos(*made); });
        });
        return made;
    }();
    return *cache;
}

template <class F>
auto with_cached_repo(const std::string& project_id, const fs::path& root, F&& body)
    -> decltype(body(std::declval<CachedRepo&>())) {
    RepoCache& cache = repo_cache();
    CachedRepo* entry = nullptr;
    {
        std::lock_guard guard(cache.mutex);
        std::unique_ptr<CachedRepo>& slot = cache.entries[project_id];
        if (!slot) slot = std::make_unique<CachedRepo>();
        entry = slot.get();
    }
    // From here on only the holder of the project's repository lock touches the entry.
    if (!entry->repo || entry->root != root) {
        entry->forget();
        entry->repo = open_project_repo(root);
        entry->root = root;
    }
    entry->used = std::chrono::steady_clock::now();
    try {
        return body(*entry);
    } catch (...) {
        entry->forget();
        throw;
    }
}

template <class F>
auto with_project_repo(const std::string& project_id, const fs::path& root, F&& body)
    -> decltype(body(std::declval<git_repository&>())) {
    return with_cached_repo(project_id, root, [&](CachedRepo& cached) { return body(*cached.repo); });
}

// commit_path of a live change, with the index file written before the repository lock goes. An
// index file that cannot be written (a full disk) leaves the commit standing, as the change's
// outcome: the pending list names its path, and the next commit stages it from HEAD first.
std::string commit_live(const std::string& project_id, const fs::path& root, const std::string& path,
                        const identity::User& author) {
    return with_cached_repo(project_id, root, [&](CachedRepo& cached) {
        if (!cached.commits) cached.commits = std::make_unique<CommitRun>(*cached.repo);
        std::string id = cached.commits->commit_path(path, {author.name, author.email});
        try {
            cached.commits->write_index();
        } catch (const std::exception& e) {
            log::warn(TARGET, "write the index of {} after committing {}: {}", project_id, path,
                      full_message(e));
            cached.forget();
        }
        return id;
    });
}

// The bytes to commit for a file that may be a skill needing document identity: the file is
// rewritten with it on disk, and the rewritten bytes are what gets committed. The rewrite is
// seen by the watcher as a change of its own, which then finds the content unchanged.
std::string adopt_skill(const fs::path& absolute, const std::string& path, std::string bytes) {
    if (!wiki::adopt_skill_content(path, unicode::decode_lossy(bytes))) return bytes;
    std::lock_guard guard(ADOPTION());
    // Another run may have adopted the file while this one waited, so the decision is made
    // again on what the file holds now.
    bytes = atomic_file::read_contents(absolute);
    std::optional<std::string> adopted = wiki::adopt_skill_content(path, unicode::decode_lossy(bytes));
    if (!adopted) return bytes;
    atomic_file::replace_contents(absolute, *adopted);
    return std::move(*adopted);
}

ChangeOutcome process_local_only(const db::Pool& pool, const workspace::Project& project,
                                 const std::string& path, const struct ::stat& info,
                                 std::string_view reason) {
    const std::int64_t seconds = info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(info.st_mtim.tv_sec);
    const std::string hash =
        "local:" + std::to_string(static_cast<std::uint64_t>(info.st_size)) + ":" + std::to_string(seconds);
    std::optional<IndexedFile> existing = get_indexed_file(pool, project.id, path);
    if (existing && existing->local_only && existing->content_hash == hash) {
        return outcome(ChangeOutcome::Kind::Unchanged, std::move(*existing));
    }
    return outcome(ChangeOutcome::Kind::LocalOnly,
                   upsert_local_only(pool, project.id, path, hash, std::string(reason)));
}

// Whether the caller of a change holds the project's repository lock already.
enum class Lock { Take, Held };

ChangeOutcome process_offloaded(const db::Pool& pool, const workspace::Project& project, const fs::path& root,
                                const identity::User& author, const fs::path& absolute,
                                const std::string& path, Lock held) {
    blobs::BlobPointer pointer = hash_on_blocking_pool(absolute);

    RepoLock lock;
    std::unique_lock<OrderedMutex> guard;
    if (held == Lock::Take) {
        lock = repo_lock(project.id);
        guard = std::unique_lock(*lock);
    }
    std::optional<IndexedFile> existing = get_indexed_file(pool, project.id, path);
    if (existing && !existing->local_only && existing->content_hash == pointer.sha256) {
        return outcome(ChangeOutcome::Kind::Unchanged, std::move(*existing));
    }
    std::string commit = with_project_repo(project.id, root, [&](git_repository& repo) {
        return commit_pointer(repo, path, pointer.text(), {author.name, author.email});
    });
    IndexedFile file = upsert_blob_file(pool, project.id, path, pointer.sha256, commit);
    log::info(TARGET, "sync: touch {} by blob {}", project.id, path);
    tell_committed(project.id);
    return outcome(ChangeOutcome::Kind::Indexed, std::move(file));
}

bool has_page(const db::Pool& pool, const std::string& project_id, const std::string& rel_path) {
    static constexpr std::string_view SQL =
        R"(select 1 from pages p join files f on f.id = p.file_id where f.project_id = $1 and f.rel_path = $2)";
    db::Lease connection = pool.acquire();
    return connection->exec(SQL, {db::param(project_id), db::param(rel_path)}).rows() > 0;
}

// The id of the entry that the tree of commit `id` holds at `path`, or none.
std::optional<git_oid> entry_at(git_repository& repo, const git_oid& id, const std::string& path) {
    git_commit* raw_commit = nullptr;
    if (git_commit_lookup(&raw_commit, &repo, &id) != 0) return std::nullopt;
    git::Commit commit(raw_commit);
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, commit.get()) != 0) return std::nullopt;
    git::Tree tree(raw_tree);
    git_tree_entry* raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, tree.get(), path.c_str()) != 0) return std::nullopt;
    git::TreeEntry entry(raw_entry);
    return *git_tree_entry_id(entry.get());
}

// True when the tree of the commit HEAD points to holds an entry at `path`. A repository
// without a readable HEAD holds nothing.
bool head_holds(git_repository& repo, const std::string& path) {
    git_oid head;
    if (git_reference_name_to_id(&head, &repo, "HEAD") != 0) return false;
    return entry_at(repo, head, path).has_value();
}

// Whether HEAD holds at `path` what the row's commit `last_commit` holds there. A run killed
// between a commit and its row leaves the row naming the content before that commit; a file put
// back to that content matches the row, yet HEAD holds something else. Any doubt (an unreadable
// HEAD, a commit no longer in the repository) answers no, and the file is committed, which makes
// no commit when HEAD holds it already.
bool head_holds_as(git_repository& repo, const std::string& path, const std::string& last_commit) {
    git_oid head;
    git_oid recorded;
    if (git_reference_name_to_id(&head, &repo, "HEAD") != 0 ||
        git_oid_fromstr(&recorded, last_commit.c_str()) != 0)
        return false;
    if (git_oid_equal(&head, &recorded)) return true;
    const std::optional<git_oid> now = entry_at(repo, head, path);
    const std::optional<git_oid> then = entry_at(repo, recorded, path);
    return now && then && git_oid_equal(&*now, &*then);
}

// A local-only file may still sit in the history from before it became local-only (it grew
// past its limit); once the user deletes it, keeping that old version in the repository would
// bring back on every other machine a file deleted here, so its removal is committed too.
// A project folder without a repository holds nothing to remove.
void commit_removal_if_tracked(const fs::path& root, const workspace::Project& project,
                               const identity::User& author, const std::string& rel_path) {
    std::error_code error;
    if (!fs::exists(root / ".git", error)) return;
    RepoLock lock = repo_lock(project.id);
    std::lock_guard guard(*lock);
    with_project_repo(project.id, root, [&](git_repository& repo) {
        if (head_holds(repo, rel_path)) commit_delete(repo, rel_path, {author.name, author.email});
    });
}

}  // namespace

bool committed_at_head(const workspace::Project& project, const fs::path& root, const std::string& rel_path) {
    std::error_code error;
    if (!fs::exists(root / ".git", error)) return false;
    RepoLock lock = repo_lock(project.id);
    std::lock_guard guard(*lock);
    bool held = false;
    with_project_repo(project.id, root, [&](git_repository& repo) { held = head_holds(repo, rel_path); });
    return held;
}

// How long a run of changes keeps the repository lock before it lets the live changes have it.
constexpr std::chrono::milliseconds RUN_HOLD{250};

// Each time it lets the lock go the run writes the whole index file, whose cost grows with the
// project: in a large one the run holds the lock longer, so that writing the index takes at most
// about a twenty-fifth of the run, but never longer than RUN_HOLD_MOST.
constexpr int INDEX_WRITE_SHARE = 25;
constexpr std::chrono::milliseconds RUN_HOLD_MOST{1000};

// The most paths of changes likely to follow whose rows one read takes along.
constexpr std::size_t READ_AHEAD = 256;

struct ChangeRun::State {
    db::Pool pool;
    workspace::Workspace workspace;
    workspace::Project project;
    identity::User author;
    fs::path root;
    RepoLock lock;
    std::unique_lock<OrderedMutex> held;
    std::chrono::steady_clock::time_point held_since;
    // Opened at the run's first commit; like the cached repository of single changes, dropped
    // after a failure.
    git::Repository repo;
    std::unique_ptr<CommitRun> commits;
    // Given: the commits are held in memory and indexed together when the lock goes.
    ChangeRun::Indexed indexed;
    ChangeRun::Failed failed;
    // The files committed and not yet indexed, and the outcomes to give once the lock is gone.
    struct Deferred {
        std::string path;
        std::string bytes;
        std::string commit;
    };
    std::vector<Deferred> deferred;
    std::vector<ChangeOutcome> ready;
    std::vector<std::string> unsettled;
    // The files read and found to hold their hash, with their stats, to record once their rows
    // are written.
    std::vector<DiskStatNote> reads;

    void note_read(const std::string& path, const struct ::stat& info, std::int64_t horizon,
                   const std::string& hash) {
        if (std::optional<std::string> record = disk_stat_record(info, horizon, hash)) {
            reads.push_back({path, hash, std::move(*record)});
        }
    }

    // Best effort: a record that is not written costs the next sweep one read of the file.
    void record_reads() {
        std::vector<DiskStatNote> notes = std::move(reads);
        reads.clear();
        log::best_effort(TARGET, "record the stats of the files read",
                         [&] { record_disk_stats(pool, project.id, notes); });
    }

    bool defers() const { return static_cast<bool>(indexed); }

    // Where the paths of the changes likely to follow come from, and the rows read ahead (none
    // for a path without one) while the lock is held.
    ChangeRun::Upcoming upcoming;
    std::unordered_map<std::string, std::optional<IndexedFile>> rows;

    // The row read ahead for `path`, taken out so that it serves one change at most.
    std::optional<std::optional<IndexedFile>> take_row(const std::string& path) {
        auto found = rows.find(path);
        if (found == rows.end()) return std::nullopt;
        std::optional<std::optional<IndexedFile>> row = std::move(found->second);
        rows.erase(found);
        return row;
    }

    // The row of `path` under the lock: the one read ahead when there is one, else read now with
    // those of the changes likely to follow that have none read ahead.
    std::optional<IndexedFile> read_row(const std::string& path,
                                        std::optional<std::optional<IndexedFile>> ahead) {
        if (ahead) return std::move(*ahead);
        std::vector<std::string> paths{path};
        if (upcoming) {
            for (const std::string& rel_path : upcoming()) {
                if (paths.size() > READ_AHEAD) break;
                if (project_slug_of(rel_path) != project.slug) continue;
                try {
                    std::string next = project_relative(fs::path(workspace.root_path) / rel_path, root);
                    if (next != path && !is_junk(next) && !rows.contains(next))
                        paths.push_back(std::move(next));
                } catch (const Error&) {
                    // Not a path of the project: its change reads its own row.
                }
            }
        }
        if (paths.size() == 1) return get_indexed_file(pool, project.id, path);
        for (const std::string& next : paths) rows.insert_or_assign(next, std::nullopt);
        for (IndexedFile& row : get_indexed_files(pool, project.id, paths)) {
            auto found = rows.find(row.rel_path);
            if (found != rows.end()) found->second = std::move(row);
        }
        return *take_row(path);
    }

    void defer(const std::string& path, std::string bytes, const std::string& commit) {
        deferred.push_back({path, std::move(bytes), commit});
    }

    // The run's project as read while the run holds the lock, read again each time it takes it.
    std::optional<workspace::Project> current;

    bool looked_up(const std::string& slug) const {
        return held.owns_lock() && current && current->slug == slug;
    }

    void hold() {
        if (held.owns_lock()) return;
        held.lock();
        held_since = std::chrono::steady_clock::now();
    }

    // The run's handle of the repository, opened at its first use.
    git_repository& repository() {
        if (!repo) repo = open_project_repo(root);
        return *repo;
    }

    std::string commit_path(const std::string& path) {
        try {
            if (!commits) {
                commits = std::make_unique<CommitRun>(
                    repository(), defers() ? CommitRun::Objects::InMemory : CommitRun::Objects::Loose);
            }
            return commits->commit_path(path, {author.name, author.email});
        } catch (...) {
            forget();
            throw;
        }
    }

    void forget() {
        settle();
        commits.reset();
        repo.reset();
    }

    // The deferred files whose rows are being written on the blocking pool, with the stats of the
    // files read before them, and that write. The worker meanwhile commits the next files under
    // the same hold of the lock: the write is always waited for before the lock goes, and before
    // the next files are published, so the rows of one path are written in the order of its
    // commits, each only once its commit is in the history.
    struct Writing {
        std::vector<Deferred> files;
        std::vector<DiskStatNote> reads;
    };
    std::shared_ptr<Writing> writing_files;
    std::future<void> writing;

    // The outcomes of rows written (or not) for `files`.
    void settled(const std::vector<Deferred>& files, const std::exception* failure) {
        if (failure != nullptr) {
            // The files are committed; a sweep writes their rows.
            log::warn(TARGET, "index a run of commits of {}: {}", project.id, full_message(*failure));
            for (const Deferred& file : files) unsettled.push_back(file.path);
            return;
        }
        for (const Deferred& file : files) {
            log::info(TARGET, "sync: touch {} by {}", project.id, file.path);
            ready.push_back(
                {ChangeOutcome::Kind::Indexed, IndexedFile{project.id, file.path, hash_content(file.bytes),
                                                           file.commit, false, std::nullopt, false}});
        }
        if (!files.empty()) tell_committed(project.id);
    }

    // Waits for the rows being written, if any, and takes their outcomes.
    void finish_writing() {
        if (!writing.valid()) return;
        std::shared_ptr<Writing> written = std::move(writing_files);
        writing_files.reset();
        try {
            writing.get();
        } catch (const std::exception& e) {
            settled(written->files, &e);
            return;
        }
        settled(written->files, nullptr);
    }

    // Publishes the deferred files' commits and writes their rows: at once when `wait`, else on
    // the blocking pool, for finish_writing to wait for. Files whose commits never reached the
    // history are committed again the ordinary way first, one commit each, and their rows are
    // written at once.
    void settle(bool wait = true) {
        finish_writing();
        if (deferred.empty()) return;
        bool published = commits != nullptr;
        if (commits) {
            try {
                commits->publish();
            } catch (const std::exception& e) {
                log::warn(TARGET, "publish a run of commits of {}: {}", project.id, full_message(e));
            }
            published = !commits->unpublished();
        }
        std::vector<Deferred> files = std::move(deferred);
        deferred.clear();
        if (!published) {
            wait = true;
            commits.reset();
            repo.reset();
            std::vector<Deferred> again;
            for (Deferred& file : files) {
                try {
                    git::Repository fresh = open_project_repo(root);
                    file.commit = watcher::commit_path(*fresh, file.path, {author.name, author.email});
                    again.push_back(std::move(file));
                } catch (const std::exception& e) {
                    log::warn(TARGET, "commit {} again: {}", file.path, full_message(e));
                    unsettled.push_back(file.path);
                }
            }
            files = std::move(again);
        }
        auto batch = std::make_shared<Writing>(Writing{std::move(files), {}});
        if (!wait) {
            // The stats of the files read so far go after their rows, which the records must match.
            batch->reads = std::move(reads);
            reads.clear();
        }
        auto write = [pool = pool, project = project, root = root, batch, wait, on_repo = repo.get()] {
            std::vector<CommittedChange> changes;
            changes.reserve(batch->files.size());
            for (const Deferred& file : batch->files) {
                changes.push_back(CommittedChange{
                    CommittedChange::Kind::Content, file.path, file.bytes, false, {}, file.commit});
            }
            const std::string last = batch->files.empty() ? std::string() : batch->files.back().commit;
            if (wait) {
                index_committed(pool, project, root, changes, last, on_repo);
            } else {
                // The run's own handle stays with the worker, which commits on it meanwhile; the
                // history rows read the published commits through a handle of the write's own.
                git::Repository own = open_project_repo(root);
                index_committed(pool, project, root, changes, last, own.get());
            }
            if (!batch->reads.empty()) {
                log::best_effort(TARGET, "record the stats of the files read",
                                 [&] { record_disk_stats(pool, project.id, batch->reads); });
            }
        };
        if (!wait) {
            writing_files = batch;
            writing = runtime::start_blocking(std::move(write));
            return;
        }
        try {
            write();
        } catch (const std::exception& e) {
            settled(batch->files, &e);
            return;
        }
        settled(batch->files, nullptr);
    }

    // Gives the outcomes of the files indexed since, with the lock gone.
    void deliver() {
        std::vector<std::string> left = std::move(unsettled);
        unsettled.clear();
        for (const std::string& path : left) {
            if (failed) failed(path);
        }
        std::vector<ChangeOutcome> outcomes = std::move(ready);
        ready.clear();
        for (const ChangeOutcome& outcome : outcomes) {
            try {
                indexed(outcome);
            } catch (const std::exception& e) {
                log::warn(TARGET, "after indexing {}: {}", outcome.file.rel_path, full_message(e));
            }
        }
    }

    // Writes the index and lets the lock go. The commits are made whether the write succeeds or
    // not: after a failure, the next commit of the project stages them from HEAD.
    void release() {
        if (!held.owns_lock()) {
            deliver();
            return;
        }
        // The rows are written while the index file is.
        settle(false);
        current.reset();
        if (commits) {
            try {
                const auto started = std::chrono::steady_clock::now();
                commits->write_index();
                index_write = std::chrono::steady_clock::now() - started;
            } catch (const std::exception& e) {
                log::warn(TARGET, "write the index of {} after a run of commits: {}", project.id,
                          full_message(e));
                forget();
            }
        }
        finish_writing();
        handed_over = false;
        held.unlock();
        // What was read ahead may change as soon as the lock is gone.
        rows.clear();
        // A record holds of whatever row holds its hash, so it need not be written under the lock.
        record_reads();
        deliver();
    }

    // How long the last write of the index file took.
    std::chrono::steady_clock::duration index_write{};

    // Whether the files committed in the first half of this hold of the lock were handed over.
    bool handed_over = false;

    void pace() {
        if (!held.owns_lock()) return;
        const std::chrono::steady_clock::duration hold = std::clamp<std::chrono::steady_clock::duration>(
            INDEX_WRITE_SHARE * index_write, RUN_HOLD, RUN_HOLD_MOST);
        const std::chrono::steady_clock::duration elapsed = std::chrono::steady_clock::now() - held_since;
        if (elapsed >= hold) {
            release();
        } else if (defers() && !handed_over && elapsed >= hold / 2) {
            // Halfway through, the files committed so far are published and their rows written
            // while the rest of the hold commits the next ones.
            handed_over = true;
            settle(false);
        }
    }
};

namespace {

// process_change, within `run` when it is given and the file belongs to the run's project. With
// the lock held by the caller (a save, never within a run), a failure to index the file once it
// is committed is logged and the outcome is Committed: the commit stands, and the watcher's change
// of the file, or the next catch-up, writes its rows.
ChangeOutcome change_file(const db::Pool& pool, const workspace::Workspace& workspace,
                          const identity::User& author, const std::string& rel_path, Unchanged unchanged,
                          ChangeRun::State* run, Lock held = Lock::Take) {
    const fs::path absolute = fs::path(workspace.root_path) / rel_path;
    struct ::stat info {};
    if (::stat(absolute.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return ChangeOutcome::skipped();

    std::optional<std::string> slug = project_slug_of(rel_path);
    if (!slug) return ChangeOutcome::skipped();
    std::optional<workspace::Project> project =
        run != nullptr && run->looked_up(*slug) ? run->current : find_project(pool, workspace.id, *slug);
    if (!project || project->mode != workspace::ProjectMode::Managed) return ChangeOutcome::skipped();
    if (run != nullptr && run->project.id != project->id) run = nullptr;
    if (run != nullptr && run->held.owns_lock()) run->current = project;

    const fs::path root = workspace::project_root(workspace, *project);
    const std::string path = project_relative(absolute, root);
    if (is_junk(path)) return ChangeOutcome::skipped();
    // Whatever this change does, a row read ahead serves no later change of the same path.
    std::optional<std::optional<IndexedFile>> ahead;
    if (run != nullptr) ahead = run->take_row(path);

    // Taken before the stat, so that the stat is trusted only of times older than the read.
    const std::int64_t horizon = trusted_before();
    info = stat_of(absolute);
    const auto size = static_cast<std::uint64_t>(info.st_size);

    if (std::optional<std::string_view> reason = local_only_reason(path, size)) {
        return process_local_only(pool, *project, path, info, *reason);
    }
    // A pointer here is a file whose real bytes have not arrived from the blob store yet:
    // committing it would record the pointer as the content of its own offloaded file.
    // A file small enough to be a pointer is read once, for this check and for its commit.
    std::optional<std::string> small;
    if (size <= blobs::MAX_POINTER_SIZE) {
        small = atomic_file::read_contents(absolute);
        if (blobs::BlobPointer::parse(*small)) return ChangeOutcome::skipped();
    }
    // The stat above followed links. From here on the file is hashed for the blob store or
    // rewritten as a skill before any commit step looks at it, so a link (whose target may lie
    // outside the project) is refused now, not only when it is staged.
    check_not_linked(root, path);
    if (in_offload_window(path, size)) {
        // The large file is hashed without the lock, which it takes afterwards.
        if (run != nullptr) run->release();
        return process_offloaded(pool, *project, root, author, absolute, path, held);
    }

    const std::string bytes =
        adopt_skill(absolute, path, small ? std::move(*small) : atomic_file::read_contents(absolute));
    const std::string hash = hash_content(bytes);

    RepoLock lock;
    std::unique_lock<OrderedMutex> guard;
    if (run != nullptr) {
        run->hold();
    } else if (held == Lock::Take) {
        lock = repo_lock(project->id);
        guard = std::unique_lock(*lock);
    }
    std::optional<IndexedFile> existing =
        run != nullptr ? run->read_row(path, std::move(ahead)) : get_indexed_file(pool, project->id, path);
    // Whatever follows, the row ends up holding `hash` or the run fails; the record of this read
    // is written into no row that holds anything else. The single changes of the live watcher
    // record nothing: a file saved a moment ago is too recent to be trusted unread anyway.
    if (run != nullptr) run->note_read(path, info, horizon, hash);
    const auto head_agrees = [&] {
        if (!existing->last_commit || existing->local_only) return true;
        if (run != nullptr) return head_holds_as(run->repository(), path, *existing->last_commit);
        return with_project_repo(project->id, root, [&](git_repository& repo) {
            return head_holds_as(repo, path, *existing->last_commit);
        });
    };
    if (existing && existing->content_hash == hash && unchanged != Unchanged::Commit && head_agrees()) {
        if (unchanged == Unchanged::Skip || !existing->last_commit || existing->local_only) {
            return outcome(ChangeOutcome::Kind::Unchanged, std::move(*existing));
        }
        IndexedFile file = index_file_at(pool, *project, root, path, bytes, *existing->last_commit);
        // A document without an id gets no page however often it is indexed; nothing changed.
        const auto kind =
            has_page(pool, project->id, path) ? ChangeOutcome::Kind::Indexed : ChangeOutcome::Kind::Unchanged;
        return outcome(kind, std::move(file));
    }
    std::string commit =
        run != nullptr ? run->commit_path(path) : commit_live(project->id, root, path, author);
    if (run != nullptr && run->defers()) {
        run->defer(path, bytes, commit);
        return outcome(ChangeOutcome::Kind::Committed,
                       IndexedFile{project->id, path, hash, commit, false, std::nullopt, false});
    }
    IndexedFile file;
    try {
        file = run != nullptr ? index_file_at(pool, *project, root, path, bytes, commit, run->repo.get())
                              : with_project_repo(project->id, root, [&](git_repository& repo) {
                                    return index_file_at(pool, *project, root, path, bytes, commit, &repo);
                                });
    } catch (const std::exception& e) {
        if (held == Lock::Take) throw;
        log::warn(TARGET, "index {} of {} after its commit: {}", path, project->id, full_message(e));
        tell_committed(project->id);
        return outcome(ChangeOutcome::Kind::Committed,
                       IndexedFile{project->id, path, hash, commit, false, std::nullopt, false});
    }
    log::info(TARGET, "sync: touch {} by {}", project->id, path);
    tell_committed(project->id);
    return outcome(ChangeOutcome::Kind::Indexed, std::move(file));
}

}  // namespace

ChangeOutcome process_change(const db::Pool& pool, const workspace::Workspace& workspace,
                             const identity::User& author, const std::string& rel_path, Unchanged unchanged) {
    try {
        return change_file(pool, workspace, author, rel_path, unchanged, nullptr);
    } catch (const std::exception& e) {
        // The folder named is the project's, looked up only now that the change failed.
        std::optional<workspace::Project> project;
        if (std::optional<std::string> slug = project_slug_of(rel_path)) {
            try {
                project = find_project(pool, workspace.id, *slug);
            } catch (const std::exception&) {
            }
        }
        const fs::path folder =
            project ? workspace::project_root(workspace, *project) : fs::path(workspace.root_path);
        if (std::optional<Error> full = disk_space::full_disk_error(e, folder, "commit " + rel_path))
            throw *full;
        throw;
    }
}

namespace {

// Puts the file of a save that failed back as it stood before, unless someone else has changed it
// since; and the repository's index too, should a failed commit have left the path staged. Best
// effort: what fails is logged.
void put_back(const workspace::Project& project, const fs::path& root, SavedFile& saved) {
    const fs::path file = root / saved.rel_path;
    log::best_effort(TARGET, "put back " + saved.rel_path + " after its save failed", [&] {
        std::error_code error;
        if (fs::symlink_status(file, error).type() == fs::file_type::not_found) return;
        if (atomic_file::read_contents(file) != saved.bytes) return;
        if (saved.before && saved.before->put_back(file)) return;
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            throw Error("remove " + file.string(), {std::strerror(errno)});
    });
    std::error_code error;
    if (!fs::exists(pending_index_path(root / ".git"), error)) return;
    log::best_effort(TARGET, "bring the index of " + project.id + " back to HEAD", [&] {
        with_project_repo(project.id, root, [&](git_repository& repo) { restore_pending_index(repo); });
    });
}

}  // namespace

SavedFile replace_for_save(const fs::path& root, const std::string& rel_path, std::string_view bytes) {
    const fs::path file = root / rel_path;
    SavedFile saved{rel_path, std::string(bytes), std::nullopt};
    atomic_file::KeptFile before(file);
    if (before.kept()) saved.before.emplace(std::move(before));
    atomic_file::replace_contents(file, bytes);
    return saved;
}

ChangeOutcome save_file(const db::Pool& pool, const workspace::Workspace& workspace,
                        const workspace::Project& project, const identity::User& author,
                        std::string_view what, const std::function<SavedFile()>& write, WaitPassing wait) {
    const fs::path root = workspace::project_root(workspace, project);
    RepoLock lock = repo_lock(project.id);
    std::lock_guard guard(*lock);
    SavedFile saved = disk_space::naming_full_disk(root, "write " + std::string(what), write);
    try {
        auto commit = [&] {
            return change_file(pool, workspace, author, project.slug + "/" + saved.rel_path, Unchanged::Skip,
                               nullptr, Lock::Held);
        };
        return wait == WaitPassing::Yes ? retry_while_passing(commit) : commit();
    } catch (const std::exception& e) {
        put_back(project, root, saved);
        if (std::optional<Error> full = disk_space::full_disk_error(e, root, "commit " + saved.rel_path))
            throw *full;
        throw;
    }
}

ChangeRun::ChangeRun(const db::Pool& pool, const workspace::Workspace& workspace,
                     const workspace::Project& project, const identity::User& author, Indexed indexed,
                     Failed failed) {
    RepoLock lock = repo_lock(project.id);
    std::unique_lock<OrderedMutex> held(*lock, std::defer_lock);
    state_ = std::make_unique<State>(State{pool,
                                           workspace,
                                           project,
                                           author,
                                           workspace::project_root(workspace, project),
                                           std::move(lock),
                                           std::move(held),
                                           {},
                                           {},
                                           {},
                                           std::move(indexed),
                                           std::move(failed),
                                           {},
                                           {},
                                           {},
                                           {},
                                           {},
                                           {}});
}

ChangeRun::~ChangeRun() { state_->release(); }

void ChangeRun::release() { state_->release(); }

void ChangeRun::read_ahead(Upcoming upcoming) { state_->upcoming = std::move(upcoming); }

ChangeOutcome ChangeRun::change(const std::string& rel_path, Unchanged unchanged) {
    State& state = *state_;
    try {
        ChangeOutcome outcome =
            change_file(state.pool, state.workspace, state.author, rel_path, unchanged, &state);
        state.pace();
        return outcome;
    } catch (...) {
        // The caller may wait before it tries again; the live changes need not wait as well.
        state.release();
        throw;
    }
}

void process_delete(const db::Pool& pool, const workspace::Workspace& workspace,
                    const workspace::Project& project, const identity::User& author,
                    const std::string& rel_path) {
    std::optional<IndexedFile> existing = get_indexed_file(pool, project.id, rel_path);
    const fs::path root = workspace::project_root(workspace, project);
    if (existing && existing->local_only) {
        remove_indexed_file(pool, project.id, rel_path);
        commit_removal_if_tracked(root, project, author, rel_path);
        return;
    }
    RepoLock lock = repo_lock(project.id);
    std::lock_guard guard(*lock);
    with_project_repo(project.id, root, [&](git_repository& repo) {
        commit_delete(repo, rel_path, {author.name, author.email});
    });
    remove_indexed_file(pool, project.id, rel_path);
}

void process_delete_dir(const db::Pool& pool, const workspace::Workspace& workspace,
                        const workspace::Project& project, const identity::User& author,
                        const std::string& folder) {
    const fs::path root = workspace::project_root(workspace, project);
    RepoLock lock = repo_lock(project.id);
    std::lock_guard guard(*lock);
    with_project_repo(project.id, root, [&](git_repository& repo) {
        commit_delete_dir(repo, folder, {author.name, author.email});
    });
    remove_indexed_dir(pool, project.id, folder);
}

void remove_indexed_dir(const db::Pool& pool, const std::string& project_id, const std::string& folder) {
    static constexpr std::string_view FILES_SQL =
        R"(delete from files where project_id = $1 and rel_path like $2 escape '\')";
    static constexpr std::string_view COLLECTIONS_SQL =
        R"(delete from collections where project_id = $1 and (rel_path = $2 or rel_path like $3 escape '\'))";
    const std::string pattern = like_dir_prefix(folder);
    std::string trimmed = folder;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    db::Lease connection = pool.acquire();
    connection->exec(FILES_SQL, {db::param(project_id), db::param(pattern)});
    connection->exec(COLLECTIONS_SQL, {db::param(project_id), db::param(trimmed), db::param(pattern)});
}

namespace {

// The journal of a change of many files, beside the repository's index.
fs::path writes_journal_path(const fs::path& root) { return root / ".git" / "pelko-writes.journal"; }

std::optional<std::string> bytes_if_present(const fs::path& path) {
    std::error_code error;
    if (fs::symlink_status(path, error).type() == fs::file_type::not_found) return std::nullopt;
    return atomic_file::read_contents(path);
}

// Commits the paths as they stand on disk as one commit and indexes them from the same bytes.
void commit_and_index(const db::Pool& pool, const workspace::Project& project, const fs::path& root,
                      const identity::User& author, const std::vector<std::string>& paths,
                      const std::string& message) {
    std::vector<std::optional<std::string>> contents;
    for (const std::string& path : paths) contents.push_back(bytes_if_present(root / path));
    const std::string commit = with_project_repo(project.id, root, [&](git_repository& repo) {
        return commit_paths(repo, paths, message, {author.name, author.email});
    });
    std::vector<CommittedChange> changes;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        CommittedChange change;
        change.rel_path = paths[i];
        if (contents[i]) {
            change.bytes = *contents[i];
        } else {
            change.kind = CommittedChange::Kind::Removed;
        }
        changes.push_back(std::move(change));
    }
    with_project_repo(project.id, root, [&](git_repository& repo) {
        index_committed(pool, project, root, changes, commit, &repo);
    });
}

void remove_journal(const fs::path& root) {
    std::error_code ignored;
    fs::remove(writes_journal_path(root), ignored);
}

// A change of many files keeps each file it replaces under a temporary name beside it until it is
// committed, so a kill leaves one beside every file of the journal; they go with the journal.
void remove_left_temporaries(const fs::path& path) {
    const std::string prefix = "." + path.filename().string() + ".pelko-";
    std::error_code error;
    for (fs::directory_iterator entry(path.parent_path(), error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (!name.starts_with(prefix) || !atomic_file::is_temporary_name(name) ||
            !atomic_file::is_stale_temporary(entry->path()))
            continue;
        std::error_code ignored;
        fs::remove(entry->path(), ignored);
    }
}

}  // namespace

void process_writes(const db::Pool& pool, const workspace::Workspace& workspace,
                    const workspace::Project& project, const identity::User& author,
                    const std::vector<FileWrite>& files, const std::string& message) {
    const fs::path root = workspace::project_root(workspace, project);
    RepoLock lock = repo_lock(project.id);
    std::lock_guard guard(*lock);

    std::vector<std::string> paths;
    std::vector<std::optional<std::string>> before;
    json::Json journal = {{"message", message}, {"files", json::Json::array()}};
    for (const FileWrite& file : files) {
        check_not_linked(root, file.rel_path);
        paths.push_back(file.rel_path);
        before.push_back(bytes_if_present(root / file.rel_path));
        journal["files"].push_back(
            {{"path", file.rel_path},
             {"before", before.back() ? json::Json(hash_content(*before.back())) : nullptr},
             {"bytes", file.bytes}});
    }
    // Synced, so that a journal the next start finds is whole; the files follow it.
    if (std::optional<atomic_file::Failure> failure = atomic_file::try_replace(
            writes_journal_path(root), journal.dump(), {.durability = atomic_file::Durability::Synced})) {
        const Error error("write " + writes_journal_path(root).string(), {std::strerror(failure->code)});
        if (std::optional<Error> full =
                disk_space::full_disk_error(error, root, "write the journal of \"" + message + "\""))
            throw *full;
        throw error;
    }

    // Each file replaced is kept until the change is committed: putting it back by its second link
    // takes no room, where its bytes written anew would need some on a full disk.
    std::vector<std::optional<atomic_file::KeptFile>> kept(files.size());
    try {
        for (std::size_t i = 0; i < files.size(); ++i) {
            const fs::path path = root / files[i].rel_path;
            atomic_file::KeptFile previous(path);
            if (previous.kept()) kept[i].emplace(std::move(previous));
            atomic_file::replace_contents(path, files[i].bytes);
        }
        retry_while_passing([&] { commit_and_index(pool, project, root, author, paths, message); });
    } catch (const std::exception& e) {
        log::best_effort(TARGET, "put back the files of \"" + message + "\"", [&] {
            for (std::size_t i = 0; i < files.size(); ++i) {
                const fs::path path = root / files[i].rel_path;
                // A file the change never came to write is left as it stands.
                if (bytes_if_present(path) != std::optional<std::string>(files[i].bytes)) continue;
                if (kept[i] && kept[i]->put_back(path)) continue;
                if (before[i]) {
                    atomic_file::replace_contents(path, *before[i]);
                } else {
                    fs::remove(path);
                }
            }
            // The files are as before: the next start must not finish the change, whether or not
            // the history can be brought in line now (the catch-up commits what the disk holds).
            remove_journal(root);
            retry_transient(
                [&] { commit_and_index(pool, project, root, author, paths, message + " (undone)"); });
        });
        if (std::optional<Error> full = disk_space::full_disk_error(e, root, "commit \"" + message + "\""))
            throw *full;
        throw;
    }
    remove_journal(root);
    tell_committed(project.id);
}

void finish_left_writes(const db::Pool& pool, const workspace::Workspace& workspace,
                        const workspace::Project& project, const identity::User& author) {
    const fs::path root = workspace::project_root(workspace, project);
    const fs::path journal_path = writes_journal_path(root);
    std::error_code error;
    if (!fs::exists(journal_path, error)) return;
    RepoLock lock = repo_lock(project.id);
    std::lock_guard guard(*lock);
    json::Json journal = json::Json::parse(atomic_file::read_contents(journal_path), nullptr, false);
    if (!journal.is_object() || !journal.contains("message") || !journal["message"].is_string() ||
        !journal.contains("files") || !journal["files"].is_array()) {
        log::warn(TARGET, "{}: not a journal of writes; removed", journal_path.string());
        remove_journal(root);
        return;
    }
    std::vector<std::string> paths;
    for (const json::Json& file : journal["files"]) {
        if (!file.is_object() || !file.value("path", json::Json()).is_string() ||
            !file.value("bytes", json::Json()).is_string())
            continue;
        const std::string path = file["path"];
        const std::string& bytes = file["bytes"].get_ref<const std::string&>();
        if (passes_through_link(root, path)) continue;
        remove_left_temporaries(root / path);
        const std::optional<std::string> current = bytes_if_present(root / path);
        const json::Json& before = file.value("before", json::Json());
        const bool untouched =
            current ? before.is_string() && before == hash_content(*current) : before.is_null();
        if (current != std::optional<std::string>(bytes)) {
            // Someone changed the file since the change began: their bytes stay.
            if (!untouched) continue;
            atomic_file::replace_contents(root / path, bytes);
        }
        paths.push_back(path);
    }
    log::info(TARGET, "finishing the change left by a killed run in {}: {} files", project.id, paths.size());
    retry_transient([&] { commit_and_index(pool, project, root, author, paths, journal["message"]); });
    remove_journal(root);
    tell_committed(project.id);
}

}  // namespace pelko::watcher
