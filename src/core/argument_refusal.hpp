#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace pelko::db {

// A failure that names a value the database could not take (a NUL, a text too large), which the
// database words by a parameter's number or an index row's size, told as what was wrong with the
// argument of `args` that held the value: "argument `{key}` holds a NUL character, which the
// database cannot take" or "argument `{key}` is too long for the database ({n} bytes)". None for
// any other failure, and when no argument holds such a value.
std::optional<std::string> argument_refusal(const nlohmann::json& args, const std::exception& failure);

}  // namespace pelko::db
