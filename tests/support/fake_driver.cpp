/*
 * Plays a script of steps against a session's channels, then goes on taking commands until
 * Shutdown arrives or the command channel closes. Received commands pass through record into a
 * list guarded by the same mutex as the options and the session count, and the getters return
 * copies, so a test can look while a session runs.
 */
#include "support/fake_driver.hpp"

#include "util/error.hpp"

namespace pelko::test {

void FakeDriver::run_session(agent::SessionOptions options, agent::CommandReceiver commands,
                             agent::EventSender events) {
    {
        // Released before the script starts, because record locks the same mutex and recv may
        // block.
        std::lock_guard lock(mutex_);
        options_ = options;
        ++sessions_;
    }
    for (const Step& step : script_) {
        switch (step.kind) {
            case Step::Kind::Send:
                agent::send_event(events, *step.event);
                break;
            case Step::Kind::AwaitCommand: {
                std::optional<agent::SessionCommand> command = commands.recv();
                // A closed channel ends the session and skips the remaining steps.
                if (!command) return;
                // Tested before the command is moved into record.
                const bool shutdown = std::holds_alternative<agent::command::Shutdown>(*command);
                record(std::move(*command));
                if (shutdown) return;
                break;
            }
            case Step::Kind::Fail:
                throw Error(step.message, step.causes);
        }
    }
    while (std::optional<agent::SessionCommand> command = commands.recv()) {
        const bool shutdown = std::holds_alternative<agent::command::Shutdown>(*command);
        record(std::move(*command));
        if (shutdown) return;
    }
}

void FakeDriver::record(agent::SessionCommand command) {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
}

std::vector<agent::SessionCommand> FakeDriver::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::optional<agent::SessionOptions> FakeDriver::options() const {
    std::lock_guard lock(mutex_);
    return options_;
}

int FakeDriver::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

}  // namespace pelko::test
