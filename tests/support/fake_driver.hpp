#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/driver.hpp"

// A scripted engine driver: plays a list of steps against the session's channels and
// records every command it receives, so the runtime's side of the contract is tested
// without an engine.
namespace pelko::test {

class FakeDriver : public agent::AgentDriver {
public:
    // One step of the script: send an event, wait for the next command (recording it), or
    // fail the session with a message and its causes.
    struct Step {
        enum class Kind { Send, AwaitCommand, Fail } kind = Kind::Send;
        std::optional<agent::SessionEvent> event;
        std::string message;
        std::vector<std::string> causes;
    };
    static Step send(agent::SessionEvent event) { return Step{Step::Kind::Send, std::move(event), {}, {}}; }
    static Step await_command() { return Step{Step::Kind::AwaitCommand, std::nullopt, {}, {}}; }
    static Step fail(std::string message, std::vector<std::string> causes = {}) {
        return Step{Step::Kind::Fail, std::nullopt, std::move(message), std::move(causes)};
    }

    explicit FakeDriver(std::vector<Step> script) : script_(std::move(script)) {}

    // After the script, the driver serves commands like a real one until Shutdown or until
    // every command sender is gone.
    void run_session(agent::SessionOptions options, agent::CommandReceiver commands,
                     agent::EventSender events) override;

    std::vector<agent::SessionCommand> commands() const;
    // The options of the last session.
    std::optional<agent::SessionOptions> options() const;
    int sessions() const;

private:
    void record(agent::SessionCommand command);

    std::vector<Step> script_;
    mutable std::mutex mutex_;
    std::vector<agent::SessionCommand> commands_;
    std::optional<agent::SessionOptions> options_;
    int sessions_ = 0;
};

}  // namespace pelko::test
