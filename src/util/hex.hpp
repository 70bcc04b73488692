#pragma once

#include <string>
#include <string_view>

// Hexadecimal digits of bytes, and their values back. Callers choose the case because the
// texts they make are compared byte for byte elsewhere: digests, ids and bytea literals are
// lower-case, percent escapes upper-case.
namespace pelko::hex {

enum class Case { Lower, Upper };

inline constexpr char LOWER_DIGITS[] = "0123456789abcdef";
inline constexpr char UPPER_DIGITS[] = "0123456789ABCDEF";

// The digit of a value 0 to 15.
inline char digit(unsigned value, Case letters = Case::Lower) {
    return (letters == Case::Lower ? LOWER_DIGITS : UPPER_DIGITS)[value & 0x0f];
}

// Appends the two digits of a byte, high nibble first.
inline void append(std::string& out, unsigned char byte, Case letters = Case::Lower) {
    out += digit(byte >> 4, letters);
    out += digit(byte & 0x0f, letters);
}

// Two digits for every byte.
inline std::string encode(std::string_view bytes, Case letters = Case::Lower) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) append(text, byte, letters);
    return text;
}

inline std::string encode(const unsigned char* bytes, std::size_t size, Case letters = Case::Lower) {
    return encode(std::string_view(reinterpret_cast<const char*>(bytes), size), letters);
}

// The value of a digit of either case; -1 for any other character.
inline int value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace pelko::hex
