#include "engines/codex.hpp"

#include "util/error.hpp"

namespace pelko::agent {

CodexDriver::CodexDriver(std::filesystem::path binary) : binary_(std::move(binary)), args_{"app-server"} {}

void CodexDriver::run_session(SessionOptions, CommandReceiver, EventSender) {
    throw Error("codex: this build cannot run Codex sessions yet");
}

}  // namespace pelko::agent
