#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What of this process's environment a child is handed, for children that inherit none of it
// (process::Spec::inherit_env false): which names a child may have is its caller's rule.
namespace pelko::process {

// The variables of this process's environment whose names `keep` accepts, as name and value pairs
// for Spec::set_env. A child started with these and inherit_env false gets those variables alone,
// and one set or added here after the list was made never reaches it. An entry without "=" is
// passed over.
std::vector<std::pair<std::string, std::string>> kept_environment(bool (*keep)(std::string_view name));

}  // namespace pelko::process
