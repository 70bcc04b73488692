#pragma once

#include <filesystem>
#include <string>

#include "core/db.hpp"

namespace pelko::test {

// A workspace rooted at `root` (made when missing) in the organisation `workos_org_id`, with the
// author Ann, written straight into the database as a program under test finds them once signed
// in to that organisation. Answers the workspace's id.
std::string seed_org_workspace(const db::Pool& pool, const std::string& workos_org_id,
                               const std::string& org_name, const std::filesystem::path& root);

}  // namespace pelko::test
