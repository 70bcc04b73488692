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
    // Whole runs between the NULs are copied at once: nearly every text holds none, and an index
    // rebuild passes every document's text through here, where a copy byte by byte showed.
    std::string out;
    out.reserve(text.size());
    for (std::size_t from = 0;;) {
        const std::size_t nul = text.find('\0', from);
        out.append(text.substr(from, nul == std::string_view::npos ? std::string_view::npos : nul - from));
        if (nul == std::string_view::npos) return out;
        out += "\xEF\xBF\xBD";
        from = nul + 1;
    }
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

std::string shown_text(std::string_view text, LineBreaks breaks) {
    std::string out;
    out.reserve(text.size());
    for_each_code_point(text, [&](char32_t cp, std::size_t offset, std::size_t length) {
        const bool bidi = (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
        // The line and paragraph separators break a line as a line feed does: a one-line text
        // shows them as marks, a text of many lines keeps them.
        const bool separator = cp == 0x2028 || cp == 0x2029;
        if (breaks == LineBreaks::Kept && (cp == '\n' || cp == '\t' || separator)) {
            out.append(text, offset, length);
        } else if (cp == '\t') {
            // What a folded header keeps of its fold: white space, shown as such.
            out += ' ';
        } else if (cp < 0x20) {
            out += encode(0x2400 + cp);
        } else if (cp == 0x7F) {
            out += encode(0x2421);
        } else if ((cp >= 0x80 && cp <= 0x9F) || bidi || separator) {
            static constexpr char DIGITS[] = "0123456789ABCDEF";
            out += "[U+";
            for (int shift = 12; shift >= 0; shift -= 4) out += DIGITS[(cp >> shift) & 0xF];
            out += ']';
        } else if (cp == 0xFFFD) {
            // An invalid sequence reads as U+FFFD too; its bytes must not come through.
            out += encode(0xFFFD);
        } else {
            out.append(text, offset, length);
        }
    });
    return out;
}

}  // namespace pelko::unicode
