#pragma once

#include "core/ipc.hpp"

namespace pelko::source {

// The index area's commands: add_source, reveal_source, import_external and
// import_external_bytes.
void register_commands(ipc::Registry& registry);

}  // namespace pelko::source
