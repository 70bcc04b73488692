#pragma once

#include <future>
#include <memory>

#include "core/app.hpp"
#include "core/embedded_db.hpp"
#include "core/ipc.hpp"

// The composition root: the start-up sequence, the setup hook and the exit path. The
// one place that names every area.
namespace pelko::lib {

// Brings the process from nothing to a running program; gives the exit code.
int run(int argc, char** argv);

// Registers each area with the seams that the areas below it declare, so that a lower area
// reaches a higher one only through what was registered here. Runs once; later calls do
// nothing. The program calls it first thing, and every other program that links the back end
// (the tests, the benchmarks) runs it before main through app/wire_areas.cpp.
void connect_areas();

// Every command of every area built so far.
std::shared_ptr<const ipc::Registry> build_registry();

// What the setup hook gives the start to wait for.
struct Started {
    // The settling of what an earlier run left working (agent threads, channel replies), which
    // runs on: nothing may be answered before it is ready.
    std::future<void> settled;
    // The start of the background work (the loops, the pools' further connections, the first
    // look for pushes), which waits for `first_answer`, or a moment without one.
    std::shared_future<void> background;
};

// Places the shared state into the application and starts what runs beside the
// dispatcher. Never fails.
Started setup(App& app, embedded_db::Bootstrap bootstrap, std::shared_future<void> first_answer);

}  // namespace pelko::lib
