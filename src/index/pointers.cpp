/*
 * Looks a path up in HEAD's tree, not the working folder, and gives the blob's bytes only when
 * they parse as a pointer; a failed lookup gives none too.
 */
#include <string>

#include "index/blob_pointer.hpp"
#include "index/moves.hpp"
#include "util/git.hpp"

namespace pelko::watcher {

std::optional<std::string> pointer_blob_at(git_repository& repo, const std::string& rel_path) {
    git_object* raw_tree = nullptr;
    // The suffix peels HEAD to its tree, which the cast below relies on; without any commit this
    // fails.
    if (git_revparse_single(&raw_tree, &repo, "HEAD^{tree}") != 0) return std::nullopt;
    git::Tree tree(reinterpret_cast<git_tree*>(raw_tree));

    git_tree_entry* raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, tree.get(), rel_path.c_str()) != 0) return std::nullopt;
    git::TreeEntry entry(raw_entry);
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::nullopt;

    git_blob* raw_blob = nullptr;
    if (git_blob_lookup(&raw_blob, &repo, git_tree_entry_id(entry.get())) != 0) return std::nullopt;
    git::Blob blob(raw_blob);
    auto size = git_blob_rawsize(blob.get());
    // Tested before the copy, so large content is not duplicated just to be rejected; exactly the
    // maximum still passes.
    if (size > blobs::MAX_POINTER_SIZE) return std::nullopt;

    std::string bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                      static_cast<std::size_t>(size));
    // The parsed pointer is dropped: the caller gets the bytes as committed.
    if (!blobs::BlobPointer::parse(bytes)) return std::nullopt;
    return bytes;
}

}  // namespace pelko::watcher
