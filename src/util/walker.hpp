#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

// The directory walker that every walk of project, source and import folders goes through.
// It honours ignore files with git's rules (implemented here, so they hold just as well in a
// folder that is no git repository) and never follows symbolic links: a link is reported as
// a link, never entered and never read.
namespace pelko::walker {

enum class EntryType { File, Dir, Symlink, Other };

struct Entry {
    std::filesystem::path path;  // absolute (the root joined with rel_path)
    std::string rel_path;        // below the root, "/" separators, invalid UTF-8 replaced
    std::string name;            // the last component
    EntryType type = EntryType::Other;
    int depth = 1;  // 1 for a direct child of the root
};

struct Options {
    // ".gitignore" files at every level, and the exclude file of the repository that holds the
    // folder (".git/info/exclude"), whether or not the folder lies in a git repository. The
    // user's global ignore file is never read.
    bool git_ignore = true;
    // ".ignore" files at every level; they take precedence over ".gitignore" in the same folder.
    bool dot_ignore = true;
    // Ignore files of the root's parent folders count too, up to the enclosing repository's
    // top folder (or the file-system root outside a repository).
    bool parents = true;
    // Called for every entry that the ignore rules let through; false prunes it: the entry is
    // not reported and, for a folder, not entered. Hidden entries are always walked, ".git"
    // included: callers prune it here.
    std::function<bool(const Entry&)> filter;
    // Called for every folder whose listing failed, with the reason, before the walk passes it
    // over: a caller that must tell a folder that vanished from one it could not read for a
    // passing cause (no descriptors left) looks here.
    std::function<void(const std::filesystem::path& folder, const std::error_code& error)> unreadable;
};

// Walks everything below `root` (not the root itself), reporting each entry to `visit` in
// pre-order, names sorted byte-wise within a folder. The root may itself be a link, since it is
// the folder the caller chose; nothing below it is followed. Unreadable folders and entries that vanish
// during the walk are passed over (each unreadable folder told to `unreadable`); the walk never
// fails.
void walk(const std::filesystem::path& root, const Options& options,
          const std::function<void(const Entry&)>& visit);

// The same walk, collected.
std::vector<Entry> walk(const std::filesystem::path& root, const Options& options);

}  // namespace pelko::walker
