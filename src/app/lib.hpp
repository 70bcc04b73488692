#pragma once

#include <memory>

#include "core/app.hpp"
#include "core/embedded_db.hpp"
#include "core/ipc.hpp"

// The composition root: the start-up sequence, the setup hook and the exit path. The
// one place that names every area.
namespace pelko::lib {

// Brings the process from nothing to a running program; gives the exit code.
int run(int argc, char** argv);

// Every command of every area built so far.
std::shared_ptr<const ipc::Registry> build_registry();

// Places the shared state into the application and starts what runs beside the
// dispatcher. Never fails.
void setup(App& app, embedded_db::Bootstrap bootstrap);

}  // namespace pelko::lib
