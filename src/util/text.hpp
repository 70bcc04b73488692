#pragma once

#include <string>
#include <string_view>

namespace pelko::text {

inline constexpr std::string_view WHITESPACE = " \t\n\r\f\v";

// The text without leading and trailing white space.
inline std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(WHITESPACE);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(WHITESPACE);
    return text.substr(first, last - first + 1);
}

// The same, as a string of its own.
inline std::string trimmed(std::string_view text) { return std::string(trim(text)); }

}  // namespace pelko::text
