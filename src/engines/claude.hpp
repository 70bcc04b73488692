#pragma once

#include <filesystem>

#include "agent/driver.hpp"

// The Claude Code engine, run with its stream-json input and output.
namespace pelko::claude {

class ClaudeCodeDriver : public agent::AgentDriver {
public:
    explicit ClaudeCodeDriver(std::filesystem::path binary);

    const std::filesystem::path& binary() const { return binary_; }

    void run_session(agent::SessionOptions options, agent::CommandReceiver commands,
                     agent::EventSender events) override;

private:
    std::filesystem::path binary_;
};

}  // namespace pelko::claude
