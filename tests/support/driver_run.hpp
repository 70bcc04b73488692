#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/driver.hpp"

// One engine session run by a real driver on a thread of its own, as the runtime runs it: the
// test sends commands, reads the events the driver sent and, once it is over, how it ended.
namespace pelko::test {

// A session event as one line of text: an agent event as its JSON, the others as
// "externalThreadId <id>" and "mcpStatus <workspace> <server> <status>[ <error>]".
std::string event_text(const agent::SessionEvent& event);

class DriverRun {
public:
    // Starts `driver.run_session(options, ...)`. `before_start` commands are queued before the
    // session starts, so the driver finds them waiting from its first look at the channel.
    DriverRun(std::shared_ptr<agent::AgentDriver> driver, agent::SessionOptions options,
              std::vector<agent::SessionCommand> before_start = {});
    // Closes the command channel and waits for the session to end.
    ~DriverRun();
    DriverRun(const DriverRun&) = delete;
    DriverRun& operator=(const DriverRun&) = delete;

    void send(agent::SessionCommand command);

    // Waits until an event whose text contains `text` has come (true), or the session ended or
    // the time ran out first (false).
    bool wait_for(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60));
    // Waits until `condition` holds for the events so far (true), or the session ended or the
    // time ran out first (false). The condition runs under the run's lock: it reads the events it
    // is given and calls nothing of the run.
    bool wait_until(const std::function<bool(const std::vector<std::string>&)>& condition,
                    std::chrono::seconds timeout = std::chrono::seconds(60));
    // The texts of every event so far, in order.
    std::vector<std::string> events();

    // Drops the command sender (a closed channel ends the session) and waits for the session to
    // end; the failure's whole chain, or none when it ended well.
    std::optional<std::string> finish();
    // Waits for the session to end by itself; fails the test when it does not within `timeout`.
    std::optional<std::string> wait_end(std::chrono::seconds timeout = std::chrono::seconds(120));

private:
    agent::CommandSender commands_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    // Every event has been read and the session returned.
    bool ended_ = false;
    std::optional<std::string> error_;
    std::thread session_;
};

}  // namespace pelko::test
