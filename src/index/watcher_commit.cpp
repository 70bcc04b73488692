#include "index/watcher_commit.hpp"

#include <fcntl.h>
#include <git2/sys/commit.h>
#include <git2/sys/mempack.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "formats/relpath.hpp"
#include "index/link_walk.hpp"
#include "index/pack_file.hpp"
#include "index/retry.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "util/git_filters.hpp"
#include "util/git_index_file.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "workspace/repo.hpp"

namespace pelko::watcher {

namespace {

// A commit signature never has an empty name: an acting user without one signs with
// the e-mail, and one without either with the program's name.
git::Signature signature(const std::string& name, const std::string& email) {
    std::string signer = text::trimmed(name);
    if (signer.empty()) signer = text::trimmed(email);
    if (signer.empty()) signer = "pelko";
    git_signature* raw = nullptr;
    git::check(git_signature_now(&raw, signer.c_str(), email.c_str()));
    return git::Signature(raw);
}

// The repository's index, brought up to date with the index file on disk (another
// handle of the same repository may have committed since this one last looked).
git::Index open_index(git_repository& repo) {
    git_index* raw = nullptr;
    git::check(git_repository_index(&raw, &repo));
    git::Index index(raw);
    git::check(git_index_read(index.get(), 0));
    return index;
}

// Runs the staging steps of one operation and writes the index file only when all of
// them succeeded. The index object is shared by every user of the repository handle, so
// a failure reloads it from disk: the half-staged change must not ride along with the
// next operation's commit.
template <class F>
void stage_and_write(git_index& index, F&& stage) {
    try {
        stage();
        git::check(git_index_write(&index));
    } catch (...) {
        git_index_read(&index, 1);
        throw;
    }
}

// Links are never followed on the commit path: staging a link, or a file below a linked
// folder, would put whatever the link points at (possibly outside the project) into the
// project's history. Files that must stay on this machine are refused here as well, so a
// caller that skipped the local-only gate cannot commit a secret.
void check_committable(git_repository& repo, const std::string& path) {
    const char* workdir = git_repository_workdir(&repo);
    if (workdir == nullptr) return;
    Walk walk = walk_unlinked(workdir, path);
    if (walk.kind == Walk::Kind::Linked) throw Error("refusing to commit symbolic link " + path);
    if (walk.kind == Walk::Kind::Missing) return;  // libgit2 reports the missing file in its own words.
    if (auto reason = local_only_reason(path, static_cast<std::uint64_t>(walk.info.st_size))) {
        throw Error("refusing to commit local-only file " + path + " (" + std::string(*reason) + ")");
    }
}

void remove_path(git_index& index, const std::string& path) {
    git::check(git_index_remove_bypath(&index, path.c_str()));
}

// A file at `path` takes the place of a folder the index still holds there, as `git add` does.
// libgit2 stages the file beside the folder's entries instead, and the tree built from such an
// index keeps the folder and drops the file: the commit would hold none of the change.
void clear_folder_at(git_index& index, const std::string& path) {
    git::check(git_index_remove_directory(&index, path.c_str(), 0));
}

// How often a file that changed while it was staged is staged again before the change fails.
constexpr int STAGE_ATTEMPTS = 5;

// Stages the working-tree file at `path`. libgit2 takes the file's size and then reads it; an
// editor that rewrites the file in between makes the two disagree, and the library then fails
// with "failed to read file into stream" (or "file changed before we could read it") and no
// reason. The editor is done a moment later, so the file is staged again a few times before the
// change fails in words that say what happened.
void add_file(git_index& index, const std::string& path) {
    clear_folder_at(index, path);
    for (int attempt = 1;; ++attempt) {
        if (git_index_add_bypath(&index, path.c_str()) >= 0) return;
        const std::string message = git::last_error_message();
        if (message.find("failed to read file into stream") == std::string::npos &&
            message.find("file changed before we could read it") == std::string::npos) {
            throw Error(message);
        }
        if (attempt == STAGE_ATTEMPTS) {
            const char* workdir = git_repository_workdir(git_index_owner(&index));
            const std::string shown = workdir != nullptr ? std::string(workdir) + path : path;
            throw Error("stage " + shown + ": " + std::string(FILE_CHANGED_WHILE_READ) + " (" + message + ")",
                        Error::Origin::Io);
        }
        std::this_thread::sleep_for(backoff_delay(attempt));
    }
}

void add_pointer(git_index& index, const std::string& path, std::string_view pointer) {
    std::string storage = path;
    git_index_entry entry = pointer_entry(storage);
    clear_folder_at(index, entry.path);
    git::check(git_index_add_from_buffer(&index, &entry, pointer.data(), pointer.size()));
}

// The start time of a process in clock ticks since boot (field 22 of /proc/PID/stat), which
// tells a live process from a later one that reuses its id; none when it is gone. A process that
// has ended but is not reaped yet (a zombie, as a killed program stays until its parent or init
// waits for it) keeps its entry and start time there, yet holds nothing any more: it is gone.
std::optional<std::string> start_time_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command name (field 2) may hold spaces and parentheses; the fields after it follow
    // its last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Fields 3 (the state) to 22.
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field)) return std::nullopt;
        if (i == 3 && (field == "Z" || field == "X" || field == "x")) return std::nullopt;
    }
    return field;
}

std::string own_identity() {
    static const std::string identity = [] {
        std::string pid = std::to_string(::getpid());
        return pid + " " + start_time_of(pid).value_or("0");
    }();
    return identity;
}

// Runs one whole operation (stage, write the index, commit) with the repository marked as ours,
// and again after a pause while another process holds one of git's lock files. The operation
// is idempotent: staging the same file again gives the same index, and a tree equal to HEAD's
// commits nothing.
template <class F>
auto locked_attempts(git_repository& repo, F&& operation) -> decltype(operation()) {
    return while_lock_held([&]() -> decltype(operation()) {
        CommitMark mark(repo);
        return operation();
    });
}

std::filesystem::path pending_list_of(git_repository& repo) {
    return pending_index_path(git_repository_path(&repo));
}

// The paths of a pending list, in the order they were committed (a path committed twice appears
// twice).
std::vector<std::string> pending_paths(const std::string& list) {
    std::vector<std::string> paths;
    std::string::size_type start = 0;
    while (start < list.size()) {
        auto end = list.find('\0', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) paths.emplace_back(list, start, end - start);
        start = end + 1;
    }
    return paths;
}

