#pragma once

#include "core/ipc.hpp"

namespace pelko::myspace {

// The My Space commands: Desk pins, durable apps, app state, app data queries and external
// tool calls. None of them emits an event; the front end reads again after its own changes.
void register_commands(ipc::Registry& registry);

}  // namespace pelko::myspace
