#pragma once

#include <cstdint>
#include <string>

#include "core/db.hpp"

// The parts of project sync that the write path calls: marking a project for the next sync
// cycle and counting its local-only files.
namespace pelko::sync {

// Marks the project for a sync with the trigger "local-change", due 30 s after the latest
// touch. Does nothing before the scheduler has started. Never waits and never fails.
void touch(const std::string& project_id);

// The number of the project's files rows kept on this machine only.
std::int64_t local_only_count(const db::Pool& pool, const std::string& project_id);

}  // namespace pelko::sync
