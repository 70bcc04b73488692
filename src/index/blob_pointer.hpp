#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The pointer text of an offloaded file, which git holds at the file's path in place of the
// real bytes: its form, how a file on disk is recognised as one, and the digest and size a
// file's bytes give. The write path commits and recognises pointers without knowing where the
// bytes travel (sync/blobs.hpp).
namespace pelko::blobs {

// The largest text that can still be a pointer; anything longer is ordinary content.
inline constexpr std::size_t MAX_POINTER_SIZE = 256;

struct BlobPointer {
    // The SHA-256 of the real bytes as 64 lower-case hexadecimal digits.
    std::string sha256;
    // The number of real bytes.
    std::uint64_t size = 0;

    // The pointer named by `bytes`, or nothing when they are not a pointer text. Accepts CR LF
    // line ends and a missing final line break besides the exact form that text() writes.
    static std::optional<BlobPointer> parse(std::string_view bytes);

    // The pointer text as committed: three lines, each ended by a line feed.
    std::string text() const;

    bool operator==(const BlobPointer&) const = default;
};

// The pointer held by the file at `path` (symbolic links followed): only a regular file of at
// most MAX_POINTER_SIZE bytes whose content parses is one. Every failure to look at or read the
// file gives none; a larger file is never opened.
std::optional<BlobPointer> read_pointer(const std::filesystem::path& path);

// The SHA-256 and byte count of the file at `path`, read to its end in chunks of
// HASH_CHUNK_SIZE bytes, so a file of any size costs one buffer. Blocking: asynchronous callers
// run it on the blocking pool. Throws Error "open for hashing: {path}" with the system error as
// cause when the file cannot be opened, and the system error itself when a read fails.
inline constexpr std::size_t HASH_CHUNK_SIZE = 1'048'576;
BlobPointer sha256_file(const std::filesystem::path& path);

}  // namespace pelko::blobs
