#pragma once

#include <git2.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

// Owning handles for libgit2 objects, and the few steps every area repeats: start the
// library once, turn a failing call into an Error with the library's own message, open a
// repository without searching its parents.
namespace pelko::git {

namespace detail {
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* handle) const { Free(handle); }
};
}  // namespace detail

template <class T, void (*Free)(T*)>
using Handle = std::unique_ptr<T, detail::Deleter<T, Free>>;

// Frees a repository and lets the memory its work freed go back to the system once
// repositories have stopped closing for a moment (see close_repository in git.cpp).
void close_repository(git_repository* repo);

using Repository = Handle<git_repository, close_repository>;
using Index = Handle<git_index, git_index_free>;
using Tree = Handle<git_tree, git_tree_free>;
using TreeEntry = Handle<git_tree_entry, git_tree_entry_free>;
using Commit = Handle<git_commit, git_commit_free>;
using Blob = Handle<git_blob, git_blob_free>;
using Object = Handle<git_object, git_object_free>;
using Reference = Handle<git_reference, git_reference_free>;
using Signature = Handle<git_signature, git_signature_free>;
using Remote = Handle<git_remote, git_remote_free>;
using Config = Handle<git_config, git_config_free>;
using StatusList = Handle<git_status_list, git_status_list_free>;
using Diff = Handle<git_diff, git_diff_free>;
using Revwalk = Handle<git_revwalk, git_revwalk_free>;

// Starts libgit2 once per process, with its object cache bounded to OBJECT_CACHE_BYTES; every
// function here calls it, so callers that only use this layer never need to.
void init();

// The most memory the parsed objects cached by all open repositories together may take. The
// library's own bound (256 MiB) lets a handle kept open for hours grow by every commit and
// tree it ever read; the trees and commits a burst of commits reads again fit well within this.
inline constexpr ssize_t OBJECT_CACHE_BYTES = 16 * 1024 * 1024;

// The message of the library's last error on this thread, or a generic text when the
// library left none.
std::string last_error_message();

// Throws an Error carrying the library's message when `code` is negative.
void check(int code);

// Opens the repository whose working tree (or git folder) is exactly `path`; a folder
// inside some other repository is not opened as that repository.
Repository open(const std::filesystem::path& path);

// Whether any process this account can see has `file` open: a git command writing one of its
// lock files holds it open until it renames or removes it. Processes of other accounts cannot
// be looked into; git runs in a project folder under the account that owns it.
bool held_open(const std::filesystem::path& file);

// An object id as 40 lower-case hexadecimal digits.
std::string to_hex(const git_oid& oid);

// The index entry of a working file whose content is the blob `id`, from the file's stat as libgit2
// fills one (its device from st_rdev included), so that neither libgit2 nor git reads the file
// again to find it unchanged. `path` is borrowed: the entry points into it.
git_index_entry entry_from_stat(const struct ::stat& info, const git_oid& id, git_filemode_t mode,
                                const char* path);

// The commit of `id`, and a commit's tree; both throw as check() does.
Commit lookup_commit(git_repository& repo, const git_oid& id);
Tree tree_of(git_commit& commit);

// One entry of a tree as the object database stores it: the mode as written, the name, and the
// id's raw bytes, both pointing into the tree's bytes.
struct StoredEntry {
    std::string_view name;
    std::uint32_t mode = 0;
    const unsigned char* id = nullptr;
};

// Takes the first entry of the stored tree `bytes` into `entry` and moves `bytes` past it. False,
// with `bytes` as they were, when they begin with no entry as libgit2 parses them: a mode that is
// not octal digits or passes 16 bits, no space after it, an empty name or a cut id.
bool take_stored_entry(std::string_view& bytes, StoredEntry& entry);

// git's order of two entries of one tree: by name, a folder's name compared as if it ended in "/".
int stored_entry_order(std::string_view a, bool a_folder, std::string_view b, bool b_folder);

// Takes the line "<header><40 hex digits>\n" at the start of a stored commit's `text` (as "tree "
// or "parent " begin one), its id into `id`, and moves `text` past it; false when it is not there.
bool take_id_line(std::string_view& text, std::string_view header, git_oid& id);

}  // namespace pelko::git
