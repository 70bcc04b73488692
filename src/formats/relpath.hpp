#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Checks of project-relative paths and names, and the pure path rules that every indexer,
// walker, import and commit asks before it touches a project file: the kind of a file for
// the index, junk, local-only reasons, the offload window, agent skills and the project of a
// workspace-relative path. Paths use "/" as separator; all comparisons are byte-exact and
// case-sensitive.
namespace pelko::relpath {

// The longest project-relative path taken from outside, so that the project folder joined to
// it stays within what the file system accepts (PATH_MAX, 4,096 bytes).
inline constexpr std::size_t MAX_PATH_BYTES = 2048;

// Removes "/" at both ends; the empty result is valid and names the project root. The rest
// must be at most MAX_PATH_BYTES long ("invalid path: {}, longer than {} bytes"), and every
// "/"-separated component must be non-empty, at most 255 bytes (NAME_MAX), not ".", "..", nor
// ".git" in any letter case (a case-insensitive file system would take ".GIT" for the
// repository), and free of "\" and of NUL (the system reads a path only up to its first NUL, so
// the file opened would not be the one named). Throws Error "invalid path: {}" with the text as
// given in its quoted debug form, cut after 64 bytes with its length when longer.
std::string sanitize_rel(std::string_view path);

// `sanitize_rel` for a path that must name something inside the project, never its root:
// an empty result throws Error "path must not be empty: {}" with the text as given, quoted.
std::string sanitize_rel_nonempty(std::string_view path);

// A single file or folder name: `sanitize_rel` first (its failure passes through), then the
// result must be one non-empty component (no "/"). Throws Error "invalid name: {}" with the
// text as given in its quoted debug form. Used on every slug and name from the front end
// before a folder is made.
std::string sanitize_name(std::string_view name);

// A path's components without the empty one that a trailing separator leaves.
std::vector<std::filesystem::path> components_of(const std::filesystem::path& path);

// The components of `path` below `root`, compared component by component; none when the path
// does not lie below the root (the root itself included).
std::optional<std::vector<std::filesystem::path>> below(const std::filesystem::path& path,
                                                        const std::filesystem::path& root);

// True when the folder holds no file at any depth (an empty folder, or folders that are all
// empty; a link counts as what it points to). A folder that cannot be listed, or an entry that
// cannot be read, counts as holding a file. Never fails.
bool dir_has_no_files(const std::filesystem::path& dir);

// A downloaded attachment's name made safe for the downloads folder: "/", "\", ":" and control
// characters become "_", white space and dots are trimmed from both ends, and a stem too long
// for "stem (9999).ext" to fit in 255 bytes is shortened at a character boundary. Never empty:
// "attachment" stands for a name with nothing left.
std::string sanitize_download_name(std::string_view name);

// A downloaded mail attachment's name kept as its sender wrote it as far as the folder allows:
// "/", "\" and control characters become "_", and an over-long stem is shortened as above.
// Nothing is trimmed; the empty name, "." and ".." stay as they are, and the free-name search
// below then starts at "attachment (1)".
std::string keep_download_name(std::string_view name);

// The first free path in `dir` for `name`: the name itself, then "stem (1).ext" up to
// "stem (9999).ext" (for the empty name, "." and "..", which name a folder, "attachment (1)" on). Only looks;
// the caller creates the file. Throws Error "no free file name for {}" (the name, quoted) when all of them
// are taken.
std::filesystem::path dedup_download_path(const std::filesystem::path& dir, std::string_view name);

// The same sequence of names, each offered to `claim`, which takes the path (creating the file
// exclusively, say) and gives true, or gives false when the name is taken. Gives the first path
// claimed; throws the same "no free file name for {}" when every one was refused.
std::filesystem::path claim_download_path(const std::filesystem::path& dir, std::string_view name,
                                          const std::function<bool(const std::filesystem::path&)>& claim);

// How many names a search for a free one offers before it gives up: far more than one folder
// ever holds under one name, and few enough that a name that can never be free (one that every
// attempt finds taken, whatever it draws) ends in an error instead of spinning for ever.
inline constexpr int FREE_NAME_ATTEMPTS = 1000;

// Offers `first`, then next(first), next of that, and so on to `claim`, which takes the name
// (creating it exclusively, say) and gives true, or gives false when the name is taken. Gives
// the first name claimed; after FREE_NAME_ATTEMPTS refusals throws Error "no free name for {}
// after 1000 tries" with `first` quoted. A failure of `claim` passes through.
std::string claim_free_name(const std::string& first,
                            const std::function<std::string(const std::string&)>& next,
                            const std::function<bool(const std::string&)>& claim);

}  // namespace pelko::relpath

