#include "util/text.hpp"

namespace pelko::text {
namespace {

constexpr char ESC = '\x1B';
constexpr char BEL = '\x07';

bool in(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// The end of a string sequence (OSC, DCS, SOS, PM, APC) whose content starts at `at`: past its
// terminator, BEL or ESC "\"; another ESC ends the string there and starts a sequence of its own.
std::size_t string_end(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        if (text[at] == BEL) return at + 1;
        if (text[at] == ESC) return at + 1 < text.size() && text[at + 1] == '\\' ? at + 2 : at;
        ++at;
    }
    return at;
}

// The end of the escape sequence starting with the ESC at `at`.
std::size_t escape_end(std::string_view text, std::size_t at) {
    std::size_t next = at + 1;
    if (next >= text.size()) return next;
    const auto introducer = static_cast<unsigned char>(text[next]);
    if (introducer == '[') {
        // CSI: parameter bytes, intermediate bytes, one final byte. A byte that fits none ends
        // the broken sequence without being taken into it.
        ++next;
        while (next < text.size() && in(static_cast<unsigned char>(text[next]), 0x30, 0x3F)) ++next;
        while (next < text.size() && in(static_cast<unsigned char>(text[next]), 0x20, 0x2F)) ++next;
        if (next < text.size() && in(static_cast<unsigned char>(text[next]), 0x40, 0x7E)) ++next;
        return next;
    }
    if (introducer == ']' || introducer == 'P' || introducer == 'X' || introducer == '^' || introducer == '_')
        return string_end(text, next + 1);
    // Any other: intermediate bytes, then one final byte.
    while (next < text.size() && in(static_cast<unsigned char>(text[next]), 0x20, 0x2F)) ++next;
    if (next < text.size() && in(static_cast<unsigned char>(text[next]), 0x30, 0x7E)) ++next;
    return next;
}

}  // namespace

std::string strip_terminal_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == static_cast<unsigned char>(ESC)) {
            at = escape_end(text, at);
        } else if (c == '\n' || c == '\t') {
            out += static_cast<char>(c);
            ++at;
        } else if (c < 0x20 || c == 0x7F) {
            ++at;
        } else if (c == 0xC2 && at + 1 < text.size() &&
                   in(static_cast<unsigned char>(text[at + 1]), 0x80, 0x9F)) {
            // U+0080 to U+009F, the C1 controls.
            at += 2;
        } else {
            out += static_cast<char>(c);
            ++at;
        }
    }
    return out;
}

}  // namespace pelko::text
