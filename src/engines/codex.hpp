#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "agent/driver.hpp"

// The Codex engine, run as its app-server child.
namespace pelko::agent {

class CodexDriver : public AgentDriver {
public:
    // The binary at `binary`, started with the one argument "app-server".
    explicit CodexDriver(std::filesystem::path binary);

    const std::filesystem::path& binary() const { return binary_; }
    const std::vector<std::string>& args() const { return args_; }

    void run_session(SessionOptions options, CommandReceiver commands, EventSender events) override;

private:
    std::filesystem::path binary_;
    std::vector<std::string> args_;
};

}  // namespace pelko::agent
