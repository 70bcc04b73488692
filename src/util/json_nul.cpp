#include "util/json_nul.hpp"

#include <algorithm>
#include <optional>

#include "util/unicode.hpp"

namespace pelko::json {

namespace {

// The value of four hex digits at `at`, or none.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
    }
    return value;
}

bool high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The low half of a pair written right after the escape that ends at `at`.
bool low_half_at(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    std::optional<unsigned> unit = hex4(text, at + 2);
    return unit && low_surrogate(*unit);
}

}  // namespace

std::string readable_text(std::string_view body) {
    std::string text = unicode::is_valid_utf8(body) ? std::string(body) : unicode::decode_lossy(body);
    // A backslash stands only inside a string, where it begins an escape; each escape is stepped
    // over whole, so that the second backslash of "\\" never begins one.
    std::size_t at = text.find('\\');
    if (at == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    while (at != std::string::npos && at + 1 < text.size()) {
        std::size_t next = at + 2;
        if (text[at + 1] == 'u') {
            if (std::optional<unsigned> unit = hex4(text, at + 2)) {
                next = at + 6;
                if (high_surrogate(*unit) && low_half_at(text, next)) {
                    next += 6;
                } else if (high_surrogate(*unit) || low_surrogate(*unit)) {
                    out.append(text, copied, at - copied);
                    out += "\\uFFFD";
                    copied = next;
                }
            }
        }
        at = text.find('\\', next);
    }
    if (copied == 0) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

std::size_t depth_of(const nlohmann::json& value) {
    if (!value.is_structured()) return 0;
    std::size_t deepest = 0;
    for (const nlohmann::json& item : value) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
}

}  // namespace pelko::json
