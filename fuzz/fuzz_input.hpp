#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace pelko::fuzz {

// The bytes libFuzzer hands over, as the text a parser reads.
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Two inputs from one: the part before the first line feed and the rest. A target that needs
// two texts (a pattern and a path, a schema and a record) reads them so, and the seeds follow
// the same form.
inline std::pair<std::string_view, std::string_view> split_first_line(std::string_view input) {
    const auto newline = input.find('\n');
    if (newline == std::string_view::npos) return {input, {}};
    return {input.substr(0, newline), input.substr(newline + 1)};
}

}  // namespace pelko::fuzz
