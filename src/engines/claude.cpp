#include "engines/claude.hpp"

#include "util/error.hpp"

namespace pelko::claude {

ClaudeCodeDriver::ClaudeCodeDriver(std::filesystem::path binary) : binary_(std::move(binary)) {}

void ClaudeCodeDriver::run_session(agent::SessionOptions, agent::CommandReceiver, agent::EventSender) {
    throw Error("claudeCode: this build cannot run Claude Code sessions yet");
}

}  // namespace pelko::claude
