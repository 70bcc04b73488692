#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/db.hpp"

// The storage project of a home project: the managed project mirroring the cloud Space that
// the home project's cloud channel is anchored to, where the home project's files live.
namespace pelko::channels {

struct WikiProject {
    std::string id;
    std::string name;
    // The project's own root when set, else the workspace root joined with its slug.
    std::filesystem::path root;
};

// The Space id the channel cache holds for a cloud channel; none for no row, a null value or
// text that is not a UUID. Database errors are thrown.
std::optional<std::string> cached_space_id(const db::Pool& pool, const std::string& channel_id);

// The storage project of a home project, from local rows. A home project id without a row
// fails with the database client's not-found text; one whose channel has no anchored Space
// yet with "This project's channel has no storage space anchored yet. Try again in a
// moment.", and one whose Space is not a local project yet with "This project's storage space
// is not available on this machine yet. Try again in a moment."
WikiProject wiki_project_for_home_project(const db::Pool& pool, const std::string& home_project_id);

}  // namespace pelko::channels
