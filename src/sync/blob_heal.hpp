#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/db.hpp"
#include "sync/blobs.hpp"
#include "workspace/workspace.hpp"

// Bringing back the real bytes of offloaded files whose working copy is missing or still holds
// the pointer text: from the project's blob cache when they are parked there, else from the
// object store through a download address that the cloud service hands out.
namespace pelko::blobs {

// Makes the file at `rel_path` below `root` hold the bytes that `pointer` names. A file that
// already holds real bytes is left alone; a copy in the blob cache whose SHA-256 matches is
// moved into place; otherwise the bytes are downloaded ("/blobs/{project}/downloads" asks the
// cloud for the address), checked against the pointer's SHA-256 and, unless it is 0, its size,
// and moved into place in one rename. Throws Error: the cloud client's error, "GET blob from R2"
// with the transport error, "blob download failed: HTTP {}", "blob {} arrived corrupt (sha/size
// mismatch) — will retry next cycle", or a file-system error. On every failure the working file
// stays as it was. Blocking.
void materialize(const std::string& project_id, const std::filesystem::path& root,
                 const std::string& rel_path, const BlobPointer& pointer);

// The blob heal of a managed project: every offloaded, not local-only file whose working copy is
// missing or a pointer is materialized, one after the other; each failure is one line
// "blob heal: {} not materialized: {}" on standard error, marks the file (the marks of "blob
// download" for the project, by path) and the heal goes on. A marked file is asked for again
// by a later heal once its pause is over; its mark is cleared once its bytes are back or it is
// no longer offloaded. Gives the number of files brought back; throws only the database error
// of listing them or of writing a mark. A project of another organisation than the signed-in one
// is left as it is (none brought back). Blocking.
std::size_t reconcile_pointers(const db::Pool& pool, const workspace::Workspace& workspace,
                               const workspace::Project& project);

}  // namespace pelko::blobs
