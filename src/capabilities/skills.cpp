#include "capabilities/skills.hpp"

#include <system_error>

namespace pelko::skills {

void remove_skill_link(const std::filesystem::path& place) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(place, error);
    if (error) return;
    if (fs::is_symlink(status)) {
        fs::remove(place, error);
    } else if (fs::is_directory(status) &&
               fs::is_regular_file(fs::symlink_status(place / EPHEMERAL_COPY_MARKER, error))) {
        fs::remove_all(place, error);
    }
}

}  // namespace pelko::skills