// Adds the NUL-ended `lines` to the pending list in one write.
void append_pending_lines(const std::filesystem::path& list, const std::string& lines) {
    int fd = ::open(list.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw Error("list a pending commit", {std::strerror(errno)});
    ssize_t written = ::write(fd, lines.data(), lines.size());
    int write_errno = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(lines.size())) {
        throw Error("list a pending commit",
                    {written < 0 ? std::strerror(write_errno) : std::strerror(ENOSPC)});
    }
}

// Adds `path` to the pending list. It goes in before the file is staged, so the list holds every
// path whose commit may have been made.
void append_pending(const std::filesystem::path& list, const std::string& path) {
    append_pending_lines(list, path + '\0');
}

// The body of restore_pending_index. The index in memory is read again from the file first: it
// may hold what a failed run staged without committing.
void restore_now(git_repository& repo) {
    const std::filesystem::path list = pending_list_of(repo);
    std::error_code error;
    if (!std::filesystem::exists(list, error)) return;
    const std::vector<std::string> paths = pending_paths(atomic_file::read_contents(list));
    git_index* raw_index = nullptr;
    git::check(git_repository_index(&raw_index, &repo));
    git::Index index(raw_index);
    git::check(git_index_read(index.get(), 1));
    // An unborn HEAD holds nothing: every listed path is unstaged. Any other failure to read
    // HEAD or its trees stops the restore, which would otherwise unstage what HEAD holds.
    git::Tree head;
    git_reference* raw_head = nullptr;
    const int found = git_repository_head(&raw_head, &repo);
    if (found == 0) {
        git::Reference reference(raw_head);
        git_object* peeled = nullptr;
        git::check(git_reference_peel(&peeled, reference.get(), GIT_OBJECT_TREE));
        head.reset(reinterpret_cast<git_tree*>(peeled));
    } else if (found != GIT_EUNBORNBRANCH && found != GIT_ENOTFOUND) {
        git::check(found);
    }
    for (const std::string& path : paths) {
        git_tree_entry* raw_entry = nullptr;
        const int listed = head ? git_tree_entry_bypath(&raw_entry, head.get(), path.c_str()) : GIT_ENOTFOUND;
        if (listed != GIT_ENOTFOUND) git::check(listed);
        if (listed == 0) {
            git::TreeEntry entry(raw_entry);
            if (git_tree_entry_type(entry.get()) != GIT_OBJECT_TREE) {
                // Without the file's metadata, git compares the file's content once to find it
                // unchanged.
                git_index_entry staged{};
                staged.mode = git_tree_entry_filemode(entry.get());
                git_oid_cpy(&staged.id, git_tree_entry_id(entry.get()));
                staged.path = path.c_str();
                git::check(git_index_add(index.get(), &staged));
                continue;
            }
        }
        git::check(git_index_remove_bypath(index.get(), path.c_str()));
    }
    git::check(git_index_write(index.get()));
    std::filesystem::remove(list, error);
}

// Runs an operation as locked_attempts does, after bringing an index that a run left behind up
// to HEAD.
template <class F>
std::string locked_operation(git_repository& repo, F&& operation) {
    return locked_attempts(repo, [&] {
        restore_now(repo);
        return operation();
    });
}

}  // namespace

CommitMark::CommitMark(git_repository& repo) : path_(commit_marker_path(git_repository_path(&repo))) {
    for (const std::filesystem::path& removed : clear_locks_of_dead_run(git_repository_path(&repo))) {
        log::to_stderr("commit: removed " + removed.string() + ", left by an interrupted commit");
    }
    const std::string text = own_identity() + "\n";
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw Error("mark the repository as being written", {std::strerror(errno)});
    ssize_t written = ::write(fd, text.data(), text.size());
    int write_errno = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(text.size())) {
        ::unlink(path_.c_str());
        throw Error("mark the repository as being written",
                    {written < 0 ? std::strerror(write_errno) : std::strerror(ENOSPC)});
    }
}

CommitMark::~CommitMark() { ::unlink(path_.c_str()); }

std::filesystem::path commit_marker_path(const std::filesystem::path& git_dir) {
    return git_dir / "pelko-commit.owner";
}

std::filesystem::path pending_index_path(const std::filesystem::path& git_dir) {
    return git_dir / "pelko-index.pending";
}

void restore_pending_index(git_repository& repo) {
    locked_attempts(repo, [&] { restore_now(repo); });
}

bool commit_marker_owner_alive(const std::string& text) {
    std::istringstream fields(text);
    std::string pid;
    std::string start;
    if (!(fields >> pid >> start)) return false;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
    std::optional<std::string> now = start_time_of(pid);
    return now && *now == start;
}

std::vector<std::filesystem::path> clear_locks_of_dead_run(const std::filesystem::path& git_dir) {
    namespace fs = std::filesystem;
    std::vector<fs::path> removed;
    const fs::path marker = commit_marker_path(git_dir);
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(marker, error))) return removed;
    const fs::file_time_type marked = fs::last_write_time(marker, error);
    if (error) return removed;
    std::string owner;
    {
        std::ifstream in(marker);
        owner.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (commit_marker_owner_alive(owner)) return removed;

    std::vector<fs::path> candidates{git_dir / "index.lock", git_dir / "HEAD.lock"};
    for (auto it = fs::recursive_directory_iterator(git_dir / "refs", error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().extension() == ".lock") candidates.push_back(it->path());
    }
    for (const fs::path& candidate : candidates) {
        std::error_code stat_error;
        fs::file_status status = fs::symlink_status(candidate, stat_error);
        if (stat_error || !fs::is_regular_file(status)) continue;
        fs::file_time_type modified = fs::last_write_time(candidate, stat_error);
        if (stat_error || modified < marked) continue;
        if (git::held_open(candidate)) continue;
        if (fs::remove(candidate, stat_error)) removed.push_back(candidate);
    }
    fs::remove(marker, error);
    return removed;
}

