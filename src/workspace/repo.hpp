#pragma once

#include <filesystem>
#include <memory>

#include "util/keyed_lock.hpp"

// The git repository of every managed project: the project folder is its working tree.
namespace pelko::workspace {

// The branch every new project repository starts on, whatever the machine's git
// configuration names as its default; commits and sync use it.
inline constexpr const char* PROJECT_BRANCH = "refs/heads/master";

// Makes sure `folder` holds a non-bare repository: opens the one that exists, or creates
// one with HEAD on PROJECT_BRANCH (no commit, no configuration, no ignore file is written), and
// names what stays on this machine (the top-level "channels/" folder, ".env" and ".env.*") in the
// repository's own `.git/info/exclude`, adding only the lines it lacks; a failure to write it is a
// warning. A `config.lock` left in `.git` by an interrupted creation is removed
// and the creation retried. Blocking; callers run it directly on their thread. Throws an
// Error with libgit2's message when the folder can hold no repository.
void ensure_git_repo(const std::filesystem::path& folder);

// The process-wide mutex that serialises ensure_git_repo for one folder, keyed by the
// path exactly as given (two spellings of one folder get two mutexes). Its place in the lock
// order is written beside watcher::repo_lock: it comes last, after the index's locks.
inline constexpr int GIT_INIT_LOCK_RANK = 4;
std::shared_ptr<OrderedMutex> init_lock(const std::filesystem::path& folder);

}  // namespace pelko::workspace
