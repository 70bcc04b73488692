#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/program.hpp"

// The events a running program pushes to its socket's subscribers, read on a connection of the
// test's own. Unlike `tavlin ipc --events`, the subscription is known to be in place once the
// constructor returns, so nothing the test does afterwards is missed.
namespace pelko::test {

class ProgramEvents {
public:
    explicit ProgramEvents(Program& program);
    ~ProgramEvents();
    ProgramEvents(const ProgramEvents&) = delete;
    ProgramEvents& operator=(const ProgramEvents&) = delete;

    // The payloads of the events named `name` so far, in arrival order.
    std::vector<nlohmann::json> payloads(const std::string& name);
    // Waits until `condition` holds for the payloads of `name` (true) or the time runs out.
    bool wait_until(const std::string& name,
                    const std::function<bool(const std::vector<nlohmann::json>&)>& condition,
                    std::chrono::seconds timeout = std::chrono::seconds(120));

private:
    // Under the lock.
    std::vector<nlohmann::json> named(const std::string& name) const;

    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> events_;
    std::thread reader_;
};

}  // namespace pelko::test