namespace {

// Checks that the commit `id` just made with HEAD moved to it reached the repository: libgit2
// answers a commit on a full disk as made where the write of its object failed unseen, and the
// branch then stays where it was, or names an object that is not there. A branch left pointing
// at such a commit goes back to `parent`; the failure names the commit's subject.
void check_committed(git_repository& repo, const git_oid& id, const git_oid* parent,
                     const std::string& message) {
    git_oid head;
    const bool moved = git_reference_name_to_id(&head, &repo, "HEAD") == 0 && git_oid_equal(&head, &id);
    git_odb* raw_odb = nullptr;
    git::check(git_repository_odb(&raw_odb, &repo));
    std::unique_ptr<git_odb, void (*)(git_odb*)> odb(raw_odb, git_odb_free);
    bool stored = git_odb_exists(odb.get(), &id) == 1;
    if (stored) {
        // The commit's tree was written just before it, and fails the same way.
        git_commit* raw_commit = nullptr;
        stored = git_commit_lookup(&raw_commit, &repo, &id) == 0;
        git::Commit commit(raw_commit);
        stored = stored && git_odb_exists(odb.get(), git_commit_tree_id(commit.get())) == 1;
    }
    if (moved && stored) return;
    if (moved && parent != nullptr) {
        git_reference* raw_head = nullptr;
        if (git_repository_head(&raw_head, &repo) == 0) {
            git::Reference branch(raw_head);
            git_reference* raw_back = nullptr;
            if (git_reference_set_target(&raw_back, branch.get(), parent, "commit: undone, not written") == 0)
                git_reference_free(raw_back);
        }
    }
    throw Error("commit \"" + message + "\"", {"the commit was not written to the repository"},
                Error::Origin::Io);
}

// Commits the index as it stands; the body of commit_index, for operations that staged first.
std::string commit_staged(git_repository& repo, const std::string& message, const std::string& name,
                          const std::string& email) {
    git::Index index = open_index(repo);
    git_oid tree_id;
    git::check(git_index_write_tree(&tree_id, index.get()));
    git_tree* raw_tree = nullptr;
    git::check(git_tree_lookup(&raw_tree, &repo, &tree_id));
    git::Tree tree(raw_tree);

    git::Signature author = signature(name, email);

    // A HEAD that does not resolve is a repository without commits: the commit becomes
    // the first one. Should HEAD name a branch that exists after all, libgit2 refuses to
    // move it to a commit without the branch tip as parent, so no history is dropped.
    git::Commit parent;
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, &repo) == 0) {
        git::Reference head(raw_head);
        git_object* peeled = nullptr;
        git::check(git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT));
        parent.reset(reinterpret_cast<git_commit*>(peeled));
        if (git_oid_equal(git_commit_tree_id(parent.get()), &tree_id)) {
            return git::to_hex(*git_commit_id(parent.get()));
        }
    }

    const git_commit* parents[] = {parent.get()};
    git_oid commit_id;
    git::check(git_commit_create(&commit_id, &repo, "HEAD", author.get(), author.get(), nullptr,
                                 message.c_str(), tree.get(), parent ? 1 : 0, parent ? parents : nullptr));
    check_committed(repo, commit_id, parent ? git_commit_id(parent.get()) : nullptr, message);
    return git::to_hex(commit_id);
}

// The commit HEAD points to; none in a repository without commits.
std::optional<git_oid> head_commit(git_repository& repo) {
    git_oid id;
    if (git_reference_name_to_id(&id, &repo, "HEAD") != 0) return std::nullopt;
    return id;
}

// Runs the staging steps of one operation on the index in memory, commits the tree they give,
// and only then writes the index file. An operation that fails before HEAD moves leaves the index
// file as it was, so what it staged neither rides along with a later commit nor stands staged
// for a file that a refused save put back. `paths` go into the pending list before anything is
// staged: should the index file not be written once HEAD has moved, the commit stands and the
// next operation stages them from HEAD. Only operations on single paths go this way; the list
// names no folders.
template <class F>
std::string stage_and_commit(git_repository& repo, const std::vector<std::string>& paths, F&& stage,
                             const std::string& message, const std::string& name, const std::string& email) {
    git::Index index = open_index(repo);
    const std::filesystem::path list = pending_list_of(repo);
    const std::optional<git_oid> before = head_commit(repo);
    std::string lines;
    for (const std::string& path : paths) lines += path + '\0';
    append_pending_lines(list, lines);
    std::string id;
    try {
        // The index file's lock is what another git command holds while it reads and writes the
        // index, as a commit of its own does: the operation waits for it as if it were to write the
        // index first, and only a lock taken in the moment before the write leaves the commit to
        // the pending list.
        std::error_code error;
        if (std::filesystem::exists(std::filesystem::path(git_repository_path(&repo)) / "index.lock", error))
            throw Error("the index is locked; another process is writing it");
        stage(*index);
        id = commit_staged(repo, message, name, email);
    } catch (...) {
        git_index_read(index.get(), 1);
        const std::optional<git_oid> after = head_commit(repo);
        const bool moved =
            before.has_value() != after.has_value() || (before && !git_oid_equal(&*before, &*after));
        std::error_code ignored;
        if (!moved) std::filesystem::remove(list, ignored);
        throw;
    }
    // A lock another git command took in the moment before this write is usually gone within
    // milliseconds, and until the index file is written `git status` shows the commit's paths as
    // deleted and untracked: the write waits for it as the operation waited before staging.
    try {
        while_lock_held([&] { git::check(git_index_write(index.get())); });
    } catch (const std::exception& e) {
        // The index in memory keeps what was committed, for a run that goes on from it.
        log::to_stderr("commit: the index was not written after \"" + message + "\": " + full_message(e) +
                       "; the next commit stages its paths from HEAD");
        return id;
    }
    std::error_code ignored;
    std::filesystem::remove(list, ignored);
    return id;
}

// The body of commit_path.
std::string commit_path_now(git_repository& repo, const std::string& path, const std::string& name,
                            const std::string& email) {
    return stage_and_commit(
        repo, {path},
        [&](git_index& index) {
            check_committable(repo, path);
            add_file(index, path);
        },
        "pelko: update " + path, name, email);
}

}  // namespace

std::string commit_index(git_repository& repo, const std::string& message, const Author& author) {
    return locked_operation(repo, [&] { return commit_staged(repo, message, author.name, author.email); });
}

std::string commit_path(git_repository& repo, const std::string& path, const Author& author) {
    return locked_operation(repo, [&] { return commit_path_now(repo, path, author.name, author.email); });
}

std::string commit_move(git_repository& repo, const std::string& old_path, const std::string& new_path,
                        const Author& author) {
    return locked_operation(repo, [&] {
        return stage_and_commit(
            repo, {old_path, new_path},
            [&](git_index& index) {
                remove_path(index, old_path);
                check_committable(repo, new_path);
                add_file(index, new_path);
            },
            "pelko: move " + old_path + " -> " + new_path, author.name, author.email);
    });
}

