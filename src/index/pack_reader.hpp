#pragma once

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::watcher {

// The packs of a repository, read from their files: the stored entries of whole objects, and
// objects rebuilt from chains of deltas with one small cache of bases for all the packs, where
// libgit2 keeps up to 16 MB of bases for each pack until it is closed.
class LocalPacks {
public:
    // An object as read: its type and its bytes, shared with the cache of delta bases.
    struct Object {
        git_object_t type = GIT_OBJECT_INVALID;
        std::shared_ptr<const std::string> data;
    };

    // How the packs' bytes are reached. A push goes through the whole of large packs and copies
    // their entries mostly in order: it reads them entry by entry, so that the pages it went
    // through are not all held at once. A walk over a history reads objects one at a time, from
    // all over the packs and against their order as often as with it: it maps each pack whole,
    // where a read of each object cost more than rebuilding it did.
    enum class Access { Entries, Mapped };

    explicit LocalPacks(git_repository* repo, Access access = Access::Entries);
    // Over the packs of the folder `packs`, with `repo`'s database for whatever they do not give.
    LocalPacks(const std::filesystem::path& packs, git_repository* repo, Access access = Access::Entries);
    ~LocalPacks();
    LocalPacks(const LocalPacks&) = delete;
    LocalPacks& operator=(const LocalPacks&) = delete;

    // An object's entry as the first pack that holds it stores it.
    struct Stored {
        // The entry's header, then its compressed bytes: valid until the next call.
        std::string_view entry;
        std::size_t header_size = 0;
        // What the compressed bytes inflate to: the object, or the delta that rebuilds it.
        std::uint64_t size = 0;
        // For a delta, the object it rebuilds this one from.
        std::optional<git_oid> delta_base;
    };

    // The stored entry of `oid` when a pack holds it whole, or as a delta whose base comes
    // before it in that pack; none otherwise.
    std::optional<Stored> stored_entry(const git_oid& oid);

    // `oid` from the packs, or from the repository's database (a loose object, or one in a pack
    // read here cannot follow) when they do not give it. Gives libgit2's error code.
    int read(const git_oid& oid, Object& out);

    // A repository over an object database of its own that reads packed objects here and
    // everything else from `repo`'s database; it must be freed before these packs. Gives
    // libgit2's error code.
    int reading_repository(git_repository** out, git_repository* repo);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace pelko::watcher
