#include "util/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace pelko::unicode {
namespace {

std::string to_utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

icu::UnicodeString from_utf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string normalize(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* norm = instance(status);
    icu::UnicodeString src = from_utf8(text);
    if (U_FAILURE(status) || norm == nullptr) return to_utf8(src);
    icu::UnicodeString out = norm->normalize(src, status);
    if (U_FAILURE(status)) return to_utf8(src);
    return to_utf8(out);
}

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::string to_lower(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString s = from_utf8(text);
    s.toLower(icu::Locale::getRoot());
    return to_utf8(s);
}

std::string to_upper(std::string_view text) {
    icu::UnicodeString s = from_utf8(text);
    s.toUpper(icu::Locale::getRoot());
    return to_utf8(s);
}

std::string fold_case(std::string_view text) {
    icu::UnicodeString s = from_utf8(text);
    s.foldCase(U_FOLD_CASE_DEFAULT);
    return to_utf8(s);
}

std::string nfc(std::string_view text) { return normalize(text, &icu::Normalizer2::getNFCInstance); }

std::string nfkc(std::string_view text) { return normalize(text, &icu::Normalizer2::getNFKCInstance); }

bool is_alphanumeric(char32_t cp) {
    auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto cat = u_charType(c);
    return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(detail::next_code_point(text, next))) break;
        begin = next;
    }
    if (begin == text.size()) return {};
    // An ASCII byte is a whole code point whatever comes before it, so the end is read backwards
    // while it is ASCII: a long text is not decoded whole for the white space at its end.
    std::size_t end = text.size();
    while (static_cast<unsigned char>(text[end - 1]) < 0x80 &&
           is_white_space(static_cast<char32_t>(text[end - 1])))
        --end;
    if (static_cast<unsigned char>(text[end - 1]) < 0x80) return text.substr(begin, end - begin);
    // Otherwise a multi-byte character ends the text: where it starts is only known by reading
    // forwards, as an invalid sequence may stand before it.
    end = begin;
    for_each_code_point(text.substr(begin), [&](char32_t cp, std::size_t offset, std::size_t length) {
        if (!is_white_space(cp)) end = begin + offset + length;
    });
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t word_start = std::string_view::npos;
    for_each_code_point(text, [&](char32_t cp, std::size_t offset, std::size_t) {
        const bool space = is_white_space(cp);
        if (space && word_start != std::string_view::npos) {
            words.push_back(text.substr(word_start, offset - word_start));
            word_start = std::string_view::npos;
        } else if (!space && word_start == std::string_view::npos) {
            word_start = offset;
        }
    });
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

bool is_valid_utf8(std::string_view text) {
    int32_t i = 0;
    auto len = static_cast<int32_t>(text.size());
    while (i < len) {
        UChar32 c;
        U8_NEXT(text.data(), i, len, c);
        if (c < 0) return false;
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

}  // namespace pelko::unicode