std::string commit_delete(git_repository& repo, const std::string& path, const Author& author) {
    return locked_operation(repo, [&] {
        return stage_and_commit(
            repo, {path}, [&](git_index& index) { remove_path(index, path); }, "pelko: delete " + path,
            author.name, author.email);
    });
}

std::string commit_delete_dir(git_repository& repo, const std::string& folder, const Author& author) {
    return locked_operation(repo, [&] {
        git::Index index = open_index(repo);
        stage_and_write(*index,
                        [&] { git::check(git_index_remove_directory(index.get(), folder.c_str(), 0)); });
        return commit_staged(repo, "pelko: delete dir " + folder, author.name, author.email);
    });
}

std::string commit_rename_dir(git_repository& repo, const std::string& old_folder,
                              const std::string& new_folder, const Author& author) {
    return locked_operation(repo, [&] {
        git::Index index = open_index(repo);
        stage_and_write(*index, [&] {
            const std::string prefix = old_folder + "/";
            // The entries are copied out first: adding and removing reorders the index.
            std::vector<std::pair<git_index_entry, std::string>> moved;
            const std::size_t count = git_index_entrycount(index.get());
            for (std::size_t i = 0; i < count; ++i) {
                const git_index_entry* entry = git_index_get_byindex(index.get(), i);
                std::string_view path(entry->path);
                if (!path.starts_with(prefix) || git_index_entry_stage(entry) != 0) continue;
                moved.emplace_back(*entry, new_folder + "/" + std::string(path.substr(prefix.size())));
            }
            git::check(git_index_remove_directory(index.get(), old_folder.c_str(), 0));
            for (auto& [entry, path] : moved) {
                entry.path = path.c_str();
                clear_folder_at(*index, path);
                git::check(git_index_add(index.get(), &entry));
            }
        });
        return commit_staged(repo, "pelko: rename dir " + old_folder + " -> " + new_folder, author.name,
                             author.email);
    });
}

std::string commit_moves(git_repository& repo, const std::vector<Move>& moves, const std::string& message,
                         const Author& author) {
    std::vector<std::string> paths;
    for (const Move& move : moves) paths.insert(paths.end(), {move.old_path, move.new_path});
    return locked_operation(repo, [&] {
        return stage_and_commit(
            repo, paths,
            [&](git_index& index) {
                for (const Move& move : moves) remove_path(index, move.old_path);
                for (const Move& move : moves) {
                    check_committable(repo, move.new_path);
                    add_file(index, move.new_path);
                }
            },
            message, author.name, author.email);
    });
}

std::string commit_paths(git_repository& repo, const std::vector<std::string>& paths,
                         const std::string& message, const Author& author) {
    return locked_operation(repo, [&] {
        const char* workdir = git_repository_workdir(&repo);
        return stage_and_commit(
            repo, paths,
            [&](git_index& index) {
                for (const std::string& path : paths) {
                    if (workdir != nullptr && walk_unlinked(workdir, path).kind == Walk::Kind::Missing) {
                        remove_path(index, path);
                        continue;
                    }
                    check_committable(repo, path);
                    add_file(index, path);
                }
            },
            message, author.name, author.email);
    });
}

std::string commit_pointer(git_repository& repo, const std::string& path, std::string_view pointer,
                           const Author& author) {
    return locked_operation(repo, [&] {
        return stage_and_commit(
            repo, {path},
            [&](git_index& index) {
                if (const char* workdir = git_repository_workdir(&repo)) check_not_linked(workdir, path);
                add_pointer(index, path, pointer);
            },
            "pelko: update " + path, author.name, author.email);
    });
}

std::string commit_pointer_move(git_repository& repo, const std::string& old_path,
                                const std::string& new_path, std::string_view pointer, const Author& author) {
    return locked_operation(repo, [&] {
        return stage_and_commit(
            repo, {old_path, new_path},
            [&](git_index& index) {
                remove_path(index, old_path);
                add_pointer(index, new_path, pointer);
            },
            "pelko: move " + old_path + " -> " + new_path, author.name, author.email);
    });
}

namespace {

// What tells a write of the index file by another process from the run's own: git replaces the
// file by renaming a new one over it.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t seconds = 0;
    long nanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const char* path) {
    struct ::stat info {};
    if (::stat(path, &info) != 0) return std::nullopt;
    return FileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

}  // namespace

namespace {

// An object database backend that reads from another database and does nothing else: beside the
// in-memory store it gives the run's handle the objects on disk, without the checks for an
// existing copy that libgit2 makes of every backend on disk (a look through the loose objects,
// then a fresh listing of the packs) before each object it writes.
struct ReadingBackend {
    git_odb_backend parent;
    git_odb* source;

    static ReadingBackend& of(git_odb_backend* backend) {
        return *reinterpret_cast<ReadingBackend*>(backend);
    }

    static int read(void** data, size_t* size, git_object_t* type, git_odb_backend* backend,
                    const git_oid* id) {
        git_odb_object* object = nullptr;
        const int found = git_odb_read(&object, of(backend).source, id);
        if (found < 0) return found;
        *size = git_odb_object_size(object);
        *type = git_odb_object_type(object);
        *data = git_odb_backend_data_alloc(backend, *size);
        if (*data != nullptr) std::memcpy(*data, git_odb_object_data(object), *size);
        git_odb_object_free(object);
        return *data != nullptr ? 0 : -1;
    }

    static int read_header(size_t* size, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
        return git_odb_read_header(size, type, of(backend).source, id);
    }

    // Without listing the packs again on a miss: libgit2 asks every backend whether an object
    // exists before each write, and the new objects of a run are never on disk, so each write
    // listed the pack folder twice. Nothing the run looks for can be in a pack it has not seen:
    // it reads only objects it wrote or found.
    static int exists(git_odb_backend* backend, const git_oid* id) {
        return git_odb_exists_ext(of(backend).source, id, GIT_ODB_LOOKUP_NO_REFRESH);
    }

    // Never found, so an object is always written into memory (and packed again, should it be on
    // disk already): libgit2 otherwise asks `exists`, and it would touch a file on disk only to
    // spare a copy in the run's pack.
    static int freshen(git_odb_backend*, const git_oid*) { return GIT_ENOTFOUND; }

