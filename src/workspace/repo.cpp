#include "workspace/repo.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <system_error>

#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/git.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace pelko::workspace {

namespace {

bool try_open(const std::filesystem::path& folder) {
    try {
        git::open(folder);
        return true;
    } catch (const Error&) {
        return false;
    }
}

// Creates a non-bare repository in `folder` with HEAD on the project branch; the
// initial head is named explicitly so that a machine's init.defaultBranch cannot move
// new projects off the branch that commits and sync use.
void create(const std::filesystem::path& folder) {
    git::init();
    git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    options.flags = GIT_REPOSITORY_INIT_MKPATH;
    options.initial_head = PROJECT_BRANCH;
    git_repository* raw = nullptr;
    git::check(git_repository_init_ext(&raw, folder.c_str(), &options));
    git::Repository owned(raw);
}

// What stays on this machine and is never committed: the channels' folder at the top of the
// project (its transcripts are rewritten from the database) and the secrets' files. The
// repository's own exclude file names them, so a user's `git add -A` in the folder leaves them
// out as the program does. Oversized files have no pattern and stay unnamed.
constexpr std::array<std::string_view, 3> LOCAL_ONLY_PATTERNS = {"/channels/", ".env", ".env.*"};

// Adds to `.git/info/exclude` the patterns it lacks; lines already there, the user's among them,
// stay as they are. A folder whose `.git` is no folder (a linked worktree) is left alone.
void exclude_local_only(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder / ".git", error))) return;
    const std::filesystem::path exclude = folder / ".git" / "info" / "exclude";
    std::string content;
    if (std::filesystem::exists(std::filesystem::symlink_status(exclude, error)))
        content = atomic_file::read_contents(exclude);
    std::vector<std::string_view> present;
    for (std::string_view rest = content; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        present.push_back(text::trim(rest.substr(0, end)));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    std::string added;
    for (std::string_view pattern : LOCAL_ONLY_PATTERNS) {
        if (std::find(present.begin(), present.end(), pattern) != present.end()) continue;
        added += pattern;
        added += '\n';
    }
    if (added.empty()) return;
    if (!content.empty() && content.back() != '\n') content += '\n';
    std::filesystem::create_directories(exclude.parent_path());
    atomic_file::replace_contents(exclude, content + added);
}

// The exclude file is a convenience for the user's own git commands: a repository that cannot
// take it still serves the program.
void keep_local_only_excluded(const std::filesystem::path& folder) {
    try {
        exclude_local_only(folder);
    } catch (const std::exception& e) {
        log::to_stderr("warning: could not write the local exclude file of " + folder.string() + ": " +
                       e.what());
    }
}

}  // namespace

std::shared_ptr<OrderedMutex> init_lock(const std::filesystem::path& folder) {
    // Never destroyed: a detached task may still create a project while the process exits.
    static auto* locks = new KeyedLocks<std::filesystem::path>("git init lock", GIT_INIT_LOCK_RANK);
    return locks->get(folder);
}

void ensure_git_repo(const std::filesystem::path& folder) {
    auto lock = init_lock(folder);
    std::lock_guard guard(*lock);

    if (try_open(folder)) {
        keep_local_only_excluded(folder);
        return;
    }
    try {
        create(folder);
        keep_local_only_excluded(folder);
        return;
    } catch (const Error& first) {
        if (try_open(folder)) {
            keep_local_only_excluded(folder);
            return;
        }
        // An interrupted creation leaves `.git/config.lock`, which makes every later
        // creation fail. This folder's creations are serialised here, so it is not one of
        // ours in progress; one that a git command (a `git init` of the user) holds open
        // is theirs and stays.
        const auto config_lock = folder / ".git" / "config.lock";
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(config_lock, ec)) &&
            !git::held_open(config_lock)) {
            std::filesystem::remove(config_lock, ec);
            try {
                create(folder);
                keep_local_only_excluded(folder);
                return;
            } catch (const Error&) {
                if (try_open(folder)) {
                    keep_local_only_excluded(folder);
                    return;
                }
            }
        }
        throw first;
    }
}

}  // namespace pelko::workspace
