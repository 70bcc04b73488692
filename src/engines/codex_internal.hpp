#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "util/json.hpp"

// What the session loop and the event translation of the Codex driver share.
namespace pelko::agent::codex_detail {

// The member `key` of an object, or null for a missing member or a value that is no object.
inline const json::Json& member_or_null(const json::Json& value, std::string_view key) {
    static const json::Json null_value;
    if (!value.is_object()) return null_value;
    auto found = value.find(key);
    return found == value.end() ? null_value : *found;
}

// A JSON integer that fits a signed 64-bit value; floats and larger unsigned numbers do not.
inline std::optional<std::int64_t> int64_of(const json::Json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace pelko::agent::codex_detail
