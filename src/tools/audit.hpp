#pragma once

#include <string>
#include <string_view>

#include "core/db.hpp"

// The local record of every decision about a guarded agent action, kept in the outbox table
// until it is shipped to the cloud service. Only metadata: a path, a program name or a tool
// name, never a command's arguments.
namespace pelko::audit {

// Writes one outbox row. Never fails: a row that cannot be written is logged and lost, and
// the caller goes on with its decision.
void record(const db::Pool& pool, const std::string& thread_id, const std::string& request_type,
            const std::string& target, const std::string& decision, const std::string& decided_by);

// The program a shell command runs: its first word after Unicode white space, skipping the
// leading `NAME=value` assignments so that no inline secret becomes the target. A command of
// assignments alone gives the first one's "NAME="; an empty or blank command gives "".
std::string command_target(std::string_view command);

}  // namespace pelko::audit
