#include "index/blob_pointer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "util/error.hpp"
#include "util/sha256.hpp"
#include "util/unique_fd.hpp"

namespace pelko::blobs {

namespace {

constexpr std::string_view HEADER = "tavlin-blob v1";
constexpr std::string_view SHA_PREFIX = "sha256 ";
constexpr std::string_view SIZE_PREFIX = "size ";

// Lines end at a line feed; a carriage return directly before it belongs to the line end.
// Text after the last line feed, when there is any, is a last line without an ending.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool is_lower_hex(std::string_view digits) {
    for (char c : digits) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<std::uint64_t> parse_size(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t size = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return size;
}

}  // namespace

std::optional<BlobPointer> BlobPointer::parse(std::string_view bytes) {
    // The first line is the header: any other small file, which a large pull brings by the
    // thousand, is told apart without being split into lines.
    if (bytes.size() > MAX_POINTER_SIZE || !bytes.starts_with(HEADER)) return std::nullopt;
    // Every accepted line is plain ASCII, so text that is not UTF-8 never gets past the checks
    // below and needs no decoding of its own.
    std::vector<std::string_view> lines = split_lines(bytes);
    if (lines.size() != 3) return std::nullopt;
    if (lines[0] != HEADER) return std::nullopt;
    if (!lines[1].starts_with(SHA_PREFIX)) return std::nullopt;
    std::string_view digest = lines[1].substr(SHA_PREFIX.size());
    if (digest.size() != 64 || !is_lower_hex(digest)) return std::nullopt;
    if (!lines[2].starts_with(SIZE_PREFIX)) return std::nullopt;
    std::optional<std::uint64_t> size = parse_size(lines[2].substr(SIZE_PREFIX.size()));
    if (!size) return std::nullopt;
    return BlobPointer{std::string(digest), *size};
}

std::string BlobPointer::text() const {
    std::string out;
    out.reserve(HEADER.size() + SHA_PREFIX.size() + SIZE_PREFIX.size() + sha256.size() + 24);
    out.append(HEADER).append("\n");
    out.append(SHA_PREFIX).append(sha256).append("\n");
    out.append(SIZE_PREFIX).append(std::to_string(size)).append("\n");
    return out;
}

std::optional<BlobPointer> read_pointer(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(info.st_size) > MAX_POINTER_SIZE) return std::nullopt;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    // One byte more than a pointer may hold, so a file that grew since the stat is still
    // recognised as too long by the parser.
    char buffer[MAX_POINTER_SIZE + 1];
    std::size_t filled = 0;
    while (filled < sizeof buffer) {
        ssize_t got = ::read(fd.get(), buffer + filled, sizeof buffer - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return BlobPointer::parse(std::string_view(buffer, filled));
}

BlobPointer sha256_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw Error("open for hashing: " + path.string(), {std::strerror(errno)});
    sha256::Hasher hasher;
    std::vector<char> buffer(HASH_CHUNK_SIZE);
    std::uint64_t size = 0;
    while (true) {
        ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Error(std::strerror(errno));
        if (got == 0) break;
        hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        size += static_cast<std::uint64_t>(got);
    }
    return BlobPointer{hasher.hex_digest(), size};
}

}  // namespace pelko::blobs
