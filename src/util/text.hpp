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

// The text without what a terminal would act on rather than show: control sequences (CSI such as
// colours and cursor moves, OSC such as titles and links, the other escape sequences, the string
// sequences DCS, SOS, PM and APC) and every other control character but line feed and tab,
// C1 controls written in UTF-8 included. A sequence cut off by the end of the text is dropped
// whole. Other bytes pass unchanged, so valid UTF-8 stays valid.
std::string strip_terminal_controls(std::string_view text);

}  // namespace pelko::text
