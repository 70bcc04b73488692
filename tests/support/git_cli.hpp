#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace pelko::test {

// The exit status and standard output of the git command line with these arguments,
// run without a shell (standard error is discarded), so repositories are judged by git
// itself rather than by the library that wrote them.
std::pair<int, std::string> run_git(const std::vector<std::string>& args);

// The subjects of the commits of the repository at `root`, newest first; a failure of git fails
// the test and gives none.
std::vector<std::string> commit_subjects(const std::filesystem::path& root);

}  // namespace pelko::test
