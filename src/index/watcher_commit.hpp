#pragma once

#include <git2.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "index/link_walk.hpp"
#include "util/keyed_lock.hpp"

// The commit path of project files, part of the file watcher and index: one
// operation per kind of change, all funnelled into one commit step, and the
// per-project locks that serialise work on a repository and its index rows.
namespace pelko::watcher {

// Who a commit is by: the acting user's name and e-mail, written as both author and
// committer.
struct Author {
    std::string name;
    std::string email;
};

// Commit operations. Each takes a repository the caller opened (and whose project's
// repo_lock the caller holds), project-relative paths with "/" separators and the acting
// user as Author, and returns the commit id as 40 lower-case hexadecimal digits.
// When the staged tree equals the tree of HEAD no commit is made and HEAD's id is
// returned. A failing libgit2 call throws an Error with the library's message. The operations
// on single paths stage in memory and write the index file only once the commit is made (the
// folder operations once every staging step succeeded), so one that fails leaves the index file
// as it was; an index file that cannot be written after the commit is logged, and the commit
// stands, its paths left in the pending list for the next operation to stage from HEAD.

// Every operation below marks the repository while it writes (see commit_marker_path) and,
// when another process holds one of git's lock files (`.git/index.lock`, the lock of HEAD or
// of the branch), waits and tries the whole operation again, for a few seconds at most,
// before it fails with libgit2's message.

// The file that names the process writing the repository under `git_dir` ("{pid} {start
// time}"), present only while one of our operations runs. A lock file found beside a marker
// whose process is gone was left by a killed run of ours; without a marker, a lock file
// belongs to someone else and is never removed.
std::filesystem::path commit_marker_path(const std::filesystem::path& git_dir);

// Whether the process a marker's text names is still running (the same id and start time).
bool commit_marker_owner_alive(const std::string& text);

// Removes the lock files of git that a run of ours, killed in the middle of an operation, left in
// the repository under `git_dir`, and its marker, and gives the lock files removed. A lock file is
// that run's only when the marker stands beside it, names a process that is gone, and is not newer
// than the lock (the marker is written before any lock is taken); a lock that some process still
// holds open is never taken. Without a marker a lock file belongs to someone else (a git command
// running now, or one that crashed, for its owner to clear), so it stays, and the commits wait for
// it. The caller holds the project's repo_lock, so no commit of this process is under way; every
// commit operation below does this first.
std::vector<std::filesystem::path> clear_locks_of_dead_run(const std::filesystem::path& git_dir);

// Marks the repository as being written by this process for the length of one operation (each
// operation below holds one, as does every other writer of the index file or a branch, the pull
// among them), so that a later start can tell the lock files a killed run of ours left from those
// of a git command. The marker of a killed run found here (an operation that comes before the
// start's sweeps cleared it) is acted on first: written over, it would no longer say whose its
// locks are, and they would stand for good.
class CommitMark {
public:
    explicit CommitMark(git_repository& repo);
    ~CommitMark();
    CommitMark(const CommitMark&) = delete;
    CommitMark& operator=(const CommitMark&) = delete;

private:
    std::filesystem::path path_;
};

// Commits the repository's index as it stands, with "HEAD" advanced. The first commit
// of a repository has no parent and is made even for an empty tree.
std::string commit_index(git_repository& repo, const std::string& message, const Author& author);

// Stages the working-tree file at `path` and commits "pelko: update {path}". A path
// that is (or lies below) a symbolic link, or that is local-only, is refused.
std::string commit_path(git_repository& repo, const std::string& path, const Author& author);

// Unstages `old_path` (absent is fine), stages the working-tree file at `new_path` and
// commits "pelko: move {old} -> {new}". The new path passes the same gates as
// commit_path.
std::string commit_move(git_repository& repo, const std::string& old_path, const std::string& new_path,
                        const Author& author);

// Unstages `path` (absent is fine) and commits "pelko: delete {path}".
std::string commit_delete(git_repository& repo, const std::string& path, const Author& author);

// Unstages every entry under `folder` and commits "pelko: delete dir {folder}".
std::string commit_delete_dir(git_repository& repo, const std::string& folder, const Author& author);

// Re-points every entry under `old_folder` to the same place under `new_folder`, content and
// mode unchanged (an offloaded file keeps its pointer entry, its large file is not read), and
// commits "pelko: rename dir {old} -> {new}".
std::string commit_rename_dir(git_repository& repo, const std::string& old_folder,
                              const std::string& new_folder, const Author& author);

// One file that left `old_path` for `new_path`.
struct Move {
    std::string old_path;
    std::string new_path;

