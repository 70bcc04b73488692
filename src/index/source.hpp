#pragma once

#include <string>

#include "core/app.hpp"
#include "core/db.hpp"

// Referenced sources: outside folders or files indexed in place, read-only, as local-only
// files rows of a project in mode 'referenced'.
namespace pelko::source {

// The start-up pass over the workspace's referenced sources: one rescan each, then its
// watcher. Failures are logged, never thrown.
void ensure_all(App& app, const db::Pool& pool, const std::string& workspace_id);

}  // namespace pelko::source
