#pragma once

#include <git2.h>

#include <span>
#include <string_view>

// The repository's index written to its file without libgit2's writer, whose checksum of the
// whole file (with the library's collision-detecting SHA-1) is most of the time a commit of one
// path takes in a large project.
namespace pelko::git {

// Writes `index` to its file as git_index_write does: under `<index>.lock`, taken exclusively and
// renamed over the file once all of it is written, so a reader meets the old file or the new one
// whole, and a `git` holding the lock makes this fail with the library's words for it ("failed to
// lock file"). The file holds the same header and entries as the library writes, without the
// cached trees (which git rebuilds when it needs them); as the library's writer, it first clears
// the size of each racily clean entry whose file changed, and afterwards takes no entry for up to
// date. False, having written nothing, for an index this writer leaves to libgit2: a version other
// than 2 or 3, entries with extended flags, resolved conflicts or the names of a conflict's sides
// to keep, entries ordered without regard to case, or entries read from a file no longer on disk.
// The library's copy in memory still takes the file for one it has not read, and reads it again
// when asked to.
bool write_index_file(git_index& index);

// The same file with `added` (entries of stage 0, no two at one path) staged over the entries at
// their paths and the entries at `removed` taken out, neither staged in `index` itself: a pull of
// many new files is written without libgit2 staging each one, which looks its object up in the
// object database, checks its path against every folder and file of the index and inserts it
// into the index's sorted list and table. The caller answers for what that staging would have
// refused or changed: a path git cannot take, an added path below a file of the index or above
// an entry of it. False, having written nothing, where write_index_file(index) would give false,
// for an index that holds a conflict, and for two of `added` at one path.
bool write_index_file(git_index& index, std::span<const git_index_entry> added,
                      std::span<const std::string_view> removed);

}  // namespace pelko::git
