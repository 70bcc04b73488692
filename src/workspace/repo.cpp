#include "workspace/repo.hpp"

#include <mutex>
#include <system_error>

#include "util/error.hpp"
#include "util/git.hpp"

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

}  // namespace

std::shared_ptr<OrderedMutex> init_lock(const std::filesystem::path& folder) {
    // Never destroyed: a detached task may still create a project while the process exits.
    static auto* locks = new KeyedLocks<std::filesystem::path>("git init lock", GIT_INIT_LOCK_RANK);
    return locks->get(folder);
}

void ensure_git_repo(const std::filesystem::path& folder) {
    auto lock = init_lock(folder);
    std::lock_guard guard(*lock);

    if (try_open(folder)) return;
    try {
        create(folder);
        return;
    } catch (const Error& first) {
        if (try_open(folder)) return;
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
                return;
            } catch (const Error&) {
                if (try_open(folder)) return;
            }
        }
        throw first;
    }
}

}  // namespace pelko::workspace