namespace pelko::watcher {

// Folders whose whole content is junk, and file names that are junk. The junk clean-up
// migration carries the same two lists as regular expressions; change both together.
inline constexpr std::array<std::string_view, 7> JUNK_DIRS = {
    "node_modules", "__pycache__", ".venv", ".cache", ".next", ".turbo", ".pytest_cache"};
inline constexpr std::array<std::string_view, 3> JUNK_FILES = {".DS_Store", "Thumbs.db", "desktop.ini"};

// A Markdown file larger than this stays on this machine ("oversize").
inline constexpr std::uint64_t MARKDOWN_SIZE_LIMIT = 26'214'400;
// Any other file larger than this stays on this machine ("oversize").
inline constexpr std::uint64_t FILE_SIZE_LIMIT = 1'073'741'824;
// A non-Markdown file larger than this (and at most FILE_SIZE_LIMIT) is offloaded: a pointer
// stands for it in the repository.
inline constexpr std::uint64_t OFFLOAD_THRESHOLD = 5'242'880;

// The kind of a project file for the index. `dir` is the project-relative folder of the
// collection (empty for a collection at the project root) and is set only for the three
// collection kinds.
struct FileKind {
    enum class Tag { CollectionSchema, Record, View, Page, Other };

    Tag tag = Tag::Other;
    std::string dir;

    static FileKind collection_schema(std::string dir) { return {Tag::CollectionSchema, std::move(dir)}; }
    static FileKind record(std::string dir) { return {Tag::Record, std::move(dir)}; }
    static FileKind view(std::string dir) { return {Tag::View, std::move(dir)}; }
    static FileKind page() { return {Tag::Page, {}}; }
    static FileKind other() { return {Tag::Other, {}}; }

    bool operator==(const FileKind&) const = default;
};

// The kind of `rel_path` below `project_root`. The only rule here that looks at the disk: a
// record or view counts as such only while "<project_root>/<dir>/_collection.yaml" is a
// regular file (a symbolic link there does not count; links are never followed). Never fails.
FileKind classify(const std::filesystem::path& project_root, std::string_view rel_path);
// Whether "<project_root>/<dir>/_collection.yaml" is a regular file: a linked schema file does not
// make a collection, since links inside a project are never followed.
bool collection_schema_exists(const std::filesystem::path& project_root, const std::string& dir);
// The same with the question whether the folder `dir` holds a collection schema (a regular
// file "<dir>/_collection.yaml") answered by the caller, for a folder about to change.
FileKind classify(std::string_view rel_path,
                  const std::function<bool(const std::string& dir)>& schema_exists);

// True when a folder component of the path (every component but the last) is in JUNK_DIRS,
// or the last component is in JUNK_FILES or a replacement's temporary file name. A lone
// "node_modules" is not junk by this test.
bool is_junk(std::string_view rel_path);

// True when the single name is in either junk list; walkers use it to prune a whole folder.
bool is_junk_name(std::string_view name);

// Why a file must stay on this machine: "oversize", "secret" or "derived", by the first rule
// that holds, or none. The texts are static and stored as a files row's local_only_reason.
std::optional<std::string_view> local_only_reason(std::string_view rel_path, std::uint64_t size);

// True for a file that is committed as a pointer rather than its bytes: not ".md", and more
// than OFFLOAD_THRESHOLD and at most FILE_SIZE_LIMIT bytes. Callers ask `local_only_reason`
// first.
bool in_offload_window(std::string_view rel_path, std::uint64_t size);

// True when the last component is "SKILL.md" and some earlier component is exactly ".agents".
bool is_agent_skill_path(std::string_view rel_path);

// The first component of a workspace-relative path (the project's slug), or none for an empty
// path or a first component that is not valid UTF-8.
std::optional<std::string> project_slug_of(std::string_view workspace_rel_path);

// The loose form used to match wikilink targets against document names: trimmed, runs of
// white space, "-" and "_" collapsed to one space, every character in its full lower-case
// mapping. "My_File--name" becomes "my file name".
std::string humanize(std::string_view text);

}  // namespace pelko::watcher
