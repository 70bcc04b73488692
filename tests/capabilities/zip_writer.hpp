/*
 * Builds a zip archive in memory: a local header and data for each entry, then the central
 * directory, then its end record. make_zip fills two buffers side by side, one for the file and
 * one for the directory, since a directory record needs the offset of its local header. Numbers go
 * out through put16 and put32, low byte first.
 */
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Writes zip archives byte by byte, so a test can make exactly the entry it needs: a hostile
// name, a link entry, an encrypted flag, an unknown method.
namespace pelko::test {

struct ZipEntry {
    std::string name;
    std::string data;
    std::uint16_t method = 8;                // 0 stored, 8 deflate, anything else written as given
    std::optional<std::uint32_t> unix_mode;  // recorded as made on Unix when set
    // Sets only the flag bit; the data itself is written unencrypted.
    bool encrypted = false;
    bool utf8 = true;
};

namespace zip_detail {

// Keeps the low 16 bits, so 65537 is written as 1. Name lengths and the entry count therefore have
// to stay below 65536.
inline void put16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
}
inline void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

inline std::string raw_deflate(const std::string& data) {
    z_stream stream{};
    // Negative window bits ask zlib for a bare deflate stream, without the zlib header and
    // trailer, which is the form a zip entry holds.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst case, so a single deflate call with Z_FINISH has room to
    // complete.
    std::string out(deflateBound(&stream, data.size()) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace zip_detail

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
    using namespace zip_detail;
    std::string out;
    std::string central;
    for (const ZipEntry& entry : entries) {
        // Taken before the local header is appended, as the directory must point at the header's
        // first byte.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = static_cast<std::uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
        const std::string stored = entry.method == 8 ? raw_deflate(entry.data) : entry.data;
        const std::uint16_t flags = (entry.encrypted ? 0x0001 : 0) | (entry.utf8 ? 0x0800 : 0);
        // Shared by both headers so that their flags, sizes and checksum agree. The checksum is
        // that of the uncompressed data, whatever the method.
        const auto common = [&](std::string& to) {
            put16(to, flags);
            put16(to, entry.method);
            put16(to, 0);     // time
            put16(to, 0x21);  // date: 1980-01-01
            put32(to, crc);
            put32(to, static_cast<std::uint32_t>(stored.size()));
            put32(to, static_cast<std::uint32_t>(entry.data.size()));
            put16(to, static_cast<std::uint32_t>(entry.name.size()));
            put16(to, 0);  // extra
        };
        put32(out, 0x04034b50);
        put16(out, 20);
        common(out);
        out += entry.name;
        out += stored;

        put32(central, 0x02014b50);
        // The high byte names the system that made the entry, 3 for Unix, which tells a reader how
        // to take the mode below.
        put16(central, entry.unix_mode ? (3u << 8) | 20 : 20);
        put16(central, 20);
        common(central);
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        // The mode sits in the upper half: a link's octal 120777 becomes 0xA1FF0000.
        put32(central, entry.unix_mode ? (*entry.unix_mode << 16) : 0);
        put32(central, offset);
        central += entry.name;
    }
    // Has to be read before the directory is appended, or it would point past it.
    const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

}  // namespace pelko::test
