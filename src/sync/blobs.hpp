#pragma once

#include <filesystem>
#include <string>

#include "index/blob_pointer.hpp"

// Offloaded files: git holds a short pointer text at the file's path that names the real
// bytes by their SHA-256 digest and size (index/blob_pointer.hpp), while the bytes travel
// through the object store and wait in the project's blob cache.
namespace pelko::blobs {

// The folder inside the project's repository folder where real bytes wait while the working
// file holds the pointer text, and where downloads are staged.
inline constexpr const char* BLOB_CACHE_DIR = ".git/tavlin-blob-cache";

// Puts the real bytes at `real_path` into the project's blob cache as the entry named `digest`
// (replacing an older one), creating the cache folder first: a second name of the same file, so
// that the working file still holds them until the caller replaces it with the pointer text, and
// a kill in between leaves them in both places rather than in neither; a file system without
// such names gets a rename instead. Never a copy. Throws the system error of the folder, "park {}
// -> blob cache" with the system error when neither works, and refuses a cache entry that would
// be written through a symbolic link.
void park_real_bytes(const std::filesystem::path& root, const std::filesystem::path& real_path,
                     const std::string& digest);

// The project-relative `path` below `root` as a file the sync may write: throws "refusing to
// write through symbolic link {}" when it is a link or lies below one, since whatever the link
// points at (possibly outside the project) must never be replaced by the sync.
void check_writable(const std::filesystem::path& root, const std::string& path);

// Makes sure the object store holds the bytes of the file at `path`, which the index recorded
// under `expected_digest`: the file is hashed on the blocking pool ("join the hashing task"
// when that task is lost); other bytes than expected give false and nothing is sent. Otherwise
// POST "/blobs/{project}/uploads" asks for an upload address; an answer "exists" sends
// nothing, else the file is streamed from disk to the answer's "url" in a PUT without any
// authorization of ours. True once the store has the bytes. Throws the cloud client's error,
// "presign returned neither url nor exists", "PUT blob to R2" with the transport error, or
// "blob upload failed: HTTP {}"; the presigned address never appears in an error. Blocking.
bool upload_blob(const std::filesystem::path& path, const std::string& expected_digest,
                 const std::string& project_id);

}  // namespace pelko::blobs
