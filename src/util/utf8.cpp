#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

#include "util/unicode.hpp"

// The plain UTF-8 steps, apart from the rest of the Unicode helpers: they use ICU's header macros
// only, so a small program that checks or cuts text (the `tavlin` command among them) does not
// load the ICU libraries.
namespace pelko::unicode {

bool is_valid_utf8(std::string_view text) {
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Runs of ASCII, most of any document, are passed eight bytes at a time.
        while (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + i, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i == size) break;
        if (static_cast<unsigned char>(data[i]) < 0x80) {
            ++i;
            continue;
        }
        auto at = static_cast<int32_t>(i);
        UChar32 c;
        U8_NEXT(data, at, static_cast<int32_t>(size), c);
        if (c < 0) return false;
        i = static_cast<std::size_t>(at);
    }
    return true;
}

std::string replace_nul(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\0')
            out += "\xEF\xBF\xBD";
        else
            out += c;
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the character at the cut.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

namespace detail {
char32_t next_code_point(std::string_view text, std::size_t& i) {
    auto pos = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(text.data(), pos, static_cast<int32_t>(text.size()), c);
    i = static_cast<std::size_t>(pos);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}
}  // namespace detail

std::string encode(char32_t cp) {
    char buf[4];
    int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(cp), error);
    if (error) return "\xEF\xBF\xBD";
    return std::string(buf, static_cast<std::size_t>(len));
}

std::string decode_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string text;
    text.reserve(bytes.size() + 16);
    for_each_code_point(bytes, [&](char32_t cp, std::size_t offset, std::size_t length) {
        if (cp == U'\uFFFD')
            text += "\xEF\xBF\xBD";
        else
            text.append(bytes.substr(offset, length));
    });
    return text;
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
    const bool clean = text.find('\0') == std::string_view::npos && is_valid_utf8(text);
    if (clean && text.size() <= max_bytes) return std::string(text);
    std::string whole = clean ? std::string(text) : replace_nul(decode_lossy(text));
    if (whole.size() <= max_bytes) return whole;
    std::string cut(utf8_prefix(whole, max_bytes));
    cut += "\u2026 (" + std::to_string(text.size()) + " bytes)";
    return cut;
}

}  // namespace pelko::unicode
