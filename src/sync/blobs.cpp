/*
 * Refuses project paths that lead through symbolic links, and parks a file's real bytes in the
 * blob cache under their digest, where a restore looks before downloading.
 */
#include "sync/blobs.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "index/link_walk.hpp"
#include "util/error.hpp"

namespace pelko::blobs {

void check_writable(const std::filesystem::path& root, const std::string& path) {
    if (watcher::passes_through_link(root, path))
        throw Error("refusing to write through symbolic link " + path);
}

void park_real_bytes(const std::filesystem::path& root, const std::filesystem::path& real_path,
                     const std::string& digest) {
    std::string entry = std::string(BLOB_CACHE_DIR) + "/" + digest;
    // Must precede creating the folders, which would already follow a link.
    check_writable(root, entry);
    std::filesystem::path target = root / entry;
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) throw Error(error.message());
    // link() fails on an existing name, so an earlier copy goes first; ENOENT just means none was
    // there.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
        throw Error("park " + real_path.string() + " -> blob cache", {std::strerror(errno)});
    }
    // A hard link keeps real_path in place, while the fallback rename removes it, so callers
    // cannot count on it afterwards.
    if (::link(real_path.c_str(), target.c_str()) == 0) return;
    if (::rename(real_path.c_str(), target.c_str()) != 0) {
        throw Error("park " + real_path.string() + " -> blob cache", {std::strerror(errno)});
    }
}

}  // namespace pelko::blobs