    static void free(git_odb_backend* backend) {
        git_odb_free(of(backend).source);
        delete &of(backend);
    }
};

// A new object database that keeps what is written into it in `mempack` and reads the objects of
// `repo` beside them.
git_odb* memory_odb(git_repository& repo, git_odb_backend*& mempack) {
    git_odb* raw_odb = nullptr;
    git::check(git_odb_new(&raw_odb));
    std::unique_ptr<git_odb, void (*)(git_odb*)> odb(raw_odb, git_odb_free);
    auto* reading = new ReadingBackend{};
    const int initialised = git_odb_init_backend(&reading->parent, GIT_ODB_BACKEND_VERSION);
    const int source = initialised < 0 ? initialised : git_repository_odb(&reading->source, &repo);
    if (source < 0) delete reading;
    git::check(source);
    reading->parent.read = ReadingBackend::read;
    reading->parent.read_header = ReadingBackend::read_header;
    reading->parent.exists = ReadingBackend::exists;
    reading->parent.freshen = ReadingBackend::freshen;
    reading->parent.free = ReadingBackend::free;
    // From here on the database owns each backend it was given.
    const int added_reading = git_odb_add_backend(odb.get(), &reading->parent, 1);
    if (added_reading < 0) ReadingBackend::free(&reading->parent);
    git::check(added_reading);
    git::check(git_mempack_new(&mempack));
    // Above the reading one, so every write goes to memory.
    const int added = git_odb_add_backend(odb.get(), mempack, 2);
    if (added < 0) mempack->free(mempack);
    git::check(added);
    return odb.release();
}

// Writes the objects `ids` (held in memory, or already on disk) as one pack of the repository,
// synced to the disk with its index before it returns: a reference may point into it from then
// on. The objects are named one by one: packing the commits with all they reach would copy every
// file of the tree into each pack.
void write_pack(git_repository& repo, const std::vector<git_oid>& ids, git_odb_backend* memory) {
    git_odb* raw_odb = nullptr;
    git::check(git_repository_odb(&raw_odb, &repo));
    std::unique_ptr<git_odb, void (*)(git_odb*)> odb(raw_odb, git_odb_free);
    const std::filesystem::path folder =
        std::filesystem::path(git_repository_path(&repo)) / "objects" / "pack";
    std::filesystem::create_directories(folder);
    write_pack_file(*odb, ids, folder, memory);
}

// Moves the branch HEAD names (or a detached HEAD) from `from` to `to`, and fails when it no
// longer points to `from`: another process committed meanwhile.
void move_head(git_repository& repo, const git_oid& from, const git_oid& to, const std::string& message) {
    git_reference* raw_head = nullptr;
    git::check(git_reference_lookup(&raw_head, &repo, "HEAD"));
    git::Reference head(raw_head);
    const std::string target = git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC
                                   ? std::string(git_reference_symbolic_target(head.get()))
                                   : std::string("HEAD");
    git_reference* raw_moved = nullptr;
    git::check(
        git_reference_create_matching(&raw_moved, &repo, target.c_str(), &to, 1, &from, message.c_str()));
    git::Reference moved(raw_moved);
}

// Adds paths[from...] to the pending list in one write.
void append_pending_all(const std::filesystem::path& list, const std::vector<std::string>& paths,
                        std::size_t from) {
    std::string lines;
    for (std::size_t i = from; i < paths.size(); ++i) lines += paths[i] + '\0';
    if (!lines.empty()) append_pending_lines(list, lines);
}

// Whether staging a file of the repository behind `index` comes down to hashing its bytes as they
// are, as far as the repository as a whole decides it: libgit2's content filters only convert
// line endings (core.autocrlf, or the text, eol and crlf attributes) and expand $Id$ (the ident
// attribute), and this program registers none of its own; without autocrlf and without any
// attributes file the repository or the user's configuration names, each filter passes the
// content through unchanged, yet libgit2 still resolves the attributes of every file it stages (a
// realpath and a dozen stats), which is a fifth of a run's time. Modes taken from the index
// (core.filemode false), paths folded to the index's case and conflicts to resolve are left to
// libgit2 as well. The attributes files of the folders a path passes through are looked for with
// each path (plain_path).
bool repository_plain(git_index& index) {
    git_repository* repo = git_index_owner(&index);
    if (repo == nullptr || git_repository_workdir(repo) == nullptr) return false;
    git_config* raw_config = nullptr;
    if (git_repository_config_snapshot(&raw_config, repo) < 0) return false;
    git::Config config(raw_config);
    if (git::config_set_true(*config.get(), "core.ignorecase")) return false;
    git_config_entry* entry = nullptr;
    if (git_config_get_entry(&entry, config.get(), "core.filemode") == 0) {
        git_config_entry_free(entry);
        if (!git::config_set_true(*config.get(), "core.filemode")) return false;
    }
    if (git_index_has_conflicts(&index)) return false;
    return git::filters_pass_through(*repo, *config.get(), index);
}

// Whether no attributes file stands in a folder `path` passes through, nor at the path itself.
bool plain_path(const std::string& workdir, const std::string& path) {
    if (git::is_attributes_file(path)) return false;
    if (git::may_exist(workdir + ".gitattributes")) return false;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (git::may_exist(workdir + path.substr(0, slash + 1) + ".gitattributes")) return false;
    }
    return true;
}

// Stages the regular file at `path` as git_index_add_bypath does where no filter applies (see
// repository_plain): the same blob of its bytes, the same entry of its stat. Gives false, having
// staged nothing, wherever libgit2 is to decide: an attributes file on the way, an entry there
// that is no regular file, a file that is no regular file or that changed while it was read.
bool add_plain_file(git_index& index, const std::string& path) {
    git_repository* repo = git_index_owner(&index);
    const std::string workdir = git_repository_workdir(repo);
    if (!plain_path(workdir, path)) return false;
    if (const git_index_entry* existing = git_index_get_bypath(&index, path.c_str(), 0);
        existing != nullptr && existing->mode != GIT_FILEMODE_BLOB &&
        existing->mode != GIT_FILEMODE_BLOB_EXECUTABLE)
        return false;
    UniqueFd fd(::open((workdir + path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    struct ::stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t read = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) return false;
        got += static_cast<std::size_t>(read);
    }
    char more = 0;
    if (::read(fd.get(), &more, 1) != 0) return false;

    clear_folder_at(index, path);
    git_oid id;
    git::check(git_blob_create_from_buffer(&id, repo, bytes.data(), bytes.size()));
    const git_index_entry entry = git::entry_from_stat(
        info, id, (info.st_mode & S_IXUSR) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB,
        path.c_str());
    git::check(git_index_add(&index, &entry));
    return true;
}

}  // namespace

