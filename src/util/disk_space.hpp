#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

// Telling a failed save that ran out of room from one that failed for another reason, and saying
// so in one text. The system's words for it ("No space left on device") carry no path, and
// libgit2 often reports a write that ran out of room as something else: a missing object ("failed
// to find pack entry"), a file it could not write out, a lock it could not take.
namespace pelko::disk_space {

// The start of every text full_disk_error gives: what a caller far up looks for to tell a full
// disk from other failures whatever the step's own words.
inline constexpr std::string_view FULL_DISK = "the disk holding ";

// Below this much room for an ordinary user, the file system holding a folder counts as full: a
// save writes its file, a blob, trees, a commit, the index and a reference, each a file of its
// own, and a failure with this little room left is taken for the lack of room, whatever words
// the failing library chose.
inline constexpr std::uintmax_t LOW_SPACE_BYTES = 1024 * 1024;

// Whether the file system holding `folder` (or the nearest folder above it that exists) has less
// than LOW_SPACE_BYTES or no file entries left for an ordinary user. A file system that cannot
// be asked counts as not full.
bool is_low(const std::filesystem::path& folder);

// Whether `error`, thrown by a write below `folder`, came from a full disk: the system's words for
// a full disk or an exhausted quota anywhere in its chain, an error full_disk_error made, or a
// file system that is full by is_low.
bool is_full(const std::exception& error, const std::filesystem::path& folder);

// The error a write below `folder` that failed with `error` while `step` ("write notes/a.md")
// answers when the disk is full by is_full: "the disk holding {folder} is full ({step})", with
// the failure's own chain beneath it. None when the disk is not full; an error that already
// names the full disk is given unchanged.
std::optional<Error> full_disk_error(const std::exception& error, const std::filesystem::path& folder,
                                     std::string_view step);

// Runs `body`; a failure on a full disk comes out as full_disk_error, any other one unchanged.
template <class F>
auto naming_full_disk(const std::filesystem::path& folder, std::string_view step, F&& body)
    -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& error) {
        if (std::optional<Error> full = full_disk_error(error, folder, step)) throw *full;
        throw;
    }
}

}  // namespace pelko::disk_space
