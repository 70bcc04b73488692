#include "util/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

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

}  // namespace pelko::unicode
