#pragma once

// The live watcher of a benchmark's project, started as the program starts it, with its start-up
// passes over before the benchmark writes anything.

#include <chrono>
#include <memory>
#include <thread>

#include "burst.hpp"
#include "core/app.hpp"
#include "index/watch.hpp"

namespace pelko::bench {

// Starts the watcher of the project's workspace and waits until its `base` documents are
// indexed. Remove the workspace from the registry before the harness removes the folders and the
// database server at exit.
inline std::shared_ptr<watcher::WatcherRegistry> start_watching(Project& project, int base) {
    // The watcher's tasks may outlive the caller; the handle lives as long as the process.
    App* app = new App();
    auto registry = std::make_shared<watcher::WatcherRegistry>();
    app->manage(registry);
    watcher::ensure_watcher(*app, project.pool, project.workspace.id);
    wait_for_rows(project, base, std::chrono::seconds(600));
    // Let the start-up passes after the sweeps end before the burst.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return registry;
}

}  // namespace pelko::bench
