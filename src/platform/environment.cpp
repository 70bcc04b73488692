#include "platform/environment.hpp"

#include <unistd.h>

extern char** environ;

namespace pelko::process {

std::vector<std::pair<std::string, std::string>> kept_environment(bool (*keep)(std::string_view name)) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos || !keep(text.substr(0, equals))) continue;
        kept.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    return kept;
}

}  // namespace pelko::process
