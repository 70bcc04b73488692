/*
 * Escapes and restores text byte by byte, so a UTF-8 character of two bytes becomes two escapes.
 * The URL and form variants share one encoder and one decoder and differ in how they treat the
 * space and, when encoding, in which marks they keep. The two dot functions stand apart, for
 * segments that encode leaves as they are when its kept characters include the dot.
 */
#include "util/percent.hpp"

#include "util/hex.hpp"

namespace pelko::percent {

namespace {

bool is_ascii_alphanumeric(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

enum class Space { Escaped, Plus };

std::string encode_with(std::string_view text, std::string_view also_keep, Space space) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // A zero byte is escaped even if also_keep holds one.
        if (is_ascii_alphanumeric(c) ||
            (c != '\0' && also_keep.find(static_cast<char>(c)) != std::string_view::npos)) {
            out += static_cast<char>(c);
        } else if (c == ' ' && space == Space::Plus) {
            out += '+';
        } else {
            out += '%';
            hex::append(out, c, hex::Case::Upper);
        }
    }
    return out;
}

std::string decode_with(std::string_view text, Space space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && space == Space::Plus) {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex::value(text[i + 1]) >= 0 &&
                   hex::value(text[i + 2]) >= 0) {
            // For "%41" this is 4 * 16 + 1 = 65, the letter A. The result is not scanned again, so
            // "%2541" gives "%41".
            out += static_cast<char>(hex::value(text[i + 1]) * 16 + hex::value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string encode(std::string_view text, std::string_view also_keep) {
    return encode_with(text, also_keep, Space::Escaped);
}

std::string decode(std::string_view text) { return decode_with(text, Space::Escaped); }

std::string form_encode(std::string_view text) { return encode_with(text, "*-._", Space::Plus); }

std::string form_decode(std::string_view text) { return decode_with(text, Space::Plus); }

bool dots_only(std::string_view text) {
    return !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
}

// Writes one escape per byte without looking at it, so the text must have passed dots_only first.
std::string encoded_dots(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) out += "%2E";
    return out;
}

}  // namespace pelko::percent
