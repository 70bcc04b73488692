/*
 * Writes and reads whole files, takes a snapshot of a folder tree and polls for a condition. The
 * snapshot reads its contents through read_file and is an ordered map, so two of them can be
 * compared with ==.
 */
#include "support/files.hpp"

#include <fstream>
#include <iterator>
#include <thread>

namespace pelko::test {

void write_file(const std::filesystem::path& path, std::string_view content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so a reader that follows
    // finds the content written out.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::map<std::string, std::string> files_below(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator();
         ++entry) {
        if (entry->path().filename() == ".git") {
            // Takes effect at the loop's next increment, which then steps over the folder instead
            // of into it.
            entry.disable_recursion_pending();
            continue;
        }
        files[fs::relative(entry->path(), root).string()] =
            entry->is_regular_file() ? read_file(entry->path()) : "<folder>";
    }
    return files;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    // A steady clock, so a change of the system time neither shortens nor stretches the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Catches a condition that came true during the last sleep, and polls once even for a timeout
    // of zero.
    return condition();
}

}  // namespace pelko::test
