#pragma once

#include <string_view>
#include <vector>

// The texts of the built-in skills, embedded in the program at build time from the folder
// builtin_skills/ beside this header: one folder per skill.
namespace pelko::skills::builtin {

struct Asset {
    std::string_view path;  // relative to builtin_skills/: "digest/references/template.md"
    std::string_view bytes;
};

// Generated at build time, in path order.
const std::vector<Asset>& embedded();

}  // namespace pelko::skills::builtin
