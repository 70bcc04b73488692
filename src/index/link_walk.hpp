#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace pelko::watcher {

// What a walk of a project-relative path finds without following anything: a link on the
// way, a component that is missing, or the file itself with its metadata.
struct Walk {
    enum class Kind { Linked, Missing, Found } kind;
    struct ::stat info {};
};

Walk walk_unlinked(const std::filesystem::path& root, const std::string& path);

// True when the project-relative `path` below `root` is a symbolic link or lies below one.
// Components that do not exist end the walk: a missing file leads nowhere.
bool passes_through_link(const std::filesystem::path& root, const std::string& path);

// Throws "refusing to commit symbolic link {path}" when `path` passes through a link. Every
// step that reads a file to commit it, or to rewrite it before committing, runs this first:
// whatever a link points at (possibly outside the project) must never reach the history or
// the blob store.
void check_not_linked(const std::filesystem::path& root, const std::string& path);

}  // namespace pelko::watcher
