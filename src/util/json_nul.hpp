#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// JSON from outside bound for the database: PostgreSQL's jsonb refuses the escape of a NUL.
namespace pelko::json {

// The value with every U+0000 of its keys and texts replaced by U+FFFD, at any depth.
nlohmann::json without_nul(const nlohmann::json& value);
nlohmann::ordered_json without_nul(const nlohmann::ordered_json& value);

// The text of a JSON answer from outside as the parser takes it whole: each invalid UTF-8 sequence
// becomes U+FFFD, and so does each escape of a lone surrogate (a \uD800 with no low half after it,
// or a low half alone), which the parser refuses and a peer writes for a character it cut in two.
// One such text then costs the item it stands in, read as U+FFFD, not the answer around it.
std::string readable_text(std::string_view body);

// How deep arrays and objects nest in the value: 0 for a scalar, 1 for a flat array or object.
std::size_t depth_of(const nlohmann::json& value);

}  // namespace pelko::json