// The trees of a run's last commit that its commits changed or passed through, each held as its
// entries in git's order beside the tree's bytes. A commit of one path writes the trees on its way
// straight from them: libgit2's tree update builds a hash table of every entry of each of those
// trees and sorts them again, once per commit. A tree whose size grows with the project (the
// root's) changes by one entry's id a commit, so its bytes are patched in place and the entry is
// found by a binary search: nothing a commit does besides hashing the tree grows with its size.
class Trees {
public:
    // Starts over from the tree `root` of the commit the run builds on.
    void reset(const git_oid& root) {
        folders_.clear();
        root_ = root;
        known_ = true;
    }

    void clear() {
        folders_.clear();
        known_ = false;
    }

    // Writes into the object database of `repo` the trees of the last commit with `path` holding
    // `id` at `mode`, and gives the new root; `written` takes the id of each tree written. Gives
    // none, with nothing changed, where the change is no change of one path: a file stands
    // where the path needs a folder, or a folder where it needs the file.
    std::optional<git_oid> upsert(git_repository& repo, const std::string& path, const git_oid& id,
                                  std::uint32_t mode, std::vector<git_oid>& written) {
        if (!known_ || path.empty()) return std::nullopt;
        // The folders on the way, from the root down, each with the name it has in its parent.
        std::vector<std::string_view> names;
        const std::string_view whole(path);
        for (std::size_t start = 0;;) {
            const std::size_t slash = whole.find('/', start);
            names.push_back(
                whole.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        std::vector<Folder*> chain;
        chain.push_back(&load("", &root_, repo));
        for (std::size_t depth = 0; depth + 1 < names.size(); ++depth) {
            const Entry* entry = chain.back()->find(names[depth]);
            if (entry != nullptr && entry->mode != GIT_FILEMODE_TREE) return std::nullopt;
            chain.push_back(
                &load(std::string(whole.substr(0, names[depth].data() + names[depth].size() - whole.data())),
                      entry != nullptr ? &entry->id : nullptr, repo));
        }
        if (const Entry* leaf = chain.back()->find(names.back());
            leaf != nullptr && leaf->mode == GIT_FILEMODE_TREE)
            return std::nullopt;

        git_odb* raw_odb = nullptr;
        git::check(git_repository_odb(&raw_odb, &repo));
        std::unique_ptr<git_odb, void (*)(git_odb*)> odb(raw_odb, git_odb_free);
        git_oid changed = id;
        std::uint32_t changed_mode = mode;
        for (std::size_t depth = chain.size(); depth-- > 0;) {
            chain[depth]->put(names[depth], changed, changed_mode);
            git::check(git_odb_write(&changed, odb.get(), chain[depth]->bytes.data(),
                                     chain[depth]->bytes.size(), GIT_OBJECT_TREE));
            changed_mode = GIT_FILEMODE_TREE;
            written.push_back(changed);
        }
        root_ = changed;
        return changed;
    }

private:
    struct Entry {
        std::string name;
        std::uint32_t mode;
        git_oid id;
        // Where the entry's id stands in the tree's bytes.
        std::size_t id_at;
    };

    // git's order of tree entries: by name, a folder's name read with a "/" after it.
    static bool before(std::string_view a, std::uint32_t a_mode, std::string_view b, std::uint32_t b_mode) {
        const std::size_t common = std::min(a.size(), b.size());
        if (int order = a.substr(0, common).compare(b.substr(0, common)); order != 0) return order < 0;
        auto next = [&](std::string_view name, std::uint32_t mode) -> unsigned char {
            if (name.size() > common) return static_cast<unsigned char>(name[common]);
            return mode == GIT_FILEMODE_TREE ? '/' : '\0';
        };
        return next(a, a_mode) < next(b, b_mode);
    }

    // A tree's entry as its bytes hold it: the mode in octal, a space, the name, a NUL and the id.
    static void append_entry(std::string& bytes, const Entry& entry) {
        char digits[12];
        std::size_t count = 0;
        std::uint32_t mode = entry.mode;
        do {
            digits[count++] = static_cast<char>('0' + (mode & 7));
            mode >>= 3;
        } while (mode != 0);
        while (count > 0) bytes += digits[--count];
        bytes += ' ';
        bytes += entry.name;
        bytes += '\0';
        bytes.append(reinterpret_cast<const char*>(entry.id.id), GIT_OID_RAWSZ);
    }

    struct Folder {
        std::vector<Entry> entries;
        std::string bytes;

        // The position where an entry `name` of `mode` stands or would stand.
        std::vector<Entry>::iterator position(std::string_view name, std::uint32_t mode) {
            return std::lower_bound(entries.begin(), entries.end(), name,
                                    [mode](const Entry& entry, std::string_view wanted) {
                                        return before(entry.name, entry.mode, wanted, mode);
                                    });
        }

        // The entry `name`, a folder or not: the two sort apart, so both places are looked at.
        Entry* find(std::string_view name) {
            for (std::uint32_t mode : {static_cast<std::uint32_t>(GIT_FILEMODE_BLOB),
                                       static_cast<std::uint32_t>(GIT_FILEMODE_TREE)}) {
                auto at = position(name, mode);
                if (at != entries.end() && at->name == name) return &*at;
            }
            return nullptr;
        }

        void put(std::string_view name, const git_oid& id, std::uint32_t mode) {
            if (Entry* entry = find(name); entry != nullptr && entry->mode == mode) {
                entry->id = id;
                std::memcpy(bytes.data() + entry->id_at, id.id, GIT_OID_RAWSZ);
                return;
            } else if (entry != nullptr) {
                entries.erase(entries.begin() + (entry - entries.data()));
            }
            entries.insert(position(name, mode), Entry{std::string(name), mode, id, 0});
            serialise();
        }

        void serialise() {
            bytes.clear();
            bytes.reserve(entries.size() * 48);
            for (Entry& entry : entries) {
                append_entry(bytes, entry);
                entry.id_at = bytes.size() - GIT_OID_RAWSZ;
            }
        }
    };

    // The entries of `folder`, read from the tree `id` the first time (none: a new folder).
    Folder& load(const std::string& folder, const git_oid* id, git_repository& repo) {
        auto found = folders_.find(folder);
        if (found != folders_.end()) return found->second;
        Folder loaded;
        if (id != nullptr) {
            git_tree* raw_tree = nullptr;
            git::check(git_tree_lookup(&raw_tree, &repo, id));
            git::Tree tree(raw_tree);
            const std::size_t count = git_tree_entrycount(tree.get());
            loaded.entries.reserve(count + 1);
            for (std::size_t i = 0; i < count; ++i) {
                const git_tree_entry* entry = git_tree_entry_byindex(tree.get(), i);
                loaded.entries.push_back(Entry{git_tree_entry_name(entry),
                                               static_cast<std::uint32_t>(git_tree_entry_filemode(entry)),
                                               *git_tree_entry_id(entry), 0});
            }
            // The entries are looked up by a binary search; a tree some other tool wrote out of
            // git's order is put in it, as the next write of that folder would be.
            auto order = [](const Entry& a, const Entry& b) {
                return before(a.name, a.mode, b.name, b.mode);
            };
            if (!std::is_sorted(loaded.entries.begin(), loaded.entries.end(), order))
                std::stable_sort(loaded.entries.begin(), loaded.entries.end(), order);
        }
        loaded.serialise();
        return folders_.emplace(folder, std::move(loaded)).first->second;
    }

    std::unordered_map<std::string, Folder> folders_;
    git_oid root_{};
    bool known_ = false;
};

struct CommitRun::State {
    git_repository& repo;
    // With the objects kept in memory: a handle of the run's own on the same repository, whose
    // object database takes every new object into `mempack` (owned by that database), so the
    // caller's handle and its ordinary commits never see an object that is not on disk.
    git::Repository own;
    git_odb_backend* mempack = nullptr;
    // The index the run stages into: that of `own` when there is one, else the caller's.
    git::Index index;
    // The run's last commit and its tree, which the index in memory stages exactly; unset while
    // the next commit must go the ordinary way. Held by id: a commit names its tree and parent by
    // id, and looking the root tree up as an object would parse every entry of it, once a commit.
    std::optional<git_oid> base;
    git_oid base_tree{};
    // The trees of `base`, as far as the run's commits have read them.
    Trees trees;
    // The commit HEAD points to on disk: `base`, or the commit that the run's commits held in
    // memory descend from.
    git_oid head{};
    // The run's commits held in memory only, the message of the last one, and the objects written
    // into memory since the last publish that the history or the index file will name.
    std::size_t unpublished = 0;
    std::vector<git_oid> objects;
    std::string last_message;
    // Commits held in memory were dropped after a failure, never published.
    bool lost = false;
    // The index file as the run last wrote or read it.
    std::optional<FileStamp> written;
    // The paths committed since the index file was last written, each staged in memory as
    // committed; the first `listed` of them stand in the pending list.
    std::vector<std::string> pending;
    std::size_t listed = 0;
    // Whether the repository leaves staging a file to hashing its bytes (repository_plain), as
    // last looked at; unset until the next commit looks again, each time the index is read or
    // written.
    std::optional<bool> plain;

    State(git_repository& repo, git::Repository own, git_odb_backend* mempack, git::Index index)
        : repo(repo), own(std::move(own)), mempack(mempack), index(std::move(index)) {}

    git_repository& work() { return own ? *own : repo; }

    // Whether the next commit can build on the last one: HEAD is still where the run left it, and
    // nobody wrote the index file since.
    bool on_top() {
        if (!base || !written || stamp_of(git_index_path(index.get())) != written) return false;
        git_oid now;
        return git_reference_name_to_id(&now, &work(), "HEAD") == 0 && git_oid_equal(&now, &head);
    }

    // Builds on the commit `id` just made the ordinary way, whose tree the index file stages.
    void take_base(const std::string& id) {
        base.reset();
        // A pending list still standing after that commit means its index file could not be
        // written: the next commit goes the ordinary way, which stages the list's paths first.
        std::error_code error;
        if (std::filesystem::exists(pending_list_of(repo), error)) return;
        git_oid oid;
        git::check(git_oid_fromstr(&oid, id.c_str()));
        if (own) git::check(git_index_read(index.get(), 1));
        git_commit* raw_commit = nullptr;
        git::check(git_commit_lookup(&raw_commit, &work(), &oid));
        git::Commit commit(raw_commit);
        base_tree = *git_commit_tree_id(commit.get());
        trees.reset(base_tree);
        plain.reset();
        base = oid;
        head = oid;
        written = stamp_of(git_index_path(index.get()));
    }

    // Writes the commits held in memory out as one pack, lists their paths as pending and moves
    // HEAD to the last of them, in that order: HEAD never points to an object that is not on
    // disk, and the index file is never left without a path HEAD holds unless the list names it.
    void publish() {
        if (!own || (objects.empty() && unpublished == 0)) return;
        if (!objects.empty()) write_pack(*own, objects, mempack);
        if (unpublished > 0) {
            append_pending_all(pending_list_of(repo), pending, listed);
            listed = pending.size();
            move_head(*own, head, *base, "commit: " + last_message);
            head = *base;
            unpublished = 0;
        }
        objects.clear();
        git_mempack_reset(mempack);
    }

    // Forgets the run's state after a failure: the pending list stays on disk, and the next
    // ordinary commit stages its paths from HEAD. Commits still held in memory are lost.
    void drop() {
        base.reset();
        trees.clear();
        plain.reset();
        pending.clear();
        listed = 0;
        lost = lost || unpublished > 0;
        unpublished = 0;
        objects.clear();
        if (own) {
            git_mempack_reset(mempack);
            // What the run staged in memory must not ride along with a later commit.
            git_index_read(index.get(), 1);
        }
    }

    void write_pending() {
        publish();
        if (pending.empty()) return;
        const char* index_path = git_index_path(index.get());
        if (stamp_of(index_path) != written) {
            // Another process wrote the index from the file that lacked the run's commits (a
            // `git status` refreshes it): its index is kept, with the run's paths staged again.
            struct Kept {
                git_index_entry entry;
                std::string path;
            };
            std::vector<Kept> kept;
            for (const std::string& path : pending) {
                if (const git_index_entry* entry = git_index_get_bypath(index.get(), path.c_str(), 0))
                    kept.push_back({*entry, entry->path});
            }
            git::check(git_index_read(index.get(), 1));
            for (Kept& staged : kept) {
                staged.entry.path = staged.path.c_str();
                git::check(git_index_add(index.get(), &staged.entry));
            }
            // What it staged is no part of the last commit, so the next one stages the ordinary
            // way and takes it along.
            base.reset();
        }
        if (!git::write_index_file(*index)) git::check(git_index_write(index.get()));
        written = stamp_of(index_path);
        plain.reset();
        std::error_code error;
        std::filesystem::remove(pending_list_of(repo), error);
        pending.clear();
        listed = 0;
    }

    // The tree of the last commit with the entry just staged at `path`, when the index holds
    // the `entries` that a change of that one path gives. Staging may have displaced other
    // entries (a file where a folder was) or left two where git allows one, and the library
    // refuses to turn a folder into a file; the tree of the index is no change of one path then.
    // `written` takes the ids of the trees it wrote.
    bool tree_updated(git_oid& tree_id, const std::string& path, std::size_t entries,
                      std::vector<git_oid>& written) {
        const git_index_entry* entry = git_index_get_bypath(index.get(), path.c_str(), 0);
        if (entry == nullptr || git_index_entrycount(index.get()) != entries) return false;
        std::optional<git_oid> root = trees.upsert(work(), entry->path, entry->id, entry->mode, written);
        if (root) tree_id = *root;
        return root.has_value();
    }

    std::string commit_in_memory(const std::string& path, const std::string& name, const std::string& email) {
        const std::string message = "pelko: update " + path;
        // Without objects in memory the commit moves HEAD at once, so its path is listed first.
        if (!own) {
            append_pending(pending_list_of(repo), path);
            pending.push_back(path);
            listed = pending.size();
        }
        const std::size_t entries = git_index_entrycount(index.get());
        const bool replaces = git_index_get_bypath(index.get(), path.c_str(), 0) != nullptr;
        if (!plain) plain = repository_plain(*index.get());
        if (!*plain || !add_plain_file(*index.get(), path)) add_file(*index.get(), path);
        // The attributes file just staged decides how the next files are staged.
        if (git::is_attributes_file(path)) plain.reset();
        if (own) {
            // The index file names the blob once it is written, whatever the commit becomes.
            if (const git_index_entry* staged = git_index_get_bypath(index.get(), path.c_str(), 0))
                objects.push_back(staged->id);
        }
        git_oid tree_id;
        std::vector<git_oid> trees_written;
        if (!tree_updated(tree_id, path, entries + (replaces ? 0 : 1), trees_written)) {
            // The index as it stands is committed, as commit_path does it, and so is any retry.
            auto ordinary = [&] {
                write_pending();
                base.reset();
                std::string id = commit_staged(repo, message, name, email);
                take_base(id);
                return id;
            };
            // Without objects in memory the caller already runs this under locked_attempts.
            return own ? locked_attempts(repo, ordinary) : ordinary();
        }
        if (git_oid_equal(&tree_id, &base_tree)) return git::to_hex(*base);

        git::Signature author = signature(name, email);
        const git_oid* parents[] = {&*base};
        git_oid commit_id;
        git::check(git_commit_create_from_ids(&commit_id, &work(), own ? nullptr : "HEAD", author.get(),
                                              author.get(), nullptr, message.c_str(), &tree_id, 1, parents));
        if (!own) check_committed(repo, commit_id, &*base, message);
        base = commit_id;
        base_tree = tree_id;
        if (own) {
            // The trees that changing one path rewrote: the root's and each folder's on the way.
            objects.insert(objects.end(), trees_written.begin(), trees_written.end());
            objects.push_back(commit_id);
            pending.push_back(path);
            ++unpublished;
            last_message = message;
        } else {
            head = commit_id;
        }
        return git::to_hex(commit_id);
    }
};

CommitRun::CommitRun(git_repository& repo, Objects objects) {
    git::Repository own;
    git_odb_backend* mempack = nullptr;
    if (objects == Objects::InMemory) {
        own = git::open(git_repository_workdir(&repo) != nullptr ? git_repository_workdir(&repo)
                                                                 : git_repository_path(&repo));
        std::unique_ptr<git_odb, void (*)(git_odb*)> odb(memory_odb(repo, mempack), git_odb_free);
        git::check(git_repository_set_odb(own.get(), odb.get()));
    }
    git_index* raw_index = nullptr;
    git::check(git_repository_index(&raw_index, own ? own.get() : &repo));
    state_ = std::make_unique<State>(repo, std::move(own), mempack, git::Index(raw_index));
}

CommitRun::~CommitRun() = default;

std::string CommitRun::commit_path(const std::string& path, const Author& author) {
    const std::string& name = author.name;
    const std::string& email = author.email;
    State& state = *state_;
    // A refused file leaves the run as it was.
    check_committable(state.repo, path);
    try {
        // A commit held in memory takes no lock file and needs no mark; it is published under both.
        if (state.own && state.on_top()) return state.commit_in_memory(path, name, email);
        // Each attempt decides afresh: a failed one may have left the run without its base.
        return locked_attempts(state.repo, [&] {
            if (!state.own && state.on_top()) return state.commit_in_memory(path, name, email);
            state.write_pending();
            restore_now(state.repo);
            std::string id = commit_path_now(state.repo, path, name, email);
            state.take_base(id);
            return id;
        });
    } catch (...) {
        // The commits before this one are published if they can be; whether they were, the caller
        // learns from unpublished().
        try {
            if (state.own) locked_attempts(state.repo, [&] { state.publish(); });
        } catch (...) {
        }
        state.drop();
        throw;
    }
}

void CommitRun::publish() {
    State& state = *state_;
    if (state.unpublished == 0) return;
    try {
        locked_attempts(state.repo, [&] { state.publish(); });
    } catch (...) {
        state.drop();
        throw;
    }
}

bool CommitRun::unpublished() const { return state_->unpublished > 0 || state_->lost; }

void CommitRun::write_index() {
    State& state = *state_;
    try {
        locked_attempts(state.repo, [&] { state.write_pending(); });
    } catch (...) {
        state.drop();
        throw;
    }
}

git_index_entry pointer_entry(std::string& path) {
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    git_index_entry entry{};
    entry.mode = GIT_FILEMODE_BLOB;
    entry.path = path.c_str();
    return entry;
}

std::string hash_content(std::string_view bytes) { return sha256::hex_digest(bytes); }

// The git init lock comes after the repository lock in the lock order.
static_assert(REPO_LOCK_RANK < workspace::GIT_INIT_LOCK_RANK);

RepoLock repo_lock(const std::string& project_id) {
    // Never destroyed: detached tasks may still take a project's lock while the process exits.
    static auto* locks = new KeyedLocks<std::string>("repository lock", REPO_LOCK_RANK);
    return locks->get(project_id);
}

RepoLock head_rescan_lock(const std::string& project_id) {
    // Never destroyed: detached tasks may still take a project's lock while the process exits.
    static auto* locks = new KeyedLocks<std::string>("head-rescan lock", HEAD_RESCAN_LOCK_RANK);
    return locks->get(project_id);
}

}  // namespace pelko::watcher
