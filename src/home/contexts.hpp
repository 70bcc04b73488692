#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"

// What a home project carries besides its row: the cloud channel bound to it and the context
// the user pinned to it (documents, files, folders or whole projects of the workspace).
namespace pelko::home {

// One pinned context ref; `rel_path` is relative to the project's folder, empty for the whole
// project; `kind` is 'doc', 'folder', 'file' or 'source'.
struct ProjectContext {
    std::string id;
    std::string home_project_id;
    std::string project_id;
    std::string rel_path;
    std::string kind;
};

// The cloud channel bound to the home project; none when the row is absent or has none.
// Throws the database error.
std::optional<std::string> channel_id(const db::Pool& pool, const std::string& home_project_id);

// The home project's context refs, oldest first; throws the database error.
std::vector<ProjectContext> list_contexts(const db::Pool& pool, const std::string& home_project_id);

}  // namespace pelko::home
