#pragma once

#include <nlohmann/json.hpp>

// JSON from outside bound for the database: PostgreSQL's jsonb refuses the escape of a NUL.
namespace pelko::json {

// The value with every U+0000 of its keys and texts replaced by U+FFFD, at any depth.
nlohmann::json without_nul(const nlohmann::json& value);
nlohmann::ordered_json without_nul(const nlohmann::ordered_json& value);

}  // namespace pelko::json
