#pragma once

#include <string>

#include "core/db.hpp"

namespace pelko::wiki {

// Records `parent_doc_id` as the parent of the document `child_doc_id`, replacing the parent it
// had: a document nests under at most one other. Neither id is looked up.
void set_doc_parent(const db::Pool& pool, const std::string& project_id, const std::string& child_doc_id,
                    const std::string& parent_doc_id);

}  // namespace pelko::wiki
