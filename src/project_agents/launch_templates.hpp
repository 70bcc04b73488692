#pragma once

#include <string_view>
#include <vector>

// The six scaffold templates' texts, embedded in the program at build time from the folder
// launch_templates/ beside this header: one file per category, "{category}.md".
namespace pelko::launch_scaffold::templates {

struct Asset {
    std::string_view path;  // relative to launch_templates/: "launch.md"
    std::string_view bytes;
};

// Generated at build time, in path order.
const std::vector<Asset>& embedded();

}  // namespace pelko::launch_scaffold::templates
