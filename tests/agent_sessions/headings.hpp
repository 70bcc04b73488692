#pragma once

#include <regex>
#include <string>
#include <vector>

namespace pelko::test {

// The "## " headings of developer instructions, in order: each section starts with two line
// breaks, the heading and two line breaks.
inline std::vector<std::string> headings(const std::string& text) {
    std::vector<std::string> found;
    const std::regex heading("\n\n(## [^\n]+)\n\n");
    for (std::sregex_iterator it(text.begin(), text.end(), heading), end; it != end; ++it) found.push_back((*it)[1]);
    return found;
}

}  // namespace pelko::test
