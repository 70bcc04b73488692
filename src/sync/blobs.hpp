#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Offloaded files: git holds a short pointer text at the file's path that names the real
// bytes by their SHA-256 digest and size, while the bytes travel through the object store.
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

}  // namespace pelko::blobs
