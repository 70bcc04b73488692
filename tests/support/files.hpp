#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// What many tests do with files and time: write a file where its folders may not exist
// yet, read one back whole, wait for a condition.
namespace pelko::test {

// Writes `content` to `path`, replacing what was there, and creates the folders above it.
void write_file(const std::filesystem::path& path, std::string_view content);

// The whole content of `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Every file below `root` but the git repositories' own, by path relative to it, with its
// content; a folder as "<folder>".
std::map<std::string, std::string> files_below(const std::filesystem::path& root);

// Polls `condition` every 50 ms until it holds or the time is up; the answer is the last
// poll's.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace pelko::test
