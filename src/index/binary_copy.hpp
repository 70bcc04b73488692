#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/big_endian.hpp"
#include "util/hex.hpp"

// The parts of a COPY in PostgreSQL's binary format, appended to the text sent: each field's
// length (-1 for a null) ahead of its bytes, all in network byte order. The server takes a text
// field's bytes as they are and a UUID's sixteen bytes, where the text format has it look for
// escapes in every value and read each UUID from its digits.
namespace pelko::binary_copy {

// The signature, no flags and no header extension.
inline void header(std::string& out) {
    out.append("PGCOPY\n\xff\r\n\0", 11);
    big_endian::append(out, std::uint32_t{0});
    big_endian::append(out, std::uint32_t{0});
}

// Starts a row of `fields` fields, each appended by the calls below.
inline void row(std::string& out, std::uint16_t fields) { big_endian::append(out, fields); }

// A text's (or a UUID's sixteen) bytes.
inline void bytes(std::string& out, std::string_view value) {
    big_endian::append(out, static_cast<std::uint32_t>(value.size()));
    out.append(value);
}

inline void null(std::string& out) { big_endian::append(out, std::uint32_t{0xFFFFFFFF}); }

inline void int8(std::string& out, std::int64_t value) {
    big_endian::append(out, std::uint32_t{8});
    big_endian::append(out, static_cast<std::uint64_t>(value));
}

inline void boolean(std::string& out, bool value) {
    big_endian::append(out, std::uint32_t{1});
    out += value ? '\1' : '\0';
}

// No more rows: a row of -1 fields.
inline void trailer(std::string& out) { big_endian::append(out, std::uint16_t{0xFFFF}); }

// The sixteen bytes of the UUID `text` spells in 32 digits with hyphens between bytes, into
// `made`; false for anything else.
inline bool decode_uuid(std::string_view text, char (&made)[16]) {
    std::size_t count = 0;
    int high = -1;
    for (const char c : text) {
        if (c == '-' && high < 0) continue;
        const int digit = hex::value(c);
        if (digit < 0 || count == sizeof made) return false;
        if (high < 0) {
            high = digit;
        } else {
            made[count++] = static_cast<char>(high * 16 + digit);
            high = -1;
        }
    }
    return count == sizeof made && high < 0;
}

// Appends the field of the UUID `text` spells, its sixteen bytes, straight to `out`: a large copy
// makes one for every row, and a string of sixteen bytes is one allocation more than the
// short-string buffer holds. False, with `out` as it was, for anything else.
inline bool uuid(std::string& out, std::string_view text) {
    char made[16];
    if (!decode_uuid(text, made)) return false;
    bytes(out, std::string_view(made, sizeof made));
    return true;
}

// A UUID's sixteen bytes, from its 32 digits with hyphens between bytes; none for anything else.
inline std::optional<std::string> uuid_bytes(std::string_view text) {
    char made[16];
    if (!decode_uuid(text, made)) return std::nullopt;
    return std::string(made, sizeof made);
}

}  // namespace pelko::binary_copy
