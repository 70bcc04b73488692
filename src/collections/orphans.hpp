#pragma once

#include <string>

#include "core/db.hpp"

namespace pelko::collections {

// The repair of a collection's members after its `_collection.yaml` was committed and indexed:
// every member whose front matter holds values under keys that are no field of the schema any
// more is rewritten without them (body, title, icon and archived flag kept, the file at its
// path) and committed through the write path. A schema without any named field strips nothing,
// nor does one whose file on disk is no longer the one indexed (its own commit repairs again);
// members that cannot be read are passed over. `folder` is the project-relative collection
// folder. Throws the first database error or failed rewrite; members rewritten before stay so.
void reconcile_orphans(const db::Pool& pool, const std::string& project_id, const std::string& folder);

}  // namespace pelko::collections
