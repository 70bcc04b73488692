#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "workspace/workspace.hpp"

// The row writers that the rebuilds of the index share: the removal of stale files rows, the
// rebuild of the derived rows from the files on disk, and the reading of those files. Only the rebuild and
// the repair passes (reindex*.cpp) include this header.
namespace pelko::watcher::reindex_rows {

// The text of a regular file that reads whole as well-formed UTF-8, each NUL replaced by U+FFFD
// as the decoding of committed bytes does; none otherwise. A symbolic link is not followed (links
// are never followed into or out of a project), and a FIFO or device is neither opened for
// blocking nor read.
std::optional<std::string> read_text(const std::filesystem::path& path);

// The bytes of a regular file, read as read_text reads them but not decoded; none where read_text
// gives none for another reason than the encoding.
std::optional<std::string> read_bytes(const std::filesystem::path& path);
// The same for a path relative to the open folder `folder`, whose own path is not looked up again.
std::optional<std::string> read_bytes_at(int folder, const std::string& rel_path);

// Files of the working folder that a rebuild has read already, their bytes by relative path: the
// derived rows take a file's text from here, in place of a second read, and drop its entry.
using ReadAhead = std::unordered_map<std::string, std::string>;

struct PageRef {
    std::string doc_id;
    std::string rel_path;
};

// Removes the rows of files that HEAD no longer holds and that are gone from disk.
void remove_stale_files(db::Connection& connection, const std::filesystem::path& root,
                        const std::string& project_id, const std::unordered_set<std::string>& seen);

// The derived rows of the project rebuilt from its files rows and the files on disk, inside the
// caller's transaction. Gives the number of pages written. A file found in `read_ahead` is not read
// again.
std::size_t rebuild_derived_rows(db::Connection& connection, const workspace::Workspace& workspace,
                                 const workspace::Project& project, ReadAhead* read_ahead = nullptr);

}  // namespace pelko::watcher::reindex_rows
