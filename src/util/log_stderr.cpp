#include <cstdio>
#include <string>

#include "util/log.hpp"

// The plain standard error line, apart from the logger: it needs nothing of the logging library, so
// a small program that only prints lines (the `tavlin` command among them) does not load it.
namespace pelko::log {

void to_stderr(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace pelko::log
