#pragma once

#include <git2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "index/pack_reader.hpp"

// Commits and trees read as the object database holds them, for the walks over a whole history:
// libgit2's parsed objects copy every entry and every signature of each object they read, which
// costs a walk over thousands of commits more than the reading itself. Only the parts a walk
// follows are parsed here (a commit's tree and parents, a tree's entries), as libgit2 parses them.
namespace pelko::watcher {

// One object's bytes, held while it lives: as a storage of the object database gave them, or as
// the database itself did.
class RawObject {
public:
    RawObject() = default;
    ~RawObject();
    RawObject(RawObject&& other) noexcept { take(other); }
    RawObject& operator=(RawObject&& other) noexcept;
    RawObject(const RawObject&) = delete;
    RawObject& operator=(const RawObject&) = delete;

    bool empty() const { return data_ == nullptr; }
    std::string_view data() const { return {static_cast<const char*>(data_), size_}; }

private:
    friend class ObjectReader;
    void take(RawObject& other) noexcept;
    void release() noexcept;

    const void* data_ = nullptr;
    std::size_t size_ = 0;
    git_odb_backend* backend_ = nullptr;         // whose buffer `data_` is, when it is one
    git_odb_object* object_ = nullptr;           // or the database's object holding it
    std::shared_ptr<const std::string> shared_;  // or the packs' reader's
};

// The object database of one repository, read past its cache: a walk reads each object once, and
// a cache holding every object a long walk read only grows the process (each page of it a fault
// to pay for) without ever serving a second read. A walk that goes on past a few objects reads
// the packs itself from then on (LocalPacks, mapped): libgit2 rebuilds each object of a chain of
// deltas from the chain's base, and inflates even a small object with a stream set up anew,
// where the packs' reader keeps what it rebuilt on the way for the objects the walk reads next.
class ObjectReader {
public:
    explicit ObjectReader(git_repository& repo);
    ~ObjectReader();
    ObjectReader(const ObjectReader&) = delete;
    ObjectReader& operator=(const ObjectReader&) = delete;

    // The object `id` names, which must be of `type`; throws when it is missing or of another type.
    RawObject read(const git_oid& id, git_object_t type) const;

private:
    git_repository& repo_;
    git_odb* odb_ = nullptr;
    std::vector<git_odb_backend*> backends_;
    // Reads so far through the backends; the packs' reader once there were enough of them.
    mutable std::size_t reads_ = 0;
    mutable std::unique_ptr<LocalPacks> packs_;
};

// What a walk follows of a commit: its tree and its parents, in their order.
struct CommitLinks {
    git_oid tree{};
    std::vector<git_oid> parents;
};

// Reads the commit `id` into `links` (reusing its storage); throws when it is no commit.
void read_links(const ObjectReader& reader, const git_oid& id, CommitLinks& links);

// What the history rows keep of a commit, as libgit2's parsed commit gives it: its tree and
// parents, its author's name and e-mail (each empty unless valid UTF-8), its summary line (invalid
// UTF-8 replaced) and its committer's time.
struct CommitRecord {
    git_oid tree{};
    std::vector<git_oid> parents;
    std::string author;
    std::string email;
    std::string summary;
    std::int64_t time = 0;
    bool operator==(const CommitRecord& other) const;
};

// Reads the commit `id` into `record` (reusing its storage). A commit of the usual form (its
// headers in git's order, one author, plain signatures, a one-line first paragraph) is read from
// its stored bytes; any other is handed to libgit2's parse, whose answer the quick one matches,
// so that odd commits (a signature without an e-mail, a summary wrapped over lines, no author)
// answer and fail alike whichever reads them. Throws when it is no commit.
void read_commit(const ObjectReader& reader, git_repository& repo, const git_oid& id, CommitRecord& record);

// The same through libgit2's parsed commit alone.
void read_commit_by_library(git_repository& repo, const git_oid& id, CommitRecord& record);

// One entry of a tree, pointing into the tree's bytes.
struct TreeItem {
    std::string_view name;
    std::uint32_t mode = 0;  // as stored
    const unsigned char* id = nullptr;

    git_oid oid() const;
    bool same_object(const TreeItem& other) const;
    // The entry's mode as libgit2 gives it (git_tree_entry_filemode): a folder, a file, an
    // executable, a link or a submodule.
    std::uint32_t filemode() const;
    // What the entry names (git_tree_entry_type): a tree, a submodule's commit or a blob.
    git_object_t type() const;
};

// The entries of a tree's bytes, in their stored order, into `items` (its storage reused);
// throws on bytes that are no tree.
void parse_tree(std::string_view data, std::vector<TreeItem>& items);

// The entry named `name`, or none.
const TreeItem* find_item(const std::vector<TreeItem>& items, std::string_view name);

// Whether a tree holds an entry at a path, and which (its mode as libgit2 gives it, and object).
struct PathState {
    bool present = false;
    std::uint32_t mode = 0;
    git_oid id{};
    bool operator==(const PathState& other) const;
};

// The entry at one path (git_tree_entry_bypath's path: "/"-separated, a trailing "/" naming a
// folder) in tree after tree of a walk. What each folder on the way answers is kept for the two
// last folders of each level, so that along a chain of commits, where a commit's parent's tree is
// the next commit's tree and most folders are the same from one commit to the next, each folder
// is read once.
class PathStates {
public:
    PathStates(const ObjectReader& reader, std::string_view path);

    // The entry in the tree `tree` (none: no tree, as a first commit's parent's).
    PathState at(const git_oid* tree);

private:
    struct Step {
        git_oid tree{};
        PathState found;  // at the last part; otherwise a folder whose id leads on, or nothing
    };
    struct Level {
        std::string_view name;
        Step kept[2];
        int count = 0;
        int newest = 0;
    };
    const ObjectReader& reader_;
    std::vector<Level> levels_;
    bool folder_ = false;  // the path ends in "/"
    bool named_ = true;    // no part of the path is empty
    RawObject bytes_;
    std::vector<TreeItem> items_;
};

}  // namespace pelko::watcher
