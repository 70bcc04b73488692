#include "index/watcher_commit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "index/relpath.hpp"
#include "index/retry.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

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

// What a walk of a project-relative path finds without following anything: a link on the
// way, a component that is missing, or the file itself with its metadata.
struct Walk {
    enum class Kind { Linked, Missing, Found } kind;
    struct ::stat info {};
};

Walk walk_unlinked(const std::filesystem::path& root, const std::string& path) {
    std::string current = root.string();
    if (!current.empty() && current.back() != '/') current += '/';
    Walk walk{Walk::Kind::Found};
    std::string::size_type start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        current.append(path, start, end - start);
        if (::lstat(current.c_str(), &walk.info) != 0) return {Walk::Kind::Missing};
        if (S_ISLNK(walk.info.st_mode)) return {Walk::Kind::Linked};
        current += '/';
        start = end + 1;
    }
    return walk;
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

void add_pointer(git_index& index, const std::string& path, std::string_view pointer) {
    std::string storage = path;
    git_index_entry entry = pointer_entry(storage);
    git::check(git_index_add_from_buffer(&index, &entry, pointer.data(), pointer.size()));
}

// The start time of a process in clock ticks since boot (field 22 of /proc/PID/stat), which
// tells a live process from a later one that reuses its id; none when it is gone.
std::optional<std::string> start_time_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command name (field 2) may hold spaces and parentheses; the fields after it follow
    // its last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Fields 3 to 22.
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field)) return std::nullopt;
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

// Marks the repository as being written by this process for the length of one operation, so a
// later start can tell the lock files a killed run of ours left from those of a git command.
class CommitMark {
public:
    explicit CommitMark(git_repository& repo) : path_(commit_marker_path(git_repository_path(&repo))) {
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
    ~CommitMark() { ::unlink(path_.c_str()); }
    CommitMark(const CommitMark&) = delete;
    CommitMark& operator=(const CommitMark&) = delete;

private:
    std::filesystem::path path_;
};

// How long one operation waits for a lock file that another process holds: a `git status`
// or `git commit` of the user or of an agent holds `.git/index.lock` for milliseconds, a
// large checkout for a few seconds.
// The pauses start short, since such a lock is usually gone within milliseconds: 5 ms doubling
// to 200 ms, about seven seconds in all.
constexpr int LOCK_ATTEMPTS = 40;
constexpr std::chrono::milliseconds LOCK_FIRST_PAUSE{5};
constexpr std::chrono::milliseconds LOCK_LONGEST_PAUSE{200};

// Runs one whole operation (stage, write the index, commit) with the repository marked as ours,
// and again after a pause while another process holds one of git's lock files. The operation
// is idempotent: staging the same file again gives the same index, and a tree equal to HEAD's
// commits nothing.
template <class F>
std::string locked_operation(git_repository& repo, F&& operation) {
    for (int attempt = 1;; ++attempt) {
        try {
            CommitMark mark(repo);
            return operation();
        } catch (const std::exception& error) {
            if (attempt >= LOCK_ATTEMPTS || !lock_held(error)) throw;
        }
        std::this_thread::sleep_for(
            std::min(LOCK_LONGEST_PAUSE, LOCK_FIRST_PAUSE * (1 << std::min(attempt - 1, 10))));
    }
}

}  // namespace

std::filesystem::path commit_marker_path(const std::filesystem::path& git_dir) {
    return git_dir / "pelko-commit.owner";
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

namespace {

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
    return git::to_hex(commit_id);
}

}  // namespace

std::string commit_index(git_repository& repo, const std::string& message, const Author& author) {
    return locked_operation(repo, [&] { return commit_staged(repo, message, author.name, author.email); });
}

std::string commit_path(git_repository& repo, const std::string& path, const Author& author) {
    return locked_operation(repo, [&] {
        git::Index index = open_index(repo);
        stage_and_write(*index, [&] {
            check_committable(repo, path);
            git::check(git_index_add_bypath(index.get(), path.c_str()));
        });
        return commit_staged(repo, "pelko: update " + path, author.name, author.email);
    });
}

std::string commit_move(git_repository& repo, const std::string& old_path, const std::string& new_path,
                        const Author& author) {
    return locked_operation(repo, [&] {
        git::Index index = open_index(repo);
        stage_and_write(*index, [&] {
            remove_path(*index, old_path);
            check_committable(repo, new_path);
            git::check(git_index_add_bypath(index.get(), new_path.c_str()));
        });
        return commit_staged(repo, "pelko: move " + old_path + " -> " + new_path, author.name, author.email);
    });
}

std::string commit_delete(git_repository& repo, const std::string& path, const Author& author) {
    return locked_operation(repo, [&] {
        git::Index index = open_index(repo);
        stage_and_write(*index, [&] { remove_path(*index, path); });
        return commit_staged(repo, "pelko: delete " + path, author.name, author.email);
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

std::string commit_pointer(git_repository& repo, const std::string& path, std::string_view pointer,
                           const Author& author) {
    return locked_operation(repo, [&] {
        git::Index index = open_index(repo);
        stage_and_write(*index, [&] {
            if (const char* workdir = git_repository_workdir(&repo)) check_not_linked(workdir, path);
            add_pointer(*index, path, pointer);
        });
        return commit_staged(repo, "pelko: update " + path, author.name, author.email);
    });
}

std::string commit_pointer_move(git_repository& repo, const std::string& old_path,
                                const std::string& new_path, std::string_view pointer, const Author& author) {
    return locked_operation(repo, [&] {
        git::Index index = open_index(repo);
        stage_and_write(*index, [&] {
            remove_path(*index, old_path);
            add_pointer(*index, new_path, pointer);
        });
        return commit_staged(repo, "pelko: move " + old_path + " -> " + new_path, author.name, author.email);
    });
}

bool passes_through_link(const std::filesystem::path& root, const std::string& path) {
    return walk_unlinked(root, path).kind == Walk::Kind::Linked;
}

void check_not_linked(const std::filesystem::path& root, const std::string& path) {
    if (passes_through_link(root, path)) throw Error("refusing to commit symbolic link " + path);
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