    bool operator==(const Move&) const = default;
};

// Unstages every old path, stages the working-tree file at every new path (each passing the
// gates of commit_path) and commits them all as one commit with `message`: no commit of the
// history holds a moved file under neither name, and git sees each move as a rename.
std::string commit_moves(git_repository& repo, const std::vector<Move>& moves, const std::string& message,
                         const Author& author);

// Stages the working-tree file at every path that holds one (each passing the gates of
// commit_path) and unstages every path that holds none, then commits them all as one commit with
// `message`: a change of many files that the history holds whole or not at all.
std::string commit_paths(git_repository& repo, const std::vector<std::string>& paths,
                         const std::string& message, const Author& author);

// Stages `pointer` as the content of `path` (the large working-tree file is not read)
// and commits "pelko: update {path}". A path that is (or lies below) a symbolic link is
// refused, as by commit_path.
std::string commit_pointer(git_repository& repo, const std::string& path, std::string_view pointer,
                           const Author& author);

// Unstages `old_path`, stages `pointer` at `new_path` and commits
// "pelko: move {old} -> {new}".
std::string commit_pointer_move(git_repository& repo, const std::string& old_path,
                                const std::string& new_path, std::string_view pointer, const Author& author);

// The list, beside the index of the repository under `git_dir`, of the paths a CommitRun
// committed while their staging lived only in memory, each ended by a NUL. It stands only while
// a run has not written the index since.
std::filesystem::path pending_index_path(const std::filesystem::path& git_dir);

// Stages every path of a pending list left behind (by a run killed before it wrote the index,
// or one whose write failed) as HEAD holds it, writes the index and removes the list; without a
// list nothing happens. Every commit operation above does this first, so that no commit is made
// from an index that lacks files already committed. The caller holds the project's repo_lock.
void restore_pending_index(git_repository& repo);

// Commits of single files one after another while the caller holds the project's repo_lock:
// the catch-up's way through thousands of files. Each commit is the one commit_path would make
// (the same tree, message and signature), but its file is staged only in the index held in
// memory and its tree is built from the tree of the commit before by changing that one path.
// Writing the index file (rewritten whole) and building the tree from the index (every entry of
// the rewritten trees checked) cost as much as the repository is large, once per commit; the
// run writes the index once, in write_index(), and until then lists the paths it committed in
// the pending list, so that whatever stops the run, no later commit leaves them out.
// A commit goes the ordinary way (the index file written first) when the run has none before
// it, after a failure, when another process wrote the index or moved HEAD meanwhile, and when
// staging the file displaced other entries (a file where a folder was, or the other way round).
//
// With Objects::InMemory the run's new objects stay in memory and HEAD stays where it was until
// publish() (which write_index() runs first): the objects go out as one pack, synced to the disk,
// their paths into the pending list, and only then HEAD moves to the run's last commit, so a run
// killed before that leaves the repository as it was and its files for the catch-up. The commit
// ids that commit_path gives are no part of the history until then.
class CommitRun {
public:
    enum class Objects { Loose, InMemory };

    explicit CommitRun(git_repository& repo, Objects objects = Objects::Loose);
    ~CommitRun();
    CommitRun(const CommitRun&) = delete;
    CommitRun& operator=(const CommitRun&) = delete;

    // Stages the working-tree file at `path` and commits "pelko: update {path}", with the same
    // gates and outcome as commit_path.
    std::string commit_path(const std::string& path, const Author& author);

    // Publishes the commits held in memory (nothing without any). Throws what failed; they are
    // lost then, and unpublished() says so.
    void publish();

    // Whether commits made since the last publish are still held in memory only: after a failed
    // commit_path or publish, those that never reached the history.
    bool unpublished() const;

    // Publishes, then writes the index file with every commit of the run staged, keeping what
    // another process wrote into the index meanwhile, and removes the pending list. Throws what
    // failed; the run's published commits then reach the index through restore_pending_index.
    void write_index();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The index entry of a blob pointer file: "\" turned into "/", mode 100644, every other
// field zero. The path storage is `path` itself, which must outlive the entry.
git_index_entry pointer_entry(std::string& path);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string hash_content(std::string_view bytes);

// The per-project locks, in the order a thread may take them: while holding one, a thread
// takes only locks listed below it, never one above it and never a second lock of the same
// kind (two projects' repository locks taken in opposite orders by two threads would
// deadlock). The ranks make OrderedMutex check this on every lock.
//   1. The head-rescan lock (head_rescan_lock): held for a whole re-index from HEAD, which
//      takes the repository lock inside it.
//   2. The rescan lock of a referenced source (source::rescan_lock): held for a whole rescan of
//      a source, which has no repository and takes no repository lock.
//   3. The repository lock (repo_lock): held while staging, committing and rewriting the
//      project's index rows; the change, delete, rename and boot paths and the re-index from
//      HEAD all take it. Database connections are leased under it and returned before it is
//      released, never held while waiting for it.
//   4. The git init lock of a folder (workspace::init_lock, of rank
//      workspace::GIT_INIT_LOCK_RANK): held only inside workspace::ensure_git_repo, which
//      takes nothing under it.
// Mutexes over a module's own state (registries, caches, the change path's adoption mutex) are
// taken for short steps and hold none of these; the adoption mutex is never held together with
// a repository lock.
inline constexpr int HEAD_RESCAN_LOCK_RANK = 1;
inline constexpr int SOURCE_RESCAN_LOCK_RANK = 2;
inline constexpr int REPO_LOCK_RANK = 3;

// The lock that serialises staging, committing and rewriting the index rows of one
// project (by its id). Every call for one id in the process gives the same mutex; the
// caller locks it and holds it until the project's `files` rows are updated.
using RepoLock = std::shared_ptr<OrderedMutex>;
RepoLock repo_lock(const std::string& project_id);

// A second per-project lock, held for a whole re-index from HEAD (taken before the
// repository lock, see the order above).
RepoLock head_rescan_lock(const std::string& project_id);

}  // namespace pelko::watcher
