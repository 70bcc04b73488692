#pragma once

#include <git2.h>

#include <filesystem>
#include <string>
#include <vector>

// Packs of new objects written straight from an object database, for the commit path's runs of
// commits held in memory: blobs whole, compressed at zlib's fastest level, commits whole and
// uncompressed, each tree as an uncompressed delta against a tree written just before it (its own
// folder's tree one commit earlier) when one shares most of its bytes, else whole and
// uncompressed, with the pack's index built from what was written. libgit2's pack builder searches
// every object for a delta against its neighbours and then reads the whole pack back through its
// indexer to make the index, which cost a burst of commits more than the commits did.
namespace pelko::watcher {

// Writes the objects `ids` of `odb` (an id named twice goes in once) as a new pack with its
// index in `folder`, both synced to the disk, and gives the pack's name ("pack-" and the 40
// digits of its checksum). The files are written under temporary names and renamed, the pack
// before its index, so no reader ever finds an index without its pack or either half written;
// the folder is synced after the renames. Throws what failed; no reader sees a pack it did not
// finish.
// An object found in `memory` (a backend of `odb`) is taken from there as it stands: reading it
// through the database would check its id by hashing it once more.
std::string write_pack_file(git_odb& odb, const std::vector<git_oid>& ids,
                            const std::filesystem::path& folder, git_odb_backend* memory = nullptr);

}  // namespace pelko::watcher
